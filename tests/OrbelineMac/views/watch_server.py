#!/usr/bin/env python3
"""The watch screen's peer: live channels served at their own pace from files of one colour,
catch-up answers (a query carrying utc=) cut from a programme whose colour changes every
minute, a log of the catch-up requests (/asked) and a log of the streams' connections opened and
seen closed by the client (/connections).
Usage: watch_server.py PORT FOLDER PROGRAMME_START"""
import http.server
import json
import os
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

FOLDER = sys.argv[2]
PROGRAMME_START = int(sys.argv[3])
# The programme file shows each minute of the programme for SECONDS_PER_MINUTE seconds.
SECONDS_PER_MINUTE = 3
ASKED = []
CONNECTIONS = []
LOCK = threading.Lock()


def keyframes(path):
    """(time, byte offset) of the video key frames, from ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,pos,flags", "-of", "json", path],
                         capture_output=True, check=True).stdout
    frames = []
    for packet in json.loads(out)["packets"]:
        if "K" in packet.get("flags", "") and packet.get("pos") not in (None, "N/A"):
            frames.append((float(packet["pts_time"]), int(packet["pos"])))
    return frames


PROGRAMME = os.path.join(FOLDER, "programme.ts")
PROGRAMME_KEYS = keyframes(PROGRAMME)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def note_connection(self, event):
        with LOCK:
            CONNECTIONS.append({"path": urllib.parse.urlparse(self.path).path, "event": event})

    def paced(self, data, start, seconds):
        """The bytes from start on at one second of stream per second, the first 1.5 s at once."""
        per_second = max(int(len(data) / seconds), 188)
        self.note_connection("open")
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        sent = start
        began = time.monotonic()
        burst = int(per_second * 1.5)
        try:
            while sent < len(data):
                chunk = data[sent: sent + per_second // 10]
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                due = began + max(0, sent - start - burst) / per_second
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        except (BrokenPipeError, ConnectionResetError):
            self.note_connection("closed")

    def do_GET(self):
        parsed = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        if parsed.path in ("/asked", "/connections"):
            with LOCK:
                body = json.dumps(ASKED if parsed.path == "/asked" else CONNECTIONS).encode()
            return self.send_body(200, body, "application/json")
        if parsed.path == "/page.html":
            return self.send_body(200, b"<!DOCTYPE html><html><body>" + b"x" * 4000 + b"</body></html>", "text/html")
        if parsed.path.startswith("/status/"):
            return self.send_body(int(parsed.path.split("/")[2]), b"no", "text/plain")
        name = os.path.basename(parsed.path)
        if "utc" in query:
            utc = int(query["utc"][0])
            with LOCK:
                ASKED.append({"path": parsed.path, "utc": utc, "query": parsed.query})
            minute = max(0, min(19, (utc - PROGRAMME_START) // 60))
            at = minute * SECONDS_PER_MINUTE
            offset = 0
            for when, pos in PROGRAMME_KEYS:
                if when <= at + 0.01:
                    offset = pos
            data = open(PROGRAMME, "rb").read()
            return self.paced(data, offset - offset % 188, 20 * SECONDS_PER_MINUTE)
        path = os.path.join(FOLDER, name)
        if not os.path.isfile(path):
            return self.send_body(404, b"missing", "text/plain")
        data = open(path, "rb").read()
        if name.endswith(".xml") or name.endswith(".m3u"):
            return self.send_body(200, data, "text/plain")
        return self.paced(data, 0, 60)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
