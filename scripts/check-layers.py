#!/usr/bin/env python3
"""Fails when a folder of src/ includes a folder above it, or links other folders than its row names.

The layer table is read from docs/ARCHITECTURE.md (the section "Layers": one row a folder, the folders
it may include). A folder may include itself, what its row names and, through them, what those may
include. Both include forms count: `#include "folder/..."`, and `#include <folder/...>` when it names a
file of src/ (every library has src/ on its include path, so an upward include of a header-only type
would build). Each folder's CMake list (the BELOW list of `stillwend_folder(...)`, and the folder
libraries `stillwend_<folder>` its CMake files link by hand) must name exactly the folders of its row.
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


# The folders each folder's CMake files link: the BELOW list of stillwend_folder(...) and any
# stillwend_<folder> named in target_link_libraries(...).
def cmake_links(folder):
    text = ""
    for f in sorted((src / folder).glob("*.cmake")) + [src / folder / "CMakeLists.txt"]:
        if f.is_file():
            text += re.sub(r"#[^\n]*", "", f.read_text(encoding="utf-8")) + "\n"
    linked = set()
    for call in re.finditer(r"\bstillwend_folder\s*\(([^)]*)\)", text):
        words = call.group(1).split()
        if "BELOW" in words:
            linked |= set(words[words.index("BELOW") + 1:]) - {"SOURCES"}
    for call in re.finditer(r"\btarget_link_libraries\s*\(([^)]*)\)", text):
        linked |= {w[len("stillwend_"):] for w in call.group(1).split()[1:] if w.startswith("stillwend_")} & set(folders)
    return linked - {folder}


for folder in folders:
    if folder not in direct or not (src / folder / "CMakeLists.txt").is_file():
        continue
    linked = cmake_links(folder)
    if linked != direct[folder]:
        extra = ", ".join(sorted(linked - direct[folder])) or "nothing"
        missing = ", ".join(sorted(direct[folder] - linked)) or "nothing"
        problems.append(f"src/{folder}/CMakeLists.txt links other folders than its row: "
                        f"{extra} beyond the row, {missing} of the row left out")

include = re.compile(r'^\s*#\s*include\s*(?:"([a-z_0-9]+)/|<(([a-z_0-9]+)/[^>]+)>)')
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc") or not path.is_file():
        continue
    rel = path.relative_to(src).as_posix()
    folder = rel.split("/")[0]
    ok = allowed(folder) | {folder}
    for number, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = include.match(text)
        if not m:
            continue
        # The angle form is ours only where src/ holds the file (<net/if.h> is the system's).
        target = m.group(1) or (m.group(3) if (src / m.group(2)).is_file() else None)
        if target in folders and target not in ok:
            problems.append(f"src/{rel}:{number}: {folder} may not include {target} ({text.strip()})")

for p in problems:
    print(p)
if problems:
    sys.exit(f"check-layers: {len(problems)} problem(s) against the layers of docs/ARCHITECTURE.md")
print(f"check-layers: {len(folders)} folders, every include goes downward and every CMake list matches its row")
