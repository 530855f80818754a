"""The rows whose cost must follow the work rather than the archive (bench.py --only update, test
or mount):

update: one 456 KB file of a 3.2 GB archive (seven files of 440 MiB and it) replaced, by qba
  update as it chooses (in place), by qba update --copy, by `tar -uf` (an append) and `7z u`, each
  with the bytes it wrote (GNU time's %O, the file system's count of what the process dirtied).
  The file takes two contents by turns, so that every round changes the archive.
test: `qba test` of a workload's archive against `qba list` of it and `tar -tf` of its tar.
mount: the whole tree of a workload read through `qba mount` (`tar -cf - -C MNT . | cat`), each
  round on a fresh mount, against the floor of FUSE on this kernel (bench/FuseFloor.c: the same
  tree from memory, with qba's options) and against the source tree on disk.
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import time

import bench
from mount import is_mounted, unmount

MIB = 1 << 20
UPDATED = "TEXT/MENU.BIN"
UPDATED_SIZE = 456 * 1024


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def timed(command, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{command} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return elapsed


def written(command, scratch):
    """Seconds and bytes written (GNU time's %O, in 512-byte blocks) of one run."""
    figures = os.path.join(scratch, "written.txt")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%O", "-o", figures] + command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{command} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    with open(figures) as f:
        return elapsed, int(f.read().split()[-1]) * 512


def big_archive(work):
    """The 3.2 GB tree, its archives (qba, tar, 7z) and the two contents of the updated file."""
    root = os.path.join(work, "U3")
    src = os.path.join(root, "src")
    stamp = os.path.join(src, ".complete")
    if not os.path.exists(stamp):
        shutil.rmtree(root, ignore_errors=True)
        rng = random.Random("qba-bench-U3")
        for i in range(7):
            os.makedirs(os.path.join(src, "DATA"), exist_ok=True)
            bench.write_random(os.path.join(src, "DATA", f"part{i}.bin"), 440 * MIB, rng)
        os.makedirs(os.path.join(src, "TEXT"), exist_ok=True)
        bench.write_random(os.path.join(src, UPDATED), UPDATED_SIZE, rng)
        for turn in ("a", "b"):
            os.makedirs(os.path.join(root, turn, "TEXT"))
            bench.write_random(os.path.join(root, turn, UPDATED), UPDATED_SIZE, rng)
        open(stamp, "w").close()
    archives = {"qba": os.path.join(root, "u3.qba"), "tar": os.path.join(root, "u3.tar"),
                "7z": os.path.join(root, "u3.7z")}
    if not os.path.exists(archives["qba"]):
        bench.pack_qba(src, archives["qba"] + ".part")
        os.rename(archives["qba"] + ".part", archives["qba"])
    if not os.path.exists(archives["tar"]):
        subprocess.run(["tar", "-cf", archives["tar"] + ".part", "-C", src, "DATA", "TEXT"], check=True)
        os.rename(archives["tar"] + ".part", archives["tar"])
    if not os.path.exists(archives["7z"]):
        subprocess.run(["7z", "a", "-t7z", "-mx=0", "-bd", archives["7z"] + ".part.7z", "DATA", "TEXT"],
                       cwd=src, check=True, stdout=subprocess.DEVNULL)
        os.rename(archives["7z"] + ".part.7z", archives["7z"])
    return root, archives


def bench_update(args):
    root, archives = big_archive(args.work)
    size = os.path.getsize(archives["qba"])
    rows = {
        "qba update (default)": lambda d: [args.qba, "update", archives["qba"], "-C", d, UPDATED, "-q"],
        "qba update --copy": lambda d: [args.qba, "update", "--copy", archives["qba"], "-C", d, UPDATED, "-q"],
        "tar -uf (append)": lambda d: ["tar", "-uf", archives["tar"], "-C", d, UPDATED],
        "7z u": lambda d: ["7z", "u", "-mx=0", "-bd", archives["7z"], UPDATED],
    }
    names = list(rows)
    times = {row: [] for row in names}
    bytes_written = {row: [] for row in names}
    loads = []
    for r in range(args.rounds):
        turn = os.path.join(root, "ab"[r % 2])
        # Newer than the member that tar -u compares it with.
        os.utime(os.path.join(turn, UPDATED))
        order = names[:]
        random.Random(f"update-round-{r}").shuffle(order)
        for row in order:
            loads.append(load())
            # 7z takes the file's path below its working folder.
            command = rows[row](turn)
            seconds, count = written(command, args.work) if row != "7z u" else \
                written(["sh", "-c", 'cd "$0" && exec "$@"', turn] + command, args.work)
            times[row].append(seconds)
            bytes_written[row].append(count)
    # The archive still reads as the tree with the last content.
    check = os.path.join(args.work, "U3-check")
    shutil.rmtree(check, ignore_errors=True)
    subprocess.run([args.qba, "extract", "-q", "-o", check, "--include", UPDATED, archives["qba"]], check=True)
    last = os.path.join(root, "ab"[(args.rounds - 1) % 2], UPDATED)
    with open(last, "rb") as a, open(os.path.join(check, "__u3.qba", UPDATED), "rb") as b:
        if a.read() != b.read():
            sys.exit("update: the archive does not hold the last update")
    shutil.rmtree(check, ignore_errors=True)
    print(f"\nupdate of one {UPDATED_SIZE / 1024:.0f} KiB file of a {size / 1e9:.2f} GB archive: {args.rounds} rounds,"
          f" load {min(loads):.1f}-{max(loads):.1f}")
    print(f"  {'tool':24} {'median s':>9} {'MB written':>11} {'to the change':>14}")
    for row in names:
        median_bytes = statistics.median(bytes_written[row])
        print(f"  {row:24} {statistics.median(times[row]):9.3f} {median_bytes / 1e6:11.2f}"
              f" {median_bytes / UPDATED_SIZE:13.1f}x")
    sys.stdout.flush()


def bench_test(name, args):
    _, archives = bench.pack(name, args.work)
    rows = {
        "qba test": [args.qba, "test", archives["qba"]],
        "qba list": [args.qba, "list", archives["qba"]],
        "tar -tf": ["tar", "-tf", archives["tar"]],
    }
    names = list(rows)
    times = {row: [] for row in names}
    loads = []
    for row in names:
        timed(rows[row])  # warm
    for r in range(args.rounds):
        order = names[:]
        random.Random(f"test-round-{r}").shuffle(order)
        for row in order:
            loads.append(load())
            times[row].append(timed(rows[row]))
    print(f"\n{name} test: {args.rounds} rounds, load {min(loads):.1f}-{max(loads):.1f}")
    for row in names:
        ratio = statistics.median(t / l for t, l in zip(times[row], times["qba list"]))
        print(f"  {row:24} {statistics.median(times[row]):9.3f} s  {ratio:6.2f}x qba list")
    sys.stdout.flush()


def wait_mounted(path, process=None):
    deadline = time.monotonic() + 60
    while not is_mounted(path):
        if time.monotonic() > deadline or (process and process.poll() is not None):
            sys.exit(f"mount: {path} was not mounted")
        time.sleep(0.01)


def read_tree(path):
    return timed(f"tar -cf - -C '{path}' . | cat >/dev/null", shell=True)


def bench_mount(name, args):
    if not args.floor:
        sys.exit("mount: needs --floor (bench/FuseFloor.c, built by run.sh where libfuse 3 is)")
    src, archives = bench.pack(name, args.work)
    mount_point = os.path.join(args.work, "mnt")
    os.makedirs(mount_point, exist_ok=True)
    unmount(mount_point)
    subprocess.run(["cat", archives["qba"]], stdout=subprocess.DEVNULL, check=True)
    rows = ["qba mount", "FUSE floor (same tree from memory)", "the tree on disk (ext4)"]
    times = {row: [] for row in rows}
    loads = []

    def through_qba():
        subprocess.run([args.qba, "mount", archives["qba"], mount_point], check=True, stderr=subprocess.DEVNULL)
        try:
            return read_tree(mount_point)
        finally:
            unmount(mount_point)

    def through_floor():
        server = subprocess.Popen([args.floor, src, mount_point], stderr=subprocess.DEVNULL)
        try:
            wait_mounted(mount_point, server)
            return read_tree(mount_point)
        finally:
            unmount(mount_point)
            server.wait(60)

    runs = {rows[0]: through_qba, rows[1]: through_floor, rows[2]: lambda: read_tree(src)}
    for row in rows:
        runs[row]()  # warm, and the floor's tree loaded once into the page cache
    for r in range(args.rounds):
        order = rows[:]
        random.Random(f"mount-round-{r}").shuffle(order)
        for row in order:
            loads.append(load())
            times[row].append(runs[row]())
    print(f"\n{name} whole tree read (tar -cf - -C DIR . | cat), a fresh mount each round: {args.rounds} rounds,"
          f" load {min(loads):.1f}-{max(loads):.1f}")
    for row in rows:
        to_floor = statistics.median(t / f for t, f in zip(times[row], times[rows[1]]))
        to_disk = statistics.median(t / d for t, d in zip(times[row], times[rows[2]]))
        print(f"  {row:36} {statistics.median(times[row]):8.3f} s (best {min(times[row]):.3f})"
              f"  {to_floor:5.2f}x the floor  {to_disk:5.2f}x ext4")
    sys.stdout.flush()
