# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""What every part of the machine's program uses."""

import os
import subprocess
import time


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


def run(cmd, check=True, env=None):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = p.stdout.decode("utf-8", "replace")
    if check and p.returncode != 0:
        raise Fault("%s exited %d: %s" % (" ".join(cmd), p.returncode, out.strip()[-600:]))
    return p.returncode, out


def sectors(dev):
    return int(open("/sys/class/block/%s/size" % os.path.basename(os.path.realpath(dev))).read())
