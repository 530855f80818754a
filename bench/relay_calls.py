#!/usr/bin/env python3
"""Counts the calls of one process in a Wine relay log (WINEDEBUG=+relay) and prints the calls per
entry of two runs that differ only in their number of entries. Used by bench/win32-calls.sh.

  relay_calls.py archive N FILE            writes an archive of N small files in 10 folders
  relay_calls.py count EXE [--window] LOG  prints the calls of LOG by API as JSON
  relay_calls.py table N SMALL.json LARGE.json
                                           prints (LARGE - SMALL) / N by API

A call is the program's own when its return address lies in EXE's image (the C and C++ runtime is
linked in statically, so its calls count as the program's); the other calls are Wine's own, made
inside the system's DLLs (only those that Wine's relay logs: by default not the ones made from
kernel32, user32, gdi32 and advapi32, nor the critical sections and the thread-local slots).
With --window only the calls of the window's thread from the Extract command (WM_COMMAND of
button 12) to the box that ends the run count.
"""
import collections
import json
import re
import struct
import sys

CALL = re.compile(r"^([0-9a-f]+):Call ([\w.]+)\(.*\) ret=([0-9a-f]+)$")
EXTRACT_COMMAND = re.compile(r"^([0-9a-f]+):Call window proc \w+ \(hwnd=\w+,msg=WM_COMMAND,wp=0000000c,")
END_BOX = re.compile(r"Call user32\.MessageBox[AW]\(")


def write_archive(count, path):
    names = [f"d{i % 10}\\f{i}.bin".encode() for i in range(count)]
    datas = [bytes((i * 7 + k) & 0xFF for k in range(1000 + i % 1000)) for i in range(count)]
    head = struct.pack("<II", count, count) + b"".join(struct.pack("<H", len(n)) + n for n in names)
    at = len(head) + 20 * count
    records = b""
    for i, data in enumerate(datas):
        records += struct.pack("<IIIII", 0, 0, len(data), at, i)
        at += len(data)
    with open(path, "wb") as out:
        out.write(head + records + b"".join(datas))


def image_range(exe):
    with open(exe, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    base = struct.unpack_from("<I", data, optional + 28)[0]
    size = struct.unpack_from("<I", data, optional + 56)[0]
    return base, base + size


def count(exe, window, log):
    low, high = image_range(exe)
    own = collections.Counter()
    wine = collections.Counter()
    thread = None
    with open(log, errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if window:
                if thread is None:
                    started = EXTRACT_COMMAND.match(line)
                    if started:
                        thread = started.group(1)
                    continue
                if not line.startswith(thread + ":"):
                    continue
                if END_BOX.search(line):
                    break
            call = CALL.match(line)
            if not call:
                continue
            if low <= int(call.group(3), 16) < high:
                own[call.group(2)] += 1
            else:
                wine[call.group(2)] += 1
    if window and thread is None:
        sys.exit(f"relay_calls: no Extract command in {log}")
    return {"own": own, "wine": wine}


def table(entries, small, large):
    def section(title, key):
        deltas = {}
        for name in set(small[key]) | set(large[key]):
            delta = (large[key].get(name, 0) - small[key].get(name, 0)) / entries
            if abs(delta) >= 0.005:
                deltas[name] = delta
        print(title)
        runtime = {n: d for n, d in deltas.items() if n.startswith("msvcrt.")}
        system = {n: d for n, d in deltas.items() if n not in runtime}
        for part in (system, runtime):
            for name in sorted(part, key=lambda n: (-part[n], n)):
                print(f"  {part[name]:8.2f}  {name}")
            if part:
                print(f"  {sum(part.values()):8.2f}  (sum)")

    section("the program's own calls per entry:", "own")
    section("Wine's own calls per entry (inside its DLLs; for the window they include painting, "
            "which follows the timing and is no per-entry figure):", "wine")


def main():
    command = sys.argv[1]
    if command == "archive":
        write_archive(int(sys.argv[2]), sys.argv[3])
    elif command == "count":
        window = "--window" in sys.argv
        args = [a for a in sys.argv[2:] if a != "--window"]
        json.dump(count(args[0], window, args[1]), sys.stdout)
    elif command == "table":
        with open(sys.argv[3]) as f:
            small = json.load(f)
        with open(sys.argv[4]) as f:
            large = json.load(f)
        table(int(sys.argv[2]), small, large)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
