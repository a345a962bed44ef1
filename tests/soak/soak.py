#!/usr/bin/env python3
"""Soak test of the two-way file synchronisation.

One development server and two vornlet clients (A and B, each with its own
sync root as working directory and its own home) run for a given time while
this driver makes random changes in both roots: new files in nested
directories, edits, quick bursts of edits, deletions, renames of files and of
whole directories, deletions of directories, a few larger files, names with
non-ASCII characters and blanks, and pairs of changes to one path made on
both sides within a few milliseconds (edit/edit, create/create, edit/delete)
to provoke conflicts. Now and then one client is stopped with SIGINT for a
few seconds while both sides go on changing (offline edits), then started
again. At the end the driver stops changing, lets the clients settle, stops
them with SIGINT and checks the result.

How the driver changes a root
-----------------------------
Every content it writes is unique (its first line carries a serial number)
and is logged (serial, side, path, kind, size, SHA-256) in contents.jsonl.
The driver changes a root only in ways that tell it exactly which bytes the
change took out of the root, even when a client replaced the file a moment
before:
  * a write puts a complete file in place with one rename: renameat2 with
    RENAME_NOREPLACE when nothing is at the path, RENAME_EXCHANGE when
    something is, after which the file that came out is read and thrown away;
  * a deletion (of a file or a whole directory) renames it out of the root
    into a trash directory beside the roots, reads everything that came out,
    then removes it;
  * a rename moves the file or directory inside the root and reads what
    arrived at the new place.
A content is "removed by the user" when one of these operations took it out
of a root, on either side.

The invariant checked after settling
------------------------------------
I1 Convergence: root A, root B and the server's workspace hold the same set
   of regular files (the client's .vornlet state directory left out; empty
   directories are not compared), each with identical bytes.
I2 Nothing foreign: every file in the final trees, and every file the driver
   took out of a root during the run, holds exactly one of the contents the
   driver wrote (no torn, mixed or unknown bytes).
I3 No content lost: every content the driver wrote that no driver operation
   removed from either root is present in the final trees, at some path.
   What this means for the races the driver provokes:
   - a path written on both sides before either saw the other's version:
     the last write of each side survives, one at the path, the other in a
     conflict copy beside it (or both, a later round having uploaded the
     local side again);
   - an edit racing a deletion on the other side: the edit survives (at the
     path, or in a conflict copy when the deleting side saw the new version
     only as a remote change);
   - a rename is a deletion plus a creation: the moved content must survive
     (somewhere; under a renamed directory it may legitimately end up at the
     new or, after a racing edit, also at the old place).
   What it deliberately does not claim: that a deleted file stays deleted
   (a deletion that loses against a concurrent edit brings the file back),
   that a version one side replaced or deleted survives anywhere (once the
   user removed it on one side, the sync may carry that removal everywhere),
   or anything about versions the same side overwrote before they were
   synced.
I4 Conflict copies: every conflict copy a client announced ("[sync] 冲突：…
   已另存为 X，请手动合并") exists in the final trees, unless the driver
   removed or moved it (only a deleted or renamed directory does that).
I5 No temporary files: no name beginning with ".vornlet.tmp." or ending in
   ".vornlet.dl.tmp" anywhere under either root (state directory included)
   or the workspace.
I6 Indexes agree: each client's .vornlet/index.json lists exactly the final
   files, all "clean", each with the file's digest as base digest and, where
   the server's store database can be read, the store's revision as base
   revision.
I7 Processes: no client or server ends on its own during the run; each
   client exits with status 0 within 10 s of every SIGINT (during the run,
   sent only once the client has finished a round, and at the end), the
   server with 0 on SIGTERM; clients print nothing unexpected (standard
   output: only the status line; standard error: only conflict notes and
   upload rejections with reason "digest mismatch", which a file rewritten
   during a round legitimately produces); the server logs only routine
   lines, plus at most one cut connection ("sync: write: Broken pipe",
   "sync: content: End of file" for an upload cut short, and the like) per
   SIGINT.

Settling means: both clients keep running, the three trees are identical,
and nothing changed in them nor in the server's log of writes while each
client completed at least --settle-rounds further rounds (a round is seen as
a rewrite of the client's index file).

Exit status: 0 when every check passed, 1 on a violation (the differences
are printed), 2 on a usage or setup error.
"""

import argparse
import ctypes
import errno
import hashlib
import json
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

try:
    import sqlite3  # only to compare revisions with the server's store
except ImportError:
    sqlite3 = None

AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2

_libc = ctypes.CDLL(None, use_errno=True)
_renameat2 = getattr(_libc, "renameat2", None)
if _renameat2 is not None:
    _renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    _renameat2.restype = ctypes.c_int


def renameat2(src, dst, flags):
    if _renameat2 is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available in this C library")
    if _renameat2(AT_FDCWD, os.fsencode(src), AT_FDCWD, os.fsencode(dst), flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), src)


TEMP_PREFIX = ".vornlet.tmp."
DL_TEMP_SUFFIX = ".vornlet.dl.tmp"
CONFLICT_MARK = ".conflict-remote-"
CONFLICT_NOTE = re.compile(r"^\[sync\] 冲突：(.*) 的远端版本已另存为 (.*)，请手动合并$")
REJECT_NOTE = re.compile(r"^\[sync\] 上传 (.*) 被拒绝：(.*)$")
STATUS_LINE = re.compile(r"^\[[^\]]*\] 5h:-?\d+/-?\d+ 7d:-?\d+/-?\d+ disk:-?\d+/-?\d+ mode:\S*$")
BENIGN_REJECTIONS = {"digest mismatch"}
# Lines of the server's log that a healthy run produces (after its prefix).
SERVER_PREFIX = "vornlet-devserver: "
SERVER_ROUTINE = [
    re.compile(r"^vornlet-devserver listening on http://127\.0\.0\.1:\d+$"),
    re.compile(r"^(sync|terminal) session (opened|ended)$"),
    re.compile(r"^(GET|POST) /api/v1/(auth/exchange|connection) \d+"),
    re.compile(r"^sync: (put|delete) .* -> revision \d+$"),
    re.compile(r"^sync: (put|delete) .* rejected: (conflict|digest mismatch)$"),
    re.compile(r"^terminal: shell ended with status "),
    re.compile(r"^stopping on SIG(INT|TERM)$"),
]
SERVER_WRITE = re.compile(r"^sync: (put|delete) ")
# What the server logs when a client goes away in the middle of a round,
# which an interrupt can make happen: at most once per SIGINT.
SERVER_CUT = re.compile(r"^sync: (write|read|content|get .*): (Broken pipe|Connection reset by peer|End of file)$")
# Maps random bytes onto letters, blanks and line feeds.
TEXT_BYTES = bytes((b"abcdefghij klmnopqrstuvwxyz\n" * 10)[:256])
LARGE = 1 << 20


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            piece = f.read(1 << 20)
            if not piece:
                break
            size += len(piece)
            h.update(piece)
    return h.hexdigest(), size


def is_temp_name(name):
    return name.startswith(TEMP_PREFIX) or name.endswith(DL_TEMP_SUFFIX)


def tree(root, skip_state, cache=None):
    """Every regular file under root as {relative path: (digest, size)};
    with skip_state the top-level .vornlet directory is left out. With a
    cache, a file whose inode, size and modification time are unchanged is
    not read again (both sides replace files by renaming, never in place)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            rel_dir = ""
            if skip_state and ".vornlet" in dirnames:
                dirnames.remove(".vornlet")
        for name in filenames:
            full = os.path.join(dirpath, name)
            if not os.path.isfile(full) or os.path.islink(full):
                continue
            rel = name if not rel_dir else rel_dir + "/" + name
            try:
                if cache is None:
                    out[rel] = sha256_file(full)
                    continue
                st = os.stat(full)
                key = (full, st.st_ino, st.st_size, st.st_mtime_ns)
                if key not in cache:
                    cache[key] = sha256_file(full)
                out[rel] = cache[key]
            except FileNotFoundError:
                pass
    return out


def temp_names(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + dirnames:
            if is_temp_name(name):
                found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


class Contents:
    """Every content the driver wrote, and which of them the user removed."""

    def __init__(self, log_path, rng):
        self.rng = rng
        self.serial = 0
        self.by_sha = {}
        self.removed = {}
        self.gone_paths = set()
        self.foreign = []
        self.bytes_written = 0
        self.log = open(log_path, "w", encoding="utf-8")

    def make(self, side, path, kind, size):
        self.serial += 1
        header = f"soak content {self.serial} written on {side} at {path} ({kind})\n".encode()
        body_size = max(0, size - len(header))
        body = self.rng.randbytes(body_size)
        if kind != "large":
            body = body.translate(TEXT_BYTES)
        data = header + body
        digest = sha256_bytes(data)
        self.by_sha[digest] = {"serial": self.serial, "side": side, "path": path, "kind": kind,
                               "size": len(data), "t": round(time.monotonic(), 3)}
        self.bytes_written += len(data)
        self.log.write(json.dumps({"event": "write", "sha256": digest, **self.by_sha[digest]},
                                  ensure_ascii=False) + "\n")
        return data

    def note_removed(self, digest, size, side, path, how, head):
        self.gone_paths.add(path)
        if digest not in self.by_sha:
            self.foreign.append(f"{side}:{path} ({how}): {size} bytes, sha256 {digest}, starts {head!r}")
            return
        self.removed.setdefault(digest, f"{how} on {side} at {path}")
        self.log.write(json.dumps({"event": "removed", "sha256": digest, "side": side, "path": path,
                                   "how": how, "t": round(time.monotonic(), 3)}, ensure_ascii=False) + "\n")

    def note_moved(self, digest, side, old, new):
        self.gone_paths.add(old)
        self.log.write(json.dumps({"event": "moved", "sha256": digest, "side": side, "from": old, "to": new,
                                   "t": round(time.monotonic(), 3)}, ensure_ascii=False) + "\n")

    def describe(self, digest):
        c = self.by_sha.get(digest)
        if c is None:
            return f"unknown content {digest}"
        return f"content #{c['serial']} ({c['kind']}, {c['size']} bytes) written on {c['side']} at {c['path']}"


class Side:
    """One client's sync root, changed only in the ways described above."""

    def __init__(self, name, root, trash, contents):
        self.name = name
        self.root = root
        self.trash = trash
        self.contents = contents
        self.seq = 0

    def _trash_name(self, what):
        self.seq += 1
        return os.path.join(self.trash, f"{what}-{self.seq}")

    def files(self):
        out = []
        for dirpath, dirnames, filenames in os.walk(self.root):
            rel_dir = os.path.relpath(dirpath, self.root)
            if rel_dir == ".":
                rel_dir = ""
                if ".vornlet" in dirnames:
                    dirnames.remove(".vornlet")
            for name in filenames:
                if is_temp_name(name) or CONFLICT_MARK in name:
                    continue
                out.append(name if not rel_dir else rel_dir + "/" + name)
        out.sort()
        return out

    def dirs(self):
        out = []
        for dirpath, dirnames, _ in os.walk(self.root):
            rel_dir = os.path.relpath(dirpath, self.root)
            if rel_dir == ".":
                if ".vornlet" in dirnames:
                    dirnames.remove(".vornlet")
                continue
            out.append(rel_dir.replace(os.sep, "/"))
        out.sort()
        return out

    def _capture(self, taken, rel, how):
        """Reads what an operation took out of the root (now at `taken`),
        notes it as removed by the user and deletes it."""
        if os.path.isdir(taken) and not os.path.islink(taken):
            for dirpath, _, filenames in os.walk(taken):
                for name in filenames:
                    full = os.path.join(dirpath, name)
                    sub = os.path.relpath(full, taken).replace(os.sep, "/")
                    self._capture_file(full, rel + "/" + sub, how)
            shutil.rmtree(taken)
        else:
            self._capture_file(taken, rel, how)
            os.unlink(taken)

    def _capture_file(self, full, rel, how):
        if is_temp_name(os.path.basename(rel)):
            return  # a client's temporary caught in a removed directory
        with open(full, "rb") as f:
            head = f.read(80)
        digest, size = sha256_file(full)
        self.contents.note_removed(digest, size, self.name, rel, how, head)

    def write(self, rel, data):
        """Puts `data` at rel in one step; what it replaced counts as removed."""
        full = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        staged = self._trash_name("write")
        with open(staged, "wb") as f:
            f.write(data)
        for _ in range(100):
            try:
                renameat2(staged, full, RENAME_NOREPLACE)
                return False
            except OSError as e:
                if e.errno != errno.EEXIST:
                    raise
            try:
                renameat2(staged, full, RENAME_EXCHANGE)
            except OSError as e:
                if e.errno == errno.ENOENT:
                    continue  # gone again in between: try to create it
                raise
            self._capture(staged, rel, "overwritten")
            return True
        raise RuntimeError(f"could not write {rel} on {self.name}")

    def delete(self, rel):
        """Removes a file or a whole directory; False if nothing was there."""
        taken = self._trash_name("delete")
        try:
            os.rename(os.path.join(self.root, rel), taken)
        except FileNotFoundError:
            return False
        self._capture(taken, rel, "deleted")
        return True

    def move(self, rel, new_rel):
        """Renames a file or directory inside the root; False if it was gone."""
        src = os.path.join(self.root, rel)
        dst = os.path.join(self.root, new_rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        try:
            renameat2(src, dst, RENAME_NOREPLACE)
        except FileNotFoundError:
            return False
        if os.path.isdir(dst):
            for dirpath, _, filenames in os.walk(dst):
                for name in filenames:
                    full = os.path.join(dirpath, name)
                    if is_temp_name(name):
                        continue
                    sub = os.path.relpath(full, dst).replace(os.sep, "/")
                    self._note_arrival(full, rel + "/" + sub, new_rel + "/" + sub)
        else:
            self._note_arrival(dst, rel, new_rel)
        return True

    def _note_arrival(self, full, old, new):
        try:
            digest, size = sha256_file(full)
            with open(full, "rb") as f:
                head = f.read(80)
        except FileNotFoundError:
            return
        if digest not in self.contents.by_sha:
            self.contents.foreign.append(f"{self.name}:{new} (moved from {old}): {size} bytes, sha256 {digest}, "
                                         f"starts {head!r}")
        self.contents.note_moved(digest, self.name, old, new)


class Proc:
    def __init__(self, name, argv, cwd, env, out_path, err_path):
        self.name = name
        self.out_path = out_path
        self.err_path = err_path
        # Appended to: a client restarted during the run keeps one log.
        self.out = open(out_path, "ab")
        self.err = open(err_path, "ab")
        # A session of its own: a Ctrl-C typed at the terminal that runs the
        # soak reaches the driver only, which then stops everything itself.
        self.p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                  stderr=self.err, start_new_session=True)

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig, timeout):
        """Sends sig and waits; returns (status or None, seconds taken)."""
        start = time.monotonic()
        if self.alive():
            self.p.send_signal(sig)
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        return rc, time.monotonic() - start

    def kill(self):
        if self.alive():
            self.p.kill()
            self.p.wait()

    def text(self, which):
        with open(self.out_path if which == "out" else self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class RoundCounter(threading.Thread):
    """Counts each client's rounds by the rewrites of its index file."""

    def __init__(self, roots):
        super().__init__(daemon=True)
        self.paths = {name: os.path.join(root, ".vornlet", "index.json") for name, root in roots.items()}
        self.rounds = {name: 0 for name in roots}
        self.last = {name: None for name in roots}
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.1):
            for name, path in self.paths.items():
                try:
                    st = os.stat(path)
                    stamp = (st.st_ino, st.st_mtime_ns)
                except FileNotFoundError:
                    continue
                with self.lock:
                    if stamp != self.last[name]:
                        self.last[name] = stamp
                        self.rounds[name] += 1

    def snapshot(self):
        with self.lock:
            return dict(self.rounds)


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = args.workdir or tempfile.mkdtemp(prefix="vornlet-soak-")
        os.makedirs(self.work, exist_ok=True)
        self.workspace = os.path.join(self.work, "workspace")
        self.roots = {"A": os.path.join(self.work, "root-a"), "B": os.path.join(self.work, "root-b")}
        for d in [self.workspace, *self.roots.values(), os.path.join(self.work, "home-a"),
                  os.path.join(self.work, "home-b"), os.path.join(self.work, "trash-a"),
                  os.path.join(self.work, "trash-b"), os.path.join(self.work, "server-home")]:
            os.makedirs(d, exist_ok=True)
        self.contents = Contents(os.path.join(self.work, "contents.jsonl"), self.rng)
        self.sides = {"A": Side("A", self.roots["A"], os.path.join(self.work, "trash-a"), self.contents),
                      "B": Side("B", self.roots["B"], os.path.join(self.work, "trash-b"), self.contents)}
        self.server = None
        self.key = secrets.token_hex(32)
        self.clients = {}
        self.ops = {}
        self.names = 0
        self.violations = []
        self.down = {}  # client name -> when to start it again
        self.counter = None
        self.rounds_at_start = {}
        self.stop_times = []

    # ---- processes ----

    def start_server(self):
        server = os.path.join(self.args.build, "bin", "vornlet-devserver")
        argv = [server, "--listen", "127.0.0.1:0", "--workspace", self.workspace, "--state",
                os.path.join(self.work, "state"), "--slug", "soak", "--shell", "cat"]
        # The server has no built-in key: a fresh one for this run, through
        # its environment (a command line is visible to every user).
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(self.work, "server-home"),
               "VORNLET_DEVSERVER_CDK": self.key}
        self.server = Proc("server", argv, self.work, env, os.path.join(self.work, "server.out"),
                           os.path.join(self.work, "server.err"))
        deadline = time.monotonic() + 20
        marker = re.compile(r"vornlet-devserver listening on http://127\.0\.0\.1:(\d+)")
        while time.monotonic() < deadline:
            m = marker.search(self.server.text("out") + self.server.text("err"))
            if m:
                self.api = f"http://127.0.0.1:{m.group(1)}/api"
                return
            if not self.server.alive():
                break
            time.sleep(0.05)
        raise SetupError("the development server did not announce its port:\n" + self.server.text("err"))

    def start_client(self, name):
        client = os.path.join(self.args.build, "bin", "vornlet")
        home = os.path.join(self.work, "home-" + name.lower())
        # A minimal environment: no proxy settings may send loopback traffic
        # elsewhere, and no configuration of the user running the soak.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "VUK_API": self.api,
               "VUK_CDK": self.key, "LANG": "C.UTF-8"}
        if self.counter is not None:
            self.rounds_at_start[name] = self.counter.snapshot()[name]
        # Standard input at its end: the remote terminal ends at once and
        # the synchronisation runs on until the interrupt.
        self.clients[name] = Proc(name, [client], self.roots[name], env,
                                  os.path.join(self.work, f"client-{name.lower()}.out"),
                                  os.path.join(self.work, f"client-{name.lower()}.err"))

    def kill_all(self):
        for p in list(self.clients.values()) + ([self.server] if self.server else []):
            p.kill()

    def check_alive(self):
        for p in [c for n, c in self.clients.items() if n not in self.down] + [self.server]:
            if not p.alive():
                raise Violation(f"{p.name} ended on its own with status {p.p.returncode}; stderr:\n"
                                + p.text("err")[-4000:])

    # ---- operations ----

    def count(self, kind, side):
        key = f"{kind}@{side}"
        self.ops[key] = self.ops.get(key, 0) + 1

    def new_name(self, side, ext=None):
        self.names += 1
        roll = self.rng.random()
        if roll < 0.05:
            stem = f"数据 {side.lower()}{self.names}"
        elif roll < 0.08:
            stem = f"a&b <{side.lower()}{self.names}>"
        else:
            stem = f"f{side.lower()}{self.names}"
        return stem + (ext or self.rng.choice([".txt", ".md", ".bin", ".json", ""]))

    def random_dir(self):
        depth = self.rng.choice([0, 1, 1, 2, 2, 3])
        parts = []
        for level in range(depth):
            parts.append(f"d{self.rng.randrange(5)}" if level == 0 else f"s{self.rng.randrange(4)}")
        return "/".join(parts)

    def join(self, d, name):
        return name if not d else d + "/" + name

    def small_size(self):
        return int(self.rng.choice([60, 200, 1000, 4000, 16000, 64000]) * self.rng.uniform(0.5, 1.5))

    def large_size(self):
        return self.rng.randint(LARGE, self.args.large_max)

    def other(self, side):
        return "B" if side == "A" else "A"

    def too_many_large(self, side):
        """Keeps the number of large files (each read in full by every scan)
        bounded: at the limit, one of them is deleted instead."""
        big = []
        for rel in self.sides[side].files():
            try:
                if os.stat(os.path.join(self.roots[side], rel)).st_size >= LARGE:
                    big.append(rel)
            except FileNotFoundError:
                pass
        if len(big) < self.args.max_large:
            return False
        if self.sides[side].delete(self.rng.choice(big)):
            self.count("delete-large", side)
        return True

    def op_offline(self, side):
        """Stops a client with SIGINT for a few seconds while both sides
        keep changing; it must end with status 0 at once."""
        # Only a client past its start-up: before its first round it may not
        # watch for the interrupt yet, and SIGINT would end it the default way.
        if self.down or self.counter.snapshot()[side] <= self.rounds_at_start.get(side, 0):
            return
        rc, took = self.clients[side].stop(signal.SIGINT, 10)
        self.stop_times.append(took)
        if rc != 0:
            raise Violation(f"{side}: status {rc} {took:.1f} s after SIGINT during the run; stderr:\n"
                            + self.clients[side].text("err")[-4000:])
        self.down[side] = time.monotonic() + self.rng.uniform(2, 12)
        self.count("offline", side)
        self.contents.log.write(json.dumps({"event": "offline", "side": side, "t": round(time.monotonic(), 3)}) + "\n")

    def restart_due(self, force=False):
        for side, when in list(self.down.items()):
            if force or time.monotonic() >= when:
                del self.down[side]
                self.contents.log.write(json.dumps({"event": "online", "side": side,
                                                    "t": round(time.monotonic(), 3)}) + "\n")
                self.start_client(side)

    def op_create(self, side, large=False):
        if large and self.too_many_large(side):
            return
        rel = self.join(self.random_dir(), self.new_name(side, ".dat" if large else None))
        kind = "large" if large else "small"
        self.sides[side].write(rel, self.contents.make(side, rel, kind, self.large_size() if large else self.small_size()))
        self.count("create-large" if large else "create", side)

    def op_edit(self, side, large=False):
        if large and self.too_many_large(side):
            return
        files = self.sides[side].files()
        if not files:
            return self.op_create(side, large)
        rel = self.rng.choice(files)
        kind = "large" if large else "small"
        self.sides[side].write(rel, self.contents.make(side, rel, kind, self.large_size() if large else self.small_size()))
        self.count("edit-large" if large else "edit", side)

    def op_burst(self, side):
        files = self.sides[side].files()
        if not files:
            return self.op_create(side)
        rel = self.rng.choice(files)
        for _ in range(self.rng.randint(3, 6)):
            self.sides[side].write(rel, self.contents.make(side, rel, "small", self.small_size()))
            time.sleep(self.rng.uniform(0, 0.05))
        self.count("burst", side)

    def op_delete(self, side):
        files = self.sides[side].files()
        if files and self.sides[side].delete(self.rng.choice(files)):
            self.count("delete", side)

    def op_rename(self, side):
        files = self.sides[side].files()
        if not files:
            return
        rel = self.rng.choice(files)
        new_rel = self.join(self.rng.choice([os.path.dirname(rel), self.random_dir()]), self.new_name(side))
        if self.sides[side].move(rel, new_rel):
            self.count("rename", side)

    def op_rename_dir(self, side):
        dirs = self.sides[side].dirs()
        if not dirs:
            return
        rel = self.rng.choice(dirs)
        self.names += 1
        parent = os.path.dirname(rel)
        new_rel = self.join(parent, f"{'d' if not parent else 's'}{side.lower()}r{self.names}")
        if self.sides[side].move(rel, new_rel):
            self.count("rename-dir", side)

    def op_delete_dir(self, side):
        dirs = [d for d in self.sides[side].dirs() if "/" in d] or self.sides[side].dirs()
        if dirs and self.sides[side].delete(self.rng.choice(dirs)):
            self.count("delete-dir", side)

    def common_file(self):
        common = sorted(set(self.sides["A"].files()) & set(self.sides["B"].files()))
        return self.rng.choice(common) if common else None

    def pair(self, first, second):
        """Runs two changes a few milliseconds apart, in random order."""
        if self.rng.random() < 0.5:
            first, second = second, first
        first()
        time.sleep(self.rng.uniform(0, 0.03))
        second()

    def op_conflict_edit(self):
        rel = self.common_file()
        if rel is None:
            return self.op_conflict_create()
        self.pair(lambda: self.sides["A"].write(rel, self.contents.make("A", rel, "small", self.small_size())),
                  lambda: self.sides["B"].write(rel, self.contents.make("B", rel, "small", self.small_size())))
        self.count("conflict-edit", "AB")

    def op_conflict_create(self):
        self.names += 1
        rel = self.join(self.random_dir(), f"both{self.names}.txt")
        self.pair(lambda: self.sides["A"].write(rel, self.contents.make("A", rel, "small", self.small_size())),
                  lambda: self.sides["B"].write(rel, self.contents.make("B", rel, "small", self.small_size())))
        self.count("conflict-create", "AB")

    def op_edit_vs_delete(self):
        rel = self.common_file()
        if rel is None:
            return
        editor = self.rng.choice("AB")
        deleter = self.other(editor)
        self.pair(lambda: self.sides[editor].write(rel, self.contents.make(editor, rel, "small", self.small_size())),
                  lambda: self.sides[deleter].delete(rel))
        self.count("edit-vs-delete", "AB")

    def step(self):
        side = self.rng.choice("AB")
        n_files = len(self.sides[side].files())
        crowded = n_files > self.args.max_files
        table = [
            (20 if not crowded else 3, lambda: self.op_create(side)),
            (22, lambda: self.op_edit(side)),
            (4, lambda: self.op_burst(side)),
            (9 if not crowded else 40, lambda: self.op_delete(side)),
            (7, lambda: self.op_rename(side)),
            (2, lambda: self.op_rename_dir(side)),
            (1 if not crowded else 6, lambda: self.op_delete_dir(side)),
            (1.2, lambda: self.op_create(side, large=True)),
            (0.8, lambda: self.op_edit(side, large=True)),
            (8, self.op_conflict_edit),
            (3, self.op_conflict_create),
            (4, self.op_edit_vs_delete),
            (1.2, lambda: self.op_offline(side)),
        ]
        total = sum(w for w, _ in table)
        roll = self.rng.uniform(0, total)
        for weight, action in table:
            roll -= weight
            if roll <= 0:
                action()
                return
        table[0][1]()

    def seed_roots(self):
        # Something to start from on both sides, including the same path
        # with different contents (a conflict in the very first rounds) and
        # an empty file.
        for side in "AB":
            for _ in range(6):
                self.op_create(side)
        for side in "AB":
            rel = "d0/start.txt"
            self.sides[side].write(rel, self.contents.make(side, rel, "small", self.small_size()))
        empty = b""
        self.contents.by_sha[sha256_bytes(empty)] = {"serial": 0, "side": "A", "path": "empty", "kind": "empty",
                                                      "size": 0, "t": 0}
        self.sides["A"].write("empty", empty)

    # ---- settling and checks ----

    def server_log(self):
        return [line.removeprefix(SERVER_PREFIX) for line in
                self.server.text("out").splitlines() + self.server.text("err").splitlines()]

    def server_writes(self):
        return sum(1 for line in self.server_log() if SERVER_WRITE.match(line))

    def settle(self, counter):
        deadline = time.monotonic() + self.args.settle_timeout
        start = time.monotonic()
        last_state = None
        base_rounds = None
        cache = {}
        while time.monotonic() < deadline:
            self.check_alive()
            trees = (tree(self.roots["A"], True, cache), tree(self.roots["B"], True, cache),
                     tree(self.workspace, False, cache))
            state = (trees, self.server_writes())
            rounds = counter.snapshot()
            if state != last_state or trees[0] != trees[1] or trees[0] != trees[2]:
                last_state = state
                base_rounds = rounds
            elif all(rounds[n] - base_rounds[n] >= self.args.settle_rounds for n in rounds):
                return time.monotonic() - start
            time.sleep(0.5)
        return None

    def check_trees(self):
        trees = {"A": tree(self.roots["A"], True), "B": tree(self.roots["B"], True),
                 "workspace": tree(self.workspace, False)}
        # I1
        paths = set().union(*[set(t) for t in trees.values()])
        differ = []
        for p in sorted(paths):
            seen = {name: t.get(p) for name, t in trees.items()}
            if len({v for v in seen.values()}) != 1:
                differ.append(p + ": " + ", ".join(
                    f"{n}={'missing' if v is None else v[0][:12] + '(' + str(v[1]) + ')'}" for n, v in seen.items()))
        if differ:
            self.violations.append(("I1 trees differ", differ))
        # I2
        foreign = list(self.contents.foreign)
        for name, t in trees.items():
            for p, (digest, size) in sorted(t.items()):
                if digest not in self.contents.by_sha:
                    foreign.append(f"{name}:{p}: {size} bytes, sha256 {digest}")
        if foreign:
            self.violations.append(("I2 contents the driver never wrote", foreign))
        # I3: against the union, so that a difference is reported once, above.
        present = {}
        for t in trees.values():
            for p, (digest, _) in t.items():
                present.setdefault(digest, p)
        lost = [self.contents.describe(d) for d, c in sorted(self.contents.by_sha.items(), key=lambda x: x[1]["serial"])
                if d not in self.contents.removed and d not in present]
        if lost:
            self.violations.append(("I3 contents lost", lost))
        # I4
        missing_copies = []
        for name, client in self.clients.items():
            for line in client.text("err").splitlines():
                m = CONFLICT_NOTE.match(line)
                if m and m.group(2) not in trees[name] and m.group(2) not in self.contents.gone_paths:
                    missing_copies.append(f"{name}: {m.group(2)} (conflict copy of {m.group(1)})")
        if missing_copies:
            self.violations.append(("I4 announced conflict copies missing", missing_copies))
        # I5
        temps = [f"{name}:{p}" for name, root in [("A", self.roots["A"]), ("B", self.roots["B"]),
                                                  ("workspace", self.workspace)] for p in temp_names(root)]
        if temps:
            self.violations.append(("I5 temporary files left", temps))
        return trees

    def check_indexes(self, trees):
        revisions = None
        db = os.path.join(self.work, "state", "store.sqlite")
        if sqlite3 is None:
            print("soak: note: no sqlite3 module; index revisions not compared with the store", file=sys.stderr)
        elif os.path.exists(db):
            try:
                con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
                revisions = {p: (r, d) for p, r, d in con.execute("SELECT path, revision, deleted FROM files")}
                con.close()
            except sqlite3.Error as e:
                print(f"soak: note: store database not readable ({e}); revisions not compared", file=sys.stderr)
        problems = []
        for name in "AB":
            path = os.path.join(self.roots[name], ".vornlet", "index.json")
            try:
                with open(path, encoding="utf-8") as f:
                    entries = json.load(f) or []
            except (OSError, ValueError) as e:
                problems.append(f"{name}: index unreadable: {e}")
                continue
            listed = {}
            for e in entries:
                if e.get("path") in listed:
                    problems.append(f"{name}: {e.get('path')} listed twice")
                listed[e.get("path")] = e
            for p in sorted(set(listed) | set(trees[name])):
                e = listed.get(p)
                if e is None:
                    problems.append(f"{name}: {p} is not in the index")
                    continue
                if p not in trees[name]:
                    problems.append(f"{name}: the index lists {p}, which is not there")
                    continue
                if e.get("state") != "clean" or e.get("base_sha256") != trees[name][p][0]:
                    problems.append(f"{name}: {p}: index entry {e} does not match digest {trees[name][p][0]}")
                if revisions is not None:
                    rec = revisions.get(p)
                    if rec is None or rec[1] or rec[0] != e.get("base_revision"):
                        problems.append(f"{name}: {p}: base revision {e.get('base_revision')}, store has {rec}")
        if problems:
            self.violations.append(("I6 indexes disagree", problems))

    def check_output(self):
        problems = []
        conflicts = {}
        rejections = {}
        for name, client in self.clients.items():
            conflicts[name] = 0
            for line in client.text("out").splitlines():
                if not STATUS_LINE.match(line):
                    problems.append(f"{name} stdout: {line!r}")
            for line in client.text("err").splitlines():
                if CONFLICT_NOTE.match(line):
                    conflicts[name] += 1
                    continue
                m = REJECT_NOTE.match(line)
                if m and m.group(2) in BENIGN_REJECTIONS:
                    rejections[m.group(2)] = rejections.get(m.group(2), 0) + 1
                    continue
                problems.append(f"{name} stderr: {line!r}")
        cut = []
        for line in self.server_log():
            if SERVER_CUT.match(line):
                cut.append(line)
            elif not any(r.match(line) for r in SERVER_ROUTINE):
                problems.append(f"server: {line!r}")
        if len(cut) > len(self.stop_times):
            problems += [f"server ({len(cut)} connections cut, {len(self.stop_times)} SIGINTs): {line!r}"
                         for line in cut]
        self.cut_connections = len(cut)
        if problems:
            self.violations.append(("I7 unexpected output", problems))
        return conflicts, rejections

    # ---- the run ----

    def run(self):
        t0 = time.monotonic()
        self.seed_roots()
        self.start_server()
        counter = self.counter = RoundCounter(self.roots)
        counter.start()
        for name in "AB":
            self.start_client(name)
        print(f"soak: work directory {self.work}, seed {self.args.seed}, {self.args.seconds} s of changes",
              flush=True)
        end = time.monotonic() + self.args.seconds
        next_report = time.monotonic() + 60
        try:
            while time.monotonic() < end:
                self.restart_due()
                self.check_alive()
                self.step()
                time.sleep(min(self.rng.expovariate(1 / self.args.interval), 3 * self.args.interval))
                if time.monotonic() >= next_report:
                    next_report += 60
                    print(f"soak: {int(time.monotonic() - t0)} s, {sum(self.ops.values())} operations, "
                          f"rounds {counter.snapshot()}", flush=True)
            self.restart_due(force=True)
            changes_done = time.monotonic()
            settle_time = self.settle(counter)
            if settle_time is None:
                self.violations.append(("did not settle", [f"no agreement and quiet after "
                                                           f"{self.args.settle_timeout} s"]))
            stops = {}
            for name, client in self.clients.items():
                rc, took = client.stop(signal.SIGINT, 10)
                stops[name] = (rc, took)
                self.stop_times.append(took)
                if rc != 0:
                    self.violations.append(("I7 client stop", [f"{name}: status {rc} after SIGINT "
                                                               f"({took:.1f} s)"]))
            rc, took = self.server.stop(signal.SIGTERM, 10)
            if rc != 0:
                self.violations.append(("I7 server stop", [f"status {rc} after SIGTERM ({took:.1f} s)"]))
        except Violation as v:
            self.violations.append(("I7 process ended", [str(v)]))
            self.kill_all()
            settle_time, stops, changes_done = None, {}, time.monotonic()
        finally:
            counter.stopping.set()
            counter.join()
            self.kill_all()
        trees = self.check_trees()
        if not any(title.startswith("I7 process") for title, _ in self.violations):
            self.check_indexes(trees)
        conflicts, rejections = self.check_output()
        rounds = counter.snapshot()
        self.contents.log.close()

        server_log = self.server_log()
        puts_rejected = sum(1 for l in server_log if re.match(r"^sync: put .* rejected: conflict$", l))
        deletes_rejected = sum(1 for l in server_log if re.match(r"^sync: delete .* rejected: conflict$", l))
        final = trees["A"]
        copies = sum(1 for p in final if CONFLICT_MARK in p)
        print("soak: summary")
        print(f"  duration: {time.monotonic() - t0:.0f} s in all, {self.args.seconds} s of changes, "
              f"settled {'in %.1f s' % settle_time if settle_time is not None else 'NOT'} after the last change")
        print(f"  operations: {sum(self.ops.values())} ({', '.join(f'{k} {v}' for k, v in sorted(self.ops.items()))})")
        final_digests = {d for t in trees.values() for d, _ in t.values()}
        print(f"  contents written: {len(self.contents.by_sha)} ({self.contents.bytes_written / 1e6:.1f} MB), "
              f"removed by the driver: {len(self.contents.removed)}, of which still present (a conflict copy, "
              f"or a deletion that lost against an edit): {len(final_digests & set(self.contents.removed))}")
        print(f"  conflicts: copies announced A {conflicts.get('A', 0)}, B {conflicts.get('B', 0)}; "
              f"server refused {puts_rejected} puts and {deletes_rejected} deletes as conflicts; "
              f"benign upload rejections {rejections or 0}")
        print(f"  rounds seen: A {rounds['A']}, B {rounds['B']}")
        print(f"  final tree: {len(final)} files ({copies} conflict copies), "
              f"{sum(s for _, s in final.values()) / 1e6:.1f} MB")
        print(f"  stop: " + ", ".join(f"{n} status {rc} in {t:.1f} s" for n, (rc, t) in stops.items())
              + (f"; {len(self.stop_times)} SIGINTs in all, slowest {max(self.stop_times):.1f} s"
                 if self.stop_times else "")
              + f"; sync connections the server saw cut: {self.cut_connections}")
        if self.violations:
            print(f"soak: FAILED, {len(self.violations)} kind(s) of violation; files kept in {self.work}")
            for title, lines in self.violations:
                print(f"  {title} ({len(lines)}):")
                for line in lines[:40]:
                    print(f"    {line}")
                if len(lines) > 40:
                    print(f"    ... {len(lines) - 40} more")
            return 1
        print("soak: PASSED")
        if not self.args.keep and not self.args.workdir:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print(f"soak: files kept in {self.work}")
        return 0


class Violation(Exception):
    pass


class SetupError(Exception):
    pass


def main():
    ap = argparse.ArgumentParser(description="Soak test: two vornlet clients and the development server.")
    ap.add_argument("build", help="build directory (holds bin/vornlet and bin/vornlet-devserver)")
    ap.add_argument("seconds", nargs="?", type=float, default=120, help="how long to make changes (default 120)")
    ap.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock, printed)")
    ap.add_argument("--interval", type=float, default=0.25, help="mean pause between operations in seconds")
    ap.add_argument("--max-files", type=int, default=250, help="files per root above which deletions dominate")
    ap.add_argument("--large-max", type=int, default=6 << 20, help="largest 'large' file in bytes")
    ap.add_argument("--max-large", type=int, default=4, help="large files per root at most")
    ap.add_argument("--settle-timeout", type=float, default=180, help="seconds allowed for settling")
    ap.add_argument("--settle-rounds", type=int, default=3, help="quiet rounds per client that count as settled")
    ap.add_argument("--workdir", help="work directory (default: a new temporary one, removed after a pass)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory after a pass too")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = int(time.time() * 1000) % 1_000_000_007
    args.build = os.path.abspath(args.build)
    for prog in ("vornlet", "vornlet-devserver"):
        if not os.access(os.path.join(args.build, "bin", prog), os.X_OK):
            print(f"soak: {os.path.join(args.build, 'bin', prog)} is not built", file=sys.stderr)
            return 2
    if _renameat2 is None:
        print("soak: this C library has no renameat2", file=sys.stderr)
        return 2
    soak = Soak(args)

    def on_signal(signum, _frame):
        soak.kill_all()
        print(f"soak: stopped by signal {signum}; files kept in {soak.work}", file=sys.stderr)
        os._exit(130)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        return soak.run()
    except SetupError as e:
        soak.kill_all()
        print(f"soak: setup failed: {e}", file=sys.stderr)
        return 2
    except BaseException:
        soak.kill_all()
        raise


if __name__ == "__main__":
    sys.exit(main())
