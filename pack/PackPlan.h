// What `qba pack` writes: the walk of a folder's tree, the stored names of its files, and the
// layout of a new archive or of a repack that keeps an original archive's layout. Portable:
// everything goes through the file system interface; the writing itself is ArchiveWriter's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/ArchiveWriter.h"
#include "interfaces/Digest.h"
#include "interfaces/FileSystem.h"
#include "interfaces/Threads.h"
#include "pack/DataPlacement.h"
#include "pack/SourceTree.h"

namespace qba {

// A file of a scan. Its path for the file system is the scan's root followed by `relative`, made
// when needed: one text per file keeps the scan of a large tree small.
struct TreeFile {
    std::string relative; // below the folder, its names joined with "/", as the system spells them
    std::uint64_t size = 0;
    bool backslashInName = false;         // a name holds "\", which an archive takes for a separator
    std::optional<FileIdentity> identity; // the file the scan saw, where the system tells it
};

// A path and what happened to it, for a warning or a refusal.
struct PackNotice {
    std::string path;
    std::string reason;
};

struct TreeScan {
    std::string root;                   // the folder, ended with a separator
    std::vector<TreeFile> files;        // every regular file below the folder, in no set order
    std::vector<PackNotice> skipped;    // links, devices, FIFOs and sockets: never followed or read
    std::vector<PackNotice> unreadable; // folders that could not be listed, or changed as they were
    std::vector<std::string> emptyFolders; // folders that hold nothing, which an archive cannot
                                           // hold: their paths, ended with a separator

    std::string PathOf(const TreeFile& file) const { return root + file.relative; }
};

// Walks the tree below `folder` without following any link. `leaveOut` names (by the path the
// file system resolves) a file that is not taken, such as the archive being written.
TreeScan ScanTree(const std::string& folder, FileSystem& fileSystem, const std::string& leaveOut = {});
// The same through `tree`, a SourceTree of `folder`, which the writer then copies the files through.
// Given `threads`, up to `workers` of them list folders at once, each through a tree of its own
// (SourceTree::Another); the scan is the same.
TreeScan ScanTree(const std::string& folder, SourceTree& tree, FileSystem& fileSystem,
                  const std::string& leaveOut = {}, Threads* threads = nullptr, unsigned workers = 0);

// The files of a scan for the archive writer: each piece's file opened through the tree and
// checked to be the file that the scan saw. The pieces' paths are below the tree's folder, the
// layout's sourceRoot.
class TreePieceFiles : public PieceFiles {
public:
    explicit TreePieceFiles(SourceTree& tree) : tree_(tree) {}
    explicit TreePieceFiles(std::unique_ptr<SourceTree> own) : tree_(*own), own_(std::move(own)) {}
    std::unique_ptr<ReadableFile> Open(const DataPiece& piece, std::string& why) override
    {
        return tree_.OpenFile(piece.sourcePath, piece.sourceIdentity, why);
    }
    std::unique_ptr<PieceFiles> ForAnotherThread() override
    {
        auto another = tree_.Another();
        return another ? std::make_unique<TreePieceFiles>(std::move(another)) : nullptr;
    }

private:
    SourceTree& tree_;
    std::unique_ptr<SourceTree> own_;
};

// Whether a name as the system lists it holds a "\" character, which an archive takes for a
// separator.
bool HoldsBackslash(const std::string& name, const FileSystem& fileSystem);

struct PackOptions {
    // A name in this system's encoding to the bytes stored, in the archive's code page; nothing
    // when it has no form there. Unset: names are stored unchanged.
    std::function<std::optional<std::string>(const std::string&)> toStored;
    // A stored name to the name extraction writes, exactly as extraction converts it; unset:
    // unchanged.
    std::function<std::optional<std::string>(const std::string&)> toLocal;
    char separator = '\\';    // between the folders of a new stored name
    bool keepMissing = false; // a repack copies the original's entries that have no file
    // Digests that find equal data among entries that shared a range, read once each; unset:
    // byte for byte against each (quadratic in the entries of one range).
    Sha256Factory newDigest;
    // The files as the writer opens them (the very files the scan saw); unset: by path.
    PieceFiles* files = nullptr;
    // An update's renames: entry j's new name in this system's encoding, "/" between its folders
    // (nothing: not renamed). A file is found for a renamed entry under its new name only.
    std::function<std::optional<std::string>(std::size_t)> renamed;
    // Where the data goes: a repack or an update keeps the original's layout unless compact.
    PlacementChoices placement;
};

// The files that a plan adds as new entries: `count` records of its layout from `firstRecord` on,
// each with a piece of its own, from `firstPiece` on, in their order.
struct AddedEntries {
    std::size_t firstRecord = 0;
    std::size_t firstPiece = 0;
    std::size_t count = 0;
    std::size_t size() const { return count; }
};

struct PackPlan {
    ArchiveLayout layout;                // placed: ready for ArchiveWriter
    std::vector<PackNotice> refusals;    // files whose names cannot be stored; nothing is written then
    std::vector<PackNotice> dropped;     // entries of the original that are not carried over
    std::optional<std::string> tooLarge; // the layout does not fit the format (PlaceData's reason)
    std::size_t originalEntries = 0;     // the original's entries, for a repack
    std::size_t withoutFile = 0;         // of them, dropped for want of a file where extraction writes it
    std::size_t unwritable = 0;          // dropped since extraction writes no file for them
    std::vector<std::size_t> changed;    // the original's entries kept with other bytes, by index
    std::size_t moved = 0;               // of the original's entries kept, those whose data moved
    AddedEntries added;                  // the new entries

    bool CanWrite() const { return refusals.empty() && !tooLarge; }
    // The k-th new entry's stored name, and its file's path below the folder.
    const std::string& AddedName(std::size_t k) const
    {
        return layout.names[layout.records[added.firstRecord + k].nameIndex];
    }
    const std::string& AddedFile(std::size_t k) const
    {
        return layout.pieces[*layout.pieceOf[added.firstRecord + k]].sourcePath;
    }
};

// What a plan writes, counted, for the summary line and for JSON: the entries it writes, of
// which kept (the original's, bytes unchanged), changed and added; the original's entries
// dropped, and of those it writes the ones whose data moved; the archive's size.
struct PackCounts {
    std::size_t entries = 0;
    std::size_t kept = 0;
    std::size_t changed = 0;
    std::size_t added = 0;
    std::size_t dropped = 0;
    std::size_t moved = 0;
    std::uint64_t bytes = 0;
};
// Of a plan whose layout is not written yet (the writing spends it).
PackCounts CountsOf(const PackPlan& plan);

// Every file of the scan, in byte order of the stored names, unknown words 0, data back to back.
// The second form takes the scan's texts over rather than copying them.
PackPlan PlanNewArchive(const std::string& folder, const TreeScan& scan, const PackOptions& options,
                        FileSystem& fileSystem);
PackPlan PlanNewArchive(const std::string& folder, TreeScan&& scan, const PackOptions& options,
                        FileSystem& fileSystem);

// The original's layout, kept for every entry whose file exists where extraction would write it
// (below `folder`): its place in both tables, its stored name and its two unknown words. Data
// follows in the order of the original's offsets, ranges that were shared stay shared while
// their files are still equal, and files that the original lacks are appended. `original` has
// its tables read.
PackPlan PlanRepack(const std::string& folder, const TreeScan& scan, ArchiveReader& original,
                    const std::string& originalPath, const PackOptions& options, FileSystem& fileSystem);

// An update of the original: the entries whose files `named` holds (found below `folder` as
// PlanRepack finds them) take those files' bytes, the named files it lacks are appended, and the
// entries for which `removed` is true go, with every entry extracted to the same file. Every
// other entry keeps the bytes that extraction leaves in its file, read from the original, so
// that the result is the repack of the extracted tree with the same edits; entries whose names
// extraction refuses (leaving the folder, or `refused`, extraction's own rules) are dropped, as
// the repack drops them.
PackPlan PlanUpdate(const std::string& folder, const TreeScan& named, ArchiveReader& original,
                    const std::string& originalPath, const std::function<bool(std::size_t)>& removed,
                    const std::function<bool(std::size_t)>& refused, const PackOptions& options,
                    FileSystem& fileSystem);

// For each entry of the original, the file of the scan where extraction would write it, found as
// a repack finds it; `claimed` marks the files so found.
std::vector<std::optional<std::size_t>>
MatchEntriesToFiles(const std::string& folder, const TreeScan& scan, ArchiveReader& original,
                    const PackOptions& options, FileSystem& fileSystem, std::vector<bool>& claimed);

} // namespace qba
