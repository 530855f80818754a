#include "extract/ArchivePlan.h"

#include <algorithm>
#include <string_view>

#include "archive/ArchiveReader.h"
#include "extract/NameRefusal.h"
#include "names/NameRules.h"
#include "paths/NameSplit.h"
#include "paths/OutputPaths.h"

namespace qba {

namespace {

constexpr std::uint32_t kNone = PlannedEntry::kNone;

std::uint64_t HashText(std::string_view text, std::uint64_t seed)
{
    // FNV-1a, then a final mix so that the low bits used for the slot are spread.
    std::uint64_t hash = 0xCBF29CE484222325ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 33;
    return hash;
}

// An open-addressing table from 64-bit hashes to an entry or node number, kept at most half full.
class HashSlots {
public:
    // Grown as it fills: what an archive needs is its distinct names, not its entries.
    HashSlots() : slots_(1024) {}

    // The value under `hash`, kNone where it has none yet, for the caller to set.
    std::uint32_t& At(std::uint64_t hash)
    {
        if ((used_ + 1) * 2 > slots_.size())
            Grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (!slot.taken) {
                slot = {hash, kNone, true};
                ++used_;
                return slot.value;
            }
            if (slot.hash == hash)
                return slot.value;
        }
    }

    std::uint32_t Get(std::uint64_t hash) const
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (!slot.taken)
                return kNone;
            if (slot.hash == hash)
                return slot.value;
        }
    }

    // Walks the slots with equal hashes one after the other, for a table whose values must be
    // told apart by more than the hash: calls `match(value)` for each until it returns true.
    template <typename Match>
    std::uint32_t FindWhere(std::uint64_t hash, Match match) const
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (!slot.taken)
                return kNone;
            if (slot.hash == hash && match(slot.value))
                return slot.value;
        }
    }

    // Adds a value under `hash` beside any other with the same hash.
    void Add(std::uint64_t hash, std::uint32_t value)
    {
        if ((used_ + 1) * 2 > slots_.size())
            Grow();
        Place(slots_, hash, value);
        ++used_;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t value = kNone;
        bool taken = false;
    };

    static void Place(std::vector<Slot>& slots, std::uint64_t hash, std::uint32_t value)
    {
        const std::size_t mask = slots.size() - 1;
        std::size_t at = hash & mask;
        while (slots[at].taken)
            at = (at + 1) & mask;
        slots[at] = {hash, value, true};
    }

    void Grow()
    {
        std::vector<Slot> slots(slots_.size() * 2);
        for (const Slot& slot : slots_)
            if (slot.taken)
                Place(slots, slot.hash, slot.value);
        slots_.swap(slots);
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// The tree that extraction would leave, by the destination's own fold of names: a node per folder
// and file, the entry that made it (a file: the last entry written there), its folded name.
class RecordingTree {
public:
    RecordingTree() { nodes_.push_back({kNone, kNone, 0, 0, true}); } // the output folder

    struct Node {
        std::uint32_t parent;
        std::uint32_t entry;
        std::uint32_t nameAt;
        std::uint32_t nameLength;
        bool folder;
    };

    std::uint32_t Find(std::uint32_t parent, std::string_view name) const
    {
        return slots_.FindWhere(HashText(name, parent), [&](std::uint32_t node) {
            const Node& n = nodes_[node];
            return n.parent == parent && std::string_view(names_).substr(n.nameAt, n.nameLength) == name;
        });
    }

    std::uint32_t Add(std::uint32_t parent, std::string_view name, std::uint32_t entry, bool folder)
    {
        const auto node = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({parent, entry, static_cast<std::uint32_t>(names_.size()),
                          static_cast<std::uint32_t>(name.size()), folder});
        names_.append(name);
        slots_.Add(HashText(name, parent), node);
        return node;
    }

    Node& At(std::uint32_t node) { return nodes_[node]; }

private:
    std::vector<Node> nodes_;
    std::string names_;
    HashSlots slots_;
};

// Whether a component holds what may make it the same file as a different text: a byte beyond
// ASCII (its case and normal form are the file system's business) or "~" (a Windows short name
// may stand for any long one).
bool MayAlias(std::string_view key)
{
    return std::any_of(key.begin(), key.end(),
                       [](char c) { return c == '~' || static_cast<unsigned char>(c) >= 0x80; });
}

} // namespace

ArchivePlan PlanArchive(const ArchiveReader& reader, const PlanRules& rules, FileSystem& fileSystem)
{
    ArchivePlan plan;
    plan.outputFolder = rules.outputFolder;
    const auto& records = reader.Records();
    const auto count = static_cast<std::uint32_t>(records.size());
    plan.entries.resize(count);
    const NameLimits limits = fileSystem.Limits();
    // The fold by which the writers' order is kept: Windows' at the least, whatever the destination.
    NameLimits meeting = limits;
    meeting.windowsNames = true;
    OutputFolderCheck folderCheck(rules.outputFolder, fileSystem);
    RecordingTree tree;
    HashSlots fileOf;   // the meeting key of a file -> the last entry written there
    HashSlots folderOf; // the meeting key of a folder -> the last entry below it
    std::uint32_t aliasing = kNone; // the last entry written whose name may alias another

    std::string converted;
    std::string key;
    std::string meetKey;
    std::string folders;
    std::string leaf;
    std::vector<std::string_view> parts;
    std::vector<std::uint32_t> walked;
    for (std::uint32_t j = 0; j < count; ++j) {
        PlannedEntry& entry = plan.entries[j];
        const auto refuse = [&entry](FailureReason reason, PlanConflict conflict = PlanConflict::None) {
            entry.hasRefusal = true;
            entry.refusal = reason;
            entry.conflict = conflict;
        };
        const std::string* stored = reader.NameOf(records[j]);
        if (!stored) {
            entry.selected = true;
            ++plan.selected;
            refuse(FailureReason::NoName);
            continue;
        }
        const std::string* name = stored;
        if (rules.convertName) {
            std::optional<std::string> to = rules.convertName(*stored);
            if (!to) {
                name = nullptr;
            } else if (*to != *stored) {
                entry.nameAt = static_cast<std::uint32_t>(plan.names.size());
                entry.nameLength = static_cast<std::uint32_t>(to->size());
                plan.names += *to;
                converted.swap(*to);
                name = &converted;
            }
        }
        if (rules.select && !rules.select(name ? *name : *stored))
            continue;
        entry.selected = true;
        ++plan.selected;
        if (!name) {
            refuse(FailureReason::NameNotConvertible);
            continue;
        }
        if (const auto refused = NameRefusal(rules.outputFolder, *name, fileSystem, &folderCheck)) {
            // The one refusal of the name rules that no reason of its own names.
            refuse(*refused, *refused == FailureReason::CannotCreateFile ? PlanConflict::ForbiddenCharacter
                                                                         : PlanConflict::None);
            continue;
        }
        if (!SplitStoredName(*name, folders, leaf)) {
            refuse(FailureReason::LeavesFolder);
            continue;
        }
        if (leaf.empty()) {
            refuse(FailureReason::CannotCreateFile, PlanConflict::NamesAFolder);
            continue;
        }
        if (leaf == ".") {
            refuse(FailureReason::CannotCreateFile, PlanConflict::EndsInDot);
            continue;
        }
        // The key below the output folder: a leading separator names nothing more than the folder.
        std::string_view below(*name);
        while (!below.empty() && IsSeparator(below.front()))
            below.remove_prefix(1);
        key = SameFileKey(below, limits, std::move(key));
        KeyComponents(key, parts);
        if (parts.empty()) {
            refuse(FailureReason::CannotCreateFile, PlanConflict::NamesAFolder);
            continue;
        }
        // The walk of the real tree: each folder in turn, then the file.
        bool refused = false;
        walked.clear();
        std::uint32_t at = 0;
        for (std::size_t d = 0; d < parts.size() && !refused; ++d) {
            const std::string_view part = parts[d];
            const auto fail = [&](PlanConflict conflict, std::uint32_t other) {
                refuse(FailureReason::CannotCreateFile, conflict);
                entry.other = other;
                entry.conflictDepth = static_cast<std::uint16_t>(std::min<std::size_t>(d, 0xFFFF));
                refused = true;
            };
            if (limits.longestComponent != 0 && NameLength(part, limits) > limits.longestComponent) {
                fail(PlanConflict::ComponentTooLong, kNone);
                break;
            }
            const bool last = d + 1 == parts.size();
            const std::uint32_t node = at == kNone ? kNone : tree.Find(at, part);
            if (node == kNone) {
                at = kNone; // below a folder still to be made: nothing further is there
                walked.push_back(kNone);
                continue;
            }
            const RecordingTree::Node& found = tree.At(node);
            if (!last && !found.folder) {
                fail(PlanConflict::FileOnTheWay, found.entry);
            } else if (last && found.folder) {
                fail(PlanConflict::FolderHere, found.entry);
            } else {
                walked.push_back(node);
                at = node;
            }
        }
        if (refused)
            continue;
        // Accepted: its folders and its file go into the tree.
        std::uint32_t parent = 0;
        for (std::size_t d = 0; d < parts.size(); ++d) {
            const bool last = d + 1 == parts.size();
            if (walked[d] == kNone) {
                walked[d] = tree.Add(parent, parts[d], j, !last);
                entry.makesFolders = entry.makesFolders || !last;
            } else if (last) {
                entry.replaces = tree.At(walked[d]).entry;
                tree.At(walked[d]).entry = j;
            }
            parent = walked[d];
        }
        entry.write = true;
        plan.bytesToWrite += records[j].size;

        // The writers' order: the last earlier entry that may touch this one's file or folders.
        meetKey = SameFileKey(below, meeting, std::move(meetKey));
        std::uint32_t meets = aliasing;
        const auto later = [&meets](std::uint32_t other) {
            if (other != kNone && (meets == kNone || other > meets))
                meets = other;
        };
        const std::uint64_t whole = HashText(meetKey, 0);
        later(fileOf.Get(whole));
        later(folderOf.Get(whole));
        for (std::size_t slash = meetKey.find('/'); slash != std::string::npos;
             slash = meetKey.find('/', slash + 1)) {
            const std::uint64_t folder = HashText(std::string_view(meetKey).substr(0, slash), 0);
            later(fileOf.Get(folder));
            folderOf.At(folder) = j;
        }
        fileOf.At(whole) = j;
        if (MayAlias(meetKey)) {
            // It may be any earlier file, and any later one may be it.
            meets = j == 0 ? kNone : j - 1;
            aliasing = j;
        }
        entry.meets = meets;
    }
    return plan;
}

const std::string* PlannedName(const ArchivePlan& plan, const ArchiveReader& reader, std::uint32_t index,
                               std::string& storage)
{
    const PlannedEntry& entry = plan.entries[index];
    if (entry.nameLength != kNone) {
        storage.assign(plan.names, entry.nameAt, entry.nameLength);
        return &storage;
    }
    return reader.NameOf(reader.Records()[index]);
}

const char* ConflictText(PlanConflict conflict)
{
    switch (conflict) {
    case PlanConflict::None:
    case PlanConflict::NamesAFolder:
        return "";
    case PlanConflict::EndsInDot:
    case PlanConflict::FolderHere:
        return "Is a directory";
    case PlanConflict::FileOnTheWay:
        return "Not a directory";
    case PlanConflict::ComponentTooLong:
        return "File name too long";
    case PlanConflict::ForbiddenCharacter:
        return "the name holds a character that Windows does not allow";
    }
    return "";
}

std::vector<bool> FinalEntries(const ArchivePlan& plan)
{
    std::vector<bool> final(plan.entries.size(), false);
    for (std::size_t j = 0; j < plan.entries.size(); ++j) {
        const PlannedEntry& entry = plan.entries[j];
        if (!entry.write)
            continue;
        final[j] = true;
        if (entry.replaces != kNone)
            final[entry.replaces] = false;
    }
    return final;
}

} // namespace qba
