#!/usr/bin/env python3
"""A small static file server on 127.0.0.1 for the demo and the screenshots.

    serve.py ROOT --port-file FILE [--access-log FILE] [--rate BYTES_PER_S]
             [--banner IMAGE_URL,CLICK_URL --banner-port-file FILE]

It listens on a free port and writes the port number to --port-file once it
accepts connections. Every answered GET goes to --access-log as one line:
"<status> <bytes sent> <path>". --rate slows each response down (so that a run
lasts long enough to be watched). --banner also answers the updater's banner
requests (two bytes over UDP) with the given "image URL,click URL" reply, in
which "{port}" stands for the file server's port; the banner port is written
to --banner-port-file. Hidden paths (".name") are never served:
qc3-publish builds releases in hidden directories.
"""
import argparse
import functools
import http.server
import os
import socket
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    rate = 0
    access_log = None
    log_lock = threading.Lock()

    def do_GET(self):
        self.status = 0
        self.bytes_sent = 0
        try:
            super().do_GET()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client went away (a cancelled run)
        if self.access_log:
            with self.log_lock, open(self.access_log, "a") as log:
                log.write("%d %d %s\n" % (self.status, self.bytes_sent, self.path))

    def send_head(self):
        if any(part.startswith(".") for part in self.path.split("?")[0].split("/")):
            self.send_error(404)
            return None
        return super().send_head()

    def guess_type(self, path):
        # The updater reads raw bytes; no type may invite a transformation.
        return "application/octet-stream"

    def copyfile(self, source, outputfile):
        chunk = 16384 if self.rate else 1 << 20
        start = time.monotonic()
        while True:
            data = source.read(chunk)
            if not data:
                break
            outputfile.write(data)
            self.bytes_sent += len(data)
            if self.rate:
                ahead = self.bytes_sent / self.rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)

    def log_request(self, code="-", size="-"):
        # Called when the status line is sent; the line is written after the body.
        self.status = int(code) if str(code).isdigit() else 0

    def log_message(self, format, *args):
        pass


def serve_banner(reply, port_file):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    write_atomically(port_file, str(sock.getsockname()[1]))
    while True:
        data, address = sock.recvfrom(64)
        if data == b"\x01\x01":
            sock.sendto(reply.encode("latin-1"), address)


def write_atomically(path, text):
    with open(path + ".part", "w") as out:
        out.write(text + "\n")
    os.replace(path + ".part", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("root")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--access-log")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--banner")
    parser.add_argument("--banner-port-file")
    args = parser.parse_args()

    Handler.rate = args.rate
    Handler.access_log = args.access_log
    handler = functools.partial(Handler, directory=args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if args.banner:
        reply = args.banner.replace("{port}", str(server.server_address[1]))
        threading.Thread(target=serve_banner, args=(reply, args.banner_port_file),
                         daemon=True).start()
    write_atomically(args.port_file, str(server.server_address[1]))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
