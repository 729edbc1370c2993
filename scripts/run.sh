#!/usr/bin/env bash
# Installs what is missing, builds the program in release form and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if [ -x build/release/yelto-app/kelvoran-search ]; then
  exec build/release/yelto-app/kelvoran-search "$@"
fi
echo "Kelvoran Search: the libraries are built; the program's window is not part of this build yet."
