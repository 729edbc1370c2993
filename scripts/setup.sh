#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12. Safe to run again.
# When another package manager is at work (an unattended upgrade, a software centre), it says so and
# waits for it to finish, at most KEL_APT_LOCK_WAIT seconds (default 600), before it fails.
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

lock_wait=${KEL_APT_LOCK_WAIT:-600}
# A whole number of seconds: anything else would be evaluated as arithmetic (which runs what a
# subscript holds) and handed on to apt.
if ! [[ $lock_wait =~ ^[0-9]{1,9}$ ]]; then
  echo "setup.sh: KEL_APT_LOCK_WAIT must be a whole number of seconds, not '$lock_wait'" >&2
  exit 2
fi

# The lock files apt and dpkg take, where apt's configuration puts them: dpkg's two beside its
# status file, and apt's own in the package lists' and the downloads' folders.
package_locks() {
  local STATUS="" LISTS="" ARCHIVES=""
  eval "$(apt-config shell STATUS Dir::State::status/f LISTS Dir::State::lists/d ARCHIVES Dir::Cache::archives/d)"
  local admin
  admin=$(dirname "${STATUS:-/var/lib/dpkg/status}")
  printf '%s\n' "$admin/lock-frontend" "$admin/lock" "${LISTS:-/var/lib/apt/lists/}lock" \
    "${ARCHIVES:-/var/cache/apt/archives/}lock"
}

# Who holds a lock on `file` of the kind apt and dpkg take (a record lock, fcntl's): "process <pid>
# (<name>)", from the kernel's table of locks; nothing when no one does.
lock_holder() {
  local file=$1 major minor inode
  [ -e "$file" ] || return 0
  read -r major minor inode < <(stat -L -c '%Hd %Ld %i' "$file") || true
  [ -n "$inode" ] || return 0
  local _ kind pid id maj min ino name
  # "1: POSIX  ADVISORY  WRITE 2345 fe:00:408225 0 EOF"; a waiter's line has "->" in place of its kind.
  while read -r _ kind _ _ pid id _; do
    case $kind in POSIX | OFDLCK) ;; *) continue ;; esac
    IFS=: read -r maj min ino <<<"$id"
    if ((16#$maj == major && 16#$min == minor)) && [ "$ino" = "$inode" ]; then
      name=$(cat "/proc/$pid/comm" 2>/dev/null || true)
      echo "process $pid${name:+ ($name)}"
      return 0
    fi
  done </proc/locks
}

# Waits while another package manager holds one of the locks, at most lock_wait seconds in all.
waited=0
wait_for_package_manager() {
  local told="" file holder
  while :; do
    holder=""
    while read -r file; do
      holder=$(lock_holder "$file")
      [ -z "$holder" ] || break
    done < <(package_locks)
    [ -n "$holder" ] || return 0
    if ((waited >= lock_wait)); then
      echo "setup.sh: $file is still held by $holder after ${lock_wait} s;" \
        "run scripts/setup.sh again once it has finished (KEL_APT_LOCK_WAIT sets the wait)" >&2
      return 1
    fi
    if [ -z "$told" ]; then
      echo "setup.sh: another package manager, $holder, holds $file;" \
        "waiting for it to finish (at most ${lock_wait} s)" >&2
      told=1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # apt waits too, should another package manager take the lock between the look and its start.
  apt_wait=(-o "DPkg::Lock::Timeout=$lock_wait")
  wait_for_package_manager
  $sudo apt-get "${apt_wait[@]}" update -qq
  wait_for_package_manager
  $sudo apt-get "${apt_wait[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# The web page's npm packages, exactly as the lock file pins them.
node "$(dirname "$0")/../web-ui/tools/ensure-deps.mjs"
