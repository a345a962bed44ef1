#!/usr/bin/env bash
# Builds the fuzz targets (clang + libFuzzer, ASan, UBSan) in their own build
# directory and runs each one for a bounded time over a copy of its corpus
# and its stored regression cases. Fails when any target finds a crash, a
# sanitizer report, a time-out or a broken property; the offending input is
# kept under <build>/fuzz-artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target]      (default 10)
#
# The build is the fuzz preset's (build-fuzz, clang++-16). Environment:
# VORNLET_FUZZ_CXX (another clang for a fresh build-fuzz), JOBS (build jobs
# and targets run at once, 2).
set -euo pipefail

secs=${1:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
started=$SECONDS

cd "$root"
cmake --preset fuzz ${VORNLET_FUZZ_CXX:+-DCMAKE_CXX_COMPILER="$VORNLET_FUZZ_CXX"} >/dev/null
if ! cmake --build --preset fuzz -j"${JOBS:-2}" >"$build/fuzz-build.log" 2>&1; then
  grep -v '^\[' "$build/fuzz-build.log" | tail -40 >&2
  echo "fuzz: build failed" >&2
  exit 1
fi
built=$SECONDS

# The committed corpus is never grown here: each run works on a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The file-reading targets keep a scratch directory there; a crashed run
# leaves it behind, so it goes with the rest.
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp

# run_target NAME: one target over a copy of its corpus; 1 when it found
# something.
run_target() {
  local t=$1 dict runs cov
  local bin=$build/bin/fuzz_$t
  case $t in
    flags) dict=flags.dict ;;
    normalize_api) dict=url.dict ;;
    *) dict=json.dict ;;
  esac
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp -R "$root/fuzz/corpus/$t/." "$work/$t/corpus/"
  if [ -d "$root/tests/fuzz/cases/$t" ]; then
    cp -R "$root/tests/fuzz/cases/$t/." "$work/$t/corpus/"
  fi
  if "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
      -dict="$root/fuzz/dict/$dict" -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" \
      >"$work/$t/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
    cov=$(grep -o 'cov: [0-9]*' "$work/$t/log" | tail -1)
    echo "fuzz: $t ok: $runs runs, $cov"
    return 0
  fi
  echo "fuzz: $t FAILED" >&2
  grep -E 'ERROR|property broken|SUMMARY|^    #[0-9]' "$work/$t/log" | head -40 >&2 || true
  mkdir -p "$build/fuzz-artifacts/$t"
  cp -R "$work/$t/artifacts/." "$build/fuzz-artifacts/$t/"
  echo "fuzz: input kept in $build/fuzz-artifacts/$t/" >&2
  return 1
}

# Each target runs on one core: as many at once as there are build jobs.
status=0
running=()
for dir in "$root"/fuzz/corpus/*/; do
  run_target "$(basename "$dir")" &
  running+=($!)
  if [ "${#running[@]}" -ge "${JOBS:-2}" ]; then
    wait "${running[0]}" || status=1
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do
  wait "$pid" || status=1
done
echo "fuzz: build $((built - started)) s, runs $((SECONDS - built)) s, total $((SECONDS - started)) s"
exit $status
