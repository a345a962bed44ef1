#!/usr/bin/env bash
# What one small upload costs the development server when many are in
# flight: wall time, server CPU and client CPU per put, for a window of 1
# (one request at a time) and of 64, each against a fresh server.
# Usage: bench/sync_transfer/puts.sh [BUILD_DIR]
# COUNT (default 5000) puts of SIZE (default 4096) bytes per run; DEVSERVER
# names another server binary to measure (e.g. an older build).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$repo/build-bench}"
count="${COUNT:-5000}"
size="${SIZE:-4096}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNLET_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_sync_transfer vornlet-devserver >/dev/null
bin="$build/bin/bench_sync_transfer"
dev="${DEVSERVER:-$build/bin/vornlet-devserver}"

work="$(mktemp -d "${BENCH_TMP:-/tmp}/vornlet-bench-puts.XXXXXX")"
srv=""
cleanup() {
  if [ -n "$srv" ]; then kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
printf '%s\n' "$key" >"$work/cdk"

for window in 1 64; do
  rm -rf "$work/ws" "$work/state" "$work/port"
  mkdir -p "$work/ws"
  "$dev" --listen 127.0.0.1:0 --port-file "$work/port" --workspace "$work/ws" --state "$work/state" --shell cat \
    --cdk-file "$work/cdk" >"$work/server.out" 2>"$work/server.err" &
  srv=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  "$bin" puts "http://127.0.0.1:$(cat "$work/port")/api" "$key" "$count" "$size" "$window" "$srv"
  kill "$srv"; wait "$srv" 2>/dev/null || true; srv=""
done
