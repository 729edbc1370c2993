#!/usr/bin/env bash
# The page in WebKitGTK under a virtual display: test/webkit/run.sh DIST_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
node "$here/inject.mjs" "$tmp/inject.js"
export XDG_RUNTIME_DIR="$tmp" HOME="$tmp"
xvfb-run -a -s '-screen 0 1600x1000x24' /usr/bin/python3 "$here/smoke.py" "$1" "$tmp/inject.js"
