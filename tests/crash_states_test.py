#!/usr/bin/env python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""crash_states_test.py STAGE TESTS_DIR [--faulty DIR]

Every state that a power cut can leave during the unit's whole sequence
(morvane-once check, morvane, morvane-once finish), and what the next boots
make of it; and every state a second cut leaves during the first of those
boots.

The sequence runs once under strace. Its file operations (creations,
writes, truncations, renames, links, removals, directories, fsyncs and
syncs) become a model of the running system's /etc and /var/lib, checked
against the real files at the end. After each operation, a power cut leaves
one of several states, depending on what had reached the disk:

  posix  pessimistic: a file's data and size persist only once the file is
         fsynced, in pages that persist independently; a name's creation,
         rename or removal only once its directory is fsynced; sync() makes
         everything persist, syncfs() everything on its file system. A
         rename is atomic.
  ext4   data=ordered: names and sizes persist as a prefix of the program's
         order, any fsync or syncfs commits that prefix up to itself
         (syncfs also writes the data of that file system); a file's data
         persists whole, at any time, or at its fsync; a rename over an
         existing file brings the renamed file's data with it.

Every combination of the operations still undecided is built. In each
distinct state, no profile may be lost: both vostel files hold their first
bytes, or the output is the uninterrupted run's, byte for byte; where a
vostel file is gone, morvane-once restore brings both back; and the files
that were beside the output before the run are there as they were. Then
the state boots again, up to three times, and must end as the
uninterrupted run ended: the same output, the vostel files removed, no
temporary output left, a copy to restore, a boot that skips the unit, and
the whole tree that the unit decides (/etc/dynamic,
/etc/streamprofile-service and the instance's state directory) equal, by
content, to the uninterrupted run's. A state whose boots never settle
sticks. Last, the rollback by hand that morvane(8) documents (cp -p from
backup/) and the same upgrade again must keep a user's edit of the output,
as they keep it after the uninterrupted run.

With two cuts, the first boot after each state of one cut runs traced and
is cut in turn: its states, the same by content counted once, are judged
as above.

Scenarios: no output before, an output to replace, the "/" instance, a
user's files beside the output, and a second migration (an earlier one
recorded, new prior and vostel files). Then the same with the run made by
the shell helper of earlier releases (TESTS_DIR/legacy/morvane-once.sh):
every state file in every form it can leave after a cut, taken up by the
helper as it is now. The same runs with each faulty
version that the build makes from the source (DIR/PROGRAM-FAULT/PROGRAM,
tests/CMakeLists.txt) in place of morvane or of its helper must find
violating states: else the test could not see them.

Runs inside a private mount namespace (crash_states_test.sh sets it up);
each worker makes one of its own for the boots.
"""

import ctypes
import hashlib
import itertools
import multiprocessing
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

PAGE = 4096
OUTPUT_DIR = "/etc/streamprofile-service"
OUTPUT = OUTPUT_DIR + "/streamprofiles.conf"
VOSTELS = ["/etc/dynamic/streamprofile.conf", "/etc/dynamic/param/streamprofile.conf"]
STATE_ROOT = "/var/lib/morvane"
# The file systems of the model: the running system's /etc and /var/lib.
ROOTS = ["/etc", "/var/lib"]
MAX_UNDECIDED = 18
PRIOR_RW = "/mnt/prior-rw/etc/dynamic/streamprofile.conf"
PRIOR_TEXT = b"[S0]\nName = Quality\nParameters = fps=30\n[S1]\nName = Quality\n[S2]\nName = Night\n"
# GLib's temporary file beside the output: g_file_set_contents appends "."
# and six of [A-Z0-9] to the name.
STRAY = re.compile(r"^streamprofiles\.conf\.[A-Z0-9]{6}$")

TRACED = ("openat,open,creat,write,pwrite64,writev,pwritev,pwritev2,truncate,ftruncate,fallocate,"
          "rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,mkdir,mkdirat,rmdir,"
          "fsync,fdatasync,sync,syncfs,sync_file_range,copy_file_range,sendfile,splice,chdir,fchdir,"
          "clone,clone3,fork,vfork")


class TraceError(Exception):
    pass


def fail(message):
    print("crash_states_test: " + message, file=sys.stderr)
    sys.exit(1)


# ---------------------------------------------------------------- the model

class Tree:
    """Directories and files by inode number; directory 0 is "/"."""

    def __init__(self):
        self.dirs = {0: {}}       # inode -> {name: inode}
        self.files = {}           # inode -> bytes
        self.next = 1

    def copy(self):
        t = Tree()
        t.dirs = {k: dict(v) for k, v in self.dirs.items()}
        t.files = dict(self.files)
        t.next = self.next
        return t

    def lookup(self, path):
        node = 0
        for part in [p for p in path.split("/") if p]:
            if node not in self.dirs or part not in self.dirs[node]:
                return None
            node = self.dirs[node][part]
        return node

    def parent(self, path):
        head, name = os.path.split(path.rstrip("/"))
        return self.lookup(head), name

    def new_inode(self, is_dir):
        n = self.next
        self.next += 1
        if is_dir:
            self.dirs[n] = {}
        else:
            self.files[n] = b""
        return n

    def walk(self, node=0, prefix=""):
        """(path, inode) of everything reachable, below ROOTS."""
        for name, child in sorted(self.dirs.get(node, {}).items()):
            path = prefix + "/" + name
            yield path, child
            if child in self.dirs:
                yield from self.walk(child, path)


def load_tree(real=True):
    """The real /etc and /var/lib as a model tree; empty without real."""
    tree = Tree()
    for root in ROOTS:
        node = 0
        for part in [p for p in root.split("/") if p]:
            if part not in tree.dirs[node]:
                tree.dirs[node][part] = tree.new_inode(True)
            node = tree.dirs[node][part]
        if real:
            add_real(tree, node, root)
    return tree


def add_real(tree, node, path):
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        st = os.lstat(full)
        if stat.S_ISDIR(st.st_mode):
            child = tree.new_inode(True)
            tree.dirs[node][name] = child
            add_real(tree, child, full)
        elif stat.S_ISREG(st.st_mode):
            child = tree.new_inode(False)
            with open(full, "rb") as f:
                tree.files[child] = f.read()
            tree.dirs[node][name] = child
        else:
            raise TraceError("cannot model %s" % full)


def tracked(path):
    return any(path == r or path.startswith(r + "/") for r in ROOTS)


def fs_of(path):
    for r in ROOTS:
        if path == r or path.startswith(r + "/"):
            return r
    return None


class Op:
    """One file operation of the run.

    kind: "data" (inode, content after), "names" (assignments
    [(dir, name, inode or None)], dirs touched, fs, and for a rename over a
    file the inode whose data comes along), "fsync" (inode, fs), "syncfs"
    (fs), "sync"."""

    def __init__(self, kind, **fields):
        self.kind = kind
        self.__dict__.update(fields)


def unhex(text):
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode()).decode(
        "utf-8", "surrogateescape")


def split_args(text):
    """The top-level arguments of a syscall line's argument list."""
    args, depth, cur, quoted = [], 0, "", False
    for ch in text:
        if quoted:
            cur += ch
            if ch == '"':
                quoted = False
            continue
        if ch == '"':
            quoted = True
        elif ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        elif ch == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        args.append(cur.strip())
    return args


LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)(?:<(.*?)>)?(?: .*)?$")


def fd_path(arg):
    m = re.match(r"^(?:-?\d+|AT_FDCWD)<(.*)>$", arg)
    if not m:
        return None
    path = unhex(m.group(1))
    return path


def string_arg(arg):
    if not (arg.startswith('"') and arg.endswith('"')):
        raise TraceError("not a string: " + arg)
    return unhex(arg[1:-1])


class Model:
    """Replays a trace over a tree, recording the operations."""

    def __init__(self, tree):
        self.tree = tree
        self.ops = []
        self.cwd = {}
        # Where the next write to an inode goes: every writer here writes
        # through one descriptor at a time, in order. The final check
        # against the real files catches any other kind.
        self.cursor = {}

    def path_at(self, pid, dirfd_arg, name):
        # strace -y shows the directory of each call at AT_FDCWD: the one
        # that the model follows for the calls that name none must be it.
        if dirfd_arg is not None and dirfd_arg.startswith("AT_FDCWD<") and fd_path(dirfd_arg) != self.cwd[pid]:
            raise TraceError("process %d works in %s, not in %s as the model has it" % (
                pid, fd_path(dirfd_arg), self.cwd[pid]))
        if name.startswith("/"):
            return os.path.normpath(name)
        if dirfd_arg is None:
            base = self.cwd[pid]
        else:
            base = fd_path(dirfd_arg)
            if base is None:
                raise TraceError("no path for " + dirfd_arg)
        return os.path.normpath(os.path.join(base, name))

    def call_path(self, pid, at_form, args, i=0):
        """The path a call names at argument i: a directory descriptor and a
        name for the *at form, a name alone otherwise."""
        if at_form:
            return self.path_at(pid, args[i], string_arg(args[i + 1]))
        return self.path_at(pid, None, string_arg(args[i]))

    def record_data(self, node, content):
        self.tree.files[node] = content
        self.ops.append(Op("data", inode=node, content=content))

    def record_names(self, assignments, fs, carries=None):
        marked = []
        for d, name, target in assignments:
            if d is None:
                raise TraceError("%s in a directory that the model does not hold" % name)
            if target is None:
                self.tree.dirs[d].pop(name, None)
            else:
                self.tree.dirs[d][name] = target
            marked.append((d, name, target, target in self.tree.dirs))
        self.ops.append(Op("names", assignments=marked, dirs={d for d, _, _ in assignments}, fs=fs,
                           carries=carries))

    def file_at(self, path, what):
        if path.endswith(" (deleted)"):
            return None
        node = self.tree.lookup(path)
        if node is None:
            raise TraceError("%s of %s, which the model does not hold" % (what, path))
        return node

    def replay(self, lines, cwd="/"):
        """Replays one trace of a command started in cwd."""
        pending = {}
        # The processes alive in this trace: a process id is used again
        # within seconds on a busy machine, so nothing is kept from another
        # trace or from a process that exited.
        self.cwd = {}
        # child -> the processes in a fork when it was first seen
        self.early = {}
        started = False
        for raw in lines:
            raw = raw.rstrip("\n")
            m = re.match(r"^(\d+) +(.*)$", raw)
            if not m:
                continue
            pid, rest = int(m.group(1)), m.group(2)
            if pid not in self.cwd:
                self.cwd[pid] = self.born(pid, pending) if started else cwd
                started = True
            if rest.startswith("+++"):
                del self.cwd[pid]
                continue
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
                continue
            r = re.match(r"^<\.\.\. (\w+) resumed>(.*)$", rest)
            if r:
                rest = pending.pop(pid, r.group(1) + "(") + r.group(2)
            if rest.startswith("---"):
                continue
            self.line(pid, str(pid) + " " + rest)

    def born(self, pid, pending):
        """The directory of a process first seen before the fork that made it
        returned in its parent: strace prints the child's calls as soon as
        it runs, and the parent's return when the parent runs again, on a
        busy machine after the child's chdir, or after its exit. Its parent
        is one of those still in a fork."""
        parents = {p for p, call in pending.items() if re.match(r"^(clone3?|v?fork)\(", call)}
        dirs = {self.cwd[p] for p in parents}
        if len(dirs) != 1:
            raise TraceError("process %d: no process forking in one directory started it" % pid)
        self.early[pid] = parents
        return dirs.pop()

    def line(self, pid, raw):
        m = LINE.match(raw)
        if not m:
            if re.match(r"^\d+ +\w+\(.*\) += \?", raw):
                return
            raise TraceError("cannot parse: " + raw[:300])
        name, argtext, ret, retpath = m.group(2), m.group(3), int(m.group(4)), m.group(5)
        if ret < 0:
            return
        args = split_args(argtext)
        if name in ("clone", "clone3", "fork", "vfork"):
            # A child seen before this return has its directory already, and
            # may have changed it since, or exited; else its id is new, or
            # used again.
            if pid in self.early.get(ret, ()):
                del self.early[ret]
            else:
                self.cwd[ret] = self.cwd[pid]
            return
        if name == "chdir":
            self.cwd[pid] = self.path_at(pid, None, string_arg(args[0]))
            return
        if name == "fchdir":
            self.cwd[pid] = fd_path(args[0])
            return
        if name in ("open", "openat", "creat"):
            if name == "openat":
                path = self.path_at(pid, args[0], string_arg(args[1]))
                flags = args[2]
            else:
                path = self.path_at(pid, None, string_arg(args[0]))
                flags = args[1] if name == "open" else "O_CREAT|O_WRONLY|O_TRUNC"
            if retpath is not None:
                path = unhex(retpath)
            if not tracked(path):
                return
            node = self.tree.lookup(path)
            if node is None:
                if "O_CREAT" not in flags:
                    raise TraceError("opened %s, which the model does not hold" % path)
                d, base = self.tree.parent(path)
                node = self.tree.new_inode(False)
                self.record_names([(d, base, node)], fs_of(path))
            elif "O_TRUNC" in flags and node in self.tree.files and self.tree.files[node]:
                self.record_data(node, b"")
            if "O_WRONLY" in flags or "O_RDWR" in flags:
                self.cursor[node] = len(self.tree.files[node]) if "O_APPEND" in flags else 0
            return
        if name in ("write", "pwrite64"):
            path = fd_path(args[0])
            if path is None or not tracked(path):
                return
            node = self.file_at(path, "write")
            if node is None:
                return
            data = string_arg(args[1]).encode("utf-8", "surrogateescape")[:ret]
            old = self.tree.files[node]
            offset = self.cursor.get(node, len(old)) if name == "write" else int(args[3])
            new = old[:offset].ljust(offset, b"\0") + data + old[offset + len(data):]
            if name == "write":
                self.cursor[node] = offset + len(data)
            self.record_data(node, new)
            return
        if name == "fallocate":
            path = fd_path(args[0])
            if path is None or not tracked(path):
                return
            node = self.file_at(path, "fallocate")
            mode, off, length = args[1], int(args[2]), int(args[3])
            if mode != "0":
                raise TraceError("fallocate mode " + mode)
            old = self.tree.files[node]
            if off + length > len(old):
                self.record_data(node, old.ljust(off + length, b"\0"))
            return
        if name in ("ftruncate", "truncate"):
            path = fd_path(args[0]) if name == "ftruncate" else self.path_at(pid, None, string_arg(args[0]))
            if path is None or not tracked(path):
                return
            node = self.file_at(path, name)
            size = int(args[1])
            old = self.tree.files[node]
            self.record_data(node, old[:size].ljust(size, b"\0"))
            return
        if name in ("rename", "renameat", "renameat2"):
            at_form = name != "rename"
            src = self.call_path(pid, at_form, args, 0)
            dst = self.call_path(pid, at_form, args, 2 if at_form else 1)
            if not tracked(src) and not tracked(dst):
                return
            if fs_of(src) != fs_of(dst):
                raise TraceError("rename across file systems: %s %s" % (src, dst))
            node = self.tree.lookup(src)
            sd, sname = self.tree.parent(src)
            dd, dname = self.tree.parent(dst)
            replaced = self.tree.dirs[dd].get(dname)
            carries = node if replaced is not None and replaced in self.tree.files else None
            self.record_names([(sd, sname, None), (dd, dname, node)], fs_of(src), carries)
            return
        if name in ("link", "linkat"):
            at_form = name == "linkat"
            src = self.call_path(pid, at_form, args, 0)
            dst = self.call_path(pid, at_form, args, 2 if at_form else 1)
            if not tracked(dst):
                return
            dd, dname = self.tree.parent(dst)
            self.record_names([(dd, dname, self.tree.lookup(src))], fs_of(dst))
            return
        if name in ("unlink", "unlinkat", "rmdir"):
            path = self.call_path(pid, name == "unlinkat", args)
            if not tracked(path):
                return
            d, base = self.tree.parent(path)
            self.record_names([(d, base, None)], fs_of(path))
            return
        if name in ("mkdir", "mkdirat"):
            path = self.call_path(pid, name == "mkdirat", args)
            if not tracked(path):
                return
            d, base = self.tree.parent(path)
            node = self.tree.new_inode(True)
            self.record_names([(d, base, node)], fs_of(path))
            return
        if name in ("fsync", "fdatasync"):
            path = fd_path(args[0])
            if path is None or not tracked(path):
                return
            node = self.file_at(path, name)
            if node is not None:
                self.ops.append(Op("fsync", inode=node, fs=fs_of(path)))
            return
        if name == "sync":
            self.ops.append(Op("sync"))
            return
        if name == "syncfs":
            # The model's roots are its file systems: a syncfs on one syncs
            # no other, even where the real ones are one.
            path = fd_path(args[0])
            if path is not None and tracked(path):
                self.ops.append(Op("syncfs", fs=fs_of(path)))
            return
        if name in ("symlink", "symlinkat", "sync_file_range", "copy_file_range", "sendfile",
                    "splice", "writev", "pwritev", "pwritev2"):
            paths = [fd_path(a) for a in args if fd_path(a)] + [
                self.path_at(pid, None, string_arg(a)) for a in args if a.startswith('"') and name == "symlink"]
            if any(p and tracked(p) for p in paths):
                raise TraceError("the model does not handle %s: %s" % (name, raw[:200]))
            return
        if name == "execve":
            return
        raise TraceError("unexpected call " + name)


def same_tree(a, b):
    """Whether two trees hold the same paths with the same contents."""
    return snapshot(a) == snapshot(b)


def snapshot(tree):
    items = []
    for path, node in tree.walk():
        if not tracked(path):
            continue
        items.append((path, "d" if node in tree.dirs else tree.files[node]))
    return tuple(items)


def check_model():
    """Replays a trace in the orders strace prints when a parent runs late:
    a mkdir -p's chdirs before the fork returns in its parent, a child that
    exits before it, and process ids used again, before and after the
    return. The model must hold what the calls made, where they made it."""
    def q(path):
        return '"' + "".join("\\x%02x" % b for b in path.encode()) + '"'

    def fd(n, path):
        return "%s<%s>" % (n, q(path)[1:-1])

    trace = [
        '100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD <unfinished ...>',
        '101 mkdir(%s, 0777) = -1 EEXIST (File exists)' % q("/var"),
        '101 chdir(%s) = 0' % q("/var"),
        '101 mkdir(%s, 0777) = -1 EEXIST (File exists)' % q("lib"),
        '101 chdir(%s) = 0' % q("lib"),
        '100 <... clone resumed>, child_tidptr=0x7f0e4c0b2a10) = 101',
        '101 mkdir(%s, 0777) = 0' % q("x"),
        '101 openat(%s, %s, O_RDONLY|O_NOCTTY|O_NONBLOCK|O_NOFOLLOW|O_DIRECTORY) = %s' % (
            fd("AT_FDCWD", "/var/lib"), q("x"), fd(3, "/var/lib/x")),
        '101 fchdir(%s) = 0' % fd(3, "/var/lib/x"),
        '101 mkdir(%s, 0777) = 0' % q("etc"),
        '101 +++ exited with 0 +++',
        '100 vfork( <unfinished ...>',
        '102 chdir(%s) = 0' % q("/var/lib/x"),
        '102 mkdir(%s, 0777) = 0' % q("z"),
        '102 +++ exited with 0 +++',
        '100 <... vfork resumed>) = 102',
        '100 vfork( <unfinished ...>',
        '101 mkdir(%s, 0777) = 0' % q("var/lib/y"),
        '101 +++ exited with 0 +++',
        '100 <... vfork resumed>) = 101',
        '100 chdir(%s) = 0' % q("/var/lib"),
        '100 vfork() = 102',
        '102 mkdir(%s, 0777) = 0' % q("w"),
        '102 +++ exited with 0 +++',
        '100 +++ exited with 0 +++',
    ]
    model = Model(load_tree(real=False))
    model.replay(trace)
    made = [p for p, c in snapshot(model.tree) if c == "d" and p not in ROOTS]
    if made != ["/var/lib/w", "/var/lib/x", "/var/lib/x/etc", "/var/lib/x/z", "/var/lib/y"]:
        raise TraceError("the model puts the directories of a reordered trace at %s" % " ".join(made))


# ------------------------------------------------------- the crash states

def crash_states(initial, ops, model):
    """Yields (crash point, snapshot) for every state a power cut after each
    operation can leave."""
    for k in range(len(ops) + 1):
        if model == "posix":
            yield from ((k, s) for s in posix_states(initial, ops[:k]))
        else:
            yield from ((k, s) for s in ext4_states(initial, ops[:k]))


def content_history(ops):
    """inode -> [(op index, content)] of its data operations."""
    history = {}
    for i, op in enumerate(ops):
        if op.kind == "data":
            history.setdefault(op.inode, []).append((i, op.content))
    return history


def content_at(history, inode, index, initial):
    """The content of inode after the data operations before index."""
    content = initial.files.get(inode, b"")
    for i, c in history.get(inode, []):
        if i < index:
            content = c
    return content


def inode_file_systems(initial, ops):
    """inode -> the root it is under: a file never leaves its file system."""
    where = {node: fs_of(path) for path, node in initial.walk()}
    for op in ops:
        if op.kind == "names":
            for _, _, target, _ in op.assignments:
                if target is not None:
                    where[target] = op.fs
    return where


def last_syncs(ops):
    """root -> the index of the last sync or syncfs that synced it."""
    last = {fs: -1 for fs in ROOTS}
    for i, op in enumerate(ops):
        if op.kind == "sync":
            last = {fs: i for fs in ROOTS}
        elif op.kind == "syncfs":
            last[op.fs] = i
    return last


def posix_states(initial, ops):
    n = len(ops)
    last_sync = last_syncs(ops)
    inode_fs = inode_file_systems(initial, ops)
    synced_file, synced_dir = {}, {}
    for i, op in enumerate(ops):
        if op.kind == "fsync":
            synced_file[op.inode] = i
            synced_dir[op.inode] = i
    history = content_history(ops)

    # Names: each operation persists once every directory it touched is
    # synced after it; else it is undecided.
    forced_names, open_names = [], []
    for i, op in enumerate(ops):
        if op.kind != "names":
            continue
        if i < last_sync[op.fs] or all(synced_dir.get(d, -1) > i for d in op.dirs):
            forced_names.append(i)
        else:
            open_names.append(i)
    # Data: an inode's content as of its last fsync (or sync, or syncfs of
    # its file system) persists;
    # what it holds now beyond that is undecided, page by page, and so is
    # its size.
    units = []
    durable = {}
    for inode, changes in history.items():
        barrier = max(synced_file.get(inode, -1), last_sync.get(inode_fs.get(inode), -1))
        durable[inode] = content_at(history, inode, barrier + 1, initial) if barrier >= 0 else initial.files.get(
            inode, b"")
        now = content_at(history, inode, n, initial)
        if now == durable[inode]:
            continue
        old = durable[inode]
        pages = max(len(now), len(old)) // PAGE + 1
        for p in range(pages):
            if now[p * PAGE:(p + 1) * PAGE] != old[p * PAGE:(p + 1) * PAGE]:
                units.append(("page", inode, p))
        if len(now) != len(old):
            units.append(("size", inode, None))
    undecided = len(open_names) + len(units)
    if undecided > MAX_UNDECIDED:
        raise TraceError("%d undecided operations after operation %d: too many to enumerate" % (undecided, n))
    seen = set()
    for mask in range(1 << undecided):
        chosen = {open_names[j] for j in range(len(open_names)) if mask >> j & 1}
        kept = {units[j] for j in range(len(units)) if mask >> (len(open_names) + j) & 1}
        tree = initial.copy()
        for i, op in enumerate(ops):
            if op.kind == "names" and (i in chosen or i in forced_names):
                apply_names(tree, op)
        for inode in history:
            now = content_at(history, inode, n, initial)
            old = durable[inode]
            size = len(now) if ("size", inode, None) in kept else len(old)
            out = bytearray(old[:size].ljust(size, b"\0"))
            for p in range(size // PAGE + 1):
                if ("page", inode, p) in kept:
                    piece = now[p * PAGE:(p + 1) * PAGE].ljust(PAGE, b"\0")
                    out[p * PAGE:(p + 1) * PAGE] = piece
            tree.files[inode] = bytes(out[:size])
        s = snapshot(tree)
        if s not in seen:
            seen.add(s)
            yield s


def ext4_states(initial, ops):
    n = len(ops)
    history = content_history(ops)
    inode_fs = inode_file_systems(initial, ops)
    seen = set()
    # Per file system, the names persist as a prefix; any fsync commits the
    # journal up to itself, syncfs its file system's with all its data,
    # sync() every journal.
    fss = sorted(ROOTS)
    name_ops = {fs: [i for i, op in enumerate(ops) if op.kind == "names" and op.fs == fs] for fs in fss}
    committed = {fs: -1 for fs in fss}
    file_sync = {}
    for i, op in enumerate(ops):
        if op.kind == "sync":
            for fs in fss:
                committed[fs] = i
            file_sync = {k: i for k in history}
        elif op.kind == "syncfs":
            committed[op.fs] = i
            file_sync.update({k: i for k in history if inode_fs.get(k) == op.fs})
        elif op.kind == "fsync":
            committed[op.fs] = i
            file_sync[op.inode] = i
    prefixes = []
    for fs in fss:
        forced = len([i for i in name_ops[fs] if i < committed[fs]])
        prefixes.append(range(forced, len(name_ops[fs]) + 1))
    # Data: persisted whole as of the last write (writeback at any time), or
    # as of its fsync.
    changing, settled_data = [], {}
    for inode in history:
        barrier = file_sync.get(inode, -1)
        base = content_at(history, inode, barrier + 1, initial) if barrier >= 0 else initial.files.get(inode, b"")
        now = content_at(history, inode, n, initial)
        if base != now:
            changing.append((inode, base, now))
        else:
            settled_data[inode] = now
    combos = 1
    for p in prefixes:
        combos *= len(p)
    if combos * (1 << len(changing)) > 1 << MAX_UNDECIDED:
        raise TraceError("too many ext4 states after operation %d" % n)
    for lengths in itertools.product(*prefixes):
        chosen = set()
        for fs, length in zip(fss, lengths):
            chosen.update(name_ops[fs][:length])
        for mask in range(1 << len(changing)):
            tree = initial.copy()
            for i, op in enumerate(ops):
                if op.kind == "names" and i in chosen:
                    apply_names(tree, op)
            tree.files.update(settled_data)
            for j, (inode, base, now) in enumerate(changing):
                tree.files[inode] = now if mask >> j & 1 else base
                # A rename over a file, once it reached the disk, brought the
                # renamed file's data along (ext4's auto_da_alloc).
                if not mask >> j & 1:
                    carried = [i for i in chosen if ops[i].carries == inode]
                    if carried:
                        tree.files[inode] = content_at(history, inode, max(carried), initial)
            s = snapshot(tree)
            if s not in seen:
                seen.add(s)
                yield s


def apply_names(tree, op):
    # A directory whose own name has not persisted still holds the names
    # made in it: a later rename of it brings them along.
    for d, name, target, is_dir in op.assignments:
        entries = tree.dirs.setdefault(d, {})
        if target is None:
            entries.pop(name, None)
        else:
            entries[name] = target
            if is_dir:
                tree.dirs.setdefault(target, {})
            elif target not in tree.files:
                tree.files[target] = b""


# ------------------------------------------------------------- the boots

class Setup:
    """What a scenario runs: the unit, the instance and its prior root."""

    def __init__(self, stage, instance, mount_point, helper, shim=None, morvane=None):
        self.stage = stage
        self.instance = instance
        self.mount_point = mount_point
        self.helper = helper
        # An LD_PRELOAD shim for morvane (the real-kernel test's), or a
        # faulty build of morvane in place of the installed one.
        self.shim = shim
        self.morvane = morvane
        # The shell helper of earlier releases, while it makes the run whose
        # states the new helper takes up.
        self.legacy = None
        unit = open(find(stage, "morvane@.service")).read()
        self.lines = {}
        self.conditions = []
        for line in unit.splitlines():
            m = re.match(r"^(Exec\w+|Condition\w+)=(.*)$", line)
            if not m:
                continue
            key, value = m.group(1), self.expand(m.group(2))
            if key.startswith("Condition"):
                test = {"ConditionPathExists": os.path.exists, "ConditionPathIsSymbolicLink": os.path.islink}.get(key)
                if test is None or not value.startswith("|"):
                    raise TraceError("the unit has a condition this test does not evaluate: " + line)
                self.conditions.append((test, value[1:]))
            else:
                self.lines.setdefault(key, []).append(value.split())
        self.state = STATE_ROOT + "/" + instance
        self.libdir = os.path.dirname(find(stage, "libquarnparser.so.0"))

    def expand(self, text):
        if re.search(r"%[^fiS%]", text):
            raise TraceError("the unit uses a specifier this test does not expand: " + text)
        path = self.mount_point
        return text.replace("%f", path).replace("%i", self.instance).replace("%S", "/var/lib").replace("%%", "%")

    def command(self, words):
        exe = words[0]
        if exe.endswith("/morvane-once"):
            return (["sh", self.legacy] if self.legacy else [self.helper]) + words[1:]
        if exe.endswith("/morvane") and self.morvane:
            return [self.morvane] + words[1:]
        return [self.stage + exe if os.path.exists(self.stage + exe) else exe] + words[1:]

    def environment(self, words, result):
        env = dict(os.environ)
        env.update(LD_LIBRARY_PATH=self.libdir, STATE_DIRECTORY=self.state, SERVICE_RESULT=result,
                   EXIT_STATUS="0" if result == "success" else "1")
        # LeakSanitizer cannot run under ptrace.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        if self.shim and words[0].endswith("/morvane"):
            env.update(LD_PRELOAD=self.shim, MORVANE_FAIL_FSYNC="skip")
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        return env


def find(root, name, executable=False):
    for dirpath, _, files in os.walk(root):
        path = os.path.join(dirpath, name)
        # The helper's bash completion has its name too.
        if name in files and (not executable or os.access(path, os.X_OK)):
            return path
    raise TraceError("%s is not installed in %s" % (name, root))


def boot(setup, trace_dir=None):
    """One boot of the unit: its outcome ("condition", "skipped", "failed",
    "migrated") and its stderr. With trace_dir, each Exec line runs under
    strace, one trace file each, in order."""
    if not any(test(p) for test, p in setup.conditions):
        return "condition", "", []
    os.makedirs(setup.state, exist_ok=True)
    traces, err = [], ""
    outcome, result = "migrated", "success"

    def run(words):
        nonlocal err
        cmd = setup.command(words)
        if trace_dir is not None:
            trace = os.path.join(trace_dir, "trace.%d" % len(traces))
            traces.append(trace)
            # -q, not -qq: the model forgets a process when it exits.
            cmd = ["strace", "-f", "-q", "-y", "-xx", "-s", "1048576", "-e", "signal=none", "-e",
                   "trace=" + TRACED, "-o", trace] + cmd
        p = subprocess.run(cmd, env=setup.environment(words, result), cwd="/", stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        err += p.stderr.decode("utf-8", "replace")
        return p.returncode

    for words in setup.lines.get("ExecCondition", []):
        status = run(words)
        if status != 0:
            outcome = "failed" if status == 255 or status < 0 or status in (126, 127) else "skipped"
            result = "exit-code"
            break
    if outcome == "migrated":
        for key in ("ExecStartPre", "ExecStart", "ExecStartPost"):
            for words in setup.lines.get(key, []):
                if outcome == "migrated" and run(words) != 0:
                    outcome, result = "failed", "exit-code"
    for words in setup.lines.get("ExecStopPost", []):
        if run(words) != 0:
            outcome = "failed"
    return outcome, err, traces


def write_state(s):
    """Lays a snapshot out as the running system's /etc and /var/lib."""
    for root in ROOTS:
        for name in os.listdir(root):
            full = os.path.join(root, name)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            else:
                os.unlink(full)
    for path, content in s:
        if path in ROOTS or not tracked(path):
            continue
        if content == "d":
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def real_snapshot():
    return snapshot(load_tree())


# ------------------------------------------------------------- the checks

class Scenario:
    def __init__(self, name, setup, prepare):
        self.name = name
        self.setup = setup
        self.prepare = prepare


def files_of(s):
    return {path: content for path, content in s if content != "d"}


def keeps_profiles(s, reference, originals):
    """Both vostel files as they were, or the complete new output."""
    files = files_of(s)
    return all(files.get(v) == originals[v] for v in VOSTELS) or files.get(OUTPUT) == reference["output"]


def strays(s, reference):
    """GLib's temporary files beside the output in s, less the user's own."""
    return [p for p, _ in s if os.path.dirname(p) == OUTPUT_DIR and STRAY.match(os.path.basename(p))
            and p not in reference["beside"]]


def keeps_beside(s, reference):
    """Whether the files beside the output before the run are in s, as they were."""
    files = files_of(s)
    return all(files.get(p) == content for p, content in reference["beside"].items())


def judge_state(s, reference, originals, setup):
    """The faults of one crash state, after its boots; [] if none."""
    faults = judge_cut(s, reference, originals, setup)
    write_state(s)
    return faults + judge_recovery(reference, originals, setup)


def judge_cut(s, reference, originals, setup):
    """The faults of the state s itself: a profile or a user's file lost, or
    no copy to roll back to. The rollback's check lays s out in /etc and
    /var/lib."""
    faults = []
    files = files_of(s)
    if not keeps_profiles(s, reference, originals):
        faults.append("lost")
    if not keeps_beside(s, reference):
        faults.append("a user's file beside the output removed by the run")
    if not all(files.get(v) == originals[v] for v in VOSTELS):
        if not restores(s, setup, originals):
            faults.append("no-copy")
        if not keeps_beside(real_snapshot(), reference):
            faults.append("a user's file beside the output removed by restore")
    return faults


def judge_recovery(reference, originals, setup):
    """The faults of the boots that follow the state now in /etc and
    /var/lib, and of what they leave. (kernel_power_cut_vm.py runs them on
    a real file system.)"""
    faults = []
    outcomes = []
    for _ in range(3):
        outcome, err, _ = boot(setup)
        outcomes.append(outcome)
        if not keeps_profiles(real_snapshot(), reference, originals):
            faults.append("lost by the next boot: " + outcome + ": " + err.strip()[:200])
            return faults
        if not keeps_beside(real_snapshot(), reference):
            faults.append("a user's file beside the output removed by the next boot: " + outcome)
            return faults
        unsettled = settled(reference)
        if not unsettled:
            break
    else:
        faults.append("sticks (%s): %s: %s" % (unsettled, " ".join(outcomes), err.strip()[:200]))
        return faults
    outcome, err, _ = boot(setup)
    if outcome not in ("skipped", "condition") or "<3>" in err:
        faults.append("boots again: %s: %s" % (outcome, err.strip()[:200]))
    after = real_snapshot()
    tree = decided_tree(after, setup)
    if tree != reference["tree"]:
        faults.append("differs from the uninterrupted tree: " + tree_difference(tree, reference["tree"]))
    return faults + after_recovery(after, setup, originals)


def uninterrupted(setup, beside):
    """What the states are judged against, from the uninterrupted run's end
    in /etc and /var/lib: its output, the user's files beside it before the
    run, and its tree. That end must keep a user's edit through a rollback
    by hand; it is laid out again afterwards."""
    done = real_snapshot()
    reference = {"output": open(OUTPUT, "rb").read(), "beside": beside, "tree": decided_tree(done, setup)}
    if not rollback_by_hand(setup):
        raise TraceError("the uninterrupted run loses the user's edit when rolled back by hand")
    write_state(done)
    return reference


def beside_output():
    """The files beside the output in /etc now, the output itself left out."""
    return {p: c for p, c in files_of(real_snapshot()).items() if os.path.dirname(p) == OUTPUT_DIR and p != OUTPUT}


def after_recovery(after, setup, originals):
    """The faults of the state the boots left: restore must give the vostel
    files back, and a rollback by hand must keep a user's edit. Most states
    end alike, so each worker judges each end once."""
    known = _worker.setdefault("ends", {})
    if after not in known:
        faults = []
        if not restores(after, setup, originals):
            faults.append("no-copy after recovery")
        write_state(after)
        if not rollback_by_hand(setup):
            faults.append("edit lost by a rollback by hand and the same upgrade again")
        known[after] = faults
    return known[after]


def decided_tree(s, setup):
    """The part of a snapshot that the unit decides: the vostel files' and the
    output's directories, and the instance's state directory."""
    roots = ["/etc/dynamic", OUTPUT_DIR, setup.state]
    return tuple((p, c) for p, c in s if any(p == r or p.startswith(r + "/") for r in roots))


def tree_difference(tree, reference):
    """What tree holds more (+), less (-) or otherwise (~) than reference;
    what is below a path more or less is left out."""
    mine, theirs = dict(tree), dict(reference)
    parts = []
    for sign, paths in (("+", set(mine) - set(theirs)), ("-", set(theirs) - set(mine))):
        parts += [sign + p for p in sorted(paths) if os.path.dirname(p) not in paths]
    parts += ["~" + p for p in sorted(set(mine) & set(theirs)) if mine[p] != theirs[p]]
    return " ".join(parts)


def rollback_by_hand(setup):
    """A user edits the output; the device is rolled back by hand, as
    morvane(8) documents it (cp -p from backup/), and upgraded again with
    nothing changed. Whether the edit is still there."""
    if not os.path.exists(OUTPUT):
        return False
    with open(OUTPUT, "ab") as f:
        f.write(b"\n[Edited]\nName=by the user\n")
    edited = open(OUTPUT, "rb").read()
    for v in VOSTELS:
        copy = setup.state + "/backup" + v
        if os.path.isfile(copy):
            os.makedirs(os.path.dirname(v), exist_ok=True)
            subprocess.run(["cp", "-p", copy, os.path.dirname(v) + "/"], check=True)
    boot(setup)
    return os.path.isfile(OUTPUT) and open(OUTPUT, "rb").read() == edited


def settled(reference):
    """What still differs from the end of an uninterrupted run, or None."""
    s = files_of(real_snapshot())
    if s.get(OUTPUT) != reference["output"]:
        return "another output"
    if any(v in s for v in VOSTELS):
        return "a vostel file left"
    if strays(real_snapshot(), reference):
        return "a temporary output left"
    return None


def restores(s, setup, originals):
    """Whether morvane-once restore, in state s, gives back the vostel files."""
    write_state(s)
    env = setup.environment(["morvane-once"], "success")
    subprocess.run([setup.helper, "restore"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    files = files_of(real_snapshot())
    return all(files.get(v) == originals[v] for v in VOSTELS)


# Workers: each boots in a mount namespace of its own, over its own tmpfs.
_worker = {}


def worker_init(setup, reference, originals, models):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for root in ROOTS:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root], check=True)
    _worker.update(setup=setup, reference=reference, originals=originals, models=models, ends={})


def worker_judge(s):
    return judge_state(s, _worker["reference"], _worker["originals"], _worker["setup"])


def worker_second_cut(s):
    """The recovery boot from state s, traced, and every crash state of it."""
    setup = _worker["setup"]
    write_state(s)
    initial = load_tree()
    model = Model(load_tree())
    with tempfile.TemporaryDirectory() as trace_dir:
        _, _, traces = boot(setup, trace_dir)
        for t in traces:
            with open(t, errors="surrogateescape") as f:
                model.replay(f)
    if not same_tree(model.tree, load_tree()):
        raise TraceError("the model of the recovery boot differs from its files")
    return {m: list({x for _, x in crash_states(initial, model.ops, m)}) for m in _worker["models"]}


def run_scenario(scenario, pool_size, models=("posix", "ext4"), cuts=(1, 2), legacy=None):
    """Per model and number of cuts: the run's operations, distinct states,
    violations, and states with a temporary output of GLib's. With legacy,
    the shell helper of earlier releases makes the run (and any earlier
    one), and the helper takes up each state it can leave."""
    setup = scenario.setup
    setup.legacy = legacy
    write_state(())
    with open(PRIOR_RW, "wb") as f:
        f.write(PRIOR_TEXT)
    scenario.prepare(setup)
    # systemd makes the StateDirectory= before the unit runs.
    os.makedirs(setup.state, exist_ok=True)
    originals = {v: (open(v, "rb").read() if os.path.exists(v) else None) for v in VOSTELS}
    beside = beside_output()
    initial = load_tree()
    model = Model(load_tree())
    with tempfile.TemporaryDirectory() as trace_dir:
        outcome, err, traces = boot(setup, trace_dir)
        if outcome != "migrated":
            raise TraceError("%s: the uninterrupted run: %s: %s" % (scenario.name, outcome, err))
        for t in traces:
            with open(t, errors="surrogateescape") as f:
                model.replay(f)
    if not same_tree(model.tree, load_tree()):
        raise TraceError("%s: the model of the run differs from its files" % scenario.name)
    setup.legacy = None
    try:
        reference = uninterrupted(setup, beside)
    except TraceError as e:
        raise TraceError("%s: %s" % (scenario.name, e))
    results = {}
    with multiprocessing.get_context("fork").Pool(pool_size, worker_init,
                                                  (setup, reference, originals, models)) as pool:
        first = {m: sorted({s for _, s in crash_states(initial, model.ops, m)}) for m in models}
        if 2 in cuts:
            # Each state's recovery boot is traced once, for both models.
            starts = sorted({s for m in models for s in first[m]})
            recoveries = dict(zip(starts, pool.map(worker_second_cut, starts)))
        judged = {}
        for c in cuts:
            if c == 1:
                per_model = first
            else:
                per_model = {m: sorted({x for s in first[m] for x in recoveries[s][m]}) for m in models}
            # A state that both models build is judged once.
            todo = sorted({s for m in models for s in per_model[m]} - set(judged))
            judged.update(zip(todo, pool.map(worker_judge, todo, chunksize=4)))
            for m in models:
                states = per_model[m]
                bad = [(s, judged[s]) for s in states if judged[s]]
                results[(m, c)] = (len(model.ops), len(states), bad, sum(1 for s in states if strays(s, reference)))
    return results


def describe(s):
    files = files_of(s)
    out = files.get(OUTPUT)
    parts = ["output %s" % ("absent" if out is None else "%d bytes" % len(out))]
    for v in VOSTELS:
        parts.append("%s %s" % (os.path.basename(os.path.dirname(v)), "present" if v in files else "absent"))
    for path in sorted(files):
        if path.startswith(STATE_ROOT):
            parts.append(path[len(STATE_ROOT) + 1:] + ("" if files[path] else " (empty)"))
    return ", ".join(parts)


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        fail("usage: crash_states_test.py STAGE TESTS_DIR [--faulty DIR]")
    stage, tests = args[0], args[1]
    legacy = os.path.join(tests, "legacy", "morvane-once.sh")
    faulty_dir = os.path.abspath(args[args.index("--faulty") + 1]) if "--faulty" in args else None
    jobs = max(2, min(16, os.cpu_count() or 2))
    helper = find(stage, "morvane-once", executable=True)
    work = tempfile.mkdtemp(prefix="crash-states.")

    for root in ROOTS + ["/mnt"]:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root], check=True)
    prior_text = PRIOR_TEXT
    os.makedirs(os.path.dirname(PRIOR_RW))
    os.makedirs("/mnt/prior")
    subprocess.run(["mount", "--bind", "/mnt/prior-rw", "/mnt/prior"], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", "/mnt/prior"], check=True)

    def vostel_files():
        os.makedirs("/etc/dynamic/param", exist_ok=True)
        with open(VOSTELS[0], "wb") as f:
            f.write(b"[vostel]\nName=first\n")
        with open(VOSTELS[1], "wb") as f:
            f.write(b"[vostel]\nName=second\n")

    def no_output(_setup=None):
        os.makedirs(OUTPUT_DIR)
        vostel_files()

    def earlier_output(_setup=None):
        no_output()
        with open(OUTPUT, "wb") as f:
            f.write(b"[Earlier]\nName=from the firmware before\n")

    # A user's files beside the output, GLib's own pattern among them, which
    # no path may remove: GLib's temporary file left by a cut must go.
    user_files = [("backup", b"[Earlier]\nName=kept by hand\n"), ("orig42", b"mine\n"), ("rpmnew", b"packaged\n"),
              ("ORIG42", b"mine, in GLib's pattern\n")]

    def user_files_beside(_setup):
        earlier_output()
        for suffix, text in user_files:
            with open(OUTPUT + "." + suffix, "wb") as f:
                f.write(text)

    def root_instance(_setup):
        no_output()
        with open(VOSTELS[0], "wb") as f:
            f.write(prior_text)

    def second_migration(setup):
        """An earlier migration recorded; then a rollback wrote the prior
        file and the vostel files anew."""
        no_output()
        os.makedirs(setup.state)
        outcome, err, _ = boot(setup)
        if outcome != "migrated":
            raise TraceError("second migration: the first one: %s: %s" % (outcome, err))
        with open(PRIOR_RW, "wb") as f:
            f.write(b"[P0]\nName = Day\nDescription = written after a rollback\n")
        with open(VOSTELS[0], "wb") as f:
            f.write(b"[vostel]\nName=first, after the rollback\n")
        os.makedirs(os.path.dirname(VOSTELS[1]), exist_ok=True)
        with open(VOSTELS[1], "wb") as f:
            f.write(b"[vostel]\nName=second, after the rollback\n")

    def faulty(program, fault):
        """The faulty version the build made of program."""
        path = os.path.join(faulty_dir, program + "-" + fault, program)
        if not os.access(path, os.X_OK):
            fail("no faulty version %s (build the target faulty_versions)" % path)
        return path

    def scenario(name, instance, mount_point, prepare, helper_path=helper, morvane=None):
        return Scenario(name, Setup(stage, instance, mount_point, helper_path, morvane=morvane), prepare)

    failures = 0

    def report(name, results, expect_violations=None, expect_strays=False):
        nonlocal failures
        for (m, cuts), (ops, states, bad, with_strays) in results.items():
            kinds = {}
            for _, faults in bad:
                for f in faults:
                    kind = f.split(":")[0]
                    kinds[kind] = kinds.get(kind, 0) + 1
            print("crash_states_test: %-40s %-5s %-8s %3d operations, %5d states, %4d with a temporary output, "
                  "%3d violations%s" % (
                      name, m, "one cut" if cuts == 1 else "two cuts", ops, states, with_strays, len(bad),
                      " (" + ", ".join("%s %d" % kv for kv in sorted(kinds.items())) + ")" if kinds else ""))
            if expect_strays and not with_strays:
                print("crash_states_test: %s: no %s state cut inside GLib's save" % (name, m))
                failures += 1
            if expect_violations:
                continue
            for s, faults in bad[:5]:
                print("    %s: %s" % ("; ".join(faults), describe(s)))
        found = [f for _, _, bad, _ in results.values() for _, faults in bad for f in faults]
        if expect_violations:
            if not any(f.startswith(expect_violations) for f in found):
                print("crash_states_test: %s: no state with '%s', so the test cannot see this fault" % (
                    name, expect_violations))
                failures += 1
        elif found:
            failures += 1

    try:
        check_model()
        for name, instance, mount_point, prepare in [
                ("no output before", "mnt-prior", "/mnt/prior", no_output),
                ("an output to replace", "mnt-prior", "/mnt/prior", earlier_output),
                ('the "/" instance', "-", "/", root_instance),
                ("a user's files beside the output", "mnt-prior", "/mnt/prior", user_files_beside),
                ("a second migration", "mnt-prior", "/mnt/prior", second_migration)]:
            report(name, run_scenario(scenario(name, instance, mount_point, prepare), jobs),
                   expect_strays=prepare is user_files_beside)

        # A device that booted the shell helper of earlier releases and was
        # cut: each state that helper's run can leave, taken up by this one.
        for name, instance, mount_point, prepare in [
                ("no output before", "mnt-prior", "/mnt/prior", no_output),
                ('the "/" instance', "-", "/", root_instance),
                ("a user's files beside the output", "mnt-prior", "/mnt/prior", user_files_beside),
                ("a second migration", "mnt-prior", "/mnt/prior", second_migration)]:
            name = "from the shell helper: " + name
            report(name, run_scenario(scenario(name, instance, mount_point, prepare), jobs, legacy=legacy),
                   expect_strays=prepare is user_files_beside)

        if not faulty_dir:
            raise TraceError("no faulty versions given (--faulty DIR): the test cannot show it sees a fault")

        # What the test must see: the catalogue of faulty versions, then the
        # helper's earlier faults put back. Each: its name, the program and
        # its fault, the scenario, the models, and the violation it must show.
        # The helper without syncs runs in ext4's model only: without a
        # single sync the pessimistic one has too many undecided operations
        # to build every state.
        both = ("posix", "ext4")
        controls = [
            ("morvane without fsync", "morvane", "no-sync", no_output, "mnt-prior", both, "lost"),
            ("morvane unlinking before its output is durable", "morvane", "unlink-early", no_output, "mnt-prior",
             both, "lost"),
            ("helper without syncs", "morvane-once", "no-sync", no_output, "mnt-prior", ("ext4",), "no-copy"),
            ("helper removing the vostel files in check", "morvane-once", "check-removes", no_output, "mnt-prior",
             both, "lost"),
            ("helper noting the run before its copy is durable", "morvane-once", "pending-early", no_output,
             "mnt-prior", both, "no-copy"),
            # The copies synced but not the directories that name them:
            # seen in the pessimistic model alone, since every file system
            # of the real-kernel test makes a new file's name durable with
            # the file's own fsync.
            ("copy's directories unsynced", "morvane-once", "copy-dirs-unsynced", no_output, "mnt-prior",
             ("posix",), "no-copy"),
            ("rename before data sync", "morvane-once", "rename-before-sync", no_output, "mnt-prior", both, "sticks"),
            ("rotation not synced", "morvane-once", "rotation-unsynced", no_output, "mnt-prior", both, "no-copy"),
            ("strays kept", "morvane-once", "strays-kept", no_output, "mnt-prior", both,
             "sticks (a temporary output left)"),
            # The earlier stray rule: every name of six letters or digits,
            # noted or not.
            ("every such name removed", "morvane-once", "broad-strays", user_files_beside, "mnt-prior", both,
             "a user's file beside the output removed"),
            # Removals finished after a cut on "/", and nothing recorded.
            ("removals finished unrecorded", "morvane-once", "unrecorded", root_instance, "-", both,
             "edit lost by a rollback by hand"),
            # What a cut rotation left of the copy before, kept.
            ("stale copies kept", "morvane-once", "stale-kept", second_migration, "mnt-prior", both,
             "differs from the uninterrupted tree"),
        ]
        for name, program, fault, prepare, instance, models, expected in controls:
            path = faulty(program, fault)
            helper_path, morvane = (path, None) if program == "morvane-once" else (helper, path)
            mount_point = "/" if instance == "-" else "/mnt/prior"
            report("control: " + name,
                   run_scenario(scenario(name, instance, mount_point, prepare, helper_path, morvane), jobs,
                                models=models, cuts=(1,)),
                   expect_violations=expected)
    except TraceError as e:
        fail(str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        fail("%d scenarios failed" % failures)
    print("crash_states_test: no state loses a profile, sticks, or ends otherwise than the uninterrupted run")


if __name__ == "__main__":
    main()
