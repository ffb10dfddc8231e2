#!/usr/bin/env python3
"""Checks a built VexaSDK.dll against exports.txt and the target's .def file.

usage: check_exports.py OBJDUMP DLL EXPORTS_TXT DEF_FILE x86|x64

exports.txt must hold VexaSDK_Init at ordinal 1 and the other 80 exports at ordinals
2-81 in byte order of their decorated names; the .def file must export exactly those
names at those ordinals; the DLL's export table must match, with VexaSDK_SetMute and
VexaSDK_SetAudioMute at one address; and the DLL may import system DLLs only.
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "advapi32.dll", "avifil32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "d3d9.dll", "ddraw.dll",
    "gdi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "winmm.dll", "ws2_32.dll",
}


def fail(message):
    print("check_exports: " + message)
    sys.exit(1)


def read_exports(path):
    entries = []
    for line in open(path, encoding="ascii"):
        line = line.strip()
        if line and not line.startswith("#"):
            ordinal, decorated, plain = line.split()
            entries.append((int(ordinal), decorated, plain))
    return entries


def check_list(entries):
    if len(entries) != 81:
        fail("exports.txt lists %d exports, not 81" % len(entries))
    if entries[0] != (1, "VexaSDK_Init", "VexaSDK_Init"):
        fail("ordinal 1 must be the undecorated VexaSDK_Init")
    if [e[0] for e in entries] != list(range(1, 82)):
        fail("ordinals must run 1-81 in order")
    rest = [e[1] for e in entries[1:]]
    if rest != sorted(rest, key=lambda name: name.encode()):
        fail("ordinals 2-81 are not in byte order of the decorated names")
    for _, decorated, plain in entries[1:]:
        if not re.fullmatch(r"_%s@\d+" % re.escape(plain), decorated):
            fail("%s does not decorate %s" % (decorated, plain))


def read_def(path):
    exported = {}
    for line in open(path, encoding="ascii"):
        match = re.match(r"\s+(\S+)(?:\s*=\s*(\S+))?\s+@(\d+)\s*$", line)
        if match:
            exported[int(match.group(3))] = match.group(1)
    return exported


def dll_tables(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    base = int(re.search(r"Ordinal Base (\d+)", text).group(1))
    addresses = {}
    for match in re.finditer(r"\[\s*\d+\] \+base\[\s*(\d+)\] ([0-9a-f]+) Export RVA", text):
        addresses[int(match.group(1))] = match.group(2)
    names = {}
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    for match in re.finditer(r"\[\s*(\d+)\] (\S+)", table):
        names[int(match.group(1)) + base] = match.group(2)
    imports = {m.group(1).lower() for m in re.finditer(r"DLL Name: (\S+)", text)}
    return names, addresses, imports


def main():
    objdump, dll, exports_txt, def_file, arch = sys.argv[1:6]
    entries = read_exports(exports_txt)
    check_list(entries)
    column = 1 if arch == "x86" else 2
    expected = {e[0]: e[column] for e in entries}
    if read_def(def_file) != expected:
        fail("%s does not export the names and ordinals of exports.txt" % def_file)
    names, addresses, imports = dll_tables(objdump, dll)
    if names != expected:
        wrong = sorted(o for o in set(names) | set(expected) if names.get(o) != expected.get(o))
        fail("export table differs from exports.txt at ordinals %s" % wrong[:10])
    by_name = {name: addresses[ordinal] for ordinal, name in names.items()}
    mute = [n for n in by_name if "SetMute" in n or "SetAudioMute" in n]
    if len(mute) != 2 or by_name[mute[0]] != by_name[mute[1]]:
        fail("VexaSDK_SetMute and VexaSDK_SetAudioMute are not one function")
    foreign = sorted(imports - SYSTEM_DLLS)
    if foreign:
        fail("imports DLLs that are not system DLLs: %s" % ", ".join(foreign))
    print("check_exports: %s matches exports.txt (81 exports); imports %s" % (dll, ", ".join(sorted(imports))))


main()
