#!/usr/bin/env python3
"""HTTPS peer of the diagnostics tests, on 127.0.0.1 with a test CA it makes itself.

Usage: upload_peer.py <folder>. Writes <folder>/ca.pem, then <folder>/port once it listens.
POSTs answer by their first path segment: /ok 200, /s<code> that status, /reset a connection
reset after the request was read, /stall no answer at all. Each POST body is kept as
<folder>/body-<n>.gz and described by one JSON line in <folder>/requests.jsonl.
GET /app/promo.json answers what <folder>/promo.json says: {"status", "body", "etag"}; each
such request is described by one JSON line in <folder>/promo-requests.jsonl."""
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

# The shared module beside the other test support; no bytecode cache is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from http_peer_base import QuietHandler  # noqa: E402

folder = sys.argv[1]
lock = threading.Lock()
counter = [0]


def make_certificates():
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run = lambda *args: subprocess.run(args, cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Orbeline Diag Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


class Handler(QuietHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        parsed = urllib.parse.urlsplit(self.path)
        with lock:
            counter[0] += 1
            name = "body-%d.gz" % counter[0]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(body)
            with open(os.path.join(folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"path": parsed.path, "query": parsed.query, "file": name, "size": len(body),
                                    "type": self.headers.get("Content-Type"),
                                    "agent": self.headers.get("User-Agent")}) + "\n")
        mode = parsed.path.split("/")[1]
        if mode == "ok":
            self.reply(200, b"{}")
        elif mode.startswith("s") and mode[1:].isdigit():
            self.reply(int(mode[1:]), b"no")
        elif mode == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
        else:
            time.sleep(60)
            self.close_connection = True

    def do_GET(self):
        if self.path != "/app/promo.json":
            self.reply(404)
            return
        with lock:
            with open(os.path.join(folder, "promo-requests.jsonl"), "a") as f:
                f.write(json.dumps({"ifNoneMatch": self.headers.get("If-None-Match")}) + "\n")
            try:
                with open(os.path.join(folder, "promo.json")) as f:
                    answer = json.load(f)
            except OSError:
                answer = {"status": 404}
        headers = [("ETag", answer["etag"])] if answer.get("etag") else []
        self.reply(answer["status"], answer.get("body", "").encode("utf-8"), headers)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


make_certificates()
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
