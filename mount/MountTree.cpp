#include "mount/MountTree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "paths/NameSplit.h"

namespace qba {

namespace {

// The longest name of one file or folder that Linux's file systems take.
constexpr std::size_t kLongestName = NAME_MAX;

// The file the plan hands back: it is never written (the plan reads no data).
class PlannedFile : public WritableFile {
public:
    std::size_t Write(const void*, std::size_t size) override { return size; }
};

} // namespace

MountTree::MountTree(std::size_t outputFolderLength) : outputFolderLength_(outputFolderLength)
{
    Node root;
    root.folder = true;
    nodes_.push_back(root);
    slots_.resize(1024);
}

std::uint64_t MountTree::Hash(std::uint32_t parent, std::string_view name) const
{
    return std::hash<std::string_view>{}(name) ^ (std::uint64_t{parent} * 0x9E3779B97F4A7C15ull);
}

std::uint32_t MountTree::Find(std::uint32_t parent, std::string_view name) const
{
    const std::uint64_t hash = Hash(parent, name);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot slot = slots_[at];
        if (slot.node == 0)
            return kNone;
        const std::uint32_t node = slot.node - 1;
        if (slot.tag == tag && nodes_[node].parent == parent && NameOf(node) == name)
            return node;
    }
}

void MountTree::Place(std::vector<Slot>& slots, std::uint32_t node) const
{
    const std::uint64_t hash = Hash(nodes_[node].parent, NameOf(node));
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at].node != 0)
        at = (at + 1) & mask;
    slots[at] = {node + 1, static_cast<std::uint32_t>(hash >> 32)};
}

void MountTree::Grow()
{
    std::vector<Slot> slots(slots_.size() * 2);
    for (std::uint32_t node = 1; node < nodes_.size(); ++node)
        Place(slots, node);
    slots_.swap(slots);
}

std::uint32_t MountTree::Add(std::uint32_t parent, std::string_view name, bool folder)
{
    if ((nodes_.size() + 1) * 2 > slots_.size())
        Grow();
    Node node;
    node.nameAt = names_.size();
    node.nameLength = static_cast<std::uint32_t>(name.size());
    node.parent = parent;
    node.folder = folder;
    names_.insert(names_.end(), name.begin(), name.end());
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(node);
    Place(slots_, index);
    return index;
}

std::uint32_t MountTree::Folder(const std::string& key)
{
    std::uint32_t at = kRoot;
    std::size_t start = 0;
    while (start < key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string::npos)
            end = key.size();
        const std::string_view part(key.data() + start, end - start);
        if (part.size() > kLongestName) {
            error_ = ENAMETOOLONG;
            return kNone;
        }
        std::uint32_t next = Find(at, part);
        if (next == kNone) {
            next = Add(at, part, true);
        } else if (!nodes_[next].folder) {
            error_ = ENOTDIR;
            return kNone;
        }
        at = next;
        start = end + 1;
    }
    return at;
}

CreateOutcome MountTree::Create(const std::string& name, std::unique_ptr<WritableFile>& file)
{
    pending_ = kNone;
    error_ = 0;
    if (outputFolderLength_ + name.size() >= PATH_MAX) {
        error_ = ENAMETOOLONG;
        return CreateOutcome::Failed;
    }
    std::string key;
    std::string leaf;
    if (!SplitStoredName(name, key, leaf))
        return CreateOutcome::Failed;
    const std::uint32_t folder = Folder(key);
    if (folder == kNone)
        return CreateOutcome::Failed;
    if (leaf.empty())
        return CreateOutcome::Failed;
    if (leaf == ".") {
        error_ = EISDIR;
        return CreateOutcome::Failed;
    }
    if (leaf.size() > kLongestName) {
        error_ = ENAMETOOLONG;
        return CreateOutcome::Failed;
    }
    std::uint32_t node = Find(folder, leaf);
    if (node == kNone) {
        node = Add(folder, leaf, false);
    } else if (nodes_[node].folder) {
        error_ = EISDIR;
        return CreateOutcome::Failed;
    }
    pending_ = node;
    file = std::make_unique<PlannedFile>();
    return CreateOutcome::Created;
}

void MountTree::MakeFolders(const std::string& name)
{
    std::string key;
    std::string leaf;
    if (outputFolderLength_ + name.size() < PATH_MAX && SplitStoredName(name, key, leaf))
        Folder(key);
}

std::string MountTree::LastErrorText() const
{
    return error_ != 0 ? std::strerror(error_) : std::string();
}

void MountTree::TakeEntry(std::uint32_t index)
{
    if (pending_ != kNone)
        nodes_[pending_].entry = index;
    pending_ = kNone;
}

void MountTree::Finish(const std::vector<EntryRecord>& records)
{
    for (Node& node : nodes_) {
        if (node.folder || node.entry == kNone)
            continue;
        node.size = records[node.entry].size;
        node.offset = records[node.entry].offset;
    }
    // Children grouped by folder: count, then place.
    for (std::uint32_t i = 1; i < nodes_.size(); ++i) {
        Node& parent = nodes_[nodes_[i].parent];
        ++parent.childCount;
        if (nodes_[i].folder)
            ++parent.subfolders;
    }
    std::uint32_t next = 0;
    for (Node& node : nodes_) {
        node.firstChild = next;
        next += node.childCount;
        node.childCount = 0;
    }
    children_.assign(next, 0);
    for (std::uint32_t i = 1; i < nodes_.size(); ++i) {
        Node& parent = nodes_[nodes_[i].parent];
        children_[parent.firstChild + parent.childCount++] = i;
    }
    for (const Node& node : nodes_) {
        if (node.childCount < 2)
            continue;
        const auto begin = children_.begin() + node.firstChild;
        std::sort(begin, begin + node.childCount,
                  [this](std::uint32_t a, std::uint32_t b) { return NameOf(a) < NameOf(b); });
    }
    names_.shrink_to_fit();
    nodes_.shrink_to_fit();
}

} // namespace qba
