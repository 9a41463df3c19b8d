#!/usr/bin/env python3
"""Checks that no native folder includes a folder built after it.

The order is the top CMakeLists.txt's folder list (lowest first). A file may include its own
folder and any folder before it; test code may also include the test fixtures of lower folders
and the fake service. Prints each offending include and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
cmake = (root / "CMakeLists.txt").read_text()
native = re.search(r"else\(\)\s*(?:#[^\n]*\n\s*)*set\(qvcam_folders([^)]*)\)", cmake)
if not native:
    sys.exit("no native folder list in CMakeLists.txt")
order = native.group(1).split()


def folder_of(include: str) -> int | None:
    """Index of the listed folder that holds an include path (the longest match)."""
    best = None
    for i, folder in enumerate(order):
        if include.startswith(folder + "/") and (best is None or len(folder) > len(order[best])):
            best = i
    return best


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
for i, folder in enumerate(order):
    for file in sorted((root / folder).rglob("*")):
        if file.suffix not in (".h", ".cpp") or not file.is_file():
            continue
        rel = file.relative_to(root).as_posix()
        if folder_of(rel) != i:
            continue  # a nested folder that is listed on its own
        is_test = "/tests/" in rel or "/bench/" in rel
        for name in include.findall(file.read_text(errors="replace")):
            if is_test and (name.startswith("tests/service/") or "/tests/" in name):
                continue
            target = folder_of(name)
            if target is not None and target > i:
                faults.append(f"{rel}: includes {name} ({order[target]}/ is built after {folder}/)")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
