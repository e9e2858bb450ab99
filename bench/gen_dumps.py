#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""gen_dumps.py DIR N SEED: N configuration dumps for the survey's benchmark,
as DIR/dumps/dump-NNNNN.tar.gz (a whole root each, etc/dynamic inside) and
the same trees unpacked in DIR/trees/, with a list of each in DIR/dumps.list
and DIR/trees.list. Each holds 1 to 50 profiles; a realistic share of them
repeat a Name, hold a Name or Description over its limit, a key that would
not read back, a value that is not UTF-8, or does not load at all."""
import io
import os
import random
import sys
import tarfile


def prior_text(rng):
    if rng.random() < 0.005:
        return b'[StreamProfile.S0]\nName = "never closed\n'
    out = []
    for p in range(rng.randint(1, 50)):
        name = "Profile %d" % p
        r = rng.random()
        if r < 0.05:
            name = "Quality"
        elif r < 0.08:
            name = "Entrance camera, north side, overview for the night shift operators %d" % p
        out.append("[StreamProfile.S%d]\nName = %s\n" % (p, name))
        out.append('Description = "stream %d of the camera"\n' % p)
        out.append("Parameters = resolution=1920x1080&fps=%d\n" % (p % 30 + 1))
        if rng.random() < 0.01:
            out.append('"#note" = set by support\n')
        if rng.random() < 0.01:
            out.append('Overlay = "caf\\xe9"\n')
    return "".join(out).encode()


def main():
    root, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    os.makedirs(os.path.join(root, "dumps"), exist_ok=True)
    with open(os.path.join(root, "dumps.list"), "w") as dumps, open(os.path.join(root, "trees.list"), "w") as trees:
        for i in range(n):
            text = prior_text(rng)
            name = "dump-%05d" % i
            archive = os.path.join(root, "dumps", name + ".tar.gz")
            with tarfile.open(archive, "w:gz", compresslevel=6) as tar:
                info = tarfile.TarInfo("etc/dynamic/streamprofile.conf")
                info.size = len(text)
                tar.addfile(info, io.BytesIO(text))
            tree = os.path.join(root, "trees", name, "etc", "dynamic")
            os.makedirs(tree, exist_ok=True)
            with open(os.path.join(tree, "streamprofile.conf"), "wb") as f:
                f.write(text)
            dumps.write(archive + "\n")
            trees.write(os.path.join(root, "trees", name) + "\n")


main()
