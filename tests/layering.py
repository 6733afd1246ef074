#!/usr/bin/python3
"""Checks the #include "..." lines of src/ and tools/ against the layer order.

Usage: layering.py SOURCE_DIR

Each directory under src/ is a layer (src/app's sub-directories are layers of
their own); a file may include its own layer's headers and those of the
layers LAYERS lets it use, nothing else. src/main.cpp is the program and may
include every layer; each tool under tools/ may include every layer and its
own directory. Headers under tests/ are for tests alone: files named
*_test.cpp or test_*.h. An include path always starts with a directory
(paths are written from src/, or from the source tree for tools/ and
tests/).

Prints each include that breaks the order, with its file and line, and exits
with 1 when there is one.
"""

import pathlib
import re
import sys

# What each layer may include besides its own headers, bottom first. A
# layer's library in src/CMakeLists.txt links the layers it does include, so
# that a use allowed here also links. A layer not in this table fails the
# check until it is given its place here.
LAYERS = {
    "os": [],
    "net": ["os"],
    "log": ["os"],
    "sched": ["log", "os"],
    "proc": ["os"],
    "mail": ["net", "os"],
    "json": ["os"],
    "tuf": ["json", "log", "net", "os"],
    "release": ["os"],
    "tray": ["os"],
    "app/config": ["json", "log", "mail", "net", "os", "proc", "release", "sched", "tray", "tuf"],
    "app/backup": ["app/config", "json", "log", "mail", "net", "os", "proc", "release", "sched",
                   "tray", "tuf"],
    "app/update": ["app/config", "json", "log", "mail", "net", "os", "proc", "release", "sched",
                   "tray", "tuf"],
    "app/status": ["app/config", "json", "log", "mail", "net", "os", "proc", "release", "sched",
                   "tray", "tuf"],
    "app/maintenance": ["app/backup", "app/config", "json", "log", "mail", "net", "os", "proc",
                        "release", "sched", "tray", "tuf"],
    "app": ["app/backup", "app/config", "app/maintenance", "app/status", "app/update", "json", "log", "mail", "net", "os", "proc",
            "release", "sched", "tray", "tuf"],
}

# The program's entry and the tools stand above every layer.
TOP = sorted(LAYERS)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".cpp", ".h", ".hpp", ".cc")


def layer_of_source(relative):
    """The layer of a file under src/, as a path's parts; None for main.cpp."""
    parts = relative.parts
    if len(parts) == 1:
        return None
    if parts[0] == "app" and len(parts) > 2:
        return "app/" + parts[1]
    return parts[0]


def layer_of_include(path):
    """The layer an include path names: 'os', 'app/config', 'tests', 'tools/x'."""
    parts = path.split("/")
    if parts[0] in ("tests",):
        return "tests"
    if parts[0] == "tools" and len(parts) > 2:
        return "tools/" + parts[1]
    if parts[0] == "app" and len(parts) > 2:
        return "app/" + parts[1]
    return parts[0]


def is_test_file(path):
    return path.name.endswith("_test.cpp") or path.name.startswith("test_")


def check(root):
    problems = []
    files = []
    for top in ("src", "tools"):
        base = root / top
        files += [p for p in sorted(base.rglob("*")) if p.suffix in SOURCES and p.is_file()]
    for path in files:
        relative = path.relative_to(root)
        if relative.parts[0] == "src":
            own = layer_of_source(relative.relative_to("src"))
            if own is None:
                own, allowed = "the program", TOP
            elif own not in LAYERS:
                problems.append(f"{relative}: the layer {own} has no place in the layer table of "
                                f"tests/layering.py")
                continue
            else:
                allowed = LAYERS[own]
        else:
            own = "tools/" + relative.parts[1]
            allowed = TOP
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            where = f"{relative}:{number}: {own} includes \"{included}\""
            if "/" not in included:
                problems.append(f"{where}: an include path names its directory")
                continue
            target = layer_of_include(included)
            if target == "tests":
                if not is_test_file(path):
                    problems.append(f"{where}: only tests include the tests' headers")
            elif target == own:
                continue
            elif target.startswith("tools/"):
                problems.append(f"{where}: a tool's headers are its own")
            elif target not in LAYERS:
                problems.append(f"{where}: {target} is no layer")
            elif target not in allowed:
                problems.append(f"{where}: {own} may use only {', '.join(allowed) or 'itself'}")
    return problems, len(files)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems, count = check(pathlib.Path(sys.argv[1]))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layer order")
        return 1
    print(f"{count} files follow the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
