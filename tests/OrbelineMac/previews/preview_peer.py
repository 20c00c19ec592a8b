#!/usr/bin/env python3
"""HTTP peer of the preview and logo tests. Serves the folder given as its first argument under
/files/ (with byte ranges), logs every request with its headers (GET /seen?path=... answers the
last one and the count), and misbehaves on purpose under other paths. Binds 127.0.0.1 on a port
the OS picks and prints that port as its first line."""
import os
import sys
import time
from email.utils import formatdate

# The shared module beside the other test support; no bytecode cache is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from http_peer_base import SeenHandler, serve  # noqa: E402

ROOT = sys.argv[1]


class Handler(SeenHandler):
    def get(self, url, parts, query, head):
        delay = float(query.get("delay", "0"))
        if delay:
            time.sleep(delay)
        if head == "files":
            return self.file(os.path.join(ROOT, *parts[1:]), query)
        if head == "status":
            # /status/<code>: that status with a short body.
            return self.reply(int(parts[1]), b"status")
        if head == "stall":
            # Headers, then nothing until the client gives up.
            self.send_response(200)
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        if head == "trickle":
            # Headers, then a transport-stream null packet every half second: never idle, never
            # a picture, so the job lasts until the client cancels it or its total time runs out.
            self.send_response(200)
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            null = b"\x47\x1f\xff\x10" + b"\xff" * 184
            try:
                for _ in range(60):
                    self.wfile.write(null)
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass
            return
        if head == "loop":
            # /loop/a and /loop/b send the client to each other.
            other = "b" if parts[1] == "a" else "a"
            return self.reply(302, b"", [("Location", "/loop/" + other)])
        if head == "redirect":
            # /redirect/<rest>: a relative redirect to /<rest>.
            return self.reply(302, b"", [("Location", "/" + "/".join(parts[1:]) + ("?" + url.query if url.query else ""))])
        if head == "notmodified":
            return self.reply(304)
        return self.reply(404, b"missing")

    def file(self, path, query):
        if not os.path.isfile(path):
            return self.reply(404, b"missing")
        size = os.path.getsize(path)
        headers = [("Cache-Control", "max-age=86400"), ("ETag", '"%d"' % size),
                   ("Last-Modified", formatdate(os.path.getmtime(path), usegmt=True))]
        if "type" in query:
            headers.append(("Content-Type", query["type"]))
        status, first, last = 200, 0, size - 1
        ranged = self.headers.get("Range")
        if ranged and ranged.startswith("bytes="):
            first, _, last = ranged[6:].partition("-")
            first = int(first)
            last = min(int(last) if last else size - 1, size - 1)
            headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
            status = 206
        # The answer starts before the file is read and goes out in pieces: the client's first
        # byte must not wait on a busy machine reading a whole channel file.
        left = max(0, last + 1 - first)
        self.begin_reply(status, left, headers)
        with open(path, "rb") as f:
            f.seek(first)
            while left > 0:
                piece = f.read(min(left, 65536))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)


serve(Handler)
