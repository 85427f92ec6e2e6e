#!/usr/bin/env python3
"""Fails when a folder of src/ includes a folder above it, or links other folders than its row names.

The layer table is read from docs/ARCHITECTURE.md (the section "Layers": one row a folder, the folders
it may include). A folder may include itself, what its row names and, through them, what those may
include. Both include forms count: `#include "folder/..."`, and `#include <folder/...>` when it names a
file of src/ (every library has src/ on its include path, so an upward include of a header-only type
would build). Every library and program a folder's CMake files make counts: `stillwend_folder(...)`
(with its BELOW list), each `add_library(...)` and `add_executable(...)`, and what
`target_link_libraries(...)` links to them. Together they must link exactly the folders of the
folder's row, a library of another folder counting as that folder. The section's library table (a row
whose first cell names a `stillwend_...` library) must name exactly the libraries the folders make.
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
documented_libraries = set()
for line in section.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
    if len(cells) < 2 or not cells[0].startswith("`"):
        continue
    name = cells[0].strip("`")
    if name.startswith("stillwend"):
        documented_libraries.add(name)
        continue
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


# What each folder's CMake files make (libraries and programs) and which of ours they use: the
# BELOW list of stillwend_folder(...), and every stillwend_... word of an add_library(...),
# add_executable(...) or target_link_libraries(...) call other than the target itself.
def cmake_text(folder):
    text = ""
    for f in sorted((src / folder).glob("*.cmake")) + [src / folder / "CMakeLists.txt"]:
        if f.is_file():
            text += re.sub(r"#[^\n]*", "", f.read_text(encoding="utf-8")) + "\n"
    return text


made = {}  # target -> folder
uses = {}  # folder -> (target, used) pairs
below = {}  # folder -> folders named by BELOW
for folder in folders:
    text = cmake_text(folder)
    uses[folder], below[folder] = [], set()
    for call in re.finditer(r"\bstillwend_folder\s*\(([^)]*)\)", text):
        words = call.group(1).split()
        made[f"stillwend_{words[0]}"] = folder
        if "BELOW" in words:
            below[folder] |= set(words[words.index("BELOW") + 1:]) - {"SOURCES"}
    for call in re.finditer(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", text):
        words = call.group(2).split()
        if not words:
            continue
        if call.group(1) != "target_link_libraries":
            made[words[0]] = folder
        for used in re.findall(r"\bstillwend_[a-z_0-9]+", " ".join(words[1:])):
            uses[folder].append((words[0], used))


def cmake_links(folder):
    linked = set(below[folder])
    for target, used in uses[folder]:
        if used in made:
            linked.add(made[used])
    return linked - {folder}


libraries = {name for name in made if name.startswith("stillwend_")}
for name in sorted(libraries - documented_libraries):
    problems.append(f"src/{made[name]}/ makes the library `{name}`, which the library table of docs/ARCHITECTURE.md does not name")
for name in sorted(documented_libraries - libraries):
    problems.append(f"the library table of docs/ARCHITECTURE.md names `{name}`, which no folder of src/ makes")

for folder in folders:
    if folder not in direct or not (src / folder / "CMakeLists.txt").is_file():
        continue
    linked = cmake_links(folder)
    if linked != direct[folder]:
        extra = ", ".join(sorted(linked - direct[folder])) or "nothing"
        missing = ", ".join(sorted(direct[folder] - linked)) or "nothing"
        problems.append(f"src/{folder}/ links other folders than its row: "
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
print(f"check-layers: {len(folders)} folders, {len(libraries)} libraries, every include goes downward and every "
      "folder's libraries link what its row names")
