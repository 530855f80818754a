#!/usr/bin/env python3
"""Times `qba mount`: how soon a mount of W1 (20,000 entries) and of an archive of 200,000
entries is ready and listed, and how much memory its server holds; `tar -cf /dev/null -C MNT .`
(and a tar that really reads the data: `tar -cf - -C MNT . | cat >/dev/null`) against
`qba extract` of the same archive; the read speed of a W3 entry (400 MiB) through the mount
against `cat` of a file of that size; with `--only write`, W1 written into a writable mount and
committed by `qba unmount` against `qba pack` and `qba update` of the same tree, and reading W1
through a writable mount against the read-only one. The archives stay in the page cache between rounds (the
machine is shared: caches are not dropped), so the reads measure the mount's own cost.

Printed: the median of the rounds for each figure, and the command it times.
"""

import argparse
import itertools
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the workloads of the extraction benchmark)

MIB = 1 << 20


def many_entries(path, count):
    """An archive of `count` entries of 0 to 1 KiB below 2,000 folders of two levels."""
    if os.path.exists(path):
        return
    rng = random.Random("qba-mount-many")
    names = [f"d{i % 100:03d}\\s{i // 100 % 20:02d}\\e{i:06d}.dat".encode() for i in range(count)]
    sizes = [rng.randint(0, 1024) for _ in range(count)]
    name_table = b"".join(struct.pack("<H", len(n)) + n for n in names)
    offsets = itertools.accumulate([8 + len(name_table) + 20 * count] + sizes[:-1])
    records = b"".join(struct.pack("<5I", 0, 0, size, offset, index)
                       for index, (size, offset) in enumerate(zip(sizes, offsets)))
    with open(path + ".part", "wb") as out:
        out.write(struct.pack("<II", count, count) + name_table + records + rng.randbytes(sum(sizes)))
    os.rename(path + ".part", path)


def workload_archive(name, work):
    """The extraction benchmark's workload as its QBA archive (and its source tree)."""
    src = os.path.join(work, name, "src")
    bench.generate(name, src)
    archive = os.path.join(work, name, f"{name.lower()}.qba")
    if not os.path.exists(archive):
        bench.pack_qba(src, archive + ".part")
        os.rename(archive + ".part", archive)
    return src, archive


def is_mounted(path):
    with open("/proc/self/mountinfo") as info:
        return any(line.split()[4] == path for line in info)


def unmount(path):
    for _ in range(50):
        if not is_mounted(path):
            return
        subprocess.run(["fusermount3", "-u", path], stderr=subprocess.DEVNULL)
        if is_mounted(path):
            time.sleep(0.1)
    subprocess.run(["fusermount3", "-u", "-z", path], stderr=subprocess.DEVNULL)


def server_of(mount_point):
    """The pid of the qba that serves the mount point."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"mount" in words and mount_point.encode() in words:
            return int(pid)
    return None


def memory_of(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    return found


def timed(command, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - start


def mount_and_list(qba, archive, mount_point, rounds, work):
    """Median seconds to mount, to list every name (find), the server's memory and the peak of
    the command that planned the tree and mounted it (GNU time's %M), in KiB."""
    mounts, lists, memory, planned = [], [], {}, 0
    peak_file = os.path.join(work, "mount-peak.txt")
    for _ in range(rounds):
        os.makedirs(mount_point, exist_ok=True)
        mounts.append(timed(["/usr/bin/time", "-f", "%M", "-o", peak_file, qba, "mount", archive, mount_point],
                            stderr=subprocess.DEVNULL))
        with open(peak_file) as f:
            planned = max(planned, int(f.read().split()[-1]))
        lists.append(timed(["find", mount_point], stdout=subprocess.DEVNULL))
        pid = server_of(mount_point)
        if pid:
            memory = memory_of(pid)
        unmount(mount_point)
    return statistics.median(mounts), statistics.median(lists), memory, planned


def writable(qba, src, archive, mount_point, rounds, work):
    """W1's 20,000 files written through a writable mount and committed, against pack and update
    of the same tree; reading W1 through a writable mount against the read-only one."""
    one = os.path.join(work, "one.qba")
    one_src = os.path.join(work, "one-src")
    os.makedirs(one_src, exist_ok=True)
    with open(os.path.join(one_src, "first.txt"), "w") as f:
        f.write("first\n")
    target = os.path.join(work, "target.qba")
    rows = {}

    def row(name, seconds):
        rows.setdefault(name, []).append(seconds)

    for _ in range(rounds):
        subprocess.run([qba, "pack", "-q", one_src, "-o", one], check=True)
        written = timed(["sh", "-c", f"{qba} mount --write '{one}' '{mount_point}' && cp -r '{src}/.' '{mount_point}/'"])
        # The commit flushes the overlay first; timed apart, since it is the disk's to give.
        flushed = timed(["sync", "-f", os.path.join(work, ".one.qba-overlay")])
        committed = timed([qba, "unmount", mount_point], stderr=subprocess.DEVNULL)
        row("20,000 new files: qba mount --write + cp -r SRC/. MNT/", written)
        row("  sync -f OVERLAY (the flush that the commit starts with)", flushed)
        row("  then qba unmount (the commit: one update, the overlay removed)", committed)
        row("  together", written + flushed + committed)
        row("qba pack SRC -o OUT (the same tree)", timed([qba, "pack", "-q", src, "-o", target]))

        shutil.copyfile(archive, target)
        written = timed(["sh", "-c", f"{qba} mount --write '{target}' '{mount_point}' && cp -r '{src}/.' '{mount_point}/'"])
        flushed = timed(["sync", "-f", os.path.join(work, ".target.qba-overlay")])
        committed = timed([qba, "unmount", mount_point], stderr=subprocess.DEVNULL)
        row("20,000 files of W1 rewritten: qba mount --write + cp -r SRC/. MNT/", written)
        row("  sync -f OVERLAY ", flushed)
        row("  then qba unmount (the commit) ", committed)
        row("  together ", written + flushed + committed)
        shutil.copyfile(archive, target)
        row("qba update w1.qba -C SRC . (the same files)", timed([qba, "update", "-q", target, "-C", src, "."]))

        for mode, options in (("read-only", []), ("writable", ["--write"])):
            shutil.copyfile(archive, target)
            subprocess.run([qba, "mount", *options, target, mount_point], check=True, stderr=subprocess.DEVNULL)
            row(f"tar -cf - -C MNT . | cat >/dev/null, {mode} mount of W1",
                timed(f"tar -cf - -C '{mount_point}' . | cat >/dev/null", shell=True))
            row(f"grep -r ZZZZ MNT, {mode} mount of W1 (again: cached)",
                timed(f"grep -r ZZZZ '{mount_point}' >/dev/null; true", shell=True))
            subprocess.run([qba, "unmount", mount_point], check=True, stderr=subprocess.DEVNULL)
    print(f"rounds: {rounds}, medians; W1 = 20,000 files of 1-8 KiB")
    for command, times in rows.items():
        print(f"  {statistics.median(times):8.3f} s  {command}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--qba", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=["all", "write"], default="all")
    args = parser.parse_args()
    qba = os.path.abspath(args.qba)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    mount_point = os.path.join(work, "mnt")
    os.makedirs(mount_point, exist_ok=True)
    if is_mounted(mount_point):
        unmount(mount_point)

    w1_src, w1 = workload_archive("W1", work)
    if args.only == "write":
        writable(qba, w1_src, w1, mount_point, args.rounds, work)
        return
    many = os.path.join(work, "many200k.qba")
    many_entries(many, 200000)
    w3_src, w3 = workload_archive("W3", work)
    for path in (w1, many, w3):
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache

    print(f"rounds: {args.rounds}, medians; archives in the page cache")
    print(f"{'archive':<10}{'entries':>9}{'mount s':>9}{'find s':>9}{'server RSS MiB':>16}"
          f"{'server peak MiB':>17}{'planning peak MiB':>19}")
    for label, archive, entries in (("W1", w1, 20000), ("200k", many, 200000)):
        mounted, listed, memory, planned = mount_and_list(qba, archive, mount_point, args.rounds, work)
        print(f"{label:<10}{entries:>9}{mounted:>9.3f}{listed:>9.3f}{memory.get('VmRSS', 0) / 1024:>16.1f}"
              f"{memory.get('VmHWM', 0) / 1024:>17.1f}{planned / 1024:>19.1f}")
    print("  (qba mount ARCHIVE MNT; find MNT >/dev/null; the server's /proc/PID/status after find;"
          " GNU time's %M of qba mount, which plans the tree before the server forks off)")

    print()
    print("W1 through the mount against qba extract of the archive:")
    rows = {"tar -cf /dev/null -C MNT .": [], "tar -cf - -C MNT . | cat >/dev/null": [],
            "qba extract -C OUT w1.qba": [], "tar -cf - -C SRC . | cat >/dev/null (W1's source tree on disk)": []}
    out = os.path.join(work, "out")
    for _ in range(args.rounds):
        subprocess.run([qba, "mount", w1, mount_point], check=True, stderr=subprocess.DEVNULL)
        rows["tar -cf /dev/null -C MNT ."].append(timed(["tar", "-cf", "/dev/null", "-C", mount_point, "."]))
        rows["tar -cf - -C MNT . | cat >/dev/null"].append(
            timed(f"tar -cf - -C '{mount_point}' . | cat >/dev/null", shell=True))
        unmount(mount_point)
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["sync"])
        rows["qba extract -C OUT w1.qba"].append(timed([qba, "extract", "-q", "-C", out, w1]))
        rows["tar -cf - -C SRC . | cat >/dev/null (W1's source tree on disk)"].append(
            timed(f"tar -cf - -C '{w1_src}' . | cat >/dev/null", shell=True))
    shutil.rmtree(out, ignore_errors=True)
    for command, times in rows.items():
        print(f"  {statistics.median(times):8.3f} s  {command}")

    print()
    print("A W3 entry (400 MiB) read whole:")
    plain = os.path.join(w3_src, "huge0.bin")
    entry = os.path.join(mount_point, "huge0.bin")
    reads = {"cat FILE >/dev/null": [], "cat MNT/ENTRY >/dev/null, first read after mounting": [],
             "cat MNT/ENTRY >/dev/null, again (kept in the page cache)": []}
    for _ in range(args.rounds):
        reads["cat FILE >/dev/null"].append(timed(["cat", plain], stdout=subprocess.DEVNULL))
        subprocess.run([qba, "mount", w3, mount_point], check=True, stderr=subprocess.DEVNULL)
        reads["cat MNT/ENTRY >/dev/null, first read after mounting"].append(
            timed(["cat", entry], stdout=subprocess.DEVNULL))
        reads["cat MNT/ENTRY >/dev/null, again (kept in the page cache)"].append(
            timed(["cat", entry], stdout=subprocess.DEVNULL))
        unmount(mount_point)
    size = os.path.getsize(plain)
    for command, times in reads.items():
        seconds = statistics.median(times)
        print(f"  {seconds:8.3f} s  {size / seconds / MIB:8.0f} MiB/s  {command}")


if __name__ == "__main__":
    main()
