#!/usr/bin/env bash
# Tries vornlet out on this machine: builds it, starts the development server
# with a throw-away workspace on 127.0.0.1, and runs vornlet against it in a
# throw-away sync root with a throw-away home directory, so nothing of the
# user's own configuration is read or written. VORNLET_BUILD_DIR picks the
# build directory (default: build).
#
# In the remote shell, files you create show up in the sync root and the
# other way round. Type "exit" to end the remote shell; vornlet notices at the
# next key, restores the console and goes on syncing; then press Ctrl-C to
# end vornlet (while the remote shell runs, Ctrl-C belongs to it). The server
# and every temporary directory are removed on the way out, Ctrl-C included.
#
# Installed from the packages (outside a source tree), or run with
# --installed, it uses the vornlet and vornlet-devserver found on PATH and
# builds nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --installed ] || [ ! -f "$here/../CMakeLists.txt" ]; then
  vornlet_bin=$(command -v vornlet) || { echo "demo: vornlet is not installed" >&2; exit 1; }
  server_bin=$(command -v vornlet-devserver) || { echo "demo: vornlet-devserver is not installed" >&2; exit 1; }
else
  cd "$here/.."
  repo=$(pwd)
  build=${VORNLET_BUILD_DIR:-build}
  case "$build" in /*) ;; *) build="$repo/$build" ;; esac

  scripts/deps.sh
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target vornlet vornlet-devserver
  vornlet_bin=$build/bin/vornlet
  server_bin=$build/bin/vornlet-devserver
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornlet-demo.XXXXXX")
# (Installed, lib.sh lies beside this script too.)
# shellcheck source=lib.sh
. "$here/lib.sh"
cleanup() {
  devserver_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$tmp/workspace" "$tmp/home" "$tmp/root"
echo "This file was in the project workspace before vornlet started." >"$tmp/workspace/README.txt"
echo "This file was in the local sync root before vornlet started." >"$tmp/root/local-note.txt"

# The server has no built-in key: a fresh one for this run, handed over in a
# file only this user can read (a command line is visible to every user).
key=$(devserver_key "$tmp/cdk")

# A session of its own keeps a Ctrl-C typed at this terminal away from the
# server; the cleanup above stops it instead.
DEVSERVER_SETSID=1 devserver_start "$server_bin" "$tmp" --cdk-file "$tmp/cdk" \
  --workspace "$tmp/workspace" --state "$tmp/state" --slug demo || {
  echo "demo: the development server did not start" >&2
  exit 1
}
port=$DEVSERVER_PORT

cat >&2 <<INFO
demo: development server on http://127.0.0.1:$port (log: $tmp/devserver.log)
demo: workspace $tmp/workspace
demo: sync root $tmp/root
demo: type "exit" to leave the remote shell (or Enter, then ~.); sync goes on until Ctrl-C ends vornlet.
INFO

# From here Ctrl-C is vornlet's to handle (it ends with status 0); the
# script only waits for it and then cleans up.
trap ':' INT
status=0
(cd "$tmp/root" && HOME="$tmp/home" VUK_API="http://127.0.0.1:$port/api" VUK_CDK="$key" \
  exec "$vornlet_bin") || status=$?
exit "$status"
