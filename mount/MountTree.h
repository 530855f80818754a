// The tree that qba mount shows: what qba extract would write, planned by the extraction run
// itself over this tree (ExtractOptions::withoutData), which records where each entry's file
// would be instead of writing it. Names are split as the POSIX output tree splits them, and what
// the disk would refuse (a folder where a file is, a name longer than a file system takes) fails
// here as there, with the system's reason.
//
// Memory: each file or folder costs one Node (48 bytes), its name's bytes, 4 bytes in the
// children list and 8 to 16 in the look-up table (kept at most half full): at most 68 bytes per
// file or folder beyond its name, whatever the archive holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveReader.h"
#include "interfaces/FileSystem.h"

namespace qba {

class MountTree : public OutputTree {
public:
    static constexpr std::uint32_t kRoot = 0;
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct Node {
        std::uint64_t nameAt = 0; // in the name arena
        std::uint32_t nameLength = 0;
        std::uint32_t parent = kRoot;
        std::uint32_t entry = kNone; // a file's entry in the table, while planning
        std::uint32_t size = 0;      // a file's: its entry's size and data offset
        std::uint32_t offset = 0;
        std::uint32_t firstChild = 0; // a folder's children: children_[firstChild, +childCount)
        std::uint32_t childCount = 0;
        std::uint32_t subfolders = 0;
        bool folder = false;
    };

    // `outputFolderLength`: the length of the folder that the plan's names are below, for the
    // path length limit that extraction meets there.
    explicit MountTree(std::size_t outputFolderLength);

    // OutputTree, for the extraction run that plans. Create remembers the file it made until
    // TakeEntry names the entry it belongs to.
    CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file) override;
    void MakeFolders(const std::string& name) override;
    std::string LastErrorText() const override;

    // The run is done with entry `index` (its EntryDone): the file the last Create made, if any,
    // holds that entry now (a later entry of the same name takes it over).
    void TakeEntry(std::uint32_t index);

    // Once planned: each file takes its entry's size and offset, and each folder's children are
    // listed in byte order of their names.
    void Finish(const std::vector<EntryRecord>& records);

    const Node& At(std::uint32_t node) const { return nodes_[node]; }
    std::size_t Count() const { return nodes_.size(); }
    std::string_view NameOf(std::uint32_t node) const
    {
        return {names_.data() + nodes_[node].nameAt, nodes_[node].nameLength};
    }
    // The node named `name` in the folder `parent`, or kNone.
    std::uint32_t Find(std::uint32_t parent, std::string_view name) const;
    // A folder's i-th child, in the order of Finish.
    std::uint32_t Child(std::uint32_t folder, std::uint32_t i) const
    {
        return children_[nodes_[folder].firstChild + i];
    }

private:
    // The look-up table, open addressing: node index + 1 (0: empty) and the hash's high half, so
    // that a probe looks at a node only when the two agree.
    struct Slot {
        std::uint32_t node = 0;
        std::uint32_t tag = 0;
    };
    // The folder `key` ("a/b") below the root, made where missing; kNone with error_ set when a
    // part is a file or too long a name.
    std::uint32_t Folder(const std::string& key);
    std::uint32_t Add(std::uint32_t parent, std::string_view name, bool folder);
    std::uint64_t Hash(std::uint32_t parent, std::string_view name) const;
    void Place(std::vector<Slot>& slots, std::uint32_t node) const;
    void Grow();

    std::size_t outputFolderLength_;
    std::vector<Node> nodes_;
    std::vector<char> names_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> children_;
    std::uint32_t pending_ = kNone;
    int error_ = 0;
};

} // namespace qba
