#!/usr/bin/env python3
"""A file server for bench/updater.sh that behaves like a slow, unreliable link.

Serves DIR under /qc3/ on 127.0.0.1:PORT over HTTP/1.1 (keep-alive), with
ETag and Last-Modified validators and single Range requests (If-Range
honoured). Every body byte of every connection shares one rate (--rate bytes
per second), and every connection is cut once, abruptly and mid-body, after a
random number of body bytes drawn per connection from a generator with a
fixed seed (--seed), between --cut-min and --cut-max.

GET /__stats answers "requests R ranged G cuts C body_bytes B" for the
requests since the last GET /__reset; these two paths cost no rate.

  throttled_server.py --root DIR --port PORT [--rate 20000000] [--seed 1]
"""
import argparse
import email.utils
import http.server
import os
import random
import socket
import socketserver
import threading
import time

CHUNK = 16 * 1024


class Link:
    """The shared rate and the seeded cut points of the connections."""

    def __init__(self, rate, seed, cut_min, cut_max):
        self.rate = float(rate)
        self.lock = threading.Lock()
        self.next_free = time.monotonic()
        self.seed = seed
        self.cut_min, self.cut_max = cut_min, cut_max
        self.reset()

    def reset(self):
        """Counters to 0 and the cut points from the start of the sequence,
        so that every measured run meets the same cuts."""
        with self.lock:
            self.requests = self.ranged = self.cuts = self.body_bytes = 0
            self.random = random.Random(self.seed)

    def cut_point(self):
        with self.lock:
            return self.random.randint(self.cut_min, self.cut_max)

    def wait_for(self, size):
        """Blocks until `size` more bytes fit the shared rate."""
        with self.lock:
            start = max(time.monotonic(), self.next_free)
            self.next_free = start + size / self.rate
            self.body_bytes += size
        delay = start - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def count(self, name, amount=1):
        with self.lock:
            setattr(self, name, getattr(self, name) + amount)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qc3-bench-throttled"

    def setup(self):
        super().setup()
        # Each connection is cut once: after this many body bytes.
        self.budget = self.server.take_budget(self.request)
        self.cut_done = False

    def log_message(self, *args):
        pass

    def do_GET(self):
        link = self.server.link
        if self.path == "/__reset":
            link.reset()
            return self.plain(200, b"reset\n")
        if self.path == "/__stats":
            text = "requests %d ranged %d cuts %d body_bytes %d\n" % (
                link.requests, link.ranged, link.cuts, link.body_bytes)
            return self.plain(200, text.encode())
        link.count("requests")
        path = self.local_path()
        if path is None or not os.path.isfile(path):
            return self.plain(404, b"not found\n")
        info = os.stat(path)
        size = info.st_size
        etag = '"%x-%x"' % (int(info.st_mtime), size)
        modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        first, last = 0, size - 1
        status = 200
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if wanted and (if_range is None or if_range in (etag, modified)):
            parsed = self.parse_range(wanted, size)
            if parsed == "unsatisfiable":
                return self.plain(416, b"", [("Content-Range", "bytes */%d" % size)])
            if parsed is not None:
                first, last = parsed
                status = 206
                link.count("ranged")
        length = last - first + 1 if size > 0 else 0
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            remaining = length
            while remaining > 0:
                piece = f.read(min(CHUNK, remaining))
                if not piece:
                    break
                if not self.cut_done and len(piece) >= self.budget:
                    piece = piece[:self.budget]
                    link.wait_for(len(piece))
                    self.wfile.write(piece)
                    self.cut()
                    return
                link.wait_for(len(piece))
                self.wfile.write(piece)
                if not self.cut_done:
                    self.budget -= len(piece)
                remaining -= len(piece)

    def cut(self):
        self.server.link.count("cuts")
        self.cut_done = True
        self.close_connection = True
        try:
            self.wfile.flush()
            # RST rather than FIN: the transfer breaks off as on a bad link.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def plain(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def local_path(self):
        url_path = self.path.split("?", 1)[0]
        if not url_path.startswith("/qc3/"):
            return None
        parts = [p for p in url_path[len("/qc3/"):].split("/") if p]
        if any(p in (".", "..") for p in parts):
            return None
        return os.path.join(self.server.root, *parts)

    @staticmethod
    def parse_range(value, size):
        """(first, last) of a single "bytes=A-B" range, "unsatisfiable", or None."""
        value = value.strip()
        if not value.startswith("bytes=") or "," in value:
            return None
        first_text, _, last_text = value[len("bytes="):].partition("-")
        try:
            if first_text == "":
                count = int(last_text)
                return (max(0, size - count), size - 1) if count > 0 else None
            first = int(first_text)
            last = int(last_text) if last_text else size - 1
        except ValueError:
            return None
        if first >= size:
            return "unsatisfiable"
        if last < first:
            return None
        return first, min(last, size - 1)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.budgets = {}
        self.budgets_lock = threading.Lock()

    def process_request(self, request, client_address):
        # Drawn in accept order, before the connection's thread starts, so
        # that the n-th connection always gets the n-th cut point.
        with self.budgets_lock:
            self.budgets[id(request)] = self.link.cut_point()
        super().process_request(request, client_address)

    def take_budget(self, request):
        with self.budgets_lock:
            return self.budgets.pop(id(request), self.link.cut_max)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--rate", type=float, default=20e6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cut-min", type=int, default=32 << 10)
    parser.add_argument("--cut-max", type=int, default=1 << 20)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.root = os.path.abspath(args.root)
    server.link = Link(args.rate, args.seed, args.cut_min, args.cut_max)
    server.serve_forever()


if __name__ == "__main__":
    main()
