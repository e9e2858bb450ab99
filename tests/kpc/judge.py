# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""The device's file system and the judgement of a state: mounted as the
device mounts it (the kernel's own journal or log recovery runs), checked
with the row's fsck in its read-only mode, and booted: the unit's sequence
runs on the file system as recovered, and the crash-state test's judgement
applies. And the recorded run itself."""

import hashlib
import json
import os
import re
import time

import crash_states_test as cst
from kpc.base import Fault, run, spent, timed
from kpc.dm import MS_BIND, dm_remove, log_writes, mark, mount, must_mount, umount

DEVICE = "/device"
# The vostel files as the prior firmware left them (Device.lay_out).
ORIGINALS = {cst.VOSTELS[0]: b"[vostel]\nName=first\n", cst.VOSTELS[1]: b"[vostel]\nName=second\n"}
FIRMWARE_ETC = "/kpc/firmware-etc"


class Row:
    """preen: the device's own recovery at boot, run on the file system
    before it is mounted, where the kernel's mount recovers nothing (ext4
    without a journal)."""

    def __init__(self, fstype, mkfs, fsck, options="", overlay=False, preen=None):
        self.fstype, self.mkfs, self.fsck, self.options, self.overlay = fstype, mkfs, fsck, options, overlay
        self.preen = preen


_EXT4 = (["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], ["e2fsck", "-f", "-n"])
ROWS = {
    "ext4": Row("ext4", *_EXT4),
    "ext4-journal": Row("ext4", *_EXT4, "data=journal"),
    "f2fs": Row("f2fs", ["mkfs.f2fs", "-q", "-f", "-t", "0"], ["fsck.f2fs", "-f", "--dry-run"]),
    "btrfs": Row("btrfs", ["mkfs.btrfs", "-q", "-f", "-K"], ["btrfs", "check", "--readonly"]),
    "xfs": Row("xfs", ["mkfs.xfs", "-q", "-f", "-K"], ["xfs_repair", "-n"]),
    "overlay": Row("ext4", *_EXT4, overlay=True),
    # No journal, as on many embedded devices: the boot checks the file
    # system with e2fsck -p before it mounts it, and where that leaves
    # errors, repairs with -y, as a device that must come up unattended.
    "ext4-nojournal": Row("ext4", _EXT4[0] + ["-O", "^has_journal"], _EXT4[1],
                          preen=[["e2fsck", "-p"], ["e2fsck", "-f", "-y"]]),
    # UBIFS has no fsck: its own recovery at mount is all there is.
    "ubifs": Row("ubifs", None, None),
    "ubifs-none": Row("ubifs", None, None, "compr=none"),
}

# The fsck complaints a state may have without failing its row: (row,
# pattern in the complaint, why it is no fault of the file system's
# recovery). Any other complaint fails the row.
FSCK_ALLOWED = [
    ("ext4-nojournal", r"^e2fsck -p repaired \(exit [12]\)",
     "without a journal a cut leaves counts and bitmaps behind; the boot's e2fsck -p repairs them, and e2fsck "
     "-f -n finds the repaired file system clean"),
    ("ext4-nojournal", r"(?s)^e2fsck -p left errors \(exit 4\).*; e2fsck -f -y repaired \(exit [12]\)",
     "without a journal a cut can leave what e2fsck -p will not repair unattended; e2fsck -f -y repairs it, "
     "and e2fsck -f -n finds the repaired file system clean"),
]


def preen(row, dev):
    """The boot's own repair of dev, where the row has one: None if it
    found nothing; else what it did, as the state's fsck complaint. The
    first command is the boot's; each next one runs only if the one before
    left errors (exit 4 or more), as a device that must come up unattended
    goes on to repair. Exit 1 and 2 are errors corrected (2: reboot, which
    the next mount is)."""
    said = []
    for command in row.preen or []:
        status, out = run(command + [dev], check=False)
        if status == 0 and not said:
            return None
        said.append("%s %s (exit %d): %s" % (" ".join(command), "repaired" if status in (1, 2) else "left errors",
                                             status, out.strip()[-300:]))
        if status < 4:
            break
    return "; ".join(said) or None


def fsck_allowed(row_name, complaint):
    """The reason a complaint is allowed, or None."""
    for row, pattern, reason in FSCK_ALLOWED:
        if row == row_name and re.search(pattern, complaint):
            return reason
    return None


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

    def reference(self, dev, setup, beside):
        """What the states are judged against: the uninterrupted run's end,
        on dev, mounted again."""
        problem = self.mount(dev)
        if problem:
            raise Fault(problem)
        try:
            return cst.uninterrupted(setup, beside)
        finally:
            self.unmount()
    def lay_out(self, dev, fresh=True):
        """The file system as the prior firmware left it: its vostel files,
        the service's directory with a user's file (under the overlay, the
        firmware's own, with its default output), and an empty /var/lib.
        Without fresh, dev holds a new file system already."""
        if fresh:
            run(self.row.mkfs + [dev])
        must_mount(dev, DEVICE, self.row.fstype, self.row.options)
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
        for vostel, text in ORIGINALS.items():
            with open(etc + vostel[len("/etc"):], "wb") as f:
                f.write(text)
        umount(DEVICE)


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
        with timed("fsck"):
            preened = preen(device.row, dev)
        with timed("mount"):
            problem = device.mount(dev)
            if problem is None:
                try:
                    s = cst.real_snapshot()
                except OSError as e:
                    problem = "its files cannot be read: %s" % e
                device.unmount()
        complaint = None
        if device.row.fsck:
            with timed("fsck"):
                status, out = run(device.row.fsck + [dev], check=False)
            if status != 0 or "[Fail]" in out:
                complaint = "%s exited %d: %s" % (device.row.fsck[0], status, out.strip()[-400:])
        # A preen's repair is the state's complaint only while the check
        # after it finds the file system clean.
        if preened:
            complaint = preened if complaint is None else "after %s: %s" % (preened, complaint)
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


class RecordedSetup(cst.Setup):
    """The unit as it runs, with a mark in the log before each step, and a
    wait before the finish. While preload is set (the recorded run's), each
    of the unit's processes has it preloaded too."""

    on_step = None
    preload = None

    def command(self, words):
        if self.on_step:
            self.on_step(words)
        return super().command(words)

    def environment(self, words, result):
        env = super().environment(words, result)
        if self.preload:
            env.update(self.preload)
        return env


def record(device, setup, dev, log, name, dwell, preload=None):
    """Runs one boot of the unit on dev under dm-log-writes into log, and
    leaves it mounted: its outcome, stderr, and the files beside the output
    before it. preload: the environment that preloads a library into each
    of the unit's processes in this boot."""
    logged = log_writes(name, dev, log)
    mark(name, "mount")
    # The boot's own repair before its mount, in the record as on the device.
    preened = preen(device.row, logged)
    if preened and " left errors " in preened.rsplit(";", 1)[-1]:
        dm_remove(name)
        raise Fault("the recorded boot: " + preened)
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

    setup.on_step, setup.preload = on_step, preload
    try:
        outcome, err, _ = cst.boot(setup)
        mark(name, "end")
    except BaseException:
        device.unmount()
        dm_remove(name)
        raise
    finally:
        setup.on_step = setup.preload = None
    return outcome, err, beside


def copy_disk(src, dst):
    run(["dd", "if=" + src, "of=" + dst, "bs=1M", "iflag=direct", "oflag=direct", "status=none"])


def new_result(name, control, before):
    """A row's result as the host reads it, before any state is judged.
    before: the seconds the machines before this one spent."""
    return {"fs": name, "control": control, "states": 0, "prefixes": 0, "subsets": 0, "booted": 0, "fsck": 0,
            "violations": 0, "second_states": 0, "second_fsck": 0, "second_violations": 0, "second_booted": 0,
            "examples": [], "fsck_examples": [], "fsck_allowed": {}, "resumed_at": None, "before": before,
            "entries": 0, "flushes": 0, "fua": 0, "commits": False, "failing": None, "plan": ""}


class Tally:
    """Counts each state's verdict into the result, tells the host of it,
    and takes up those of the machines before this one."""

    def __init__(self, name, records, judge, device, result):
        self.name, self.records, self.judge, self.device, self.result = name, records, judge, device, result
        self.judged = hashlib.sha256()
        # What this machine adds to the time of the ones before it.
        self.clock = [result["before"], time.time()]

    def seconds(self):
        return self.clock[0] + time.time() - self.clock[1]

    def note(self, n, sub, where, complaint, faults, new):
        result = self.result
        prefix = "second_" if sub is not None else ""
        result[prefix + "states"] += 1
        result[prefix + "booted"] += 1 if new else 0
        if complaint:
            result[prefix + "fsck"] += 1
            reason = fsck_allowed(self.name, complaint)
            if reason:
                result["fsck_allowed"][reason] = result["fsck_allowed"].get(reason, 0) + 1
            elif len(result["fsck_examples"]) < 3:
                result["fsck_examples"].append(where + ": " + complaint)
        if faults:
            result[prefix + "violations"] += 1
            if len(result["examples"]) < 6:
                # What a repair before the mount did, which may be why.
                repaired = " (fsck: %s)" % complaint.replace("\n", " | ")[-360:] if complaint else ""
                result["examples"].append(where + ": " + "; ".join(faults) + repaired)
        self.judged.update(repr((n, sub, where, complaint, faults, new)).encode())

    def judge_one(self, n, sub, where, dev):
        complaint, faults, new, key = self.judge.state(self.device, dev)
        self.note(n, sub, where, complaint, faults, new)
        self.records.say("judged " + json.dumps({
            "n": n, "sub": sub, "where": where, "complaint": complaint, "faults": faults, "new": new,
            "key": key if new else None, "seconds": round(self.seconds(), 1),
            "spent": {k: round(v, 1) for k, v in spent.items()}}))

    def judged_before(self, n, sub, where):
        """Whether the machines before this one judged the state; its
        verdict counted if so. where() describes it, for the first state
        this machine judges itself."""
        r = self.records.next(n, sub)
        if r is None:
            if self.result["resumed_at"] is None and self.records.recorded:
                self.result["resumed_at"] = where()
            return False
        self.note(r["n"], r["sub"], r["where"], r["complaint"], r["faults"], r["new"])
        if r["new"] and r["key"]:
            self.judge.verdicts[r["key"]] = r["faults"]
        self.clock[0] = r["seconds"] - (time.time() - self.clock[1])
        spent.update(r["spent"])
        return True

    def finish(self):
        """The result line on the console."""
        result = self.result
        result["judged"] = self.judged.hexdigest()[:16]
        result["seconds"] = round(self.seconds())
        result["spent"] = {k: round(v) for k, v in sorted(spent.items())}
        print("kpc-result " + json.dumps(result), flush=True)
