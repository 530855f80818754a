# The package under test is the source tree's, over the library the same build made (QBA_LIBRARY),
# and the qba program of that build (QBA_EXE) is what its results are held to.
import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

QBA_EXE = os.environ.get("QBA_EXE", "qba")


def run_qba(*words, check=None):
    """The qba program's run: (exit status, standard output, standard error)."""
    done = subprocess.run([QBA_EXE, *[os.fspath(w) for w in words]], capture_output=True)
    if check is not None:
        assert done.returncode == check, done.stderr.decode(errors="replace")
    return done.returncode, done.stdout, done.stderr


def archive_bytes(entries, names=None):
    """An archive's bytes: entries are (stored name bytes, data); names, when given, is the whole
    name table and entries are then (name index, data)."""
    if names is None:
        names = [name for name, _ in entries]
        entries = [(i, data) for i, (_, data) in enumerate(entries)]
    tables = 8 + sum(2 + len(n) for n in names) + 20 * len(entries)
    out = struct.pack("<II", len(names), len(entries))
    for name in names:
        out += struct.pack("<H", len(name)) + name
    offset = tables
    records = b""
    for index, data in entries:
        records += struct.pack("<IIIII", 0, 0, len(data), offset, index)
        offset += len(data)
    return out + records + b"".join(data for _, data in entries)


@pytest.fixture
def game(tmp_path):
    """A small archive on disk: a folder, a name that leaves the output folder, a duplicate."""
    path = tmp_path / "game.qba"
    path.write_bytes(archive_bytes([
        (b"TEXT\\MENU.TXT", b"menu text"),
        (b"..\\evil.txt", b"evil"),
        (b"big.bin", bytes(range(256)) * 1000),
        (b"a.txt", b"first"),
        (b"a.txt", b"second"),
    ]))
    return path
