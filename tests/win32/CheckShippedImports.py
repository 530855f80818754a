#!/usr/bin/env python3
"""Checks that the shipped exes load on every Windows their PE header claims.

Usage: CheckShippedImports.py OBJDUMP ALLOWED_LIST EXE...

Each exe must say subsystem and operating system 4.0 and import only functions that the allowed
list names, by library. The list holds what Windows XP SP3 offers among the functions these
programs use; a new import fails here until someone has checked that XP has it and added it.
"""
import re
import subprocess
import sys


def read_allowed(path):
    allowed = set()
    with open(path, encoding="ascii") as listing:
        for line in listing:
            line = line.split("#", 1)[0].strip()
            if line:
                library, function = line.split()
                allowed.add((library.lower(), function))
    return allowed


def read_headers_and_imports(objdump, exe):
    text = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^(\w+)\s+([0-9a-fA-F]+)\b", text, re.MULTILINE))
    imports, library = set(), None
    for line in text.splitlines():
        named = re.match(r"\s*DLL Name: (\S+)", line)
        if named:
            library = named.group(1).lower()
            continue
        # "\tVMA\t HINT NAME", or without a name for an import by ordinal.
        member = re.match(r"\t[0-9a-f]+\t\s*(\S+)(?:\s+(\S+))?", line)
        if member and library:
            imports.add((library, member.group(2) or "ordinal " + member.group(1)))
    return fields, imports


def main():
    objdump, allowed_path, exes = sys.argv[1], sys.argv[2], sys.argv[3:]
    allowed = read_allowed(allowed_path)
    failures = []
    for exe in exes:
        fields, imports = read_headers_and_imports(objdump, exe)
        for field in ("MajorOSystemVersion", "MajorSubsystemVersion"):
            if fields.get(field) != "4":
                failures.append(f"{exe}: {field} is {fields.get(field)}, not 4")
        for field in ("MinorOSystemVersion", "MinorSubsystemVersion"):
            if fields.get(field) != "0":
                failures.append(f"{exe}: {field} is {fields.get(field)}, not 0")
        if not imports:
            failures.append(f"{exe}: no imports read (objdump's format changed?)")
        for library, function in sorted(imports - allowed):
            failures.append(f"{exe}: imports {library} {function}, which is not on the list")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(exes)} exes import only listed functions")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
