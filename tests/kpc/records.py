# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""The serial protocol with the host, for a machine started again.

The host keeps the second serial port's lines (the kernel's messages are on
the first, and never break into one): "recorded" when the recording is
kept, "recorded2 N" when state N's next boot is recorded, and "judged JSON"
for each state judged. A machine started again gets them back on RESUME and
goes on from the first state they lack; what the recording left (its digest
and the uninterrupted run's end) is on KEEP. Both are virtio disks the host
keeps."""

import hashlib
import json
import os
import pickle
import struct
import termios
import time
import tty

from kpc.base import Fault
from kpc.dm import drop_cache

KEEP, RESUME = "/dev/vdf", "/dev/vdg"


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
