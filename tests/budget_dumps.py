#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""budget_dumps.py DIR: the archives that each try one budget of a dump,
made in DIR, small on disk and large inside: 40 hard links to one 32 MiB
prior file (links.tar.gz); a link 40,000 directories deep (deep-link.tar.gz);
a million empty members (million.tar.xz); 16 members of 1 GiB of zeros,
16 GiB in all (zeros.tar.zst, made of zstd's run-length blocks by hand, so
that making it costs no 16 GiB). The survey's tests, its benchmark and its
fuzz seeds use them."""
import io, lzma, os, struct, sys, tarfile
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
conf = "etc/dynamic/streamprofile.conf"

def header(name, size=0, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.size, info.type, info.linkname = size, kind, link
    return info.tobuf(format=tarfile.GNU_FORMAT)

# 40 hard links to a 32 MiB prior file at the layout's place.
with tarfile.open(os.path.join(out, "links.tar.gz"), "w:gz", compresslevel=6) as t:
    text = b"[S0]\nName = linked\n"
    data = text + b"#" * ((32 << 20) - len(text) - 1) + b"\n"
    info = tarfile.TarInfo(conf)
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))
    for n in range(40):
        link = tarfile.TarInfo("etc/dynamic/copy-%02d.conf" % n)
        link.type, link.linkname = tarfile.LNKTYPE, conf
        t.addfile(link)

# etc -> d/.../d, 40,000 deep, with the prior file below it.
depth = 40000
deep = "/".join(["d"] * depth)
with tarfile.open(os.path.join(out, "deep-link.tar.gz"), "w:gz") as t:
    for name, kind, link, data in [(deep + "/dynamic/streamprofile.conf", tarfile.REGTYPE, "", b"[S0]\nName = deep\n"),
                                   ("etc", tarfile.SYMTYPE, deep, b"")]:
        info = tarfile.TarInfo(name)
        info.type, info.linkname, info.size = kind, link, len(data)
        t.addfile(info, io.BytesIO(data) if data else None)

# A million empty members, each of its own name: one header made by
# tarfile, and the rest from it with their names and checksums put in (the
# checksum is the sum of the header's bytes, its own field as spaces).
template = bytearray(header("m/000/0000"))
template[148:156] = b" " * 8
others = sum(template) - sum(template[:10])
with lzma.open(os.path.join(out, "million.tar.xz"), "wb", preset=0) as x:
    chunk = []
    for n in range(1000000):
        name = b"m/%03d/%04d" % (n // 10000, n % 10000)
        h = bytearray(template)
        h[:10] = name
        h[148:156] = b"%06o\0 " % (others + sum(name))
        chunk.append(bytes(h))
        if len(chunk) == 10000:
            x.write(b"".join(chunk))
            chunk = []
    x.write(b"".join(chunk) + bytes(1024))

# 16 GiB of zeros in 16 members, as a zstd frame: a raw block for each
# header, then run-length blocks of 128 KiB (4 bytes each).
block = 128 << 10
def raw(data, last=False): return struct.pack("<I", (len(data) << 3) | int(last))[:3] + data
rle_zeros = struct.pack("<I", (block << 3) | (1 << 1))[:3] + b"\0"
with open(os.path.join(out, "zeros.tar.zst"), "wb") as z:
    # No content size, no checksum; a window of 2^17 bytes.
    z.write(b"\x28\xb5\x2f\xfd\x00\x38")
    for n in range(16):
        z.write(raw(header("zeros/%02d" % n, 1 << 30)))
        z.write(rle_zeros * ((1 << 30) // block))
    z.write(raw(bytes(1024), last=True))
