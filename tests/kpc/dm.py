# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""Device mapper through libdevmapper, and mount(2).

Spawning a program costs a tenth of a second under TCG, and a state takes a
dozen device-mapper and mount calls: they go through libdevmapper and
mount(2) directly."""

import ctypes
import errno
import fcntl
import os
import time

from kpc.base import Fault, sectors


class _Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int) for n in ("exists", "suspended", "live_table", "inactive_table", "open_count",
                                             "event_nr", "major", "minor", "read_only", "target_count",
                                             "deferred_remove", "internal_suspend")]


class DeviceMapper:
    CREATE, RELOAD, REMOVE, RESUME, INFO, TARGET_MSG = 0, 1, 2, 5, 6, 17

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

    def replace(self, name, size, target, params):
        """Swaps a live device's table for another: the kernel suspends it
        (file systems on it frozen, their writes flushed), swaps, resumes."""
        err, _ = self._run(self.RELOAD, name, lambda t: self.lib.dm_task_add_target(
            t, 0, size, target.encode(), params.encode()))
        if not err:
            err, _ = self._run(self.RESUME, name)
        if err:
            raise Fault("cannot load %s into %s: %s" % (target, name, os.strerror(err)))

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


_dm = []


def dm():
    if not _dm:
        _dm.append(DeviceMapper())
    return _dm[0]


def dm_remove(name):
    dm().remove(name)


def snapshot(name, origin, cow):
    """A writable view of origin whose changes go to cow, origin untouched."""
    return dm().create(name, sectors(origin), "snapshot", "%s %s N 8" % (origin, cow))


def log_writes(name, dev, log):
    return dm().create(name, sectors(dev), "log-writes", "%s %s" % (dev, log))


def mark(name, text):
    dm().message(name, "mark " + text)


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
