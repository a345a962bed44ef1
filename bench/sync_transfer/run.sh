#!/usr/bin/env bash
# Sync transfers through the real engine and the development server over
# loopback, against plain tools on the same data.
# Usage: bench/sync_transfer/run.sh [BUILD_DIR]
# Needs about 4.5 GiB in $BENCH_TMP (default: a fresh folder under /tmp),
# removed at the end. SIZE_MIB (default 1024) sets the large file's size,
# REPS (default 3) the repetitions of the no-op round and of openssl.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$repo/build-bench}"
reps="${REPS:-3}"
size_mib="${SIZE_MIB:-1024}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNLET_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_sync_transfer vornlet-devserver >/dev/null
bin="$build/bin/bench_sync_transfer"
dev="$build/bin/vornlet-devserver"

work="$(mktemp -d "${BENCH_TMP:-/tmp}/vornlet-bench-transfer.XXXXXX")"
srv=""
cleanup() {
  if [ -n "$srv" ]; then kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The development server has no built-in key: a fresh one for this run.
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
printf '%s\n' "$key" >"$work/cdk"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

start_server() {
  rm -f "$work/port"
  mkdir -p "$1"
  "$dev" --listen 127.0.0.1:0 --port-file "$work/port" --workspace "$1" --state "$2" --shell cat --cdk-file "$work/cdk" \
    >"$work/server.out" 2>"$work/server.err" &
  srv=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  api="http://127.0.0.1:$(cat "$work/port")/api"
}
stop_server() { kill "$srv"; wait "$srv" 2>/dev/null || true; srv=""; }

echo "== one file of $size_mib MiB"
"$bin" gen "$work/up" 1 $((size_mib << 20))
big="$work/up/d0/f0.bin"
start_server "$work/ws1" "$work/state1"
printf 'upload:   '; "$bin" round "$api" "$key" "$work/up"
mkdir -p "$work/down"
printf 'download: '; "$bin" round "$api" "$key" "$work/down"
cmp "$big" "$work/down/d0/f0.bin" && echo "download identical"
stop_server
rm -rf "$work/ws1" "$work/down" "$work/state1"

port=$((20000 + RANDOM % 20000))
socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "OPEN:$work/socat.out,creat,trunc" &
listener=$!
sleep 0.3
t0=$(now); socat -u "OPEN:$big" "TCP:127.0.0.1:$port"; wait "$listener"; t1=$(now)
echo "socat TCP copy: $(elapsed "$t0" "$t1") s"
t0=$(now); openssl dgst -sha256 "$big" >/dev/null; t1=$(now)
echo "openssl dgst of the file: $(elapsed "$t0" "$t1") s"
rm -rf "$work/up" "$work/socat.out"

echo "== 10000 files of 4 KiB"
"$bin" gen "$work/small" 10000 4096
start_server "$work/ws2" "$work/state2"
printf 'initial upload:   '; "$bin" round "$api" "$key" "$work/small"
for _ in $(seq "$reps"); do printf 'no-op round:      '; "$bin" round "$api" "$key" "$work/small"; done
for _ in $(seq "$reps"); do
  t0=$(now); (cd "$work/small" && find . -type f -print0 | sort -z | xargs -0 openssl dgst -sha256 >/dev/null); t1=$(now)
  echo "openssl dgst of the tree: $(elapsed "$t0" "$t1") s"
done
mkdir -p "$work/small-down"
printf 'initial download: '; "$bin" round "$api" "$key" "$work/small-down"
diff -r -x .vornlet "$work/small" "$work/small-down" >/dev/null && echo "download identical"
stop_server
