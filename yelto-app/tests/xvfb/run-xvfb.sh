#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb, 1920x1080) with the openbox window manager of the
# window tests, then stops both. Usage: run-xvfb.sh COMMAND [ARG...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in Xvfb openbox xdotool; do
  command -v "$tool" >/dev/null || { echo "run-xvfb.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
fdfile=$(mktemp)
# No key repeat (-r): under load the key tool's release of a key can come later than the repeat delay,
# and the repeated press would act a second time.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset -r 3>"$fdfile" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.05; done
display=$(head -n1 "$fdfile"); rm -f "$fdfile"
if [ -z "$display" ]; then echo "run-xvfb.sh: Xvfb did not start" >&2; kill "$xvfb" 2>/dev/null; exit 1; fi
export DISPLAY=":$display"
# The first key of the tests' fake keyboard makes it the server's current keyboard: the server then
# announces a new keyboard map and every client remakes its key grabs (the program's hotkey among them),
# and a key pressed in between reaches the focused window instead of the grab. A user's keyboard is the
# current one long before the program starts; here it is made so before anything runs.
xdotool key shift
openbox --config-file "$here/../../../scripts/openbox-rc.xml" >/dev/null 2>&1 &
wm=$!
sleep 0.5
"$@"
status=$?
kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null
kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
exit $status
