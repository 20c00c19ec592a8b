#!/usr/bin/python3
"""Small RTSP peers for the engine's connection tests, on 127.0.0.1.

Usage: rtsp_stubs.py MODE PORT [ARGS]
  redirect PORT HOPS TARGET  /rK answers 302 to /r(K+1), and /r(HOPS-1) to TARGET: a client
                             that starts at /r0 is redirected HOPS times
  relay PORT UPSTREAM        passes a connection to UPSTREAM on, but points the client ports of
                             every SETUP at a port nobody reads (RTP sent there is lost)
  flood PORT UPSTREAM        passes a connection on unchanged, and floods the client ports each
                             SETUP names with random datagrams and RTP with lying headers
  reset PORT                 reads the first request, then resets the connection
  silent PORT                accepts and never answers
  closer PORT[,PORT...]      accepts on every port and closes at once, printing "port N"
  oversized PORT             answers the first request with a header that never ends (300 KiB)
  bare302 PORT               answers 302 without a Location
  garbage PORT               answers whatever comes with 4 KiB of text and stays open
Prints "ready" once listening, and one line per event (flushed).
"""
import re
import socket
import struct
import sys
import threading


def note(text):
    print(text, flush=True)


def read_request(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    head, _, rest = buffer.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def cseq(head):
    found = re.search(r"(?im)^CSeq:\s*(\d+)", head)
    return found.group(1) if found else "0"


def redirect(conn, port, hops, target):
    buffer = b""
    while True:
        head, buffer = read_request(conn, buffer)
        if head is None:
            return
        url = head.split("\r\n", 1)[0].split(" ")[1]
        found = re.search(r"/r(\d+)", url)
        step = int(found.group(1)) if found else 0
        location = f"rtsp://127.0.0.1:{port}/r{step + 1}" if step + 1 < hops else target
        note(f"redirect {step} -> {location}")
        conn.sendall(f"RTSP/1.0 302 Moved Temporarily\r\nCSeq: {cseq(head)}\r\nLocation: {location}\r\n"
                     "Content-Length: 0\r\n\r\n".encode())


def flood(port):
    """Random bytes, RTP headers whose CSRC count, extension and padding run past the end, and
    empty and one-byte datagrams, from a socket that is not the server's."""
    import random
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rng = random.Random(port)
    for i in range(3000):
        kind = i % 5
        if kind == 0:
            data = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 1400)))
        elif kind == 1:
            data = bytes([0x8F, 96]) + bytes(rng.getrandbits(8) for _ in range(10))  # 15 CSRCs promised
        elif kind == 2:
            data = bytes([0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0xFF, 0xFF])  # long extension
        elif kind == 3:
            data = bytes([0xA0, 96, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0x41, 0xFF])  # padding past the start
        else:
            data = b"" if i % 2 else b"\x80"
        try:
            out.sendto(data, ("127.0.0.1", port))
        except OSError:
            pass
        if i % 100 == 0:
            threading.Event().wait(0.02)
    note("flooded %d" % port)


def pipe(source, sink, rewrite):
    buffer = b""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if not rewrite:
                sink.sendall(data)
                continue
            buffer += data
            # Requests are rewritten whole; bodies of client requests are empty here.
            while b"\r\n\r\n" in buffer:
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                text = head.decode("latin-1")
                if text.startswith("SETUP") and rewrite == "flood":
                    found = re.search(r"client_port=(\d+)", text)
                    if found:
                        threading.Thread(target=flood, args=(int(found.group(1)),), daemon=True).start()
                elif text.startswith("SETUP"):
                    text = re.sub(r"client_port=\d+-\d+", f"client_port={rewrite}-{rewrite + 1}", text)
                    note("setup pointed at " + str(rewrite))
                sink.sendall(text.encode("latin-1") + b"\r\n\r\n")
            if buffer.startswith(b"$"):
                sink.sendall(buffer)
                buffer = b""
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(conn, upstream, dead):
    server = socket.create_connection(("127.0.0.1", upstream))
    threading.Thread(target=pipe, args=(server, conn, None), daemon=True).start()
    pipe(conn, server, dead)


def closer(ports):
    listeners = []
    for port in ports:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        listeners.append(listener)
    note("ready")

    def serve(listener):
        while True:
            conn, _ = listener.accept()
            note("port %d" % listener.getsockname()[1])
            conn.close()

    for listener in listeners[1:]:
        threading.Thread(target=serve, args=(listener,), daemon=True).start()
    serve(listeners[0])


def main():
    if sys.argv[1] == "closer":
        closer([int(port) for port in sys.argv[2].split(",")])
        return
    mode, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    # An even port kept bound and never read: where the relay points the client's RTP.
    dead = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for candidate in range(40000, 60000, 2):
        try:
            dead.bind(("127.0.0.1", candidate))
            break
        except OSError:
            continue
    dead_port = dead.getsockname()[1]
    note("ready")
    while True:
        conn, _ = listener.accept()
        note("accepted")
        if mode == "redirect":
            handler = lambda c=conn: redirect(c, port, int(sys.argv[3]), sys.argv[4])
        elif mode == "relay":
            handler = lambda c=conn: relay(c, int(sys.argv[3]), dead_port)
        elif mode == "flood":
            handler = lambda c=conn: relay(c, int(sys.argv[3]), "flood")
        elif mode == "oversized":
            def handler(c=conn):
                head, _ = read_request(c, b"")
                try:
                    c.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq(head or '')}\r\nX-Filler: ".encode() + b"a" * 300 * 1024)
                    threading.Event().wait()
                except OSError:
                    pass
        elif mode == "garbage":
            def handler(c=conn):
                c.recv(65536)
                c.sendall(b"HTTP/1.1 400 Bad Request\r\n" + b"x" * 4096)
                threading.Event().wait()
        elif mode == "bare302":
            def handler(c=conn):
                head, _ = read_request(c, b"")
                c.sendall(f"RTSP/1.0 302 Moved Temporarily\r\nCSeq: {cseq(head or '')}\r\nContent-Length: 0\r\n\r\n".encode())
                threading.Event().wait()
        elif mode == "reset":
            def handler(c=conn):
                read_request(c, b"")
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
                note("reset")
        else:
            def handler(c=conn):
                read_request(c, b"")
                note("silent")
                threading.Event().wait()
        threading.Thread(target=handler, daemon=True).start()


if __name__ == "__main__":
    main()
