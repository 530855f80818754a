// The file system as the portable core sees it: the few operations that reading an archive,
// forming output paths and running an extraction need. The core never includes a platform
// header; platform/win32 and platform/posix implement this interface.
//
// Paths are 8-bit texts: in the ANSI code page for the window, in UTF-8 for qba.exe (the wide
// calls) and as the system has them on POSIX. Both "\" and "/" separate folders in stored names
// below an output tree (names/NameRules.h); the POSIX implementation turns such a "\" into "/",
// so a stored "\" never ends up inside a file name there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "names/NameRules.h"

namespace qba {

// Which file a name reached, as the system tells files apart: the same volume and file index
// (device and inode on POSIX) mean the same file, whatever names lead to it.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What a try for an archive's lock found.
enum class LockResult {
    Locked,
    Busy,        // another open file holds a lock that this one conflicts with
    Unsupported, // the system or the file has no such locks: nothing is held
};

// What the system says of a file at one moment: taken before and after a file is read, a
// difference means that it changed meanwhile (the size, or a write that kept it: the times).
struct FileState {
    std::uint64_t size = 0;
    std::int64_t modified = 0; // the modification time, as finely as the system keeps it
    std::int64_t changed = 0;  // the change time of the file's record (0 where there is none)
    bool operator==(const FileState&) const = default;
};

// An archive opened for reading: others may read it meanwhile, nobody may write it.
// Closed by the destructor.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    // Reads up to `size` bytes from the absolute `offset` (64-bit: no signed 32-bit seek).
    // Returns the number of bytes delivered; fewer than `size` only where the file ends
    // or a read fails. Never reads past `size`. The one place that asks again after a short
    // read: callers and implementations need not.
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size)
    {
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        while (done < size && offset + done >= offset) {
            const std::size_t got = ReadSome(offset + done, out + done, size - done);
            if (got == 0)
                break;
            done += got < size - done ? got : size - done;
        }
        return done;
    }
    // The file's length in bytes, as it was when it was opened.
    virtual std::uint64_t Size() const = 0;
    // Which file this is; nothing when the system cannot say.
    virtual std::optional<FileIdentity> Identity() const { return std::nullopt; }
    // When the file was last changed, as it was when it was opened, on the scale that the output
    // trees compare (OutputTreeRules::archiveTime); nothing when the system cannot say.
    virtual std::optional<std::int64_t> ModifiedTime() const { return std::nullopt; }
    // The file's state when it was opened, and now, asked of the system again; nothing when it
    // cannot say.
    virtual std::optional<FileState> OpenedState() const { return std::nullopt; }
    virtual std::optional<FileState> StateNow() const { return std::nullopt; }

    // Takes the lock that readers of an archive hold against an update in place, waiting up to
    // `waitMilliseconds` for it. Others may hold it too; an update's exclusive lock keeps it from
    // being taken. The lock goes with the file.
    virtual LockResult LockShared(std::uint32_t waitMilliseconds)
    {
        (void)waitMilliseconds;
        return LockResult::Unsupported;
    }

private:
    // One read of the system's: at most `size` bytes from `offset`, perhaps fewer even before the
    // end; 0 only at the end or on a failure.
    virtual std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// An output file, created or emptied. Closed by the destructor.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Appends `size` bytes; returns how many the system accepted.
    virtual std::size_t Write(const void* data, std::size_t size) = 0;
    // Whether the last Write fell short because the destination has no room left (a full disk
    // or a quota reached), rather than for another reason.
    virtual bool NoRoom() const { return false; }
    // Closes and deletes the file: it could not be written whole, and a part of it must not
    // stand under the entry's name. Only the file this object created or emptied is deleted,
    // never something that took its name since. False when it could not be deleted.
    virtual bool Discard() { return false; }
    // Forces what was written onto the disk; false when the system could not. A file that
    // cannot promise this keeps the default, which says so.
    virtual bool Flush() { return false; }
    // Which file this is, where the destination can reach one file by several names (case
    // folded beyond ASCII, 8.3 names: Windows); nothing elsewhere, where the system is not asked.
    virtual std::optional<FileIdentity> Identity() const { return std::nullopt; }

    // Appends `size` bytes of `source` from `offset`, copied by the system from file to file
    // (copy_file_range) without passing through this process; how many it copied (0: a write
    // failed), or nothing when the system cannot copy between these two (the caller copies).
    virtual std::optional<std::uint64_t> CopyFrom(ReadableFile& /*source*/, std::uint64_t /*offset*/,
                                                  std::uint64_t /*size*/)
    {
        return std::nullopt;
    }
};

// An existing file opened for reading and writing in place, for an update that overwrites and
// appends only what changed. Closed by the destructor, which lets its lock go.
class UpdatableFile : public ReadableFile {
public:
    // Writes `size` bytes at `offset`, growing the file where that lies past its end; how many
    // the system accepted.
    virtual std::size_t WriteAt(std::uint64_t offset, const void* data, std::size_t size) = 0;
    // Cuts the file to `size` bytes, or grows it with zeros; false when the system refused.
    virtual bool SetSize(std::uint64_t size) = 0;
    // Forces the bytes and the size onto the disk; false when the system could not.
    virtual bool Flush() = 0;
    // The lock that keeps every other reader and updater of the archive out, waiting up to
    // `waitMilliseconds` for the others to let theirs go.
    virtual LockResult LockExclusive(std::uint32_t waitMilliseconds) = 0;
    // The time of the last change, in the system's own units and precision (nanoseconds on
    // POSIX, FILETIME on Windows), read now; and setting it back. Nothing / false on failure.
    virtual std::optional<std::int64_t> PreciseModifiedTime() = 0;
    virtual bool SetPreciseModifiedTime(std::int64_t time) = 0;
    // The system's words for why the last call that failed did so.
    virtual std::string LastErrorText() const { return {}; }
};

// The drive's free space as the system reports it (GetDiskFreeSpaceA's four numbers less the total).
struct FreeSpace {
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t freeClusters = 0;
};

// What a name in a folder is, as the folder lists it: a link is never followed.
enum class EntryKind {
    File, // a regular file
    Folder,
    Link,  // a symbolic link, junction or other reparse point
    Other, // a device, FIFO or socket
};

struct FolderEntry {
    std::string name; // the name alone, as the system spells it
    EntryKind kind = EntryKind::Other;
    std::uint64_t size = 0; // of a file; 0 for the rest
};

// An entry of a folder being read with SourceFolder, and which file or folder the listing saw
// where the system tells it with the listing.
struct SourceEntry : FolderEntry {
    std::optional<FileIdentity> identity;
};

// A folder opened for reading the tree below it. What lies below is reached through it one name
// at a time, never by a path again and never through a link, so that a folder or file swapped
// for a link while the tree is read is refused rather than followed out of the tree.
class SourceFolder {
public:
    virtual ~SourceFolder() = default;
    // Which folder this is; nothing when the system cannot say.
    virtual std::optional<FileIdentity> Identity() const = 0;
    // The entries without "." and "..", in no particular order; links are listed as links.
    // Nothing when the folder cannot be read.
    virtual std::optional<std::vector<SourceEntry>> List() = 0;
    // The folder `name` in this folder, without following a link; null when it is not a folder
    // now (a link, a file, gone) or cannot be opened.
    virtual std::unique_ptr<SourceFolder> OpenFolder(const std::string& name) = 0;
    // The regular file `name` in this folder, opened for shared reading without following a
    // link; null when it is not a regular file now or cannot be opened.
    virtual std::unique_ptr<ReadableFile> OpenFile(const std::string& name) = 0;
    // Whether the last OpenFile that failed found something else than a regular file at the name,
    // or nothing (the folder changed since it was listed), rather than a file it may not read.
    virtual bool LastFoundOther() const { return true; }
    // The system's own words for why the last call that failed did so; empty when there are none.
    virtual std::string LastErrorText() const { return {}; }
};

enum class CreateOutcome {
    Created,      // a disk file, open for writing, emptied if it existed
    Failed,       // nothing could be created (read-only file, folder in the way, full disk, ...)
    NotDiskFile,  // the name opened a device (NUL, COM1, ...); it was closed without writing
    LinkInTheWay, // a folder on the way is a symbolic link, junction or other reparse point
    IsTheArchive, // the name reaches the archive being read; it was left as it is
    Kept,         // something is at the name and the tree's rules keep it (OnExisting)
};

// What OutputTree::Create does where something already is at the name. Decided by the tree on
// what it finds itself, at the moment it creates the file, and never through a link.
enum class OnExisting {
    // A plain file is emptied; a link, or one name of a file that has several, is removed and a
    // new file takes its place.
    Replace,
    // The file is only ever made where nothing is (an exclusive create); whatever is found there
    // instead (a file, a link, a device) is Kept. A folder at the name fails, as it does anyway.
    KeepOld,
    // The name is opened without following a link and its time read from what was opened: later
    // than the archive's, Kept; else replaced as with Replace, through that same open file. A
    // link counts by its own time; with no archive time nothing is kept.
    KeepNewer,
};

// The rules of one archive's output tree.
struct OutputTreeRules {
    std::optional<FileIdentity> archive; // the archive being read: never written over
    OnExisting existing = OnExisting::Replace;
    std::optional<std::int64_t> archiveTime; // for KeepNewer: the archive's ReadableFile::ModifiedTime
};

// The per-archive output folder of one archive, for creating its entries' files. The folders
// up to the one that holds it are the user's choice and are taken as the system finds them
// (created where missing, links followed). The per-archive folder itself and everything below
// it are never reached through a symbolic link, a junction or another reparse point, so that
// links that already sit in the destination cannot send an entry elsewhere.
//
// Create may be called from several threads at once; the files it returns belong to the
// caller. The folders it has opened or checked are kept for the tree's life, a bounded number
// of them, so that a run over a fresh destination costs one open per file.
// A file for OutputTree::CreateNew: its name below the folder, as for Create, and its data.
struct NewFile {
    enum class Result {
        NotTried,    // nothing was done with it: it is for Create, as any other entry
        Created,     // made new and written whole
        WriteFailed, // made new, but its data could not be written whole: it was removed again
    };
    const std::string* name = nullptr;
    const void* data = nullptr;
    std::size_t size = 0;
    Result result = Result::NotTried;
    bool noRoom = false; // WriteFailed because the destination has no room left
};

class OutputTree {
public:
    virtual ~OutputTree() = default;
    // Creates or replaces the file at `name` below the folder ("\" and "/" separate folders),
    // creating the folders on the way. A folder on the way that is a link: LinkInTheWay, and
    // nothing is written through it. A name with a ".." component fails and makes nothing. What
    // is at the name itself is first held to the tree's OnExisting rule (Kept); then a symbolic
    // link or a file with more than one link is removed (never what it leads to) and a new file
    // takes its place; a plain file is emptied, unless it is the archive being read
    // (IsTheArchive); a device or FIFO is left alone (NotDiskFile); a folder fails.
    virtual CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file) = 0;
    // Makes the folders on the way to `name` as Create would, but not the file itself; what
    // fails is left for Create to find again. For a caller that creates several entries' files
    // at once: it makes their folders first, one entry after the other in its own order, since
    // where names fold case, the entry that makes a folder decides the case it keeps.
    virtual void MakeFolders(const std::string& name) = 0;
    // Creates each file whose name nothing has yet, in folders that MakeFolders made, and writes
    // its data, many at a time where the system has a way to (io_uring); every other file (its
    // name exists, a link is on the way, any failure) is left NotTried, untouched. The files
    // must not meet each other (the plan's PlannedEntry::meets). False: the tree cannot do this at all, and every
    // file is NotTried.
    virtual bool CreateNew(NewFile* files, std::size_t count)
    {
        (void)files;
        (void)count;
        return false;
    }
    // The system's own words for why this thread's last Create that failed did so; empty when
    // there are none.
    virtual std::string LastErrorText() const { return {}; }
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Opens an existing disk file for shared reading; null when it cannot be opened, and for a
    // folder or a device.
    virtual std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) = 0;

    // Looks a file up by name; its full size (0 for a folder), or nothing when it does not exist
    // or the name holds a wildcard.
    virtual std::optional<std::uint64_t> LookUpFileSize(const std::string& path) = 0;

    // The place whose free space counts for a destination folder, as QueryFreeSpace takes it; the
    // one rule for the window and the command line. Windows: the drive root, the first three
    // characters of the full path (all of it when shorter), such as "C:\". POSIX: the folder itself
    // or, while it does not exist yet, its nearest existing parent.
    virtual std::string FreeSpaceRoot(const std::string& destination) = 0;

    // Free space of the drive whose root is given (such as "C:\"; on POSIX any path on the file
    // system); nothing when the query fails.
    virtual std::optional<FreeSpace> QueryFreeSpace(const std::string& root) = 0;

    // The tree below the per-archive output folder `outputFolder` (which ends in its
    // separator): the only way anything is created for an entry. Nothing is touched on disk
    // until its first Create.
    virtual std::unique_ptr<OutputTree> OpenOutputTree(const std::string& outputFolder,
                                                       const OutputTreeRules& rules) = 0;

    // The absolute, normalised form of a path as the platform resolves it (GetFullPathNameA on
    // Windows); nothing when it cannot be resolved (for instance too long for the buffer).
    virtual std::optional<std::string> ResolvePath(const std::string& path) = 0;

    // Whether a byte is the lead byte of a double-byte character in the active code page.
    virtual bool IsLeadByte(unsigned char byte) const = 0;

    // What the platform's names forbid and how long they may be, in the units its calls count
    // (names/NameRules.h), which extraction checks before it creates anything for an entry and
    // `test` predicts. Windows: Windows' names, the lengths that its path calls take. POSIX: the
    // lengths only.
    using NameLimits = qba::NameLimits;
    virtual NameLimits Limits() const { return {}; }

    // --- Writing an archive: walking a tree, and replacing a file whole in one step. ---
    // A file system that cannot do these (test fakes of the reading side) keeps the defaults,
    // which fail.

    // The entries of a folder, without "." and "..", in no particular order; links are listed as
    // links, never followed. Nothing when the folder cannot be read.
    virtual std::optional<std::vector<FolderEntry>> ListFolder(const std::string&) { return std::nullopt; }

    // Whether OpenSourceFolder works here. A file system that reads trees by path only says no:
    // the caller then uses ListFolder and OpenForReading.
    virtual bool OpensSourceFolders() const { return false; }

    // The folder at `path` for reading the tree below it, links on the way to it followed (the
    // user named it); null when it cannot be opened (LastErrorText says why).
    virtual std::unique_ptr<SourceFolder> OpenSourceFolder(const std::string&) { return nullptr; }

    // What the path names, without following a link at its end; nothing when it names nothing.
    virtual std::optional<FolderEntry> LookUpEntry(const std::string&) { return std::nullopt; }

    // Creates a file that must not exist yet, for writing; null when it exists or cannot be made.
    // On POSIX only its owner may read it (0600) until RenameOver gives it its mode.
    virtual std::unique_ptr<WritableFile> CreateNewFile(const std::string&) { return nullptr; }

    // Creates a file for writing in the folder of `beside` that has no name yet (Linux's
    // O_TMPFILE): should the process be killed, nothing of it is left. Only its owner may read it.
    // NameFile gives it a name. Null where the system or that folder's file system cannot.
    virtual std::unique_ptr<WritableFile> CreateUnnamedFile(const std::string& /*beside*/) { return nullptr; }

    // Gives a file made by CreateUnnamedFile the name `path`, in its folder, which must not
    // exist; from then on it is as a file CreateNewFile made at `path`. False when it cannot.
    virtual bool NameFile(WritableFile& /*file*/, const std::string& /*path*/) { return false; }

    // Renames `from` to `to` in one step, replacing a file `to` if there is one: at every moment
    // `to` is either the old file or the new one. Both lie in the same folder. On POSIX the new
    // file takes the replaced one's mode (and owner and group where permitted), or, where there
    // was none, the usual mode that the umask leaves; on Windows its folder's permissions.
    virtual bool RenameOver(const std::string&, const std::string&) { return false; }

    // Removes a file; false when it could not be removed.
    virtual bool RemoveFile(const std::string&) { return false; }

    // Opens an existing regular file for reading and writing in place; null when it cannot be
    // (read-only, missing, not a regular file: LastErrorText says why).
    virtual std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string&) { return nullptr; }

    // Forces the folder that holds `path` onto the disk (the names it holds, made or removed);
    // false when the system could not. Windows keeps a folder's names on disk with the file's
    // flush, and says true.
    virtual bool FlushFolderOf(const std::string&) { return false; }

    // Whether this user may write the existing file at `path`, by its own permission (POSIX's
    // access(W_OK); Windows' read-only attribute, and whether it opens for writing), not its
    // folder's; true when the system cannot say.
    virtual bool MayWrite(const std::string&) { return true; }

    // The system's own words for why the last OpenForReading, ListFolder, CreateNewFile or
    // RenameOver that failed did so ("No such file or directory", "Is a directory"); empty when there are none. Read it
    // right after the failure: the next failure replaces it.
    virtual std::string LastErrorText() const { return {}; }
};

// The file system of the platform this program was built for.
std::unique_ptr<FileSystem> MakePlatformFileSystem();

} // namespace qba
