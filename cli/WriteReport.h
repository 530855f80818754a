// What pack and update give with --json: one document on standard output with the outcome, the
// summary's counts, the entries changed, added and dropped, and the messages with their codes.
// The messages still go to standard error as well, as without --json.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/NameCodec.h"
#include "extract/ResultCode.h"

namespace qba::cli {

// The summary of a plan that pack or update made, written or not.
struct WriteSummary {
    std::uint64_t entries = 0;
    std::uint64_t kept = 0;
    std::uint64_t changed = 0;
    std::uint64_t added = 0;
    std::uint64_t dropped = 0;
    std::uint64_t moved = 0; // kept entries whose data moved
    std::uint64_t size = 0; // of the archive written, or to be written
    std::vector<std::string> changedNames; // as shown (ShownName)
    std::vector<std::string> addedNames;
    std::vector<std::string> droppedNames; // paths below the folder, as shown
};

// Noted by the writing while a report is being made (nothing happens otherwise): the summary,
// and the code of the failure that stopped it.
void NoteWriteSummary(const WriteSummary& summary);
void NoteWriteFailure(ResultCode code);

// Runs pack or update (`run` returns the exit status); with `json`, then writes the document
// of type `type` ("qba-pack", "qba-update") for `output`, the archive written or meant.
int RunReported(bool json, bool dryRun, const char* type, const std::string& output, NameCodec& codec,
                const std::function<int()>& run);

} // namespace qba::cli
