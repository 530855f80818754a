// What every entry of an archive becomes at one destination, decided once before anything is
// written: its name as written, whether it is wanted, why it is refused, which earlier entry's
// file it replaces, whether it makes folders, which earlier entries the writers must have finished
// before it, and its bytes. Extraction (one writer or several, the window's batch and qba's),
// `test`, `diff`, the mount, `pack --like` and `update` all read this one plan.
//
// The plan runs the entries in table order over a recording tree that splits names as the output
// trees do (SplitStoredName) and folds them as the destination does (SameFileKey with its limits):
// a file where a later entry needs a folder, a folder where a later entry needs a file, a
// component longer than the destination takes, a name that names a folder. An entry that the plan
// refuses makes nothing, not even its folders. What can only fail when written (a system error,
// what the destination already holds) is the output tree's to say.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extract/EntryFailure.h"
#include "interfaces/FileSystem.h"

namespace qba {

class ArchiveReader;

struct PlanRules {
    // The per-archive output folder, ending in its separator.
    std::string outputFolder;
    // The stored name as written under the output folder; nothing when it has no form there.
    // Unset: names are used unchanged.
    std::function<std::optional<std::string>(const std::string&)> convertName;
    // Whether an entry is wanted, by its name as written (the stored name when it has no form).
    // Unset: every entry. An entry without a name is always wanted.
    std::function<bool(const std::string&)> select;
};

// Why the recording tree refuses a name that passed the name rules.
enum class PlanConflict : std::uint8_t {
    None,
    NamesAFolder,       // the name is empty or ends in a separator: it names a folder
    EndsInDot,          // its last component is ".": it names a folder
    FileOnTheWay,       // a folder on its way is the file of the entry `other`
    FolderHere,         // its file would be a folder that the entry `other` made
    ComponentTooLong,   // a component is longer than the destination takes
    ForbiddenCharacter, // Windows: a component holds a character that Windows does not allow
};

struct PlannedEntry {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    // The earlier entry whose file this entry's file is: the last one written there.
    std::uint32_t replaces = kNone;
    // The writers start this entry only once every entry up to this one is done: the last earlier
    // entry that may reach the same file or a folder on its way (by a rule that errs on the side
    // of meeting: ASCII case and trailing dots and spaces folded whatever the destination does).
    std::uint32_t meets = kNone;
    // The earlier entry of a conflict (FileOnTheWay, FolderHere).
    std::uint32_t other = kNone;
    // The name as written, in ArchivePlan::names, when convertName changed it.
    std::uint32_t nameAt = 0;
    std::uint32_t nameLength = kNone; // kNone: the stored name is the name
    // The number of the conflict's component, for FileOnTheWay and ComponentTooLong (0-based,
    // counted in the name's key: without empty and "." components).
    std::uint16_t conflictDepth = 0;
    bool selected = false;
    bool write = false;        // not refused: the entry's file is created
    bool makesFolders = false; // it is the first entry to need one of its folders
    bool hasRefusal = false;
    FailureReason refusal = FailureReason::CannotCreateFile;
    PlanConflict conflict = PlanConflict::None;

    std::optional<FailureReason> Refusal() const
    {
        return hasRefusal ? std::optional<FailureReason>(refusal) : std::nullopt;
    }
};

struct ArchivePlan {
    std::string outputFolder;
    std::vector<PlannedEntry> entries; // one per record, in table order
    std::string names;                 // the converted names that differ from the stored ones
    std::uint32_t selected = 0;        // entries wanted
    std::uint64_t bytesToWrite = 0;    // the data of the entries written (refused ones excluded)
};

// The plan of every entry of `reader` (whose tables are read) at the destination of `rules`,
// by the file system's name rules (Limits, lead bytes) and its resolution of the output folder,
// which is asked once. Nothing is created.
ArchivePlan PlanArchive(const ArchiveReader& reader, const PlanRules& rules, FileSystem& fileSystem);

// The entry's name as written (the stored name when it has no form there); null when it has none.
const std::string* PlannedName(const ArchivePlan& plan, const ArchiveReader& reader, std::uint32_t index,
                               std::string& storage);

// The text that extraction gives with the failure of a conflict (the system's words for it).
const char* ConflictText(PlanConflict conflict);

// The entries whose file extraction leaves at the end: those written and not replaced by a later one.
std::vector<bool> FinalEntries(const ArchivePlan& plan);

} // namespace qba
