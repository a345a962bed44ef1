#!/usr/bin/env bash
# Builds everything and runs every check, stage by stage, and prints how long
# each took. Each build is a preset of CMakePresets.json (release, asan,
# tsan, windows, fuzz: one folder each, build-<preset>); which tests a stage
# runs is a CTest label, given where the tests are declared.
#   format   clang-format's verdict on our sources (scripts/format.sh check)
#   build    the normal build (optimised as shipped), without the tests but
#            those labelled "unit"
#   unit     the tests labelled "unit" (pure, quick), against that
#            optimised code
#   plain    only with VORNLET_PLAIN_TESTS=1: all the tests built into that
#            build too, and run (the minute-long soak test excepted)
#   package  the Debian packages, installed, the demo run from them, removed
#            again (needs root or sudo)
#   soak     two clients under random changes for VORNLET_SOAK_SECONDS (120)
#   windows  the mingw-w64 cross build, its tests and a smoke test under wine
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer build, every test
#   tsan     ThreadSanitizer build of the tests labelled "threads"
#   fuzz     every fuzz target for VORNLET_FUZZ_SECONDS (10) each
# After the build, three lines run side by side: unit, (plain,) asan;
# package, then soak; windows, tsan and fuzz one after the other. The work is
# mostly compiling, on few cores: much of each test stage is waiting on
# peers, and the other lines' compiling fills the cores meanwhile. The side
# lines' output is shown when they end.
# Every test runs in the ASan build and again, where threads meet, in the
# TSan build; the Windows tests run optimised. The optimised Linux programs
# run in the package demo and the soak, and the pure tests against them in
# the unit stage. Building all the tests a third time, for the plain stage,
# would add a fifth to the run's time, so CI leaves it out.
# VORNLET_SKIP="windows fuzz ..." leaves stages out for a quicker local run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
skip=" ${VORNLET_SKIP:-} "
# The older switch, still honoured.
[ "${VORNLET_SKIP_SANITIZERS:-0}" = 1 ] && skip="$skip asan tsan "

skipped() { [[ "$skip" == *" $1 "* ]]; }

t0=$(date +%s)
timings=()
logs=$(mktemp -d "${TMPDIR:-/tmp}/vornlet-test.XXXXXX")
report() {
  local name
  if [ -f "$logs/failed" ]; then
    while read -r name; do
      echo "=== $name FAILED; the end of its output:" >&2
      tail -n 60 "$logs/stage-$name.log" >&2
    done <"$logs/failed"
  fi
  printf '%s\n' "${timings[@]}" "all: $(($(date +%s) - t0)) s" >&2
}
run_stage() {
  local name=$1 start
  shift
  if skipped "$name"; then
    timings+=("$name: skipped")
    return 0
  fi
  start=$(date +%s)
  echo "=== $name" >&2
  # The status is kept by hand: where run_stage is called with || after it,
  # the shell does not stop at a failed command inside.
  # Each stage's output is kept too: the end of a failed one is shown again
  # last, where a reader of the run's tail finds it.
  local rc=0
  "$@" 2>&1 | tee "$logs/stage-$name.log" >&2
  rc=${PIPESTATUS[0]}
  timings+=("$name: $(($(date +%s) - start)) s$([ "$rc" = 0 ] || echo ", FAILED ($rc)")")
  [ "$rc" = 0 ] || echo "$name" >>"$logs/failed"
  return "$rc"
}

format() {
  scripts/format.sh check
}

# The release preset's folder, so that a developer's build/ keeps its
# settings.
release=build-release
build() {
  # Optimised as shipped; no debug information, which costs build time and
  # nothing the tests look at.
  # All the tests are configured but built only with VORNLET_PLAIN_TESTS=1;
  # the unit stage's tests and the Windows stage's native peers are built
  # here, before other stages share this directory (two builds at once in
  # one folder would race on Ninja's logs).
  local tests=OFF extra=()
  [ "${VORNLET_PLAIN_TESTS:-0}" = 1 ] && tests=ON
  skipped windows || extra+=(vornlet-netpeers)
  skipped unit || extra+=(tests_unit)
  cmake --preset release -DVORNLET_TESTS_IN_ALL=$tests >/dev/null
  cmake --build --preset release -j"$jobs" --target all "${extra[@]}"
}

unit() {
  ctest --preset release-unit -j"$jobs"
}

plain() {
  ctest --test-dir "$release" --output-on-failure -j"$jobs" --timeout 300 -LE soak
}

asan() {
  # The preset: line tables, enough for the sanitizers' stack traces;
  # allocations record whole stacks (fast_unwind_on_malloc=0): OpenSSL has
  # no frame pointers, and the leak suppressions name the functions that
  # make its per-thread state (tests/lsan.supp).
  # (Called where a failure must not end the script at once: the steps are
  # chained so that a failed build is never followed by a test run.)
  local started=$SECONDS
  cmake --preset asan >/dev/null &&
    cmake --build --preset asan -j"$jobs" &&
    echo "asan: build $((SECONDS - started)) s" >&2 &&
    ctest --preset asan -j"$jobs"
}

# side NAME FUNCTION: runs a line of stages in the background, its output
# to a log of its own.
side_pids=()
side_names=()
side_logs=()
trap 'for p in "${side_pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$logs"' EXIT
side() {
  "$2" >"$logs/$1.log" 2>&1 &
  side_pids+=($!)
  side_names+=("$1")
  side_logs+=("$logs/$1.log")
}

package_line() {
  local rc=0
  run_stage package scripts/package.sh "$release" || rc=$?
  run_stage soak tests/soak/run.sh "$release" "${VORNLET_SOAK_SECONDS:-120}" || rc=$?
  printf '%s\n' "${timings[@]}" >"$logs/package.times"
  return "$rc"
}
other_line() {
  local rc=0
  run_stage windows scripts/windows.sh "$release" || rc=$?
  run_stage tsan scripts/tsan.sh || rc=$?
  run_stage fuzz scripts/fuzz.sh "${VORNLET_FUZZ_SECONDS:-10}" || rc=$?
  printf '%s\n' "${timings[@]}" >"$logs/other.times"
  return "$rc"
}

status=0
# A verdict only: the run goes on whatever it says.
run_stage format format || status=$?
if ! run_stage build build; then
  report
  exit 1
fi
# A side line starts with an empty list of timings of its own.
saved=("${timings[@]}")
timings=()
side package package_line
side other other_line
timings=("${saved[@]}")

run_stage unit unit || status=$?
if [ "${VORNLET_PLAIN_TESTS:-0}" = 1 ]; then
  run_stage plain plain || status=$?
fi
run_stage asan asan || status=$?
for i in "${!side_pids[@]}"; do
  side_status=0
  wait "${side_pids[$i]}" || side_status=$?
  echo "=== ${side_names[$i]} line (exit $side_status)" >&2
  cat "${side_logs[$i]}" >&2
  [ -f "$logs/${side_names[$i]}.times" ] && mapfile -t -O "${#timings[@]}" timings <"$logs/${side_names[$i]}.times"
  [ "$side_status" = 0 ] || status=$side_status
done
side_pids=()

report
exit "$status"
