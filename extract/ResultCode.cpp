#include "extract/ResultCode.h"

namespace qba {

std::optional<const char*> ResultCodeName(int code)
{
    switch (static_cast<ResultCode>(code)) {
    case ResultCode::Ok: return "ok";
    case ResultCode::Argument: return "bad-argument";
    case ResultCode::CannotOpen: return "cannot-open";
    case ResultCode::NotSupported: return "not-supported";
    case ResultCode::NoEntry: return "no-entry";
    case ResultCode::Closed: return "closed";
    case ResultCode::CodePage: return "unknown-codepage";
    case ResultCode::ReadFailed: return "read-failed";
    case ResultCode::NoMemory: return "no-memory";
    case ResultCode::Interrupted: return "interrupted";
    case ResultCode::EntriesFailed: return "entries-failed";
    case ResultCode::Destination: return "bad-destination";
    case ResultCode::NoSpace: return "no-space";
    case ResultCode::WriteFailed: return "write-failed";
    case ResultCode::NoMatch: return "no-match";
    case ResultCode::Internal: return "internal";
    case ResultCode::Usage: return "usage";
    case ResultCode::CannotCreate: return "cannot-create";
    case ResultCode::NotDiskFile: return "not-disk-file";
    case ResultCode::ShortWrite: return "short-write";
    case ResultCode::DataPastEnd: return "data-past-end";
    case ResultCode::LeavesFolder: return "leaves-folder";
    case ResultCode::NoName: return "no-name";
    case ResultCode::NameNotConvertible: return "name-not-convertible";
    case ResultCode::LinkInTheWay: return "link-in-the-way";
    case ResultCode::IsTheArchive: return "is-the-archive";
    case ResultCode::NameHasColon: return "name-has-colon";
    case ResultCode::PathTooLong: return "path-too-long";
    case ResultCode::EntryReadFailed: return "entry-read-failed";
    case ResultCode::EntryInterrupted: return "entry-interrupted";
    case ResultCode::NameEmpty: return "name-empty";
    case ResultCode::NamesFolder: return "names-folder";
    case ResultCode::ComponentTooLong: return "component-too-long";
    case ResultCode::WindowsName: return "windows-name";
    case ResultCode::FolderIsFile: return "folder-is-file";
    case ResultCode::NameIsFolder: return "name-is-folder";
    case ResultCode::Duplicate: return "duplicate-name";
    case ResultCode::DataOverlaps: return "data-overlaps";
    case ResultCode::DataOverlapsTables: return "data-overlaps-tables";
    case ResultCode::CaseOnly: return "case-only";
    case ResultCode::CannotStore: return "cannot-store";
    case ResultCode::TooLarge: return "too-large";
    case ResultCode::TreeUnreadable: return "tree-unreadable";
    }
    return std::nullopt;
}

ResultCode CodeOf(FailureReason reason)
{
    switch (reason) {
    case FailureReason::CannotCreateFile: return ResultCode::CannotCreate;
    case FailureReason::NotDiskFile: return ResultCode::NotDiskFile;
    case FailureReason::ShortWrite: return ResultCode::ShortWrite;
    case FailureReason::DataPastEnd: return ResultCode::DataPastEnd;
    case FailureReason::LeavesFolder: return ResultCode::LeavesFolder;
    case FailureReason::NoName: return ResultCode::NoName;
    case FailureReason::NameNotConvertible: return ResultCode::NameNotConvertible;
    case FailureReason::ReadFailed: return ResultCode::EntryReadFailed;
    case FailureReason::LinkInTheWay: return ResultCode::LinkInTheWay;
    case FailureReason::IsTheArchive: return ResultCode::IsTheArchive;
    case FailureReason::Interrupted: return ResultCode::EntryInterrupted;
    case FailureReason::NameHasColon: return ResultCode::NameHasColon;
    case FailureReason::PathTooLong: return ResultCode::PathTooLong;
    }
    return ResultCode::Internal;
}

} // namespace qba
