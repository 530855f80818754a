#!/usr/bin/env python3
"""Times `qba extract` against GNU tar, bsdtar and 7z, and `qba pack` against `tar -cf` and
`bsdtar -cf`, on three workloads.

W1: about 20,000 files of 1 to 8 KiB in some 300 nested folders.
W2: about 1,000 files of 256 KiB to 1 MiB.
W3: three files of 400 MiB.
W4: 200,000 files of 1 to 3 KiB (only when named).
W1S: W1's files in an archive whose table and data are each in a random order, as archives
written by a game's own tools often are (tar and 7z are W1's).
W1L: W1 with half the processors kept busy by a background load for the whole run, the bounds
measured under the same load.

Each workload is generated once (deterministic, incompressible), packed as QBA (by the packer
below), tar and 7z (store only), extracted once by every tool and compared byte for byte with
its source, then timed: several rounds, the tools in a shuffled order each round, every run into
a fresh folder on the same file system, the previous output removed and synced outside the
timing. Printed per workload: each tool's median time, the median of its per-round ratio to GNU
tar, and its peak memory (GNU time's %M).

The pack rows (--only pack for them alone) time the writing of an archive of the same source
tree, in the same way: every run writes into a fresh folder; the untimed first round checks that
qba's archive extracts to the source.

The digest rows (--only digests) time `qba list --sha256` of the archive, as it is and held to one
processor (taskset), against the limit, `openssl dgst -sha256` of the whole archive file, and
`7z t` of the 7z archive (CRC only).

With --variants, the same rounds also time the bounds through qba_bench_variants (see
EngineVariants.cpp): the one-thread bound, N plain threads and, where liburing was found, one
and N io_urings (N: qba's default number of writers). Each workload then ends with qba -j1's
ratio to the one-thread bound and the other qba rows' ratio to the parallel bound, the best
bound row of the run. With --design as well, the engine's design choices.
"""

import argparse
import filecmp
import hashlib
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

import scale

MIB = 1 << 20


# --- workloads ---------------------------------------------------------------------------

def w1_files(rng):
    # 20 top folders of 15 subfolders each (300 leaf folders, 320 in all), a few files one
    # level deeper still, 20,000 files of 1 to 8 KiB.
    files = []
    for i in range(20000):
        top, sub = (i // 15) % 20, i % 15
        folder = f"area{top:02d}/zone{sub:02d}"
        if i % 10 == 0:
            folder += "/extra"
        files.append((f"{folder}/file{i:05d}.dat", rng.randint(1024, 8192)))
    return files


def w2_files(rng):
    return [(f"set{i % 10}/blob{i:04d}.bin", rng.randint(256 * 1024, MIB)) for i in range(1000)]


def w3_files(rng):
    return [(f"huge{i}.bin", 400 * MIB) for i in range(3)]


def w4_files(rng):
    return [(f"dir{i % 100:02d}/part{i // 100:04d}/f{i:06d}", rng.randint(1024, 3072)) for i in range(200000)]


WORKLOADS = {"W1": w1_files, "W2": w2_files, "W3": w3_files, "W4": w4_files}
# The rows that reuse W1's files: the archive's table and data shuffled, or a background load.
SHUFFLED, LOADED = "W1S", "W1L"


def source_workload(name):
    return "W1" if name in (SHUFFLED, LOADED) else name


def write_random(path, size, rng):
    with open(path, "wb") as out:
        left = size
        while left:
            piece = min(left, 4 * MIB)
            out.write(rng.randbytes(piece))
            left -= piece


def generate(name, root):
    """The source tree of one workload; made once, reused while its stamp file exists."""
    stamp = os.path.join(root, ".complete")
    if os.path.exists(stamp):
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(f"qba-bench-{name}")
    for relative, size in WORKLOADS[name](rng):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_random(path, size, rng)
    open(stamp, "w").close()


def tree_files(root):
    """Relative paths of the regular files below root, sorted, without the stamp."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            path = os.path.relpath(os.path.join(folder, f), root)
            if path != ".complete":
                found.append(path)
    return found


def pack_qba(root, archive, shuffled=False):
    """A QBA archive of the tree: header, names (with "\\" as the game stores them), records,
    then the data back to back in table order; shuffled, the table in one random order and the
    data in another."""
    files = tree_files(root)
    rng = random.Random("qba-bench-shuffle")
    if shuffled:
        rng.shuffle(files)
    names = [f.replace("/", "\\").encode() for f in files]
    sizes = [os.path.getsize(os.path.join(root, f)) for f in files]
    table_end = 8 + sum(2 + len(n) for n in names) + 20 * len(names)
    with open(archive, "wb") as out:
        out.write(struct.pack("<II", len(names), len(names)))
        for n in names:
            out.write(struct.pack("<H", len(n)) + n)
        data_order = list(range(len(files)))
        if shuffled:
            rng.shuffle(data_order)
        offsets = [0] * len(files)
        offset = table_end
        for index in data_order:
            offsets[index] = offset
            offset += sizes[index]
        if offset >= 1 << 32:
            sys.exit("workload too large for 32-bit offsets")
        for index, size in enumerate(sizes):
            out.write(struct.pack("<5I", 0, 0, size, offsets[index], index))
        for f in (files[i] for i in data_order):
            with open(os.path.join(root, f), "rb") as data:
                shutil.copyfileobj(data, out, 4 * MIB)


def pack(name, work):
    base = source_workload(name)
    src = os.path.join(work, base, "src")
    generate(base, src)
    archives = {
        "qba": os.path.join(work, base, f"{(SHUFFLED if name == SHUFFLED else base).lower()}.qba"),
        "tar": os.path.join(work, base, f"{base.lower()}.tar"),
        "7z": os.path.join(work, base, f"{base.lower()}.7z"),
    }
    if not os.path.exists(archives["qba"]):
        pack_qba(src, archives["qba"] + ".part", shuffled=name == SHUFFLED)
        os.rename(archives["qba"] + ".part", archives["qba"])
    members = sorted(m for m in os.listdir(src) if m != ".complete")
    if not os.path.exists(archives["tar"]):
        subprocess.run(["tar", "-cf", archives["tar"] + ".part", "-C", src] + members, check=True)
        os.rename(archives["tar"] + ".part", archives["tar"])
    if not os.path.exists(archives["7z"]):
        subprocess.run(["7z", "a", "-t7z", "-mx=0", "-bd", archives["7z"] + ".part.7z"] + members,
                       cwd=src, check=True, stdout=subprocess.DEVNULL)
        os.rename(archives["7z"] + ".part.7z", archives["7z"])
    return src, archives


# --- tools -------------------------------------------------------------------------------

def default_jobs():
    """qba's default number of writers: one per processor, at most 8."""
    return min(os.cpu_count() or 1, 8)


def variant_modes(args):
    if not args.variants:
        return set()
    listed = subprocess.run([args.variants, "--modes"], check=True, capture_output=True, text=True)
    return set(listed.stdout.split())


def qba_io_choices(args):
    """The --io values besides the default (threads) that this qba takes."""
    shown = subprocess.run([args.qba, "extract", "--help"], capture_output=True, text=True).stdout
    return ["uring"] if "--io" in shown and "uring" in shown else []


# The bound rows: what the machine allows with no checks at all (EngineVariants.cpp).
ONE_THREAD_BOUND = "bound 1 thread"
PARALLEL_BOUNDS = ("bound {n} threads", "bound 1 ring", "bound {n} rings")


def tools(args, archives):
    """name -> (command for an output folder, the folder below it that holds the tree)."""
    qba_folder = "__" + os.path.basename(archives["qba"])
    jobs = default_jobs()
    table = {
        "qba -j1": (lambda out: [args.qba, "extract", "-j", "1", "-o", out, archives["qba"]], qba_folder),
        f"qba (default, {jobs} writers)": (lambda out: [args.qba, "extract", "-o", out, archives["qba"]], qba_folder),
    }
    for io in qba_io_choices(args):
        table[f"qba --io={io}"] = (
            lambda out, io=io: [args.qba, "extract", "--io=" + io, "-o", out, archives["qba"]], qba_folder)
    table.update({
        "gnutar": (lambda out: ["tar", "-xf", archives["tar"], "-C", out], ""),
        "bsdtar": (lambda out: ["bsdtar", "-xf", archives["tar"], "-C", out], ""),
        "7z": (lambda out: ["7z", "x", "-y", "-bd", "-o" + out, archives["7z"]], ""),
    })
    modes = variant_modes(args)

    def variant(row, mode):
        table[row] = (lambda out: [args.variants, mode, archives["qba"], out + "/" + qba_folder + "/"], qba_folder)

    if modes:
        variant(ONE_THREAD_BOUND, "minimal")
        variant(f"bound {jobs} threads", f"threads:{jobs}")
        if "uring:N" in modes:
            variant("bound 1 ring", "uring:1")
            variant(f"bound {jobs} rings", f"uring:{jobs}")
    if args.design and modes:
        for mode in ("engine", "stream-loop", "every-entry-folders", "whole-entry-buffer",
                     "raw-pread-write", "copy-file-range"):
            variant("v:" + mode, mode)
    return table


def run_once(command, out, memfile):
    """Wall time and peak memory (KiB) of one extraction into a fresh folder."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.sync()
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", memfile] + command(out),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command(out)} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    with open(memfile) as f:
        peak = int(f.read().split()[-1])
    return elapsed, peak


def time_once(command, out):
    """Wall time of one run into a fresh folder, the tool a child of this process itself.

    The timed rounds start no measuring process in between: through /usr/bin/time or `sh -c`
    from here, qba's parallel extraction of W1 took 0.12-0.18 s against 0.075-0.095 s started
    directly, with the same CPU time, while the bound rows did not change; from an interactive
    shell, with or without /usr/bin/time, it takes the direct figure. The peaks come from the
    untimed round (run_once): wait4's account of a child of this process would count the copy of
    this process that it began as."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.sync()
    start = time.perf_counter()
    result = subprocess.run(command(out), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command(out)} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    return elapsed


def same_tree(src, out):
    expected = tree_files(src)
    got = tree_files(out)
    if expected != got:
        return f"{len(got)} files, expected {len(expected)}"
    for f in expected:
        if not filecmp.cmp(os.path.join(src, f), os.path.join(out, f), shallow=False):
            return f"{f} differs"
    return None


def start_load():
    """Half the processors kept busy, one spinning process each; ended by end_load."""
    count = max(1, (os.cpu_count() or 2) // 2)
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def end_load(load):
    for process in load:
        process.kill()
        process.wait()


def bench(name, args):
    load = start_load() if name == LOADED else []
    try:
        bench_rows(name, args)
    finally:
        end_load(load)
    if load:
        print(f"  {name}: under a background load of {len(load)} spinning processes")


def bench_rows(name, args):
    src, archives = pack(name, args.work)
    table = tools(args, archives)
    out = os.path.join(args.work, name, "out")
    memfile = os.path.join(args.work, "time.txt")

    # One untimed round that also proves every tool writes the same bytes, and gives the peaks.
    names = list(table)
    peaks = {tool: 0 for tool in names}
    for tool, (command, below) in table.items():
        _, peaks[tool] = run_once(command, out, memfile)
        problem = same_tree(src, os.path.join(out, below))
        if problem:
            sys.exit(f"{name} {tool}: output differs from the source: {problem}")

    rounds = args.rounds
    times = {tool: [] for tool in names}
    for r in range(rounds):
        # A fresh order each round (seeded, so runs repeat): a rotation would keep every tool
        # behind the same neighbour, and what one tool leaves to the file system (blocks to
        # free, a journal to commit) would always fall on the same next one.
        order = names[:]
        random.Random(f"round-{r}").shuffle(order)
        for tool in order:
            times[tool].append(time_once(table[tool][0], out))
    shutil.rmtree(out, ignore_errors=True)

    report(name, src, rounds, names, times, peaks, "gnutar")
    compare_qba(name, times)


def median_ratio(times, tool, reference):
    return statistics.median(t / r for t, r in zip(times[tool], times[reference]))


def compare_qba(name, times):
    """The qba rows against the fastest single-threaded peer, and, where the bounds ran, -j1
    against the one-thread bound and every other qba row against the parallel bound (the best
    bound row of this run, by median)."""
    peers = [p for p in ("gnutar", "bsdtar", "7z") if p in times]
    best = min(peers, key=lambda p: statistics.median(times[p]))
    rows = [t for t in times if t.startswith("qba")]
    parts = [f"{tool} {median_ratio(times, tool, best):.2f}" for tool in rows]
    print(f"  {name}: ratio to the best single-threaded peer ({best}): " + ", ".join(parts))
    if ONE_THREAD_BOUND in times:
        print(f"  {name}: qba -j1 to the one-thread bound: {median_ratio(times, 'qba -j1', ONE_THREAD_BOUND):.2f}")
    bounds = [t for t in times if t.startswith("bound") and t != ONE_THREAD_BOUND]
    if bounds:
        bound = min(bounds, key=lambda b: statistics.median(times[b]))
        parts = [f"{tool} {median_ratio(times, tool, bound):.2f}" for tool in rows if tool != "qba -j1"]
        print(f"  {name}: to the parallel bound ({bound}): " + ", ".join(parts))
    sys.stdout.flush()


def pack_tools(args, src):
    """name -> command that writes an archive of src into an output folder."""
    members = sorted(m for m in os.listdir(src) if m != ".complete")
    # qba pack flushes its archive to the device before it takes its name; tar never does.
    # "+ fsync" is tar made as durable: coreutils' sync with a file name fsyncs that file.
    tar = lambda out: ["tar", "-cf", os.path.join(out, "a.tar"), "-C", src] + members
    return {
        "qba pack": lambda out: [args.qba, "pack", src, "-o", os.path.join(out, "a.qba")],
        "gnutar -cf": tar,
        "gnutar -cf + fsync": lambda out: ["sh", "-c", '"$@" && sync "$0"', os.path.join(out, "a.tar")] + tar(out),
        "bsdtar -cf": lambda out: ["bsdtar", "-cf", os.path.join(out, "a.tar"), "-C", src] + members,
    }


def bench_pack(name, args):
    if name in (SHUFFLED, LOADED):
        return
    src = os.path.join(args.work, name, "src")
    generate(name, src)
    table = pack_tools(args, src)
    out = os.path.join(args.work, name, "packed")
    check = os.path.join(args.work, name, "check")
    memfile = os.path.join(args.work, "time.txt")

    names = list(table)
    peaks = {tool: 0 for tool in names}
    _, peaks["qba pack"] = run_once(table["qba pack"], out, memfile)
    shutil.rmtree(check, ignore_errors=True)
    subprocess.run([args.qba, "extract", "-o", check, os.path.join(out, "a.qba")], check=True)
    problem = same_tree(src, os.path.join(check, "__a.qba"))
    shutil.rmtree(check, ignore_errors=True)
    if problem:
        sys.exit(f"{name} qba pack: the archive does not extract to the source: {problem}")
    for tool in ("gnutar -cf", "gnutar -cf + fsync", "bsdtar -cf"):
        _, peaks[tool] = run_once(table[tool], out, memfile)

    times = {tool: [] for tool in names}
    for r in range(args.rounds):
        order = names[:]
        random.Random(f"pack-round-{r}").shuffle(order)
        for tool in order:
            times[tool].append(time_once(lambda o, tool=tool: table[tool](o), out))
    shutil.rmtree(out, ignore_errors=True)
    report(f"{name} pack", src, args.rounds, names, times, peaks, "gnutar -cf")
    print(f"  {name} pack: qba pack to gnutar -cf + fsync (the same durability): "
          f"{median_ratio(times, 'qba pack', 'gnutar -cf + fsync'):.2f}; to gnutar -cf as it is: "
          f"{median_ratio(times, 'qba pack', 'gnutar -cf'):.2f}")
    sys.stdout.flush()


def bench_digests(name, args):
    """`qba list --sha256` against one hash of the whole archive file. Every run reads a warm
    page cache: the first, untimed round checks qba's digests against the source files."""
    src, archives = pack(name, args.work)
    out = os.path.join(args.work, name, "out")
    qba = [args.qba, "list", "--sha256", archives["qba"]]
    table = {
        "qba list --sha256": lambda o: qba,
        "qba list --sha256, 1 CPU": lambda o: ["taskset", "-c", "0"] + qba,
        "openssl dgst -sha256": lambda o: ["openssl", "dgst", "-sha256", archives["qba"]],
        "7z t (CRC only)": lambda o: ["7z", "t", "-bd", archives["7z"]],
    }
    listed = subprocess.run(qba, check=True, capture_output=True, text=True).stdout.splitlines()
    for line in listed[:: max(1, len(listed) // 200)]:
        digest, stored = line.split()[2], line.split(None, 3)[3]
        with open(os.path.join(src, stored.replace("\\", "/")), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                sys.exit(f"{name} qba list --sha256: wrong digest for {stored}")
    memfile = os.path.join(args.work, "time.txt")
    names = list(table)
    peaks = {tool: run_once(table[tool], out, memfile)[1] for tool in names}
    times = {tool: [] for tool in names}
    for r in range(args.rounds):
        order = names[:]
        random.Random(f"digest-round-{r}").shuffle(order)
        for tool in order:
            times[tool].append(time_once(table[tool], out))
    shutil.rmtree(out, ignore_errors=True)
    report(f"{name} digests", src, args.rounds, names, times, peaks, "openssl dgst -sha256")
    sys.stdout.flush()


def report(title, src, rounds, names, times, peaks, reference):
    files = tree_files(src)
    total = sum(os.path.getsize(os.path.join(src, f)) for f in files)
    print(f"\n{title}: {len(files)} files, {total / MIB:.0f} MiB, {rounds} rounds")
    label = "ratio to GNU tar" if reference.startswith("gnutar") else "ratio to " + reference.split()[0]
    print(f"  {'tool':24} {'median s':>9} {label:>17} {'peak MiB':>9}")
    for tool in names:
        ratios = [t / g for t, g in zip(times[tool], times[reference])]
        print(f"  {tool:24} {statistics.median(times[tool]):9.3f} {statistics.median(ratios):17.2f}"
              f" {peaks[tool] / 1024:9.1f}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qba", required=True)
    parser.add_argument("--variants", help="qba_bench_variants, for the bound rows")
    parser.add_argument("--design", action="store_true",
                        help="also time the engine's design choices (the other variants)")
    parser.add_argument("--work", required=True, help="folder for workloads, archives and outputs")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=["extract", "pack", "digests", "update", "test", "mount"],
                        help="time only these rows (update, test and mount: see scale.py)")
    parser.add_argument("--floor", help="bench/FuseFloor, for the mount rows")
    # Checked here: argparse holds a list default of nargs="*" against the choices as one value.
    known = ["W1", "W2", "W3", "W4", SHUFFLED, LOADED]
    parser.add_argument("workloads", nargs="*", default=["W1", "W2", "W3", SHUFFLED, LOADED],
                        help="of " + ", ".join(known))
    args = parser.parse_args()
    for name in args.workloads:
        if name not in known:
            parser.error(f"no workload {name}: one of {', '.join(known)}")
    os.makedirs(args.work, exist_ok=True)
    if args.only == "update":
        scale.bench_update(args)
        return
    for name in args.workloads:
        if args.only in ("test", "mount"):
            (scale.bench_test if args.only == "test" else scale.bench_mount)(name, args)
            continue
        if args.only == "digests":
            bench_digests(name, args)
            continue
        if args.only != "pack":
            bench(name, args)
        if args.only != "extract":
            bench_pack(name, args)


if __name__ == "__main__":
    main()
