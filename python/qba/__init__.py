"""QBA archives (the store-only archives of Torvane) from Python, over libqba.

The surface follows zipfile's::

    with qba.open("game.qba") as archive:
        for entry in archive:
            print(entry.name, entry.size, entry.path)
        data = archive.read("TEXT\\\\MENU.TXT")
        with archive.open("big.bin") as stream:
            head = stream.read(16)
        results = archive.extract("out", include=["TEXT"])

    qba.update("game.qba", files={"TEXT/MENU.TXT": b"new text"})
    if qba.diff("game.qba", "out/__game.qba"):
        ...

Every failure raises qba.Error, whose .code is one of the library's stable code names
("cannot-open", "not-supported", "no-entry", ...), the same as the `code` fields of qba's JSON.
"""
import ctypes
import io
import json
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple,
                    Union)

from . import _native as _n

__all__ = [
    "Archive", "Entry", "EntryFile", "Error", "Finding", "PlanEntry", "EntryResult", "ExtractResult",
    "TestResult", "DiffResult", "WriteResult", "Progress", "open", "diff", "pack", "update", "version",
]

PathLike = Union[str, "os.PathLike[str]"]


def version() -> str:
    """The library's version, as `qba --version` gives it."""
    return _n.text(_n.version()) or ""


class Error(Exception):
    """A failure of the library: .code is its stable name, .path the file it concerns (or None),
    .entry the 0-based entry it concerns (or None)."""

    def __init__(self, code: str, message: str, path: Optional[str] = None, entry: Optional[int] = None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.path = path
        self.entry = entry

    def __str__(self) -> str:
        where = f"'{self.path}': " if self.path else ""
        return f"{where}{self.message} [{self.code}]"


def _code_name(code: int) -> str:
    return _n.text(_n.code_name(code)) or "unknown"


def _raise(code: int) -> None:
    entry = _n.error_entry()
    raise Error(_code_name(code), _n.text(_n.error_message()) or "", _n.text(_n.error_path()),
                None if entry < 0 else entry)


def _check(code: int) -> None:
    if code != 0:
        _raise(code)


def _path(value: PathLike, what: str = "path") -> bytes:
    if isinstance(value, (bytes, bytearray)):
        raise Error("bad-argument", f"the {what} is text or a path, not bytes")
    if not isinstance(value, (str, os.PathLike)):
        raise Error("bad-argument", f"the {what} is text or a path, not {type(value).__name__}")
    return os.fsencode(os.fspath(value))


def _patterns(value: Union[None, str, Iterable[str]], what: str) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, str):
        value = [value]
    words = []
    for pattern in value:
        if not isinstance(pattern, str):
            raise Error("bad-argument", f"{what} patterns are text, not {type(pattern).__name__}")
        if "\n" in pattern:
            raise Error("bad-argument", f"a pattern of {what} holds a line break")
        words.append(pattern)
    return "\n".join(words).encode("utf-8", "surrogateescape")


class Entry(NamedTuple):
    """One entry of the table. `name` is the stored name converted to text (separators as stored,
    None when it has no form); `stored_name` its bytes (None when its name index is out of range);
    `path` where extraction puts its file below the archive's folder "__NAME", "/" between
    folders, or None when extraction refuses it (`refusal` and `refusal_text` say why)."""

    index: int
    name: Optional[str]
    stored_name: Optional[bytes]
    size: int
    offset: int
    words: Tuple[int, int]
    path: Optional[str]
    refusal: Optional[str] = None
    refusal_text: Optional[str] = None


@dataclass(frozen=True)
class PlanEntry:
    index: int
    path: Optional[str]
    code: str
    text: Optional[str]
    warning: bool


@dataclass(frozen=True)
class EntryResult:
    index: int
    outcome: str  # "written", "kept" or "failed"
    path: Optional[str]
    code: str
    text: Optional[str]


@dataclass(frozen=True)
class Progress:
    entries_done: int
    entries_total: int
    bytes_done: int
    bytes_total: int
    finished: bool


@dataclass
class ExtractResult:
    """What extract() did: one EntryResult per entry attempted or kept, and the counts."""

    entries: List[EntryResult]
    attempted: int
    written: int
    kept: int
    failed: int
    bytes: int

    def __iter__(self) -> Iterator[EntryResult]:
        return iter(self.entries)

    def __len__(self) -> int:
        return len(self.entries)


@dataclass(frozen=True)
class Finding:
    entry: Optional[int]  # 0-based; None for the archive as a whole
    code: str
    text: str
    other: Optional[int]
    warning: bool


@dataclass
class TestResult:
    """What test() found; truthy when it found no problem (warnings do not count)."""

    findings: List[Finding]
    entries: int
    problems: int

    def __bool__(self) -> bool:
        return self.problems == 0


@dataclass
class DiffResult:
    """The differences of diff(); falsy when there are none, as an empty list is."""

    differences: List[Dict[str, Any]]
    document: Dict[str, Any] = field(repr=False, default_factory=dict)
    messages: str = ""

    def __bool__(self) -> bool:
        return bool(self.differences)

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        return iter(self.differences)

    def __len__(self) -> int:
        return len(self.differences)


@dataclass
class WriteResult:
    """pack()'s or update()'s outcome ("written" or, with dry_run, "planned"), the summary's counts
    and the names of the entries changed, added and dropped."""

    outcome: str
    output: str
    summary: Dict[str, int]
    changed: List[str]
    added: List[str]
    dropped: List[str]
    document: Dict[str, Any] = field(repr=False, default_factory=dict)


_KEEP = {"replace": 0, None: 0, "old": 1, "newer": 2}
_OUTCOMES = {0: "written", 1: "kept", 2: "failed"}


class Archive:
    """An open archive; a context manager and an iterable of its entries. Reads (read(), open())
    may come from several threads at once."""

    def __init__(self, handle: int, name: str, keep: Any = None):
        self._handle: Optional[int] = handle
        self._name = name
        self._keep = keep  # what must live as long as the handle (the bytes of open_memory)
        self._entries: Optional[List[Entry]] = None

    # -- the handle
    def close(self) -> None:
        """Closes the archive; further use raises qba.Error with the code "closed"."""
        if self._handle is not None:
            _n.close(self._handle)
            self._handle = None
            self._keep = None

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def _live(self) -> int:
        if self._handle is None:
            raise Error("closed", "the archive is closed", self._name)
        return self._handle

    # -- the table
    @property
    def entries(self) -> List[Entry]:
        """Every entry, in table order."""
        handle = self._live()
        if self._entries is None:
            record = _n.record(_n.Entry)
            pointer = ctypes.byref(record)
            entry_at, string_at, text = _n.entry_at, ctypes.string_at, _n.text
            entries = []
            for i in range(_n.entry_count(handle)):
                _check(entry_at(handle, i, pointer))
                stored = string_at(record.stored_name, record.stored_name_size) if record.stored_name else None
                entries.append(Entry(
                    record.index, text(record.name), stored, record.size, record.offset,
                    (record.first_word, record.second_word), text(record.path),
                    _code_name(record.refusal) if record.refusal else None, text(record.refusal_text)))
            self._entries = entries
        return self._entries

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.entries)

    def __len__(self) -> int:
        return _n.entry_count(self._live())

    def namelist(self) -> List[Optional[str]]:
        return [entry.name for entry in self.entries]

    def getentry(self, name: Union[str, int, Entry]) -> Entry:
        """The entry by its name (as Entry.name gives it) or its path, its index, or itself."""
        if isinstance(name, Entry):
            self._live()
            return name
        if isinstance(name, int) and not isinstance(name, bool):
            if not 0 <= name < len(self):
                raise Error("no-entry", f"there is no entry {name + 1}", self._name, name)
            return self.entries[name]
        if not isinstance(name, str):
            raise Error("bad-argument", f"an entry is named by text, not {type(name).__name__}", self._name)
        index = ctypes.c_size_t()
        _check(_n.find(self._live(), name.encode("utf-8", "surrogateescape"), ctypes.byref(index)))
        return self.entries[index.value]

    __getitem__ = getentry

    # -- the bytes
    def _read_into(self, index: int, offset: int, buffer: Any, size: int) -> int:
        done = ctypes.c_size_t()
        _check(_n.read(self._live(), index, offset, buffer, size, ctypes.byref(done)))
        return done.value

    def read(self, name: Union[str, int, Entry]) -> bytes:
        """The entry's bytes, whole."""
        entry = self.getentry(name)
        if entry.size == 0:
            self._live()
            return b""
        buffer = bytearray(entry.size)
        done = self._read_into(entry.index, 0, ctypes.addressof(ctypes.c_char.from_buffer(buffer)), entry.size)
        return bytes(buffer if done == entry.size else buffer[:done])

    def open(self, name: Union[str, int, Entry]) -> "EntryFile":
        """The entry as a readable, seekable binary file; it reads only what is asked for."""
        return EntryFile(self, self.getentry(name))

    # -- the jobs
    def plan(self, dest: Optional[PathLike] = None) -> List[PlanEntry]:
        """What extracting into `dest` would do with each entry, before anything is written."""
        result = ctypes.c_void_p()
        _check(_n.plan(self._live(), None if dest is None else _path(dest, "destination"), ctypes.byref(result)))
        try:
            out = []
            for i in range(_n.plan_count(result)):
                record = _n.record(_n.PlanEntry)
                _check(_n.plan_at(result, i, ctypes.byref(record)))
                out.append(PlanEntry(record.index, _n.text(record.path), _code_name(record.code),
                                     _n.text(record.text), bool(record.warning)))
            return out
        finally:
            _n.result_free(result)

    def extract(self, dest: PathLike = ".", include: Union[None, str, Iterable[str]] = None,
                exclude: Union[None, str, Iterable[str]] = None, jobs: int = 0, keep: Optional[str] = None,
                force: bool = False, progress: Optional[Callable[[Progress], Any]] = None) -> ExtractResult:
        """Extracts into dest/__NAME/ as `qba extract -C dest` does. `keep` is None (replace), "old"
        or "newer"; `progress` is called at most every 100 ms and once at the end, on this
        thread, and stops the run when it returns True. Raises qba.Error ("entries-failed",
        "interrupted", ...) when not every selected entry was written; its .result holds the
        results then."""
        if keep not in _KEEP:
            raise Error("bad-argument", f"keep is None, 'old' or 'newer', not {keep!r}", self._name)
        if not isinstance(jobs, int) or jobs < 0:
            raise Error("bad-argument", "jobs is a count, 0 or more", self._name)
        options = _n.record(_n.ExtractOptions)
        options.selection.include = _patterns(include, "include")
        options.selection.exclude = _patterns(exclude, "exclude")
        options.keep = _KEEP[keep]
        options.jobs = jobs
        options.force = 1 if force else 0
        raised: List[BaseException] = []

        def relay(pointer: int, _user: int) -> int:
            if raised:
                return 1
            state = ctypes.cast(pointer, ctypes.POINTER(_n.Progress)).contents
            try:
                return 1 if progress(Progress(state.entries_done, state.entries_total, state.bytes_done,
                                              state.bytes_total, bool(state.finished))) else 0
            except BaseException as error:  # ctypes cannot raise through C: stop, raise after
                raised.append(error)
                return 1

        callback = _n.PROGRESS_FN(relay) if progress else _n.PROGRESS_FN()
        options.progress = callback
        result = ctypes.c_void_p()
        code = _n.extract(self._live(), _path(dest, "destination"), ctypes.byref(options), ctypes.byref(result))
        error = None if code == 0 else Error(_code_name(code), _n.text(_n.error_message()) or "",
                                             _n.text(_n.error_path()))
        if not result:
            raise error  # type: ignore[misc]
        try:
            out = _extract_result(result)
        finally:
            _n.result_free(result)
        if raised:
            raise raised[0]
        if error:
            error.result = out  # type: ignore[attr-defined]
            raise error
        return out

    def test(self, dest: Optional[PathLike] = None, include: Union[None, str, Iterable[str]] = None,
             exclude: Union[None, str, Iterable[str]] = None, strict: bool = False) -> TestResult:
        """What `qba test` finds: whatever extraction into `dest` would refuse or fail on."""
        options = _n.record(_n.TestOptions)
        options.selection.include = _patterns(include, "include")
        options.selection.exclude = _patterns(exclude, "exclude")
        options.strict = 1 if strict else 0
        result = ctypes.c_void_p()
        code = _n.test(self._live(), None if dest is None else _path(dest, "destination"), ctypes.byref(options),
                       ctypes.byref(result))
        if code != 0:
            _n.result_free(result)
            _raise(code)
        try:
            findings = []
            for i in range(_n.finding_count(result)):
                record = _n.record(_n.Finding)
                _check(_n.finding_at(result, i, ctypes.byref(record)))
                findings.append(Finding(None if record.entry < 0 else record.entry, _code_name(record.code),
                                        _n.text(record.text) or "", None if record.other < 0 else record.other,
                                        bool(record.warning)))
            summary = _n.record(_n.Summary)
            _check(_n.result_summary(result, ctypes.byref(summary)))
            return TestResult(findings, summary.attempted, summary.failed)
        finally:
            _n.result_free(result)


def _extract_result(result: Any) -> ExtractResult:
    entries = []
    for i in range(_n.result_count(result)):
        record = _n.record(_n.EntryResult)
        _check(_n.result_at(result, i, ctypes.byref(record)))
        entries.append(EntryResult(record.index, _OUTCOMES.get(record.outcome, "failed"), _n.text(record.path),
                                   _code_name(record.code), _n.text(record.text)))
    summary = _n.record(_n.Summary)
    _check(_n.result_summary(result, ctypes.byref(summary)))
    return ExtractResult(entries, summary.attempted, summary.written, summary.kept, summary.failed, summary.bytes)


class EntryFile(io.RawIOBase):
    """One entry's bytes as a binary file: readable, seekable, read at offsets as asked."""

    def __init__(self, archive: Archive, entry: Entry):
        super().__init__()
        self._archive = archive
        self._entry = entry
        self._position = 0

    @property
    def name(self) -> Optional[str]:
        return self._entry.name

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if self.closed:
            raise ValueError("I/O operation on closed file")
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._entry.size}.get(whence)
        if base is None:
            raise ValueError(f"invalid whence ({whence})")
        if base + offset < 0:
            raise ValueError("negative seek position")
        self._position = base + offset
        return self._position

    def readinto(self, buffer: Any) -> int:
        if self.closed:
            raise ValueError("I/O operation on closed file")
        view = memoryview(buffer).cast("B")
        size = min(len(view), max(0, self._entry.size - self._position))
        if size == 0:
            return 0
        done = self._archive._read_into(self._entry.index, self._position,
                                        ctypes.addressof(ctypes.c_char.from_buffer(view)), size)
        self._position += done
        return done


def open(source: Union[PathLike, bytes, bytearray, memoryview, int], codepage: int = 0,
         name: Optional[str] = None) -> Archive:
    """Opens an archive: a path, the archive's bytes, or an open file descriptor (POSIX; a HANDLE
    as an int on Windows). `codepage` is the Windows code page of the stored names (0: qba's
    default); `name` names the archive's output folder where the source has no file name."""
    handle = ctypes.c_void_p()
    label = name.encode("utf-8") if name else None
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        buffer = ctypes.create_string_buffer(data, len(data)) if data else ctypes.create_string_buffer(1)
        _check(_n.open_memory(buffer, len(data), label or b"memory.qba", codepage, ctypes.byref(handle)))
        return Archive(handle.value, name or "memory.qba", buffer)
    if isinstance(source, int) and not isinstance(source, bool):
        opener = _n.open_fd if _n.open_fd is not None else _n.open_handle
        _check(opener(source, label or b"archive.qba", codepage, ctypes.byref(handle)))
        return Archive(handle.value, name or "archive.qba")
    path = _path(source, "archive")
    _check(_n.open_path(path, codepage, ctypes.byref(handle)))
    return Archive(handle.value, os.fsdecode(path))


def _run(words: Sequence[Union[str, bytes]]) -> Tuple[int, Dict[str, Any], str]:
    encoded = [word if isinstance(word, bytes) else word.encode("utf-8", "surrogateescape") for word in words]
    array = (ctypes.c_char_p * len(encoded))(*encoded)
    result = ctypes.c_void_p()
    code = _n.run_command(len(encoded), array, ctypes.byref(result))
    try:
        if code != 0:
            _raise(code)
        status = _n.result_status(result)
        out = _n.result_json(result)
        messages = _n.text(_n.result_messages(result)) or ""
        document = json.loads(out.decode("utf-8")) if out else {}
        return status, document, messages
    finally:
        _n.result_free(result)


def _codepage_words(codepage: int) -> List[str]:
    return ["--codepage", str(codepage)] if codepage and os.name != "nt" else []


def diff(a: PathLike, b: PathLike, codepage: int = 0) -> DiffResult:
    """The differences between archive `a` and a folder laid out as extraction lays it out (its
    "__NAME" folder), or another archive: falsy when there are none."""
    status, document, messages = _run(_codepage_words(codepage) + ["diff", "--json", "--", _path(a), _path(b)])
    if status not in (0, 1):
        error = document.get("error") or {}
        raise Error(error.get("code", "read-failed"), error.get("text") or messages.strip(), error.get("path"))
    return DiffResult(document.get("differences", []), document, messages)


def _write_result(status: int, document: Dict[str, Any], messages: str, path: str) -> WriteResult:
    if status != 0:
        lines = [line for line in document.get("messages", []) if line]
        raise Error(document.get("code", "write-failed"), "; ".join(lines) or messages.strip(), path)
    return WriteResult(document.get("outcome", ""), document.get("output", ""), document.get("summary", {}),
                       document.get("changed", []), document.get("added", []), document.get("dropped", []),
                       document)


def pack(folder: PathLike, out: PathLike, like: Optional[PathLike] = None, dry_run: bool = False,
         force: bool = False, include: Union[None, str, Iterable[str]] = None,
         exclude: Union[None, str, Iterable[str]] = None, codepage: int = 0) -> WriteResult:
    """An archive of the folder's files (`qba pack`); with `like`, a repack that keeps that
    archive's names, order and unknown words (the folder being its extracted "__NAME" folder)."""
    words: List[Union[str, bytes]] = _codepage_words(codepage) + ["pack", "--json", "-o", _path(out, "output")]
    if like is not None:
        words += ["--like", _path(like, "archive")]
    words += _write_flags(dry_run, force)
    for pattern in ([include] if isinstance(include, str) else include or []):
        words += ["--include", pattern]
    for pattern in ([exclude] if isinstance(exclude, str) else exclude or []):
        words += ["--exclude", pattern]
    words += ["--", _path(folder, "folder")]
    return _write_result(*_run(words), os.fspath(out))


def _write_flags(dry_run: bool, force: bool) -> List[str]:
    return (["--dry-run"] if dry_run else []) + (["--force"] if force else [])


def update(path: PathLike, files: Optional[Mapping[str, Union[PathLike, bytes]]] = None,
           remove: Iterable[str] = (), rename: Optional[Mapping[str, str]] = None, out: Optional[PathLike] = None,
           dry_run: bool = False, force: bool = False, codepage: int = 0) -> WriteResult:
    """`qba update`: `files` maps an entry's name (as Entry.name gives it, or its path) to a file's
    path or to bytes; `remove` names entries (patterns) to remove; `rename` maps names to new ones.
    The archive is replaced whole once written (or `out` written instead); with `dry_run`
    nothing is written and the result holds the plan."""
    files = dict(files or {})
    for name in files:
        if not isinstance(name, str):
            raise Error("bad-argument", f"an entry is named by text, not {type(name).__name__}", os.fspath(path))
    staging = tempfile.mkdtemp(prefix="qba-update-")
    try:
        relative = []
        for name, source in files.items():
            below = name.replace("\\", "/").strip("/")
            if not below or any(part in ("", ".", "..") for part in below.split("/")):
                raise Error("bad-argument", f"'{name}' names no file below the archive's folder", os.fspath(path))
            target = os.path.join(staging, *below.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(source, (bytes, bytearray, memoryview)):
                with builtins_open(target, "wb") as stream:
                    stream.write(source)
            else:
                shutil.copyfile(_path(source, "file"), target)
            relative.append(below)
        words: List[Union[str, bytes]] = _codepage_words(codepage) + ["update", "--json", "-C", staging]
        if out is not None:
            words += ["-o", _path(out, "output")]
        for pattern in ([remove] if isinstance(remove, str) else remove):
            words += ["--remove", pattern]
        for old, new in (rename or {}).items():
            words += ["--rename", old, new]
        words += _write_flags(dry_run, force)
        words += ["--", _path(path, "archive")] + relative
        return _write_result(*_run(words), os.fspath(out if out is not None else path))
    finally:
        shutil.rmtree(staging, ignore_errors=True)


import builtins as _builtins  # noqa: E402  (open is this module's own)

builtins_open = _builtins.open
