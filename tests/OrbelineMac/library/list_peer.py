#!/usr/bin/env python3
"""List and guide server of the source-loading tests. Serves the files of the folder given as
its first argument under /files/ with ETag, Last-Modified and 304 answers, misbehaves on
purpose under other paths, and stands in for an Xtream Codes account under /xtream/. Binds
127.0.0.1 on a port the OS picks and prints that port as its first line."""
import hashlib
import json
import os
import sys
import time
from email.utils import formatdate, parsedate_to_datetime

# The shared module beside the other test support; no bytecode cache is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from http_peer_base import SeenHandler, serve  # noqa: E402

ROOT = sys.argv[1]

ACCOUNT = {"user_info": {"auth": 1, "status": "Active", "exp_date": "1893456000", "max_connections": "2",
                         "active_cons": "0", "allowed_output_formats": ["ts"]},
           "server_info": {"url": "127.0.0.1"}}
CATEGORIES = [{"category_id": "1", "category_name": "News", "parent_id": 0},
              {"category_id": "2", "category_name": "Sport", "parent_id": 0}]
STREAMS = [{"num": 1, "name": "News One", "stream_type": "live", "stream_id": 101, "category_id": "1"},
           {"num": 2, "name": "Sport One", "stream_type": "live", "stream_id": 102, "category_id": "2"}]


class Handler(SeenHandler):
    def get(self, url, parts, query, head):
        if head == "files":
            return self.file(os.path.join(ROOT, *parts[1:]))
        if head == "status":
            return self.reply(int(parts[1]), b"")
        if head == "announce":
            # A length above the cap, then nothing: the client must refuse before any body.
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.end_headers()
            self.wfile.flush()
            return
        if head == "chunked":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = b"#" * n
            for i in range(0, n, 4096):
                piece = body[i:i + 4096]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if head == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"#EXTM3U\n")
            self.wfile.flush()
            time.sleep(float(parts[1]) if len(parts) > 1 else 30)
            # The body stays short: the connection ends, so the client fails at once.
            self.close_connection = True
            return
        if head == "reset":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n#EXTM3U\n")
            self.wfile.flush()
            self.connection.shutdown(2)
            self.close_connection = True
            return
        if head == "loop":
            return self.reply(302, b"", [("Location", "/loop")])
        if head == "html":
            return self.reply(200, b"<!DOCTYPE html><html><body>Sign in</body></html>",
                              [("Content-Type", "text/html")])
        if head == "xtream":
            return self.xtream(parts[1:], query)
        self.reply(404, b"")

    def file(self, path):
        if not os.path.isfile(path):
            return self.reply(404, b"")
        with open(path, "rb") as f:
            body = f.read()
        etag = '"' + hashlib.sha1(body).hexdigest() + '"'
        modified = formatdate(os.path.getmtime(path), usegmt=True)
        headers = [("ETag", etag), ("Last-Modified", modified)]
        if self.headers.get("If-None-Match") == etag:
            return self.reply(304, b"", headers)
        since = self.headers.get("If-Modified-Since")
        if since and not self.headers.get("If-None-Match"):
            try:
                if int(os.path.getmtime(path)) <= parsedate_to_datetime(since).timestamp():
                    return self.reply(304, b"", headers)
            except (TypeError, ValueError):
                pass
        self.reply(200, body, headers)

    def xtream(self, parts, query):
        if not parts or parts[-1] != "player_api.php":
            return self.reply(404, b"")
        user = query.get("username", "")
        if query.get("password") != "secret-pw":
            return self.reply(200, json.dumps({"user_info": {"auth": 0}}).encode())
        action = query.get("action", "")
        if user == "badtypes":
            body = {"": {"user_info": [1, 2]}, "get_live_categories": {"category_id": []},
                    "get_live_streams": "streams"}.get(action, {})
        elif action == "get_live_categories":
            body = CATEGORIES
        elif action == "get_live_streams":
            body = STREAMS
        else:
            body = ACCOUNT
        self.reply(200, json.dumps(body).encode(), [("Content-Type", "application/json")])


if __name__ == "__main__":
    serve(Handler)
