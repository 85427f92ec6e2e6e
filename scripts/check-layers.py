#!/usr/bin/env python3
"""Fails when a folder of src/ includes a folder above it.

The layer table is read from docs/ARCHITECTURE.md (the section "Layers": one row a folder, the folders
it may include). A folder may include itself, what its row names and, through them, what those may
include.
Usage: check-layers.py [repo root]
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
doc = (root / "docs" / "ARCHITECTURE.md").read_text(encoding="utf-8")

section = re.search(r"^## Layers\n(.*?)(?=^## )", doc, re.S | re.M)
if not section:
    sys.exit("check-layers: docs/ARCHITECTURE.md has no section '## Layers'")
direct = {}
for line in section.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
    if len(cells) < 2 or not cells[0].startswith("`"):
        continue
    name = cells[0].strip("`")
    direct[name] = set(re.findall(r"`([a-z_]+)`", cells[1]))
if not direct:
    sys.exit("check-layers: the Layers table of docs/ARCHITECTURE.md has no rows")


def allowed(name, seen=None):
    seen = set() if seen is None else seen
    for below in direct.get(name, ()):
        if below not in seen:
            seen.add(below)
            allowed(below, seen)
    return seen


problems = []
src = root / "src"
folders = sorted(p.name for p in src.iterdir() if p.is_dir())
for folder in folders:
    if folder not in direct:
        problems.append(f"src/{folder}/ has no row in the Layers table")
for name in direct:
    if name not in folders:
        problems.append(f"the Layers table names `{name}`, which is not a folder of src/")

include = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/')
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc") or not path.is_file():
        continue
    rel = path.relative_to(src).as_posix()
    folder = rel.split("/")[0]
    ok = allowed(folder) | {folder}
    for number, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = include.match(text)
        if m and m.group(1) in folders and m.group(1) not in ok:
            problems.append(f"src/{rel}:{number}: {folder} may not include {m.group(1)} ({text.strip()})")

for p in problems:
    print(p)
if problems:
    sys.exit(f"check-layers: {len(problems)} include(s) against the layers of docs/ARCHITECTURE.md")
print(f"check-layers: {len(folders)} folders, every include goes downward")
