#!/usr/bin/env bash
# Builds everything and runs every check, stage by stage, and prints how long
# each took:
#   plain    the normal build and every test (the minute-long soak test
#            excepted: the soak stage runs a longer one)
#   package  the Debian packages, installed, the demo run from them, removed
#            again (needs root or sudo)
#   soak     two clients under random changes for VORNLET_SOAK_SECONDS (120),
#            in the background while the next stages build
#   windows  the mingw-w64 cross build, its tests and a smoke test under wine
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer build, every test
#   tsan     ThreadSanitizer build of the tests where threads meet
#   fuzz     every fuzz target for VORNLET_FUZZ_SECONDS (10) each
# VORNLET_SKIP="windows fuzz ..." leaves stages out for a quicker local run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
skip=" ${VORNLET_SKIP:-} "
# The older switch, still honoured.
[ "${VORNLET_SKIP_SANITIZERS:-0}" = 1 ] && skip="$skip asan tsan "

t0=$(date +%s)
timings=()
run_stage() {
  local name=$1 start
  shift
  if [[ "$skip" == *" $name "* ]]; then
    timings+=("$name: skipped")
    return 0
  fi
  start=$(date +%s)
  echo "=== $name" >&2
  "$@"
  timings+=("$name: $(($(date +%s) - start)) s")
}

plain() {
  # Optimised as shipped; no debug information, which costs build time and
  # nothing the tests look at.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 -LE soak
}

asan() {
  # Line tables are enough for the sanitizers' stack traces.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DVORNLET_SANITIZE="address;undefined" -DVORNLET_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 -LE soak
}

soak_pid=""
soak_log=$(mktemp "${TMPDIR:-/tmp}/vornlet-soak.XXXXXX")
trap 'rm -f "$soak_log"; [ -z "$soak_pid" ] || kill "$soak_pid" 2>/dev/null || true' EXIT
soak_wait() {
  local status=0
  wait "$soak_pid" || status=$?
  soak_pid=""
  cat "$soak_log" >&2
  return "$status"
}

run_stage plain plain
run_stage package scripts/package.sh build
if [[ "$skip" != *" soak "* ]]; then
  tests/soak/run.sh build "${VORNLET_SOAK_SECONDS:-120}" >"$soak_log" 2>&1 &
  soak_pid=$!
fi
run_stage windows scripts/windows.sh build
run_stage asan asan
if [ -n "$soak_pid" ]; then
  run_stage soak soak_wait
fi
run_stage tsan scripts/tsan.sh
run_stage fuzz scripts/fuzz.sh "${VORNLET_FUZZ_SECONDS:-10}"

printf '%s\n' "${timings[@]}" "all: $(($(date +%s) - t0)) s" >&2
