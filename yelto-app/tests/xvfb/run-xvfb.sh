#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb, 1920x1080) with the openbox window manager of the
# window tests, then stops both. Usage: run-xvfb.sh COMMAND [ARG...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null || { echo "run-xvfb.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
fdfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fdfile" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.05; done
display=$(head -n1 "$fdfile"); rm -f "$fdfile"
if [ -z "$display" ]; then echo "run-xvfb.sh: Xvfb did not start" >&2; kill "$xvfb" 2>/dev/null; exit 1; fi
export DISPLAY=":$display"
openbox --config-file "$here/openbox-rc.xml" >/dev/null 2>&1 &
wm=$!
sleep 0.5
"$@"
status=$?
kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null
kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
exit $status
