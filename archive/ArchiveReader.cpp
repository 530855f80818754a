#include "archive/ArchiveReader.h"
#include "archive/ArchiveJournal.h"

#include <algorithm>
#include <cstring>

namespace qba {
namespace {

// Names are read through a window of this size, so that an archive of 20,000 names costs a few
// reads, not 40,000.
constexpr std::size_t kNameWindowSize = 64 * 1024;
constexpr std::uint64_t kNamesReservedAhead = 64 * 1024;

std::uint32_t LoadU32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Sequential reads of the name table over positional reads, one window at a time. Never reads
// past `end`, the file's size.
class NameTableCursor {
public:
    NameTableCursor(ReadableFile& file, std::uint64_t position, std::uint64_t end)
        : file_(file), position_(position), end_(end)
    {}

    // Copies the next `size` bytes to `out`; false when the file ends or a read fails first.
    bool Take(void* out, std::size_t size)
    {
        auto* dest = static_cast<unsigned char*>(out);
        while (size > 0) {
            if (next_ == window_.size() && !Refill())
                return false;
            const std::size_t count = std::min(size, window_.size() - next_);
            std::memcpy(dest, window_.data() + next_, count);
            dest += count;
            size -= count;
            next_ += count;
            position_ += count;
        }
        return true;
    }

    std::uint64_t Position() const { return position_; }
    std::uint64_t Remaining() const { return end_ - position_; }

private:
    bool Refill()
    {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kNameWindowSize, end_ - position_));
        if (want == 0)
            return false;
        window_.resize(want);
        const std::size_t got = file_.ReadAt(position_, window_.data(), want);
        window_.resize(got);
        next_ = 0;
        return got > 0;
    }

    ReadableFile& file_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::vector<unsigned char> window_;
    std::size_t next_ = 0;
};

} // namespace

bool ArchiveReader::Open(const std::string& path)
{
    Close();
    header_ = {};
    refusal_.reset();
    names_.clear();
    records_.clear();
    stage_ = Stage::Closed;
    openProblem_.clear();
    // An update in place holds the archive's lock for its whole run, and leaves its journal
    // beside the archive only when it was cut short: then the journal is rolled back first. The
    // lock held from here on keeps an update in place from starting while this reads.
    for (int attempt = 0;; ++attempt) {
        file_ = fileSystem_.OpenForReading(path);
        if (!file_)
            return false;
        if (file_->LockShared(kArchiveLockWaitMilliseconds) == LockResult::Busy) {
            file_.reset();
            openProblem_ = *RecoveryProblem({RecoveryOutcome::Busy, {}}, path);
            return false;
        }
        if (!fileSystem_.LookUpEntry(JournalPathOf(path)))
            break;
        file_.reset();
        const Recovery recovery = RecoverArchive(fileSystem_, path);
        if (auto problem = RecoveryProblem(recovery, path)) {
            openProblem_ = std::move(*problem);
            return false;
        }
        if (attempt == 2) {
            openProblem_ = "its update journal stays after it was rolled back";
            return false;
        }
    }
    fileSize_ = file_->Size();
    path_ = path;
    position_ = 0;
    stage_ = Stage::Opened;
    return true;
}

bool ArchiveReader::Refuse(RefusalReason reason, std::uint64_t offset, std::uint64_t needed,
                           std::uint32_t nameIndex)
{
    refusal_ =
        ArchiveRefusal{reason, offset, fileSize_, header_.firstCount, header_.secondCount, nameIndex, needed};
    return false;
}

bool ArchiveReader::ReadHeader()
{
    if (stage_ != Stage::Opened)
        return false;
    stage_ = Stage::Refused;
    if (fileSize_ < kHeaderSize)
        return Refuse(RefusalReason::ShorterThanHeader, 0, kHeaderSize);
    unsigned char bytes[kHeaderSize];
    const std::size_t got = file_->ReadAt(0, bytes, sizeof bytes);
    if (got != sizeof bytes)
        return Refuse(RefusalReason::ReadFailed, got);
    header_.firstCount = LoadU32(bytes);
    header_.secondCount = LoadU32(bytes + 4);
    position_ = kHeaderSize;
    if (header_.firstCount != header_.secondCount)
        return Refuse(RefusalReason::CountsDiffer, 0);
    // Every name takes at least its two length bytes and every record its 20: a count that the
    // rest of the file cannot hold is refused before anything is allocated for it.
    if (Count() > (fileSize_ - kHeaderSize) / (kNameLengthSize + kRecordSize))
        return Refuse(RefusalReason::CountTooLarge, 0,
                      std::uint64_t{Count()} * (kNameLengthSize + kRecordSize));
    stage_ = Stage::HeaderRead;
    return true;
}

bool ArchiveReader::ReadNames()
{
    if (stage_ != Stage::HeaderRead)
        return false;
    stage_ = Stage::Refused;
    const std::uint64_t count = Count();
    // Room for the names grows as they are read, so that a count which only the file's size
    // backs, followed by names that run out early, does not reserve memory for all of them.
    names_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kNamesReservedAhead)));
    NameTableCursor cursor(*file_, position_, fileSize_);
    for (std::uint64_t index = 0; index < count; ++index) {
        const auto nameIndex = static_cast<std::uint32_t>(index);
        const std::uint64_t nameStart = cursor.Position();
        unsigned char lengthBytes[kNameLengthSize];
        if (cursor.Remaining() < sizeof lengthBytes)
            return Refuse(RefusalReason::NamePastEnd, nameStart, sizeof lengthBytes, nameIndex);
        if (!cursor.Take(lengthBytes, sizeof lengthBytes))
            return Refuse(RefusalReason::ReadFailed, cursor.Position());
        const std::size_t length = lengthBytes[0] | lengthBytes[1] << 8;
        if (length > cursor.Remaining())
            return Refuse(RefusalReason::NamePastEnd, nameStart, kNameLengthSize + length, nameIndex);
        // The name, the length bytes of the names after it and the whole entry table must
        // still fit in what remains.
        const std::uint64_t namesAfter = count - index - 1;
        const std::uint64_t rest = namesAfter * kNameLengthSize + count * kRecordSize;
        if (rest > cursor.Remaining() - length) {
            if (namesAfter == 0)
                return Refuse(RefusalReason::TablePastEnd, cursor.Position() + length, rest);
            return Refuse(RefusalReason::TablesPastEnd, cursor.Position() + length, rest, nameIndex);
        }
        std::string& name = names_.emplace_back(length, '\0');
        if (!cursor.Take(name.data(), length))
            return Refuse(RefusalReason::ReadFailed, cursor.Position());
    }
    position_ = cursor.Position();
    stage_ = Stage::NamesRead;
    return true;
}

bool ArchiveReader::ReadEntryTable()
{
    if (stage_ != Stage::NamesRead)
        return false;
    stage_ = Stage::Refused;
    const std::uint64_t tableSize = std::uint64_t{Count()} * kRecordSize;
    if (tableSize > fileSize_ - position_)
        return Refuse(RefusalReason::TablePastEnd, position_, tableSize);
    std::vector<unsigned char> table(static_cast<std::size_t>(tableSize));
    const std::size_t got = file_->ReadAt(position_, table.data(), table.size());
    if (got != table.size())
        return Refuse(RefusalReason::ReadFailed, position_ + got);
    records_.resize(Count());
    for (std::size_t index = 0; index < records_.size(); ++index) {
        const unsigned char* bytes = table.data() + index * kRecordSize;
        records_[index] = {LoadU32(bytes), LoadU32(bytes + 4), LoadU32(bytes + 8), LoadU32(bytes + 12),
                           LoadU32(bytes + 16)};
    }
    position_ += tableSize;
    stage_ = Stage::TableRead;
    return true;
}

const std::string* ArchiveReader::NameOf(const EntryRecord& record) const
{
    return record.nameIndex < names_.size() ? &names_[record.nameIndex] : nullptr;
}

std::uint32_t ArchiveReader::BytesInFile(const EntryRecord& record) const
{
    if (!file_ || record.offset >= fileSize_)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(record.size, fileSize_ - record.offset));
}

std::uint32_t ArchiveReader::ReadEntryPiece(const EntryRecord& record, std::uint32_t from, void* buffer,
                                            std::uint32_t size)
{
    // Only the part of the piece that lies inside both the entry and the file is read; the rest
    // of the buffer is zero.
    const std::uint64_t inFile = BytesInFile(record);
    const std::uint64_t wanted = from < inFile ? std::min<std::uint64_t>(size, inFile - from) : 0;
    std::size_t got = 0;
    if (wanted > 0) {
        got = file_->ReadAt(std::uint64_t{record.offset} + from, buffer, static_cast<std::size_t>(wanted));
    }
    if (got < size)
        std::memset(static_cast<unsigned char*>(buffer) + got, 0, size - got);
    return static_cast<std::uint32_t>(got);
}

std::vector<unsigned char> ArchiveReader::ReadEntryData(const EntryRecord& record, std::uint32_t& delivered)
{
    std::vector<unsigned char> data(record.size);
    delivered = ReadEntryPiece(record, 0, data.data(), record.size);
    return data;
}

} // namespace qba
