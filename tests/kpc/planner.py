# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""Which states of a log to replay, and a replay disk that walks them.

A state is ("prefix", k), the first k entries of the log, or ("subset", k,
[indices]), the first k entries and some writes of the flush epoch that
starts at k: the disk may have kept any subset of the writes since the last
flush, as CrashMonkey has it. A FUA write is on the disk once logged, so a
subset keeps every FUA write before its cut."""

import os
import random

from kpc.dm import dm_remove, drop_cache, snapshot
from kpc.log import FLUSH, FUA, step_of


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
