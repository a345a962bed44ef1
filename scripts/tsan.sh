#!/usr/bin/env bash
# The tests labelled "threads" (tasks that meet on threads, and the program
# end to end) under ThreadSanitizer: the tsan preset builds only those tests
# and the programs they run (target tests_threads), at -O0 with line tables,
# since they spend their time waiting on peers, not computing, and compiling
# is most of the cost. The label is given where each test is declared.
#
# Usage: scripts/tsan.sh      (build directory: build-tsan, from the preset)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
jobs=$(nproc)

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
built=$(date +%s)

# Programs started by the tests inherit TSAN_OPTIONS (set by the preset),
# so a report in them ends them too.
# InterruptWatch.FirstInterrupt... is left to the other builds (the preset
# excludes it): the ThreadSanitizer runtime defers a signal that lands while
# its thread is outside a blocking call, and one landing in the watcher's
# unblocking window was seen (1 run in 200) to wait past the test's 10 s.
# The end-to-end tests here still interrupt the real program.
status=0
ctest --preset tsan -j"$jobs" || status=$?

end=$(date +%s)
echo "tsan: build $((built - start)) s, tests $((end - built)) s, total $((end - start)) s"
exit "$status"
