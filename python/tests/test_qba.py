# import qba against the qba program of the same build: the same archives give the same entries,
# trees, archives byte for byte, findings and codes; bad input raises qba.Error with its code.
import hashlib
import io
import json
import os
import resource
import struct
import threading

import pytest

import qba
from conftest import archive_bytes, run_qba

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


def tree_of(folder):
    """Every file below the folder: relative path -> bytes."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def test_entries_match_list_json(game):
    _, out, _ = run_qba("list", "--json", game, check=0)
    listed = json.loads(out)["archives"][0]["entries"]
    with qba.open(game) as archive:
        entries = list(archive)
        assert [e.name for e in entries] == [e["name"] for e in listed]
        assert [e.path for e in entries] == [e["path"] for e in listed]
        assert [e.refusal for e in entries] == [e.get("refusal") for e in listed]
        assert [(e.size, e.offset, e.words) for e in entries] == [
            (e["size"], e["offset"], (e["firstWord"], e["secondWord"])) for e in listed]
        assert entries[0].stored_name == b"TEXT\\MENU.TXT"
        assert entries[0].path == "TEXT/MENU.TXT"
        assert entries[1].path is None and entries[1].refusal == "leaves-folder"
        assert archive["TEXT/MENU.TXT"] is entries[0] and archive["TEXT\\MENU.TXT"] is entries[0]
        assert archive.read("a.txt") == b"first"  # the first of its name
        assert archive.read(4) == b"second"


def test_open_streams_and_seeks(game):
    data = bytes(range(256)) * 1000
    with qba.open(game) as archive, archive.open("big.bin") as stream:
        assert isinstance(stream, io.RawIOBase) and stream.seekable()
        assert stream.read(10) == data[:10]
        stream.seek(-5, io.SEEK_END)
        assert stream.read() == data[-5:]
        stream.seek(1000)
        assert io.BufferedReader(stream).read() == data[1000:]


def test_memory_and_descriptor_give_the_same_entries(game):
    with qba.open(game) as by_path, qba.open(game.read_bytes(), name="game.qba") as in_memory:
        with open(game, "rb") as file, qba.open(file.fileno(), name="game.qba") as by_fd:
            assert list(by_path) == list(in_memory) == list(by_fd)
            assert by_fd.read("big.bin") == in_memory.read("big.bin")


def test_reads_from_several_threads(game):
    data = bytes(range(256)) * 1000
    wrong = []
    with qba.open(game) as archive:
        def work(seed):
            with archive.open("big.bin") as stream:
                for offset in range(seed * 997, len(data), 7919):
                    stream.seek(offset)
                    if stream.read(333) != data[offset:offset + 333]:
                        wrong.append(offset)
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert wrong == []


@pytest.mark.parametrize("make, code", [
    (lambda tmp: tmp / "missing.qba", "cannot-open"),
    (lambda tmp: (tmp / "cut.qba", (tmp / "cut.qba").write_bytes(archive_bytes([(b"a", b"x")])[:12]))[0],
     "not-supported"),
    (lambda tmp: tmp, "cannot-open"),  # a folder
])
def test_bad_archives_raise_with_their_code(tmp_path, make, code):
    path = make(tmp_path)
    with pytest.raises(qba.Error) as raised:
        qba.open(path)
    assert raised.value.code == code
    assert raised.value.path == os.fspath(path)


def test_bad_use_raises_with_its_code(game, tmp_path):
    archive = qba.open(game)
    with pytest.raises(qba.Error) as raised:
        archive.read("no/such/entry")
    assert raised.value.code == "no-entry"
    with pytest.raises(qba.Error) as raised:
        archive.read(b"a.txt")  # bytes where text is expected
    assert raised.value.code == "bad-argument"
    with pytest.raises(qba.Error) as raised:
        qba.open(b"not an archive at all", name="x.qba").read("x")
    assert raised.value.code == "not-supported"
    with pytest.raises(qba.Error) as raised:
        archive.extract(tmp_path / "out", keep="sometimes")
    assert raised.value.code == "bad-argument"
    assert not (tmp_path / "out").exists()
    with pytest.raises(qba.Error) as raised:
        archive.extract(b"out")
    assert raised.value.code == "bad-argument"
    archive.close()
    for use in (lambda: archive.read("a.txt"), lambda: list(archive), lambda: archive.extract(tmp_path)):
        with pytest.raises(qba.Error) as raised:
            use()
        assert raised.value.code == "closed"
    assert os.listdir(tmp_path) == ["game.qba"]  # nothing left behind


def test_extract_makes_the_clis_tree(game, tmp_path):
    run_qba("extract", "-C", tmp_path / "cli", game)
    with qba.open(game) as archive:
        with pytest.raises(qba.Error) as raised:
            archive.extract(tmp_path / "lib")
    assert raised.value.code == "entries-failed"
    results = raised.value.result
    assert tree_of(tmp_path / "lib") == tree_of(tmp_path / "cli")
    assert [(r.index, r.code) for r in results if r.outcome == "failed"] == [(1, "leaves-folder")]
    assert results.written == 4 and results.failed == 1


def test_extract_selects_keeps_and_reports_progress(game, tmp_path):
    calls = []
    with qba.open(game) as archive:
        done = archive.extract(tmp_path, include="TEXT", progress=calls.append, jobs=2)
        assert [r.path for r in done] == [os.path.join(os.fspath(tmp_path), "__game.qba", "TEXT", "MENU.TXT")]
        assert calls[-1].finished and calls[-1].entries_done == 1
        assert sum(c.finished for c in calls) == 1
        (tmp_path / "__game.qba" / "TEXT" / "MENU.TXT").write_bytes(b"mine")
        again = archive.extract(tmp_path, include=["TEXT"], keep="old")
        assert again.kept == 1 and (tmp_path / "__game.qba" / "TEXT" / "MENU.TXT").read_bytes() == b"mine"


def test_progress_can_stop_and_its_exception_comes_through(tmp_path):
    many = qba.open(archive_bytes([(b"f%d" % i, b"x" * 100) for i in range(3000)]), name="many.qba")
    with pytest.raises(qba.Error) as raised:
        many.extract(tmp_path / "a", progress=lambda p: True, jobs=1)
    assert raised.value.code == "interrupted"
    assert raised.value.result.attempted < 3000

    def fails(progress):
        raise KeyError("from the callback")
    with pytest.raises(KeyError):
        many.extract(tmp_path / "b", progress=fails)


def test_findings_are_the_clis_with_their_codes(game):
    _, out, _ = run_qba("test", "--json", game, check=1)
    cli = json.loads(out)["archives"][0]["findings"]
    with qba.open(game) as archive:
        found = archive.test()
    assert not found and found.problems == 2
    assert [(f.entry + 1, f.code, f.warning) for f in found.findings] == [
        (f["entry"], f["code"], f["warning"]) for f in cli]
    assert [f.code for f in found.findings if not f.warning] == ["leaves-folder", "duplicate-name"]


def test_plan_names_paths_below_the_destination(game, tmp_path):
    with qba.open(game) as archive:
        plan = archive.plan(tmp_path)
    assert plan[0].path == os.path.join(os.fspath(tmp_path), "__game.qba", "TEXT", "MENU.TXT")
    assert plan[1].path is None and plan[1].code == "leaves-folder"
    assert os.listdir(tmp_path) == ["game.qba"]


def test_diff_is_falsy_when_equal_and_matches_the_cli(game, tmp_path):
    with qba.open(game) as archive:
        archive.extract(tmp_path, exclude="..*")
    folder = tmp_path / "__game.qba"
    assert not qba.diff(game, folder)
    (folder / "TEXT" / "MENU.TXT").write_bytes(b"changed")
    (folder / "new.txt").write_bytes(b"new")
    found = qba.diff(game, folder)
    _, out, _ = run_qba("diff", "--json", game, folder, check=1)
    assert found and found.differences == json.loads(out)["differences"]
    assert {(d["status"], d["name"]) for d in found} == {("M", "TEXT\\MENU.TXT"), ("A", "new.txt")}
    with pytest.raises(qba.Error) as raised:
        qba.diff(tmp_path / "missing.qba", folder)
    assert raised.value.code == "cannot-open"


def test_pack_and_update_write_what_the_cli_writes(tmp_path):
    source = tmp_path / "src"
    (source / "TEXT").mkdir(parents=True)
    (source / "TEXT" / "MENU.TXT").write_bytes(b"menu")
    (source / "b.bin").write_bytes(b"\0" * 100)
    run_qba("pack", "-o", tmp_path / "cli.qba", source, check=0)
    packed = qba.pack(source, tmp_path / "lib.qba")
    assert packed.outcome == "written" and packed.summary["added"] == 2
    assert (tmp_path / "lib.qba").read_bytes() == (tmp_path / "cli.qba").read_bytes()

    mods = tmp_path / "mods"
    (mods / "TEXT").mkdir(parents=True)
    (mods / "TEXT" / "MENU.TXT").write_bytes(b"new menu")
    run_qba("update", tmp_path / "cli.qba", "-C", mods, "TEXT/MENU.TXT", check=0)
    before = (tmp_path / "lib.qba").read_bytes()
    planned = qba.update(tmp_path / "lib.qba", files={"TEXT\\MENU.TXT": b"new menu"}, dry_run=True)
    assert planned.outcome == "planned" and planned.changed == ["TEXT\\MENU.TXT"]
    assert (tmp_path / "lib.qba").read_bytes() == before
    written = qba.update(tmp_path / "lib.qba", files={"TEXT/MENU.TXT": mods / "TEXT" / "MENU.TXT"})
    assert written.summary["changed"] == 1
    assert (tmp_path / "lib.qba").read_bytes() == (tmp_path / "cli.qba").read_bytes()

    with pytest.raises(qba.Error) as raised:
        qba.update(tmp_path / "lib.qba", remove=["no-such-entry"])
    assert raised.value.code == "no-match"
    assert (tmp_path / "lib.qba").read_bytes() == (tmp_path / "cli.qba").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["cli.qba", "lib.qba", "mods", "src"]


def test_a_400_mib_entry_streams_in_constant_memory(tmp_path):
    size = 400 << 20
    path = tmp_path / "huge.qba"
    head = archive_bytes([(b"huge.bin", b"")])
    head = head[:-20] + struct.pack("<IIIII", 0, 0, size, len(head), 0)
    with open(path, "wb") as file:  # sparse: the entry's bytes are zeros on disk
        file.write(head)
        file.truncate(len(head) + size)
    digest = hashlib.sha256()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with qba.open(path) as archive, archive.open("huge.bin") as stream:
        for piece in iter(lambda: stream.read(1 << 20), b""):
            digest.update(piece)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert digest.hexdigest() == hashlib.sha256(b"\0" * size).hexdigest()
    assert grown_kib < 64 * 1024, f"reading grew the process by {grown_kib} KiB"


@pytest.mark.parametrize("command", ["list", "test", "diff", "pack", "update"])
def test_every_commands_json_meets_its_schema(game, tmp_path, command):
    jsonschema = pytest.importorskip("jsonschema")
    source = tmp_path / "src"
    source.mkdir()
    (source / "a.txt").write_bytes(b"a")
    words = {
        "list": ["list", "--json", game],
        "test": ["test", "--json", game, tmp_path / "missing.qba"],
        "diff": ["diff", "--json", game, source],
        "pack": ["pack", "--json", "-o", tmp_path / "p.qba", source],
        "update": ["update", "--json", "--dry-run", game, "-C", source, "a.txt"],
    }[command]
    _, out, _ = run_qba(*words)
    with open(os.path.join(DOCS, f"qba-{command}.schema.json")) as file:
        schema = json.load(file)
    jsonschema.validate(json.loads(out), schema)


def test_the_mod_manager_example_handles_an_archive(game, tmp_path):
    import runpy
    example = runpy.run_path(os.path.join(DOCS, "examples", "mod_manager_handler.py"))
    handler = example["QbaHandler"]()
    handler.open(game)
    assert handler.readDir() == ["TEXT/", "a.txt", "big.bin"]
    assert handler.readDir("TEXT") == ["MENU.TXT"]
    handler.extractFile("TEXT/MENU.TXT", os.fspath(tmp_path / "one" / "MENU.TXT"))
    assert (tmp_path / "one" / "MENU.TXT").read_bytes() == b"menu text"
    handler.close()
    handler.create(os.fspath(game))
    handler.addFile("TEXT/MENU.TXT", b"modded")
    handler.write(os.fspath(tmp_path / "modded.qba"))
    with qba.open(tmp_path / "modded.qba") as modded:
        assert modded.read("TEXT/MENU.TXT") == b"modded"
        with qba.open(game) as original:
            kept = [e.name for e in original if e.path]
        assert [e.name for e in modded if e.path] == kept
