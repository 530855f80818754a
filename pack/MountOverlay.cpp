#include "pack/MountOverlay.h"

#include <charconv>
#include <set>
#include <unordered_map>

namespace qba {

namespace {

constexpr std::string_view kInfoHeading = "qba overlay 1\n";

// The nodes at `path` and below it: the node itself, then the range of "path/..." (contiguous in
// byte order, since every key there starts with the same prefix).
std::vector<OverlayNodes::iterator> Subtree(OverlayNodes& nodes, const std::string& path)
{
    std::vector<OverlayNodes::iterator> found;
    if (const auto self = nodes.find(path); self != nodes.end())
        found.push_back(self);
    const std::string prefix = path + "/";
    for (auto at = nodes.lower_bound(prefix); at != nodes.end() && at->first.compare(0, prefix.size(), prefix) == 0;
         ++at)
        found.push_back(at);
    return found;
}

void EraseSubtree(OverlayNodes& nodes, const std::string& path)
{
    for (const auto& at : Subtree(nodes, path))
        nodes.erase(at);
}

// The folders on the way to `path`, made where missing.
void AddFoldersTo(OverlayNodes& nodes, const std::string& path)
{
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        nodes.emplace(path.substr(0, slash), std::nullopt);
}

std::optional<std::uint64_t> Number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

std::string FormatOverlayBase(const OverlayBase& base)
{
    // The path last: it is the rest of its line, whatever it holds but a newline.
    return std::string(kInfoHeading) + "size " + std::to_string(base.size) + "\nmodified " +
           std::to_string(base.modified) + "\ndevice " + std::to_string(base.device) + "\ninode " +
           std::to_string(base.inode) + "\narchive " + base.archive + "\n";
}

std::optional<OverlayBase> ParseOverlayBase(std::string_view text)
{
    if (text.substr(0, kInfoHeading.size()) != kInfoHeading)
        return std::nullopt;
    text.remove_prefix(kInfoHeading.size());
    OverlayBase base;
    int seen = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // cut short
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (key == "archive") {
            base.archive = std::string(value);
            seen |= 1;
            continue;
        }
        const auto number = Number(value);
        if (!number)
            return std::nullopt;
        if (key == "size")
            base.size = *number, seen |= 2;
        else if (key == "modified")
            base.modified = static_cast<std::int64_t>(*number), seen |= 4;
        else if (key == "device")
            base.device = *number, seen |= 8;
        else if (key == "inode")
            base.inode = *number, seen |= 16;
    }
    if (seen != 31)
        return std::nullopt;
    return base;
}

std::string FormatOverlayRecord(const OverlayRecord& record)
{
    std::string text(1, record.kind == OverlayRecord::Kind::Rename ? 'R' : 'W');
    text += record.path;
    text += '\0';
    if (record.kind == OverlayRecord::Kind::Rename) {
        text += record.to;
        text += '\0';
    }
    return text;
}

std::vector<OverlayRecord> ParseOverlayJournal(std::string_view journal)
{
    std::vector<OverlayRecord> records;
    const auto field = [&journal](std::string& into) {
        const std::size_t end = journal.find('\0');
        if (end == std::string_view::npos || end == 0)
            return false;
        into.assign(journal.substr(0, end));
        journal.remove_prefix(end + 1);
        return true;
    };
    while (!journal.empty()) {
        OverlayRecord record;
        const char kind = journal.front();
        journal.remove_prefix(1);
        // Anything else is the unwritten end of a journal that a crash extended.
        if (kind != 'W' && kind != 'R')
            break;
        record.kind = kind == 'R' ? OverlayRecord::Kind::Rename : OverlayRecord::Kind::Whiteout;
        if (!field(record.path) || (kind == 'R' && !field(record.to)))
            break;
        records.push_back(std::move(record));
    }
    return records;
}

OverlayNodes ReplayOverlay(const std::vector<OverlayFile>& base, const std::vector<OverlayRecord>& journal)
{
    OverlayNodes nodes;
    for (const auto& file : base) {
        AddFoldersTo(nodes, file.path);
        nodes[file.path] = file.entry;
    }
    for (const auto& record : journal) {
        if (record.kind == OverlayRecord::Kind::Whiteout) {
            EraseSubtree(nodes, record.path);
            continue;
        }
        // A rename of what the archive does not hold (a file made in the mount) moves nothing.
        const auto moving = Subtree(nodes, record.path);
        if (moving.empty())
            continue;
        std::vector<std::pair<std::string, std::optional<std::size_t>>> moved;
        for (const auto& at : moving)
            moved.emplace_back(record.to + at->first.substr(record.path.size()), at->second);
        for (const auto& at : moving)
            nodes.erase(at);
        EraseSubtree(nodes, record.to);
        AddFoldersTo(nodes, record.to);
        nodes.insert(moved.begin(), moved.end());
    }
    return nodes;
}

OverlayChanges ChangesOf(const std::vector<OverlayFile>& base, const OverlayNodes& replayed,
                         const std::vector<std::string>& written)
{
    OverlayChanges changes;
    std::unordered_map<std::size_t, const std::string*> pathOf;
    for (const auto& [path, entry] : replayed)
        if (entry)
            pathOf.emplace(*entry, &path);
    const std::set<std::string> writtenPaths(written.begin(), written.end());
    for (const auto& file : base) {
        const auto now = pathOf.find(file.entry);
        if (now != pathOf.end()) {
            if (*now->second != file.path)
                changes.renamed.emplace_back(file.entry, *now->second);
            continue;
        }
        const auto there = replayed.find(file.path);
        const bool heldByAnother = there != replayed.end() && there->second.has_value();
        if (!writtenPaths.count(file.path) || heldByAnother)
            changes.removed.push_back(file.entry);
    }
    changes.files = written;
    return changes;
}

} // namespace qba
