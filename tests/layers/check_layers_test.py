#!/usr/bin/env python3
"""The layer check on small source trees: each case changes one thing of a tree that passes, and the
check must name that fault (or pass, for the tree itself)."""
import pathlib
import subprocess
import sys
import tempfile

script = pathlib.Path(sys.argv[1])

DOC = """# Architecture

## Layers
| folder | may include |
| --- | --- |
| `low` | nothing |
| `high` | `low` |

| library | folder | what |
| --- | --- | --- |
| `stillwend_low` | low | the lower folder |
| `stillwend_high` | high | the upper folder |
{extra_row}
## Next
"""

BASE = {
    "src/low/CMakeLists.txt": "stillwend_folder(low SOURCES a.cpp)\n",
    "src/low/a.cpp": '#include "low/a.h"\n#include <net/if.h>\n',
    "src/low/a.h": "#pragma once\n",
    "src/high/CMakeLists.txt": "stillwend_folder(high SOURCES b.cpp BELOW low)\n",
    "src/high/b.cpp": '#include "high/b.h"\n#include "low/a.h"\n',
    "src/high/b.h": "#pragma once\n",
}

# (name, files changed or added, extra library row, text the check must print; None: it passes)
CASES = [
    ("the tree as it is", {}, "", None),
    ("an include that climbs", {"src/low/c.cpp": '#include "high/b.h"\n'}, "", "low may not include high"),
    ("an angle include that climbs", {"src/low/c.cpp": "#include <high/b.h>\n"}, "", "low may not include high"),
    ("a second library the table does not name",
     {"src/high/CMakeLists.txt": BASE["src/high/CMakeLists.txt"] + "add_library(stillwend_high_extra STATIC c.cpp)\n"},
     "", "makes the library `stillwend_high_extra`"),
    ("a second library of the lower folder linking the upper one",
     {"src/low/CMakeLists.txt": BASE["src/low/CMakeLists.txt"]
      + "add_library(stillwend_low_extra STATIC c.cpp)\ntarget_link_libraries(stillwend_low_extra PRIVATE stillwend_high)\n"},
     "| `stillwend_low_extra` | low | more |", "src/low/ links other folders than its row: high beyond the row"),
    ("a program of the lower folder linking the upper one",
     {"src/low/CMakeLists.txt": BASE["src/low/CMakeLists.txt"]
      + "add_executable(low_tool tool.cpp)\ntarget_link_libraries(low_tool PRIVATE stillwend_high)\n"},
     "", "src/low/ links other folders than its row: high beyond the row"),
    ("a row's folder left unlinked", {"src/high/CMakeLists.txt": "stillwend_folder(high SOURCES b.cpp)\n"}, "",
     "nothing beyond the row, low of the row left out"),
    ("a library the table names and no folder makes", {}, "| `stillwend_gone` | low | none |",
     "names `stillwend_gone`, which no folder of src/ makes"),
    ("a folder without a row", {"src/extra/CMakeLists.txt": "stillwend_folder(extra SOURCES e.cpp)\n"}, "",
     "src/extra/ has no row in the Layers table"),
]

failures = 0
for name, changes, extra_row, expected in CASES:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "docs").mkdir()
        (root / "docs" / "ARCHITECTURE.md").write_text(DOC.format(extra_row=extra_row), encoding="utf-8")
        for rel, text in {**BASE, **changes}.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text, encoding="utf-8")
        run = subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)
        out = run.stdout + run.stderr
        ok = run.returncode == 0 if expected is None else (run.returncode != 0 and expected in out)
        if not ok:
            failures += 1
            print(f"FAIL {name}: exit {run.returncode}, expected {expected!r}\n{out}")
        else:
            print(f"ok   {name}")
sys.exit(1 if failures else 0)
