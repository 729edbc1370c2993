#!/usr/bin/env bash
# Installs what is missing, builds the program in release form and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
program=build/release/yelto-app/kelvoran-search
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kelvoran Search is built ($program), but this session has no display." >&2
  echo "Run it on a virtual one:  xvfb-run -a -s '-screen 0 1920x1080x24' $program" >&2
  exit 1
fi
exec "$program" "$@"
