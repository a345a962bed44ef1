#!/usr/bin/env bash
# Builds everything and runs every check, one stage after the other; prints
# each stage's wall time and, at the end, a summary. Stops at the first
# stage that fails (VORNLET_KEEP_GOING=1 runs the rest all the same) and
# exits non-zero when any failed.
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
summary=()
failed=
t0=$SECONDS
for stage in "${stages[@]}"; do
  if [[ "$skip" == *" $stage "* ]]; then
    summary+=("$(printf '%-8s skipped' "$stage")")
    continue
  fi
  if [ -n "$failed" ] && [ "${VORNLET_KEEP_GOING:-0}" != 1 ]; then
    summary+=("$(printf '%-8s not run' "$stage")")
    continue
  fi
  echo "=== $stage: ${command[$stage]}" >&2
  start=$SECONDS
  rc=0
  ${command[$stage]} >&2 || rc=$?
  took=$((SECONDS - start))
  if [ "$rc" = 0 ]; then
    line=$(printf '%-8s %5d s' "$stage" "$took")
  else
    line=$(printf '%-8s %5d s  FAILED (exit %d)' "$stage" "$took" "$rc")
    failed=${failed:-$stage}
  fi
  echo "=== $line" >&2
  summary+=("$line")
done

echo "=== summary" >&2
printf '%s\n' "${summary[@]}" >&2
printf '%-8s %5d s\n' all $((SECONDS - t0)) >&2
if [ -n "$failed" ]; then
  echo "=== FAILED: $failed (run it alone: ${command[$failed]})" >&2
  exit 1
fi
