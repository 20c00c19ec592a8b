#!/usr/bin/env python3
"""Writes update archives of a bundle, each with one hostile entry added, as Python's zipfile
makes them: bad_zip.py KIND[,KIND...] BUNDLE OUTDIR writes OUTDIR/bad-KIND.zip for each kind.
Kinds: dotdot, absolute, symlinkout, setuid, setgid, device, fifo, twotop, throughlink, huge, deep."""
import os
import stat
import struct
import sys
import zipfile

kinds, bundle, outdir = sys.argv[1].split(","), os.path.abspath(sys.argv[2]), sys.argv[3]
top = os.path.basename(bundle)


def add_bundle(archive):
    for root, dirs, files in os.walk(bundle):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            rel = os.path.join(top, os.path.relpath(path, bundle))
            info = os.lstat(path)
            item = zipfile.ZipInfo(rel + ("/" if stat.S_ISDIR(info.st_mode) else ""))
            item.create_system = 3
            item.external_attr = info.st_mode << 16
            if stat.S_ISDIR(info.st_mode):
                archive.writestr(item, b"")
            elif stat.S_ISLNK(info.st_mode):
                archive.writestr(item, os.readlink(path))
            else:
                item.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    archive.writestr(item, f.read())


def entry(name, mode, data=b"x"):
    item = zipfile.ZipInfo(name)
    item.create_system = 3
    item.external_attr = mode << 16
    return item, data


for kind in kinds:
    out = os.path.join(outdir, "bad-" + kind + ".zip")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        add_bundle(archive)
        extra = {
            "dotdot": lambda: entry(top + "/../x", stat.S_IFREG | 0o644),
            "absolute": lambda: entry("/tmp/orbeline-absolute", stat.S_IFREG | 0o644),
            "symlinkout": lambda: entry(top + "/Contents/escape", stat.S_IFLNK | 0o777, b"../../../../etc"),
            "setuid": lambda: entry(top + "/Contents/bin/helper", stat.S_IFREG | 0o4755),
            "setgid": lambda: entry(top + "/Contents/bin/helper", stat.S_IFREG | 0o2755),
            "device": lambda: entry(top + "/Contents/dev", stat.S_IFCHR | 0o644),
            "fifo": lambda: entry(top + "/Contents/fifo", stat.S_IFIFO | 0o644),
            "twotop": lambda: entry("Other.app/x", stat.S_IFREG | 0o644),
            "throughlink": lambda: entry(top + "/Contents/lib/libfoo.so/x", stat.S_IFREG | 0o644),
            "huge": lambda: entry(top + "/Contents/huge", stat.S_IFREG | 0o644, b"h" * 100),
            "deep": lambda: entry(top + "/Contents/" + "d/" * 127 + "x", stat.S_IFREG | 0o644),
            "none": None,
        }[kind]
        if extra:
            item, data = extra()
            archive.writestr(item, data)

    if kind == "huge":
        # Declare 2 GiB for the last entry in its local header and in the central directory.
        data = bytearray(open(out, "rb").read())
        central = data.rfind(b"PK\x01\x02")
        local = struct.unpack_from("<I", data, central + 42)[0]
        struct.pack_into("<I", data, central + 24, 0x80000000)
        struct.pack_into("<I", data, local + 22, 0x80000000)
        open(out, "wb").write(bytes(data))
