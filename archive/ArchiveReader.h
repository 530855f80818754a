// Reader of QBA archives: store-only, read-only.
//
// Layout (all integers little-endian, offsets from the start of the file):
//
//   0        u32  first count
//   4        u32  second count      supported only when both counts are equal: N
//   8        N names, back to back:  u16 length L, then L bytes of 8-bit text (no terminator)
//   then     N records of 20 bytes:  u32 firstWord, u32 secondWord (both unused),
//                                    u32 size, u32 offset, u32 nameIndex
//   anywhere the entries' data, where the records say
//
// Every count and length taken from the file is checked against the bytes that remain before
// anything is allocated, so a header that claims four billion names costs nothing. A file that
// is shorter than its header or whose tables run past its end is not supported. Entry data that
// runs past the end is not an error: the missing bytes read as zero and the delivered count says
// how many were real.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveRefusal.h"
#include "interfaces/FileSystem.h"

namespace qba {

struct EntryRecord {
    std::uint32_t firstWord = 0;
    std::uint32_t secondWord = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint32_t nameIndex = 0;
};

struct ArchiveHeader {
    std::uint32_t firstCount = 0;
    std::uint32_t secondCount = 0;
};

constexpr std::uint64_t kHeaderSize = 8;
constexpr std::uint64_t kNameLengthSize = 2;
constexpr std::uint64_t kRecordSize = 20;
static_assert(kHeaderSize == 2 * sizeof(std::uint32_t) && kNameLengthSize == sizeof(std::uint16_t));
static_assert(kRecordSize == 5 * sizeof(std::uint32_t) && sizeof(EntryRecord) == kRecordSize);

// One open archive. Call in this order: Open, ReadHeader, and only when it reports a supported
// archive ReadNames, then ReadEntryTable; then any entry reads. The destructor closes the file.
class ArchiveReader {
public:
    explicit ArchiveReader(FileSystem& fileSystem) : fileSystem_(fileSystem) {}

    // Opens an existing file for shared reading; false when it cannot be opened. Waits for an
    // update in place of it to end, and first rolls back one that was interrupted.
    bool Open(const std::string& path);
    // Why the last Open failed, when the file system's own words do not say it (an update in
    // place that holds or left the archive); empty otherwise.
    const std::string& OpenProblem() const { return openProblem_; }

    // Reads the two counts. True when the archive is supported so far: the file holds the 8
    // header bytes, the counts are equal, and the rest can hold N names of at least their
    // length bytes and N records after them. N of 0 is an archive without entries.
    // ReadHeader, ReadNames and ReadEntryTable set Refusal() whenever they refuse the archive.
    bool ReadHeader();
    const ArchiveHeader& Header() const { return header_; }
    std::uint32_t Count() const { return header_.firstCount; }

    // Reads the N names from offset 8 on; false when a name, or the table after the names, would
    // run past the end of the file, or a read fails.
    bool ReadNames();
    // Reads the N records that follow the last name in one read; false when they run past the
    // end or the read fails.
    bool ReadEntryTable();

    // Why the last step refused the archive, and where; nothing while no step has refused (a
    // step called out of turn fails without a refusal).
    const std::optional<ArchiveRefusal>& Refusal() const { return refusal_; }

    // The first byte after the entry table, once it has been read: the header and the two tables
    // occupy [0, TablesEnd()).
    std::uint64_t TablesEnd() const { return stage_ == Stage::TableRead ? position_ : 0; }

    const std::vector<std::string>& Names() const { return names_; }
    const std::vector<EntryRecord>& Records() const { return records_; }

    // The record's stored name, or null when its nameIndex is N or more.
    const std::string* NameOf(const EntryRecord& record) const;

    // Reads `size` bytes of the entry's data, beginning `from` bytes into the entry, into
    // `buffer`. Bytes that the file does not hold are set to zero. Returns how many came from
    // the file. The caller keeps from + size within record.size.
    std::uint32_t ReadEntryPiece(const EntryRecord& record, std::uint32_t from, void* buffer,
                                 std::uint32_t size);

    // Reads `size` bytes of the file from `offset` on, such as the data of several entries that
    // lie back to back; returns how many came (fewer where the file ends or a read fails).
    std::size_t ReadData(std::uint64_t offset, void* buffer, std::size_t size)
    {
        return file_->ReadAt(offset, buffer, size);
    }

    // The whole entry in one zero-filled buffer of record.size bytes; `delivered` receives how
    // many of them came from the file. The buffer is allocated whole: callers that must not
    // hold a large entry in memory stream it with ReadEntryPiece.
    std::vector<unsigned char> ReadEntryData(const EntryRecord& record, std::uint32_t& delivered);

    // How many of the entry's bytes lie inside the file.
    std::uint32_t BytesInFile(const EntryRecord& record) const;

    void Close()
    {
        file_.reset();
        stage_ = Stage::Closed;
    }
    std::uint64_t FileSize() const { return fileSize_; }
    // Which file is open, where the system can say.
    std::optional<FileIdentity> Identity() const { return file_ ? file_->Identity() : std::nullopt; }
    // The archive's file while it is open, for a copy of its bytes by the system; null after Close.
    ReadableFile* File() const { return file_.get(); }
    // When the open archive was last changed (ReadableFile::ModifiedTime).
    std::optional<std::int64_t> ModifiedTime() const { return file_ ? file_->ModifiedTime() : std::nullopt; }
    // The path it was opened by.
    const std::string& Path() const { return path_; }
    // Whether the open archive's size or times differ from those it had when it was opened: then
    // its tables and the data read from it may come from different states of the file.
    bool ChangedSinceOpened() const { return file_ && file_->StateNow() != file_->OpenedState(); }

private:
    // Records the refusal and returns false, for the steps to end with.
    bool Refuse(RefusalReason reason, std::uint64_t offset, std::uint64_t needed = 0,
                std::uint32_t nameIndex = 0);

    // How far the reading of the tables has come; a step out of turn, or after a refusal, fails.
    enum class Stage { Closed, Opened, Refused, HeaderRead, NamesRead, TableRead };

    FileSystem& fileSystem_;
    std::unique_ptr<ReadableFile> file_;
    std::uint64_t fileSize_ = 0;
    std::string path_;
    std::uint64_t position_ = 0; // where the next table read starts
    ArchiveHeader header_;
    Stage stage_ = Stage::Closed;
    std::optional<ArchiveRefusal> refusal_;
    std::string openProblem_;
    std::vector<std::string> names_;
    std::vector<EntryRecord> records_;
};

} // namespace qba
