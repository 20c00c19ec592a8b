#!/usr/bin/env python3
"""A fast-channel-change peer for tests: feeds a multicast group with RTP-wrapped transport
stream at a steady rate and answers FCC requests (telecom or huawei dialect) with a unicast burst
of the same RTP sequence, starting some packets back and sent at twice the rate until it has
caught up with the group; then it signals the join and keeps the unicast going at the group's
pace until the client's stop arrives.

Every transport-stream packet carries its running index (4 bytes after the header), so a test
can check that each one reached it exactly once. Prints "ready" when the group is fed and
"burst <index>" with the first transport packet index of the burst.
"""
import argparse
import os
import select
import socket
import struct
import sys
import time

TS_PER_DATAGRAM = 7


def ts_packet(index, cc):
    header = bytes([0x47, 0x41, 0x00, 0x10 | (cc & 0x0F)])
    body = struct.pack(">I", index) + bytes((index + i) & 0xFF for i in range(184 - 4))
    return header + body


FILE_PACKETS = None  # the transport packets of --file, when given


def payload_of(i):
    if FILE_PACKETS is not None:
        return b"".join(FILE_PACKETS[i * TS_PER_DATAGRAM:(i + 1) * TS_PER_DATAGRAM])
    return b"".join(ts_packet(i * TS_PER_DATAGRAM + j, i * TS_PER_DATAGRAM + j) for j in range(TS_PER_DATAGRAM))


def is_keyframe_start(packet):
    """A packet that starts a PES and carries the random access indicator."""
    return (packet[1] & 0x40) and (packet[3] & 0x20) and packet[4] > 0 and (packet[5] & 0x40)


def rtp_datagram(i, first_seq, raw):
    payload = payload_of(i)
    if raw:
        return payload
    seq = (first_seq + i) & 0xFFFF
    return struct.pack(">BBHII", 0x80, 33, seq, (i * 3600) & 0xFFFFFFFF, 0x1234) + payload


def is_fcc(packet, fmt):
    return len(packet) >= 8 and packet[1] == 205 and (packet[0] & 0x1F) == fmt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dialect", choices=["telecom", "huawei"], default="telecom")
    parser.add_argument("--control-port", type=int, required=True)
    parser.add_argument("--group", required=True)
    parser.add_argument("--group-port", type=int, required=True)
    parser.add_argument("--rate", type=float, default=200.0, help="group datagrams per second")
    parser.add_argument("--count", type=int, default=800, help="datagrams the group carries in all")
    parser.add_argument("--first-seq", type=int, default=65400)
    parser.add_argument("--back", type=int, default=150, help="datagrams the burst starts behind the group")
    parser.add_argument("--silent", action="store_true", help="never answer a request")
    parser.add_argument("--forge", action="store_true", help="send forged replies and media from 127.0.0.2 first")
    parser.add_argument("--warmup", type=int, default=0, help="group datagrams sent before it says ready")
    parser.add_argument("--hold", action="store_true",
                        help="carry the warmup at once, then hold the group there until the first request")
    parser.add_argument("--file", help="send this transport stream instead of numbered packets; bursts start at a keyframe")
    parser.add_argument("--reply-address", help="name this server address in the telecom reply")
    parser.add_argument("--raw-group", action="store_true", help="the group carries raw TS, not RTP")
    args = parser.parse_args()
    keyframes = []
    if args.file:
        global FILE_PACKETS
        data = open(args.file, "rb").read()
        FILE_PACKETS = [data[i:i + 188] for i in range(0, len(data) - 187, 188)]
        args.count = len(FILE_PACKETS) // TS_PER_DATAGRAM
        keyframes = [i for i in range(args.count)
                     if any(is_keyframe_start(p) for p in FILE_PACKETS[i * TS_PER_DATAGRAM:(i + 1) * TS_PER_DATAGRAM])]

    group_out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group_out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    group_out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind(("127.0.0.1", args.control_port))
    media_out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media_out.bind(("127.0.0.1", 0))
    forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forger.bind(("127.0.0.2", 0))
    group_bytes = socket.inet_aton(args.group)

    start = time.monotonic()
    # Held: the group waits where its warmup left it (half a datagram on, against rounding), so a
    # client that is slow to start still finds the whole rest of the stream ahead of its request.
    held_back = (args.warmup + 0.5) / args.rate
    announced = False
    client = None       # the client's signalling address
    media_to = None     # where the burst goes
    burst = None        # next datagram index of the burst
    burst_from, burst_at = 0, 0.0
    joined_at = None    # when the join signal went out
    stopped = False
    last_live = -1

    while True:
        now = time.monotonic()
        if args.hold and client is None:
            start = now - held_back
        live = int((now - start) * args.rate)
        # What fell due is sent before the group ends: after a pause of this process (a loaded
        # machine's) the group catches up to its last datagram instead of dropping its tail.
        while last_live < min(live, args.count - 1):
            last_live += 1
            group_out.sendto(rtp_datagram(last_live, args.first_seq, args.raw_group), (args.group, args.group_port))
        if live >= args.count:
            break
        if not announced and live >= args.warmup:
            announced = True
            print("ready", flush=True)

        if burst is not None and not stopped:
            # Twice the group's pace until caught up, then the group's pace until the stop.
            due = live + 1 if joined_at is not None else min(live + 1, burst_from + int((now - burst_at) * 2 * args.rate) + 1)
            while burst < due and burst < args.count:
                media_out.sendto(rtp_datagram(burst, args.first_seq, False), media_to)
                burst += 1
            if joined_at is None and burst >= live:
                fmt = 8 if args.dialect == "huawei" else 4
                control.sendto(bytes([0x80 | fmt, 205, 0, 2]) + bytes(4) + group_bytes, client)
                joined_at = now
            if joined_at is not None and now - joined_at > 3.0:
                stopped = True

        ready, _, _ = select.select([control], [], [], 0.002)
        if not ready:
            continue
        packet, sender = control.recvfrom(2048)
        if args.silent:
            continue
        if client is None and (is_fcc(packet, 2) or is_fcc(packet, 5)) and len(packet) >= 32:
            huawei = args.dialect == "huawei"
            if huawei and not is_fcc(packet, 5):
                continue
            if not huawei and not is_fcc(packet, 2):
                continue
            client = sender
            local_port = struct.unpack(">H", packet[24:26] if huawei else packet[16:18])[0]
            # The two-port dialect takes its media on the port below the signalling one.
            media_to = (sender[0], local_port - 1 if huawei else local_port)
            if args.forge:
                refusal = bytes([0x86 if huawei else 0x83, 205, 0, 8]) + bytes(4) + group_bytes + bytes([2, 0]) + bytes(22)
                for _ in range(3):
                    forger.sendto(refusal, client)
                    forger.sendto(rtp_datagram(999999, 0, False), media_to)
                time.sleep(0.05)
            if huawei:
                reply = bytes([0x86, 205, 0, 5]) + bytes(4) + group_bytes + bytes([1, 0]) + struct.pack(">H", 2) + bytes(8)
            else:
                named = socket.inet_aton(args.reply_address) if args.reply_address else bytes(4)
                reply = bytes([0x83, 205, 0, 8]) + bytes(4) + group_bytes + bytes([0, 2]) + bytes(6) + named + bytes(12)
            control.sendto(reply, client)
            burst = max(0, live - args.back)
            if keyframes:
                # From the last keyframe the group has carried, as a head end's buffer would.
                burst = max([k for k in keyframes if k <= live] or [0])
            burst_from, burst_at = burst, time.monotonic()
            print("burst %d" % (burst * TS_PER_DATAGRAM), flush=True)
        elif client is not None and sender[0] == client[0] and len(packet) >= 8 and packet[1] == 205:
            fmt = packet[0] & 0x1F
            if fmt == (9 if args.dialect == "huawei" else 5):
                stopped = True
                print("stop", flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
