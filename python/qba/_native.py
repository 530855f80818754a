"""The C side: libqba loaded through ctypes, and its records as ctypes structures.

The library is looked for beside this package first (a wheel or a Windows zip ships it there),
then by the system's loader; QBA_LIBRARY names another file, for tests of a fresh build.
"""
import ctypes
import ctypes.util
import os
import sys
from typing import Optional

_HERE = os.path.dirname(os.path.abspath(__file__))


def _candidates():
    named = os.environ.get("QBA_LIBRARY")
    if named:
        yield named
        return
    if sys.platform == "win32":
        names = ["qba64.dll" if ctypes.sizeof(ctypes.c_void_p) == 8 else "qba.dll"]
    elif sys.platform == "darwin":
        names = ["libqba.1.dylib", "libqba.dylib"]
    else:
        names = ["libqba.so.1"]
    for name in names:
        beside = os.path.join(_HERE, name)
        if os.path.exists(beside):
            yield beside
    yield from names
    found = ctypes.util.find_library("qba")
    if found:
        yield found


def _load() -> ctypes.CDLL:
    tried = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate}: {error}")
    raise ImportError("libqba cannot be loaded (" + "; ".join(tried) + ")")


lib = _load()

size_t = ctypes.c_size_t
PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Entry(ctypes.Structure):
    _fields_ = [
        ("struct_size", size_t),
        ("index", ctypes.c_uint32),
        ("stored_name", ctypes.POINTER(ctypes.c_char)),
        ("stored_name_size", size_t),
        ("name", ctypes.c_char_p),
        ("size", ctypes.c_uint32),
        ("offset", ctypes.c_uint32),
        ("first_word", ctypes.c_uint32),
        ("second_word", ctypes.c_uint32),
        ("path", ctypes.c_char_p),
        ("refusal", ctypes.c_int),
        ("refusal_text", ctypes.c_char_p),
    ]


class Selection(ctypes.Structure):
    _fields_ = [("include", ctypes.c_char_p), ("exclude", ctypes.c_char_p)]


class Progress(ctypes.Structure):
    _fields_ = [
        ("struct_size", size_t),
        ("entries_done", ctypes.c_uint64),
        ("entries_total", ctypes.c_uint64),
        ("bytes_done", ctypes.c_uint64),
        ("bytes_total", ctypes.c_uint64),
        ("finished", ctypes.c_int),
    ]


class ExtractOptions(ctypes.Structure):
    _fields_ = [
        ("struct_size", size_t),
        ("selection", Selection),
        ("keep", ctypes.c_int),
        ("jobs", ctypes.c_uint),
        ("force", ctypes.c_int),
        ("progress", PROGRESS_FN),
        ("user", ctypes.c_void_p),
    ]


class PlanEntry(ctypes.Structure):
    _fields_ = [
        ("struct_size", size_t),
        ("index", ctypes.c_uint32),
        ("path", ctypes.c_char_p),
        ("code", ctypes.c_int),
        ("text", ctypes.c_char_p),
        ("warning", ctypes.c_int),
    ]


class EntryResult(ctypes.Structure):
    _fields_ = [
        ("struct_size", size_t),
        ("index", ctypes.c_int64),
        ("outcome", ctypes.c_int),
        ("path", ctypes.c_char_p),
        ("code", ctypes.c_int),
        ("text", ctypes.c_char_p),
    ]


class Summary(ctypes.Structure):
    _fields_ = [
        ("struct_size", size_t),
        ("entries", ctypes.c_uint64),
        ("attempted", ctypes.c_uint64),
        ("written", ctypes.c_uint64),
        ("kept", ctypes.c_uint64),
        ("failed", ctypes.c_uint64),
        ("bytes", ctypes.c_uint64),
    ]


class Finding(ctypes.Structure):
    _fields_ = [
        ("struct_size", size_t),
        ("entry", ctypes.c_int64),
        ("code", ctypes.c_int),
        ("text", ctypes.c_char_p),
        ("other", ctypes.c_int64),
        ("warning", ctypes.c_int),
    ]


class TestOptions(ctypes.Structure):
    _fields_ = [("struct_size", size_t), ("selection", Selection), ("strict", ctypes.c_int)]


def _fn(name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


P = ctypes.POINTER
archive_p = ctypes.c_void_p
result_p = ctypes.c_void_p

version = _fn("qba_version", ctypes.c_char_p)
code_name = _fn("qba_code_name", ctypes.c_char_p, ctypes.c_int)
error_message = _fn("qba_error_message", ctypes.c_char_p)
error_path = _fn("qba_error_path", ctypes.c_char_p)
error_entry = _fn("qba_error_entry", ctypes.c_int64)
open_path = _fn("qba_open", ctypes.c_int, ctypes.c_char_p, ctypes.c_int, P(archive_p))
open_memory = _fn("qba_open_memory", ctypes.c_int, ctypes.c_void_p, size_t, ctypes.c_char_p, ctypes.c_int,
                  P(archive_p))
if sys.platform == "win32":
    open_handle = _fn("qba_open_handle", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                      P(archive_p))
    open_fd = None
else:
    open_fd = _fn("qba_open_fd", ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int, P(archive_p))
    open_handle = None
close = _fn("qba_close", None, archive_p)
entry_count = _fn("qba_entry_count", size_t, archive_p)
entry_at = _fn("qba_entry_at", ctypes.c_int, archive_p, size_t, P(Entry))
find = _fn("qba_find", ctypes.c_int, archive_p, ctypes.c_char_p, P(size_t))
read = _fn("qba_read", ctypes.c_int, archive_p, size_t, ctypes.c_uint64, ctypes.c_void_p, size_t, P(size_t))
plan = _fn("qba_plan", ctypes.c_int, archive_p, ctypes.c_char_p, P(result_p))
plan_count = _fn("qba_plan_count", size_t, result_p)
plan_at = _fn("qba_plan_at", ctypes.c_int, result_p, size_t, P(PlanEntry))
extract = _fn("qba_extract", ctypes.c_int, archive_p, ctypes.c_char_p, P(ExtractOptions), P(result_p))
result_count = _fn("qba_result_count", size_t, result_p)
result_at = _fn("qba_result_at", ctypes.c_int, result_p, size_t, P(EntryResult))
result_summary = _fn("qba_result_summary", ctypes.c_int, result_p, P(Summary))
result_json = _fn("qba_result_json", ctypes.c_char_p, result_p)
result_free = _fn("qba_result_free", None, result_p)
test = _fn("qba_test", ctypes.c_int, archive_p, ctypes.c_char_p, P(TestOptions), P(result_p))
finding_count = _fn("qba_finding_count", size_t, result_p)
finding_at = _fn("qba_finding_at", ctypes.c_int, result_p, size_t, P(Finding))
run_command = _fn("qba_run", ctypes.c_int, ctypes.c_int, P(ctypes.c_char_p), P(result_p))
result_status = _fn("qba_result_status", ctypes.c_int, result_p)
result_messages = _fn("qba_result_messages", ctypes.c_char_p, result_p)


def text(value: Optional[bytes]) -> Optional[str]:
    return None if value is None else value.decode("utf-8", "surrogateescape")


def record(kind):
    value = kind()
    value.struct_size = ctypes.sizeof(kind)
    return value
