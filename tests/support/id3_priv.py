#!/usr/bin/python3
"""Writes the ID3 tags that start HLS packed-audio segments: a PRIV frame with the owner
com.apple.streaming.transportStreamTimestamp and the segment's 33-bit 90 kHz start time.

usage: id3_priv.py [-3] OUT TIMESTAMP [OUT TIMESTAMP ...]   (-3: ID3v2.3, else ID3v2.4)
"""
import struct
import sys

from mutagen.id3 import ID3, PRIV, TIT2

args = sys.argv[1:]
version = 4
if args and args[0] == "-3":
    version = 3
    args = args[1:]
for out, timestamp in zip(args[0::2], args[1::2]):
    open(out, "wb").close()
    tag = ID3()
    # Another frame first, so the reader has to walk to the PRIV frame.
    tag.add(TIT2(encoding=3, text="segment"))
    tag.add(PRIV(owner="com.apple.streaming.transportStreamTimestamp", data=struct.pack(">Q", int(timestamp))))
    tag.save(out, v2_version=version, padding=lambda info: 16)
