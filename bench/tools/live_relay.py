#!/usr/bin/env python3
"""Live HTTP MPEG-TS channels for the watch screen's benchmark: each file of FOLDER/channels is
looped for ever at its own pace by one ffmpeg (-re, copied, continuous timestamps), and every
client joins the running stream at the packet being sent now, at whatever point of its GOP, with
no burst, as from a live head end. Other names are served as plain files from FOLDER.
Usage: live_relay.py PORT FOLDER     (channels at /live/NAME.ts)"""
import http.server
import os
import socketserver
import subprocess
import sys
import threading

FOLDER = sys.argv[2]
PACKET = 188


class Channel:
    """One looped source; clients wait on the condition for bytes past their position."""

    def __init__(self, path):
        self.cond = threading.Condition()
        self.chunks = []  # (sequence, bytes), the last few seconds
        self.next = 0
        self.source = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", path, "-map", "0", "-c", "copy",
             "-flush_packets", "1", "-f", "mpegts", "-"], stdout=subprocess.PIPE)
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        held = b""
        while True:
            data = self.source.stdout.read1(65536)
            if not data:
                return
            held += data
            whole = len(held) - len(held) % PACKET
            if not whole:
                continue
            with self.cond:
                self.chunks.append((self.next, held[:whole]))
                self.next += 1
                del self.chunks[:-400]
                self.cond.notify_all()
            held = held[whole:]

    def serve(self, out):
        with self.cond:
            at = self.next
        while True:
            with self.cond:
                while self.next <= at:
                    self.cond.wait()
                first = self.chunks[0][0]
                ready = [data for sequence, data in self.chunks[max(0, at - first):]]
                at = self.next
            out.write(b"".join(ready))
            out.flush()


CHANNELS = {name: Channel(os.path.join(FOLDER, "channels", name))
            for name in sorted(os.listdir(os.path.join(FOLDER, "channels")))}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        name = os.path.basename(path)
        if path.startswith("/live/") and name in CHANNELS:
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.end_headers()
            self.close_connection = True
            try:
                CHANNELS[name].serve(self.wfile)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        file = os.path.join(FOLDER, name)
        if not name or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = open(file, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
