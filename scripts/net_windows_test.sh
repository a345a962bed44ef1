#!/usr/bin/env bash
# Runs the Windows network tests (net_windows_test.exe, WinHTTP) under wine
# against native peers on 127.0.0.1.
#
#   scripts/net_windows_test.sh PEERS_BIN TEST_EXE [gtest flags...]
#
# PEERS_BIN: vornlet-netpeers from a native build (tests/net_windows);
# TEST_EXE: net_windows_test.exe from the mingw-w64 cross build.
# WINE (default: wine64 on PATH, else /usr/lib/wine/wine64), WINEPREFIX and
# WINEDEBUG (default -all) are honoured. Bounded: the test run is killed
# after 300 s. Prints how long it took.
set -euo pipefail

peers_bin=${1:?usage: $0 PEERS_BIN TEST_EXE [gtest flags...]}
test_exe=${2:?usage: $0 PEERS_BIN TEST_EXE [gtest flags...]}
shift 2
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
export WINEDEBUG=${WINEDEBUG:--all}
started=$(date +%s)
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
peers_pid=
cleanup() {
    # Bounded: peers that hang on the way out (seen once under load, after
    # a heap corruption report at exit) must not hold the test up.
    if [[ -n $peers_pid ]]; then
        kill "$peers_pid" 2>/dev/null || true
        if ! wait_until 10 "" process_gone "$peers_pid"; then
            echo "net_windows_test: the peers did not end 10 s after SIGTERM; killed" >&2
            kill -KILL "$peers_pid" 2>/dev/null || true
        fi
        wait "$peers_pid" 2>/dev/null || true
        if [[ -s $work/peers.log ]]; then
            echo "net_windows_test: the peers said:" >&2
            cat "$work/peers.log" >&2
        fi
    fi
    rm -rf "$work"
}
trap cleanup EXIT

"$peers_bin" >"$work/peers.env" 2>"$work/peers.log" &
peers_pid=$!
ready() { grep -qx READY "$work/peers.env" 2>/dev/null; }
if ! wait_until 30 "$peers_pid" ready; then
    echo "net_windows_test: the peers did not get ready:" >&2
    cat "$work/peers.log" >&2
    exit 1
fi
while IFS='=' read -r name value; do
    [[ $name == VORNLET_PEER_* ]] && export "$name=$value"
done <"$work/peers.env"

status=0
timeout 300 "$wine" "$test_exe" "$@" || status=$?
echo "net_windows_test: finished in $(( $(date +%s) - started )) s (exit $status)"
exit "$status"
