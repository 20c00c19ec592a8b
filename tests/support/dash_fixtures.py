#!/usr/bin/python3
"""Fixtures for the DASH tests that the ffmpeg program cannot write.

encrypt SRC DST SCHEME KID KEY: copies a DASH folder made by ffmpeg (init-stream*.m4s and
  chunk-stream*.m4s) with every sample encrypted by common encryption ("cenc": AES-CTR with
  8-byte per-sample IVs; "cbcs": AES-CBC, pattern 1:9, constant IV), video with one subsample
  per NAL unit, audio whole; the manifest gains the protection signalling.
text DST FORMAT [DOC1 DOC2]: writes init-text.mp4 and text-1.mp4, text-2.mp4 (a "stpp" or "wvtt"
  track, timescale 1000, one 2-second sample per fragment). A "stpp" track takes its two samples
  from the TTML files DOC1 and DOC2 when given (ffmpeg writes TTML documents but no fragmented
  TTML track).
"""
import os
import shutil
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"moof", b"traf", b"mvex", b"dinf", b"edts"}


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def parse(data):
    out, pos = [], 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size < 8 or pos + size > len(data):
            break
        out.append([kind, data[pos + 8:pos + size]])
        pos += size
    return out


def serialize(boxes):
    return b"".join(box(k, p if isinstance(p, bytes) else serialize(p)) for k, p in boxes)


def tree(data):
    nodes = parse(data)
    for node in nodes:
        if node[0] in CONTAINERS:
            node[1] = tree(node[1])
    return nodes


def find(nodes, kind):
    return next(n for n in nodes if n[0] == kind)


def tenc(scheme, kid):
    if scheme == "cenc":
        return box(b"tenc", bytes([0, 0, 0, 0, 0, 0, 1, 8]) + kid)
    return box(b"tenc", bytes([1, 0, 0, 0, 0, 0x19, 1, 0]) + kid + bytes([16]) + IV_CONST)


IV_CONST = bytes(range(16, 32))


def encrypt_init(data, scheme, kid):
    nodes = tree(data)
    moov = find(nodes, b"moov")
    video = False
    for trak in [n for n in moov[1] if n[0] == b"trak"]:
        stbl = find(find(find(trak[1], b"mdia")[1], b"minf")[1], b"stbl")
        for node in stbl[1]:
            if node[0] != b"stsd":
                continue
            head, entries = node[1][:8], parse(node[1][8:])
            code, payload = entries[0]
            video = code in (b"avc1", b"avc3", b"hev1", b"hvc1")
            sinf = box(b"sinf", box(b"frma", code) + box(b"schm", b"\0\0\0\0" + scheme.encode() + b"\0\1\0\0") +
                       box(b"schi", tenc(scheme, kid)))
            entries[0] = [b"encv" if video else b"enca", payload + sinf]
            node[1] = head + serialize(entries)
    return serialize(nodes), video


def ranges_for(sample, video):
    if not video:
        return [(0, len(sample))]
    out, pos = [], 0
    while pos + 4 <= len(sample):
        n = struct.unpack(">I", sample[pos:pos + 4])[0]
        total = 4 + n
        if total > 0xFFFF + 5 or n < 48:
            clear = total
            while clear > 0xFFFF:
                out.append((0xFFFF, 0))
                clear -= 0xFFFF
            out.append((clear, 0))
        else:
            out.append((5, total - 5))
        pos += total
    return out


def encrypt_sample(sample, ranges, scheme, key, iv):
    data = bytearray(sample)
    if scheme == "cenc":
        picked, pos = [], 0
        for clear, prot in ranges:
            picked.append((pos + clear, prot))
            pos += clear + prot
        stream = b"".join(bytes(data[s:s + n]) for s, n in picked)
        enc = Cipher(algorithms.AES(key), modes.CTR(iv + bytes(8))).encryptor().update(stream)
        at = 0
        for s, n in picked:
            data[s:s + n] = enc[at:at + n]
            at += n
        return bytes(data)
    pos = 0
    for clear, prot in ranges:
        start = pos + clear
        blocks = [start + 16 * b for b in range(0, prot // 16, 10)]
        if blocks:
            plain = b"".join(bytes(data[b:b + 16]) for b in blocks)
            enc = Cipher(algorithms.AES(key), modes.CBC(IV_CONST)).encryptor().update(plain)
            for i, b in enumerate(blocks):
                data[b:b + 16] = enc[16 * i:16 * i + 16]
        pos += clear + prot
    return bytes(data)


def encrypt_segment(data, scheme, key, video, counter):
    nodes = tree(data)
    out = []
    for i, node in enumerate(nodes):
        if node[0] != b"moof":
            out.append(node)
            continue
        moof_start = len(serialize(nodes[:i]))
        mdat_payload_start = moof_start + 8 + len(serialize(node[1])) + 8
        traf = find(node[1], b"traf")
        tfhd = find(traf[1], b"tfhd")[1]
        flags = struct.unpack(">I", tfhd[:4])[0] & 0xFFFFFF
        fields, default_size = tfhd[8:], 0
        pos = 0
        if flags & 1: pos += 8
        if flags & 2: pos += 4
        if flags & 8: pos += 4
        if flags & 0x10: default_size = struct.unpack(">I", fields[pos:pos + 4])[0]
        trun_node = find(traf[1], b"trun")
        trun = trun_node[1]
        tflags = struct.unpack(">I", trun[:4])[0] & 0xFFFFFF
        count = struct.unpack(">I", trun[4:8])[0]
        assert tflags & 1, "trun without data offset"
        data_offset = struct.unpack(">i", trun[8:12])[0]
        p = 12 + (4 if tflags & 4 else 0)
        sizes = []
        for _ in range(count):
            if tflags & 0x100: p += 4
            size = default_size
            if tflags & 0x200:
                size = struct.unpack(">I", trun[p:p + 4])[0]
                p += 4
            if tflags & 0x400: p += 4
            if tflags & 0x800: p += 4
            sizes.append(size)
        samples_at = moof_start + data_offset
        senc = bytearray(struct.pack(">II", 2 if video else 0, count))
        whole = serialize(nodes)
        new_samples = b""
        at = samples_at
        for size in sizes:
            sample = whole[at:at + size]
            ranges = ranges_for(sample, video)
            iv = struct.pack(">Q", counter[0])
            counter[0] += 1
            new_samples += encrypt_sample(sample, ranges, scheme, key, iv)
            if scheme == "cenc":
                senc += iv
            if video:
                senc += struct.pack(">H", len(ranges))
                for clear, prot in ranges:
                    senc += struct.pack(">HI", clear, prot)
            at += size
        senc_box = box(b"senc", bytes(senc))
        traf[1].append([b"senc", bytes(senc)])
        trun_node[1] = trun[:8] + struct.pack(">i", data_offset + len(senc_box)) + trun[12:]
        out.append(node)
        # the mdat that follows gets the encrypted samples in place
        mdat_index = i + 1
        mdat = nodes[mdat_index]
        start_in_mdat = samples_at - mdat_payload_start
        payload = bytearray(mdat[1])
        payload[start_in_mdat:start_in_mdat + len(new_samples)] = new_samples
        mdat[1] = bytes(payload)
    return serialize(nodes)


def encrypt(src, dst, scheme, kid_hex, key_hex):
    kid, key = bytes.fromhex(kid_hex), bytes.fromhex(key_hex)
    os.makedirs(dst, exist_ok=True)
    kinds = {}
    for name in sorted(os.listdir(src)):
        if name.startswith("init-stream"):
            data, video = encrypt_init(open(os.path.join(src, name), "rb").read(), scheme, kid)
            kinds[name[len("init-stream"):].split(".")[0]] = video
            open(os.path.join(dst, name), "wb").write(data)
    counter = [1]
    for name in sorted(os.listdir(src)):
        path = os.path.join(src, name)
        if name.startswith("chunk-stream"):
            rep = name[len("chunk-stream"):].split("-")[0]
            data = encrypt_segment(open(path, "rb").read(), scheme, key, kinds[rep], counter)
            open(os.path.join(dst, name), "wb").write(data)
        elif name.endswith(".mpd"):
            text = open(path).read()
            signal = ('<ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="%s" '
                      'cenc:default_KID="%s"/>' % (scheme, kid_hex))
            text = text.replace('<Representation ', signal + '<Representation ')
            open(os.path.join(dst, name), "w").write(text)


def text(dst, fmt, docs=()):
    os.makedirs(dst, exist_ok=True)
    code = fmt.encode()
    if fmt == "wvtt":
        entry = box(code, bytes(6) + b"\0\1" + box(b"vttC", b"WEBVTT"))
    else:
        entry = box(code, bytes(6) + b"\0\1" + b"http://www.w3.org/ns/ttml\0\0\0")
    stsd = box(b"stsd", b"\0\0\0\0" + struct.pack(">I", 1) + entry)
    stbl = box(b"stbl", stsd + box(b"stts", bytes(8)) + box(b"stsc", bytes(8)) + box(b"stsz", bytes(12)) + box(b"stco", bytes(8)))
    minf = box(b"minf", box(b"sthd", bytes(4)) + stbl)
    mdhd = box(b"mdhd", bytes(12) + struct.pack(">I", 1000) + bytes(8))
    hdlr = box(b"hdlr", bytes(8) + b"subt" + bytes(13))
    tkhd = box(b"tkhd", b"\0\0\0\3" + bytes(8) + struct.pack(">I", 3) + bytes(68))
    trak = box(b"trak", tkhd + box(b"mdia", mdhd + hdlr + minf))
    trex = box(b"trex", bytes(4) + struct.pack(">IIIII", 3, 1, 0, 0, 0))
    moov = box(b"moov", box(b"mvhd", bytes(100)) + trak + box(b"mvex", trex))
    open(os.path.join(dst, "init-text.mp4"), "wb").write(box(b"ftyp", b"iso6\0\0\0\0") + moov)
    for n in (1, 2):
        if fmt == "wvtt":
            sample = box(b"vttc", box(b"payl", ("cue <i>%d</i>\r\nsecond line" % n).encode())) + box(b"vtte", b"")
        elif docs:
            sample = open(docs[n - 1], "rb").read()
        else:
            sample = ('<tt xmlns="http://www.w3.org/ns/ttml"><body><div><p begin="%d.0s" end="%d.0s">cue %d</p>'
                      '</div></body></tt>' % (2 * (n - 1), 2 * n, n)).encode()
        def moof_for(offset):
            tfhd = box(b"tfhd", b"\0\x02\0\0" + struct.pack(">I", 3))
            tfdt = box(b"tfdt", b"\1\0\0\0" + struct.pack(">Q", 2000 * (n - 1)))
            trun = box(b"trun", b"\0\0\x03\x01" + struct.pack(">IiII", 1, offset, 2000, len(sample)))
            return box(b"moof", box(b"mfhd", struct.pack(">II", 0, n)) + box(b"traf", tfhd + tfdt + trun))
        moof = moof_for(0)
        moof = moof_for(len(moof) + 8)
        open(os.path.join(dst, "text-%d.mp4" % n), "wb").write(moof + box(b"mdat", sample))


if __name__ == "__main__":
    if sys.argv[1] == "encrypt":
        encrypt(*sys.argv[2:7])
    else:
        text(sys.argv[2], sys.argv[3], sys.argv[4:6])
