#!/usr/bin/env python3
"""Checks, by tracing one engine round, that what a download places is on
disk before it is recorded: the temporary file is flushed before it is
renamed into place, and the directory it was renamed in is flushed after
that and before the index that records it replaces the old one.

    durability_check.py SYNCENGINE_TEST_BINARY

Exit status 0 when it holds, 1 when it does not, 77 when the system call
tracer is missing or not permitted here.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
TEST = "Tree.SyncOnceRunsARoundOverTheTree"


def main():
    binary = sys.argv[1]
    strace = shutil.which("strace")
    if strace is None:
        print("strace is not installed")
        return 77
    # LeakSanitizer cannot work under a tracer and ends the program with an
    # error; the sanitizer build looks for leaks in the untraced runs.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "trace")
        run = subprocess.run(
            [strace, "-f", "-o", log, "-e", "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2,close",
             binary, "--gtest_filter=" + TEST],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        if not os.path.exists(log) or os.path.getsize(log) == 0:
            print("strace could not trace here:\n" + run.stdout)
            return 77
        if run.returncode != 0:
            print("the traced test failed:\n" + run.stdout)
            return 1
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()

    opened = {}     # (pid, fd) -> (name, is_directory), as last opened
    flushed = set()  # names of files flushed while open
    placed = []     # download temporaries renamed into place, not yet followed by a directory flush
    problems = []
    placements = 0
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        pid, call, args, ret = m.group(1), m.group(2), m.group(3), int(m.group(4))
        if ret < 0:
            continue
        names = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
        if call in ("openat", "open") and names:
            opened[(pid, ret)] = (names[0], "O_DIRECTORY" in args)
        elif call in ("fsync", "fdatasync"):
            fd = int(args.split(",")[0])
            name, is_dir = opened.get((pid, fd), ("", False))
            if is_dir:
                placed.clear()
            elif name:
                flushed.add(os.path.basename(name))
        elif call == "close":
            opened.pop((pid, int(args)), None)
        elif call.startswith("rename") and len(names) >= 2:
            source, target = os.path.basename(names[0]), os.path.basename(names[1])
            if source.startswith(".vornlet.tmp.dl."):
                placements += 1
                if source not in flushed:
                    problems.append(f"{source} was renamed to {target} before it was flushed")
                placed.append(target)
            elif target == "index.json" and placed:
                problems.append(f"the index was replaced before the directory of {placed} was flushed")
    if placements == 0:
        problems.append("the traced round placed no download")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
