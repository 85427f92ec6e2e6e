#!/usr/bin/env python3
"""Writes the hostile update packages the probes unpack, into the folder given:
deep.tar.gz     one file whose pax path is 60,000 folders deep (a few hundred bytes packed)
skipped.tar.gz  sixteen folder members each stating 1 GiB of data, then a file (16 GiB inflated)
globals.tar.gz  16,384 global extended headers of 1 MiB each, then a file (16 GiB inflated)
links.tar.gz    40 chained links whose targets are 800 KB of "./" each (about 32 KB packed)
The large ones repeat one compressed gzip member, which gzip readers take as one stream."""
import io, sys, tarfile, zlib, os

out = sys.argv[1]

def gz_member(data: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()

def tar_bytes(members, end=False):
    buf = io.BytesIO()
    t = tarfile.TarFile(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT)
    for info, data in members:
        t.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = buf.getvalue()
    if not end:
        raw = raw[: len(raw) - (len(raw) - t.offset)]  # drop the end blocks: more members follow
    return raw

def info(name, kind, size=0, link=""):
    i = tarfile.TarInfo(name)
    i.type = kind
    i.size = size
    i.linkname = link
    return i

# deep
f = info("a/" * 60000 + "f", tarfile.REGTYPE, 1)
open(os.path.join(out, "deep.tar.gz"), "wb").write(gz_member(tar_bytes([(f, b"x")], end=True)))

# skipped: a folder header stating 1 GiB, then 1 GiB of zeros, compressed once and repeated
GIB = 1 << 30
head = tar_bytes([(info("d", tarfile.DIRTYPE, GIB), None)])
zeros = zlib.compressobj(9, zlib.DEFLATED, 31)
body = zeros.compress(head)
chunk = bytes(1 << 20)
for _ in range(1024):
    body += zeros.compress(chunk)
body += zeros.flush()
tail = gz_member(tar_bytes([(info("f", tarfile.REGTYPE, 1), b"x")], end=True))
with open(os.path.join(out, "skipped.tar.gz"), "wb") as o:
    for _ in range(16):
        o.write(body)
    o.write(tail)

# globals: 1 MiB global headers, 1,024 to a gzip member, the member repeated 16 times
g = info("g", tarfile.XGLTYPE, 1 << 20)
one = tar_bytes([(g, bytes(1 << 20))])
c = zlib.compressobj(9, zlib.DEFLATED, 31)
member = b"".join(c.compress(one) for _ in range(1024)) + c.flush()
with open(os.path.join(out, "globals.tar.gz"), "wb") as o:
    for _ in range(16):
        o.write(member)
    o.write(tail)

# links: l0 -> ./././.../l1 -> ... -> l39 -> ./././.../f
members = [(info("f", tarfile.REGTYPE, 1), b"x")]
for i in range(40):
    target = "./" * 400000 + ("l%d" % (i + 1) if i < 39 else "f")
    members.append((info("l%d" % i, tarfile.SYMTYPE, 0, target), None))
open(os.path.join(out, "links.tar.gz"), "wb").write(gz_member(tar_bytes(members, end=True)))
