#!/usr/bin/env python3
"""Loopback HTTPS release host and model mirror for the tests.

Serves files from --root (release host paths) and --root/mirror (mirror paths), honours Range, and
has misbehaving routes: status codes, redirect chains, redirects to any URL, cut, slow, dripping
(4 KiB every 50 ms), trickling (4 bytes a second) and stalled bodies, servers that ignore or misreport
ranges and lengths, bodies in chunked encoding without a length ("/chunked/...") and endless
ones ("/endless/...": zeros in chunks until the client hangs up), and 416 answers to any resume with a chosen Content-Range total or none
("/416/<total>/..." or "/416/none/..."). Every
request is appended to --log as "host path range"; with --connections every accepted connection adds a line to that file. Prints
"PORT <n>" once listening.
"""
import argparse
import os
import re
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_line(self):
        with open(self.server.log_path, "a") as f:
            f.write("%s %s %s\n" % (self.headers.get("Host", "-"), self.path, self.headers.get("Range", "-")))

    def send_plain(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file_for(self, path):
        root = self.server.root
        if path.startswith("/stillwend/models/"):
            return os.path.join(root, path[len("/stillwend/models/"):])
        if path in ("/stillwend/catalog.json", "/stillwend/catalog.json.sig"):
            return os.path.join(root, path[len("/stillwend/"):])
        m = re.match(r"^/unsloth/[^/]+/resolve/main/(.+)$", path)
        if m:
            return os.path.join(root, "mirror", m.group(1))
        return os.path.join(root, path.lstrip("/"))

    def do_GET(self):
        self.log_request_line()
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        m = re.match(r"^/status/(\d+)(/.*)?$", path)
        if m:
            return self.send_plain(int(m.group(1)), b"status")
        m = re.match(r"^/redirect/(\d+)(/.*)$", path)
        if m:
            n = int(m.group(1))
            target = "/redirect/%d%s" % (n - 1, m.group(2)) if n > 1 else m.group(2)
            return self.send_plain(302, b"", [("Location", target)])
        if path == "/to":
            return self.send_plain(302, b"", [("Location", urllib.parse.parse_qs(url.query)["u"][0])])
        mode, arg = "plain", None
        m = re.match(r"^/(cut)/(\d+)(/.*)$", path) or re.match(r"^/(416)/(\d+|none)(/.*)$", path)
        if m:
            mode, arg, path = m.group(1), m.group(2), m.group(3)
            if mode == "cut":
                arg = int(arg)
        else:
            m = re.match(r"^/(slow|drip|trickle|stall|ignore-range|range-zero|misaligned|big-length|no-length|chunked|endless)(/.*)$", path)
            if m:
                mode, path = m.group(1), m.group(2)
        fp = self.file_for(path)
        if mode == "endless":
            return self.send_endless()
        if not os.path.isfile(fp):
            return self.send_plain(404, b"not found")
        size = os.path.getsize(fp)
        start = 0
        rng = self.headers.get("Range")
        if rng and mode == "416":
            return self.send_plain(416, b"", [("Content-Range", "bytes */%s" % arg)] if arg != "none" else [])
        if rng and mode != "ignore-range":
            rm = re.match(r"bytes=(\d+)-", rng)
            start = int(rm.group(1)) if rm else 0
            if start >= size:
                return self.send_plain(416, b"", [("Content-Range", "bytes */%d" % size)])
        if mode == "range-zero":
            start = 0
        self.send_response(206 if (start > 0 or mode in ("range-zero", "misaligned")) and rng else 200)
        if rng and mode != "ignore-range":
            shown = start + 1 if mode == "misaligned" else start
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown, size - 1, size))
        if mode == "big-length":
            self.send_header("Content-Length", str(10 ** 12))
        elif mode == "no-length":
            self.send_header("Connection", "close")
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size - start))
        self.end_headers()
        with open(fp, "rb") as f:
            f.seek(start)
            sent = 0
            while True:
                chunk = f.read({"slow": 65536, "drip": 4096, "trickle": 4}.get(mode, 1 << 20))
                if not chunk:
                    break
                if mode == "cut" and sent + len(chunk) > arg:
                    chunk = chunk[: arg - sent]
                if mode == "chunked":
                    chunk = b"%x\r\n%s\r\n" % (len(chunk), chunk)
                try:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    return
                sent += len(chunk)
                if mode == "cut" and sent >= arg:
                    self.close_connection = True
                    return
                if mode in ("slow", "drip"):
                    time.sleep(0.05)
                if mode == "trickle":
                    time.sleep(1)
                if mode == "stall" and sent > 0:
                    time.sleep(30)
                    return
        if mode == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        if mode in ("no-length", "big-length"):
            self.close_connection = True

    # Zeros in 1 MiB chunks, with no length and no end: only the client's hanging up stops it.
    def send_endless(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = bytes(1 << 20)
        chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
        try:
            while True:
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    connection_log = None

    def note_connection(self, what):
        if self.connection_log:
            with open(self.connection_log, "a") as f:
                f.write(what + "\n")

    # The TLS handshake runs inside accept: a client that gives up during it still counts.
    def get_request(self):
        try:
            conn = super().get_request()
        except OSError:
            self.note_connection("handshake-failed")
            raise
        self.note_connection("%s:%d" % conn[1][:2])
        return conn


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--connections")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.root, srv.log_path, srv.connection_log = a.root, a.log, a.connections
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
