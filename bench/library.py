#!/usr/bin/env python3
"""Times `import qba` against the qba command on the same archives: listing an archive of 200,000
entries, reading W1's 20,000 entries (1-8 KiB) through read() against `qba extract -O`, and
extract() of W1 against `qba extract`. Best of N rounds each.

    QBA_LIBRARY=build/native/lib/libqba.so.1 python3 bench/library.py build/native/cli/qba [--rounds N]
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import qba  # noqa: E402


def archive(path, entries):
    names = [name for name, _ in entries]
    tables = 8 + sum(2 + len(n) for n in names) + 20 * len(entries)
    with open(path, "wb") as out:
        out.write(struct.pack("<II", len(names), len(names)))
        for name in names:
            out.write(struct.pack("<H", len(name)) + name)
        offset = tables
        for index, (_, data) in enumerate(entries):
            out.write(struct.pack("<IIIII", 0, 0, len(data), offset, index))
            offset += len(data)
        for _, data in entries:
            out.write(data)


def best(rounds, work):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qba")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qba-bench-library-")
    try:
        rng = random.Random(1)
        many = os.path.join(work, "many.qba")
        archive(many, [(b"DATA\\%03d\\FILE%06d.BIN" % (i % 500, i), bytes(rng.randrange(1024, 3072) // 64))
                       for i in range(200_000)])
        w1 = os.path.join(work, "w1.qba")
        archive(w1, [(b"GFX\\%02d\\TILE%05d.BMP" % (i % 40, i), os.urandom(rng.randrange(1024, 8193)))
                     for i in range(20_000)])
        devnull = open(os.devnull, "wb")

        def cli(*words):
            subprocess.run([args.qba, *words], stdout=devnull, check=True)

        def listing():
            with qba.open(many) as a:
                assert len(list(a)) == 200_000

        def reading():
            with qba.open(w1) as a:
                for entry in a:
                    a.read(entry)

        out = os.path.join(work, "out")

        def extract_lib():
            shutil.rmtree(out, ignore_errors=True)
            with qba.open(w1) as a:
                a.extract(out)

        def extract_cli():
            shutil.rmtree(out, ignore_errors=True)
            cli("extract", "-C", out, w1)

        rows = [
            ("list 200,000 entries", best(args.rounds, listing), best(args.rounds, lambda: cli("list", "--json", many))),
            ("read W1's 20,000 entries", best(args.rounds, reading), best(args.rounds, lambda: cli("extract", "-O", w1))),
            ("extract W1", best(args.rounds, extract_lib), best(args.rounds, extract_cli)),
        ]
        print(f"{'':28} {'import qba':>12} {'qba':>10} {'ratio':>7}")
        for name, lib, command in rows:
            print(f"{name:28} {lib:11.3f}s {command:9.3f}s {lib / command:7.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
