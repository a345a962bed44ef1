#!/usr/bin/env bash
# Builds the Debian packages from a build directory (default: build), checks
# what `cmake --install` lays out, then installs the packages on this machine
# (apt resolves their dependencies), runs the demo from the installed files
# under tmux (status line, a file synced from the sync root into the
# workspace, "exit" typed in the remote shell, Ctrl-C) and removes the
# packages again unless VORNLET_KEEP_INSTALLED=1.
#
#   scripts/package.sh [build-dir]     # needs root or sudo for the install step
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
build=${1:-build}

scripts/deps.sh
. scripts/lib.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  # build-release is the release preset's folder; any other is configured
  # with the defaults.
  if [ "$build" = build-release ]; then
    cmake --preset release >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$build" --target vornlet vornlet-devserver vornlet_man

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornlet-package.XXXXXX")
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
installed=0
cleanup() {
  tmux kill-session -t vornlet-package 2>/dev/null || true
  if [ "$installed" = 1 ] && [ "${VORNLET_KEEP_INSTALLED:-0}" != 1 ]; then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get purge -y -qq vornlet vornlet-devserver >/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# What the demo showed and what its server logged go with any failure, and
# when it happened: the demo runs beside other stages on a loaded machine.
fail() {
  echo "package: $* (after $(($(date +%s) - start)) s)" >&2
  if tmux has-session -t vornlet-package 2>/dev/null; then
    echo "package: the demo's screen:" >&2
    tmux capture-pane -p -t vornlet-package >&2 || true
  fi
  for log in "$tmp"/vornlet-demo.*/devserver.log; do
    [ -f "$log" ] || continue
    echo "package: the end of the development server's log (sync rounds left out):" >&2
    grep -v 'sync session \(opened\|ended\)$' "$log" | tail -n 30 >&2 || true
  done
  exit 1
}
shown() { grep -q -- "$1" <<<"$(tmux capture-pane -p -t vornlet-package 2>/dev/null)"; }
# 1. The install tree.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/vornlet bin/vornlet-devserver share/man/man1/vornlet.1.gz share/man/man1/vornlet-devserver.1.gz \
  share/vornlet-devserver/demo.sh share/vornlet-devserver/lib.sh share/doc/vornlet/copyright share/doc/vornlet-devserver/copyright; do
  [ -e "$tmp/prefix/$f" ] || fail "cmake --install did not lay out $f"
done

# 2. The packages.
(cd "$build" && cpack -G DEB -B "$tmp/debs" >/dev/null)
client_deb=$(ls "$tmp"/debs/vornlet_*.deb)
server_deb=$(ls "$tmp"/debs/vornlet-devserver_*.deb)
for deb in "$client_deb" "$server_deb"; do
  echo "package: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
# (Listings go through files: grep -q leaving a pipe early would fail the
# writer under pipefail.)
dpkg-deb -f "$client_deb" Depends >"$tmp/depends"
dpkg-deb -c "$client_deb" >"$tmp/client-files"
grep -q libcurl "$tmp/depends" || fail "the client package does not depend on libcurl"
grep -q 'usr/bin/vornlet$' "$tmp/client-files" || fail "the client package holds no usr/bin/vornlet"
grep -q 'usr/share/doc/vornlet/copyright$' "$tmp/client-files" || fail "the client package carries no licence"
if grep -q devserver "$tmp/client-files"; then
  fail "the client package holds the development server"
fi

# 3. Installed, from the packages.
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "$client_deb" "$server_deb" >/dev/null
installed=1
[ "$(command -v vornlet)" = /usr/bin/vornlet ] || fail "vornlet is not /usr/bin/vornlet"
version=$(vornlet -version)
echo "package: installed: $version"
[ -f /usr/share/man/man1/vornlet.1.gz ] || fail "no manual page installed"

# 4. The demo, as a user would run it from the installed files.
tmux new-session -d -s vornlet-package -x 120 -y 40 \
  "TMPDIR=$tmp /usr/share/vornlet-devserver/demo.sh; echo demo-ended-with-\$?; sleep 60"
wait_for() { wait_until 30 "" shown "$1" || fail "the demo did not show: $1"; }
wait_for 'mode:'
root=$(ls -d "$tmp"/vornlet-demo.*/root)
workspace=$(ls -d "$tmp"/vornlet-demo.*/workspace)
echo "written in the sync root" >"$root/from-package-check.txt"
wait_until 30 "" test -f "$workspace/from-package-check.txt" || fail "a file in the sync root did not reach the workspace"
[ -f "$root/README.txt" ] || fail "the workspace file did not reach the sync root"
# Keys typed before the remote shell is ready can be lost to its start-up;
# a command whose output differs from its echo shows it is there.
for _ in $(seq 20); do
  tmux send-keys -t vornlet-package 'echo remote-shell-$((6*7))' Enter
  shown '^remote-shell-42' && break
  sleep 0.5
done
wait_for '^remote-shell-42'
tmux send-keys -t vornlet-package 'exit' Enter
wait_for '^logout\|^exit'
# (That "exit" may be the echo of keys typed before the prompt came; the
# server's log says when the shell has really gone.)
server_log=$(ls "$tmp"/vornlet-demo.*/devserver.log)
wait_until 30 "" grep -q 'terminal session ended' "$server_log" || fail "the server did not end the terminal session after exit"
# The client notices at once that the remote shell is gone: the console is
# restored and a "terminal:" line says that sync goes on, with no key typed.
wait_for '^terminal: '
# Ctrl-C then interrupts the client, which ends with status 0.
tmux send-keys -t vornlet-package C-c
wait_for 'demo-ended-with-0'
echo "package: the demo ran from the installed packages and ended with status 0"
echo "package: done in $(($(date +%s) - start)) s"
