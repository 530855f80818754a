// The stable codes of failures and findings: one list for the library's qba_code, the `code`
// fields of the command line's JSON and the Python package's exceptions. A code keeps its number
// and its name once published; new ones are added, none is reused.
#pragma once

#include <optional>

#include "extract/EntryFailure.h"

namespace qba {

enum class ResultCode : int {
    Ok = 0,
    Argument = 1,
    CannotOpen = 2,
    NotSupported = 3,
    NoEntry = 4,
    Closed = 5,
    CodePage = 6,
    ReadFailed = 7,
    NoMemory = 8,
    Interrupted = 9,
    EntriesFailed = 10,
    Destination = 11,
    NoSpace = 12,
    WriteFailed = 13,
    NoMatch = 14,
    Internal = 15,
    Usage = 16,

    CannotCreate = 20,
    NotDiskFile = 21,
    ShortWrite = 22,
    DataPastEnd = 23,
    LeavesFolder = 24,
    NoName = 25,
    NameNotConvertible = 26,
    LinkInTheWay = 27,
    IsTheArchive = 28,
    NameHasColon = 29,
    PathTooLong = 30,
    EntryReadFailed = 31,
    EntryInterrupted = 32,

    NameEmpty = 40,
    NamesFolder = 41,
    ComponentTooLong = 42,
    WindowsName = 43,
    FolderIsFile = 44,
    NameIsFolder = 45,
    Duplicate = 46,
    DataOverlaps = 47,
    DataOverlapsTables = 48,
    CaseOnly = 49,

    CannotStore = 50,
    TooLarge = 51,
    TreeUnreadable = 52,
};

// The code's fixed name, as the JSON and the Python package spell it ("cannot-open"); nothing
// for a number outside the list.
std::optional<const char*> ResultCodeName(int code);
inline const char* CodeName(ResultCode code) { return ResultCodeName(static_cast<int>(code)).value_or("unknown"); }

// The code of an entry's failure.
ResultCode CodeOf(FailureReason reason);

} // namespace qba
