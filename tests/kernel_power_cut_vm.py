#!/usr/bin/env python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""kernel_power_cut_vm.py: the program that kernel_power_cut_test.sh's
virtual machine runs, on Debian's own kernel, for one file system.

The device's writable file system (its /etc, or the upper layer of an
overlay /etc, and /var/lib) is made on a virtio disk. The unit's whole
sequence (morvane-once check, morvane, morvane-once finish) then runs over
it once, as systemd runs it, with the file system under dm-log-writes, which
logs every write in the order the disk acknowledged it, each flush, and a
mark at the start of each step.

The log is then replayed, onto a copy of the disk as it was before the run,
at these points:
  - after each entry, in the kernel's order: each write as a prefix of the
    log, and each flush or FUA write;
  - within each flush epoch (the writes since the last flush, which the disk
    may have kept in any subset), seeded subsets of its writes, as
    CrashMonkey does. A FUA write is on the disk once logged, so a subset
    keeps every FUA write before its cut.
Each state is mounted (the kernel's own journal or log recovery runs),
checked with the file system's fsck in its read-only mode (a complaint is a
state that it reports errors in), and booted: the unit's sequence runs on
the file system as recovered, and the crash-state test's judgement applies
(no profile and no user's file lost, the rollback copy kept, the boots
settle as an uninterrupted run ends, no later boot migrates again, the
final tree is the uninterrupted run's, and a rollback by hand keeps a
user's edit). States whose recovered files are the same are booted once.
The whole log replayed must give the disk that the run left, wherever the
log wrote, or the replay is not the kernel's.

For a seeded sample of the states, that next boot is itself recorded under
dm-log-writes, from its mount on, and cut again at its own points; each such
state then boots a third time and is judged the same way.

The settings come from the kernel command line: kpc.fs (the row), kpc.form
(quick or full), kpc.seed, and kpc.control (shim: morvane under the
fsync-skipping shim; syncs: the helper with every sync a no-op). The result
is one line, "kpc-result JSON", on the console.

A machine whose emulator stalls is started again by the host (kpc.resume):
the disk before the run, the log and what the recording left are on virtio
disks the host keeps, and each state judged is a line on the second serial
port, which the host hands back. The new machine counts those verdicts and
judges the rest, in the same order, on the same log with the same seed: the
states and verdicts are those of a machine that never stopped. The result
carries digests of both (plan, judged) to show it.
"""

import ctypes
import errno
import fcntl
import hashlib
import json
import os
import pickle
import random
import struct
import subprocess
import sys
import termios
import time
import traceback
import tty

sys.path.insert(0, "/kpc")
import crash_states_test as cst  # noqa: E402

SECTOR = 512
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
LOG_MAGIC = 0x6a736677736872

# The device's disk and the logs are virtio disks; the replay disk and the
# states' copy-on-write stores are RAM disks (brd), so that a state's I/O
# never waits on an emulated device: under TCG on a loaded host a virtio
# completion now and then never arrives.
DATA, LOG, LOG2 = "/dev/vdb", "/dev/vdc", "/dev/vdd"
REPLAY = "/dev/ram4"
# What a machine started again needs, on virtio disks the host keeps: the
# disk before the run, what the recording left (its digest and the
# uninterrupted run's end), and the states already judged, as the host read
# them from the console ("kpc-judged" lines).
BASE, KEEP, RESUME = "/dev/vde", "/dev/vdf", "/dev/vdg"
DEVICE = "/device"
STAGE = "/kpc/stage"
PRIOR_ROOT = "/mnt/prior"
FIRMWARE_ETC = "/kpc/firmware-etc"
# How long the finish waits after morvane while the run is recorded: longer
# than ext4's journal commit interval (5 s), so that the kernel's own commit
# of what morvane left unsynced is in the record, as on a device where the
# finish starts late.
DWELL = 6


class Row:
    def __init__(self, fstype, mkfs, fsck, options="", overlay=False):
        self.fstype, self.mkfs, self.fsck, self.options, self.overlay = fstype, mkfs, fsck, options, overlay


ROWS = {
    "ext4": Row("ext4", ["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], ["e2fsck", "-f", "-n"]),
    "ext4-journal": Row("ext4", ["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], ["e2fsck", "-f", "-n"],
                        "data=journal"),
    "f2fs": Row("f2fs", ["mkfs.f2fs", "-q", "-f", "-t", "0"], ["fsck.f2fs", "-f", "--dry-run"]),
    "btrfs": Row("btrfs", ["mkfs.btrfs", "-q", "-f", "-K"], ["btrfs", "check", "--readonly"]),
    "xfs": Row("xfs", ["mkfs.xfs", "-q", "-f", "-K"], ["xfs_repair", "-n"]),
    "overlay": Row("ext4", ["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], ["e2fsck", "-f", "-n"], overlay=True),
}

# quick: every prefix and flush point, two subsets an epoch, two states cut
# again, each at its flush points and one subset an epoch. full: twelve
# subsets an epoch, six states cut again at every point of theirs.
FORMS = {
    "quick": {"subsets": 2, "second": 2, "second_prefixes": False, "second_subsets": 1},
    "full": {"subsets": 12, "second": 6, "second_prefixes": True, "second_subsets": 4},
}


class Fault(Exception):
    pass


# Seconds spent in each part of the work, for the result.
spent = {}


class timed:
    def __init__(self, part):
        self.part = part

    def __enter__(self):
        self.start = time.time()

    def __exit__(self, *_):
        spent[self.part] = spent.get(self.part, 0) + time.time() - self.start


_last_said = [0.0]


def say(text):
    print("kpc: " + text, flush=True)
    _last_said[0] = time.time()


def alive(text):
    """A line now and then, so that the host can tell a machine at work from
    one whose clock has stopped."""
    if time.time() - _last_said[0] > 10:
        say(text)


def run(cmd, check=True):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.decode("utf-8", "replace")
    if check and p.returncode != 0:
        raise Fault("%s exited %d: %s" % (" ".join(cmd), p.returncode, out.strip()[-600:]))
    return p.returncode, out


def sectors(dev):
    return int(open("/sys/class/block/%s/size" % os.path.basename(os.path.realpath(dev))).read())


# ------------------------------------------------------------ device mapper

# Spawning a program costs a tenth of a second under TCG, and a state takes
# a dozen device-mapper and mount calls: they go through libdevmapper and
# mount(2) directly.
class _Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int) for n in ("exists", "suspended", "live_table", "inactive_table", "open_count",
                                             "event_nr", "major", "minor", "read_only", "target_count",
                                             "deferred_remove", "internal_suspend")]


class DeviceMapper:
    CREATE, REMOVE, INFO, TARGET_MSG = 0, 2, 6, 17

    def __init__(self):
        lib = self.lib = ctypes.CDLL("libdevmapper.so.1.02.1", use_errno=True)
        lib.dm_task_create.restype = ctypes.c_void_p
        lib.dm_task_create.argtypes = [ctypes.c_int]
        for f, args in (("dm_task_destroy", []), ("dm_task_set_name", [ctypes.c_char_p]),
                        ("dm_task_run", []), ("dm_task_get_errno", []), ("dm_task_retry_remove", []),
                        ("dm_task_set_message", [ctypes.c_char_p]), ("dm_task_set_sector", [ctypes.c_uint64]),
                        ("dm_task_get_info", [ctypes.POINTER(_Info)]),
                        ("dm_task_add_target", [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_char_p,
                                                ctypes.c_char_p])):
            getattr(lib, f).argtypes = [ctypes.c_void_p] + args
        lib.dm_udev_set_sync_support(0)

    def _run(self, kind, name, fill=lambda t: None):
        lib = self.lib
        t = lib.dm_task_create(kind)
        if not t:
            raise Fault("cannot make a device-mapper task")
        try:
            lib.dm_task_set_name(t, name.encode())
            fill(t)
            if not lib.dm_task_run(t):
                return lib.dm_task_get_errno(t), None
            info = _Info()
            lib.dm_task_get_info(t, ctypes.byref(info))
            return 0, info
        finally:
            lib.dm_task_destroy(t)

    def create(self, name, size, target, params):
        err, info = self._run(self.CREATE, name, lambda t: self.lib.dm_task_add_target(
            t, 0, size, target.encode(), params.encode()))
        if err or info is None:
            raise Fault("cannot create %s (%s %s): %s" % (name, target, params, os.strerror(err or 0)))
        return "/dev/dm-%d" % info.minor

    def remove(self, name):
        for _ in range(50):
            err, _ = self._run(self.REMOVE, name, lambda t: self.lib.dm_task_retry_remove(t))
            if not err:
                return
            time.sleep(0.1)
        raise Fault("cannot remove %s: %s" % (name, os.strerror(err)))

    def message(self, name, text):
        def fill(t):
            self.lib.dm_task_set_sector(t, 0)
            self.lib.dm_task_set_message(t, text.encode())
        err, _ = self._run(self.TARGET_MSG, name, fill)
        if err:
            raise Fault("cannot send %s the message %r: %s" % (name, text, os.strerror(err)))


dm = None


def sectors(dev):
    return int(open("/sys/class/block/%s/size" % os.path.basename(os.path.realpath(dev))).read())


def dm_remove(name):
    dm.remove(name)


def snapshot(name, origin, cow):
    """A writable view of origin whose changes go to cow, origin untouched."""
    return dm.create(name, sectors(origin), "snapshot", "%s %s N 8" % (origin, cow))


def log_writes(name, dev, log):
    return dm.create(name, sectors(dev), "log-writes", "%s %s" % (dev, log))


def mark(name, text):
    dm.message(name, "mark " + text)


_libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096


def mount(source, target, fstype, options="", flags=0):
    """mount(2): None, or why not."""
    if _libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None, flags,
                   options.encode() if options else None) != 0:
        return "mount %s on %s: %s" % (source, target, os.strerror(ctypes.get_errno()))
    return None


def must_mount(source, target, fstype, options="", flags=0):
    problem = mount(source, target, fstype, options, flags)
    if problem:
        raise Fault(problem)


def umount(target):
    for _ in range(50):
        if _libc.umount2(target.encode(), 0) == 0:
            return
        err = ctypes.get_errno()
        if err != errno.EBUSY:
            break
        time.sleep(0.1)
    raise Fault("umount %s: %s" % (target, os.strerror(err)))


def drop_cache(fd):
    fcntl.ioctl(fd, 0x1261)  # BLKFLSBUF: reads after this see the disk, not an older page cache


# ------------------------------------------------------------ the log

class Entry:
    __slots__ = ("index", "sector", "count", "flags", "offset", "text")

    def writes(self):
        return self.count > 0 and not self.flags & MARK

    def __repr__(self):
        kinds = [n for f, n in ((FLUSH, "flush"), (FUA, "fua"), (DISCARD, "discard"), (MARK, "mark"))
                 if self.flags & f]
        return "#%d %s sector %d +%d" % (self.index, "|".join(kinds) or "write", self.sector, self.count)


def read_log(path):
    """The entries of a dm-log-writes log: a super block in the first sector
    (magic, version, entry count, sector size), then for each entry a sector
    holding (sector, sector count, flags, data length) and, for a mark, its
    text, followed by the written data, none for a discard."""
    fd = os.open(path, os.O_RDONLY)
    try:
        drop_cache(fd)
        magic, version, count, sectorsize = struct.unpack_from("<QQQI", os.pread(fd, 32, 0))
        if magic != LOG_MAGIC or version != 1:
            raise Fault("%s holds no write log (magic %#x, version %d)" % (path, magic, version))
        entries, pos = [], sectorsize
        for i in range(count):
            head = os.pread(fd, sectorsize, pos)
            e = Entry()
            e.index = i
            e.sector, e.count, e.flags, length = struct.unpack_from("<QQQQ", head)
            e.text = head[32:32 + length].decode("utf-8", "replace") if e.flags & MARK else None
            pos += sectorsize
            e.offset = pos
            if e.count and not e.flags & DISCARD:
                pos += e.count * sectorsize
            entries.append(e)
        return entries, sectorsize
    finally:
        os.close(fd)


class Log:
    def __init__(self, path):
        self.path = path
        self.entries, self.sectorsize = read_log(path)
        self.fd = os.open(path, os.O_RDONLY)

    def apply(self, entry, fd):
        """Writes one entry's data to fd at its place (a discard as zeros)."""
        if not entry.writes():
            return
        size = entry.count * self.sectorsize
        at = entry.sector * self.sectorsize
        if entry.flags & DISCARD:
            zeros = bytes(min(size, 1 << 20))
            done = 0
            while done < size:
                n = min(len(zeros), size - done)
                os.pwrite(fd, zeros[:n], at + done)
                done += n
        else:
            os.pwrite(fd, os.pread(self.fd, size, entry.offset), at)

    def marks(self):
        return [(e.index, e.text) for e in self.entries if e.flags & MARK]

    def close(self):
        os.close(self.fd)


def written_runs(log):
    """The runs of sectors (start, count) that the log's writes leave
    holding data: the last entry to touch each wrote it, not discarded it."""
    last = {}
    for e in log.entries:
        if e.writes():
            wrote = not e.flags & DISCARD
            for s in range(e.sector, e.sector + e.count):
                last[s] = wrote
    runs = []
    for s in sorted(k for k, wrote in last.items() if wrote):
        if runs and runs[-1][0] + runs[-1][1] == s:
            runs[-1][1] += 1
        else:
            runs.append([s, 1])
    return runs


def digest_runs(path, runs, sectorsize):
    """The SHA-256 of what path holds in those runs."""
    fd = os.open(path, os.O_RDONLY)
    try:
        drop_cache(fd)
        h = hashlib.sha256()
        for start, count in runs:
            h.update(os.pread(fd, count * sectorsize, start * sectorsize))
        return h.hexdigest()
    finally:
        os.close(fd)


def plan(entries, subsets, prefixes, seed):
    """The states to replay, in the order the replay disk passes them:
    ("prefix", k) holds the first k entries; ("subset", k, [indices]) the
    first k entries and some writes of the flush epoch that starts at k.
    With prefixes False, only the flush and FUA points, the log's start and
    its end are prefix states. A point that adds no write to the one before
    it is the same state, and left out."""
    rng = random.Random(seed)
    n = len(entries)
    # A FLUSH makes every entry before it durable; its own data is durable
    # only with FUA, and else belongs to the epoch after it.
    epochs, start = [], 0
    for e in entries + [None]:
        if e is None or e.flags & FLUSH:
            end = n if e is None else e.index
            epochs.append((start, [m for m in entries[start:end] if m.writes()]))
            if e is not None:
                start = e.index + (1 if e.flags & FUA or not e.writes() else 0)
    points = {0, n} | {e.index + 1 for e in entries if e.flags & (FLUSH | FUA)}
    if prefixes:
        points |= {e.index + 1 for e in entries if e.writes()}
    states = []
    for k in sorted(points):
        if states and not any(entries[i].writes() for i in range(states[-1][1], k)):
            continue
        states.append(("prefix", k))
    for k, members in epochs:
        if len(members) < 2:
            continue
        seen = set()
        for _ in range(subsets * 8):
            if len(seen) == subsets:
                break
            cut = rng.randrange(2, len(members) + 1)
            chosen = tuple(m.index for i, m in enumerate(members[:cut])
                           if i == cut - 1 or m.flags & FUA or rng.random() < 0.5)
            # All of the epoch's first writes is a prefix state.
            if chosen != tuple(m.index for m in members[:len(chosen)]) and chosen not in seen:
                seen.add(chosen)
                states.append(("subset", k, list(chosen)))
    states.sort(key=lambda s: (s[1], s[0] == "subset"))
    return states


def step_of(log, k):
    """The step of the run whose mark last precedes entry k."""
    step = "mount"
    for index, text in log.marks():
        if index < k:
            step = text
    return step


# ------------------------------------------------------------ the device

class Device:
    """Mounts a block device as the device's writable file system: /etc (or
    the upper layer of an overlay /etc over the firmware's) and /var/lib."""

    def __init__(self, row):
        self.row = row

    def mount(self, dev):
        """Mounts dev: None, or why it does not mount."""
        problem = mount(dev, DEVICE, self.row.fstype, self.row.options)
        if problem:
            return problem
        if self.row.overlay:
            must_mount("overlay", "/etc", "overlay",
                       "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (FIRMWARE_ETC, DEVICE, DEVICE))
        else:
            must_mount(DEVICE + "/etc", "/etc", None, flags=MS_BIND)
        must_mount(DEVICE + "/var/lib", "/var/lib", None, flags=MS_BIND)
        return None

    def unmount(self):
        umount("/var/lib")
        umount("/etc")
        umount(DEVICE)

    def lay_out(self, dev):
        """The file system as the prior firmware left it: its vostel files,
        the service's directory with a user's file (under the overlay, the
        firmware's own, with its default output), and an empty /var/lib."""
        run(self.row.mkfs + [dev])
        must_mount(dev, DEVICE, self.row.fstype)
        etc = DEVICE + ("/upper" if self.row.overlay else "/etc")
        os.makedirs(etc + "/dynamic/param")
        os.makedirs(DEVICE + "/var/lib")
        if self.row.overlay:
            os.makedirs(DEVICE + "/work")
        else:
            # A user's file in the pattern of GLib's temporary ones, which
            # no boot may remove.
            os.makedirs(etc + "/streamprofile-service")
            with open(etc + "/streamprofile-service/streamprofiles.conf.ORIG42", "wb") as f:
                f.write(b"[Earlier]\nName=kept by hand\n")
        with open(etc + "/dynamic/streamprofile.conf", "wb") as f:
            f.write(b"[vostel]\nName=first\n")
        with open(etc + "/dynamic/param/streamprofile.conf", "wb") as f:
            f.write(b"[vostel]\nName=second\n")
        umount(DEVICE)


# ------------------------------------------------------------ the judgement

class Judge:
    def __init__(self, setup, reference, originals):
        self.setup, self.reference, self.originals = setup, reference, originals
        self.verdicts = {}

    def cut(self, s):
        """The crash-state test's checks of the state itself, on a copy of
        its files (the rollback's check writes)."""
        for root in cst.ROOTS:
            must_mount("tmpfs", root, "tmpfs")
        try:
            return cst.judge_cut(s, self.reference, self.originals, self.setup)
        finally:
            for root in cst.ROOTS:
                umount(root)

    def state(self, device, dev):
        """Mounts, fscks and boots one state: (fsck complaint or None,
        faults, whether its files were new, the digest of its files or None
        if it does not mount). A state whose files were seen before has
        their verdict, kept by that digest."""
        with timed("mount"):
            problem = device.mount(dev)
            if problem is None:
                s = cst.real_snapshot()
                device.unmount()
        with timed("fsck"):
            status, out = run(device.row.fsck + [dev], check=False)
        complaint = None
        if status != 0 or "[Fail]" in out:
            complaint = "%s exited %d: %s" % (device.row.fsck[0], status, out.strip()[-400:])
        if problem is not None:
            return complaint or "does not mount", ["does not mount: " + problem], True, None
        key = hashlib.sha256(repr(s).encode()).hexdigest()
        if key in self.verdicts:
            return complaint, self.verdicts[key], False, key
        with timed("boots"):
            faults = self.cut(s)
            problem = device.mount(dev)
            if problem is not None:
                faults.append("does not mount after fsck: " + problem)
            else:
                try:
                    faults += cst.judge_recovery(self.reference, self.originals, self.setup)
                finally:
                    device.unmount()
        self.verdicts[key] = faults
        return complaint, faults, True, key


# ------------------------------------------------------------ the run

class RecordedSetup(cst.Setup):
    """The unit as it runs, with a mark in the log before each step, and a
    wait before the finish."""

    on_step = None

    def command(self, words):
        if self.on_step:
            self.on_step(words)
        return super().command(words)


def record(device, setup, dev, log, name, dwell):
    """Runs one boot of the unit on dev under dm-log-writes into log, and
    leaves it mounted: its outcome, stderr, and the files beside the output
    before it."""
    logged = log_writes(name, dev, log)
    mark(name, "mount")
    problem = device.mount(logged)
    if problem is not None:
        dm_remove(name)
        raise Fault("the recorded boot cannot mount: " + problem)
    beside = cst.beside_output()

    def on_step(words):
        step = os.path.basename(words[0]) + ("-" + words[1] if words[0].endswith("morvane-once") else "")
        if step == "morvane-once-finish" and dwell:
            time.sleep(dwell)
        mark(name, step)

    setup.on_step = on_step
    try:
        outcome, err, _ = cst.boot(setup)
        mark(name, "end")
    except BaseException:
        device.unmount()
        dm_remove(name)
        raise
    finally:
        setup.on_step = None
    return outcome, err, beside


def copy_disk(src, dst):
    run(["dd", "if=" + src, "of=" + dst, "bs=1M", "iflag=direct", "oflag=direct", "status=none"])


class Replay:
    """Walks a log's states on a replay disk that starts as the disk before
    the log: each state is a snapshot of it, so its mount and boots change
    nothing of the replay."""

    def __init__(self, log, disk, cow, name):
        self.log, self.disk, self.cow, self.name = log, disk, cow, name
        self.fd = os.open(disk, os.O_RDWR)
        drop_cache(self.fd)
        self.at = 0

    def advance(self, k):
        for e in self.log.entries[self.at:k]:
            self.log.apply(e, self.fd)
        self.at = k
        os.fsync(self.fd)

    def open(self, state):
        """Advances to state and gives a snapshot device holding it."""
        self.advance(state[1])
        snap = snapshot(self.name, self.disk, self.cow)
        if state[0] == "subset":
            fd = os.open(snap, os.O_RDWR)
            try:
                drop_cache(fd)
                for i in state[2]:
                    self.log.apply(self.log.entries[i], fd)
                os.fsync(fd)
            finally:
                os.close(fd)
        return snap

    def close_state(self):
        dm_remove(self.name)

    def close(self):
        os.close(self.fd)


def describe_state(log, state):
    if state[0] == "prefix":
        return "prefix %d of %d (%s)" % (state[1], len(log.entries), step_of(log, state[1]))
    return "subset of %d writes after entry %d (%s)" % (len(state[2]), state[1], step_of(log, state[1]))


# ------------------------------------------------------------ a machine started again

class Records:
    """What the host keeps of the work as it goes: a line on the second
    serial port (the kernel's messages are on the first, and never break
    into one) when the recording is kept, when a state's next boot is
    recorded, and for each state judged. A machine started again gets those
    lines back on RESUME and goes on from the first state they lack."""

    def __init__(self, resumed):
        self.fd = os.open("/dev/ttyS1", os.O_WRONLY | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.judged, self.recorded2 = [], set()
        self.recorded = False
        if resumed:
            data = open(RESUME, "rb").read().rstrip(b"\0")
            for line in data.decode("utf-8", "replace").split("\n"):
                word, _, rest = line.partition(" ")
                try:
                    if word == "recorded":
                        self.recorded = True
                    elif word == "recorded2":
                        self.recorded2.add(int(rest))
                    elif word == "judged":
                        self.judged.append(json.loads(rest))
                    else:
                        raise ValueError(word)
                except ValueError:
                    break  # the line the machine was writing when it stopped
        self.judged.reverse()

    def say(self, text):
        data = (text + "\n").encode()
        while data:
            data = data[os.write(self.fd, data):]
        termios.tcdrain(self.fd)

    def next(self, n, sub=None):
        """The record of state n (with sub, of its next boot's state sub) if
        the machines before judged it, in the order that this one judges
        the states, or None. sub "any" takes any state of n's next boot."""
        if not self.judged:
            return None
        r = self.judged[-1]
        if r["n"] == n and (r["sub"] == sub or sub == "any" and r["sub"] is not None):
            return self.judged.pop()
        if r["n"] == n and r["sub"] is None and sub == "any":
            return None
        raise Fault("the states judged before this machine started are not this log's: %s, where state %d"
                    % (r["where"], n))


def keep(data):
    """Writes what a machine started again needs of the recording to KEEP."""
    blob = pickle.dumps(data)
    fd = os.open(KEEP, os.O_WRONLY)
    try:
        os.pwrite(fd, struct.pack("<Q", len(blob)) + hashlib.sha256(blob).digest() + blob, 0)
        os.fsync(fd)
    finally:
        os.close(fd)


def kept():
    fd = os.open(KEEP, os.O_RDONLY)
    try:
        drop_cache(fd)
        head = os.pread(fd, 40, 0)
        (length,) = struct.unpack_from("<Q", head)
        blob = b""
        while len(blob) < length:
            part = os.pread(fd, length - len(blob), 40 + len(blob))
            if not part:
                break
            blob += part
    finally:
        os.close(fd)
    if hashlib.sha256(blob).digest() != head[8:40]:
        raise Fault("the kept recording on %s is not whole" % KEEP)
    return pickle.loads(blob)


def stall():
    """What a machine whose emulator stalls looks like to the host: silence
    (kpc.stall, for trying the host's restarts)."""
    while True:
        time.sleep(3600)


# ------------------------------------------------------------ the run

def main():
    args = dict(a.split("=", 1) for a in open("/proc/cmdline").read().split() if a.startswith("kpc."))
    name = args.get("kpc.fs", "")
    if name not in ROWS:
        raise Fault("unknown row %r" % name)
    row, form = ROWS[name], FORMS[args.get("kpc.form", "quick")]
    seed = int(args.get("kpc.seed", "1"))
    control = args.get("kpc.control", "none")
    stall_at = args.get("kpc.stall")
    records = Records(args.get("kpc.resume") == "1")
    started = time.time()
    global dm
    for module in ["dm-log-writes", "dm-snapshot", "overlay", row.fstype]:
        run(["modprobe", module])
    # Five RAM disks the size of the device's: four copy-on-write stores and
    # the replay disk.
    run(["modprobe", "brd", "rd_nr=5", "rd_size=%d" % (sectors(DATA) // 2)])
    cows = ["/dev/ram%d" % i for i in range(4)]
    dm = DeviceMapper()
    device = Device(row)

    helper = cst.find(STAGE, "morvane-once", executable=True)
    if control == "syncs":
        # The helper with every sync of its own a no-op.
        text = open(helper).read()
        if "\nset -u\n" not in text:
            raise Fault("the helper no longer holds 'set -u', after which the control makes sync a no-op")
        text = text.replace("\nset -u\n", "\nset -u\nsync() { :; }\n", 1)
        helper = "/tmp/morvane-once.nosync"
        with open(helper, "w") as f:
            f.write(text)
    shim = "/kpc/fsync_fail_shim.so" if control == "shim" else None
    setup = RecordedSetup(STAGE, "mnt-prior", PRIOR_ROOT, helper, shim)
    originals = {cst.VOSTELS[0]: b"[vostel]\nName=first\n", cst.VOSTELS[1]: b"[vostel]\nName=second\n"}

    if records.recorded:
        # Started again: the recording as the first machine left it.
        k = kept()
        log = Log(LOG)
        runs = written_runs(log)
        recorded, reference, before = k["recorded"], k["reference"], k["seconds"]
        say("%s: started again, %d entries recorded, %d states judged before" % (
            name, len(log.entries), len(records.judged)))
    else:
        # The prior firmware's file system, and the disk before the run.
        device.lay_out(DATA)
        copy_disk(DATA, BASE)
        say("%s: laid out in %.1f s" % (name, time.time() - started))
        if stall_at == "record":
            stall()
        outcome, err, beside = record(device, setup, DATA, LOG, "kpc-log", DWELL)
        if outcome != "migrated":
            raise Fault("the recorded run: %s: %s" % (outcome, err.strip()))
        device.unmount()
        dm_remove("kpc-log")
        log = Log(LOG)
        runs = written_runs(log)
        recorded = digest_runs(DATA, runs, log.sectorsize)
        # The uninterrupted run's end, off the record.
        problem = device.mount(DATA)
        if problem:
            raise Fault(problem)
        try:
            reference = cst.uninterrupted(setup, beside)
        finally:
            device.unmount()
        before = 0
        keep({"recorded": recorded, "reference": reference, "seconds": time.time() - started})
        records.say("recorded")
        say("%s: recorded %d entries (%s) in %.1f s" % (
            name, len(log.entries), ", ".join("%s at %d" % (t, i) for i, t in log.marks()),
            time.time() - started))
    copy_disk(BASE, REPLAY)
    judge = Judge(setup, reference, originals)

    states = plan(log.entries, form["subsets"], True, seed)
    rng = random.Random(seed * 7919 + 1)
    second = set(rng.sample(range(len(states)), min(form["second"], len(states))))
    say("%s: %d states, cut again during the recovery of %s" % (name, len(states), ", ".join(map(str, sorted(second)))))
    result = {"fs": name, "control": control, "entries": len(log.entries),
              "flushes": sum(1 for e in log.entries if e.flags & FLUSH),
              "fua": sum(1 for e in log.entries if e.flags & FUA and not e.flags & FLUSH),
              "states": 0, "prefixes": 0, "subsets": 0, "booted": 0, "fsck": 0, "violations": 0,
              "second_states": 0, "second_fsck": 0, "second_violations": 0, "second_booted": 0,
              "examples": [], "fsck_examples": [], "resumed_at": None,
              "plan": hashlib.sha256(repr(([(e.sector, e.count, e.flags) for e in log.entries], states,
                                           sorted(second))).encode()).hexdigest()[:16]}
    judged = hashlib.sha256()
    # What this machine adds to the time of the ones before it.
    clock = [before, time.time()]

    def note(n, sub, where, complaint, faults, new):
        """Counts one state's verdict, and tells the host."""
        prefix = "second_" if sub is not None else ""
        result[prefix + "states"] += 1
        result[prefix + "booted"] += 1 if new else 0
        if complaint:
            result[prefix + "fsck"] += 1
            if len(result["fsck_examples"]) < 3:
                result["fsck_examples"].append(where + ": " + complaint)
        if faults:
            result[prefix + "violations"] += 1
            if len(result["examples"]) < 6:
                result["examples"].append(where + ": " + "; ".join(faults))
        judged.update(repr((n, sub, where, complaint, faults, new)).encode())

    def judge_one(n, sub, where, dev):
        complaint, faults, new, key = judge.state(device, dev)
        note(n, sub, where, complaint, faults, new)
        records.say("judged " + json.dumps({
            "n": n, "sub": sub, "where": where, "complaint": complaint, "faults": faults, "new": new,
            "key": key if new else None, "seconds": round(clock[0] + time.time() - clock[1], 1),
            "spent": {k: round(v, 1) for k, v in spent.items()}}))

    def judged_before(n, sub=None):
        """Whether the machines before this one judged the state; its
        verdict counted if so."""
        r = records.next(n, sub)
        if r is None:
            if result["resumed_at"] is None and records.recorded:
                result["resumed_at"] = describe_state(log, states[n])
            return False
        note(r["n"], r["sub"], r["where"], r["complaint"], r["faults"], r["new"])
        if r["new"] and r["key"]:
            judge.verdicts[r["key"]] = r["faults"]
        clock[0] = r["seconds"] - (time.time() - clock[1])
        spent.update(r["spent"])
        return True

    replay = Replay(log, REPLAY, cows[0], "kpc-state")
    # The check after the replay can tell: before it, the replay disk holds
    # other data where the log wrote.
    if digest_runs(REPLAY, runs, log.sectorsize) == recorded:
        raise Fault("the disk before the run already holds what the log wrote")
    for n, state in enumerate(states):
        result["prefixes" if state[0] == "prefix" else "subsets"] += 1
        where = describe_state(log, state)
        judged_subs = 0
        while n in second and judged_before(n, "any"):
            judged_subs += 1
        if judged_before(n):
            continue
        if stall_at == str(n):
            stall()
        with timed("replay"):
            snap = replay.open(state)
        if n in second:
            # A machine that stopped while it recorded this state's next
            # boot records it again; one that stopped later goes on with
            # the recording it left.
            again = n in records.recorded2
            if not again and judged_subs:
                raise Fault("states of a next boot were judged before it was recorded")
            cut_again(device, setup, judge_one, snap, cows, form, seed + n, n, where,
                      judged_subs if again else None, records, stall_at)
        judge_one(n, None, where, snap)
        with timed("replay"):
            replay.close_state()
        alive("%s: %d of %d states, %.0f s" % (name, n + 1, len(states), clock[0] + time.time() - clock[1]))
    # The whole log replayed must give the disk the run left, wherever the
    # log wrote: else the replay is not the kernel's order and data.
    replay.advance(len(log.entries))
    if digest_runs(REPLAY, runs, log.sectorsize) != recorded:
        raise Fault("the replay of the whole log differs from the recorded disk")
    result["replay_checked_sectors"] = sum(c for _, c in runs)
    replay.close()
    log.close()
    result["judged"] = judged.hexdigest()[:16]
    result["seconds"] = round(clock[0] + time.time() - clock[1])
    result["spent"] = {k: round(v) for k, v in sorted(spent.items())}
    print("kpc-result " + json.dumps(result), flush=True)


def cut_again(device, setup, judge_one, snap, cows, form, seed, n, where, judged_subs, records, stall_at):
    """Records the boot that follows state snap, from its mount on, and
    judges every point of it after a third, clean boot. With judged_subs,
    that boot is on LOG2 already, and its first judged_subs states judged."""
    if judged_subs is None:
        if stall_at == "%d.record2" % n:
            stall()
        with timed("recording"):
            rec = snapshot("kpc-boot2", snap, cows[1])
            try:
                record(device, setup, rec, LOG2, "kpc-log2", 0)
                device.unmount()
            finally:
                dm_remove("kpc-log2")
                dm_remove("kpc-boot2")
        records.say("recorded2 %d" % n)
        judged_subs = 0
    log = Log(LOG2)
    base = snapshot("kpc-base2", snap, cows[2])
    try:
        replay = Replay(log, base, cows[3], "kpc-state2")
        for sub, state in enumerate(plan(log.entries, form["second_subsets"], form["second_prefixes"], seed)):
            if sub < judged_subs:
                continue
            if stall_at == "%d.%d" % (n, sub):
                stall()
            with timed("replay"):
                s2 = replay.open(state)
            judge_one(n, sub, where + ", then " + describe_state(log, state), s2)
            alive("%s, cut again" % where)
            replay.close_state()
        replay.close()
    finally:
        log.close()
        dm_remove("kpc-base2")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - the host reads the reason from the console
        traceback.print_exc()
        print("kpc-error " + json.dumps(str(e)), flush=True)
