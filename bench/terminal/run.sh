#!/usr/bin/env bash
# Terminal benchmark: keystroke round trip and bulk output through
# terminal_probe (runTerminal) and a local WebSocket peer, each against the
# same done over a local pseudo-terminal with no network. One run, both sides.
#   bench/terminal/run.sh [BUILD_DIR]   (default build-bench-terminal, Release)
# Environment: KEYS (default 2000), BULK_MIB (default 100).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench-terminal}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
else
  cmake -S . -B "$build" >/dev/null  # picks up new benchmark folders
fi
cmake --build "$build" --target terminal_probe bench_terminal_peer -j2 >/dev/null
exec python3 - "$build/bin" "${KEYS:-2000}" "${BULK_MIB:-100}" <<'PY'
import os, pty, select, signal, statistics, subprocess, sys, termios, time

bindir, keys, bulk_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
bulk = bulk_mib << 20

def spawn(argv):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    return pid, fd

def wait_raw(fd):
    end = time.time() + 10
    while time.time() < end:
        if not termios.tcgetattr(fd)[3] & termios.ICANON:
            return
        time.sleep(0.005)
    raise SystemExit("no raw mode")

def stop(pid):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)

def peer(*args):
    p = subprocess.Popen([bindir + "/bench_terminal_peer", *args], stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip()

def round_trips(fd, n):
    times = []
    for i in range(n + 50):
        t0 = time.perf_counter()
        os.write(fd, b"a")
        got = b""
        while not got:
            select.select([fd], [], [])
            got = os.read(fd, 64)
        if got != b"a":
            raise SystemExit("unexpected echo %r" % got)
        if i >= 50:  # warm-up
            times.append(time.perf_counter() - t0)
    return times

def drain(fd, total):
    got = 0
    t0 = None
    while got < total:
        select.select([fd], [], [])
        if t0 is None:
            t0 = time.perf_counter()
        got += len(os.read(fd, 1 << 16))
    return time.perf_counter() - t0

def us(x):
    return "%.1f us" % (x * 1e6)

# Keystroke round trip.
srv, url = peer("echo")
pid, fd = spawn([bindir + "/terminal_probe", url, "tok"])
wait_raw(fd)
client = round_trips(fd, keys)
stop(pid); srv.kill(); srv.wait()
pid, fd = spawn(["/bin/sh", "-c", "stty raw -echo; exec cat"])
wait_raw(fd)
local = round_trips(fd, keys)
stop(pid)

# Bulk output. The clock starts at the first byte on both sides, so the
# dial and the process start are not counted.
srv, url = peer("bulk", str(bulk))
pid, fd = spawn([bindir + "/terminal_probe", url, "tok"])
t_client = drain(fd, bulk)
stop(pid); srv.kill(); srv.wait()
pid, fd = spawn(["/bin/dd", "if=/dev/zero", "bs=32768", "count=%d" % (bulk // 32768), "status=none"])
t_local = drain(fd, bulk)
stop(pid)

cm, lm = statistics.median(client), statistics.median(local)
cp = sorted(client)[int(len(client) * 0.99)]
lp = sorted(local)[int(len(local) * 0.99)]
print("keystroke round trip, %d keys (median / p99):" % keys)
print("  client + ws echo peer: %s / %s" % (us(cm), us(cp)))
print("  local pty (cat):       %s / %s" % (us(lm), us(lp)))
print("  ratio of medians:      %.2f" % (cm / lm))
print("bulk output, %d MiB:" % bulk_mib)
print("  client from ws peer:   %.3f s (%.0f MiB/s)" % (t_client, bulk_mib / t_client))
print("  local pty (dd):        %.3f s (%.0f MiB/s)" % (t_local, bulk_mib / t_local))
print("  ratio of times:        %.2f" % (t_client / t_local))
PY
