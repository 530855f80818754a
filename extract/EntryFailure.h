// Why an entry could not be extracted whole: one list, one plain text each, shared by the
// window's summary and the command line.
#pragma once

#include <string>

namespace qba {

enum class FailureReason {
    CannotCreateFile, // the output file could not be created (read-only file, folder in the way, ...)
    NotDiskFile,      // the name opens a device (NUL, COM1, ...), not a file
    ShortWrite,       // the write stopped early (disk full, ...)
    DataPastEnd,      // the archive ends inside the entry's data; written zero-filled
    LeavesFolder,     // the name would leave the archive's output folder; not written
    NoName,           // the record's name index is out of range; not written
    NameNotConvertible, // the name has no form in the output's encoding; not written
};

// A few plain words for the reason, such as "could not create the file".
const char* FailureText(FailureReason reason);

struct EntryFailure {
    std::string where; // the output path, or the archive and the entry's number when it has no name
    FailureReason reason;
};

} // namespace qba
