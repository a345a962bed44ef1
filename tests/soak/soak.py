#!/usr/bin/env python3
"""Soak test of the two-way file synchronisation.

One development server and two vornlet clients (A and B, each with its own
sync root as working directory and its own home) run for a given time while
this driver changes both roots. The tree has two parts, changed at the same
time:

* The shared part (everything but the two areas below): both sides make
  random changes there: new files in nested directories, edits, quick bursts
  of edits, edits in place, deletions, renames of files and of whole
  directories, deletions of directories, a few larger files, names with
  non-ASCII characters and blanks, and pairs of changes to one path made on
  both sides within a few milliseconds (edit/edit, create/create,
  edit/delete) to provoke conflicts.
* The owned areas: "a-only/" is changed only by the driver of A, "b-only/"
  only by the driver of B (creations, edits, edits in place, deletions,
  renames of files and directories, deletions of directories, a directory
  replaced by a file of its name and such a file by a directory again). No
  conflict can arise there, so the driver keeps an exact record of what each area
  must hold, and every deletion and rename must stick. Now and then one of
  an area's top directories is turned into a symbolic link and back: moved
  out of the root, a link to it put in its place, and after a few rounds of
  its client put back (both steps by one atomic exchange of names). Each
  root starts with copies of some files of the other side's area, identical
  to the owner's: a folder that already holds part of the project when it is
  first synchronised; the owner deletes, renames and edits those files later.
  Now and then the owner edits one file of its area and at once makes it
  unreadable for a few rounds of its client (a write lease: every other open
  of it fails with EAGAIN until the lease goes, root's opens too). The
  client must carry on with everything else, say so once, and send the edit
  once it can read the file again.

Clients are stopped with SIGINT and started again while both sides go on
changing: at random (for a few seconds, offline edits) and about every 30 s
(--interrupt-every) in the middle of a round's uploads: the driver creates a
batch of files in the side's own area, waits until the server has stored the
first of them and interrupts the client at once, so that uploads the server
has accepted may never have been acknowledged. A few rounds after the restart
it deletes, renames and edits files of that batch. The first client to start
is A; B starts once A has finished a round, so the first uploads of the
files both roots start with come from one side only.

The owners never change an existing file of their area while their client is
stopped, nor before it has finished a round after a start, and a client is
stopped only when two of its rounds have ended since the last such change.
So an interrupted upload always carried the file's current content, and a
correct client has no reason for a conflict in an owned area.

At the end the driver stops changing, lets the clients settle, stops them
with SIGINT and checks the result.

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
  * a write in place opens the file, reads what it holds, and then either
    truncates it or overwrites it from the start (cutting it to the new
    length at the end), writing the new content in a few pieces with short
    pauses, as an editor that saves in place does (one write in four pauses
    for about a round in the middle); a scan may read the file half written,
    and that state may travel;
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
   driver wrote, or a state one of its writes in place passed through (the
   beginning of the new content, after a truncation; the beginning of the
   new content over the rest of the old one, when overwriting). No other
   torn, mixed or unknown bytes.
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
     new or, after a racing edit, also at the old place);
   - a write in place counts as a write once it is complete: its content
     must survive, the half-written states need not. The exception is a
     write into a file that a client replaced or removed (after checking
     it) while the driver was writing into it: the bytes then went into a
     file no longer in the root, a gap between check and act that no
     client can close. Such writes are counted in the summary.
   What it deliberately does not claim in the shared part: that a deleted
   file stays deleted (a deletion that loses against a concurrent edit
   brings the file back), that a version one side replaced or deleted
   survives anywhere (once the user removed it on one side, the sync may
   carry that removal everywhere), or anything about versions the same side
   overwrote before they were synced.
I4 Conflict copies: every conflict copy a client announced ("[sync] 冲突：…
   已另存为 X，请手动合并") exists in the final trees, unless the driver
   removed or moved it (only a deleted or renamed directory does that).
I5 No temporary files: no name beginning with ".vornlet.tmp." or ending in
   ".vornlet.dl.tmp" or ".vornlet.rm.tmp" anywhere under either root (state
   directory included) or the workspace.
I6 Indexes agree: each client's .vornlet/index.json lists exactly the final
   files, all "clean", each with the file's digest as base digest and, where
   the server's store database can be read, the store's revision as base
   revision.
I7 Processes: no client or server ends on its own during the run; each
   client exits with status 0 within 10 s of every SIGINT (during the run,
   sent only once the client has finished a round, and at the end), the
   server with 0 on SIGTERM; clients print nothing unexpected (standard
   output: only the status line; standard error: only conflict notes,
   upload rejections with reason "digest mismatch", which a file rewritten
   during a round legitimately produces, and a round that failed because
   the driver changed the tree between the scan's listing and its opening:
   "[sync] 同步出错：open X: No such file or directory" for a file or
   directory it took out of that root, "…: Not a directory" for a directory
   it turned into a link there; "[sync] 跳过 X：无法读取（…）…" for a file
   the driver made unreadable on that side; and "[sync] X 的问题已解除
   （先前：…）" for any note allowed here); the server logs only routine
   lines, plus at most one cut connection ("sync: write: Broken pipe",
   "sync: content: End of file" for an upload cut short, and the like) per
   SIGINT.
I8 Owned areas exactly: in each of the three final trees, the files under
   a-only/ and b-only/ are exactly the driver's record: every file the owner
   deleted or renamed away is gone, every file it wrote is there with its
   last content, and there is nothing else (no conflict copy). During the
   run, too, the owner's own root holds exactly the record in its area
   whenever the driver looks (every 2 s and at every change): only the
   driver changes it, so a file coming back, going or changing there is the
   client's doing.
I9 A directory turned into a link: while it is a link, every file of the
   record under it that the other root or the workspace held when it became
   one stays there (checked at every step of the driver), and the directory
   behind the link is left as it was (checked when it is put back).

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
import fcntl
import hashlib
import json
import os
import random
import re
import secrets
import shutil
import signal
import stat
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
F_SETLEASE = 1024  # <fcntl.h>; not every Python's fcntl module names it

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
TEMP_SUFFIXES = (".vornlet.dl.tmp", ".vornlet.rm.tmp")
CONFLICT_MARK = ".conflict-remote-"
CONFLICT_NOTE = re.compile(r"^\[sync\] 冲突：(.*) 的远端版本已另存为 (.*)，请手动合并$")
REJECT_NOTE = re.compile(r"^\[sync\] 上传 (.*) 被拒绝：(.*)$")
DELETE_REFUSED_NOTE = re.compile(r"^\[sync\] 删除远端的 (.*) 被拒绝：conflict；")
SERVER_DELETE_REFUSED = re.compile(r"^sync: delete (.*) rejected: conflict$")
UNREADABLE_NOTE = re.compile(r"^\[sync\] 跳过 (.*)：无法读取（[^）]*），这次不同步它，")
OVER_NOTE = re.compile(r"^\[sync\] (.*) 的问题已解除（先前：(.*)）$")
RACED_SCAN_NOTE = re.compile(r"^\[sync\] 同步出错：open (.*): "
                             r"(No such file or directory|Not a directory|Too many levels of symbolic links)$")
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
PUT_STORED = re.compile(r"^sync: put (.*) -> revision \d+$")
# What the server logs when a client goes away in the middle of a round,
# which an interrupt can make happen: at most once per SIGINT.
SERVER_CUT = re.compile(r"^sync: (write|read|content|get .*): (Broken pipe|Connection reset by peer|End of file)$")
# Maps random bytes onto letters, blanks and line feeds.
TEXT_BYTES = bytes((b"abcdefghij klmnopqrstuvwxyz\n" * 10)[:256])
LARGE = 1 << 20
# The owned areas: top-level directories that only one side's driver changes.
AREAS = {"A": "a-only", "B": "b-only"}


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


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def common_prefix_len(a, b):
    lo, hi = 0, min(len(a), len(b))
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if a[:mid] == b[:mid]:
            lo = mid
        else:
            hi = mid - 1
    return lo


def is_temp_name(name):
    return name.startswith(TEMP_PREFIX) or name.endswith(TEMP_SUFFIXES)


def under(path, directory):
    return path == directory or path.startswith(directory + "/")


def tree(root, skip_state, cache=None, skip_temps=False):
    """Every regular file under root as {relative path: (digest, size)};
    with skip_state the top-level .vornlet directory is left out. Links are
    neither listed nor followed. With a cache, a file whose inode, size and
    modification time are unchanged is not read again (a write in place
    changes the modification time)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            rel_dir = ""
            if skip_state and ".vornlet" in dirnames:
                dirnames.remove(".vornlet")
        for name in filenames:
            if skip_temps and is_temp_name(name):
                continue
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

    def __init__(self, log_path, rng, t0):
        self.rng = rng
        self.t0 = t0
        self.serial = 0
        self.by_sha = {}
        self.removed = {}
        self.gone_paths = set()
        self.gone_by_side = {"A": set(), "B": set()}
        self.linked_by_side = {"A": set(), "B": set()}
        self.foreign = []
        self.bytes_written = 0
        # (new bytes, old bytes, truncated first) of every write in place, to
        # recognise the states a reader can catch such a write in.
        self.in_place = []
        self.torn = set()
        self.displaced = 0
        self.log = open(log_path, "w", encoding="utf-8")

    def now(self):
        return round(time.monotonic() - self.t0, 3)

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
                               "size": len(data), "t": self.now()}
        self.bytes_written += len(data)
        self.log.write(json.dumps({"event": "write", "sha256": digest, **self.by_sha[digest]},
                                  ensure_ascii=False) + "\n")
        return data

    def note_in_place(self, new, old, truncate):
        self.in_place.append((new, old, truncate))

    def is_torn(self, data):
        """Whether data is a state that a write in place passed through."""
        for new, old, truncate in reversed(self.in_place):
            if len(data) < len(new) and new.startswith(data):
                return True
            if not truncate and len(data) == len(old):
                # Overwritten from the start: the new content up to some
                # point k > 0, the old one from there on (k = 0 is the old
                # content itself, judged on its own).
                suffix = common_prefix_len(data[::-1], old[::-1])
                if max(1, len(data) - suffix) <= common_prefix_len(data, new):
                    return True
        return False

    def known(self, digest, load):
        """Whether a content is one the driver wrote or a torn state of one;
        load() gives the bytes, read only for an unknown digest."""
        if digest in self.by_sha or digest in self.torn:
            return True
        try:
            data = load()
        except OSError:
            return False
        if self.is_torn(data):
            self.torn.add(digest)
            return True
        return False

    def note_removed(self, digest, size, side, path, how, load):
        self.gone_paths.add(path)
        if how == "deleted":
            self.gone_by_side[side].add(path)
        if not self.known(digest, load):
            try:
                head = load()[:80]
            except OSError:
                head = b"?"
            self.foreign.append(f"{side}:{path} ({how}): {size} bytes, sha256 {digest}, starts {head!r}")
            return
        self.removed.setdefault(digest, f"{how} on {side} at {path}")
        self.log.write(json.dumps({"event": "removed", "sha256": digest, "side": side, "path": path,
                                   "how": how, "t": self.now()}, ensure_ascii=False) + "\n")

    def note_unused(self, digest, side, path):
        """A content made for a write that found no file to write into."""
        self.removed.setdefault(digest, f"never written: no file at {path} on {side}")

    def note_displaced(self, digest, side, path):
        """A write in place whose file a client replaced or removed while
        the driver wrote into it: its content never stayed in the root."""
        self.displaced += 1
        self.removed.setdefault(digest, f"displaced while written in place on {side} at {path}")
        self.log.write(json.dumps({"event": "displaced", "sha256": digest, "side": side, "path": path,
                                   "t": self.now()}, ensure_ascii=False) + "\n")

    def note_moved(self, digest, side, old, new):
        self.gone_paths.add(old)
        self.gone_by_side[side].add(old)
        self.log.write(json.dumps({"event": "moved", "sha256": digest, "side": side, "from": old, "to": new,
                                   "t": self.now()}, ensure_ascii=False) + "\n")

    def changed_under_scan(self, side, path, error):
        """Whether a scan of side's root failing to open path with error can
        be the driver's doing: path, or a file under it, was taken out of
        that root at some point, or path is a directory it turned into a
        link there."""
        if error == "No such file or directory":
            gone = self.gone_by_side[side]
            return path in gone or any(p.startswith(path + "/") for p in gone)
        return path in self.linked_by_side[side]

    def describe(self, digest):
        c = self.by_sha.get(digest)
        if c is None:
            if digest in self.torn:
                return f"a half-written state ({digest[:12]}) of a write in place"
            return f"unknown content {digest}"
        return f"content #{c['serial']} ({c['kind']}, {c['size']} bytes) written on {c['side']} at {c['path']}"

    def short(self, digest):
        if digest is None:
            return "nothing"
        c = self.by_sha.get(digest)
        if c is not None:
            return f"#{c['serial']}"
        return f"{'half-written' if digest in self.torn else 'unknown'} {digest[:12]}"


class Side:
    """One client's sync root, changed only in the ways described above.

    Operations that take content out of the root or move it accept a list
    (`taken`) that receives (path, digest) for each file that came out or
    arrived, so that a caller with an exact record can compare."""

    def __init__(self, name, root, trash, contents, reserved):
        self.name = name
        self.root = root
        self.trash = trash
        self.contents = contents
        # Top-level directories the shared part leaves alone.
        self.reserved = set(reserved)
        self.seq = 0

    def _trash_name(self, what):
        self.seq += 1
        return os.path.join(self.trash, f"{what}-{self.seq}")

    def _walk(self, within):
        start = self.root if within is None else os.path.join(self.root, within)
        for dirpath, dirnames, filenames in os.walk(start):
            rel_dir = os.path.relpath(dirpath, self.root).replace(os.sep, "/")
            if rel_dir == ".":
                rel_dir = ""
                for skip in [".vornlet", *self.reserved]:
                    if skip in dirnames:
                        dirnames.remove(skip)
            yield rel_dir, dirnames, filenames

    def files(self, within=None):
        """The files the driver may pick: in the shared part, or under the
        directory `within`; neither temporaries nor conflict copies."""
        out = []
        for rel_dir, _, filenames in self._walk(within):
            for name in filenames:
                if is_temp_name(name) or CONFLICT_MARK in name:
                    continue
                out.append(name if not rel_dir else rel_dir + "/" + name)
        out.sort()
        return out

    def dirs(self, within=None):
        """Directories (never links) in the shared part or strictly under `within`."""
        out = []
        for rel_dir, _, _ in self._walk(within):
            if rel_dir == "" or rel_dir == within:
                continue
            out.append(rel_dir)
        out.sort()
        return out

    def _capture(self, taken_path, rel, how, taken):
        """Reads what an operation took out of the root (now at taken_path),
        notes it as removed by the user and deletes it."""
        if os.path.isdir(taken_path) and not os.path.islink(taken_path):
            for dirpath, _, filenames in os.walk(taken_path):
                for name in filenames:
                    full = os.path.join(dirpath, name)
                    sub = os.path.relpath(full, taken_path).replace(os.sep, "/")
                    self._capture_file(full, rel + "/" + sub, how, taken)
            shutil.rmtree(taken_path)
        else:
            self._capture_file(taken_path, rel, how, taken)
            os.unlink(taken_path)

    def _capture_file(self, full, rel, how, taken):
        if is_temp_name(os.path.basename(rel)):
            return  # a client's temporary caught in a removed directory
        digest, size = sha256_file(full)
        self.contents.note_removed(digest, size, self.name, rel, how, lambda: read_bytes(full))
        if taken is not None:
            taken.append((rel, digest))

    def write(self, rel, data, taken=None):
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
            self._capture(staged, rel, "overwritten", taken)
            return True
        raise RuntimeError(f"could not write {rel} on {self.name}")

    def write_in_place(self, rel, data, truncate, cuts, pause, taken=None):
        """Rewrites the file at rel through its own inode: truncated first,
        or overwritten from the start and cut to length at the end; `cuts`
        are the offsets where one piece ends and the next begins, and
        pause(i, state) is called between pieces i and i + 1 with what the
        file holds then. Returns "missing" when there was no file to open,
        "done" when the file written is at rel at the end, or "displaced"
        when a client replaced or removed it meanwhile."""
        full = os.path.join(self.root, rel)
        try:
            fd = os.open(full, os.O_RDWR | os.O_NOFOLLOW)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.ELOOP, errno.EISDIR, errno.ENOTDIR):
                return "missing"
            raise
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return "missing"
            pieces = []
            while True:
                piece = os.pread(fd, 1 << 20, sum(len(p) for p in pieces))
                if not piece:
                    break
                pieces.append(piece)
            old = b"".join(pieces)
            self.contents.note_removed(sha256_bytes(old), len(old), self.name, rel, "overwritten in place",
                                       lambda: old)
            if taken is not None:
                taken.append((rel, sha256_bytes(old)))
            # Known before a byte is written: a scan may catch any state.
            self.contents.note_in_place(data, old, truncate)
            if truncate:
                os.ftruncate(fd, 0)
            bounds = [0, *cuts, len(data)]
            for i in range(len(bounds) - 1):
                if i:
                    pause(i - 1, data[:bounds[i]] if truncate else data[:bounds[i]] + old[bounds[i]:])
                os.pwrite(fd, data[bounds[i]:bounds[i + 1]], bounds[i])
            if not truncate and len(data) < len(old):
                os.ftruncate(fd, len(data))
            return self._still_at(fd, full)
        finally:
            os.close(fd)

    @staticmethod
    def _still_at(fd, full):
        # A client moves a file aside for a moment before it removes or
        # replaces it, and puts it back when it changed: wait for the outcome.
        deadline = time.monotonic() + 3
        while True:
            mine = os.fstat(fd)
            if mine.st_nlink == 0:
                return "displaced"
            try:
                there = os.lstat(full)
                if (there.st_ino, there.st_dev) == (mine.st_ino, mine.st_dev):
                    return "done"
            except FileNotFoundError:
                pass
            if time.monotonic() >= deadline:
                return "displaced"
            time.sleep(0.02)

    def delete(self, rel, taken=None):
        """Removes a file or a whole directory; False if nothing was there."""
        taken_path = self._trash_name("delete")
        try:
            os.rename(os.path.join(self.root, rel), taken_path)
        except FileNotFoundError:
            return False
        self._capture(taken_path, rel, "deleted", taken)
        return True

    def move(self, rel, new_rel, arrived=None):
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
                    self._note_arrival(full, rel + "/" + sub, new_rel + "/" + sub, arrived)
        else:
            self._note_arrival(dst, rel, new_rel, arrived)
        return True

    def _note_arrival(self, full, old, new, arrived):
        try:
            digest, size = sha256_file(full)
        except FileNotFoundError:
            return
        if not self.contents.known(digest, lambda: read_bytes(full)):
            try:
                head = read_bytes(full)[:80]
            except OSError:
                head = b"?"
            self.contents.foreign.append(f"{self.name}:{new} (moved from {old}): {size} bytes, sha256 {digest}, "
                                         f"starts {head!r}")
        self.contents.note_moved(digest, self.name, old, new)
        if arrived is not None:
            arrived.append((new, digest))


class Area:
    """A side's own area: only that side's driver changes it, and the driver
    records exactly which content each of its paths must hold."""

    def __init__(self, name, owner, other):
        self.name = name
        self.owner = owner
        self.other = other
        self.record = {}    # path -> digest of the last content the driver put there
        self.history = {}   # path -> what the driver last did to a path it no longer holds
        self.link = None    # while one of its directories is a link: what the checks need
        self.next_link = None
        self.link_cycles = []  # (seconds, owner's rounds) each link was held
        # The owner's round count at the last change to an existing file.
        self.last_change_round = 0
        self.reported = set()  # differences already reported during the run
        self.counts = {}
        # Files that took the place of a directory of their name: what may
        # turn back into a directory.
        self.replaced = set()
        self.unreadable = None  # while one of its files cannot be read: which, until when
        self.next_unreadable = None
        self.unreadable_cycles = []  # owner's rounds each unreadable file was held

    def files(self):
        """The record's files the driver may pick (none behind a link)."""
        return sorted(p for p in self.record if not (self.link and under(p, self.link["dir"])))

    def files_under(self, directory):
        return {p: d for p, d in self.record.items() if p.startswith(directory + "/")}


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


class LogTail:
    """The lines a process added to a log file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(chunk)
        data = self.partial + chunk
        *complete, self.partial = data.split(b"\n")
        return [line.decode("utf-8", "replace").removeprefix(SERVER_PREFIX) for line in complete]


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


def devserver_command(build, work, workspace, key):
    """The development server's command line and environment: the one place
    that knows how it is given the access key it accepts."""
    argv = [os.path.join(build, "bin", "vornlet-devserver"), "--listen", "127.0.0.1:0", "--workspace", workspace,
            "--state", os.path.join(work, "state"), "--slug", "soak", "--shell", "cat"]
    # Through its environment: a command line is visible to every user.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(work, "server-home"),
           "VORNLET_DEVSERVER_CDK": key}
    return argv, env


class Soak:
    def __init__(self, args):
        self.args = args
        self.t0 = time.monotonic()
        self.rng = random.Random(args.seed)
        self.work = args.workdir or tempfile.mkdtemp(prefix="vornlet-soak-")
        os.makedirs(self.work, exist_ok=True)
        self.workspace = os.path.join(self.work, "workspace")
        self.roots = {"A": os.path.join(self.work, "root-a"), "B": os.path.join(self.work, "root-b")}
        for d in [self.workspace, *self.roots.values(), os.path.join(self.work, "home-a"),
                  os.path.join(self.work, "home-b"), os.path.join(self.work, "trash-a"),
                  os.path.join(self.work, "trash-b"), os.path.join(self.work, "aside-a"),
                  os.path.join(self.work, "aside-b"), os.path.join(self.work, "server-home")]:
            os.makedirs(d, exist_ok=True)
        self.contents = Contents(os.path.join(self.work, "contents.jsonl"), self.rng, self.t0)
        self.shared = args.mode in ("both", "chaotic")
        owned = args.mode in ("both", "disjoint")
        self.areas = {s: Area(AREAS[s], s, "B" if s == "A" else "A") for s in "AB"} if owned else {}
        reserved = [a.name for a in self.areas.values()]
        self.sides = {"A": Side("A", self.roots["A"], os.path.join(self.work, "trash-a"), self.contents, reserved),
                      "B": Side("B", self.roots["B"], os.path.join(self.work, "trash-b"), self.contents, reserved)}
        self.server = None
        # The server has no built-in key: a fresh one for this run.
        self.key = secrets.token_hex(32)
        self.server_tail = None
        self.clients = {}
        self.ops = {}
        self.names = 0
        self.violations = []
        self.down = {}  # client name -> when to start it again
        self.pending_stop = {}  # client name -> (kind, since)
        self.counter = None
        self.rounds_at_start = {}
        self.generation = {"A": 0, "B": 0}
        self.stop_times = []
        self.sigints = {}
        self.stops_given_up = 0
        self.aimed = []  # per aimed interrupt: whether it came right after a stored put of its batch
        self.follow_ups = []
        self.next_aimed = None
        self.aimed_side = self.rng.choice("AB")
        self.next_own_check = 0
        self.own_cache = {}
        self.unreadable_paths = {}  # side -> paths the driver made unreadable there
        self.own_diffs = []   # I8 during the run
        self.link_losses = []  # I9
        self.link_changes = []  # I9
        self.cut_connections = 0
        self.torn_in_workspace = 0

    def now(self):
        return time.monotonic() - self.t0

    # ---- processes ----

    def start_server(self):
        argv, env = devserver_command(self.args.build, self.work, self.workspace, self.key)
        self.server = Proc("server", argv, self.work, env, os.path.join(self.work, "server.out"),
                           os.path.join(self.work, "server.err"))
        self.server_tail = LogTail(self.server.err_path)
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
        self.generation[name] += 1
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

    def rounds_since_start(self, side):
        return self.counter.snapshot()[side] - self.rounds_at_start.get(side, 0)

    # ---- interrupts ----

    def request_stop(self, side, kind):
        if side not in self.pending_stop and side not in self.down:
            self.pending_stop[side] = (kind, time.monotonic())

    def ready_to_stop(self, side):
        # Only a client past its start-up: before its first round it may not
        # watch for the interrupt yet, and SIGINT would end it the default
        # way. One client down at a time.
        if self.down or self.rounds_since_start(side) < 1:
            return False
        area = self.areas.get(side)
        if area is None:
            return True
        # Two rounds since the last change to an existing file of its area:
        # the round the interrupt cuts short scanned after that change, so
        # whatever it was uploading is the file's current content. And no
        # link in the area: the first round after the restart has to see
        # every file to settle what the interrupt left unacknowledged.
        return area.link is None and self.counter.snapshot()[side] - area.last_change_round >= 2

    def stops_due(self):
        for side, (kind, since) in list(self.pending_stop.items()):
            if not self.ready_to_stop(side):
                if time.monotonic() - since > 60:
                    del self.pending_stop[side]
                    self.stops_given_up += 1
                continue
            del self.pending_stop[side]
            if kind == "aimed":
                self.aimed_interrupt(side)
            else:
                self.interrupt(side, "offline", self.rng.uniform(2, 12))

    def interrupt(self, side, kind, down_for):
        """Stops a client with SIGINT; it must end with status 0 at once.
        It is started again after down_for seconds."""
        rc, took = self.clients[side].stop(signal.SIGINT, 10)
        self.stop_times.append(took)
        self.sigints[kind] = self.sigints.get(kind, 0) + 1
        if rc != 0:
            raise Violation(f"{side}: status {rc} {took:.1f} s after SIGINT during the run; stderr:\n"
                            + self.clients[side].text("err")[-4000:])
        self.down[side] = time.monotonic() + down_for
        self.count(kind, side)
        self.contents.log.write(json.dumps({"event": kind, "side": side, "t": self.contents.now()}) + "\n")

    def aimed_interrupt(self, side):
        """Interrupts a client in the middle of its uploads: a batch of new
        files in its own area, SIGINT as soon as the server has stored the
        first of them."""
        self.server_tail.lines()
        batch = [self.own_create(side, count_as="interrupt-batch") for _ in range(self.rng.randint(6, 12))]
        wanted = set(batch)
        hit = False
        deadline = time.monotonic() + 8
        while not hit and time.monotonic() < deadline:
            for line in self.server_tail.lines():
                m = PUT_STORED.match(line)
                if m and m.group(1) in wanted:
                    hit = True
                    break
            else:
                time.sleep(0.002)
        self.interrupt(side, "interrupt", self.rng.uniform(1, 4))
        self.aimed.append(hit)
        # A few rounds after the restart the batch is changed again: those
        # changes must stick, whatever the interrupt left unacknowledged.
        self.follow_ups.append({"side": side, "paths": batch, "generation": self.generation[side],
                                "both": False, "after": 0})

    def schedule(self):
        """Everything the driver does at its own times rather than at random."""
        self.restart_due()
        now = time.monotonic()
        if self.areas and self.next_aimed is not None and now >= self.next_aimed:
            self.request_stop(self.aimed_side, "aimed")
            self.aimed_side = "B" if self.aimed_side == "A" else "A"
            self.next_aimed = now + self.args.interrupt_every * self.rng.uniform(0.85, 1.15)
        self.stops_due()
        for area in self.areas.values():
            if area.link is not None:
                self.check_link(area)
                if self.link_done(area):
                    self.link_end(area)
            elif area.next_link is not None and now >= area.next_link:
                self.link_start(area)
            self.unreadable_due(area, now)
        self.follow_ups_due()
        if self.areas and now >= self.next_own_check:
            self.next_own_check = now + 2
            for area in self.areas.values():
                self.check_own_area(area)

    def restart_due(self, force=False):
        for side, when in list(self.down.items()):
            if force or time.monotonic() >= when:
                del self.down[side]
                self.contents.log.write(json.dumps({"event": "online", "side": side,
                                                    "t": self.contents.now()}) + "\n")
                self.start_client(side)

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

    def in_place_plan(self, rel, data):
        """Where a write in place cuts its content into pieces, and what it
        does between them: short pauses, and in one write of four a pause
        of about a round, long enough for a scan and an upload of the half
        written file, which is then watched for in the workspace."""
        n = self.rng.randint(2, 6)
        cuts = sorted(self.rng.sample(range(1, len(data)), min(n - 1, len(data) - 1))) if len(data) > 1 else []
        pauses = [self.rng.uniform(0.005, 0.12) for _ in cuts]
        if cuts and self.rng.random() < 0.25:
            pauses[self.rng.randrange(len(pauses))] = self.rng.uniform(0.6, 2.5)
        full = os.path.join(self.workspace, rel)

        def pause(i, state):
            if pauses[i] < 0.5:
                time.sleep(pauses[i])
                return
            digest = sha256_bytes(state)
            end = time.monotonic() + pauses[i]
            while time.monotonic() < end:
                try:
                    if sha256_file(full)[0] == digest:
                        self.torn_in_workspace += 1
                        time.sleep(max(0.0, end - time.monotonic()))
                        return
                except OSError:
                    pass
                time.sleep(0.05)
        return cuts, pause

    def op_offline(self, side):
        """Stops a client with SIGINT for a few seconds while both sides
        keep changing; it must end with status 0 at once."""
        if not self.down:
            self.request_stop(side, "offline")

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

    def write_in_place(self, side, rel):
        """A write in place of a new content at rel; returns (status, digest)."""
        data = self.contents.make(side, rel, "in-place", self.small_size())
        truncate = self.rng.random() < 0.5
        cuts, pause = self.in_place_plan(rel, data)
        status = self.sides[side].write_in_place(rel, data, truncate, cuts, pause)
        digest = sha256_bytes(data)
        if status == "displaced":
            self.contents.note_displaced(digest, side, rel)
        elif status == "missing":
            self.contents.note_unused(digest, side, rel)
        return status, digest, truncate

    def op_in_place(self, side):
        files = self.sides[side].files()
        if not files:
            return self.op_create(side)
        rel = self.rng.choice(files)
        status, _, truncate = self.write_in_place(side, rel)
        if status != "missing":
            self.count("in-place-" + ("truncate" if truncate else "overwrite"), side)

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
        # Now and then one side saves in place.
        in_place = self.rng.choice("AB") if self.rng.random() < 0.3 else None

        def edit(side):
            if side == in_place:
                return lambda: self.write_in_place(side, rel)
            return lambda: self.sides[side].write(rel, self.contents.make(side, rel, "small", self.small_size()))

        self.pair(edit("A"), edit("B"))
        self.count("conflict-edit" + ("-in-place" if in_place else ""), "AB")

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

    # ---- the owned areas ----

    def may_change_existing(self, side):
        """Whether the owner may change an existing file of its area now:
        not while its client is stopped or about to be, and not before the
        client has finished a round since it started (that round settles
        whatever an interrupt left unacknowledged)."""
        if side in self.down or side in self.pending_stop or self.areas[side].unreadable:
            return False
        return self.rounds_since_start(side) >= 1

    def changed_existing(self, side):
        self.areas[side].last_change_round = self.counter.snapshot()[side]

    def own_dir(self, area):
        parts = [area.name]
        depth = self.rng.choice([0, 1, 1, 2])
        if depth >= 1:
            parts.append(f"d{self.rng.randrange(4)}")
        if depth >= 2:
            parts.append(f"s{self.rng.randrange(3)}")
        d = "/".join(parts)
        if area.link and under(d, area.link["dir"]):
            return area.name
        # A directory of the pattern may be a file now (own_replace_dir).
        if any("/".join(parts[:i]) in area.record for i in range(2, len(parts) + 1)):
            return area.name
        return d

    def own_count(self, area, kind):
        area.counts[kind] = area.counts.get(kind, 0) + 1
        self.count("own-" + kind, area.owner)

    def compare_taken(self, area, what, taken, expected):
        """What an operation took out of the owner's area (or found at the
        new place) against the record: only the driver changes that area."""
        got = dict(taken)
        for p in sorted(set(got) | set(expected)):
            if got.get(p) != expected.get(p):
                self.own_diff(area, p, got.get(p), expected.get(p), f"when the driver {what}")

    def own_diff(self, area, path, have, want, when):
        key = (path, have, want)
        if key in area.reported:
            return
        area.reported.add(key)
        past = area.history.get(path)
        wanted = f"the record has {self.contents.short(want)}" if want is not None else \
            f"the record has nothing ({past or 'the driver never wrote it'})"
        self.own_diffs.append(f"{self.now():.1f} s{' ' + when if when else ''}: {area.owner}:{path} held "
                              f"{self.contents.short(have)}; {wanted}")

    def own_create(self, side, large=False, count_as="create"):
        area = self.areas[side]
        if large and sum(1 for p in area.files()
                         if self.contents.by_sha.get(area.record[p], {}).get("kind") == "large") >= 2:
            large = False
        rel = self.join(self.own_dir(area), self.new_name(side, ".dat" if large else None))
        data = self.contents.make(side, rel, "large" if large else "small",
                                  self.large_size() if large else self.small_size())
        taken = []
        self.sides[side].write(rel, data, taken)
        self.compare_taken(area, f"created {rel}", taken, {})
        area.record[rel] = sha256_bytes(data)
        area.history.pop(rel, None)
        self.own_count(area, count_as + ("-large" if large else ""))
        return rel

    def own_edit(self, side, rel=None):
        area = self.areas[side]
        rel = rel or self.rng.choice(area.files())
        data = self.contents.make(side, rel, "small", self.small_size())
        taken = []
        self.sides[side].write(rel, data, taken)
        self.compare_taken(area, f"replaced {rel}", taken, {rel: area.record[rel]})
        area.record[rel] = sha256_bytes(data)
        self.changed_existing(side)
        self.own_count(area, "edit")

    def own_in_place(self, side, rel=None):
        area = self.areas[side]
        rel = rel or self.rng.choice(area.files())
        data = self.contents.make(side, rel, "in-place", self.small_size())
        truncate = self.rng.random() < 0.5
        cuts, pause = self.in_place_plan(rel, data)
        taken = []
        status = self.sides[side].write_in_place(rel, data, truncate, cuts, pause, taken)
        self.compare_taken(area, f"rewrote {rel} in place", taken, {rel: area.record[rel]})
        if status == "missing":
            self.contents.note_unused(sha256_bytes(data), side, rel)
            return
        if status == "displaced":
            self.own_diffs.append(f"{self.now():.1f} s: {side}:{rel}: a client replaced or removed the file "
                                  f"while the driver wrote it in place")
        area.record[rel] = sha256_bytes(data)
        self.changed_existing(side)
        self.own_count(area, "in-place-" + ("truncate" if truncate else "overwrite"))

    def own_delete(self, side, rel=None):
        area = self.areas[side]
        rel = rel or self.rng.choice(area.files())
        taken = []
        self.sides[side].delete(rel, taken)
        self.compare_taken(area, f"deleted {rel}", taken, {rel: area.record[rel]})
        area.history[rel] = f"deleted at {self.now():.1f} s, was {self.contents.short(area.record.pop(rel))}"
        self.changed_existing(side)
        self.own_count(area, "delete")

    def own_rename(self, side, rel=None):
        area = self.areas[side]
        rel = rel or self.rng.choice(area.files())
        new_rel = self.join(self.rng.choice([os.path.dirname(rel), self.own_dir(area)]), self.new_name(side))
        arrived = []
        self.sides[side].move(rel, new_rel, arrived)
        self.compare_taken(area, f"renamed {rel} to {new_rel}", arrived, {new_rel: area.record[rel]})
        area.record[new_rel] = area.record.pop(rel)
        area.history[rel] = f"renamed to {new_rel} at {self.now():.1f} s"
        area.history.pop(new_rel, None)
        self.changed_existing(side)
        self.own_count(area, "rename")

    def own_dirs(self, area):
        return [d for d in self.sides[area.owner].dirs(area.name)]

    def own_rename_dir(self, side):
        area = self.areas[side]
        dirs = self.own_dirs(area)
        if not dirs:
            return self.own_rename(side)
        rel = self.rng.choice(dirs)
        self.names += 1
        parent = os.path.dirname(rel)
        new_rel = self.join(parent, f"{'d' if parent == area.name else 's'}{side.lower()}r{self.names}")
        moving = area.files_under(rel)
        arrived = []
        self.sides[side].move(rel, new_rel, arrived)
        self.compare_taken(area, f"renamed {rel}/ to {new_rel}/", arrived,
                           {new_rel + p[len(rel):]: d for p, d in moving.items()})
        for p in moving:
            area.record[new_rel + p[len(rel):]] = area.record.pop(p)
            area.history[p] = f"renamed with {rel}/ to {new_rel}/ at {self.now():.1f} s"
        self.changed_existing(side)
        self.own_count(area, "rename-dir")

    def own_delete_dir(self, side):
        area = self.areas[side]
        dirs = [d for d in self.own_dirs(area) if d.count("/") >= 2] or self.own_dirs(area)
        if not dirs:
            return self.own_delete(side)
        rel = self.rng.choice(dirs)
        going = area.files_under(rel)
        taken = []
        self.sides[side].delete(rel, taken)
        self.compare_taken(area, f"deleted {rel}/", taken, going)
        for p in going:
            area.history[p] = f"deleted with {rel}/ at {self.now():.1f} s, was {self.contents.short(area.record.pop(p))}"
        self.changed_existing(side)
        self.own_count(area, "delete-dir")

    def own_replace_dir(self, side):
        """Replaces one of the area's directories by a file of its name, or
        such a file by a directory of its name holding a new file: the other
        root and the server must follow both ways, the directory's files must
        go everywhere, and no directory emptied by a sync may be left to keep
        the file out."""
        area = self.areas[side]
        back = [p for p in area.files() if p in area.replaced]
        taken = []
        if back and self.rng.random() < 0.6:
            rel = self.rng.choice(back)
            self.sides[side].delete(rel, taken)
            self.compare_taken(area, f"deleted {rel} to put a directory there", taken, {rel: area.record[rel]})
            area.history[rel] = f"replaced by a directory at {self.now():.1f} s, was " \
                                f"{self.contents.short(area.record.pop(rel))}"
            area.replaced.discard(rel)
            rel = self.join(rel, self.new_name(side))
            kind = "file-to-dir"
        else:
            dirs = [d for d in self.own_dirs(area) if area.files_under(d)
                    and not (area.link and under(d, area.link["dir"]))]
            if not dirs:
                return
            directory = self.rng.choice(dirs)
            going = area.files_under(directory)
            self.sides[side].delete(directory, taken)
            self.compare_taken(area, f"deleted {directory}/ to put a file there", taken, going)
            for p in going:
                area.history[p] = f"deleted with {directory}/ for a file of its name at {self.now():.1f} s, was " \
                                  f"{self.contents.short(area.record.pop(p))}"
            rel = directory
            area.replaced.add(rel)
            kind = "dir-to-file"
        data = self.contents.make(side, rel, "small", self.small_size())
        taken = []
        self.sides[side].write(rel, data, taken)
        self.compare_taken(area, f"created {rel}", taken, {})
        area.record[rel] = sha256_bytes(data)
        area.history.pop(rel, None)
        self.changed_existing(side)
        self.own_count(area, kind)

    def own_step(self, side):
        area = self.areas[side]
        crowded = len(area.record) > self.args.max_files // 2
        table = [(20 if not crowded else 3, lambda: self.own_create(side)),
                 (0.8, lambda: self.own_create(side, large=True))]
        if area.files() and self.may_change_existing(side):
            table += [(15, lambda: self.own_edit(side)),
                      (8, lambda: self.own_in_place(side)),
                      (10 if not crowded else 40, lambda: self.own_delete(side)),
                      (8, lambda: self.own_rename(side)),
                      (2, lambda: self.own_rename_dir(side)),
                      (1 if not crowded else 6, lambda: self.own_delete_dir(side)),
                      (3, lambda: self.own_replace_dir(side))]
        self.pick(table)

    def follow_ups_due(self):
        for f in list(self.follow_ups):
            side = f["side"]
            if self.generation[side] <= f["generation"] or time.monotonic() < f["after"]:
                continue
            sides = "AB" if f["both"] else side
            if not self.may_change_existing(side) or any(self.rounds_since_start(s) < 2 for s in sides):
                continue
            self.follow_ups.remove(f)
            area = self.areas[side]
            paths = [p for p in f["paths"] if p in area.record and p in area.files()]
            self.rng.shuffle(paths)
            third = max(1, len(paths) // 3)
            for i, rel in enumerate(paths):
                if i < third:
                    self.own_delete(side, rel)
                elif i < 2 * third:
                    self.own_rename(side, rel)
                elif self.rng.random() < 0.5:
                    self.own_in_place(side, rel)
                else:
                    self.own_edit(side, rel)
            self.own_count(area, "follow-up")

    # ---- a directory turned into a link and back ----

    def link_start(self, area):
        side = area.owner
        # Not while an interrupt is pending or unsettled (see ready_to_stop).
        if not self.may_change_existing(side):
            return
        candidates = [d for d in self.own_dirs(area) if d.count("/") == 1 and area.files_under(d)]
        if not candidates:
            area.next_link = time.monotonic() + 5
            return
        rel = self.rng.choice(candidates)
        full = os.path.join(self.roots[side], rel)
        aside = os.path.join(self.work, f"aside-{side.lower()}", f"{os.path.basename(rel)}-{len(area.link_cycles)}")
        # A link to the place the directory is about to move to, swapped with
        # the directory in one step: the path is never missing or dangling.
        os.symlink(aside, aside)
        renameat2(aside, full, RENAME_EXCHANGE)
        self.contents.linked_by_side[side].add(rel)
        present = {}
        for name, base in ((area.other, self.roots[area.other]), ("workspace", self.workspace)):
            present[name] = [p for p in sorted(area.files_under(rel)) if os.path.lexists(os.path.join(base, p))]
        area.link = {"dir": rel, "aside": aside, "since": time.monotonic(), "rounds": self.counter.snapshot()[side],
                     "present": present, "lost": set(), "behind": tree(aside, False)}
        self.own_count(area, "link")
        self.contents.log.write(json.dumps({"event": "link", "side": side, "dir": rel,
                                            "t": self.contents.now()}, ensure_ascii=False) + "\n")

    def link_done(self, area):
        held = time.monotonic() - area.link["since"]
        rounds = self.counter.snapshot()[area.owner] - area.link["rounds"]
        return held >= 20 or (held >= 4 and rounds >= self.args.link_rounds)

    def check_link(self, area):
        link = area.link
        for name, paths in link["present"].items():
            base = self.workspace if name == "workspace" else self.roots[name]
            for p in paths:
                if p not in link["lost"] and not os.path.lexists(os.path.join(base, p)):
                    link["lost"].add(p)
                    self.link_losses.append(f"{self.now():.1f} s: {name} lost {p} while {area.owner}'s "
                                            f"{link['dir']} was a link")

    def link_end(self, area):
        side = area.owner
        link = area.link
        self.check_link(area)
        behind = tree(link["aside"], False)
        if behind != link["behind"]:
            for p in sorted(set(behind) | set(link["behind"])):
                before, after = link["behind"].get(p), behind.get(p)
                if before != after:
                    self.link_changes.append(
                        f"{side}:{link['dir']}/{p}: {self.contents.short(before and before[0])} before, "
                        f"{self.contents.short(after and after[0])} after")
        full = os.path.join(self.roots[side], link["dir"])
        renameat2(link["aside"], full, RENAME_EXCHANGE)
        os.unlink(link["aside"])  # the link, now outside the root
        area.link_cycles.append((time.monotonic() - link["since"], self.counter.snapshot()[side] - link["rounds"]))
        area.link = None
        area.next_link = time.monotonic() + self.rng.uniform(8, 20)
        self.contents.log.write(json.dumps({"event": "unlink", "side": side, "dir": link["dir"],
                                            "t": self.contents.now()}, ensure_ascii=False) + "\n")

    def check_own_area(self, area):
        """The owner's own root against the record, now."""
        base = os.path.join(self.roots[area.owner], area.name)
        have = {area.name + "/" + p: d for p, (d, _) in tree(base, False, self.own_cache, skip_temps=True).items()}
        want = dict(area.record)
        if area.link:
            want = {p: d for p, d in want.items() if not under(p, area.link["dir"])}
        for p in sorted(set(have) | set(want)):
            if have.get(p) != want.get(p):
                self.own_diff(area, p, have.get(p), want.get(p), "")

    # ---- a file that cannot be read for a while ----

    def unreadable_due(self, area, now):
        if area.unreadable is not None:
            if now >= area.unreadable["until"]:
                self.unreadable_end(area)
        elif area.next_unreadable is not None and now >= area.next_unreadable:
            self.unreadable_start(area)

    def unreadable_start(self, area):
        """Edits a file of the owner's area and at once takes a write lease
        on it. While the lease lasts, no other open of the file succeeds
        (O_NONBLOCK opens fail with EAGAIN; the client's scan opens so),
        whoever asks: a file the client cannot read, where permission bits
        would not stop a client running as root. The driver itself must not
        open it meanwhile: it changes no existing file of the area (see
        may_change_existing), and its own checks read the file's digest from
        the cache filled here."""
        side = area.owner
        area.next_unreadable = time.monotonic() + self.rng.uniform(15, 30)
        if not self.may_change_existing(side) or area.link or not area.files():
            return
        rel = self.rng.choice(area.files())
        self.own_edit(side, rel)
        full = os.path.join(self.roots[side], rel)
        st = os.stat(full)
        self.own_cache[(full, st.st_ino, st.st_size, st.st_mtime_ns)] = sha256_file(full)
        # A lease breaker's signal must not end the driver.
        signal.signal(signal.SIGIO, lambda *_: None)
        fd = os.open(full, os.O_RDONLY)
        try:
            fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
        except OSError as e:
            os.close(fd)
            # The client has it open this moment, or the file system takes
            # no leases: another time.
            self.own_count(area, "unreadable-missed" if e.errno == errno.EAGAIN else "unreadable-unsupported")
            return
        # The kernel breaks a lease by force once a breaker has waited
        # lease-break-time (45 s by default): held well within that.
        area.unreadable = {"path": rel, "fd": fd, "until": time.monotonic() + self.rng.uniform(6, 15),
                           "rounds": self.counter.snapshot()[side]}
        self.unreadable_paths.setdefault(side, set()).add(rel)
        self.own_count(area, "unreadable")
        self.contents.log.write(json.dumps({"event": "unreadable", "side": side, "path": rel,
                                            "t": self.contents.now()}, ensure_ascii=False) + "\n")

    def unreadable_end(self, area):
        u = area.unreadable
        fcntl.fcntl(u["fd"], F_SETLEASE, fcntl.F_UNLCK)
        os.close(u["fd"])
        area.unreadable_cycles.append(self.counter.snapshot()[area.owner] - u["rounds"])
        area.unreadable = None
        self.contents.log.write(json.dumps({"event": "readable", "side": area.owner, "path": u["path"],
                                            "t": self.contents.now()}, ensure_ascii=False) + "\n")

    def allowed_note(self, name, line):
        """Whether a client's line on standard error is a note the run may
        produce: a file the driver made unreadable there, or the end of such
        a problem or of a benign rejection."""
        m = UNREADABLE_NOTE.match(line)
        if m:
            return m.group(1) in self.unreadable_paths.get(name, set())
        # A deletion that lost against the other side's edit: the server
        # refused it, and the client says it fetches the file again.
        m = DELETE_REFUSED_NOTE.match(line)
        if m:
            return any((r := SERVER_DELETE_REFUSED.match(l)) and r.group(1) == m.group(1)
                       for l in self.server_log())
        m = OVER_NOTE.match(line)
        if m:
            before = "[sync] " + m.group(2)
            r = REJECT_NOTE.match(before)
            return (r is not None and r.group(2) in BENIGN_REJECTIONS) or self.allowed_note(name, before)
        return False

    # ---- one step ----

    def pick(self, table):
        total = sum(w for w, _ in table)
        roll = self.rng.uniform(0, total)
        for weight, action in table:
            roll -= weight
            if roll <= 0:
                return action()
        return table[0][1]()

    def step(self):
        side = self.rng.choice("AB")
        if self.areas and (not self.shared or self.rng.random() < 0.5):
            return self.own_step(side)
        n_files = len(self.sides[side].files())
        crowded = n_files > self.args.max_files
        table = [
            (20 if not crowded else 3, lambda: self.op_create(side)),
            (22, lambda: self.op_edit(side)),
            (6, lambda: self.op_in_place(side)),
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
        self.pick(table)

    def seed_roots(self):
        if self.shared:
            # Something to start from on both sides, including the same path
            # with different contents (a conflict in the very first rounds)
            # and an empty file.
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
        for side, area in self.areas.items():
            # The other root already holds identical copies of some files:
            # its first round has nothing to transfer for them.
            copies = []
            for i in range(10):
                rel = self.join(f"{area.name}/d{i % 4}", self.new_name(side))
                data = self.contents.make(side, rel, "small", self.small_size())
                self.sides[side].write(rel, data)
                area.record[rel] = sha256_bytes(data)
                if i % 2 == 0:
                    copy = os.path.join(self.roots[area.other], rel)
                    os.makedirs(os.path.dirname(copy), exist_ok=True)
                    with open(copy, "wb") as f:
                        f.write(data)
                    copies.append(rel)
            self.follow_ups.append({"side": side, "paths": copies, "generation": 0, "both": True, "after": 0})

    def begin_schedule(self):
        """Times of the scheduled changes, counted from when both clients run."""
        now = time.monotonic()
        for f in self.follow_ups:
            f["after"] = now + self.rng.uniform(10, 25)
        for area in self.areas.values():
            area.next_link = now + self.rng.uniform(10, 25)
            area.next_unreadable = now + self.rng.uniform(8, 20)
        if self.areas:
            self.next_aimed = now + self.args.interrupt_every * self.rng.uniform(0.6, 0.9)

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

    def tree_roots(self):
        return {"A": self.roots["A"], "B": self.roots["B"], "workspace": self.workspace}

    def check_trees(self):
        bases = self.tree_roots()
        trees = {"A": tree(bases["A"], True), "B": tree(bases["B"], True), "workspace": tree(bases["workspace"], False)}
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
                full = os.path.join(bases[name], p)
                if not self.contents.known(digest, lambda: read_bytes(full)):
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

    def check_areas(self, trees):
        """I8 and I9: the owned areas against the driver's record."""
        if self.own_diffs:
            self.violations.append(("I8 an owner's own files changed behind the driver during the run",
                                    self.own_diffs))
        differ = []
        for area in self.areas.values():
            got = {name: {p: d for p, (d, _) in t.items() if under(p, area.name)} for name, t in trees.items()}
            for p in sorted(set(area.record).union(*[set(g) for g in got.values()])):
                want = area.record.get(p)
                if all(g.get(p) == want for g in got.values()):
                    continue
                if want is not None:
                    wanted = f"the driver's last write {self.contents.short(want)}"
                else:
                    wanted = f"nothing ({area.history.get(p) or 'the driver never wrote it'})"
                differ.append(f"{p}: want {wanted}; " +
                              ", ".join(f"{n} has {self.contents.short(g.get(p))}" for n, g in got.items()))
        if differ:
            self.violations.append(("I8 owned areas differ from the driver's record", differ))
        if self.link_losses:
            self.violations.append(("I9 files under a directory turned into a link went elsewhere",
                                    self.link_losses))
        if self.link_changes:
            self.violations.append(("I9 files behind a link changed", self.link_changes))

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
        self.raced_rounds = 0
        for name, client in self.clients.items():
            conflicts[name] = 0
            root = self.roots[name] + "/"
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
                m = RACED_SCAN_NOTE.match(line)
                if m and m.group(1).startswith(root) and \
                        self.contents.changed_under_scan(name, m.group(1)[len(root):], m.group(2)):
                    self.raced_rounds += 1
                    continue
                if self.allowed_note(name, line):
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

    def wait_first_round(self, side, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.check_alive()
            if self.rounds_since_start(side) >= 1:
                return
            time.sleep(0.1)
        raise Violation(f"{side} finished no round within {limit} s of its start")

    def finish_schedule(self):
        """Before settling: clients started again, links undone; changes not
        yet made are dropped."""
        self.pending_stop.clear()
        self.follow_ups.clear()
        self.restart_due(force=True)
        for area in self.areas.values():
            if area.link is not None:
                self.link_end(area)
            if area.unreadable is not None:
                self.unreadable_end(area)

    def run(self):
        t0 = self.t0
        self.seed_roots()
        self.start_server()
        counter = self.counter = RoundCounter(self.roots)
        counter.start()
        print(f"soak: work directory {self.work}, seed {self.args.seed}, {self.args.seconds} s of changes, "
              f"mode {self.args.mode}", flush=True)
        next_report = time.monotonic() + 60
        try:
            # A first: B's first round then meets everything A holds on the
            # server already.
            self.start_client("A")
            self.wait_first_round("A", 60)
            self.start_client("B")
            self.begin_schedule()
            end = time.monotonic() + self.args.seconds
            while time.monotonic() < end:
                self.schedule()
                self.check_alive()
                self.step()
                time.sleep(min(self.rng.expovariate(1 / self.args.interval), 3 * self.args.interval))
                if time.monotonic() >= next_report:
                    next_report += 60
                    print(f"soak: {int(time.monotonic() - t0)} s, {sum(self.ops.values())} operations, "
                          f"rounds {counter.snapshot()}, SIGINTs {len(self.stop_times)}", flush=True)
            self.finish_schedule()
            settle_time = self.settle(counter)
            if settle_time is None:
                self.violations.append(("did not settle", [f"no agreement and quiet after "
                                                           f"{self.args.settle_timeout} s"]))
            stops = {}
            for name, client in self.clients.items():
                rc, took = client.stop(signal.SIGINT, 10)
                stops[name] = (rc, took)
                self.stop_times.append(took)
                self.sigints["final"] = self.sigints.get("final", 0) + 1
                if rc != 0:
                    self.violations.append(("I7 client stop", [f"{name}: status {rc} after SIGINT "
                                                               f"({took:.1f} s)"]))
            rc, took = self.server.stop(signal.SIGTERM, 10)
            if rc != 0:
                self.violations.append(("I7 server stop", [f"status {rc} after SIGTERM ({took:.1f} s)"]))
        except Violation as v:
            self.violations.append(("I7 process ended", [str(v)]))
            self.kill_all()
            settle_time, stops = None, {}
        finally:
            counter.stopping.set()
            counter.join()
            self.kill_all()
        trees = self.check_trees()
        if not any(title.startswith("I7 process") for title, _ in self.violations):
            self.check_indexes(trees)
        if self.areas:
            self.check_areas(trees)
        conflicts, rejections = self.check_output()
        self.contents.log.close()
        self.summary(time.monotonic() - t0, settle_time, stops, trees, conflicts, rejections, counter.snapshot())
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

    def summary(self, duration, settle_time, stops, trees, conflicts, rejections, rounds):
        server_log = self.server_log()
        puts_rejected = sum(1 for l in server_log if re.match(r"^sync: put .* rejected: conflict$", l))
        deletes_rejected = sum(1 for l in server_log if re.match(r"^sync: delete .* rejected: conflict$", l))
        final = trees["A"]
        copies = sum(1 for p in final if CONFLICT_MARK in p)
        print("soak: summary")
        print(f"  duration: {duration:.0f} s in all, {self.args.seconds} s of changes, "
              f"settled {'in %.1f s' % settle_time if settle_time is not None else 'NOT'} after the last change")
        print(f"  rounds seen: A {rounds['A']}, B {rounds['B']}")
        print(f"  operations: {sum(self.ops.values())} ({', '.join(f'{k} {v}' for k, v in sorted(self.ops.items()))})")
        final_digests = {d for t in trees.values() for d, _ in t.values()}
        print(f"  contents written: {len(self.contents.by_sha)} ({self.contents.bytes_written / 1e6:.1f} MB), "
              f"removed by the driver: {len(self.contents.removed)}, of which still present (a conflict copy, "
              f"or a deletion that lost against an edit): {len(final_digests & set(self.contents.removed))}")
        print(f"  writes in place: {len(self.contents.in_place)}; half-written states seen in the workspace during "
              f"a long pause: {self.torn_in_workspace}, met by the driver elsewhere: {len(self.contents.torn)}; "
              f"written into a file a client replaced meanwhile: {self.contents.displaced}")
        aimed_hits = sum(1 for h in self.aimed if h)
        print(f"  SIGINTs: {len(self.stop_times)} ("
              + ", ".join(f"{k} {v}" for k, v in sorted(self.sigints.items()))
              + f"); interrupts right after a stored upload of their batch: {aimed_hits} of {len(self.aimed)}"
              + (f"; {self.stops_given_up} stops given up (no quiet moment within 60 s)" if self.stops_given_up else "")
              + (f"; slowest exit {max(self.stop_times):.1f} s" if self.stop_times else "")
              + f"; sync connections the server saw cut: {self.cut_connections}")
        if stops:
            print("  final stop: " + ", ".join(f"{n} status {rc} in {t:.1f} s" for n, (rc, t) in stops.items()))
        for area in self.areas.values():
            held = ", ".join(f"{s:.0f} s/{r} rounds" for s, r in area.link_cycles) or "none"
            print(f"  {area.name}/ (changed by {area.owner} only): {len(area.record)} files at the end; "
                  + ", ".join(f"{k} {v}" for k, v in sorted(area.counts.items()))
                  + f"; turned into a link and back: {held}"
                  + f"; unreadable for a while: {len(area.unreadable_cycles)} times, for "
                  + (", ".join(f"{r} rounds" for r in area.unreadable_cycles) or "none"))
        print(f"  conflicts: copies announced A {conflicts.get('A', 0)}, B {conflicts.get('B', 0)}; "
              f"server refused {puts_rejected} puts and {deletes_rejected} deletes as conflicts; "
              f"benign upload rejections {rejections or 0}; rounds that failed on a path the driver "
              f"removed or turned into a link during their scan: {self.raced_rounds}")
        print(f"  final tree: {len(final)} files ({copies} conflict copies), "
              f"{sum(s for _, s in final.values()) / 1e6:.1f} MB")
        print(f"  violations: {sum(len(lines) for _, lines in self.violations)} in "
              f"{len(self.violations)} kind(s)" if self.violations else "  violations: none")


class Violation(Exception):
    pass


class SetupError(Exception):
    pass


def main():
    ap = argparse.ArgumentParser(description="Soak test: two vornlet clients and the development server.")
    ap.add_argument("build", help="build directory (holds bin/vornlet and bin/vornlet-devserver)")
    ap.add_argument("seconds", nargs="?", type=float, default=120, help="how long to make changes (default 120)")
    ap.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock, printed)")
    ap.add_argument("--mode", choices=["both", "chaotic", "disjoint"], default="both",
                    help="change the shared part, the owned areas, or both at once (default)")
    ap.add_argument("--interval", type=float, default=0.25, help="mean pause between operations in seconds")
    ap.add_argument("--interrupt-every", type=float, default=30,
                    help="seconds between interrupts in the middle of a round's uploads (owned areas)")
    ap.add_argument("--link-rounds", type=int, default=3,
                    help="rounds of its client a directory stays a link")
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
