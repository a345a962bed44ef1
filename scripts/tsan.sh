#!/usr/bin/env bash
# Builds the tests that run tasks side by side (the terminal's three tasks,
# the sync task beside the terminal, the round's manifest exchange beside its
# scan, the transport cut by the session's end, cancellation, the HTTP client
# shared by the driver and the sync task, and the program end to end) under
# ThreadSanitizer, and runs them. Only these targets are built, at -O0 with
# line tables: they spend their time waiting on peers, not computing, and
# compiling is most of the cost.
#
# Usage: scripts/tsan.sh [build dir]   (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
dir=${1:-build-tsan}
jobs=$(nproc)

targets=(
  base_cancel_test cmd_interrupt_test cmd_driver_test
  terminal_console_test terminal_session_test terminal_probe
  websocket_test synctransport_test syncengine_test syncloop_test net_http_test control_client_test
  vornlet vornlet-devserver e2e_vornlet_test e2e_sync_test
)

cmake -S . -B "$dir" -G Ninja -DVORNLET_SANITIZE=thread -DVORNLET_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" >/dev/null
cmake --build "$dir" --target "${targets[@]}" -j"$jobs"
built=$(date +%s)

# Tests labelled "threads", and the end-to-end ones; programs started by the
# tests inherit the options, so a report in them ends them too.
# InterruptWatch.FirstInterrupt... is left to the other builds: the
# ThreadSanitizer runtime defers a signal that lands while its thread is
# outside a blocking call, and one landing in the watcher's unblocking window
# was seen (1 run in 200) to wait past the test's 10 s. The end-to-end tests
# here still interrupt the real program.
status=0
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stop=1 \
  ctest --test-dir "$dir" -L 'threads|e2e' -E '^InterruptWatch\.FirstInterrupt' --output-on-failure -j"$jobs" \
  --timeout 300 || status=$?

end=$(date +%s)
echo "tsan: build $((built - start)) s, tests $((end - built)) s, total $((end - start)) s"
exit "$status"
