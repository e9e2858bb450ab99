#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""archive_oracle.py SURVEY PREVIEW WORK [--seed S] [--count N] [--jobs J]
[--keep DIR] [--only I,J,...]

The survey's reading of archives against real extraction. From the seed, it
makes COUNT archives of every shape the survey takes: tar (ustar, pax, GNU),
cpio (newc, odc, crc) and zip (stored, deflated), each plain or compressed
with gzip, bzip2, xz, lzma, zstd, lz4 or compress; nested up to one past the
budget; hard link sets with the data on their first, middle or last name;
symbolic links relative, absolute, in chains, in loops, to a directory,
leading out of the dump, on the way to the prior file or at it; damage in a
header, in the data or at the end, truncation at any byte; empty files.

Each is unpacked by programs that share nothing with libarchive (gzip,
bzip2, xz, zstd, lz4, then GNU tar, GNU cpio or Info-ZIP unzip) below WORK,
which the caller makes a private tmpfs. morvane-preview's judgement of the
tree unpacked is what the survey must say of the archive: the same status,
findings and output. Where a program refuses the archive, the survey's
line must fail --fail-on=loss. The survey may refuse more than the programs
do only for the reasons in REFUSALS, each documented in morvane-survey(1).

Each archive is made from its own seed (SEED, index), so that --only
remakes one. Mismatches are printed, and with --keep copied there with a
note. Exit 0 when there are none, 1 otherwise."""

import argparse
import bz2
import concurrent.futures
import gzip
import io
import json
import lzma
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import zipfile

NESTING_BUDGET = 3  # archives nested, as include/archive_tree.h declares it

# Where the survey refuses an archive that the programs unpack, by its
# error: each a documented refusal, and each fails the gate.
REFUSALS = [
    (re.compile(r"^empty file$"), "an empty file, which tar takes for an empty archive"),
    (re.compile(r"over its budget of archives nested"), "archives nested past the budget"),
    (re.compile(r"^(damaged|truncated) gzip"), "a gzip stream damaged past the archive's end"),
    (re.compile(r"(check|CRC|crc|checksum|Truncated|truncated|Damaged|damaged|corrupt|premature)"),
     "a compressed stream whose check fails, or that ends early, past the archive's end"),
    (re.compile(r"^damaged archive: the header of member"), "a header that GNU cpio reads past with a warning"),
    (re.compile(r"^ZIP |^Inconsistent "), "a zip member whose own header disagrees with the central directory"),
    (re.compile(r"^Zip file with oversized link entry"), "a zip link of a size libarchive takes for no link's"),
]

PROFILES = {
    "ok": b"[StreamProfile.S0]\nName = Day\nDescription = daylight\n[StreamProfile.S1]\nName = Night\n",
    "dup": b"[StreamProfile.S0]\nName = Quality\n[StreamProfile.S1]\nName = Quality\n[StreamProfile.S2]\nName = Low\n",
    "cut": b"[StreamProfile.S0]\nName = " + b"N" * 80 + b"\nDescription = " + b"d" * 140 + b"\n",
    "bad": b'[StreamProfile.S0]\nName = "never closed\n',
    "empty": b"",
}
PRIOR = "etc/dynamic/streamprofile.conf"

SHAPES = ["plain", "plain", "hardlink", "sym-rel", "sym-abs", "sym-chain", "sym-loop", "sym-dir", "sym-leave-abs",
          "sym-leave-rel", "sym-at-file", "sym-at-file-abs", "sym-dangling", "no-prior", "empty-archive"]
FORMATS = ["ustar", "pax", "gnu", "newc", "odc", "crc", "zip-stored", "zip-deflated"]
COMPRESSIONS = ["none", "gz", "bz2", "xz", "lzma", "zst", "lz4", "Z"]
DAMAGES = ["none"] * 6 + ["header", "data", "trailer", "truncate"]

SUFFIX = {"ustar": "tar", "pax": "tar", "gnu": "tar", "newc": "cpio", "odc": "cpio", "crc": "cpio",
          "zip-stored": "zip", "zip-deflated": "zip"}


# ---- Trees: each entry (path, kind, payload): kind "f" a file (payload its
# bytes), "l" a symbolic link (its target), "h" a hard link set (a list of
# names and the bytes). No member lies below a link, so that no unpacking
# writes through one.

def tree_of(shape, rng):
    prior = PROFILES[rng.choice(list(PROFILES))]
    other = [("usr/bin/tool", "f", b"#!/bin/sh\n"), ("etc/hostname", "f", b"camera\n")]
    if shape in ("plain", "empty-archive"):
        return other + [(PRIOR, "f", prior)]
    if shape == "hardlink":
        names = [PRIOR, "data/copy-a", "data/copy-b"][: rng.choice([2, 3])]
        rng.shuffle(names)
        return other + [("", "h", (names, prior))]
    if shape == "sym-rel":
        return other + [("etc/dynamic", "l", "../data/dyn"), ("data/dyn/streamprofile.conf", "f", prior)]
    if shape == "sym-abs":
        return other + [("etc/dynamic", "l", "/data/dyn"), ("data/dyn/streamprofile.conf", "f", prior)]
    if shape == "sym-chain":
        return other + [("etc/dynamic", "l", "../l1"), ("l1", "l", "l2"), ("l2", "l", "data/dyn"),
                        ("data/dyn/streamprofile.conf", "f", prior)]
    if shape == "sym-loop":
        return other + [("etc/dynamic", "l", "dynamic2"), ("etc/dynamic2", "l", "dynamic")]
    if shape == "sym-dir":
        return other[:1] + [("etc", "l", "data/etc"), ("data/etc/dynamic/streamprofile.conf", "f", prior)]
    if shape == "sym-leave-abs":
        return other + [("etc/dynamic", "l", "/mnt/flash/dynamic")]
    if shape == "sym-leave-rel":
        return other + [("etc/dynamic", "l", "../../../../mnt/flash/dynamic")]
    if shape == "sym-at-file":
        return other + [(PRIOR, "l", "../../data/p.conf"), ("data/p.conf", "f", prior)]
    if shape == "sym-at-file-abs":
        return other + [(PRIOR, "l", "/data/p.conf"), ("data/p.conf", "f", prior)]
    if shape == "sym-dangling":
        return other + [(PRIOR, "l", "missing.conf")]
    return other  # no-prior


# ---- Containers.

def tar_bytes(entries, fmt, rng):
    out = io.BytesIO()
    form = {"ustar": tarfile.USTAR_FORMAT, "pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT}[fmt]
    with tarfile.open(fileobj=out, mode="w", format=form) as t:
        def add(name, kind, payload):
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "f":
                info.size = len(payload)
                t.addfile(info, io.BytesIO(payload))
            elif kind == "l":
                info.type, info.linkname = tarfile.SYMTYPE, payload
                t.addfile(info)
            else:
                info.type, info.linkname = tarfile.LNKTYPE, payload
                t.addfile(info)
        for name, kind, payload in entries:
            if kind == "h":
                names, data = payload
                add(names[0], "f", data)
                for other in names[1:]:
                    add(other, "hl", names[0])
            else:
                add(name, kind, payload)
    return out.getvalue()


def cpio_bytes(entries, fmt, rng):
    out = bytearray()
    ino = [100]

    def member(name, mode, data, nlink=1, number=None):
        name_b = name.encode() + b"\0"
        if number is None:
            ino[0] += 1
            number = ino[0]
        if fmt == "odc":
            out.extend(b"070707" + b"".join(b"%06o" % v for v in (0, number, mode, 0, 0, nlink, 0)) +
                       b"%011o" % 1700000000 + b"%06o" % len(name_b) + b"%011o" % len(data) + name_b + data)
            return
        check = sum(data) & 0xFFFFFFFF if fmt == "crc" else 0
        fields = (number, mode, 0, 0, nlink, 1700000000, len(data), 0, 0, 0, 0, len(name_b), check)
        out.extend((b"070702" if fmt == "crc" else b"070701") + b"".join(b"%08X" % v for v in fields) + name_b)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    dirs = set()
    for name, kind, payload in entries:
        for n in (payload[0] if kind == "h" else [name]):
            parts = n.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                d = "/".join(parts[:i])
                if d not in dirs:
                    dirs.add(d)
                    member(d, stat.S_IFDIR | 0o755, b"", 2)
        if kind == "f":
            member(name, stat.S_IFREG | 0o644, payload)
        elif kind == "l":
            member(name, stat.S_IFLNK | 0o777, payload.encode())
        else:
            names, data = payload
            ino[0] += 1
            holder = rng.randrange(len(names))  # first, middle or last
            for i, n in enumerate(names):
                # odc holds the data on every name; newc and crc on one.
                carried = data if fmt == "odc" or i == holder else b""
                member(n, stat.S_IFREG | 0o644, carried, len(names), ino[0])
    member("TRAILER!!!", 0, b"", 1, 0)
    if fmt != "odc":
        out.extend(b"\0" * (-len(out) % 512))
    return bytes(out)


def zip_bytes(entries, fmt, rng):
    out = io.BytesIO()
    method = zipfile.ZIP_STORED if fmt == "zip-stored" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(out, "w", method) as z:
        def add(name, mode, data):
            info = zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20))
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = method
            z.writestr(info, data)
        for name, kind, payload in entries:
            if kind == "f":
                add(name, stat.S_IFREG | 0o644, payload)
            elif kind == "l":
                add(name, stat.S_IFLNK | 0o777, payload.encode())
            else:
                # Zip has no hard links: each name its own copy.
                for n in payload[0]:
                    add(n, stat.S_IFREG | 0o644, payload[1])
    return out.getvalue()


def container(entries, fmt, rng):
    if SUFFIX[fmt] == "tar":
        return tar_bytes(entries, fmt, rng)
    if SUFFIX[fmt] == "cpio":
        return cpio_bytes(entries, fmt, rng)
    return zip_bytes(entries, fmt, rng)


def program(args, data):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout


def compress(data, comp):
    if comp == "none":
        return data
    if comp == "gz":
        return gzip.compress(data, mtime=0)
    if comp == "bz2":
        return bz2.compress(data)
    if comp == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if comp == "lzma":
        return lzma.compress(data, format=lzma.FORMAT_ALONE)
    if comp == "zst":
        return program(["zstd", "-q", "-c"], data)
    if comp == "lz4":
        return program(["lz4", "-q", "-c"], data)
    return program(["compress", "-c", "-f"], data)


def damage(data, how, rng):
    if how == "none" or not data:
        return data
    data = bytearray(data)
    if how == "truncate":
        return bytes(data[: rng.randrange(len(data))])
    if how == "header":
        at = rng.randrange(min(len(data), 160))
    elif how == "trailer":
        at = len(data) - 1 - rng.randrange(min(len(data), 24))
    else:
        at = rng.randrange(len(data))
    data[at] = (data[at] + rng.randrange(1, 256)) % 256
    return bytes(data)


def name_of(fmt, comp):
    return SUFFIX[fmt] + ("" if comp == "none" else "." + comp)


def make(seed, index):
    """One archive: its bytes, its name and what was made, from its own seed."""
    rng = random.Random("%s/%d" % (seed, index))
    shape = rng.choice(SHAPES)
    depth = rng.choice([0] * 6 + list(range(1, NESTING_BUDGET + 2)))
    layers = [(rng.choice(FORMATS), rng.choice(COMPRESSIONS)) for _ in range(depth + 1)]
    fmt, comp = layers[0]
    data = b"" if shape == "empty-archive" else compress(container(tree_of(shape, rng), fmt, rng), comp)
    # Each layer outward holds the one inside as its only member.
    for level in range(1, len(layers)):
        inner_name = "dump-%d.%s" % (level, name_of(*layers[level - 1]))
        fmt, comp = layers[level]
        data = compress(container([(inner_name, "f", data)], fmt, rng), comp)
    how = rng.choice(DAMAGES) if shape != "empty-archive" else "none"
    data = damage(data, how, rng)
    fmt, comp = layers[-1]
    name = "%06d-%s-%s.%s" % (index, shape, how, name_of(fmt, comp))
    return data, name, {"shape": shape, "damage": how, "layers": layers}


# ---- Unpacking by programs that share nothing with the survey.

DECOMPRESS = {"gz": ["gzip", "-dc"], "bz2": ["bzip2", "-dc"], "xz": ["xz", "-dc"], "lzma": ["xz", "-dc", "--format=lzma"],
              "zst": ["zstd", "-dcq"], "lz4": ["lz4", "-dcq"], "Z": ["gzip", "-dc"]}


def unpack(path, fmt, comp, dest):
    """Unpacks the archive at path into dest; False if a program refuses it."""
    plain = path
    if comp != "none":
        plain = path + ".plain"
        with open(path, "rb") as src, open(plain, "wb") as out:
            if subprocess.run(DECOMPRESS[comp], stdin=src, stdout=out, stderr=subprocess.DEVNULL).returncode:
                return False
    os.makedirs(dest)
    kind = SUFFIX[fmt]
    if kind == "tar":
        args = ["tar", "-xf", os.path.abspath(plain), "--no-same-owner", "--no-same-permissions"]
    elif kind == "cpio":
        args = ["cpio", "-id", "--quiet", "--no-absolute-filenames", "-F", os.path.abspath(plain)]
    else:
        args = ["unzip", "-qq", "-o", os.path.abspath(plain)]
    done = subprocess.run(args, cwd=dest, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    # unzip's 1 is a warning with everything unpacked.
    return done.returncode == 0 or (kind == "zip" and done.returncode == 1)


def expected(preview, work, index, name, made):
    """What the preview says of the tree the programs unpack, or None when
    they refuse the archive."""
    path = os.path.join(work, "archives", name)
    layers = made["layers"]
    for level in range(len(layers) - 1, -1, -1):
        fmt, comp = layers[level]
        dest = os.path.join(work, "trees", "%06d-%d" % (index, level))
        if not unpack(path, fmt, comp, dest):
            return None
        if level:
            # The one file inside, whatever damage made of its name, is
            # the archive inside, as the survey takes it by its first bytes.
            names = os.listdir(dest)
            inner = os.path.join(dest, names[0]) if len(names) == 1 else ""
            if not inner or not os.path.isfile(inner) or os.path.islink(inner):
                break
            path = inner
    done = subprocess.run([preview, "--json", dest], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode == 2 and b"is a folder of dumps" in done.stderr:
        # Damage made names that look like several devices' dumps: which
        # one is the device's is unknown, and the survey must say so.
        return None
    if done.returncode not in (0, 1, 3):
        raise RuntimeError("%s: the preview exited %d" % (dest, done.returncode))
    report = json.loads(done.stdout)
    return {"status": report["status"], "findings": report["findings"], "output": report["output"], "tree": dest}


def fails_loss(line):
    return (line["status"] in ("prior-error", "does-not-load") or
            any(f["severity"] == "loss" or f["kind"] == "unknown-layout" for f in line["findings"]))


def judge(want, line, damaged, tree_line=None):
    """Empty when the survey's line agrees with the unpacked tree, otherwise why not."""
    if want is None:
        return "" if fails_loss(line) else "the programs refuse it, the survey's line passes --fail-on=loss"
    got = {"status": line["status"], "findings": line["findings"], "output": line["output"]}
    # Prior files where no layout looks are the survey's finding alone, not
    # the preview's: the tree's are those the survey finds in it unpacked.
    want = {k: v for k, v in want.items() if k != "tree"}
    if want["status"] == "nothing-to-migrate" and tree_line is not None:
        want["findings"] = want["findings"] + [f for f in tree_line["findings"] if f["kind"] == "unknown-layout"]
    if got == want:
        return ""
    if line["status"] == "prior-error":
        message = (line.get("error") or {}).get("message", "")
        # A refusal of damage only where damage was done.
        for pattern, _ in REFUSALS if damaged else REFUSALS[:2]:
            if pattern.search(message):
                return ""
        if damaged and message.startswith("not an archive libarchive reads"):
            # A damaged end of a zip that unzip reads past, libarchive not.
            return ""
    if want["status"] == "prior-error" and line["status"] == "prior-error" and got["output"] == want["output"]:
        # The errors' words differ between a tree and an archive.
        if [f for f in got["findings"]] == want["findings"]:
            return ""
    return "the tree: %s; the survey: %s" % (json.dumps(want, sort_keys=True),
                                             json.dumps(dict(got, error=line.get("error")), sort_keys=True))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("survey")
    ap.add_argument("preview")
    ap.add_argument("work")
    ap.add_argument("--seed", default="41")
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--keep")
    ap.add_argument("--only")
    args = ap.parse_args()
    work = args.work
    for sub in ("archives", "trees"):
        shutil.rmtree(os.path.join(work, sub), ignore_errors=True)
        os.makedirs(os.path.join(work, sub))
    indices = [int(i) for i in args.only.split(",")] if args.only else range(args.count)
    made = {}
    names = []
    for i in indices:
        data, name, what = make(args.seed, i)
        with open(os.path.join(work, "archives", name), "wb") as f:
            f.write(data)
        made[i] = (name, what)
        names.append(os.path.join(work, "archives", name))
    with open(os.path.join(work, "list"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    jsonl = os.path.join(work, "lines.jsonl")
    survey = subprocess.Popen([args.survey, "--key=path", "--jobs", str(args.jobs), "--from",
                               os.path.join(work, "list"), "--jsonl", jsonl], stdout=subprocess.DEVNULL)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        wants = dict(zip(made, pool.map(lambda i: expected(args.preview, work, i, *made[i]), made)))
    if survey.wait() not in (0, 3):
        sys.exit("archive_oracle: the survey exited %d" % survey.returncode)
    # The survey of each tree unpacked, as a directory dump, for the
    # findings only the survey makes.
    trees = [w["tree"] for w in wants.values() if w is not None and w["status"] == "nothing-to-migrate"]
    with open(os.path.join(work, "trees.list"), "w") as f:
        f.write("".join(t + "\n" for t in trees))
    tree_jsonl = os.path.join(work, "trees.jsonl")
    if subprocess.run([args.survey, "--key=path", "--jobs", str(args.jobs), "--from", os.path.join(work, "trees.list"),
                       "--jsonl", tree_jsonl], stdout=subprocess.DEVNULL).returncode not in (0, 3):
        sys.exit("archive_oracle: the survey of the trees failed")
    tree_lines = {}
    with open(tree_jsonl) as f:
        for text in f:
            line = json.loads(text)
            tree_lines[line["dump"]] = line
    lines = {}
    with open(jsonl) as f:
        for text in f:
            line = json.loads(text)
            lines[line["dump"]] = line
    mismatches = 0
    refused = 0
    for i, (name, what) in made.items():
        path = os.path.join(work, "archives", name)
        want = wants[i]
        refused += want is None
        why = judge(want, lines[path], what["damage"] != "none",
                    tree_lines.get(want["tree"]) if want is not None else None)
        if not why:
            continue
        mismatches += 1
        print("archive_oracle: seed %s, archive %d (%s, %s): %s" % (args.seed, i, name, what["layers"], why))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(path, args.keep)
            with open(os.path.join(args.keep, name + ".why"), "w") as f:
                f.write(why + "\n")
    print("archive_oracle: seed %s: %d archives, %d refused by the programs, %d mismatches" %
          (args.seed, len(made), refused, mismatches))
    sys.exit(1 if mismatches else 0)


if __name__ == "__main__":
    main()
