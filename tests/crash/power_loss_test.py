#!/usr/bin/env python3
"""Updates in place cut by a power loss at every moment.

Each update runs once with WriteLog.so preloaded, which logs every change to the archive's folder
and every flush. From the log this test rebuilds each state that the disk could hold after a power
loss: at every write and flush in turn, what was flushed by then, and that plus each prefix of the
rest of each file's writes and each folder's names. In each state the next `qba list` must leave the archive byte for byte the old one, or the
one that the copy writes; and run again, change nothing. Then a second command started while an
update runs must wait for it, and never roll it back.

    power_loss_test.py QBA WRITE_LOG_SO
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

QBA, SHIM = sys.argv[1], sys.argv[2]
failures = []


def run(*args, env=None, check=True):
    done = subprocess.run([QBA, *args], capture_output=True, env=env)
    if check and done.returncode != 0:
        raise SystemExit(f"qba {' '.join(args)}: exit {done.returncode}: {done.stderr.decode(errors='replace')}")
    return done


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def parse_log(path):
    """The log's records: (op, path, args, data)."""
    raw = read(path)
    ops, at = [], 0
    while at < len(raw):
        end = raw.index(b"\n", at)
        words = raw[at:end].decode().split("\t")
        at = end + 1
        op, args = words[0], words[1:]
        data = b""
        if op == "write":
            length = int(args[2])
            data = raw[at:at + length]
            at += length
        ops.append((op, args, data))
    return ops


def durable(ops, cut):
    """For each op before `cut`, whether a flush before `cut` has put it on the disk."""
    flags = [False] * cut
    for j in range(cut):
        op, args, _ = ops[j]
        if op in ("sync", "syncdir"):
            for i in range(j):
                o, a, _ = ops[i]
                names = o in ("create", "unlink", "rename")
                folder_of = os.path.dirname(a[-1] if o == "rename" else a[0])
                if op == "sync" and not names and a[0] == args[0]:
                    flags[i] = True
                elif op == "syncdir" and names and folder_of == args[0]:
                    flags[i] = True
                flags[j] = True
    return flags


def apply(files, ops, chosen):
    """The folder's files after the chosen ops, in order, over `files` ({path: bytearray})."""
    files = {p: bytearray(b) for p, b in files.items()}
    touched = set()
    for (op, args, data), take in zip(ops, chosen):
        if not take:
            continue
        path = args[0]
        if op == "create":
            files[path] = bytearray()
        elif op == "write":
            if path in files:
                f, offset = files[path], int(args[1])
                if len(f) < offset:
                    f.extend(bytes(offset - len(f)))
                f[offset:offset + len(data)] = data
                touched.add(path)
        elif op == "size":
            if path in files:
                f, size = files[path], int(args[1])
                del f[size:]
                f.extend(bytes(size - len(f)))
                touched.add(path)
        elif op == "unlink":
            files.pop(path, None)
        elif op == "rename":
            if path in files:
                files[args[1]] = files.pop(path)
        elif op in ("sync", "syncdir", "time"):
            pass
        else:
            raise SystemExit(f"the log holds a change this test cannot rebuild: {op} {args}")
    return files, touched


def channel(op, args):
    """What a flush orders: a file's data, or a folder's names."""
    if op in ("create", "unlink"):
        return ("names", os.path.dirname(args[0]))
    if op == "rename":
        return ("names", os.path.dirname(args[-1]))
    return ("data", args[0])


def states(ops):
    """Every state a power loss could leave, as chosen-op masks without duplicates: at each cut,
    what was flushed, plus any prefix of the rest of each file's data and each folder's names,
    which the disk may keep independently of each other (a global prefix is one such choice)."""
    import itertools
    seen, out = set(), []
    for cut in range(len(ops) + 1):
        flags = durable(ops, cut)
        rest = {}
        for i in range(cut):
            if not flags[i] and ops[i][0] not in ("sync", "syncdir"):
                rest.setdefault(channel(ops[i][0], ops[i][1]), []).append(i)
        for lengths in itertools.product(*[range(len(v) + 1) for v in rest.values()]):
            chosen = list(flags) + [False] * (len(ops) - cut)
            for pending, k in zip(rest.values(), lengths):
                for i in pending[:k]:
                    chosen[i] = True
            key = tuple(chosen)
            if key not in seen:
                seen.add(key)
                out.append(chosen)
    return out


def check_scenario(name, root, archive_name, before, change, files):
    """`before` and `change` write the tree below src/ before and after; `files` are updated."""
    work = os.path.join(root, name)
    src, folder = os.path.join(work, "src"), os.path.join(work, "arch")
    os.makedirs(folder)
    before(src)
    archive = os.path.join(folder, archive_name)
    run("pack", src, "-o", archive, "-q")
    old = read(archive)
    old_time = os.stat(archive).st_mtime_ns
    change(src)
    expected_path = os.path.join(work, "expected.qba")
    run("update", "--copy", archive, "-C", src, *files, "-o", expected_path, "-q")
    expected = read(expected_path)
    if expected == old:
        raise SystemExit(f"{name}: the update changes nothing")

    log = os.path.join(work, "log")
    env = dict(os.environ, LD_PRELOAD=SHIM, QBA_WRITE_LOG_DIR=folder, QBA_WRITE_LOG=log)
    done = run("update", "--in-place", archive, "-C", src, *files, env=env)
    if b"not in place" in done.stderr:
        raise SystemExit(f"{name}: not written in place: {done.stderr.decode()}")
    if read(archive) != expected:
        failures.append(f"{name}: the update in place differs from the copy")
    ops = parse_log(log)
    if not any(op == "sync" for op, _, _ in ops):
        raise SystemExit(f"{name}: nothing was flushed")

    initial = {archive: old}
    masks = states(ops)
    outcomes = {"old": 0, "new": 0}
    for chosen in masks:
        state, touched = apply(initial, ops, chosen)
        # The archive keeps its file (the journal names it by identity): rewritten in place.
        for entry in os.listdir(folder):
            if os.path.join(folder, entry) != archive:
                os.remove(os.path.join(folder, entry))
        if archive not in state:
            failures.append(f"{name}: a state without the archive")
            continue
        with open(archive, "r+b") as f:
            f.write(state[archive])
            f.truncate(len(state[archive]))
        for path, data in state.items():
            if path != archive:
                write(path, bytes(data))
        # A changed archive has another time than the old one, which the rollback must restore.
        changed_time = old_time + (10**12 if archive in touched else 0)
        os.utime(archive, ns=(changed_time, changed_time))
        first = run("list", archive, check=False)
        result = read(archive)
        label = "old" if result == old else "new" if result == expected else None
        step = f"{name}: state {masks.index(chosen)} of {len(masks)}"
        if first.returncode != 0:
            failures.append(f"{step}: qba list failed: {first.stderr.decode(errors='replace')}")
        elif label is None:
            failures.append(f"{step}: the archive is neither the old one nor the new one")
        elif os.listdir(folder) != [archive_name]:
            failures.append(f"{step}: left {sorted(os.listdir(folder))}")
        elif label == "old" and os.stat(archive).st_mtime_ns != old_time and archive in touched:
            failures.append(f"{step}: rolled back, but the archive's time is not the old one")
        else:
            run("list", archive)
            if read(archive) != result:
                failures.append(f"{step}: a second qba list changed the archive")
            outcomes[label] += 1
    print(f"{name}: {len(ops)} changes and flushes, {len(masks)} states: "
          f"{outcomes['old']} rolled back or untouched, {outcomes['new']} updated")
    if outcomes["old"] == 0 or outcomes["new"] == 0:
        failures.append(f"{name}: the states do not reach both ends: {outcomes}")


def data(rng, size):
    return bytes(rng.getrandbits(8) for _ in range(size))


def check_waiting(root):
    """A command started while an update in place runs waits for it, and rolls nothing back."""
    work = os.path.join(root, "waiting")
    src, folder = os.path.join(work, "src"), os.path.join(work, "arch")
    os.makedirs(folder)
    rng = random.Random(7)
    write(os.path.join(src, "a.bin"), data(rng, 50000))
    write(os.path.join(src, "b.bin"), data(rng, 3000))
    archive = os.path.join(folder, "w.qba")
    run("pack", src, "-o", archive, "-q")
    write(os.path.join(src, "b.bin"), data(rng, 3000))
    mark = os.path.join(work, "stalled")
    env = dict(os.environ, LD_PRELOAD=SHIM, QBA_WRITE_LOG_DIR=folder, QBA_WRITE_LOG=os.path.join(work, "log"),
               QBA_WRITE_LOG_STALL=archive, QBA_WRITE_LOG_MARK=mark)
    update = subprocess.Popen([QBA, "update", "--in-place", archive, "-C", src, "b.bin", "-q"], env=env,
                              stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not os.path.exists(mark):
        if time.monotonic() > deadline or update.poll() is not None:
            raise SystemExit("waiting: the update never reached its first write to the archive")
        time.sleep(0.01)
    journal = os.path.join(folder, ".w.qba-journal")
    if not os.path.exists(journal):
        failures.append("waiting: no journal while the archive is being written")
    second = subprocess.Popen([QBA, "test", archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    if second.poll() is not None:
        failures.append(f"waiting: a second command did not wait: {second.communicate()}")
    if not os.path.exists(journal):
        failures.append("waiting: the second command rolled back the running update")
    os.remove(mark)
    if update.wait(30) != 0:
        failures.append(f"waiting: the update failed: {update.stderr.read().decode()}")
    _, err = second.communicate(timeout=60)
    if second.returncode != 0:
        failures.append(f"waiting: the second command failed after the update: {err.decode()}")
    run("extract", archive, "-o", os.path.join(work, "out"), "-q")
    if read(os.path.join(work, "out", "__w.qba", "b.bin")) != read(os.path.join(src, "b.bin")):
        failures.append("waiting: the archive does not hold the update")


def main():
    root = tempfile.mkdtemp(prefix="qba-power-loss-")
    try:
        rng = random.Random(1)
        big, small, last = data(rng, 40000), data(rng, 3000), data(rng, 9000)

        first = data(rng, 600)

        def before(src):
            write(os.path.join(src, "A", "first.bin"), first)
            write(os.path.join(src, "DATA", "big.bin"), big)
            write(os.path.join(src, "DATA", "small.txt"), small)
            write(os.path.join(src, "zz.bin"), last)

        # The same size in the same place: the data and one record overwritten.
        check_scenario("in-place", root, "game.qba", before,
                       lambda src: write(os.path.join(src, "DATA", "small.txt"), data(rng, 3000)),
                       ["DATA/small.txt"])
        # The last entry grows past the old end, and another shrinks... at the end.
        check_scenario("append", root, "game.qba", before,
                       lambda src: write(os.path.join(src, "zz.bin"), data(rng, 30000)), ["zz.bin"])
        check_scenario("cut", root, "game.qba", before,
                       lambda src: write(os.path.join(src, "zz.bin"), data(rng, 100)), ["zz.bin"])
        # A new entry: the tables grow over the first entry's data, which moves to the end first.
        check_scenario("tables-grow", root, "game.qba", before,
                       lambda src: write(os.path.join(src, "DATA", "added.txt"), data(rng, 700)),
                       ["DATA/added.txt"])
        check_waiting(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
