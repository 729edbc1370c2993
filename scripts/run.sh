#!/usr/bin/env bash
# Installs what is missing, builds what the program needs in release form (the program, its text
# extraction helper and the page; no test, no benchmark: scripts/test.sh builds those) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release kelvoran-search
program=build/release/yelto-app/kelvoran-search
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kelvoran Search is built ($program), but this session has no display." >&2
  echo "Run it on a virtual one:  xvfb-run -a -s '-screen 0 1920x1080x24' $program" >&2
  echo "(README.md, \"Without a display\", shows how to look at it there.)" >&2
  exit 1
fi
exec "$program" "$@"
