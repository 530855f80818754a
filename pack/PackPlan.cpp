#include "pack/PackPlan.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <unordered_map>

#include "names/NameRules.h"
#include "pack/DataPlacement.h"
#include "paths/OutputPaths.h"

namespace qba {

namespace {

// The folder as the start of the paths below it.
std::string FolderPrefix(const std::string& folder)
{
    if (!folder.empty() && IsSeparator(folder.back()))
        return folder;
    return folder + "/";
}

// The key under which two paths name the same file: resolved by the file system as extraction
// resolves output paths, then the same-file key of the name rules (case is matched apart, where
// the file system folds it).
std::string ResolvedKey(const std::string& path, FileSystem& fileSystem)
{
    return SameFileKey(fileSystem.ResolvePath(path).value_or(path), NameLimits{});
}

std::string FoldedCase(std::string text)
{
    for (char& c : text)
        c = FoldCase(c);
    return text;
}

std::optional<std::string>
Convert(const std::function<std::optional<std::string>(const std::string&)>& convert, const std::string& name)
{
    return convert ? convert(name) : name;
}

// The name that entry `j` is extracted under: its new name when it is renamed, else its stored
// name converted; nothing when it has none.
std::optional<std::string> LocalNameOf(ArchiveReader& original, std::size_t j, const PackOptions& options)
{
    if (options.renamed)
        if (auto name = options.renamed(j))
            return name;
    const std::string* stored = original.NameOf(original.Records()[j]);
    return stored ? Convert(options.toLocal, *stored) : std::nullopt;
}

// The stored name of a file of the scan, or why it has none. Extraction must give the file back
// at the path it came from: the name converted back must be the same, and must not leave the
// output folder, by the very functions that extraction uses (`check` is the output folder's).
std::optional<std::string> StoredName(const std::string& root, OutputFolderCheck& check, const TreeFile& file,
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
    std::optional<std::string> extracted; // where extraction writes it, resolved
    if (!back || check.Leaves(*back, &extracted) || !extracted) {
        whyNot = "its name holds a component of dots and spaces only, which extraction refuses";
        return std::nullopt;
    }
    if (SameFileKey(*extracted, NameLimits{}) != ResolvedKey(root + file.relative, fileSystem)) {
        whyNot = "its name would not come back the same when extracted";
        return std::nullopt;
    }
    return stored;
}

// New entries: their stored names and their files, in byte order of the names.
struct NewEntries {
    std::vector<std::string> stored;
    std::vector<const TreeFile*> files;
};

// The new entries for `count` files (`fileAt` gives each); refusals for the rest.
NewEntries NewEntriesOf(const std::string& root, std::size_t count,
                        const std::function<const TreeFile&(std::size_t)>& fileAt, const PackOptions& options,
                        FileSystem& fileSystem, PackPlan& plan)
{
    NewEntries entries;
    entries.stored.reserve(count);
    entries.files.reserve(count);
    OutputFolderCheck check(root, fileSystem);
    for (std::size_t i = 0; i < count; ++i) {
        const TreeFile& file = fileAt(i);
        std::string whyNot;
        if (auto stored = StoredName(root, check, file, options, fileSystem, whyNot)) {
            entries.stored.push_back(std::move(*stored));
            entries.files.push_back(&file);
        } else {
            plan.refusals.push_back({root + file.relative, whyNot});
        }
    }
    // Sorted through a list of places, then put in that order in place: a second list of the
    // names would cost their room again at the peak of pack's memory.
    std::vector<std::uint32_t> from(entries.stored.size());
    std::iota(from.begin(), from.end(), 0u);
    std::sort(from.begin(), from.end(),
              [&](std::uint32_t a, std::uint32_t b) { return entries.stored[a] < entries.stored[b]; });
    for (std::size_t k = 0; k < from.size(); ++k) {
        // Each cycle of the permutation in turn; a place done points at itself.
        std::size_t at = k;
        while (from[at] != k) {
            const std::size_t next = from[at];
            std::swap(entries.stored[at], entries.stored[next]);
            std::swap(entries.files[at], entries.files[next]);
            from[at] = static_cast<std::uint32_t>(at);
            at = next;
        }
        from[at] = static_cast<std::uint32_t>(at);
    }
    return entries;
}

// The entries' stored names are taken over; so are their files' texts when `owned` is the scan
// that they are files of.
void AppendNewEntries(NewEntries entries, ArchiveLayout& layout, PackPlan& plan, TreeScan* owned = nullptr)
{
    const std::size_t count = entries.stored.size();
    plan.added = {layout.records.size(), layout.pieces.size(), count};
    const auto firstName = static_cast<std::uint32_t>(layout.names.size());
    // Each list grows once to its size: grown by doubling, the lists held up to twice the room,
    // and the old and the new block at once while growing, at the peak of pack's memory.
    if (layout.names.empty()) {
        layout.names = std::move(entries.stored);
    } else {
        layout.names.reserve(layout.names.size() + count);
        std::move(entries.stored.begin(), entries.stored.end(), std::back_inserter(layout.names));
    }
    std::vector<std::string>().swap(entries.stored);
    layout.records.reserve(layout.records.size() + count);
    layout.pieceOf.reserve(layout.pieceOf.size() + count);
    layout.pieces.reserve(layout.pieces.size() + count);
    for (std::size_t k = 0; k < count; ++k) {
        const TreeFile& file = *entries.files[k];
        EntryRecord record;
        record.nameIndex = firstName + static_cast<std::uint32_t>(k);
        layout.records.push_back(record);
        layout.pieceOf.push_back(layout.pieces.size());
        std::string relative =
            owned ? std::move(owned->files[static_cast<std::size_t>(&file - owned->files.data())].relative)
                  : file.relative;
        layout.pieces.push_back({std::move(relative), false, {}, file.size, file.identity});
    }
}

void Place(PackPlan& plan, const PackOptions& options)
{
    if (auto problem = PlaceData(plan.layout, options.placement.align.value_or(1)))
        plan.tooLarge = problem;
}

// Places a repack's or an update's layout as the original's is laid out, and counts the
// original's entries that moved.
void PlaceKept(PackPlan& plan, const std::vector<std::optional<PieceHome>>& homes, ArchiveReader& original,
               const PackOptions& options)
{
    const std::size_t kept = plan.layout.records.size() - plan.added.count;
    std::vector<EntryRecord> before(plan.layout.records.begin(),
                                    plan.layout.records.begin() + static_cast<std::ptrdiff_t>(kept));
    const OriginalLayout layout{original.TablesEnd(), original.FileSize(), &original.Records()};
    if (auto problem = PlaceKeepingLayout(plan.layout, homes, layout, options.placement)) {
        plan.tooLarge = problem;
        return;
    }
    for (std::size_t k = 0; k < kept; ++k)
        if (before[k].size > 0 && plan.layout.records[k].size > 0 &&
            plan.layout.records[k].offset != before[k].offset)
            ++plan.moved;
}

// Reads pieces' bytes for comparisons: the original's entries through the reader, files through
// the files of the writer (the very files the scan saw) or by path.
class PieceReader {
public:
    // `root`: what the pieces' paths are below.
    PieceReader(ArchiveReader* original, const std::string& root, const PackOptions& options,
                FileSystem& fileSystem)
        : original_(original), root_(root), options_(options), fileSystem_(fileSystem)
    {}

    // Calls `take` with each run of the piece's bytes; false when a file cannot be read whole.
    template <class Take>
    bool Read(const DataPiece& piece, Take take)
    {
        std::unique_ptr<ReadableFile> file;
        if (!piece.fromOriginal) {
            std::string why;
            file = options_.files ? options_.files->Open(piece, why)
                                  : fileSystem_.OpenForReading(root_ + piece.sourcePath);
            if (!file)
                return false;
        } else if (!original_) {
            return false;
        }
        for (std::uint64_t from = 0; from < piece.size; from += buffer_.size()) {
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), piece.size - from));
            if (file) {
                if (file->ReadAt(from, buffer_.data(), size) != size)
                    return false;
            } else {
                original_->ReadEntryPiece(piece.original, static_cast<std::uint32_t>(from), buffer_.data(),
                                          static_cast<std::uint32_t>(size));
            }
            if (!take(buffer_.data(), size))
                return false;
        }
        return true;
    }

    // The SHA-256 of the piece's bytes; nothing when it cannot be read or no digest can be had.
    std::optional<Sha256Value> Digest(const DataPiece& piece)
    {
        auto digest = options_.newDigest ? options_.newDigest() : nullptr;
        if (!digest)
            return std::nullopt;
        if (!Read(piece, [&](const unsigned char* data, std::size_t size) {
                digest->Update(data, size);
                return true;
            }))
            return std::nullopt;
        return digest->Finish();
    }

    // Whether two pieces hold the same bytes, compared byte for byte.
    bool SameBytes(const DataPiece& a, const DataPiece& b)
    {
        if (a.size != b.size)
            return false;
        if (a.fromOriginal && b.fromOriginal && a.original.offset == b.original.offset)
            return true;
        if (!a.fromOriginal && !b.fromOriginal && a.sourcePath == b.sourcePath)
            return true;
        // The first piece whole in memory would cost its size; read both in step instead.
        PieceReader other(original_, root_, options_, fileSystem_);
        std::vector<unsigned char> theirs;
        std::uint64_t at = 0;
        bool same = true;
        // Pieces of at most one buffer compare in one step; longer ones run by runs.
        std::unique_ptr<ReadableFile> file;
        const bool ok = Read(a, [&](const unsigned char* data, std::size_t size) {
            theirs.resize(size);
            if (!other.ReadRange(b, at, theirs.data(), size, file) ||
                std::memcmp(data, theirs.data(), size) != 0) {
                same = false;
                return false;
            }
            at += size;
            return true;
        });
        return ok && same;
    }

private:
    // `size` bytes of the piece from `from`, through `file`, opened at the first call.
    bool ReadRange(const DataPiece& piece, std::uint64_t from, unsigned char* into, std::size_t size,
                   std::unique_ptr<ReadableFile>& file)
    {
        if (piece.fromOriginal) {
            if (!original_)
                return false;
            original_->ReadEntryPiece(piece.original, static_cast<std::uint32_t>(from), into,
                                      static_cast<std::uint32_t>(size));
            return true;
        }
        if (!file) {
            std::string why;
            file = options_.files ? options_.files->Open(piece, why)
                                  : fileSystem_.OpenForReading(root_ + piece.sourcePath);
            if (!file)
                return false;
        }
        return file->ReadAt(from, into, size) == size;
    }

    ArchiveReader* original_;
    const std::string& root_;
    const PackOptions& options_;
    FileSystem& fileSystem_;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);
};

// The piece of a file of the scan.
DataPiece FilePiece(const TreeFile& file)
{
    return {file.relative, false, {}, file.size, file.identity};
}

// The piece of an entry of the original.
DataPiece RecordPiece(const EntryRecord& record)
{
    return {{}, true, record, record.size, {}};
}

// Where the bytes of an original entry come from in the new archive: a file of the scan or a
// record of the original (its own, or the one whose bytes extraction leaves in its file).
struct Source {
    std::optional<std::size_t> file;
    std::size_t record = 0;
};

// For each entry of the original, the file of the scan where extraction would write it; none
// when extraction would write nothing or the file is not there (or lies beyond a link).
// `claimed` marks the files so found.
std::vector<std::optional<std::size_t>> FilesOfEntries(const std::string& root, const TreeScan& scan,
                                                       ArchiveReader& original, const PackOptions& options,
                                                       FileSystem& fileSystem, std::vector<bool>& claimed)
{
    std::unordered_map<std::string, std::size_t> byKey;
    std::unordered_map<std::string, std::size_t> byFoldedKey;
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
        const std::string key = ResolvedKey(root + scan.files[i].relative, fileSystem);
        byKey.emplace(key, i);
        byFoldedKey.emplace(FoldedCase(key), i);
    }
    const auto& records = original.Records();
    std::vector<std::optional<std::size_t>> fileOf(records.size());
    claimed.assign(scan.files.size(), false);
    for (std::size_t j = 0; j < records.size(); ++j) {
        const auto local = LocalNameOf(original, j, options);
        if (!local || LeavesOutputFolder(root, *local, fileSystem))
            continue;
        const std::string path = EntryOutputPath(root, *local);
        const std::string key = ResolvedKey(path, fileSystem);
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
    return fileOf;
}

// Why an original entry without a source is dropped, as a notice.
PackNotice DropNotice(const std::string& root, ArchiveReader& original, std::size_t j,
                      const std::string& originalPath, const PackOptions& options, const char* missing)
{
    const std::string* stored = original.NameOf(original.Records()[j]);
    const auto local = stored ? LocalNameOf(original, j, options) : std::nullopt;
    return {local ? EntryOutputPath(root, *local) : originalPath + ", entry " + std::to_string(j + 1),
            stored ? (local ? missing : "dropped: its name has no form here") : "dropped: it has no name"};
}

// The layout of a repack: the original's records that have a source, in their order, with the
// names they need; data in the order of the original offsets; then the added files.
std::vector<std::optional<PieceHome>> LayOut(PackPlan& plan, const std::string& root, const TreeScan& scan,
                                             ArchiveReader& original,
                                             const std::vector<std::optional<Source>>& sourceOf,
                                             const std::vector<const TreeFile*>& added,
                                             const PackOptions& options, FileSystem& fileSystem)
{
    std::vector<std::optional<PieceHome>> homes; // per piece: the range its entries held
    const auto& names = original.Names();
    const auto& records = original.Records();
    plan.originalEntries = records.size();
    std::vector<std::size_t> renamedKept;
    ArchiveLayout& layout = plan.layout;
    layout.sourceRoot = root;
    std::vector<bool> nameUsedByKept(names.size(), false), nameUsedAtAll(names.size(), false);
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < records.size(); ++j) {
        if (original.NameOf(records[j]) != nullptr)
            nameUsedAtAll[records[j].nameIndex] = true;
        if (sourceOf[j]) {
            kept.push_back(j);
            nameUsedByKept[records[j].nameIndex] = true;
        }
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
    // A renamed entry keeps its place and its words; its own name slot takes the new name.
    if (options.renamed)
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const auto name = options.renamed(kept[k]);
            if (!name)
                continue;
            std::string withSeparator = *name;
            std::replace(withSeparator.begin(), withSeparator.end(), '/', options.separator);
            const auto stored = Convert(options.toStored, withSeparator);
            if (!stored || stored->size() > kMaxNameLength) {
                plan.refusals.push_back({root + *name, stored ? "its new name is too long for the archive"
                                                              : "its new name cannot be converted to the "
                                                                "archive's code page"});
                continue;
            }
            layout.names[layout.records[k].nameIndex] = *stored;
            renamedKept.push_back(kept[k]);
        }

    // Data in the order of the original offsets. An entry that is empty now keeps its offset;
    // entries that shared a range share a piece with the first of them whose bytes are equal,
    // found by digest (one read of each piece) and confirmed byte for byte.
    std::vector<std::size_t> byOffset(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k)
        byOffset[k] = k;
    std::stable_sort(byOffset.begin(), byOffset.end(), [&](std::size_t a, std::size_t b) {
        const auto& ra = records[kept[a]];
        const auto& rb = records[kept[b]];
        return ra.offset != rb.offset ? ra.offset < rb.offset : ra.size < rb.size;
    });
    PieceReader reader(&original, root, options, fileSystem);
    // The range being walked: its pieces by what they copy (a file, or original bytes), and by
    // digest those digested so far (the first `digested` of `group`).
    std::vector<std::size_t> group;
    std::unordered_map<std::string, std::size_t> groupBySource;
    std::map<Sha256Value, std::vector<std::size_t>> groupByDigest;
    std::size_t digested = 0;
    bool digests = true;
    const auto sourceKey = [](const DataPiece& piece) {
        return piece.fromOriginal ? "o" + std::to_string(piece.original.offset) : "f" + piece.sourcePath;
    };
    for (std::size_t position = 0; position < byOffset.size(); ++position) {
        const std::size_t k = byOffset[position];
        const std::size_t j = kept[k];
        const EntryRecord& was = records[j];
        const Source& source = *sourceOf[j];
        const DataPiece piece =
            source.file ? FilePiece(scan.files[*source.file]) : RecordPiece(records[source.record]);
        // Different bytes from the entry's own: changed.
        const bool unchanged = piece.size == was.size && reader.SameBytes(piece, RecordPiece(was));
        if (!unchanged)
            plan.changed.push_back(j);
        if (piece.size == 0) {
            layout.records[k].offset = was.offset;
            layout.records[k].size = 0;
            continue;
        }
        const bool sameRange = position > 0 && [&] {
            const EntryRecord& before = records[kept[byOffset[position - 1]]];
            return before.offset == was.offset && before.size == was.size && was.size > 0;
        }();
        if (!sameRange) {
            group.clear();
            groupBySource.clear();
            groupByDigest.clear();
            digested = 0;
        }
        std::optional<std::size_t> shared;
        const std::string key = sourceKey(piece);
        if (const auto same = groupBySource.find(key); same != groupBySource.end())
            shared = same->second;
        std::optional<Sha256Value> digest;
        if (!shared && !group.empty() && digests) {
            digest = reader.Digest(piece);
            for (; digest && digested < group.size(); ++digested) {
                const auto theirs = reader.Digest(layout.pieces[group[digested]]);
                if (!theirs) {
                    digest.reset();
                    break;
                }
                groupByDigest[*theirs].push_back(group[digested]);
            }
            digests = digest.has_value();
            if (digest)
                if (const auto found = groupByDigest.find(*digest); found != groupByDigest.end())
                    for (std::size_t candidate : found->second)
                        if (reader.SameBytes(layout.pieces[candidate], piece)) {
                            shared = candidate;
                            break;
                        }
        }
        if (!shared && !group.empty() && !digests) {
            // No digest to be had: byte for byte against each.
            for (std::size_t candidate : group)
                if (reader.SameBytes(layout.pieces[candidate], piece)) {
                    shared = candidate;
                    break;
                }
        }
        if (!shared) {
            shared = layout.pieces.size();
            layout.pieces.push_back(piece);
            homes.push_back(PieceHome{was.offset, was.size, unchanged});
            group.push_back(*shared);
            groupBySource.emplace(key, *shared);
            if (digest) {
                groupByDigest[*digest].push_back(*shared);
                ++digested;
            }
        }
        layout.pieceOf[k] = shared;
    }

    // A renamed entry is changed, whatever its bytes.
    for (std::size_t j : renamedKept)
        if (std::find(plan.changed.begin(), plan.changed.end(), j) == plan.changed.end())
            plan.changed.push_back(j);
    AppendNewEntries(NewEntriesOf(
                         root, added.size(), [&](std::size_t i) -> const TreeFile& { return *added[i]; },
                         options, fileSystem, plan),
                     layout, plan);
    return homes;
}

// For each entry of the original, the key of the file that extraction writes it to below
// `folder` (entries that land on one file share it: as the file system takes names, case folded
// where it ignores case); none for the entries it writes no file for (no name, a name that leaves
// the folder, or `refused`).
std::vector<std::optional<std::string>> ExtractedFileKeys(const std::string& folder, ArchiveReader& original,
                                                          const std::function<bool(std::size_t)>& refused,
                                                          const PackOptions& options, FileSystem& fileSystem)
{
    const std::string root = FolderPrefix(folder);
    const auto& records = original.Records();
    const bool foldCase = fileSystem.Limits().windowsNames;
    std::vector<std::optional<std::string>> keyOf(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        const auto local = LocalNameOf(original, j, options);
        if (!local || LeavesOutputFolder(root, *local, fileSystem) || (refused && refused(j)))
            continue;
        const std::string key = ResolvedKey(EntryOutputPath(root, *local), fileSystem);
        keyOf[j] = foldCase ? FoldedCase(key) : key;
    }
    return keyOf;
}

} // namespace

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

TreeScan ScanTree(const std::string& folder, FileSystem& fileSystem, const std::string& leaveOut)
{
    SourceTree tree(fileSystem, FolderPrefix(folder));
    return ScanTree(folder, tree, fileSystem, leaveOut);
}

namespace {

// A folder that the scan is to list.
struct PendingFolder {
    std::string relative; // "" for the root, else ending in "/"
    bool backslash = false;
    std::optional<FileIdentity> identity; // as the folder above listed it
};

// What the listing of one folder adds to the scan, and the folders below it in the order that
// the scan takes them up (the last first).
struct FolderScan {
    std::optional<PackNotice> unreadable;
    std::optional<std::string> empty; // the folder's path, when it holds nothing
    std::vector<TreeFile> files;
    std::vector<PackNotice> skipped;
    std::vector<PendingFolder> below;
};

class FolderLister {
public:
    FolderLister(const std::string& folder, FileSystem& fileSystem, const std::string& leaveOut)
        : folder_(folder), root_(FolderPrefix(folder)), fileSystem_(fileSystem),
          leftOut_(leaveOut.empty() ? std::string() : ResolvedKey(leaveOut, fileSystem))
    {}

    const std::string& Root() const { return root_; }

    // Lists `current` through `tree`: its entries in descending byte order of their names.
    FolderScan List(SourceTree& tree, const PendingFolder& current) const
    {
        FolderScan result;
        std::string why;
        auto entries = tree.List(current.relative, current.identity, why);
        if (!entries) {
            result.unreadable =
                PackNotice{current.relative.empty() ? folder_ : root_ + current.relative, why};
            return result;
        }
        if (entries->empty() && !current.relative.empty())
            result.empty = root_ + current.relative;
        result.files.reserve(entries->size());
        std::sort(entries->begin(), entries->end(),
                  [](const SourceEntry& a, const SourceEntry& b) { return a.name > b.name; });
        for (const auto& entry : *entries) {
            std::string relative = current.relative + entry.name;
            const bool backslash = current.backslash || HoldsBackslash(entry.name, fileSystem_);
            switch (entry.kind) {
            case EntryKind::File:
                if (!leftOut_.empty() && ResolvedKey(root_ + relative, fileSystem_) == leftOut_) {
                    result.skipped.push_back({root_ + relative, "skipped: it is the archive being written"});
                    break;
                }
                result.files.push_back({std::move(relative), entry.size, backslash, entry.identity});
                break;
            case EntryKind::Folder:
                result.below.push_back({relative + "/", backslash, entry.identity});
                break;
            case EntryKind::Link:
                result.skipped.push_back({root_ + relative, "skipped: a symbolic link, not followed"});
                break;
            case EntryKind::Other:
                result.skipped.push_back(
                    {root_ + relative, "skipped: not a regular file (a device, FIFO or socket)"});
                break;
            }
        }
        return result;
    }

    // Adds one folder's listing to the scan.
    static void Take(FolderScan& listed, TreeScan& scan)
    {
        if (listed.unreadable) {
            scan.unreadable.push_back(std::move(*listed.unreadable));
            return;
        }
        if (listed.empty)
            scan.emptyFolders.push_back(std::move(*listed.empty));
        std::move(listed.files.begin(), listed.files.end(), std::back_inserter(scan.files));
        std::move(listed.skipped.begin(), listed.skipped.end(), std::back_inserter(scan.skipped));
        listed = FolderScan();
    }

private:
    const std::string& folder_;
    std::string root_;
    FileSystem& fileSystem_;
    std::string leftOut_;
};

// The folders listed by several threads at once, each through a tree of its own: the listings
// are kept by folder and put together afterwards in the order of the one-thread scan, so that
// the files, the notices and their order are the same. False when there are no trees or
// threads to be had for it (nothing is scanned then).
bool ScanInParallel(const FolderLister& lister, SourceTree& tree, Threads& threads, unsigned workers,
                    TreeScan& scan)
{
    std::vector<std::unique_ptr<SourceTree>> trees;
    for (unsigned w = 1; w < workers; ++w) {
        auto another = tree.Another();
        if (!another)
            break;
        trees.push_back(std::move(another));
    }
    auto mutex = threads.MakeMutex();
    auto work = threads.MakeSemaphore();
    auto ended = threads.MakeSemaphore();
    if (trees.empty() || !mutex || !work || !ended)
        return false;
    struct Task {
        PendingFolder folder;
        FolderScan listed;
        std::vector<std::size_t> below; // the tasks of the folders below, in the listing's order
    };
    std::deque<Task> tasks{Task{PendingFolder{}, {}, {}}}; // references stay valid as it grows
    std::vector<std::size_t> queue{0};                     // the tasks not taken up yet
    std::size_t unfinished = 1;
    const std::size_t runners = trees.size() + 1;
    work->Post();
    const auto run = [&](SourceTree& own) {
        for (;;) {
            work->Wait();
            Task* task = nullptr;
            {
                MutexLock lock(*mutex);
                if (queue.empty())
                    return; // every folder is listed
                task = &tasks[queue.back()];
                queue.pop_back();
            }
            task->listed = lister.List(own, task->folder);
            MutexLock lock(*mutex);
            for (auto& below : task->listed.below) {
                task->below.push_back(tasks.size());
                queue.push_back(tasks.size());
                tasks.push_back(Task{std::move(below), {}, {}});
                ++unfinished;
                work->Post();
            }
            task->listed.below.clear();
            if (--unfinished == 0)
                for (std::size_t r = 0; r < runners; ++r)
                    work->Post();
        }
    };
    {
        std::vector<std::unique_ptr<Thread>> running;
        for (auto& own : trees) {
            std::unique_ptr<SourceTree>* mine = &own;
            // A thread closes its tree's folders before it ends: where they took the last of
            // the process's descriptors, nothing after the scan goes without one.
            auto thread = threads.Start([&run, &ended, mine] {
                run(**mine);
                mine->reset();
                ended->Post();
            });
            if (thread)
                running.push_back(std::move(thread));
        }
        run(tree);
        for (std::size_t t = 0; t < running.size(); ++t)
            ended->Wait();
    } // the threads have ended
    std::size_t files = 0;
    for (const Task& task : tasks)
        files += task.listed.files.size();
    scan.files.reserve(files);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        Task& task = tasks[stack.back()];
        stack.pop_back();
        FolderLister::Take(task.listed, scan);
        stack.insert(stack.end(), task.below.begin(), task.below.end());
    }
    return true;
}

} // namespace

TreeScan ScanTree(const std::string& folder, SourceTree& tree, FileSystem& fileSystem,
                  const std::string& leaveOut, Threads* threads, unsigned workers)
{
    const FolderLister lister(folder, fileSystem, leaveOut);
    TreeScan scan;
    scan.root = lister.Root();
    // A folder that the threads could not list (their trees hold more descriptors at once, which
    // a low limit may refuse) is not taken on their word: the one-thread scan decides.
    if (threads && workers > 1 && ScanInParallel(lister, tree, *threads, workers, scan) &&
        scan.unreadable.empty())
        return scan;
    scan = TreeScan();
    scan.root = lister.Root();
    // Depth first over an explicit stack: a deep tree costs memory, not the call stack.
    std::vector<PendingFolder> stack{PendingFolder{}};
    while (!stack.empty()) {
        const PendingFolder current = std::move(stack.back());
        stack.pop_back();
        FolderScan listed = lister.List(tree, current);
        std::move(listed.below.begin(), listed.below.end(), std::back_inserter(stack));
        FolderLister::Take(listed, scan);
    }
    return scan;
}

PackCounts CountsOf(const PackPlan& plan)
{
    PackCounts counts;
    counts.entries = plan.layout.records.size();
    counts.changed = plan.changed.size();
    counts.added = plan.added.size();
    counts.kept = counts.entries - counts.changed - counts.added;
    counts.dropped = plan.dropped.size();
    counts.moved = plan.moved;
    counts.bytes = TablesEnd(plan.layout.names, plan.layout.records.size());
    if (!plan.layout.pieces.empty())
        counts.bytes = plan.layout.pieces.back().offset + plan.layout.pieces.back().size;
    return counts;
}

PackPlan PlanNewArchive(const std::string& folder, const TreeScan& scan, const PackOptions& options,
                        FileSystem& fileSystem)
{
    return PlanNewArchive(folder, TreeScan(scan), options, fileSystem);
}

PackPlan PlanNewArchive(const std::string& folder, TreeScan&& scan, const PackOptions& options,
                        FileSystem& fileSystem)
{
    PackPlan plan;
    const std::string root = FolderPrefix(folder);
    plan.layout.sourceRoot = root;
    AppendNewEntries(NewEntriesOf(
                         root, scan.files.size(),
                         [&](std::size_t i) -> const TreeFile& { return scan.files[i]; }, options, fileSystem,
                         plan),
                     plan.layout, plan, &scan);
    // The scan's files are the layout's pieces now (assigning {} would keep the room).
    std::vector<TreeFile>().swap(scan.files);
    Place(plan, options);
    return plan;
}

PackPlan PlanRepack(const std::string& folder, const TreeScan& scan, ArchiveReader& original,
                    const std::string& originalPath, const PackOptions& options, FileSystem& fileSystem)
{
    PackPlan plan;
    const std::string root = FolderPrefix(folder);
    std::vector<bool> claimed;
    const auto fileOf = FilesOfEntries(root, scan, original, options, fileSystem, claimed);
    const auto& records = original.Records();
    std::vector<std::optional<Source>> sourceOf(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        if (fileOf[j])
            sourceOf[j] = Source{fileOf[j], j};
        else if (original.NameOf(records[j]) && options.keepMissing)
            sourceOf[j] = Source{std::nullopt, j};
        else {
            plan.dropped.push_back(
                DropNotice(root, original, j, originalPath, options, "dropped: no such file"));
            // Only an entry with a name that extraction writes can have a file.
            const std::string* stored = original.NameOf(records[j]);
            const auto local = stored ? Convert(options.toLocal, *stored) : std::nullopt;
            if (local && !local->empty() && !IsSeparator(local->back()) &&
                !LeavesOutputFolder(root, *local, fileSystem))
                ++plan.withoutFile;
            else
                ++plan.unwritable;
        }
    }
    std::vector<const TreeFile*> added;
    for (std::size_t i = 0; i < scan.files.size(); ++i)
        if (!claimed[i])
            added.push_back(&scan.files[i]);
    PlaceKept(plan, LayOut(plan, root, scan, original, sourceOf, added, options, fileSystem), original, options);
    return plan;
}

std::vector<std::optional<std::size_t>>
MatchEntriesToFiles(const std::string& folder, const TreeScan& scan, ArchiveReader& original,
                    const PackOptions& options, FileSystem& fileSystem, std::vector<bool>& claimed)
{
    return FilesOfEntries(FolderPrefix(folder), scan, original, options, fileSystem, claimed);
}

PackPlan PlanUpdate(const std::string& folder, const TreeScan& named, ArchiveReader& original,
                    const std::string& originalPath, const std::function<bool(std::size_t)>& removed,
                    const std::function<bool(std::size_t)>& refused, const PackOptions& options,
                    FileSystem& fileSystem)
{
    PackPlan plan;
    const std::string root = FolderPrefix(folder);
    std::vector<bool> claimed;
    const auto fileOf = FilesOfEntries(root, named, original, options, fileSystem, claimed);
    const auto& records = original.Records();

    const auto keyOf = ExtractedFileKeys(root, original, refused, options, fileSystem);
    // What extraction leaves in each file: the last entry written to it. A removed entry takes
    // its file away, and so every entry that lands on the same file.
    std::unordered_map<std::string, std::size_t> lastOf;
    std::unordered_map<std::string, bool> removedKeys;
    for (std::size_t j = 0; j < records.size(); ++j) {
        if (!keyOf[j])
            continue;
        lastOf[*keyOf[j]] = j;
        if (removed && removed(j))
            removedKeys[*keyOf[j]] = true;
    }
    std::vector<std::optional<Source>> sourceOf(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        if (fileOf[j])
            sourceOf[j] = Source{fileOf[j], j};
        else if (!keyOf[j])
            plan.dropped.push_back(
                DropNotice(root, original, j, originalPath, options, "dropped: extraction refuses its name"));
        else if (removedKeys.count(*keyOf[j]))
            plan.dropped.push_back(DropNotice(root, original, j, originalPath, options, "removed"));
        else
            sourceOf[j] = Source{std::nullopt, lastOf[*keyOf[j]]};
    }
    std::vector<const TreeFile*> added;
    for (std::size_t i = 0; i < named.files.size(); ++i)
        if (!claimed[i])
            added.push_back(&named.files[i]);
    PlaceKept(plan, LayOut(plan, root, named, original, sourceOf, added, options, fileSystem), original,
              options);
    return plan;
}

} // namespace qba
