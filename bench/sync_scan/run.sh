#!/usr/bin/env bash
# Local scan against `openssl dgst -sha256` on the same files, plus the
# planning cost at three sizes. Usage: bench/sync_scan/run.sh [BUILD_DIR]
# The trees (about 1.1 GiB) go to $BENCH_TMP (default: a fresh folder under
# /tmp) and are removed at the end. Both tools read from a warm page cache.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$repo/build-bench}"
reps="${REPS:-3}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNLET_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_sync_scan >/dev/null
bin="$build/bin/bench_sync_scan"

work="$(mktemp -d "${BENCH_TMP:-/tmp}/vornlet-bench-scan.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# Best of $reps for one tree; prints the ratio ScanDir / openssl.
compare() {
  local name=$1 dir=$2
  find "$dir" -type f -exec cat {} + >/dev/null   # warm the cache
  local best_scan=999999 best_ssl=999999 t0 t1
  for _ in $(seq "$reps"); do
    t0=$(now); "$bin" scan "$dir" >/dev/null; t1=$(now)
    best_scan=$(awk -v a="$t0" -v b="$t1" -v m="$best_scan" 'BEGIN { d = b - a; print (d < m ? d : m) }')
    t0=$(now); (cd "$dir" && find . -type f -print0 | sort -z | xargs -0 openssl dgst -sha256 >/dev/null); t1=$(now)
    best_ssl=$(awk -v a="$t0" -v b="$t1" -v m="$best_ssl" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  done
  "$bin" scan "$dir"
  awk -v n="$name" -v s="$best_scan" -v o="$best_ssl" \
    'BEGIN { printf "%s: ScanDir %.3f s, openssl dgst %.3f s, ratio %.3f\n", n, s, o, s / o }'
}

"$bin" gen "$work/small" 10000 4096
"$bin" gen "$work/large" 8 $((128 << 20))
compare "(a) 10000 x 4 KiB" "$work/small"
compare "(b) 8 x 128 MiB" "$work/large"

"$bin" plan 1000 10000 100000
