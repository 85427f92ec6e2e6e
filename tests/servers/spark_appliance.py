#!/usr/bin/env python3
"""Test appliance for the desktop's appliance client: a small loopback HTTP server speaking the
pairing, attestation and encrypted-chat protocol with real Ed25519 / X25519 / HKDF / AES-GCM keys.

It prints "PORT <n>" when it listens. Tests steer its behaviour through POST /_control (a JSON object
merged into the current behaviour; {"reset": true} restores the defaults) and read the requests it saw
through GET /_requests. The pairing code is read from standard input (first line), never from the
command line.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

VERSION = 2
ATTESTATION = b"stillwend-spark/v2/attestation"
PAIR_MAC_KEY = b"stillwend-spark/v2/pair-mac-key"
CLIENT_PAIR = b"stillwend-spark/v2/client-pair"
SERVER_PAIR = b"stillwend-spark/v2/server-pair"
C2S_KEY = b"stillwend-spark/v2/c2s-key"
S2C_KEY = b"stillwend-spark/v2/s2c-key"
S2C_IV = b"stillwend-spark/v2/s2c-iv"
REQUEST_AAD = b"stillwend-spark/v2/request-aad"
ANSWER_AAD = b"stillwend-spark/v2/answer-aad"
ENVELOPE_DIGEST = b"stillwend-spark/v2/envelope-digest"

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    return base64.b64decode(s.strip(), validate=True)


def text(b, s):
    data = s.encode()
    return b + struct.pack(">I", len(data)) + data


def fingerprint(pub):
    h = hashlib.sha256(pub).hexdigest().upper()[:16]
    return "-".join(h[i:i + 4] for i in range(0, 16, 4))


def normalize_code(code):
    code = code.strip()
    out = []
    for c in code:
        if "A" <= c <= "Z":
            c = c.lower()
        elif c in (" ", "_"):
            c = "-"
        out.append(c)
    return "".join(out)


DEFAULTS = {
    "protocolVersion": VERSION,
    "clockSkew": 0,
    "zeroRetention": True,
    "upstreamLocalOnly": True,
    "sha256Verified": True,
    "modelSha256": "a" * 64,
    "modelName": "Test Model 8B",
    "fingerprintLower": False,
    "nonceUpper": False,
    "badSignature": False,
    "otherKeyInAnswer": False,
    "otherX25519": False,
    "paired": True,
    "serverProof": "good",      # good, wrong, short, notbase64
    "serverNonceBytes": 32,
    "status": {},               # path -> [status, body] or [status, body in hexadecimal, "hex"]
    "delay": {},                # path -> seconds before answering
    "bigBody": {},              # path -> exact size of a padded body
    "chat": "answer",           # answer, error-record, truncated, reorder, tamper, huge, flood, flood-forever,
                                # burst (50 "thinking" records and "done" in one write)
    "floodBytes": 524288,       # blank lines written in one piece before the answer ("flood") or,
                                # again and again for up to a minute, instead of it ("flood-forever")
    "replayNonce": False,       # attestations echo the first challenge ever seen instead of this one
}


class Appliance:
    def __init__(self, code):
        self.code = code
        self.ed = Ed25519PrivateKey.generate()
        self.other_ed = Ed25519PrivateKey.generate()
        self.x = X25519PrivateKey.generate()
        self.other_x = X25519PrivateKey.generate()
        self.lock = threading.Lock()
        self.behaviour = json.loads(json.dumps(DEFAULTS))
        self.server_nonces = set()
        self.pinned_client = None
        self.requests = []
        self.seen_chat_nonces = set()

    def attestation(self, nonce_text, key=None):
        b = self.behaviour
        key = key or self.ed
        pub = key.public_key().public_bytes(**RAW)
        xpub = (self.other_x if b["otherX25519"] else self.x).public_key().public_bytes(**RAW)
        fp = fingerprint(pub)
        if b["fingerprintLower"]:
            fp = fp.lower()
        if b["nonceUpper"] and nonce_text is not None:
            nonce_text = nonce_text.upper()
        p = {
            "protocolVersion": b["protocolVersion"],
            "runnerVersion": "test-runner 2.0",
            "applianceName": "Loopback Spark",
            "nodeCount": 2,
            "modelId": "test-model-8b",
            "modelName": b["modelName"],
            "modelSha256": b["modelSha256"],
            "sha256Verified": b["sha256Verified"],
            "zeroRetention": b["zeroRetention"],
            "upstreamLocalOnly": b["upstreamLocalOnly"],
            "runnerEd25519PubB64": b64(pub),
            "runnerX25519PubB64": b64(xpub),
            "fingerprint": fp,
            "issuedAtEpochSecs": int(time.time()) + b["clockSkew"],
            "challengeNonce": nonce_text,
        }
        sig = key.sign(self.message(p))
        if b["badSignature"]:
            p["zeroRetention"] = not p["zeroRetention"]
        return {"payload": p, "signatureB64": b64(sig)}

    @staticmethod
    def message(p):
        m = ATTESTATION + struct.pack(">I", p["protocolVersion"])
        m = text(m, p["runnerVersion"])
        m = text(m, p["applianceName"])
        m += struct.pack(">I", p["nodeCount"])
        for k in ("modelId", "modelName", "modelSha256"):
            m = text(m, p[k])
        m += bytes([int(p["sha256Verified"]), int(p["zeroRetention"]), int(p["upstreamLocalOnly"])])
        for k in ("runnerEd25519PubB64", "runnerX25519PubB64", "fingerprint"):
            m = text(m, p[k])
        m += struct.pack(">Q", p["issuedAtEpochSecs"])
        return text(m, p.get("challengeNonce") or "")

    def mac_key(self):
        return hashlib.sha256(PAIR_MAC_KEY + normalize_code(self.code).encode()).digest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    app = None

    def log_message(self, *args):
        pass

    def send_json(self, status, obj, raw=None):
        body = (raw if isinstance(raw, bytes) else raw.encode()) if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def override(self, path):
        b = self.app.behaviour
        if path in b["delay"]:
            time.sleep(b["delay"][path])
        if path in b["status"]:
            status, body, *form = b["status"][path]
            if form == ["hex"]:
                body = bytes.fromhex(body)
            if 300 <= status < 400:
                self.send_response(status)
                self.send_header("Location", "http://127.0.0.1:1/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_json(status, None, raw=body)
            return True
        return False

    def padded(self, path, obj):
        size = self.app.behaviour["bigBody"].get(path)
        raw = json.dumps(obj)
        if size:
            raw = raw + " " * (size - len(raw))
        self.send_json(200, None, raw=raw)

    def do_GET(self):
        url = urlparse(self.path)
        app = self.app
        with app.lock:
            app.requests.append("GET " + url.path)
        if url.path == "/_requests":
            return self.send_json(200, app.requests)
        if self.override(url.path):
            return
        if url.path == "/v1/pair/challenge":
            nonce = os.urandom(32)
            with app.lock:
                app.server_nonces.add(nonce)
            shown = os.urandom(app.behaviour["serverNonceBytes"]) if app.behaviour["serverNonceBytes"] != 32 else nonce
            return self.padded(url.path, {"serverNonceB64": "  " + b64(shown) + " ",
                                          "attestation": app.attestation(nonce[:16].hex())})
        if url.path == "/v1/attestation":
            nonce = parse_qs(url.query).get("nonce", [None])[0]
            with app.lock:
                app.first_nonce = getattr(app, "first_nonce", None) or nonce
                if app.behaviour["replayNonce"]:
                    nonce = app.first_nonce
            return self.padded(url.path, app.attestation(nonce))
        self.send_json(404, {"error": "not found"})

    def do_POST(self):
        url = urlparse(self.path)
        app = self.app
        body = self.read_body()
        with app.lock:
            app.requests.append("POST " + url.path)
        if url.path == "/_control":
            change = json.loads(body)
            with app.lock:
                if change.pop("reset", False):
                    app.behaviour = json.loads(json.dumps(DEFAULTS))
                app.behaviour.update(change)
            return self.send_json(200, app.behaviour)
        if self.override(url.path):
            return
        if url.path == "/v1/pair":
            return self.pair(body)
        if url.path == "/v1/chat/encrypted":
            return self.chat(body)
        self.send_json(404, {"error": "not found"})

    def pair(self, body):
        app, b = self.app, self.app.behaviour
        req = json.loads(body)
        if list(req.keys()) != ["clientEd25519PubB64", "clientNonceB64", "serverNonceB64", "clientProofB64"]:
            return self.send_json(400, {"error": "unexpected pairing body"})
        client_pub, client_nonce = unb64(req["clientEd25519PubB64"]), unb64(req["clientNonceB64"])
        server_nonce, proof = unb64(req["serverNonceB64"]), unb64(req["clientProofB64"])
        with app.lock:
            known = server_nonce in app.server_nonces
            app.server_nonces.discard(server_nonce)
        if not known:
            return self.send_json(403, {"error": "Pairing challenge expired or already used."})
        runner_pub = app.ed.public_key().public_bytes(**RAW)
        key = app.mac_key()
        expected = hmac.new(key, CLIENT_PAIR + client_nonce + server_nonce + client_pub + runner_pub, hashlib.sha256).digest()
        if not hmac.compare_digest(expected, proof):
            return self.send_json(403, {"error": "Wrong pairing code."})
        att = app.attestation(client_nonce[:16].hex(), key=app.other_ed if b["otherKeyInAnswer"] else None)
        digest = hashlib.sha256(Appliance.message(att["payload"])).digest()
        server_proof = hmac.new(key, SERVER_PAIR + client_nonce + server_nonce + client_pub + runner_pub + digest,
                                hashlib.sha256).digest()
        shown = {"good": b64(server_proof), "wrong": b64(bytes(32)), "short": b64(server_proof[:31]),
                 "notbase64": b64(server_proof).rstrip("=")}[b["serverProof"]]
        with app.lock:
            app.pinned_client = client_pub
        self.send_json(200, {"paired": b["paired"], "serverProofB64": shown, "attestation": att})

    def chat(self, body):
        app, b = self.app, self.app.behaviour
        req = json.loads(body)
        desktop_ed = unb64(req["clientEd25519PubB64"])
        eph_pub = unb64(req["clientEphemeralX25519B64"])
        nonce = unb64(req["nonceB64"])
        ct = unb64(req["ciphertextB64"])
        ts = int(req["timestampEpochSecs"])
        sig = unb64(req["signatureB64"])
        if req["protocolVersion"] != VERSION or desktop_ed != app.pinned_client:
            return self.send_json(401, None, raw="unknown desktop")
        if abs(int(time.time()) - ts) > 120 or nonce in app.seen_chat_nonces:
            return self.send_json(401, None, raw="replayed or stale request")
        app.seen_chat_nonces.add(nonce)
        runner_ed = app.ed.public_key().public_bytes(**RAW)
        runner_x = app.x.public_key().public_bytes(**RAW)
        keys = desktop_ed + runner_ed + eph_pub + runner_x
        digest = hashlib.sha256(ENVELOPE_DIGEST + struct.pack(">I", VERSION) + keys + struct.pack(">Q", ts) + nonce +
                                hashlib.sha256(ct).digest()).digest()
        try:
            Ed25519PublicKey.from_public_bytes(desktop_ed).verify(sig, digest)
        except Exception:
            return self.send_json(403, None, raw="bad signature")
        shared = app.x.exchange(X25519PublicKey.from_public_bytes(eph_pub))
        salt = eph_pub + runner_x + desktop_ed + runner_ed
        from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
        from cryptography.hazmat.primitives import hmac as chmac
        h = chmac.HMAC(salt, hashes.SHA256())
        h.update(shared)
        prk = h.finalize()

        def expand(info, n):
            return HKDFExpand(hashes.SHA256(), n, info).derive(prk)
        c2s, s2c, s2c_iv = expand(C2S_KEY, 32), expand(S2C_KEY, 32), expand(S2C_IV, 12)
        aad = REQUEST_AAD + struct.pack(">I", VERSION) + keys + struct.pack(">Q", ts)
        try:
            payload = json.loads(AESGCM(c2s).decrypt(nonce, ct, aad))
        except Exception:
            return self.send_json(400, None, raw="cannot open envelope")
        with app.lock:
            app.requests.append("PAYLOAD " + json.dumps(payload, sort_keys=True))
        records = [{"kind": "thinking"}, {"kind": "delta", "text": "Hello"}, {"kind": "delta", "text": " from Spark"},
                   {"kind": "done"}]
        if b["chat"] == "error-record":
            records = [{"kind": "delta", "text": "Hi"}, {"kind": "error"}]
        elif b["chat"] == "truncated":
            records = records[:2]
        elif b["chat"] == "burst":
            records = [{"kind": "thinking"}] * 50 + [{"kind": "done"}]
        elif b["chat"] == "leak":
            records = [{"kind": "delta", "text": payload["messages"][0]["content"]}, {"kind": "done"}]
        elif b["chat"] == "leak-large":
            # The hidden prompt at the start of one delta that goes on for longer than the prompt.
            records = [{"kind": "delta", "text": payload["messages"][0]["content"] + " " + "x" * 4096}, {"kind": "done"}]
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Connection", "close")
        self.end_headers()
        if b["chat"] == "huge":
            self.wfile.write(b"x" * (1024 * 1024 + 10))
            self.wfile.flush()
            self.close_connection = True
            return
        if b["chat"] in ("flood", "flood-forever"):
            flood = b"\n" * b["floodBytes"]
            until = time.monotonic() + (60 if b["chat"] == "flood-forever" else 0)
            try:
                while True:
                    self.wfile.write(flood)
                    self.wfile.flush()
                    if time.monotonic() >= until:
                        break
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
                return
            if b["chat"] == "flood-forever":
                self.close_connection = True
                return
        lines = []
        for seq, rec in enumerate(records):
            nseq = seq + 1 if (b["chat"] == "reorder" and seq == 2) else seq
            iv = s2c_iv[:4] + bytes(a ^ c for a, c in zip(s2c_iv[4:], struct.pack(">Q", nseq)))
            ct = AESGCM(s2c).encrypt(iv, json.dumps(rec).encode(), ANSWER_AAD + struct.pack(">I", VERSION) + struct.pack(">Q", nseq))
            if b["chat"] == "tamper" and seq == 1:
                ct = bytes([ct[0] ^ 1]) + ct[1:]
            lines.append((json.dumps({"seq": nseq, "ciphertextB64": b64(ct)}) + "\r\n\n").encode())
            if b["chat"] != "burst":
                self.wfile.write(lines.pop())
                self.wfile.flush()
        if lines:
            self.wfile.write(b"".join(lines))
            self.wfile.flush()
        self.close_connection = True


def main():
    code = sys.stdin.readline().rstrip("\n")
    Handler.app = Appliance(code)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
