#!/usr/bin/env bash
# The Windows x86-64 build, made and tried on Debian: cross-compiles
# vornlet.exe and the Windows tests with mingw-w64, runs the tests under wine
# through ctest, then runs vornlet.exe under wine against the native
# development server over plain ws: -version, -h, a bad flag, a login that
# writes config.json under %USERPROFILE%\.vuk, sync rounds both ways, the
# interrupt, a second start from the stored configuration, deletions both
# ways, a conflict copy, a download onto a file another program holds open,
# a terminal session in wine's own console window with typed keys and a
# window-size change (scripts/windows_console.sh), and logout. Before the
# smoke runs it makes the zip package, checks what it holds and runs
# vornlet.exe -version from it.
#
#   scripts/windows.sh [NATIVE_BUILD_DIR]     (default: build)
#
# The development server comes from NATIVE_BUILD_DIR (built there when
# missing). The Windows build is the windows preset's (build-windows, with
# cmake/mingw-w64.cmake), its wine prefix inside it. Installs nothing: needs the
# packages g++-mingw-w64-x86-64-posix, wine64, xvfb and xdotool (see
# scripts/deps.sh).
set -euo pipefail

started=$(date +%s)
repo=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-build}
case "$native" in /*) ;; *) native="$repo/$native" ;; esac
win=$repo/build-windows

step() { printf '== %s  [%ds]\n' "$*" $(($(date +%s) - started)); }
die() {
  echo "windows: $*" >&2
  exit 1
}

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || die "wine64 not found (package wine64)"
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
command -v x86_64-w64-mingw32-g++-posix >/dev/null || die "x86_64-w64-mingw32-g++-posix not found (package g++-mingw-w64-x86-64-posix)"

export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would stop
# the first start of the prefix to ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

tmp=$(mktemp -d)
server_pid=
client_pid=
cleanup() {
  local rc=$?
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  # Ends this prefix's wine processes, and only those.
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
  printf '== windows.sh took %ds (exit %d)\n' $(($(date +%s) - started)) "$rc"
}
trap cleanup EXIT

step "wine prefix $WINEPREFIX"
# The server and the services wine starts for itself run with their output
# away from ours: they inherit descriptors and would keep our pipes open.
# The server then stays for the whole run, sparing every test a start.
mkdir -p "$WINEPREFIX"
# (-p fails when a server for this prefix already runs, which is fine.)
"$wineserver" -p >/dev/null 2>&1 </dev/null || true
"$wine" wineboot -i >/dev/null 2>&1 </dev/null || die "wineboot failed"

# The preset builds at -O2 without debug information: quicker to build and
# link than the default flags, and clear of GCC 12's false -Wrestrict alarms
# at -O3.
step "configure $win"
(cd "$repo" && cmake --preset windows) >"$tmp/configure.log" 2>&1 || {
  cat "$tmp/configure.log" >&2
  die "configure failed"
}

step "build vornlet.exe and the Windows tests"
(cd "$repo" && cmake --build --preset windows -j2)

step "tests under wine"
# (cmake/wine-run.sh notes here every launch wine ended before the program
# ran, and that it started again.)
export VORNLET_WINE_RETRY_LOG="$tmp/wine-retries"
wine_tests=0
(cd "$repo" && ctest --preset windows -j2) || wine_tests=$?
if [ -s "$VORNLET_WINE_RETRY_LOG" ]; then
  echo "launches wine ended before the program ran, started again:"
  cat "$VORNLET_WINE_RETRY_LOG"
fi
unset VORNLET_WINE_RETRY_LOG
[ "$wine_tests" = 0 ] || die "tests under wine failed (ctest status $wine_tests)"

step "native peers and the development server from $native"
[ -f "$native/CMakeCache.txt" ] || cmake -S "$repo" -B "$native" -G Ninja >/dev/null
cmake --build "$native" --target vornlet-devserver vornlet-netpeers -j2

step "network layer under wine against native peers"
"$repo/scripts/net_windows_test.sh" "$native/bin/vornlet-netpeers" "$win/bin/net_windows_test.exe"

mkdir -p "$tmp/workspace" "$tmp/root"
# The development server has no built-in key: a fresh one for this run, in
# a file only we can read.
smoke_cdk=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$smoke_cdk" >"$tmp/cdk")
"$native/bin/vornlet-devserver" --workspace "$tmp/workspace" --state "$tmp/state" \
  --port-file "$tmp/port" --cdk-file "$tmp/cdk" --over --over-reason "smoke" >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "development server ended"; }
  sleep 0.1
done
[ -s "$tmp/port" ] || die "development server did not start"
api="http://127.0.0.1:$(cat "$tmp/port")"

exe="$win/bin/vornlet.exe"
# wine sets USERPROFILE itself (C:\users\<name>, inside the prefix); the
# configuration is looked for where it points.
# On a loaded machine wine now and then ends a program before it ran (see
# cmake/wine-run.sh): an empty answer is asked again, a few times.
profile= profile_dir=
for _ in 1 2 3 4 5; do
  profile=$("$wine" cmd /c 'echo %USERPROFILE%' </dev/null 2>/dev/null | tr -d '\r')
  [ -n "$profile" ] && profile_dir=$("$wine" winepath -u "$profile" </dev/null 2>/dev/null | tr -d '\r')
  [ -n "$profile_dir" ] && break
  sleep 1
done
[ -d "$profile_dir" ] || die "USERPROFILE $profile is not at $profile_dir"
config="$profile_dir/.vuk/config.json"
rm -rf "$profile_dir/.vuk"
echo "USERPROFILE=$profile -> $profile_dir"

# expect NAME WANT_RC GOT_RC FILE PATTERN: the exit status and a line of output.
expect() {
  if [ "$3" != "$2" ] || ! grep -q -- "$5" "$4"; then
    echo "--- output of $1:" >&2
    cat "$4" >&2
    die "$1: exit $3 (want $2), output must match '$5'"
  fi
  echo "ok   $1: exit $3, $(grep -m1 -- "$5" "$4")"
}

step "package: vornlet-<version>-windows-x86_64.zip"
(cd "$repo" && cmake --build --preset windows --target package) >"$tmp/package.log" 2>&1 || {
  cat "$tmp/package.log" >&2
  die "packaging failed"
}
version=$(sed -n 's/^project(vornlet VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || die "no version in CMakeLists.txt"
pkg=vornlet-$version-windows-x86_64
zip=$win/$pkg.zip
[ -f "$zip" ] || die "$zip was not made"
# Exactly these files, in one folder named like the archive; the licence as
# soon as the project has one.
want="$pkg/README.txt $pkg/vornlet.exe $pkg/vornlet.txt"
for licence in LICENSE LICENSE.txt LICENSE.md COPYING; do
  if [ -f "$repo/$licence" ]; then
    want="$want $pkg/LICENSE.txt"
    break
  fi
done
want=$(printf '%s\n' $want | sort | tr '\n' ' ')
got=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
[ "$got" = "$want" ] || die "$zip holds: $got; want: $want"
unzip -q "$zip" -d "$tmp/unpacked"
cmp -s "$tmp/unpacked/$pkg/README.txt" "$repo/README.md" || die "README.txt in the archive is not README.md"
grep -q '^NAME' "$tmp/unpacked/$pkg/vornlet.txt" || die "vornlet.txt is not the manual as text"
if grep -q "$(printf '\033')\|$(printf '\b')" "$tmp/unpacked/$pkg/vornlet.txt"; then
  die "vornlet.txt holds escape or overstrike sequences"
fi
rc=0
"$wine" "$tmp/unpacked/$pkg/vornlet.exe" -version >"$tmp/out" 2>&1 </dev/null || rc=$?
expect "vornlet.exe -version from the archive" 0 "$rc" "$tmp/out" "^vornlet v$version"
echo "ok   $pkg.zip: $got"

step "smoke: command line"
rc=0
"$wine" "$exe" -version >"$tmp/out" 2>&1 </dev/null || rc=$?
expect "-version" 0 "$rc" "$tmp/out" '^vornlet v[0-9]'
rc=0
"$wine" "$exe" -h >"$tmp/out" 2>&1 </dev/null || rc=$?
expect "-h" 0 "$rc" "$tmp/out" '-api string'
rc=0
"$wine" "$exe" -no-such-flag >"$tmp/out" 2>&1 </dev/null || rc=$?
expect "bad flag" 2 "$rc" "$tmp/out" 'no-such-flag'
# Arguments arrive as UTF-8 whatever the ANSI code page: the refused address
# comes back whole in the message.
rc=0
"$wine" "$exe" -api 'ftp://ünï.example' >"$tmp/out" 2>&1 </dev/null || rc=$?
expect "non-ASCII argument" 1 "$rc" "$tmp/out" 'ftp://ünï.example'

# wait_for FILE CONTENT SECONDS
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    [ -f "$1" ] && [ "$(cat "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# session NAME ARGS...: starts vornlet.exe in the sync root in the background
# (a restricted project: sync only, no console needed).
session() {
  local name=$1
  shift
  (cd "$tmp/root" && exec env VUK_CDK="$smoke_cdk" "$wine" "$exe" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null) &
  client_pid=$!
}

# interrupt NAME: Ctrl-C. wine turns SIGINT to a console program's process
# into the CTRL_C_EVENT its console control handlers get.
interrupt() {
  kill -INT "$client_pid"
  for _ in $(seq 150); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$client_pid" 2>/dev/null; then
    cat "$tmp/$1.out" "$tmp/$1.err" >&2
    die "$1: still running 15 s after SIGINT"
  fi
  local rc=0
  wait "$client_pid" || rc=$?
  client_pid=
  echo "--- $1: stdout"
  cat "$tmp/$1.out"
  echo "--- $1: stderr"
  cat "$tmp/$1.err"
  [ "$rc" = 0 ] || die "$1: exit $rc after the interrupt (want 0)"
  echo "ok   $1: ended by the interrupt, exit 0"
}

step "smoke: login with -api, sync both ways, interrupt"
printf 'made on windows\n' >"$tmp/root/from-windows.txt"
mkdir -p "$tmp/root/sub dir"
printf 'nested\n' >"$tmp/root/sub dir/ünï.txt"
printf 'made in the workspace\n' >"$tmp/workspace/from-workspace.txt"
session first -api "$api"
wait_for "$tmp/workspace/from-windows.txt" "made on windows" 60 || die "from-windows.txt never reached the workspace"
wait_for "$tmp/workspace/sub dir/ünï.txt" "nested" 30 || die "sub dir/ünï.txt never reached the workspace"
wait_for "$tmp/root/from-workspace.txt" "made in the workspace" 30 || die "from-workspace.txt never arrived"
echo "ok   upload: from-windows.txt, sub dir/ünï.txt; download: from-workspace.txt"
grep -q "\"api\": \"$api/api\"" "$config" || {
  cat "$config" >&2
  die "config.json does not hold the address"
}
echo "ok   $profile\\.vuk\\config.json holds $api/api"
[ -f "$tmp/root/.vornlet/index.json" ] || die "no .vornlet/index.json in the sync root"
interrupt first
grep -q '^\[demo\]' "$tmp/first.out" || die "no status line on stdout"

step "smoke: second start from the stored address, one more round each way"
printf 'second round\n' >"$tmp/workspace/later.txt"
printf 'changed on windows\n' >"$tmp/root/from-windows.txt"
session second
wait_for "$tmp/root/later.txt" "second round" 60 || die "later.txt never arrived"
wait_for "$tmp/workspace/from-windows.txt" "changed on windows" 30 || die "the change never reached the workspace"
echo "ok   download: later.txt; upload: changed from-windows.txt"
interrupt second

step "smoke: deletions both ways, a conflict copy, a download onto a file held open"
# While no client runs: a deletion in the workspace, and one file changed on
# both sides.
rm "$tmp/workspace/later.txt"
printf 'theirs\n' >"$tmp/workspace/from-workspace.txt"
printf 'mine\n' >"$tmp/root/from-workspace.txt"
printf 'held v1\n' >"$tmp/root/held.txt"
session third
wait_gone() { # wait_gone FILE SECONDS
  for _ in $(seq $(($2 * 10))); do
    [ ! -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_gone "$tmp/root/later.txt" 60 || die "later.txt, deleted in the workspace, is still in the sync root"
echo "ok   deleted in the workspace: later.txt left the sync root"
copy=
for _ in $(seq 300); do
  copy=$(find "$tmp/root" -maxdepth 1 -name 'from-workspace.txt.conflict-remote-*' | head -n1)
  [ -n "$copy" ] && break
  sleep 0.1
done
[ -n "$copy" ] || die "no conflict copy of from-workspace.txt"
[ "$(cat "$copy")" = theirs ] || die "the conflict copy holds '$(cat "$copy")', not the workspace's version"
[ "$(cat "$tmp/root/from-workspace.txt")" = mine ] || die "the local version of from-workspace.txt was not kept"
wait_for "$tmp/workspace/from-workspace.txt" "mine" 30 || die "the local version never reached the workspace after the conflict"
echo "ok   conflict: $(basename "$copy") holds the workspace's version, the local one went up"
rm "$tmp/root/from-windows.txt"
wait_gone "$tmp/workspace/from-windows.txt" 30 || die "from-windows.txt, deleted locally, is still in the workspace"
echo "ok   deleted locally: from-windows.txt left the workspace"
wait_for "$tmp/workspace/held.txt" "held v1" 30 || die "held.txt never reached the workspace"
# Another program holds held.txt open, sharing its deletion (as editors do);
# the workspace's new version must replace it all the same.
mkfifo "$tmp/hold.in"
"$wine" "$win/bin/hold_open.exe" "$("$wine" winepath -w "$tmp/root/held.txt" 2>/dev/null | tr -d '\r')" \
  <"$tmp/hold.in" >"$tmp/hold.out" 2>&1 &
hold_pid=$!
exec 7>"$tmp/hold.in"
for _ in $(seq 300); do
  grep -q held "$tmp/hold.out" && break
  sleep 0.1
done
grep -q held "$tmp/hold.out" || { cat "$tmp/hold.out" >&2; die "hold_open.exe did not hold held.txt"; }
printf 'held v2\n' >"$tmp/workspace/held.txt"
wait_for "$tmp/root/held.txt" "held v2" 30 || die "held.txt, open in another program, was never replaced"
kill -0 "$hold_pid" 2>/dev/null || die "hold_open.exe ended before the download"
exec 7>&-
wait "$hold_pid" || die "hold_open.exe failed"
leftovers=
for _ in $(seq 100); do
  leftovers=$(find "$tmp/root" -name '.vornlet.tmp.*' -not -path '*/.vornlet/*')
  [ -z "$leftovers" ] && break
  sleep 0.1
done
[ -z "$leftovers" ] || die "temporaries left once the file was let go: $leftovers"
echo "ok   held.txt replaced while another program held it open; nothing left behind"
interrupt third

step "console: keys, Ctrl-C, arrows and a window size typed into wine's console window"
"$repo/scripts/windows_console.sh" "$exe" "$win/bin/console_probe.exe" "$native/bin/vornlet-devserver" "$tmp/console"

step "smoke: logout"
rc=0
"$wine" "$exe" logout >"$tmp/out" 2>&1 </dev/null || rc=$?
cat "$tmp/out"
[ "$rc" = 0 ] || die "logout: exit $rc"
[ ! -e "$config" ] || die "logout left $config"
echo "ok   logout: exit 0, config.json removed"

step "all passed"
