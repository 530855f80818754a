#include "archive/InPlaceWriter.h"

#include <algorithm>

namespace qba {

namespace {

// The tables are compared with the old ones in blocks of this size, and only the blocks that
// differ are written (an update of one entry changes one record).
constexpr std::uint64_t kTableBlock = 4096;
constexpr std::size_t kBufferSize = 1 << 20;
// How long the update waits for the archive's readers to let it go before it takes the copy.
constexpr std::uint32_t kReadersWaitMilliseconds = 2000;

bool Overlap(std::uint64_t a, std::uint64_t aSize, std::uint64_t b, std::uint64_t bSize)
{
    return a < b + bSize && b < a + aSize;
}

InPlaceResult Outcome(InPlaceStatus status, const std::string& where, const std::string& reason)
{
    InPlaceResult result;
    result.status = status;
    result.where = where;
    result.reason = reason;
    return result;
}

std::uint64_t ChecksumOf(ReadableFile& file, std::uint64_t size, bool& read)
{
    JournalChecksum sum;
    std::vector<unsigned char> buffer(kBufferSize);
    read = true;
    for (std::uint64_t done = 0; done < size;) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        if (file.ReadAt(done, buffer.data(), step) != step) {
            read = false;
            return 0;
        }
        sum.Add(buffer.data(), step);
        done += step;
    }
    return sum.Value();
}

// The ranges merged where they touch, in order.
std::vector<ByteRange> Merged(std::vector<ByteRange> ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const auto& range : ranges) {
        if (range.size == 0)
            continue;
        if (!merged.empty() && range.offset <= merged.back().offset + merged.back().size) {
            auto& last = merged.back();
            last.size = std::max(last.offset + last.size, range.offset + range.size) - last.offset;
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

} // namespace

std::uint64_t InPlacePlan::BytesWritten() const
{
    std::uint64_t total = 0;
    for (const auto& write : writes)
        total += write.size;
    return total;
}

InPlacePlan PlanInPlace(const ArchiveLayout& layout, ReadableFile& archive, std::uint64_t oldTablesEnd)
{
    InPlacePlan plan;
    plan.oldSize = archive.Size();
    plan.tables = TableBytes(layout);
    bool read = false;
    plan.oldTablesSize = oldTablesEnd;
    plan.oldTablesChecksum = ChecksumOf(archive, oldTablesEnd, read);
    if (!read) {
        plan.whyNot = "the archive could not be read";
        return plan;
    }

    std::vector<InPlaceWrite> past, within;
    const auto add = [&](InPlaceWrite write) {
        // A write that begins inside the old archive and ends past it is split at the old end.
        if (write.offset < plan.oldSize && write.offset + write.size > plan.oldSize && !write.piece) {
            const std::uint64_t inside = plan.oldSize - write.offset;
            within.push_back({write.offset, inside, std::nullopt});
            past.push_back({plan.oldSize, write.size - inside, std::nullopt});
            return;
        }
        (write.offset >= plan.oldSize ? past : within).push_back(write);
    };

    // The tables: only the blocks that differ from the old bytes there.
    std::vector<unsigned char> old(kTableBlock);
    const std::uint64_t tablesSize = plan.tables.size();
    for (std::uint64_t at = 0; at < tablesSize; at += kTableBlock) {
        const auto size = static_cast<std::size_t>(std::min(kTableBlock, tablesSize - at));
        const std::size_t got = at < plan.oldSize ? archive.ReadAt(at, old.data(), size) : 0;
        if (got == size && std::equal(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(size),
                                      plan.tables.begin() + static_cast<std::ptrdiff_t>(at)))
            continue;
        if (!within.empty() && !within.back().piece && within.back().offset + within.back().size == at)
            within.back().size += size;
        else
            add({at, size, std::nullopt});
    }

    // The data: every piece that is not the old bytes where they already lie.
    std::uint64_t at = tablesSize;
    for (std::size_t p = 0; p < layout.pieces.size(); ++p) {
        const DataPiece& piece = layout.pieces[p];
        if (piece.offset != at) {
            plan.whyNot = "the data is not laid out back to back";
            return plan;
        }
        const bool inPlace = piece.fromOriginal && piece.original.offset == at && piece.size == piece.original.size &&
                             at + piece.size <= plan.oldSize;
        if (!inPlace && piece.size > 0)
            add({at, piece.size, p});
        at += piece.size;
    }
    plan.newSize = at;

    // Old bytes that a write inside the old archive would replace before they are copied
    // elsewhere: such a move is left to the copy.
    for (const auto& write : within) {
        if (!write.piece || !layout.pieces[*write.piece].fromOriginal)
            continue;
        const EntryRecord& source = layout.pieces[*write.piece].original;
        for (const auto& other : within)
            if (Overlap(source.offset, source.size, other.offset, other.size)) {
                plan.whyNot = "entries would move over each other's data";
                return plan;
            }
    }

    std::vector<ByteRange> saved;
    std::uint64_t inside = 0;
    for (const auto& write : within) {
        const std::uint64_t size = std::min(write.size, plan.oldSize - write.offset);
        saved.push_back({write.offset, size});
        inside += size;
    }
    if (plan.newSize < plan.oldSize)
        saved.push_back({plan.newSize, plan.oldSize - plan.newSize});
    plan.overwritten = Merged(std::move(saved));
    plan.writes = std::move(past);
    plan.writes.insert(plan.writes.end(), within.begin(), within.end());
    if (inside > plan.oldSize / 2)
        plan.whyNot = "more than half of the archive would be rewritten";
    return plan;
}

namespace {

// One update in place, from the lock to the removal of the journal.
class InPlaceRun {
public:
    InPlaceRun(FileSystem& fileSystem, const std::string& archivePath, const ArchiveLayout& layout,
               const InPlacePlan& plan, PieceFiles* files, WriteProgress& progress)
        : fileSystem_(fileSystem), archivePath_(archivePath), journalPath_(JournalPathOf(archivePath)),
          layout_(layout), plan_(plan), files_(files), progress_(progress), buffer_(kBufferSize)
    {}

    InPlaceResult Run(std::optional<FileIdentity> identity)
    {
        archive_ = fileSystem_.OpenForUpdate(archivePath_);
        if (!archive_)
            return NotInPlace("it cannot be opened for writing", fileSystem_.LastErrorText());
        if (archive_->LockExclusive(kReadersWaitMilliseconds) == LockResult::Busy)
            return NotInPlace("another program has it open", {});
        bool read = false;
        if (archive_->Identity() != identity || archive_->Size() != plan_.oldSize ||
            ChecksumOf(*archive_, plan_.oldTablesSize, read) != plan_.oldTablesChecksum || !read)
            return Outcome(InPlaceStatus::Failed, archivePath_, "the archive changed since it was read; nothing written");
        const auto oldTime = archive_->PreciseModifiedTime();
        if (!oldTime)
            return NotInPlace("its time cannot be read", archive_->LastErrorText());

        if (fileSystem_.LookUpEntry(journalPath_))
            return Outcome(InPlaceStatus::Failed, journalPath_, "an update journal is already there; nothing written");
        auto journal = fileSystem_.CreateNewFile(journalPath_);
        if (!journal)
            return NotInPlace("its journal cannot be made beside it", fileSystem_.LastErrorText());
        const JournalHeader header{identity.value_or(FileIdentity{}), plan_.oldSize, *oldTime};
        auto failed = WriteJournal(*archive_, *journal, header, plan_.overwritten);
        if (!failed && !journal->Flush())
            failed = "the journal could not be flushed";
        if (!failed && !fileSystem_.FlushFolderOf(journalPath_))
            failed = "the journal's folder could not be flushed";
        journal.reset();
        if (failed) {
            fileSystem_.RemoveFile(journalPath_);
            return NotInPlace(*failed, {});
        }

        // From the first overwrite on, any failure rolls back: a flush that failed is never retried.
        for (const auto& write : plan_.writes)
            if (auto stopped = Put(write))
                return Undo(*stopped);
        if (plan_.newSize < plan_.oldSize && !archive_->SetSize(plan_.newSize))
            return Undo(Outcome(InPlaceStatus::Failed, archivePath_, Because("the archive could not be cut")));
        if (!progress_.KeepGoing())
            return Undo(Outcome(InPlaceStatus::Interrupted, archivePath_, "interrupted"));
        if (!archive_->Flush())
            return Undo(Outcome(InPlaceStatus::Failed, archivePath_, Because("the archive could not be flushed")));
        // Removing the journal is the commit.
        if (!fileSystem_.RemoveFile(journalPath_))
            return Undo(Outcome(InPlaceStatus::Failed, journalPath_,
                         "the journal could not be removed: " + fileSystem_.LastErrorText()));
        InPlaceResult done;
        if (!fileSystem_.FlushFolderOf(journalPath_))
            done.warning = "the journal's removal could not be flushed: a power loss now may undo the update";
        return done;
    }

private:
    InPlaceResult NotInPlace(const std::string& why, const std::string& detail)
    {
        return Outcome(InPlaceStatus::NotInPlace, archivePath_, detail.empty() ? why : why + ": " + detail);
    }

    std::string Because(const std::string& what) const
    {
        const std::string why = archive_->LastErrorText();
        return why.empty() ? what : what + ": " + why;
    }

    // Rolls the archive back from the journal; the result is `failure`, said of a whole rollback.
    InPlaceResult Undo(InPlaceResult failure)
    {
        auto journal = fileSystem_.OpenForReading(journalPath_);
        const auto header = journal ? ValidJournal(*journal) : std::nullopt;
        std::optional<std::string> failed = header ? RollBack(*archive_, *journal, *header)
                                                   : std::optional<std::string>("the journal could not be read");
        journal.reset();
        if (!failed && !fileSystem_.RemoveFile(journalPath_))
            failed = "the journal could not be removed";
        if (failed) {
            failure.rolledBack = false;
            failure.reason += "; the archive is restored at its next opening (" + *failed + ")";
        } else {
            fileSystem_.FlushFolderOf(journalPath_);
        }
        return failure;
    }

    std::optional<InPlaceResult> Put(const InPlaceWrite& write)
    {
        if (!write.piece) {
            if (!progress_.KeepGoing())
                return Outcome(InPlaceStatus::Interrupted, archivePath_, "interrupted");
            if (archive_->WriteAt(write.offset, plan_.tables.data() + write.offset, write.size) != write.size)
                return Outcome(InPlaceStatus::Failed, archivePath_, Because("cannot write the archive"));
            return std::nullopt;
        }
        const DataPiece& piece = layout_.pieces[*write.piece];
        std::unique_ptr<ReadableFile> source;
        const std::string sourcePath = layout_.sourceRoot + piece.sourcePath;
        if (piece.IsFile()) {
            std::string why;
            source = files_ ? files_->Open(piece, why) : fileSystem_.OpenForReading(sourcePath);
            if (!source)
                return Outcome(InPlaceStatus::Failed, sourcePath, files_ ? why : kCannotRead);
            if (source->Size() != piece.size)
                return Outcome(InPlaceStatus::Failed, sourcePath, kChangedAsRead);
        }
        for (std::uint64_t from = 0; from < write.size;) {
            if (!progress_.KeepGoing())
                return Outcome(InPlaceStatus::Interrupted, archivePath_, "interrupted");
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), write.size - from));
            if (piece.zeros) {
                std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size), 0);
            } else if (source) {
                if (source->ReadAt(from, buffer_.data(), size) != size)
                    return Outcome(InPlaceStatus::Failed, sourcePath, kChangedAsRead);
            } else {
                // The old entry's bytes; those it claims past the old end read as zero.
                const std::uint64_t begin = std::uint64_t{piece.original.offset} + from;
                const std::uint64_t inFile = begin < plan_.oldSize ? std::min<std::uint64_t>(size, plan_.oldSize - begin) : 0;
                std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size), 0);
                if (archive_->ReadAt(begin, buffer_.data(), static_cast<std::size_t>(inFile)) != inFile)
                    return Outcome(InPlaceStatus::Failed, archivePath_, Because("cannot read the archive"));
            }
            if (archive_->WriteAt(write.offset + from, buffer_.data(), size) != size)
                return Outcome(InPlaceStatus::Failed, archivePath_, Because("cannot write the archive"));
            progress_.Wrote(size);
            from += size;
        }
        // Grown, or written to at the same size while it was read.
        unsigned char more = 0;
        if (source && (source->ReadAt(piece.size, &more, 1) != 0 || source->StateNow() != source->OpenedState()))
            return Outcome(InPlaceStatus::Failed, sourcePath, kChangedAsRead);
        return std::nullopt;
    }

    FileSystem& fileSystem_;
    const std::string& archivePath_;
    const std::string journalPath_;
    const ArchiveLayout& layout_;
    const InPlacePlan& plan_;
    PieceFiles* files_;
    WriteProgress& progress_;
    std::vector<unsigned char> buffer_;
    std::unique_ptr<UpdatableFile> archive_;
};

} // namespace

InPlaceResult WriteInPlace(FileSystem& fileSystem, const std::string& archivePath, const ArchiveLayout& layout,
                           const InPlacePlan& plan, std::optional<FileIdentity> identity, PieceFiles* files,
                           WriteProgress& progress)
{
    InPlaceRun run(fileSystem, archivePath, layout, plan, files, progress);
    return run.Run(identity);
}

} // namespace qba
