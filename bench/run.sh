#!/usr/bin/env bash
# Every benchmark in one run, each figure beside its reference measured in
# the same run, then one line per goal: figure, reference, ratio, goal, met
# or missed. Usage:
#
#   bench/run.sh [BUILD_DIR]      (default build-bench; a new folder is configured
#                                  RelWithDebInfo -O2, as the packages are built)
#
# Environment: SIZE_MIB (large file, default 512), FILES (small files, default
# 10000), LARGE_FILES (the large tree's no-change round, default 100000, 0
# leaves it out), REPS (repetitions, best kept, default 3), BENCH_TMP (default
# /tmp; needs about 4 x SIZE_MIB plus 200 MiB, and 1 GiB for the large tree),
# SKIP_TERMINAL=1 leaves out the terminal figures. Needs socat, openssl,
# python3 and rsync.
#
# Both sides of a ratio run interleaved, each REPS times, and the best time of
# each is kept, so that other work on the machine weighs on both alike.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
size_mib="${SIZE_MIB:-512}"
files="${FILES:-10000}"
reps="${REPS:-3}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVORNLET_TESTS=ON -DVORNLET_TESTS_IN_ALL=OFF >/dev/null
fi
targets=(bench_sync_transfer bench_sync_scan vornlet-devserver)
if [ -z "${SKIP_TERMINAL:-}" ]; then targets+=(terminal_probe bench_terminal_peer); fi
cmake --build "$build" --target "${targets[@]}" -j2 >/dev/null
bin="$build/bin"

work="$(mktemp -d "${BENCH_TMP:-/tmp}/vornlet-bench.XXXXXX")"
srv=""
goals=()
# shellcheck source=../scripts/lib.sh
. "$repo/scripts/lib.sh"
cleanup() {
  devserver_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The development server has no built-in key: a fresh one for this run.
key=$(devserver_key "$work/cdk")

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
# field NAME LINE: the value of NAME=... in a line of the round program.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
# The server's CPU time so far, in seconds.
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$srv/stat"; }
# goal NAME FIGURE REFERENCE RATIO LIMIT: records one line of the summary.
goal() {
  local verdict
  verdict=$(awk -v r="$4" -v l="$5" 'BEGIN { print (r <= l ? "met" : "MISSED") }')
  goals+=("$(printf '%-44s %-24s %-34s ratio %6.2f  goal <= %-4s %s' "$1" "$2" "$3" "$4" "$5" "$verdict")")
}

# start_server WORKSPACE STATE [tls]: a fresh development server; sets $api.
start_server() {
  mkdir -p "$1"
  local extra=() scheme=http
  if [ "${3:-}" = tls ]; then extra=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem"); scheme=https; fi
  devserver_start "$bin/vornlet-devserver" "$work" --workspace "$1" --state "$2" \
    --shell cat --cdk-file "$work/cdk" "${extra[@]}"
  srv=$DEVSERVER_PID
  api="$scheme://127.0.0.1:$DEVSERVER_PORT/api"
}
stop_server() { devserver_stop; srv=""; }

# round ROOT: one sync round; prints the round program's line.
round() { "$bin/bench_sync_transfer" round "$api" "$key" "$1"; }

echo "== machine: $(nproc) CPUs, $(uptime | sed 's/.*load/load/')"

# ---- one large file ----
echo "== one file of $size_mib MiB"
"$bin/bench_sync_transfer" gen "$work/up" 1 $((size_mib << 20))
big="$work/up/d0/f0.bin"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
export SSL_CERT_FILE="$work/cert.pem"

best_copy=999999 best_dgst=999999
declare -A best
peak_rss=0
for rep in $(seq "$reps"); do
  port=$((20000 + RANDOM % 20000))
  socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "OPEN:$work/socat.out,creat,trunc" &
  listener=$!
  sleep 0.3
  t0=$(now); socat -u "OPEN:$big" "TCP:127.0.0.1:$port"; wait "$listener"; t1=$(now)
  best_copy=$(min "$best_copy" "$(calc "$t1 - $t0")")
  rm -f "$work/socat.out"
  t0=$(now); openssl dgst -sha256 "$big" >/dev/null; t1=$(now)
  best_dgst=$(min "$best_dgst" "$(calc "$t1 - $t0")")
  for mode in ws wss; do
    start_server "$work/ws-$mode" "$work/state-$mode" "$([ $mode = wss ] && echo tls)"
    rm -rf "$work/up/.vornlet"
    up=$(round "$work/up")
    mkdir -p "$work/down"
    down=$(round "$work/down")
    cmp -s "$big" "$work/down/d0/f0.bin" || { echo "download differs ($mode)" >&2; exit 1; }
    stop_server
    rm -rf "$work/ws-$mode" "$work/state-$mode" "$work/down"
    echo "  rep $rep $mode: upload $up"
    echo "  rep $rep $mode: download $down"
    for dir in up down; do
      line=$([ $dir = up ] && echo "$up" || echo "$down")
      best[$mode-$dir]=$(min "${best[$mode-$dir]:-999999}" "$(field round_s "$line")")
      rss=$(field peak_rss_kib "$line")
      [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
    done
  done
  echo "  rep $rep: TCP copy (socat) $best_copy s best so far, openssl dgst $best_dgst s best so far"
done
ref=$(calc "$best_copy + $best_dgst")
refText="TCP copy $best_copy + dgst $best_dgst"
for mode in ws wss; do
  limit=$([ $mode = ws ] && echo 1.3 || echo 1.5)
  goal "large file upload, $mode ($size_mib MiB)" "${best[$mode-up]} s" "$refText s" \
    "$(calc "${best[$mode-up]} / $ref")" "$limit"
  goal "large file download, $mode ($size_mib MiB)" "${best[$mode-down]} s" "$refText s" \
    "$(calc "${best[$mode-down]} / $ref")" "$limit"
done
goal "client peak RSS, large file rounds" "$(calc "$peak_rss / 1024") MiB" "limit 64 MiB" \
  "$(calc "$peak_rss / 1024 / 64")" 1
rm -rf "$work/up"

# ---- many small files ----
echo "== $files files of 4 KiB"
"$bin/bench_sync_transfer" gen "$work/small" "$files" 4096
best_noop_cpu=999999 best_noop_wall=999999 best_tree=999999
start_server "$work/ws-small" "$work/state-small"
s0=$(server_cpu); up=$(round "$work/small"); s1=$(server_cpu)
echo "  initial upload: $up server_cpu_s=$(calc "$s1 - $s0")"
up_server=$(calc "$s1 - $s0")
for rep in $(seq "$reps"); do
  s0=$(server_cpu); noop=$(round "$work/small"); s1=$(server_cpu)
  echo "  no-op round:    $noop server_cpu_s=$(calc "$s1 - $s0")"
  best_noop_cpu=$(min "$best_noop_cpu" "$(field cpu_s "$noop")")
  best_noop_wall=$(min "$best_noop_wall" "$(field round_s "$noop")")
  t0=$(now); (cd "$work/small" && find . -type f -print0 | sort -z | xargs -0 openssl dgst -sha256 >/dev/null); t1=$(now)
  best_tree=$(min "$best_tree" "$(calc "$t1 - $t0")")
  echo "  openssl dgst of the tree: $(calc "$t1 - $t0") s"
done
mkdir -p "$work/small-down"
s0=$(server_cpu); down=$(round "$work/small-down"); s1=$(server_cpu)
down_server=$(calc "$s1 - $s0")
echo "  initial download: $down server_cpu_s=$down_server"
diff -r -x .vornlet "$work/small" "$work/small-down" >/dev/null || { echo "small download differs" >&2; exit 1; }
stop_server
for what in upload download; do
  line=$([ $what = upload ] && echo "$up" || echo "$down")
  server=$([ $what = upload ] && echo "$up_server" || echo "$down_server")
  wall=$(field round_s "$line") cpu=$(field cpu_s "$line")
  goal "small files initial $what, client CPU" "$cpu s" "no-op round client CPU $best_noop_cpu s" \
    "$(calc "$cpu / $best_noop_cpu")" 2
  # Where the wall time goes: strictly one request at a time, so the client
  # and the server mostly take turns; the rest is hand-over between them
  # (wake-ups, the loopback) and waiting for the disk.
  printf '  %s: wall %s s = client CPU %s + server CPU %s + other %s (%s us per file: %s client, %s server, %s other)\n' \
    "$what" "$wall" "$cpu" "$server" "$(calc "$wall - $cpu - $server")" \
    "$(calc "$wall / $files * 1e6")" "$(calc "$cpu / $files * 1e6")" "$(calc "$server / $files * 1e6")" \
    "$(calc "($wall - $cpu - $server) / $files * 1e6")"
done
# What the small-file goals leave room for: the bare system cost per file
# (no code of ours) of one request and reply over loopback, of creating,
# flushing and renaming a file, and of reading one again.
mkdir -p "$work/floor"
fl=$("$bin/bench_sync_transfer" floor "$work/floor" "$files" 4096)
rm -rf "$work/floor"
ex=$(field exchange_us "$fl") cr=$(field create_us "$fl") rr=$(field reread_us "$fl")
noop_us=$(calc "$best_noop_cpu / $files * 1e6")
up_floor=$(calc "$noop_us + $ex + $rr")
down_floor=$(calc "$ex + $cr")
echo "  floors, client CPU per file: $fl"
echo "  upload floor $up_floor us = scan (no-op round) $noop_us + exchange $ex + reading again $rr; download floor $down_floor us = exchange $ex + create $cr; the goals allow $(calc "2 * $noop_us") us"
for what in upload download; do
  f=$([ $what = upload ] && echo "$up_floor" || echo "$down_floor")
  goals+=("$(printf '%-44s %-24s %-34s ratio %6.2f  (floor)' "small files $what, system floor per file" \
    "$f us" "allowed 2 x no-op $(calc "2 * $noop_us") us" "$(calc "$f / (2 * $noop_us)")")")
done
goal "no-op round, $files files (wall)" "$best_noop_wall s" "openssl dgst of the tree $best_tree s" \
  "$(calc "$best_noop_wall / $best_tree")" 1.2
rm -rf "$work/small" "$work/small-down" "$work/ws-small" "$work/state-small"

# ---- a large tree: the no-change round's memory and time ----
# LARGE_FILES files of 4 KiB (default 100000; 0 leaves the section out). The
# initial upload only fills the service; it is timed by the small files'
# lines above, not here.
large="${LARGE_FILES:-100000}"
if [ "$large" -gt 0 ]; then
  echo "== no-change round over $large files of 4 KiB"
  "$bin/bench_sync_transfer" gen "$work/large" "$large" 4096
  start_server "$work/ws-large" "$work/state-large"
  echo "  initial upload: $(round "$work/large")"
  best_large=999999 best_large_tree=999999 large_rss=0
  for rep in $(seq "$reps"); do
    noop=$(round "$work/large")
    echo "  no-op round:    $noop"
    best_large=$(min "$best_large" "$(field round_s "$noop")")
    rss=$(field peak_rss_kib "$noop")
    [ "$rss" -gt "$large_rss" ] && large_rss=$rss
    t0=$(now); (cd "$work/large" && find . -type f -print0 | sort -z | xargs -0 openssl dgst -sha256 >/dev/null); t1=$(now)
    best_large_tree=$(min "$best_large_tree" "$(calc "$t1 - $t0")")
    echo "  openssl dgst of the tree: $(calc "$t1 - $t0") s"
  done
  stop_server
  rm -rf "$work/large" "$work/ws-large" "$work/state-large"
  # The largest of the rounds' peaks: memory does not get the best of REPS.
  goal "no-op round, $large files, client peak RSS" "$(calc "$large_rss / 1024") MiB" "limit 64 MiB" \
    "$(calc "$large_rss / 1024 / 64")" 1
  goal "no-op round, $large files (wall)" "$best_large s" "openssl dgst of the tree $best_large_tree s" \
    "$(calc "$best_large / $best_large_tree")" 1.2
fi

# ---- many small files at a distance, and against rsync ----
# The first upload and the first download of the small files, each into a
# fresh server or an empty root, through a proxy of ours that holds every
# byte back 10 ms each way (no bandwidth limit): divided by files x round
# trip, the share of a round trip each file costs. And the same rounds on
# loopback against rsync -a to and from an rsync daemon on a loopback port.
echo "== $files files of 4 KiB at a distance (10 ms each way) and against rsync -a"
delay_ms=10
rtt_s=$(calc "2 * $delay_ms / 1000")
command -v rsync >/dev/null || { echo "rsync is missing: run scripts/deps.sh" >&2; exit 1; }
"$bin/bench_sync_transfer" gen "$work/far" "$files" 4096
proxy=""
# start_proxy: a delaying proxy in front of the current server; sets $far_api.
start_proxy() {
  rm -f "$work/proxy-port"
  python3 "$repo/bench/sync_transfer/delay_proxy.py" "$work/proxy-port" 127.0.0.1 "$DEVSERVER_PORT" \
    "$delay_ms" 2>"$work/proxy.err" &
  proxy=$!
  wait_until 10 "$proxy" test -s "$work/proxy-port"
  far_api="http://127.0.0.1:$(cat "$work/proxy-port")/api"
}
stop_proxy() { kill "$proxy"; wait "$proxy" 2>/dev/null || true; proxy=""; }
mkdir -p "$work/rsyncd-mod"
printf 'use chroot = no\nuid = %s\ngid = %s\n[bench]\n  path = %s\n  read only = no\n' \
  "$(id -u)" "$(id -g)" "$work/rsyncd-mod" >"$work/rsyncd.conf"
rport=$((20000 + RANDOM % 20000))
rsync --daemon --no-detach --address=127.0.0.1 --port="$rport" --config="$work/rsyncd.conf" \
  --log-file="$work/rsyncd.log" &
rsyncd=$!
# Neither outlives the run, whatever ends it.
trap 'kill $proxy $rsyncd 2>/dev/null || true; cleanup' EXIT
rsync_up() { rsync "rsync://127.0.0.1:$rport/" >/dev/null 2>&1; }
wait_until 10 "$rsyncd" rsync_up
declare -A far
for rep in $(seq "$reps"); do
  for how in far near; do
    start_server "$work/ws-far" "$work/state-far"
    target="$api"
    if [ $how = far ]; then start_proxy; target="$far_api"; fi
    rm -rf "$work/far/.vornlet" "$work/far-down"
    mkdir -p "$work/far-down"
    up=$("$bin/bench_sync_transfer" round "$target" "$key" "$work/far")
    down=$("$bin/bench_sync_transfer" round "$target" "$key" "$work/far-down")
    diff -r -x .vornlet "$work/far" "$work/far-down" >/dev/null || { echo "small download differs ($how)" >&2; exit 1; }
    if [ $how = far ]; then stop_proxy; fi
    stop_server
    rm -rf "$work/ws-far" "$work/state-far" "$work/far-down"
    echo "  rep $rep $how: upload $up"
    echo "  rep $rep $how: download $down"
    far[$how-up]=$(min "${far[$how-up]:-999999}" "$(field round_s "$up")")
    far[$how-down]=$(min "${far[$how-down]:-999999}" "$(field round_s "$down")")
  done
  rm -rf "$work/rsyncd-mod" "$work/rsync-down"
  mkdir -p "$work/rsyncd-mod" "$work/rsync-down"
  t0=$(now); rsync -a --exclude=.vornlet "$work/far/" "rsync://127.0.0.1:$rport/bench/"; t1=$(now)
  rup=$(calc "$t1 - $t0")
  t0=$(now); rsync -a "rsync://127.0.0.1:$rport/bench/" "$work/rsync-down/"; t1=$(now)
  rdown=$(calc "$t1 - $t0")
  diff -r -x .vornlet "$work/far" "$work/rsync-down" >/dev/null || { echo "rsync download differs" >&2; exit 1; }
  echo "  rep $rep rsync -a: upload $rup s, download $rdown s"
  far[rsync-up]=$(min "${far[rsync-up]:-999999}" "$rup")
  far[rsync-down]=$(min "${far[rsync-down]:-999999}" "$rdown")
done
kill "$rsyncd"; wait "$rsyncd" 2>/dev/null || true
trap cleanup EXIT
for what in upload download; do
  d=$([ $what = upload ] && echo up || echo down)
  goal "small files first $what, 20 ms round trip" "${far[far-$d]} s" "$files files x $rtt_s s" \
    "$(calc "${far[far-$d]} / ($files * $rtt_s)")" 0.05
done
for what in upload download; do
  d=$([ $what = upload ] && echo up || echo down)
  goal "small files first $what, loopback" "${far[near-$d]} s" "rsync -a ${far[rsync-$d]} s" \
    "$(calc "${far[near-$d]} / ${far[rsync-$d]}")" 2
done
rm -rf "$work/far" "$work/rsyncd-mod" "$work/rsync-down"

# ---- planning ----
echo "== planning: viewRound, BuildLocal, Diff, Agreements"
plan=$("$bin/bench_sync_scan" plan 1000 10000 100000)
echo "$plan"
per1k=$(awk '$1 == 1000 { print $6 }' <<<"$plan")
per100k=$(awk '$1 == 100000 { print $6 }' <<<"$plan")
goal "planning per entry at 100,000" "$per100k ns" "at 1,000: $per1k ns" "$(calc "$per100k / $per1k")" 1.5

# ---- terminal ----
if [ -z "${SKIP_TERMINAL:-}" ]; then
  echo "== terminal"
  term=$("$repo/bench/terminal/run.sh" "$build")
  echo "$term"
  key=$(awk '/ratio of medians/ { print $NF }' <<<"$term")
  bulk=$(awk '/ratio of times/ { print $NF }' <<<"$term")
  goals+=("$(printf '%-44s %-24s %-34s ratio %6.2f  (no goal)' "keystroke round trip, median" \
    "$(awk -F': *' '/client \+ ws echo peer/ { print $2 }' <<<"$term" | cut -d/ -f1)" \
    "local pty $(awk -F': *' '/local pty \(cat\)/ { print $2 }' <<<"$term" | cut -d/ -f1)" "$key")")
  goals+=("$(printf '%-44s %-24s %-34s ratio %6.2f  (no goal)' "terminal bulk output" \
    "$(awk -F': *' '/client from ws peer/ { print $2 }' <<<"$term" | cut -d' ' -f1) s" \
    "local pty $(awk -F': *' '/local pty \(dd\)/ { print $2 }' <<<"$term" | cut -d' ' -f1) s" "$bulk")")
fi

echo "== machine after: $(uptime | sed 's/.*load/load/')"
echo "== goals"
printf '%s\n' "${goals[@]}"
