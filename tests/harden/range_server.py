#!/usr/bin/env python3
"""Loopback HTTP server for the crash-safety download trials: one deterministic file, Range resume
("bytes=N-"), sent slowly in chunks so kills land mid-transfer; logs the start offset of every request.
Usage: range_server.py <size> <port file> <log file>; prints nothing, writes the chosen port."""
import hashlib, http.server, sys, time

size = int(sys.argv[1])
body = bytes((i * 131 + (i >> 9)) & 0xFF for i in range(size))
log = open(sys.argv[3], "a", buffering=1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        log.write(f"{start}\n")
        if start >= size:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        try:
            for off in range(start, size, 32768):
                self.wfile.write(body[off:off + 32768])
                self.wfile.flush()
                time.sleep(0.006)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[2], "w") as f:
    f.write(f"{server.server_address[1]} {hashlib.sha256(body).hexdigest()}\n")
server.serve_forever()
