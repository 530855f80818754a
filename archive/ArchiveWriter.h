// Writer of QBA archives: the reader's layout (see ArchiveReader.h) in reverse. The header, the
// N names and the N records are written first, then the data regions back to back in the order
// given. The archive is written to a new temporary file beside its destination and renamed over
// it only once complete and flushed, so that a full disk, an error or an interruption leaves the
// old file (or none), never part of a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "interfaces/FileSystem.h"
#include "interfaces/Threads.h"

namespace qba {

// Offsets and sizes are 32-bit: no data may end past 4 GiB.
constexpr std::uint64_t kMaxArchiveSize = std::uint64_t{1} << 32;
constexpr std::uint64_t kMaxNameLength = 0xFFFF;
constexpr std::uint64_t kMaxEntryCount = 0xFFFFFFFF;

// One data region of the archive being written: a whole file, a range of the archive that is
// being repacked (an entry's data, or the bytes between entries), or zeros.
struct DataPiece {
    // The file to copy, below the layout's sourceRoot ("/" between folders, as a PieceFiles that
    // opens files within a tree takes it); unused when fromOriginal or zeros.
    std::string sourcePath;
    bool fromOriginal = false;
    // The range of the original archive to copy, when fromOriginal: its offset and size (bytes
    // past the original's end read as zero).
    EntryRecord original;
    std::uint64_t size = 0; // the bytes the region holds
    std::optional<FileIdentity> sourceIdentity; // the file that was planned, where that is known
    bool zeros = false;       // `size` zero bytes
    std::uint64_t offset = 0; // where the region starts in the new archive, once placed

    bool IsFile() const { return !fromOriginal && !zeros; }
    // The original's own bytes at their own place: a write in place leaves them as they are.
    bool InPlace() const { return fromOriginal && original.offset == offset; }
};

// Opens the files that pieces copy. Without one the writer opens each piece's sourcePath.
class PieceFiles {
public:
    virtual ~PieceFiles() = default;
    // The file of `piece`, which must be the one the layout was planned from; null with `why`
    // set when it cannot be opened or is another file now.
    virtual std::unique_ptr<ReadableFile> Open(const DataPiece& piece, std::string& why) = 0;
    // Another PieceFiles of the same files that another thread may open files through while
    // this one is in use; null when there is none (then one thread at a time opens).
    virtual std::unique_ptr<PieceFiles> ForAnotherThread() { return nullptr; }
};

// What is written. names and records are as stored, except each record's size and offset,
// which the placement fills in from its piece.
struct ArchiveLayout {
    std::vector<std::string> names;
    std::vector<EntryRecord> records;
    // Per record, the piece that holds its data; none for a record whose size and offset are
    // kept as given (an empty entry, or one whose data stays where the original held it).
    std::vector<std::optional<std::size_t>> pieceOf;
    // Once placed: the data after the tables in file order, each piece starting where the one
    // before it ends (the first at TablesEnd), the last ending at the file's end.
    std::vector<DataPiece> pieces;
    // What the pieces' source paths are below: a folder ended with a separator, or empty when
    // they are whole paths. One text for all keeps the pieces of many small files small.
    std::string sourceRoot;
};

// The first byte after the header, the names and `recordCount` records.
std::uint64_t TablesEnd(const std::vector<std::string>& names, std::uint64_t recordCount);

// The header and both tables of a layout, as they are stored.
std::string TableBytes(const ArchiveLayout& layout);

// Whether the layout's counts and names fit the format; what is wrong when not (counts that
// differ or exceed 32 bits, a name longer than 65,535 bytes).
std::optional<std::string> CheckTables(const ArchiveLayout& layout);

// Places the pieces back to back after the tables, each starting on a multiple of `align` (a
// power of two; zeros between), and sets the size and offset of every record that has a piece;
// what is wrong when the layout does not fit the format (CheckTables, data that would end past
// 4 GiB). Nothing is changed then.
std::optional<std::string> PlaceData(ArchiveLayout& layout, std::uint32_t align = 1);

// The moments of a write that its caller may act on: the temporary archive made (nothing
// copied yet; it may have no name), its tables written (the data being copied), its flush about
// to begin, a name given to it for the rename where it had none, the temporary file removed
// (nothing written), and the old archive replaced (the write is complete).
enum class WriteStep { Created, Copying, Flushing, Named, Removed, Renamed };

class WriteProgress {
public:
    virtual ~WriteProgress() = default;
    // At each step, with the temporary archive's path (empty while it has none).
    virtual void Reached(WriteStep /*step*/, const std::string& /*temporary*/) {}
    // Asked before every piece of data, after the flush and just before the rename; false stops
    // the writing, and nothing is left behind.
    virtual bool KeepGoing() = 0;
    // After each write: how many data bytes it carried (the data of several small files may
    // go in one write).
    virtual void Wrote(std::uint64_t bytes) = 0;
};

enum class WriteStatus { Written, Interrupted, Failed };

// The reason given for a file whose size is not the one planned: it grew or shrank since the
// scan, or as it was copied (or a read failed part way, which a short read cannot tell apart).
inline constexpr const char* kChangedAsRead = "file changed as we read it";
// The words for a file that is there but may not be read, followed by the system's reason.
inline constexpr const char* kCannotRead = "cannot read";

struct WriteResult {
    WriteStatus status = WriteStatus::Written;
    std::string where;  // the path that failed
    std::string reason; // why, in words
};

class ArchiveWriter {
public:
    // Data is copied through one buffer of this size, whatever the size of an entry.
    explicit ArchiveWriter(FileSystem& fileSystem, std::size_t bufferSize = 1 << 20);

    // From now on `readers` threads open and read the files ahead of the writing, in data order
    // (ReadAhead.h); the archive written and the failures are the same.
    void ReadAheadWith(Threads& threads, unsigned readers)
    {
        threads_ = &threads;
        readers_ = readers;
    }

    // Writes a placed layout to `outPath`. Pieces fromOriginal are read through `original`,
    // which is closed before the new file replaces the old, so `outPath` may be the original
    // archive itself; the others through `files` (by path without it). A file whose size is not
    // the planned one, when it is opened or when its copy ends, fails the writing: the archive
    // would not hold what was planned.
    WriteResult Write(const ArchiveLayout& layout, const std::string& outPath, WriteProgress& progress,
                      ArchiveReader* original = nullptr, PieceFiles* files = nullptr);
    // The same for a layout that its caller needs no more: its names, records and pieces per
    // record are let go once the tables are written, so that the copy holds only the pieces.
    WriteResult Write(ArchiveLayout&& layout, const std::string& outPath, WriteProgress& progress,
                      ArchiveReader* original = nullptr, PieceFiles* files = nullptr);

private:
    // `spent`, when given, is `layout` itself, whose tables may go once written.
    WriteResult WriteLayout(const ArchiveLayout& layout, ArchiveLayout* spent, const std::string& outPath,
                            WriteProgress& progress, ArchiveReader* original, PieceFiles* files);
    std::optional<WriteResult> WriteTables(const ArchiveLayout& layout, WritableFile& file,
                                           const std::string& outPath);
    // Every piece's data, through the buffer or read ahead.
    std::optional<WriteResult> CopyPieces(const ArchiveLayout& layout, WritableFile& file,
                                          const std::string& outPath, WriteProgress& progress,
                                          ArchiveReader* original, PieceFiles* files);
    std::optional<WriteResult> CopyPiece(const DataPiece& piece, WritableFile& file,
                                         const std::string& outPath, WriteProgress& progress,
                                         ArchiveReader* original, PieceFiles* files);

    // `what` followed by the file system's reason for the call that just failed, when it has one.
    std::string WithReason(const std::string& what) const;

    // Writes what the buffer holds.
    std::optional<WriteResult> Drain(WritableFile& file, const std::string& outPath, WriteProgress& progress);

    FileSystem& fileSystem_;
    std::size_t bufferSize_;
    std::vector<unsigned char> buffer_;
    std::size_t filled_ = 0; // bytes in the buffer not written yet
    Threads* threads_ = nullptr;
    unsigned readers_ = 0;
    std::string sourceRoot_; // the layout's, while it is written
};

} // namespace qba
