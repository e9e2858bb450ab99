#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""hostile_dumps.py DIR: dumps that try the survey, made in DIR. Names 20,000
directories deep; 24 members of 8 MiB at layout places below 24 top
folders, and below one junk folder; a prior file that is a hard link; names
that come twice, directly and through a link; junk beside the one folder
(a zip from macOS, a README, a .DS_Store); two devices in one archive; a
prior file where no layout looks. The survey's tests and its benchmark's
memory rows use them."""
import io, os, sys, tarfile
out = sys.argv[1]
os.makedirs(out)
class Zeros(io.RawIOBase):
    def __init__(self, n): self.n = n
    def readable(self): return True
    def readinto(self, b):
        k = min(len(b), self.n); b[:k] = bytes(k); self.n -= k; return k
def member(t, name, data=b"", kind=tarfile.REGTYPE, link="", zeros=0):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, link
    info.size = zeros or (len(data) if kind == tarfile.REGTYPE else 0)
    t.addfile(info, io.BufferedReader(Zeros(zeros)) if zeros else io.BytesIO(data) if info.size else None)
def archive(name, members):
    with tarfile.open(os.path.join(out, name), "w:gz", compresslevel=1) as t:
        for m in members: member(t, *m[:1], **m[1])
prior = lambda n: ("[S0]\nName = %s\n" % n).encode()
conf = "etc/dynamic/streamprofile.conf"
archive("deep.tar.gz", [("a/" * 20000, dict(kind=tarfile.DIRTYPE)), (conf, dict(data=prior("deep")))])
archive("tops.tar.gz", [("%d/streamprofile.conf" % n, dict(zeros=8 << 20)) for n in range(24)])
archive("junk.tar.gz", [("junk/%d/streamprofile.conf" % n, dict(zeros=8 << 20)) for n in range(24)])
archive("hardlink.tar.gz", [("data/blob", dict(data=prior("linked"))), ("etc/dynamic/", dict(kind=tarfile.DIRTYPE)),
                            (conf, dict(kind=tarfile.LNKTYPE, link="data/blob"))])
archive("twice.tar.gz", [(conf, dict(data=prior("first"))), (conf, dict(data=prior("last")))])
archive("twice-linked.tar.gz", [("data/x", dict(data=prior("first"))), ("data/x", dict(data=prior("last"))),
                                ("etc/dynamic/", dict(kind=tarfile.DIRTYPE)),
                                (conf, dict(kind=tarfile.SYMTYPE, link="../../data/x"))])
# Dumps as people make them: junk beside the one folder, two devices, a
# prior file where no layout looks.
import zipfile
with zipfile.ZipFile(os.path.join(out, "macos.zip"), "w") as z:
    z.writestr("SN7/" + conf, prior("macos"))
    z.writestr("__MACOSX/SN7/._etc", b"\0\5\x16\7")
    z.writestr("__MACOSX/._SN7", b"\0\5\x16\7")
archive("readme.tar.gz", [("SN8/" + conf, dict(data=prior("readme"))), ("README.txt", dict(data=b"dumped by support\n"))])
archive("two-devices.tar.gz", [("SN1/" + conf, dict(data=prior("one"))), ("SN2/" + conf, dict(data=prior("two")))])
archive("elsewhere.tar.gz", [("backup/old/streamprofile.conf", dict(data=prior("old")))])
os.makedirs(os.path.join(out, "ds-store/SN9/etc/dynamic"))
open(os.path.join(out, "ds-store/SN9", conf), "wb").write(prior("dsstore"))
open(os.path.join(out, "ds-store/.DS_Store"), "wb").write(b"Bud1")
