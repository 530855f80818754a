// Why an entry could not be extracted whole: one list, one plain text each, shared by the
// window's summary and the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qba {

enum class FailureReason {
    CannotCreateFile,   // the output file could not be created (read-only file, folder in the way, ...)
    NotDiskFile,        // the name opens a device (NUL, COM1, ...), not a file
    ShortWrite,         // the write stopped early (disk full, ...); the part written is deleted
    DataPastEnd,        // the archive ends inside the entry's data; written zero-filled
    LeavesFolder,       // the name would leave the archive's output folder; not written
    NoName,             // the record's name index is out of range; not written
    NameNotConvertible, // the name has no form in the output's encoding; not written
    ReadFailed,         // reading the archive failed inside the entry's data; the part written is deleted
    LinkInTheWay,       // a folder on the way is a link; nothing written through it
    IsTheArchive,       // the output file would be the archive being read; left as it is
    Interrupted,        // the run was stopped inside the entry; the part written is deleted
    NameHasColon,       // Windows: ":" names a stream or a drive, not part of a file name; not written
    PathTooLong,        // Windows: the path is longer than the ANSI calls take; not written
};

// A few plain words for the reason, such as "could not create the file".
const char* FailureText(FailureReason reason);

struct EntryFailure {
    std::string where; // the output path, or the archive and the entry's number when it has no name
    FailureReason reason;
    std::string systemText; // the system's own words, where it gave any (the command line shows them)
};

// The most failures that the window's summary names one by one, and the most characters of each
// one's path (the window names fewer where the box would not fit its screen's work area).
constexpr std::size_t kSummaryLines = 12;
constexpr std::size_t kSummaryPathLength = 60;

// The window's summary of a run with failures, lines separated by "\r\n":
//   "K of M files could not be extracted:", then "<where>: <reason text>" for the first
//   kSummaryLines of `first`, then "and J more" when K exceeds the lines shown.
// `first` holds the run's first failures in order (it may hold more than are shown).
std::string FailureSummary(std::uint64_t failed, std::uint64_t attempted,
                           const std::vector<EntryFailure>& first);

} // namespace qba
