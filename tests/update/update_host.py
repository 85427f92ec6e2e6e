#!/usr/bin/env python3
"""Loopback HTTPS release host for the update tests.

Makes a test CA and a certificate for the given host name (openssl, per run), serves files from a
directory, and prints the port. Query "mode=nolength" sends the body without Content-Length;
"mode=cut" announces the full length and closes after half of the body; "mode=stall" announces it, sends
a few bytes and then nothing more for ten minutes.
"""
import http.server
import os
import ssl
import subprocess
import sys
import time
import urllib.parse

root, host, certdir = sys.argv[1], sys.argv[2], sys.argv[3]


def run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


ca_key, ca_pem = os.path.join(certdir, "ca.key"), os.path.join(certdir, "ca.pem")
key, csr, pem = os.path.join(certdir, "host.key"), os.path.join(certdir, "host.csr"), os.path.join(certdir, "host.pem")
ext = os.path.join(certdir, "host.ext")
run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=update test CA")
run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
with open(ext, "w") as f:
    f.write("subjectAltName=DNS:%s\n" % host)
run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
    "-out", pem, "-days", "2", "-extfile", ext)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        mode = urllib.parse.parse_qs(url.query).get("mode", [""])[0]
        path = os.path.normpath(os.path.join(root, url.path.lstrip("/")))
        if not path.startswith(root) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "stall":
            self.wfile.write(body[:16])
            self.wfile.flush()
            time.sleep(600)
            return
        if mode == "cut":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(pem, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
