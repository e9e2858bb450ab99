# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""The dm-log-writes log: its entries in the order the disk acknowledged
them, each write's data applied to another disk, and digests of what the
writes left."""

import hashlib
import os
import struct

from kpc.base import Fault
from kpc.dm import drop_cache

SECTOR = 512
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
LOG_MAGIC = 0x6a736677736872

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


def step_of(log, k):
    """The step of the run whose mark last precedes entry k."""
    step = "mount"
    for index, text in log.marks():
        if index < k:
            step = text
    return step
