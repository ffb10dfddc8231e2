#!/usr/bin/env python3
"""Checks VexaViewer.ocx's export table and its VexaSDK imports against a table.

usage: check_viewer_exports.py OBJDUMP OCX TABLE

The control exports exactly the names of the table's "export" lines; it imports
VexaSDK_Init from VexaSDK.dll by the ordinal of the "import-ordinal" line and never by
name, and everything else it takes from VexaSDK.dll by name.
"""
import re
import subprocess
import sys


def fail(message):
    print("check_viewer_exports: " + message)
    sys.exit(1)


def main():
    objdump, ocx, table = sys.argv[1:4]
    exports, ordinals = set(), set()
    for line in open(table, encoding="ascii"):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "export":
            exports.add(words[1])
        elif words[0] == "import-ordinal":
            ordinals.add((words[1].lower(), int(words[2])))
    text = subprocess.run([objdump, "-p", ocx], check=True, capture_output=True, text=True).stdout

    names = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(names) != 2:
        fail("no export name table")
    exported = set(re.findall(r"^\s+\[\s*\d+\]\s+(\S+)$", names[1].split("\n\n", 1)[0], re.M))
    if exported != exports:
        fail("exports %s, the table says %s" % (sorted(exported), sorted(exports)))

    by_ordinal, by_name = {}, {}
    for block in re.split(r"\n\s*DLL Name: ", text)[1:]:
        dll = block.split("\n", 1)[0].strip().lower()
        for line in block.split("\n")[2:]:
            if not line.strip():
                break
            ordinal = re.search(r"\s0*(\d+)\s+<none>\s*$", line)
            named = re.search(r"^\s*[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
            if ordinal:
                by_ordinal.setdefault(dll, set()).add(int(ordinal.group(1)))
            elif named:
                by_name.setdefault(dll, set()).add(named.group(1))
    for dll, ordinal in ordinals:
        if ordinal not in by_ordinal.get(dll, set()):
            fail("%s ordinal %d is not imported by ordinal (by ordinal: %s)" % (dll, ordinal, by_ordinal))
    sdk_names = by_name.get("vexasdk.dll", set())
    if any(re.fullmatch(r"_?VexaSDK_Init(@0)?", name) for name in sdk_names):
        fail("VexaSDK_Init is imported by name")
    if not sdk_names:
        fail("no VexaSDK export imported by name")
    unexpected = set(by_ordinal) - {dll for dll, _ in ordinals}
    if unexpected:
        fail("imports by ordinal from %s" % sorted(unexpected))
    print("check_viewer_exports: %d exports, %d SDK imports by name, ordinals %s"
          % (len(exported), len(sdk_names), sorted(ordinals)))


main()
