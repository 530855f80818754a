// One entry on its way through extraction: what the plan decided for it, then what writing it
// gave. Filled on the caller's thread (or by the writer that took its batch, under the writers'
// lock), written by one writer, read back on the caller's thread once its batch is done.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "extract/EntryFailure.h"
#include "interfaces/FileSystem.h"

namespace qba {

class ArchiveReader;
struct EntryRecord;

struct EntryJob {
    ArchiveReader* reader = nullptr;
    std::uint32_t index = 0; // in the table
    const EntryRecord* record = nullptr;
    std::string name;          // the name written below the output folder
    std::string where;         // the output path, or what names an entry without one
    bool write = false;        // false: decided without the disk (failure set or not)
    bool kept = false;         // not written: the output tree kept the file there (OnExisting)
    bool abandoned = false;    // not started: the run was stopped at once first; not reported
    bool makesFolders = false; // the first entry to need one of its folders
    std::uint32_t delivered = 0;
    std::optional<FailureReason> failure;
    std::string systemText;               // the system's words for a file that could not be created
    std::optional<FileIdentity> identity; // of the file created, where the tree tells it
    std::exception_ptr error;             // what a writer could not handle (memory), raised by the caller
};

} // namespace qba
