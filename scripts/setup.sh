#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache clang lld libclang-rt-14-dev pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libicu-dev libstemmer-dev liblz4-dev libzstd-dev libxxhash-dev zlib1g-dev
  libzip-dev libxml2-dev libuchardet-dev libpoppler-cpp-dev libfreexl-dev
  # PST mail files: the reader library (its header needs libbfio's), and readpst as the tests' second reader.
  libpff-dev libbfio-dev pst-utils
  wamerican wspanish
  # Real text for the index writer's tests (Debian's Python documentation sources).
  python3.11-doc
  # The web page's tests run in a headless browser, and in WebKitGTK under a virtual display.
  chromium python3-gi gir1.2-webkit2-4.1 xvfb
  # The desktop program: toolkit, web view, hotkey, page compression; its window tests. The tray
  # icon is served over the session bus with GLib alone; its tests start private buses
  # (dbus-daemon, dbus-run-session).
  libgtk-3-dev libwebkit2gtk-4.1-dev libkeybinder-3.0-dev libsoup-3.0-dev
  libbrotli-dev xdg-utils xauth openbox xdotool x11-utils python3 dbus-daemon
  # The end-to-end test drives the program's window through WebKit's WebDriver server; its setup reads
  # the text of the PDFs it uses (pdftotext) to pick a word found in only one file.
  webkit2gtk-driver poppler-utils
  # Only for the side-by-side benchmarks.
  nlohmann-json3-dev liblmdb-dev libsqlite3-dev libxapian-dev recoll
  # Only to remake the extraction fixtures (yelto-extract/tests/fixtures/make_fixtures.py).
  python3-docx python3-openpyxl python3-xlwt
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The web page is built with node and npm; a node installed otherwise (with its own npm) is kept.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The web page's npm packages, exactly as the lock file pins them.
node "$(dirname "$0")/../web-ui/tools/ensure-deps.mjs"
