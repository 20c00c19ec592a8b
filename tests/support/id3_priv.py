#!/usr/bin/python3
"""Writes the ID3 tag that starts an HLS packed-audio segment: a PRIV frame with the owner
com.apple.streaming.transportStreamTimestamp and the segment's 33-bit 90 kHz start time.

usage: id3_priv.py OUT TIMESTAMP [VERSION]   (VERSION 3 or 4, default 4)
"""
import os
import struct
import sys

from mutagen.id3 import ID3, PRIV, TIT2

out, timestamp = sys.argv[1], int(sys.argv[2])
version = int(sys.argv[3]) if len(sys.argv) > 3 else 4
open(out, "wb").close()
tag = ID3()
# Another frame first, so the reader has to walk to the PRIV frame.
tag.add(TIT2(encoding=3, text="segment"))
tag.add(PRIV(owner="com.apple.streaming.transportStreamTimestamp", data=struct.pack(">Q", timestamp)))
tag.save(out, v2_version=version, padding=lambda info: 16)
print(os.path.getsize(out))
