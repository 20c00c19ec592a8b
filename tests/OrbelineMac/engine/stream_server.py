#!/usr/bin/env python3
"""A small HTTP peer for the engine's and the player's checks: files from a folder (with byte
ranges), plus answers that go wrong in the ways real servers do (a web page, error statuses,
stalls, a reset, redirects, a relay that pauses a live stream and one that drops it). Every
request is logged, headers included, one JSON line each, to FOLDER/requests.log.
Usage: stream_server.py PORT FOLDER"""
import http.server
import json
import os
import socketserver
import sys
import threading
import time

FOLDER = sys.argv[2]
HEADERS_SEEN = []
GROWN = set()
LOG_LOCK = threading.Lock()
TYPES = {".m3u8": "application/vnd.apple.mpegurl", ".mpd": "application/dash+xml", ".mp4": "video/mp4",
         ".m4s": "video/iso.segment", ".txt": "text/plain"}


def log_request(path, headers):
    with LOG_LOCK:
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(json.dumps({"path": path, "headers": dict(headers)}) + "\n")


def pes_pts(packet):
    """The PTS of a transport packet that starts a PES with one, else None."""
    if packet[0] != 0x47 or not packet[1] & 0x40:
        return None
    at = 4
    if packet[3] & 0x20:
        at += 1 + packet[4]
    if not packet[3] & 0x10 or at + 14 > len(packet) or packet[at : at + 3] != b"\x00\x00\x01":
        return None
    if not packet[at + 7] & 0x80:
        return None
    b = packet[at + 9 : at + 14]
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, kind="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_paced(self, data, limit=None):
        """Sends the stream as a live channel would: a tenth of it each second (the streams served
        so are ten seconds long), in pieces a tenth of a second apart, for limit seconds at the
        most (None: all of it)."""
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.end_headers()
        per_second = max(len(data) // 10, 188)
        started = time.monotonic()
        sent = 0
        while (limit is None or time.monotonic() - started < limit) and sent < len(data):
            chunk = data[sent : sent + per_second // 10]
            self.wfile.write(chunk)
            self.wfile.flush()
            sent += len(chunk)
            wait = started + sent / per_second - time.monotonic()
            if wait > 0:
                time.sleep(wait)

    def send_file(self, file):
        data = open(file, "rb").read()
        kinds = {".m3u8": "application/vnd.apple.mpegurl", ".mpd": "application/dash+xml", ".vtt": "text/vtt"}
        kind = kinds.get(os.path.splitext(file)[1], "application/octet-stream")
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes="):
            first, _, last = ranged[6:].partition("-")
            first = int(first)
            last = int(last) if last else len(data) - 1
            body = data[first : last + 1]
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, first + len(body) - 1, len(data)))
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        return self.send_body(200, data, kind)

    def do_GET(self):
        path = self.path.split("?")[0]
        HEADERS_SEEN.append((path, dict(self.headers)))
        log_request(self.path, self.headers)
        if path == "/page.html":
            return self.send_body(200, b"<!DOCTYPE html><html><body>" + b"x" * 2000 + b"</body></html>", "text/html")
        if path.startswith("/status/"):
            return self.send_body(int(path.split("/")[2]), b"no")
        if path == "/loop":
            self.send_response(302)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.startswith("/redirect/"):
            # /redirect/<port>/<name>: to the same file on another origin (another port);
            # /redirect/<host:port>/<name>: on that host (another host name is another origin).
            _, _, port, name = path.split("/", 3)
            self.send_response(302)
            self.send_header("Location", "http://%s/%s" % (port if ":" in port else "127.0.0.1:" + port, name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/headers":
            body = repr(HEADERS_SEEN).encode()
            return self.send_body(200, body, "text/plain")
        name = os.path.basename(path.split("/")[-1])
        file = os.path.join(FOLDER, name)
        # Adaptive streams live in subfolders: a path naming a file inside the folder is served
        # as it stands (with byte ranges), never one that leaves it.
        inside = os.path.realpath(os.path.join(FOLDER, path.lstrip("/")))
        if inside.startswith(os.path.realpath(FOLDER) + os.sep) and os.path.isfile(inside) and "/" in path.lstrip("/"):
            return self.send_file(inside)
        if path.startswith("/grows/"):
            # A live playlist whose first answer is the file and every later one the file padded
            # beyond 4 MiB with comment lines, as a broken packager's refresh might be.
            with LOG_LOCK:
                again = path in GROWN
                GROWN.add(path)
            data = open(file, "rb").read()
            if again:
                data += b"#" + b"x" * 99 + b"\n"
                data += data[-101:] * (5 * 1024 * 1024 // 101)
            return self.send_body(200, data, TYPES[".m3u8"])
        if path.startswith("/truncated/"):
            # The first 40 % of the file, as if the source had been cut off mid-way.
            data = open(file, "rb").read()
            return self.send_body(200, data[: len(data) * 2 // 5 + 97], "video/mp2t")
        if path == "/silent":
            # Accepts the request and never answers it.
            time.sleep(30)
            return
        if path == "/quiet":
            # Answers with headers and then sends nothing.
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        if path.startswith("/drop/"):
            # A live relay that loses its source 2 s into every connection.
            self.send_paced(open(file, "rb").read(), 2.0)
            self.connection.shutdown(2)
            return
        if path.startswith("/timed/"):
            # A live channel paced by its own timestamps: each packet that starts a PES goes out
            # when its time comes, half a second ahead; a jump of more than 3 s starts the count again.
            data = open(file, "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.end_headers()
            started, base, last, held = time.monotonic(), None, None, bytearray()
            for at in range(0, len(data) - 187, 188):
                packet = data[at : at + 188]
                pts = pes_pts(packet)
                if pts is not None:
                    if base is None or abs(pts - last) > 270000:
                        base, started = pts, time.monotonic()
                    last = pts
                    wait = started + (pts - base) / 90000.0 - 0.5 - time.monotonic()
                    if wait > 0:
                        self.wfile.write(held)
                        self.wfile.flush()
                        held.clear()
                        time.sleep(wait)
                held += packet
            self.wfile.write(held)
            # The end of the stream ends the connection, as a source that stops would.
            self.close_connection = True
            return
        if path.startswith("/paced/"):
            # A live channel: the stream at its own pace, one second of it per second.
            self.send_paced(open(file, "rb").read())
            return
        if path.startswith("/stall/") or path.startswith("/reset/") or path.startswith("/pause/"):
            data = open(file, "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if path.startswith("/stall/"):
                self.wfile.write(data[: 188 * 200])
                self.wfile.flush()
                time.sleep(30)
                return
            if path.startswith("/reset/"):
                self.wfile.write(data[: len(data) // 3])
                self.wfile.flush()
                self.connection.shutdown(2)
                return
            # /pause/: the stream at its own pace (one second of it per second, from its
            # 90 kHz timestamps' bit rate), with a 3 s silence after 3 s.
            per_second = max(len(data) // 10, 188)
            sent = 0
            started = time.monotonic()
            paused = False
            while sent < len(data):
                chunk = data[sent : sent + per_second // 10]
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                elapsed = sent / per_second
                if not paused and elapsed >= 4.0:
                    paused = True
                    time.sleep(3.0)
                    started += 3.0
                wait = started + elapsed - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            return
        if not os.path.isfile(file):
            return self.send_body(404, b"missing")
        data = open(file, "rb").read()
        kind = TYPES.get(os.path.splitext(name)[1], "video/mp2t")
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and "," not in wanted:
            first, _, last = wanted[6:].partition("-")
            first = int(first or 0)
            last = min(int(last), len(data) - 1) if last else len(data) - 1
            if first >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = data[first : last + 1]
            self.send_response(206)
            self.send_header("Content-Type", kind)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
