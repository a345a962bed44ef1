#!/usr/bin/env bash
# Builds everything and runs every check, one stage after the other (the
# soak beside the stages after it, see below); prints each stage's wall
# time and, at the end, a summary. Stops at the first stage that fails
# (VORNLET_KEEP_GOING=1 runs the rest all the same) and exits non-zero when
# any failed.
#
# Each stage can be run alone, by the command beside it (CMake workflow
# presets: configure, build and test steps, CMakePresets.json; each build in
# a folder of its own, build-<preset>):
#   format   our sources as clang-format-14 wants them
#                                      scripts/format.sh check
#   release  the programs as shipped, the tests labelled "unit" against them,
#            and the native programs the Windows tests use
#                                      cmake --workflow --preset release
#   package  the Debian packages, installed, the demo run from them, removed
#            again (needs root or sudo)
#                                      scripts/package.sh build-release
#   soak     two clients under random changes for VORNLET_SOAK_SECONDS (120)
#                                      tests/soak/run.sh build-release 120
#   windows  the mingw-w64 cross build; its tests, the zip package, the
#            program against the development server, the network layer
#            against native peers and the console window, under wine
#                                      cmake --workflow --preset windows
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, every test but
#            the soak
#                                      cmake --workflow --preset asan
#   tsan     ThreadSanitizer, the tests labelled "threads"
#                                      cmake --workflow --preset tsan
#   fuzz     every fuzz target for VORNLET_FUZZ_SECONDS (10) each
#                                      scripts/fuzz.sh 10
# The stages after release use its build (package, soak; windows for the
# native server and peers), so run it first.
#
# Every test runs in the ASan build and again, where threads meet, in the
# TSan build; the Windows tests run optimised. TSan leaves out
# InterruptWatch.FirstInterrupt… (the preset excludes it): its runtime
# defers a signal that lands while the thread is outside a blocking call,
# and one landing in the watcher's unblocking window was seen (1 run in 200)
# to wait past the test's 10 s; the end-to-end tests there still interrupt
# the real program. The optimised Linux programs run in the package demo
# and the soak, and the pure tests against them in the release stage.
#
# VORNLET_SKIP="windows fuzz ..." leaves stages out for a quicker local run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# The presets' test steps run this many tests at once.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

stages=(format release package soak windows asan tsan fuzz)
declare -A command=(
  [format]="scripts/format.sh check"
  [release]="cmake --workflow --preset release"
  [package]="scripts/package.sh build-release"
  [soak]="tests/soak/run.sh build-release ${VORNLET_SOAK_SECONDS:-120}"
  [windows]="cmake --workflow --preset windows"
  [asan]="cmake --workflow --preset asan"
  [tsan]="cmake --workflow --preset tsan"
  [fuzz]="scripts/fuzz.sh ${VORNLET_FUZZ_SECONDS:-10}"
)

skip=" ${VORNLET_SKIP:-} "
skipped() { [[ "$skip" == *" $1 "* ]]; }
summary=()
failed=
t0=$SECONDS

# run STAGE: runs the stage's command, then prints and keeps its line of the
# summary; fails as the stage did.
run() {
  local stage=$1 start=$SECONDS rc=0 line
  echo "=== $stage: ${command[$stage]}" >&2
  ${command[$stage]} >&2 || rc=$?
  if [ "$rc" = 0 ]; then
    line=$(printf '%-8s %5d s' "$stage" $((SECONDS - start)))
  else
    line=$(printf '%-8s %5d s  FAILED (exit %d)' "$stage" $((SECONDS - start)) "$rc")
  fi
  echo "=== $line" >&2
  summary+=("$line")
  return "$rc"
}

# The soak is two minutes of two clients taking turns with a random writer,
# mostly waiting: it runs beside the stages after it, which are mostly
# compiling, its output kept apart and shown when it has ended. On two cores
# this takes its two minutes off the run (the README gives the times).
soak_pid=
soak_log=$(mktemp "${TMPDIR:-/tmp}/vornlet-soak-stage.XXXXXX")
trap '[ -z "$soak_pid" ] || kill "$soak_pid" 2>/dev/null; rm -f "$soak_log"' EXIT
soak_beside() {
  (
    summary=()
    run soak
    rc=$?
    # Its line of the summary, for the runner to show at the end.
    echo "${summary[0]}"
    exit "$rc"
  ) >"$soak_log" 2>&1 &
  soak_pid=$!
}

for stage in "${stages[@]}"; do
  if skipped "$stage"; then
    summary+=("$(printf '%-8s skipped' "$stage")")
  elif [ -n "$failed" ] && [ "${VORNLET_KEEP_GOING:-0}" != 1 ]; then
    summary+=("$(printf '%-8s not run' "$stage")")
  elif [ "$stage" = soak ]; then
    soak_beside
  else
    run "$stage" || failed=${failed:-$stage}
  fi
done
if [ -n "$soak_pid" ]; then
  rc=0
  wait "$soak_pid" || rc=$?
  soak_pid=
  echo "=== the soak's output (it ran beside the stages after it):" >&2
  head -n -1 "$soak_log" >&2
  summary+=("$(tail -n 1 "$soak_log")  (beside the others)")
  [ "$rc" = 0 ] || failed=${failed:-soak}
fi

echo "=== summary" >&2
printf '%s\n' "${summary[@]}" >&2
printf '%-8s %5d s\n' all $((SECONDS - t0)) >&2
if [ -n "$failed" ]; then
  echo "=== FAILED: $failed (run it alone: ${command[$failed]})" >&2
  exit 1
fi
