#!/usr/bin/python3
"""Finds names that two files of one unit-test program both define.

Usage: unity_names.py SOURCE_DIR

The unit-test programs are compiled eight files at a time as one
(cmake/test_program.cmake). Two of their files that define the same name at
namespace scope, each in its anonymous namespace, then either fail to build
or, worse, build with the one file's helper called by the other: an overload
taken for another, a constant of another value. Each program's files
(src/<layer>/*_test.cpp for a layer, tools/<tool>/*_test.cpp for a tool; the
POSIX and the Windows build's set each) are read for definitions that start
a line: functions, classes, structs, enumerations, unions, constants and
variables. Prints each name defined in more than one file of a program, with
the files, and exits with 1 when there is one. A helper that two files need
goes into a header both include.
"""

import collections
import pathlib
import re
import sys

KEYWORDS = {
    "if", "for", "while", "switch", "return", "using", "namespace", "template", "typedef",
    "operator", "static_assert", "sizeof", "decltype", "alignas", "else", "do", "case", "default",
}
TYPE = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:class|struct|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\b(?!\s*;)")
# A function's definition or a variable's: a type, then the name, then "(",
# "=", "{" or "[" on the line that starts at its first column.
DEFINITION = re.compile(r"^(?:[A-Za-z_][\w:<>,\*&\s]*?[\s\*&>])([A-Za-z_]\w*)\s*(\(|=|\{|\[)")
MACRO = re.compile(r"^[A-Z_][A-Z0-9_]*\s*\(")


def names(path):
    found = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line or line[0] in " \t#/}*)" or MACRO.match(line):
            continue
        first = re.match(r"\w+", line)
        if first and first.group(0) in KEYWORDS:
            continue
        m = TYPE.match(line)
        if m:
            found.add(m.group(1))
            continue
        m = DEFINITION.match(line)
        if m and m.group(1) not in KEYWORDS:
            found.add(m.group(1))
    return found


def programs(source):
    groups = collections.defaultdict(list)
    for test in sorted(source.glob("src/**/*_test.cpp")):
        groups["src/" + str(test.parent.relative_to(source / "src"))].append(test)
    for test in sorted(source.glob("tools/*/*_test.cpp")):
        groups[str(test.parent.relative_to(source))].append(test)
    for name, files in sorted(groups.items()):
        posix = [f for f in files if not f.name.endswith("_win32_test.cpp")]
        windows = [f for f in files
                   if not f.name.endswith(("_posix_test.cpp", "_linux_test.cpp"))]
        yield name + " (POSIX)", posix
        yield name + " (Windows)", windows


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = pathlib.Path(sys.argv[1])
    problems = 0
    for program, files in programs(source):
        where = collections.defaultdict(list)
        for f in files:
            for n in names(f):
                where[n].append(f.relative_to(source))
        for n, places in sorted(where.items()):
            if len(places) > 1:
                problems += 1
                print(f"{program}: \"{n}\" is defined in {', '.join(map(str, places))}; "
                      "these files are compiled as one: rename it or share it through a header")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
