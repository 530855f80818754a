// What `test` and `diff` say of the plan of an archive (extract/ArchivePlan.h): each entry that
// extraction refuses, in words, and each one whose file a later entry replaces. The decisions are
// the plan's; this only words them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "extract/ArchivePlan.h"
#include "extract/ResultCode.h"
#include "interfaces/FileSystem.h"
#include "names/NamePattern.h"

namespace qba::cli {

// Where the findings go. Entries are numbered from 0 here, in table order.
class NameFindings {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    virtual ~NameFindings() = default;
    // Extraction writes no file for the entry, for the reason `code`, said as `text` (with
    // `other`, the text goes on with that entry's label, then `after`).
    virtual void Entry(std::size_t index, ResultCode code, const std::string& text, std::size_t other = kNone,
                       const std::string& after = {}) = 0;
    // The entry's file is the file that the entry `replaced` wrote before it, and `first` first.
    virtual void Replaces(std::size_t index, std::size_t replaced, std::size_t first) = 0;
    // Extraction writes the entry's file here, but would not everywhere.
    virtual void Warning(std::size_t index, ResultCode code, const std::string& text) = 0;
    // How a text names an entry ("entry 3 \"a.txt\"").
    virtual std::string Label(std::size_t index) const = 0;
};

// Every wanted entry of the plan, in table order. `limits` are the destination's (the plan's);
// where they are not Windows', names that Windows could not write are warnings.
void ReportPlan(const ArchivePlan& plan, const ArchiveReader& reader, const NameLimits& limits,
                NameFindings& findings);

class NameCodec;

// The plan of extracting the read archive `archive` into `outputDir` (nothing: the current folder),
// its names converted by the codec, the entries that `filter` selects (null: all), as test, list and
// the library plan it.
ArchivePlan PlanAt(const ArchiveReader& reader, const std::string& archive,
                   const std::optional<std::string>& outputDir, NameCodec& codec, NameFilter* filter,
                   FileSystem& fileSystem);

// Where extraction writes each entry of the plan (all selected): its file's path below the output
// folder in UTF-8 with "/" between folders, or nothing when extraction writes no file for it
// (`refusal` and `text` say why, in UTF-8). A warning (`warning`: refused only where Windows'
// names rule) leaves the path.
struct EntryPlace {
    std::optional<std::string> path;
    ResultCode refusal = ResultCode::Ok;
    std::string text;
    bool warning = false;
};
std::vector<EntryPlace> PlaceEntries(const ArchivePlan& plan, const ArchiveReader& reader,
                                     const NameLimits& limits, NameCodec& codec);

} // namespace qba::cli
