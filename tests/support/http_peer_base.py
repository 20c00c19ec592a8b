"""What the tests' Python HTTP peers share: a handler that logs nothing and answers with a
Content-Length, a handler that also keeps what it saw of each path (GET /seen?path=... answers
the last request's headers and the count), and a server on a loopback port the OS picks that
prints that port as its first line.

A peer beside its tests imports this with
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
(every peer lives two folders below tests/)."""
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.begin_reply(status, len(body), headers)
        if self.command != "HEAD":
            self.wfile.write(body)

    def begin_reply(self, status, length, headers=()):
        """The status line and headers of an answer whose body of this length the caller writes."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def split_path(self):
        """The request's address split, its path's parts, its query as a dict and the first part."""
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        return url, parts, dict(urllib.parse.parse_qsl(url.query)), parts[0] if parts else ""


class SeenHandler(QuietHandler):
    """Keeps, per path, how many requests came and the last one's headers; GET /seen?path=...
    answers them, and every other GET is kept, then answered by get()."""
    seen = {}
    seen_lock = threading.Lock()

    def do_GET(self):
        url, parts, query, head = self.split_path()
        if head == "seen":
            return self.reply_seen(query)
        self.record(url.path)
        return self.get(url, parts, query, head)

    def get(self, url, parts, query, head):
        self.reply(404)

    def record(self, path):
        with self.seen_lock:
            entry = self.seen.setdefault(path, {"count": 0, "headers": {}})
            entry["count"] += 1
            entry["headers"] = {k: v for k, v in self.headers.items()}

    def reply_seen(self, query):
        with self.seen_lock:
            body = json.dumps(self.seen.get(query.get("path", ""), {"count": 0, "headers": {}})).encode()
        return self.reply(200, body)


def serve(handler):
    """Serves on 127.0.0.1 on a port the OS picks, printed first, until the process is ended."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
