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

With kpc.commits, the recorded run has a commit (syncfs) forced before
each call of the unit's processes that changes a file or a name
(commit_points_shim.c): every call boundary is then a flush in the log, and
the flush points are the states, those of a device that committed at that
moment. With kpc.failing, the unit runs last with its state directory on a
disk that fails, and must fail before morvane removes anything. The UBIFS
rows cut with UBI's own emulation instead (kpc/ubi.py).

The settings come from the kernel command line: kpc.fs (the row), kpc.form
(quick or full), kpc.seed, kpc.control (none, or the name of a faulty
version of the catalogue), kpc.commits and kpc.failing. The result is one
line, "kpc-result JSON", on the console.

A machine whose emulator stalls is started again by the host (kpc.resume):
the disk before the run, the log and what the recording left are on virtio
disks the host keeps, and each state judged is a line on the second serial
port, which the host hands back. The new machine counts those verdicts and
judges the rest, in the same order, on the same log with the same seed: the
states and verdicts are those of a machine that never stopped. The result
carries digests of both (plan, judged) to show it.
"""

import hashlib
import json
import os
import random
import sys
import time
import traceback

sys.path.insert(0, "/kpc")
import crash_states_test as cst  # noqa: E402
from kpc.base import Fault, alive, run, say, sectors, timed  # noqa: E402
from kpc.dm import dm, dm_remove, must_mount, snapshot, umount  # noqa: E402
from kpc.judge import ORIGINALS, ROWS, Device, Judge, RecordedSetup, Tally, copy_disk, new_result, record  # noqa: E402
from kpc.log import FLUSH, FUA, Log, digest_runs, written_runs  # noqa: E402
from kpc.planner import Replay, describe_state, plan  # noqa: E402
from kpc.records import Records, keep, kept, stall  # noqa: E402

# The device's disk and the logs are virtio disks; the replay disk and the
# states' copy-on-write stores are RAM disks (brd), so that a state's I/O
# never waits on an emulated device: under TCG on a loaded host a virtio
# completion now and then never arrives. The disk before the run is on a
# virtio disk the host keeps, for a machine started again.
DATA, LOG, LOG2, BASE = "/dev/vdb", "/dev/vdc", "/dev/vdd", "/dev/vde"
REPLAY = "/dev/ram4"
STAGE = "/kpc/stage"
PRIOR_ROOT = "/mnt/prior"
# How long the finish waits after morvane while the run is recorded: longer
# than ext4's journal commit interval (5 s), so that the kernel's own commit
# of what morvane left unsynced is in the record, as on a device where the
# finish starts late.
DWELL = 6

# quick: every prefix and flush point, two subsets an epoch, two states cut
# again, each at its flush points and one subset an epoch; with commits at
# every call, the flush points alone; on UBIFS, three cut points drawn with
# the seed. full: twelve subsets an epoch, six states cut again at every
# point of theirs; with commits, every prefix and two subsets an epoch, two
# states cut again; on UBIFS, every cut point.
FORMS = {
    "quick": {"subsets": 2, "prefixes": True, "second": 2, "second_prefixes": False, "second_subsets": 1,
              "commits": {"subsets": 0, "prefixes": False, "second": 0}, "ubi_states": 3},
    "full": {"subsets": 12, "prefixes": True, "second": 6, "second_prefixes": True, "second_subsets": 4,
             "commits": {"subsets": 2, "prefixes": True, "second": 2}, "ubi_states": None},
}


def unit_version(control):
    """The unit as the control has it: none, the build as it is; any other,
    the faulty version of the catalogue that the build made from the source
    (its morvane or its morvane-once), staged in /kpc/versions/CONTROL."""
    helper = cst.find(STAGE, "morvane-once", executable=True)
    morvane = None
    if control != "none":
        staged = "/kpc/versions/" + control
        for program in ("morvane-once", "morvane"):
            if os.access(staged + "/" + program, os.X_OK):
                if program == "morvane":
                    morvane = staged + "/" + program
                else:
                    helper = staged + "/" + program
                break
        else:
            raise Fault("no faulty version %r staged in %s" % (control, staged))
    return RecordedSetup(STAGE, "mnt-prior", PRIOR_ROOT, helper, morvane=morvane)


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
    commits = args.get("kpc.commits")
    started = time.time()
    if row.fstype == "ubifs":
        from kpc.ubi import ubifs_row
        return ubifs_row(name, row, form, seed, control, records, stall_at, unit_version(control))
    for module in ["dm-log-writes", "dm-snapshot", "dm-flakey", "overlay", row.fstype]:
        run(["modprobe", module])
    # Six RAM disks the size of the device's: four copy-on-write stores,
    # the replay disk, and a state directory's disk that fails.
    run(["modprobe", "brd", "rd_nr=6", "rd_size=%d" % (sectors(DATA) // 2)])
    cows = ["/dev/ram%d" % i for i in range(4)]
    device = Device(row)
    setup = unit_version(control)
    originals = ORIGINALS
    # With commits, the recorded run has a commit forced before each call
    # of the unit's processes that changes a file or a name: each boundary
    # is a flush point, and those are its states.
    # kpc.commits=journal: the journal's own commit, not syncfs
    # (commit_points_shim.c), on the one file system under /var/lib.
    preload = None
    if commits == "1":
        preload = {"LD_PRELOAD": "/kpc/commit_points.so", "MORVANE_COMMIT_AT": "/etc:/var/lib"}
    elif commits == "journal":
        preload = {"LD_PRELOAD": "/kpc/commit_points.so", "MORVANE_COMMIT_AT": "/var/lib",
                   "MORVANE_COMMIT_HOW": "journal"}
    if commits:
        form = dict(form, **form["commits"])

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
        outcome, err, beside = record(device, setup, DATA, LOG, "kpc-log", DWELL, preload)
        if outcome != "migrated":
            raise Fault("the recorded run: %s: %s" % (outcome, err.strip()))
        device.unmount()
        dm_remove("kpc-log")
        log = Log(LOG)
        runs = written_runs(log)
        recorded = digest_runs(DATA, runs, log.sectorsize)
        # The uninterrupted run's end, off the record.
        reference = device.reference(DATA, setup, beside)
        before = 0
        keep({"recorded": recorded, "reference": reference, "seconds": time.time() - started})
        records.say("recorded")
        say("%s: recorded %d entries (%s) in %.1f s" % (
            name, len(log.entries), ", ".join("%s at %d" % (t, i) for i, t in log.marks()),
            time.time() - started))
    copy_disk(BASE, REPLAY)
    judge = Judge(setup, reference, originals)

    states = plan(log.entries, form["subsets"], form["prefixes"], seed)
    rng = random.Random(seed * 7919 + 1)
    second = set(rng.sample(range(len(states)), min(form["second"], len(states))))
    say("%s: %d states, cut again during the recovery of %s" % (name, len(states), ", ".join(map(str, sorted(second)))))
    result = new_result(name, control, before)
    result.update({"entries": len(log.entries), "flushes": sum(1 for e in log.entries if e.flags & FLUSH),
                   "fua": sum(1 for e in log.entries if e.flags & FUA and not e.flags & FLUSH),
                   "commits": commits, "failing": None,
                   "plan": hashlib.sha256(repr(([(e.sector, e.count, e.flags) for e in log.entries], states,
                                                sorted(second))).encode()).hexdigest()[:16]})
    tally = Tally(name, records, judge, device, result)
    judge_one = tally.judge_one

    def judged_before(n, sub=None):
        return tally.judged_before(n, sub, lambda: describe_state(log, states[n]))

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
        alive("%s: %d of %d states, %.0f s" % (name, n + 1, len(states), tally.seconds()))
    # The whole log replayed must give the disk the run left, wherever the
    # log wrote: else the replay is not the kernel's order and data.
    replay.advance(len(log.entries))
    if digest_runs(REPLAY, runs, log.sectorsize) != recorded:
        raise Fault("the replay of the whole log differs from the recorded disk")
    result["replay_checked_sectors"] = sum(c for _, c in runs)
    replay.close()
    log.close()
    if args.get("kpc.failing") == "1":
        with timed("failing"):
            result["failing"] = failing_state_dir(device, setup)
    tally.finish()


def failing_state_dir(device, setup):
    """The unit with its state directory on a disk that fails: one that
    fails every write (dm-flakey, error_writes) and one that fails every
    I/O (dm-error), from the unit's start. Each must fail the unit (the
    helper's exit 255, a <3> line) before morvane removes anything: the
    vostel files as they were, the output not written. What each gave,
    and "" if it held."""
    disk = "/dev/ram5"
    size = sectors(disk)
    cases = {}
    for case, target, params in (("dm-flakey error_writes", "flakey", "%s 0 0 1 1 error_writes" % disk),
                                 ("dm-error", "error", "")):
        device.lay_out(DATA)
        run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", disk])
        problem = device.mount(DATA)
        if problem:
            raise Fault(problem)
        linear = "kpc-statedir"
        dev = dm().create(linear, size, "linear", "%s 0" % disk)
        try:
            umount_var_lib(device, dev)
            before = cst.real_snapshot()
            dm().replace(linear, size, target, params)
            outcome, err, _ = cst.boot(setup)
            after = cst.real_snapshot()
            faults = []
            if outcome != "failed":
                faults.append("the unit %s" % outcome)
            if "<3>" not in err:
                faults.append("no <3> line")
            files, was = cst.files_of(after), cst.files_of(before)
            for v in cst.VOSTELS:
                if files.get(v) != ORIGINALS[v]:
                    faults.append("%s removed or changed" % v)
            if files.get(cst.OUTPUT) != was.get(cst.OUTPUT):
                faults.append("the output written")
            cases[case] = "; ".join(faults) + (": " + err.strip()[-300:] if faults else "")
            say("failing state directory, %s: %s" % (case, cases[case] or "the unit failed, nothing removed"))
        finally:
            for target_dir in ("/var/lib", "/etc", "/device"):
                try:
                    umount(target_dir)
                except Fault:
                    run(["umount", "-l", target_dir], check=False)
            dm_remove(linear)
    return cases


def umount_var_lib(device, dev):
    """/var/lib on dev, a new ext4, in place of the device's own."""
    umount("/var/lib")
    must_mount(dev, "/var/lib", "ext4")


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
