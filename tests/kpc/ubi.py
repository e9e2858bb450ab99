# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""The UBIFS row: the device's file system on UBIFS over simulated NAND
(nandsim), cut by UBI's own power-cut emulation.

UBI counts the erase-counter and volume-identifier header writes, and with
tst_emulate_power_cut set and its _min and _max both N, the write after
the Nth fails and the device turns read-only, as if the power went
there: nothing of what UBIFS still holds in its write buffer reaches the
flash. For each N: a fresh NAND, the prior firmware's file system laid out
on it, the cut armed, the unit's whole sequence run, UBI detached and
attached again, and the state judged as the other rows' are when UBIFS's
recovery has run on its mount. An uncut run, its header writes counted by
a kprobe on each writer, gives the uninterrupted end and the range of N."""

import os
import random
import time

import crash_states_test as cst
from kpc.base import Fault, alive, run, say, timed
from kpc.dm import mount, umount
from kpc.judge import ORIGINALS, Device, Judge, Tally, new_result
from kpc.records import keep, kept, stall

VOLUME = "ubi0:kpc"
DEBUG = "/sys/kernel/debug/ubi/ubi0"
TRACING = "/sys/kernel/tracing"
# 512-byte pages, 16 KiB erase blocks, 2,048 of them: 32 MiB. Only a header
# write is a cut point, one at each erase block UBIFS takes up: small
# blocks make many of them (with 128 KiB ones a run writes two to nine).
NANDSIM = ["nandsim", "first_id_byte=0x20", "second_id_byte=0x75"]
WRITERS = ("ubi_io_write_ec_hdr", "ubi_io_write_vid_hdr")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def detach():
    run(["ubidetach", "-m", "0"], check=False)


def fresh_flash():
    """A new, empty NAND, UBI on it and one volume filling it."""
    detach()
    run(["rmmod", "nandsim"], check=False)
    run(["modprobe"] + NANDSIM)
    run(["ubiattach", "-m", "0", "-d", "0"])
    run(["ubimkvol", "/dev/ubi0", "-N", "kpc", "-m"])


def attach_again():
    """UBI detached and attached on the same NAND: what the next boot sees."""
    detach()
    run(["ubiattach", "-m", "0", "-d", "0"])


def arm(n):
    write(DEBUG + "/tst_emulate_power_cut_min", "%d\n" % n)
    write(DEBUG + "/tst_emulate_power_cut_max", "%d\n" % n)
    write(DEBUG + "/tst_emulate_power_cut", "3\n")


class HeaderCount:
    """Counts UBI's header writes with a kprobe on each writer."""

    def __init__(self):
        if not os.path.isdir(TRACING + "/events"):
            problem = mount("tracefs", TRACING, "tracefs")
            if problem:
                raise Fault(problem)
        write(TRACING + "/kprobe_events", "".join("p:kpc/w%d %s\n" % (i, f) for i, f in enumerate(WRITERS)))
        write(TRACING + "/events/kpc/enable", "1\n")

    def start(self):
        write(TRACING + "/trace", "")

    def count(self):
        return sum(1 for line in open(TRACING + "/trace") if ": w0: (" in line or ": w1: (" in line)


class Kmsg:
    """The kernel's messages since the last look."""

    def __init__(self):
        self.fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
        os.lseek(self.fd, 0, os.SEEK_END)

    def read(self):
        lines = []
        while True:
            try:
                lines.append(os.read(self.fd, 8192).decode("utf-8", "replace"))
            except BlockingIOError:
                return "".join(lines)
            except OSError:
                continue  # a message overwritten before it was read


def ubifs_row(name, row, form, seed, control, records, stall_at, setup):
    for module in ["ubi", "ubifs", "overlay"]:
        run(["modprobe", module])
    if not os.path.isdir("/sys/kernel/debug/ubi"):
        problem = mount("debugfs", "/sys/kernel/debug", "debugfs")
        if problem:
            raise Fault(problem)
    started = time.time()
    device = Device(row)
    kmsg = Kmsg()
    if records.recorded:
        k = kept()
        reference, writes, before = k["reference"], k["writes"], k["seconds"]
        say("%s: started again, %d states judged before" % (name, len(records.judged)))
    else:
        counter = HeaderCount()
        fresh_flash()
        device.lay_out(VOLUME, fresh=False)
        say("%s: laid out in %.1f s" % (name, time.time() - started))
        if stall_at == "record":
            stall()
        counter.start()
        problem = device.mount(VOLUME)
        if problem:
            raise Fault(problem)
        beside = cst.beside_output()
        outcome, err, _ = cst.boot(setup)
        device.unmount()
        writes = counter.count()
        if outcome != "migrated":
            raise Fault("the uncut run: %s: %s" % (outcome, err.strip()))
        reference = device.reference(VOLUME, setup, beside)
        before = 0
        keep({"reference": reference, "writes": writes, "seconds": time.time() - started})
        records.say("recorded")
        say("%s: the uncut run writes %d headers, in %.1f s" % (name, writes, time.time() - started))
    if writes < 2:
        raise Fault("the uncut run wrote %d UBI headers: no point to cut at" % writes)
    # N = 1 .. writes - 1 cut within the run (the write after the Nth
    # fails); the full form takes every one.
    points = list(range(1, writes))
    if form["ubi_states"]:
        points = sorted(random.Random(seed).sample(points, min(form["ubi_states"], len(points))))
    judge = Judge(setup, reference, ORIGINALS)
    result = new_result(name, control, before)
    result.update({"entries": writes, "plan": ",".join(map(str, points)), "cut": 0})
    tally = Tally(name, records, judge, device, result)
    say("%s: %d states: header writes %s" % (name, len(points), result["plan"]))
    for n, at in enumerate(points):
        where = "cut after header write %d of %d" % (at, writes)
        result["prefixes"] += 1
        if tally.judged_before(n, None, lambda: where):
            continue
        if stall_at == str(n):
            stall()
        with timed("cut run"):
            fresh_flash()
            device.lay_out(VOLUME, fresh=False)
            arm(at)
            kmsg.read()
            problem = device.mount(VOLUME)
            if problem:
                raise Fault("the cut run cannot mount: " + problem)
            cst.boot(setup)
            for target in ("/var/lib", "/etc", "/device"):
                try:
                    umount(target)
                except Fault:
                    run(["umount", "-l", target], check=False)
            if "emulating a power cut" in kmsg.read():
                result["cut"] += 1
            else:
                where += " (no cut: the run wrote fewer headers)"
            attach_again()
        tally.judge_one(n, None, where, VOLUME)
        alive("%s: %d of %d states, %.0f s" % (name, n + 1, len(points), tally.seconds()))
    detach()
    tally.finish()
