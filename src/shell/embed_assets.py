#!/usr/bin/env python3
"""Turns the front end's build output into a C++ asset table with the script hashes for the policy.

usage: embed_assets.py DIST_DIR OUTPUT_CPP
"""
import base64
import hashlib
import os
import sys

MIME = {
    ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
    ".png": "image/png", ".svg": "image/svg+xml", ".ico": "image/x-icon", ".json": "application/json",
    ".woff2": "font/woff2", ".woff": "font/woff", ".jpg": "image/jpeg", ".jpeg": "image/jpeg",
    ".webp": "image/webp", ".txt": "text/plain", ".wasm": "application/wasm",
}


def main():
    dist, out = sys.argv[1], sys.argv[2]
    entries = []
    for root, _, files in os.walk(dist):
        for name in files:
            full = os.path.join(root, name)
            rel = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            entries.append((rel, full))
    entries.sort()
    if not any(rel == "/index.html" for rel, _ in entries):
        sys.exit("embed_assets: index.html missing in " + dist)
    lines = ["// Generated from the front end's build output; do not edit.",
             '#include "shell/assets.h"', "", "namespace sw::shell {", "namespace {"]
    table, hashes = [], []
    for i, (rel, full) in enumerate(entries):
        data = open(full, "rb").read()
        ext = os.path.splitext(rel)[1].lower()
        mime = MIME.get(ext, "application/octet-stream")
        if ext in (".js", ".mjs"):
            digest = base64.b64encode(hashlib.sha256(data).digest()).decode()
            hashes.append("'sha256-%s'" % digest)
        body = ",".join(str(b) for b in data) or "0"
        lines.append("const unsigned char a%d[] = {%s};" % (i, body))
        table.append('  {"%s", "%s", a%d, %d},' % (rel, mime, i, len(data)))
    lines.append("}  // namespace")
    lines.append("const EmbeddedAsset kEmbeddedAssets[] = {")
    lines += table
    lines.append("};")
    lines.append("const std::size_t kEmbeddedAssetCount = %d;" % len(entries))
    lines.append("const std::string_view kScriptHashes[] = {%s};" % ", ".join('"%s"' % h for h in hashes or ["" ]))
    lines.append("const std::size_t kScriptHashCount = %d;" % len(hashes))
    lines.append("}  // namespace sw::shell")
    text = "\n".join(lines) + "\n"
    if os.path.exists(out) and open(out).read() == text:
        return
    open(out, "w").write(text)


if __name__ == "__main__":
    main()
