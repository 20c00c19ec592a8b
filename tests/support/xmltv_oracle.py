#!/usr/bin/env python3
"""Independent reading of an XMLTV file for the guide tests: one line per channel name set and
per kept programme, using only the standard library (gzip, xml.etree)."""
import calendar
import gzip
import sys
import xml.etree.ElementTree as ET


def parse_time(text):
    text = text.strip()
    digits = text[:14] if len(text) >= 14 and text[12:14].isdigit() else text[:12]
    rest = text[len(digits):]
    parts = text.split()
    offset = parts[1] if len(parts) > 1 else (rest if rest[:1] in "+-" else "")
    year, month, day = int(digits[0:4]), int(digits[4:6]), int(digits[6:8])
    hour, minute = int(digits[8:10]), int(digits[10:12])
    second = int(digits[12:14]) if len(digits) == 14 else 0
    t = calendar.timegm((year, month, day, hour, minute, second))
    if len(offset) == 5 and offset[0] in "+-":
        value = int(offset[1:3]) * 3600 + int(offset[3:5]) * 60
        t -= value if offset[0] == "+" else -value
    return t


def main():
    path = sys.argv[1]
    opener = gzip.open if open(path, "rb").read(2) == b"\x1f\x8b" else open
    with opener(path, "rb") as handle:
        root = ET.parse(handle).getroot()
    names = {}
    for channel in root.iter("channel"):
        kept = names.setdefault(channel.get("id"), [])
        for element in channel.iter("display-name"):
            name = (element.text or "").strip()
            if name and name not in kept:
                kept.append(name)
    rows = {}
    for programme in root.iter("programme"):
        if programme.get("stop") is None:
            continue
        start, stop = parse_time(programme.get("start")), parse_time(programme.get("stop"))
        if start >= stop:
            continue
        title = programme.find("title")
        text = " ".join((title.text or "").split(" ")).strip() if title is not None else ""
        rows.setdefault(programme.get("channel"), []).append((start, stop, text))
    out = []
    for channel, kept in names.items():
        if kept:
            out.append("N\t%s\t%s" % (channel, "|".join(kept)))
    for channel, items in rows.items():
        items.sort(key=lambda r: (r[0], r[1]))
        unique = []
        for item in items:
            if unique and unique[-1][0] == item[0]:
                continue
            unique.append(list(item))
        for k in range(len(unique) - 1):
            gap = unique[k + 1][0] - unique[k][1]
            if 0 < gap <= 3600:
                unique[k][1] = unique[k + 1][0]
        for start, stop, text in unique:
            out.append("P\t%s\t%d\t%d\t%s" % (channel, start, stop, text))
    out.sort()
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
