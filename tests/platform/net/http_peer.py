#!/usr/bin/env python3
"""HTTP peer of the platform's HTTP client tests. Binds 127.0.0.1 on a port the OS picks and
prints that port as its first line. Every behaviour the tests need has its own path."""
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import ThreadingHTTPServer

# The shared module beside the other test support; no bytecode cache is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from http_peer_base import QuietHandler  # noqa: E402


def pattern(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


class Handler(QuietHandler):
    def redirect(self, location, status=302):
        self.reply(status, b"moved", [("Location", location)])

    def do_POST(self):
        self.do_GET()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url, parts, query, head = self.split_path()
        if head == "status":
            self.reply(int(parts[1]), b"status " + parts[1].encode())
        elif head == "bytes":
            self.reply(200, pattern(int(parts[1])))
        elif head == "chunked":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = pattern(n)
            for i in range(0, n, 4096):
                piece = body[i:i + 4096]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif head == "slow":
            chunks, delay = int(parts[1]), int(parts[2]) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(chunks * 1000))
            self.end_headers()
            for _ in range(chunks):
                self.wfile.write(pattern(1000))
                self.wfile.flush()
                time.sleep(delay)
        elif head == "chain":
            # a -> "b" (relative path) -> "/redirect/1" (absolute path) -> absolute URL -> 200
            if parts[1] == "a":
                self.redirect("b", 301)
            else:
                self.redirect("/redirect/1", 307)
        elif head == "redirect":
            n = int(parts[1])
            if n == 0:
                self.reply(200, b"done")
            else:
                self.redirect("http://127.0.0.1:%d/redirect/%d" % (self.server.server_port, n - 1), 308)
        elif head == "loop":
            self.redirect("/loop")
        elif head == "to":
            self.redirect(query["url"], int(query.get("code", "302")))
        elif head == "setcookie":
            self.reply(302, b"", [("Set-Cookie", "session=abc; Path=/"), ("Location", "/echo")])
        elif head == "echo":
            headers = {k.lower(): v for k, v in self.headers.items()}
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(length).decode("latin-1") if length else ""
            out = json.dumps({"method": self.command, "path": self.path, "headers": headers, "body": body})
            self.reply(200, out.encode())
        elif head == "announce":
            # Announces one length; sends the other, then closes.
            announced, actual = int(parts[1]), int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(announced))
            self.end_headers()
            self.wfile.write(pattern(actual))
            self.wfile.flush()
            self.close_connection = True
        elif head == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(pattern(100))
            self.wfile.flush()
            time.sleep(30)
        elif head == "reset":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(pattern(100))
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        else:
            self.reply(404, b"no such path")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests, not errors.
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
