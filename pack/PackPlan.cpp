#include "pack/PackPlan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "paths/OutputPaths.h"

namespace qba {

namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The folder as the start of the paths below it.
std::string FolderPrefix(const std::string& folder)
{
    if (!folder.empty() && IsSeparator(folder.back()))
        return folder;
    return folder + "/";
}

// The key under which two paths name the same file: resolved by the file system as extraction
// resolves output paths, then with both separators alike and runs of them folded.
std::string SameFileKey(const std::string& path, FileSystem& fileSystem)
{
    const std::string resolved = fileSystem.ResolvePath(path).value_or(path);
    std::string key;
    key.reserve(resolved.size());
    for (char c : resolved) {
        const char d = c == '\\' ? '/' : c;
        if (d == '/' && !key.empty() && key.back() == '/')
            continue;
        key.push_back(d);
    }
    return key;
}

// Whether a name as the system lists it holds a "\" character. Walked by character: in a
// double-byte code page (qba.exe's ANSI names) the second byte of a character may be 0x5C.
bool HoldsBackslash(const std::string& name, const FileSystem& fileSystem)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (fileSystem.IsLeadByte(static_cast<unsigned char>(name[i])))
            ++i;
        else if (name[i] == '\\')
            return true;
    }
    return false;
}

std::string FoldedCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<std::string>
Convert(const std::function<std::optional<std::string>(const std::string&)>& convert, const std::string& name)
{
    return convert ? convert(name) : name;
}

// The stored name of a file of the scan, or why it has none. Extraction must give the file back
// at the path it came from: the name converted back must be the same, and must not leave the
// output folder, by the very functions that extraction uses.
std::optional<std::string> StoredName(const std::string& root, const TreeFile& file,
                                      const PackOptions& options, FileSystem& fileSystem, std::string& whyNot)
{
    if (file.backslashInName) {
        whyNot = "its name holds a \"\\\", which an archive takes for a folder separator";
        return std::nullopt;
    }
    std::string withSeparator = file.relative;
    std::replace(withSeparator.begin(), withSeparator.end(), '/', options.separator);
    const auto stored = Convert(options.toStored, withSeparator);
    if (!stored) {
        whyNot = "its name cannot be converted to the archive's code page";
        return std::nullopt;
    }
    if (stored->size() > kMaxNameLength) {
        whyNot = "its name is " + std::to_string(stored->size()) +
                 " bytes long in the archive's code page; "
                 "at most 65,535 fit";
        return std::nullopt;
    }
    const auto back = Convert(options.toLocal, *stored);
    if (!back || LeavesOutputFolder(root, *back, fileSystem)) {
        whyNot = "its name holds a component of dots and spaces only, which extraction refuses";
        return std::nullopt;
    }
    if (SameFileKey(EntryOutputPath(root, *back), fileSystem) != SameFileKey(file.path, fileSystem)) {
        whyNot = "its name would not come back the same when extracted";
        return std::nullopt;
    }
    return stored;
}

struct NewEntry {
    std::string stored;
    const TreeFile* file;
};

// The new entries for these files in byte order of their stored names; refusals for the rest.
std::vector<NewEntry> NewEntries(const std::string& root, const std::vector<const TreeFile*>& files,
                                 const PackOptions& options, FileSystem& fileSystem, PackPlan& plan)
{
    std::vector<NewEntry> entries;
    for (const TreeFile* file : files) {
        std::string whyNot;
        if (auto stored = StoredName(root, *file, options, fileSystem, whyNot))
            entries.push_back({std::move(*stored), file});
        else
            plan.refusals.push_back({file->path, whyNot});
    }
    std::sort(entries.begin(), entries.end(),
              [](const NewEntry& a, const NewEntry& b) { return a.stored < b.stored; });
    return entries;
}

void AppendNewEntries(const std::vector<NewEntry>& entries, ArchiveLayout& layout)
{
    for (const auto& entry : entries) {
        EntryRecord record;
        record.nameIndex = static_cast<std::uint32_t>(layout.names.size());
        layout.names.push_back(entry.stored);
        layout.records.push_back(record);
        layout.pieceOf.push_back(layout.pieces.size());
        layout.pieces.push_back(
            {entry.file->path, false, {}, entry.file->size, entry.file->relative, entry.file->identity});
    }
}

void Place(PackPlan& plan)
{
    if (auto problem = PlaceData(plan.layout))
        plan.tooLarge = problem;
}

// Whether two pieces hold the same bytes, read through two small buffers.
bool SameBytes(const DataPiece& a, const DataPiece& b, ArchiveReader& original, FileSystem& fileSystem)
{
    if (a.size != b.size)
        return false;
    if (a.fromOriginal && b.fromOriginal && a.original.offset == b.original.offset)
        return true;
    if (!a.fromOriginal && !b.fromOriginal && a.sourcePath == b.sourcePath)
        return true;
    constexpr std::size_t kPiece = 64 * 1024;
    std::vector<unsigned char> first(kPiece), second(kPiece);
    std::unique_ptr<ReadableFile> fileA, fileB;
    if (!a.fromOriginal && !(fileA = fileSystem.OpenForReading(a.sourcePath)))
        return false;
    if (!b.fromOriginal && !(fileB = fileSystem.OpenForReading(b.sourcePath)))
        return false;
    const auto read = [&](const DataPiece& piece, ReadableFile* file, std::uint64_t from, unsigned char* into,
                          std::size_t size) {
        if (file)
            return file->ReadAt(from, into, size) == size;
        original.ReadEntryPiece(piece.original, static_cast<std::uint32_t>(from), into,
                                static_cast<std::uint32_t>(size));
        return true;
    };
    for (std::uint64_t from = 0; from < a.size; from += kPiece) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, a.size - from));
        if (!read(a, fileA.get(), from, first.data(), size) ||
            !read(b, fileB.get(), from, second.data(), size) ||
            std::memcmp(first.data(), second.data(), size) != 0)
            return false;
    }
    return true;
}

} // namespace

TreeScan ScanTree(const std::string& folder, FileSystem& fileSystem, const std::string& leaveOut)
{
    SourceTree tree(fileSystem, FolderPrefix(folder));
    return ScanTree(folder, tree, fileSystem, leaveOut);
}

TreeScan ScanTree(const std::string& folder, SourceTree& tree, FileSystem& fileSystem, const std::string& leaveOut)
{
    TreeScan scan;
    const std::string root = FolderPrefix(folder);
    const std::string leftOut = leaveOut.empty() ? std::string() : SameFileKey(leaveOut, fileSystem);
    // Depth first over an explicit stack: a deep tree costs memory, not the call stack.
    struct Pending {
        std::string relative; // "" for the root, else ending in "/"
        bool backslash;
        std::optional<FileIdentity> identity; // as the folder above listed it
    };
    std::vector<Pending> stack{{"", false, std::nullopt}};
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        const std::string path = root + current.relative;
        std::string why;
        auto entries = tree.List(current.relative, current.identity, why);
        if (!entries) {
            scan.unreadable.push_back({current.relative.empty() ? folder : path, why});
            continue;
        }
        if (entries->empty() && !current.relative.empty())
            ++scan.emptyFolders;
        std::sort(entries->begin(), entries->end(),
                  [](const SourceEntry& a, const SourceEntry& b) { return a.name > b.name; });
        for (const auto& entry : *entries) {
            const std::string relative = current.relative + entry.name;
            const bool backslash = current.backslash || HoldsBackslash(entry.name, fileSystem);
            switch (entry.kind) {
            case EntryKind::File:
                if (!leftOut.empty() && SameFileKey(root + relative, fileSystem) == leftOut) {
                    scan.skipped.push_back({root + relative, "skipped: it is the archive being written"});
                    break;
                }
                scan.files.push_back({relative, root + relative, entry.size, backslash, entry.identity});
                break;
            case EntryKind::Folder:
                stack.push_back({relative + "/", backslash, entry.identity});
                break;
            case EntryKind::Link:
                scan.skipped.push_back({root + relative, "skipped: a symbolic link, not followed"});
                break;
            case EntryKind::Other:
                scan.skipped.push_back(
                    {root + relative, "skipped: not a regular file (a device, FIFO or socket)"});
                break;
            }
        }
    }
    return scan;
}

PackPlan PlanNewArchive(const std::string& folder, const TreeScan& scan, const PackOptions& options,
                        FileSystem& fileSystem)
{
    PackPlan plan;
    std::vector<const TreeFile*> files;
    for (const auto& file : scan.files)
        files.push_back(&file);
    AppendNewEntries(NewEntries(FolderPrefix(folder), files, options, fileSystem, plan), plan.layout);
    Place(plan);
    return plan;
}

PackPlan PlanRepack(const std::string& folder, const TreeScan& scan, ArchiveReader& original,
                    const std::string& originalPath, const PackOptions& options, FileSystem& fileSystem)
{
    PackPlan plan;
    const std::string root = FolderPrefix(folder);
    std::unordered_map<std::string, std::size_t> byKey;
    std::unordered_map<std::string, std::size_t> byFoldedKey;
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
        const std::string key = SameFileKey(scan.files[i].path, fileSystem);
        byKey.emplace(key, i);
        byFoldedKey.emplace(FoldedCase(key), i);
    }

    // The file of each original entry, where extraction would write it; none when extraction
    // would write nothing or the file is not there (or lies beyond a link).
    const auto& names = original.Names();
    const auto& records = original.Records();
    std::vector<std::optional<std::size_t>> fileOf(records.size());
    std::vector<bool> claimed(scan.files.size(), false);
    for (std::size_t j = 0; j < records.size(); ++j) {
        const std::string* stored = original.NameOf(records[j]);
        if (!stored)
            continue;
        const auto local = Convert(options.toLocal, *stored);
        if (!local || LeavesOutputFolder(root, *local, fileSystem))
            continue;
        const std::string path = EntryOutputPath(root, *local);
        const std::string key = SameFileKey(path, fileSystem);
        auto found = byKey.find(key);
        if (found == byKey.end()) {
            // A file system that ignores case finds the file under another spelling.
            const auto entry = fileSystem.LookUpEntry(path);
            if (!entry || entry->kind != EntryKind::File)
                continue;
            found = byFoldedKey.find(FoldedCase(key));
            if (found == byFoldedKey.end())
                continue;
        }
        fileOf[j] = found->second;
        claimed[found->second] = true;
    }

    // The records carried over, in their order, and the names they need in theirs.
    ArchiveLayout& layout = plan.layout;
    std::vector<bool> nameUsedByKept(names.size(), false), nameUsedAtAll(names.size(), false);
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < records.size(); ++j) {
        const bool named = original.NameOf(records[j]) != nullptr;
        if (named)
            nameUsedAtAll[records[j].nameIndex] = true;
        if (fileOf[j] || (named && options.keepMissing)) {
            kept.push_back(j);
            nameUsedByKept[records[j].nameIndex] = true;
            continue;
        }
        const std::string* stored = original.NameOf(records[j]);
        const auto local = stored ? Convert(options.toLocal, *stored) : std::nullopt;
        plan.dropped.push_back(
            {local ? EntryOutputPath(root, *local) : originalPath + ", entry " + std::to_string(j + 1),
             stored ? (local ? "dropped: no such file" : "dropped: its name has no form here")
                    : "dropped: it has no name"});
    }
    // N names for N records: the names of the kept entries, and of the names that no entry used
    // as many as it takes to make up the count, all in their places; empty names at the end if
    // that is not enough (only duplicates bring that about).
    std::size_t needed = kept.size();
    for (bool used : nameUsedByKept)
        needed -= used ? 1 : 0;
    std::vector<std::uint32_t> newIndex(names.size(), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool filler = !nameUsedAtAll[i] && needed > 0;
        if (!nameUsedByKept[i] && !filler)
            continue;
        if (filler)
            --needed;
        newIndex[i] = static_cast<std::uint32_t>(layout.names.size());
        layout.names.push_back(names[i]);
    }
    layout.names.resize(layout.names.size() + needed);

    for (std::size_t j : kept) {
        EntryRecord record = records[j];
        record.nameIndex = newIndex[record.nameIndex];
        layout.records.push_back(record);
        layout.pieceOf.push_back(std::nullopt);
    }

    // Data in the order of the original offsets. An entry that is empty now keeps its offset;
    // entries that shared a range share a piece with the first of them whose bytes are equal.
    std::vector<std::size_t> byOffset(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k)
        byOffset[k] = k;
    std::stable_sort(byOffset.begin(), byOffset.end(), [&](std::size_t a, std::size_t b) {
        const auto& ra = records[kept[a]];
        const auto& rb = records[kept[b]];
        return ra.offset != rb.offset ? ra.offset < rb.offset : ra.size < rb.size;
    });
    std::vector<std::size_t> rangeGroup; // pieces of the range being walked
    for (std::size_t position = 0; position < byOffset.size(); ++position) {
        const std::size_t k = byOffset[position];
        const EntryRecord& was = records[kept[k]];
        DataPiece piece;
        if (fileOf[kept[k]]) {
            const TreeFile& file = scan.files[*fileOf[kept[k]]];
            piece = {file.path, false, {}, file.size, file.relative, file.identity};
        } else {
            piece = {{}, true, was, was.size, {}, {}};
        }
        if (piece.size == 0) {
            layout.records[k].offset = was.offset;
            continue;
        }
        const bool sameRange = position > 0 && [&] {
            const EntryRecord& before = records[kept[byOffset[position - 1]]];
            return before.offset == was.offset && before.size == was.size && was.size > 0;
        }();
        if (!sameRange)
            rangeGroup.clear();
        std::optional<std::size_t> shared;
        for (std::size_t candidate : rangeGroup) {
            if (SameBytes(layout.pieces[candidate], piece, original, fileSystem)) {
                shared = candidate;
                break;
            }
        }
        if (!shared) {
            shared = layout.pieces.size();
            layout.pieces.push_back(piece);
            rangeGroup.push_back(*shared);
        }
        layout.pieceOf[k] = shared;
    }

    std::vector<const TreeFile*> added;
    for (std::size_t i = 0; i < scan.files.size(); ++i)
        if (!claimed[i])
            added.push_back(&scan.files[i]);
    AppendNewEntries(NewEntries(root, added, options, fileSystem, plan), layout);
    Place(plan);
    return plan;
}

} // namespace qba
