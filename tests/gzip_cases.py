#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""gzip_cases.py CHECKER DIR [--seed N] [--count N] [--keep DIR]

Writes gzip files into DIR and runs CHECKER (gzip_checks_test) over them and
over the kept fixtures: the survey's gzip reader against zlib checking each
member itself. The files: valid members of every block type and size near
the reader's 64 KiB chunks; headers with every flag; trailers with a wrong
CRC or length, cut at each byte, and placed across a chunk's end; several
members, zero padding, garbage; bit flips and truncations; and deflate
streams made bit by bit that zlib and other inflaters disagree on (codes
286 and 287, distances 30 and 31, too many symbols, incomplete and
oversubscribed codes, distances too far back). A file where the two
differ is copied to --keep, to be kept as a fixture."""

import argparse
import ctypes
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

CHUNK = 65536


def libdeflate():
    """libdeflate's raw inflate where it loads: the bytes it makes of a
    stream that zlib refuses, for a trailer that passes its checks."""
    try:
        lib = ctypes.CDLL("libdeflate.so.0")
    except OSError:
        return None
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    f = lib.libdeflate_deflate_decompress_ex
    f.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                  ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_size_t)]
    d = lib.libdeflate_alloc_decompressor()

    def inflate(raw, most=1 << 21):
        out = ctypes.create_string_buffer(most)
        used, made = ctypes.c_size_t(), ctypes.c_size_t()
        if f(d, raw, len(raw), out, most, ctypes.byref(used), ctypes.byref(made)) != 0:
            return None
        return out.raw[:made.value]
    return inflate


def zlib_inflate(raw):
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(raw)
    except zlib.error:
        return None
    return out if d.eof else None


def header(flags=0, extra=b"", name=b"", comment=b"", hcrc=None, method=8):
    h = bytes([0x1f, 0x8b, method, flags]) + b"\0\0\0\0\0\3"
    if flags & 4:
        h += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        h += name + b"\0"
    if flags & 16:
        h += comment + b"\0"
    if flags & 2:
        h += struct.pack("<H", (zlib.crc32(h) & 0xffff) if hcrc is None else hcrc)
    return h


def trailer(data, crc_xor=0, size_xor=0):
    return struct.pack("<II", (zlib.crc32(data) ^ crc_xor) & 0xffffffff, (len(data) ^ size_xor) & 0xffffffff)


def member(data, raw=None, **head):
    return header(**head) + (deflate(data) if raw is None else raw) + trailer(data)


def deflate(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


class Bits:
    """A deflate stream written bit by bit."""

    def __init__(self):
        self.bits = []

    def put(self, value, n):  # fields: least significant bit first
        self.bits += [(value >> k) & 1 for k in range(n)]

    def code(self, value, n):  # Huffman codes: most significant bit first
        self.bits += [(value >> k) & 1 for k in range(n - 1, -1, -1)]

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def stored(self, data, last=False):
        self.put(int(last), 1)
        self.put(0, 2)
        self.align()
        self.put(len(data), 16)
        self.put(len(data) ^ 0xffff, 16)
        for b in data:
            self.put(b, 8)

    def done(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(b[i + k] << k for k in range(8)) for i in range(0, len(b), 8))


def fixed_litlen(w, sym):
    if sym < 144:
        w.code(0x30 + sym, 8)
    elif sym < 256:
        w.code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.code(sym - 256, 7)
    else:
        w.code(0xc0 + sym - 280, 8)


def canonical(lengths):
    """The canonical codes of lengths (0 for none), as deflate assigns them;
    an oversubscribed set gets codes all the same, only to be written."""
    codes, code, count = {}, 0, {}
    for n in lengths:
        count[n] = count.get(n, 0) + 1
    count[0] = 0
    nxt = {}
    for bits in range(1, 16):
        code = (code + count.get(bits - 1, 0)) << 1
        nxt[bits] = code
    for sym, n in enumerate(lengths):
        if n:
            codes[sym] = (nxt[n] & ((1 << n) - 1), n)
            nxt[n] += 1
    return codes


def dynamic(w, litlen, dist, symbols, last=True, hlit=None, hdist=None, precode=None, cl_seq=None):
    """A dynamic block: litlen and dist code lengths (any, even invalid),
    then symbols as (litlen, extra bits, extra count, dist, extra, count)."""
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    w.put(int(last), 1)
    w.put(2, 2)
    nl = len(litlen) if hlit is None else hlit
    nd = len(dist) if hdist is None else hdist
    lens = (list(litlen) + [0] * 320)[:nl] + (list(dist) + [0] * 40)[:nd]
    seq = [(n, 0, 0) for n in lens] if cl_seq is None else cl_seq
    pre = precode or [0] * 19
    if precode is None:
        for s, _, _ in seq:
            pre[s] = 5
    w.put(nl - 257, 5)
    w.put(nd - 1, 5)
    w.put(19 - 4, 4)
    for s in order:
        w.put(pre[s], 3)
    pc = canonical(pre)
    for s, extra, n in seq:
        c = pc.get(s, (0, 1))
        w.code(*c)
        if n:
            w.put(extra, n)
    lc, dc = canonical(list(litlen)), canonical(list(dist))
    for lsym, lextra, ln, dsym, dextra, dn in symbols:
        w.code(*lc.get(lsym, (0, 1)))
        if ln:
            w.put(lextra, ln)
        if dsym is not None:
            w.code(*dc.get(dsym, (0, 1)))
            if dn:
                w.put(dextra, dn)


def crafted(rng):
    """Deflate streams made by hand, some valid, most not, each prefixed
    with a stored block of prefix bytes so that distances can reach far."""
    out = []
    for prefix in (0, 100, 40000):
        data = bytes(rng.randrange(256) for _ in range(prefix))

        def start():
            w = Bits()
            for i in range(0, len(data), 65535):
                w.stored(data[i:i + 65535])
            return w
        # Fixed blocks with each length and distance symbol, valid or not.
        for lsym, dsym in [(257, 0), (257, 29), (257, 30), (257, 31), (285, 0), (285, 30), (286, 0), (287, 0),
                           (284, 5), (265, 3)]:
            w = start()
            w.put(1, 1)
            w.put(1, 2)
            fixed_litlen(w, 65)
            fixed_litlen(w, lsym)
            if 265 <= lsym <= 284:
                w.put(rng.randrange(1 << ((lsym - 261) // 4)), (lsym - 261) // 4)
            w.code(dsym, 5)
            if dsym >= 4:
                w.put(rng.randrange(1 << ((dsym - 2) // 2)), (dsym - 2) // 2)
            fixed_litlen(w, 256)
            out.append(w.done())
        # A distance one past what was written.
        w = start()
        w.put(1, 1)
        w.put(1, 2)
        fixed_litlen(w, 65)
        fixed_litlen(w, 257)
        w.code(1, 5)  # distance 2
        fixed_litlen(w, 256)
        out.append(w.done())
        # Dynamic blocks: litlen and distance codes of each shape.
        base = [8] * 144 + [9] * 112 + [7] * 24 + [8] * 8
        shapes = {
            "complete": (base[:286], [5] * 30),
            "one distance code": (base[:286], [1]),
            "one distance code of length 2": (base[:286], [2]),
            "no distance code": (base[:286], [0] * 30),
            "incomplete distances": (base[:286], [2, 2, 2]),
            "oversubscribed distances": (base[:286], [1, 1, 1]),
            "incomplete litlen": (base[:285] + [0], [5] * 30),
            "oversubscribed litlen": (base[:286] + [1], [5] * 30),
            "single litlen code": ([0] * 256 + [1], [1]),
            "no end of block": ([8] * 256 + [0] + [8] * 29, [5] * 30),
            "all litlen 288": (base, [5] * 32),
        }
        for name, (litlen, dist) in shapes.items():
            for hlit, hdist in [(None, None), (287, None), (288, None), (None, 31), (None, 32)]:
                syms = [(65, 0, 0, None, 0, 0), (257, 0, 0, 0, 0, 0), (256, 0, 0, None, 0, 0)]
                if name == "single litlen code":
                    syms = [(256, 0, 0, None, 0, 0)]
                w = start()
                dynamic(w, litlen[:hlit] if hlit else litlen, dist, syms, hlit=hlit, hdist=hdist)
                out.append(w.done())
        # Code length codes: a repeat with nothing before it, one past the
        # end, and precodes incomplete or oversubscribed.
        lens = base[:286] + [5] * 30
        plain = [(n, 0, 0) for n in lens]
        for seq in ([(16, 0, 2)] + plain, plain[:-3] + [(16, 3, 2)], plain[:-3] + [(18, 0, 7)],
                    plain[:-2] + [(17, 7, 3)]):
            w = start()
            dynamic(w, base[:286], [5] * 30, [(256, 0, 0, None, 0, 0)], cl_seq=seq)
            out.append(w.done())
        for pre in ([0] * 19, [1] + [0] * 18, [1, 1, 1] + [0] * 16, [0] * 5 + [4] * 14):
            w = start()
            dynamic(w, base[:286], [5] * 30, [(256, 0, 0, None, 0, 0)], precode=pre)
            out.append(w.done())
        # Reserved block type, stored lengths that disagree.
        for raw in (b"\x07\x00", b"\x01\x05\x00\xfa\xfe" + b"x" * 5, b"\x01\x05\x00\x00\x00" + b"x" * 5):
            out.append(start().done() + raw)
    return out


def wrap(raw, inflate_other):
    """A member around a raw stream, with a trailer for what zlib makes of
    it, else for what libdeflate makes of it, else for nothing."""
    made = zlib_inflate(raw)
    if made is None and inflate_other:
        made = inflate_other(raw)
    return header() + raw + trailer(made or b"")


def samples(rng):
    text = b"".join(b"[Profile%d]\nName=p%d\nDescription=%s\n" % (i, i, bytes(rng.choice(b"abc \xc3\xa9") for _ in range(40)))
                    for i in range(4000))
    noise = bytes(rng.randrange(256) for _ in range(300000))
    return [b"", b"a", bytes(10240), text[:10240], text[:65535], text[:65536], text[:65537], text[:200000],
            noise[:65530], noise[:140000], bytes(300000)]


def cases(rng, count):
    other = libdeflate()
    out = []
    datas = samples(rng)
    kinds = [(0, zlib.Z_DEFAULT_STRATEGY), (1, zlib.Z_DEFAULT_STRATEGY), (6, zlib.Z_FIXED),
             (9, zlib.Z_DEFAULT_STRATEGY), (6, zlib.Z_HUFFMAN_ONLY), (6, zlib.Z_RLE)]
    members = []
    for data in datas:
        for level, strategy in kinds:
            members.append((data, deflate(data, level, strategy)))
    # Valid members, with every header, and each trailer damaged.
    for data, raw in members:
        body = raw + trailer(data)
        out.append(header() + body)
        out.append(header(flags=2) + body)
        out.append(header(flags=2, hcrc=1) + body)
        out.append(header(flags=1 | 4 | 8 | 16, extra=b"ab\2\0xy", name=b"dump.tar", comment=b"c") + body)
        for flag in (32, 64, 128):
            out.append(header(flags=flag) + body)
        out.append(header(method=7) + body)
        out.append(header() + raw + trailer(data, crc_xor=1))
        out.append(header() + raw + trailer(data, size_xor=1 << 31))
        out.append(header() + raw + trailer(data, crc_xor=1 << 24, size_xor=1))
    # The trailer across the end of each of the first chunks, whole, wrong,
    # or cut there.
    for data, raw in rng.sample(members, 12) + members[:6]:
        head_len = 10 + 2
        for end in (CHUNK, 2 * CHUNK):
            for k in range(-2, 11):
                xlen = end - k - head_len - len(raw)
                if not 0 <= xlen <= 65535:
                    continue
                h = header(flags=4, extra=bytes(xlen))
                for crc_xor, size_xor in ((0, 0), (1, 0), (0, 1), (1, 1)):
                    whole = h + raw + trailer(data, crc_xor, size_xor)
                    out.append(whole)
                    if crc_xor or size_xor or k % 3 == 0:
                        out.append(whole[:end])
                        out.append(whole[:end] + b"\0")
    # Several members, padding and garbage after them.
    small = [m for m in members if len(m[0]) <= 65537]
    for _ in range(120):
        picked = [rng.choice(small) for _ in range(rng.randrange(1, 4))]
        body = b"".join(header() + raw + trailer(data) for data, raw in picked)
        tail = rng.choice([b"", bytes(rng.randrange(1, 70000)), b"\x1f", b"\x1f\x8b", b"\x1f\x8b\x08\x00", b"x",
                           bytes(3) + b"\x1f\x8b" + body[2:40], bytes(rng.randrange(256) for _ in range(20))])
        out.append(body + tail)
    # Bit flips and cuts of valid files.
    plain = [header() + raw + trailer(data) for data, raw in members if data]
    for _ in range(count):
        f = bytearray(rng.choice(plain))
        if rng.random() < 0.3:
            f = f[:rng.randrange(len(f))]
        else:
            for _ in range(rng.randrange(1, 4)):
                i = rng.randrange(len(f))
                f[i] ^= 1 << rng.randrange(8)
        out.append(bytes(f))
    # Deflate streams made by hand.
    for raw in crafted(rng):
        out.append(wrap(raw, other))
        out.append(header(flags=2) + wrap(raw, other)[10:])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checker")
    ap.add_argument("dir")
    ap.add_argument("--seed", type=int, default=43)
    ap.add_argument("--count", type=int, default=600)
    ap.add_argument("--keep")
    ap.add_argument("--fixtures", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "gzip"))
    a = ap.parse_args()
    rng = random.Random(a.seed)
    files = []
    for n, data in enumerate(cases(rng, a.count)):
        path = os.path.join(a.dir, "case-%05d.gz" % n)
        with open(path, "wb") as f:
            f.write(data)
        files.append(path)
    if os.path.isdir(a.fixtures):
        files += sorted(os.path.join(a.fixtures, n) for n in os.listdir(a.fixtures) if n.endswith(".gz"))
    bad = 0
    for i in range(0, len(files), 500):
        r = subprocess.run([a.checker] + files[i:i + 500], stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                           errors="replace")
        sys.stdout.write(r.stdout)
        if r.returncode != 0:
            bad += 1
            sys.stderr.write(r.stderr)
            if a.keep:
                for line in r.stderr.splitlines():
                    if line.endswith(": the reader gives"):
                        shutil.copy(line[:-len(": the reader gives")], a.keep)
    # The kept fixtures are refused by GNU gzip, which shares no code with
    # zlib: the reader refuses them too.
    if os.path.isdir(a.fixtures) and shutil.which("gzip"):
        for name in sorted(os.listdir(a.fixtures)):
            path = os.path.join(a.fixtures, name)
            gzip_ok = subprocess.run(["gzip", "-t", path], stderr=subprocess.DEVNULL).returncode == 0
            r = subprocess.run([a.checker, path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            ours_ok = " 0 refused" in r.stdout
            if gzip_ok != ours_ok:
                bad += 1
                sys.stderr.write("%s: gzip -t %s it, the reader %s it\n" % (
                    path, "passes" if gzip_ok else "refuses", "passes" if ours_ok else "refuses"))
    print("gzip_cases: %d files, seed %d" % (len(files), a.seed))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
