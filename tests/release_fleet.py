#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""release_fleet.py DIR: the dumps of one fleet at two releases, as a
release engineer surveys them: DIR/r1/ and DIR/r2/ hold SERIAL.tar.gz
dumps (DIR/r1.list and DIR/r2.list list them), and DIR/expected.json says
what the survey must find.

The second release has 337 dumps and 205 (kind, concern) groups: 197 of
them the names "Auto 1" to "Auto 197", each dropped in the same 6 dumps;
18 dumps do not load, 10 cannot be read (truncated or damaged archives),
and 2 are in a layout morvane does not know. Against the first, devices
gain a loss, lose one, change their output alone, change their status, and
come and go; expected.json names each with the sort of its change."""

import gzip
import io
import json
import os
import random
import sys
import tarfile

root = sys.argv[1]
rng = random.Random(35)
serials = rng.sample(range(0x00100, 0xFFFFF), 400)
keys = ["SN24A%05X" % s for s in serials]


def profiles(names, fps=25, extra=""):
    out = []
    for i, name in enumerate(names):
        out.append("[StreamProfile.S%d]\nName = %s\nDescription = \"stream %d\"\nParameters = fps=%d\n%s"
                   % (i, name, i, fps, extra if i == 0 else ""))
    return out


def prior(kind, fps=25):
    """The prior file of a device of this kind."""
    base = ["Day", "Night", "Mobile"]
    if kind == "clean":
        return "".join(profiles(base, fps))
    if kind == "quality":
        return "".join(profiles(base + ["Quality", "Quality"], fps))
    if kind == "quality3":
        return "".join(profiles(base + ["Quality"] * 4, fps))
    if kind == "auto":
        names = ["Auto %d" % n for n in range(1, 198)]
        return "".join(profiles(base + names + names, fps))
    if kind == "name":
        return "".join(profiles(base + ["Entrance camera, north side, overview for the night shift operators"], fps))
    if kind == "description":
        text = "".join(profiles(base, fps))
        return text + "[StreamProfile.L]\nName = Long\nDescription = %s\n" % ("d" * 140)
    if kind == "refused":
        return "".join(profiles(base, fps, '"#note" = set by support\n'))
    if kind == "utf8":
        return "".join(profiles(base, fps, 'Overlay = "caf\\xe9"\n'))
    if kind == "replaced":
        return "".join(profiles(base, fps, "Parameters = fps=1\n"))
    if kind == "broken":
        return '[StreamProfile.S0]\nName = "never closed\n'
    raise ValueError(kind)


def tar_gz(members):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz", compresslevel=6) as tar:
        for name, text in members:
            blob = text.encode("latin-1") if isinstance(text, str) else text
            info = tarfile.TarInfo(name)
            info.size = len(blob)
            info.mtime = 1798000000
            tar.addfile(info, io.BytesIO(blob))
    return data.getvalue()


def dump(kind, fps=25):
    """The bytes of a dump of this kind."""
    if kind == "two-devices":
        return tar_gz([("SN1/etc/dynamic/streamprofile.conf", prior("clean")),
                       ("SN2/etc/dynamic/streamprofile.conf", prior("clean"))])
    if kind == "elsewhere":
        return tar_gz([("backup/old/streamprofile.conf", prior("clean"))])
    if kind == "damaged":
        # A sound gzip stream of a tar whose second header does not add up.
        data = io.BytesIO()
        with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name in ("etc/dynamic/streamprofile.conf", "var/log/messages"):
                blob = prior("clean").encode()
                info = tarfile.TarInfo(name)
                info.size = len(blob)
                info.mtime = 1798000000
                tar.addfile(info, io.BytesIO(blob))
        raw = bytearray(data.getvalue())
        second = 512 + (len(prior("clean")) + 511) // 512 * 512
        raw[second:second + 4] = b"XXXX"
        return gzip.compress(bytes(raw), mtime=0)
    whole = tar_gz([("etc/dynamic/streamprofile.conf", prior("clean" if kind == "truncated" else kind, fps))])
    if kind == "truncated":
        return whole[:len(whole) * 6 // 10]
    return whole


# The second release: (kind, count), then the devices that changed.
r2_kinds = [("auto", 6), ("quality", 36), ("quality3", 1), ("name", 12), ("description", 8), ("refused", 5),
            ("utf8", 4), ("replaced", 3), ("two-devices", 1), ("elsewhere", 1), ("broken", 18), ("truncated", 5),
            ("damaged", 5)]
r2 = []
for kind, count in r2_kinds:
    r2 += [kind] * count
r2 += ["clean"] * (337 - len(r2))
# Which device is what in each release, and the change it makes.
r1 = list(r2)
changes = {}
positions = list(range(len(r2)))
clean = [i for i in positions if r2[i] == "clean"]
quality = [i for i in positions if r2[i] == "quality"]
name = [i for i in positions if r2[i] == "name"]
damaged = [i for i in positions if r2[i] == "damaged"]
fps1 = {}
# A loss added: clean before, a dropped Quality or a Name cut now.
for i in quality[:3]:
    r1[i] = "clean"
    changes[keys[i]] = "loss added"
r1[name[0]] = "clean"
changes[keys[name[0]]] = "loss added"
# A loss that grew: one Quality dropped before, three now.
q3 = r2.index("quality3")
r1[q3] = "quality"
changes[keys[q3]] = "loss grew"
# A loss gone: a dropped Quality before, clean now.
for i in clean[:3]:
    r1[i] = "quality"
    changes[keys[i]] = "loss gone"
# The output alone: another frame rate.
for i in clean[3:7]:
    fps1[i] = 30
    changes[keys[i]] = "output changed"
# The status: it migrated, and now its archive is damaged; it did not
# load, and now it does.
for i in damaged[:2]:
    changes[keys[i]] = "status"
    r1[i] = "clean"
for i in clean[7:8]:
    r1[i] = "broken"
    changes[keys[i]] = "status"
# Added (two of them with a loss) and gone.
added = clean[8:10] + quality[3:5]
for i in added:
    changes[keys[i]] = "added"
gone = list(range(337, 340))
for i in gone:
    changes[keys[i]] = "gone"

os.makedirs(os.path.join(root, "r1"), exist_ok=True)
os.makedirs(os.path.join(root, "r2"), exist_ok=True)
lists = {"r1": [], "r2": []}
for i, kind in enumerate(r2):
    path = os.path.join(root, "r2", keys[i] + ".tar.gz")
    with open(path, "wb") as f:
        f.write(dump(kind))
    lists["r2"].append(path)
    if i in added:
        continue
    path = os.path.join(root, "r1", keys[i] + ".tar.gz")
    with open(path, "wb") as f:
        f.write(dump(r1[i], fps1.get(i, 25)))
    lists["r1"].append(path)
for i in gone:
    path = os.path.join(root, "r1", keys[i] + ".tar.gz")
    with open(path, "wb") as f:
        f.write(dump("clean"))
    lists["r1"].append(path)
for release, paths in lists.items():
    with open(os.path.join(root, release + ".list"), "w") as f:
        f.write("".join(p + "\n" for p in paths))
expected = {
    "dumps": len(r2),
    "kinds": {key: r2[i] for i, key in enumerate(keys[:len(r2)])},
    "changes": changes,
    "auto": [keys[i] for i in positions if r2[i] == "auto"],
}
with open(os.path.join(root, "expected.json"), "w") as f:
    json.dump(expected, f, indent=1, sort_keys=True)
