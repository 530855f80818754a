#include "archive/ArchiveJournal.h"

#include <algorithm>
#include <cstring>

#include "names/NameRules.h"

namespace qba {

namespace {

constexpr char kMagic[8] = {'Q', 'B', 'A', '-', 'U', 'N', 'D', 'O'};
constexpr char kComplete[8] = {'C', 'O', 'M', 'P', 'L', 'E', 'T', 'E'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kHeaderChecked = 48;
constexpr std::uint64_t kRangeOverhead = 24;
constexpr std::uint64_t kEndSize = 24;
constexpr std::size_t kChunk = 1 << 20;

void Put64(unsigned char* at, std::uint64_t value)
{
    for (int k = 0; k < 8; ++k)
        at[k] = static_cast<unsigned char>(value >> (8 * k));
}

std::uint64_t Get64(const unsigned char* at)
{
    std::uint64_t value = 0;
    for (int k = 7; k >= 0; --k)
        value = (value << 8) | at[k];
    return value;
}

std::uint64_t Rotate(std::uint64_t value, int by)
{
    return (value << by) | (value >> (64 - by));
}

bool WriteAll(WritableFile& file, const void* data, std::size_t size)
{
    return file.Write(data, size) == size;
}

} // namespace

std::string JournalPathOf(const std::string& archivePath)
{
    std::size_t name = archivePath.size();
    while (name > 0 && !IsSeparator(archivePath[name - 1]))
        --name;
    return archivePath.substr(0, name) + "." + archivePath.substr(name) + "-journal";
}

void JournalChecksum::Mix(std::uint64_t word)
{
    state_ ^= word * 0x9E3779B97F4A7C15ull;
    state_ = Rotate(state_, 29) * 0xBF58476D1CE4E5B9ull;
}

void JournalChecksum::Add(const void* data, std::size_t size)
{
    const auto* in = static_cast<const unsigned char*>(data);
    length_ += size;
    if (tailSize_ > 0) {
        const std::size_t take = std::min(size, sizeof tail_ - tailSize_);
        std::memcpy(tail_ + tailSize_, in, take);
        tailSize_ += take;
        in += take;
        size -= take;
        if (tailSize_ < sizeof tail_)
            return;
        Mix(Get64(tail_));
        tailSize_ = 0;
    }
    for (; size >= 8; in += 8, size -= 8)
        Mix(Get64(in));
    std::memcpy(tail_, in, size);
    tailSize_ = size;
}

void JournalChecksum::AddWord(std::uint64_t word)
{
    unsigned char bytes[8];
    Put64(bytes, word);
    Add(bytes, 8);
}

std::uint64_t JournalChecksum::Value() const
{
    JournalChecksum end = *this;
    std::uint64_t last = 0;
    for (std::size_t k = 0; k < end.tailSize_; ++k)
        last |= std::uint64_t{end.tail_[k]} << (8 * k);
    end.Mix(last ^ (end.length_ << 3));
    std::uint64_t h = end.state_;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

std::uint64_t JournalSize(const std::vector<ByteRange>& ranges)
{
    std::uint64_t size = kHeaderSize + kEndSize;
    for (const auto& range : ranges)
        size += kRangeOverhead + range.size;
    return size;
}

std::optional<std::string> WriteJournal(UpdatableFile& archive, WritableFile& journal, const JournalHeader& header,
                                        const std::vector<ByteRange>& ranges)
{
    unsigned char head[kHeaderSize] = {};
    std::memcpy(head, kMagic, 8);
    Put64(head + 8, kVersion);
    Put64(head + 16, header.identity.volume);
    Put64(head + 24, header.identity.index);
    Put64(head + 32, header.oldSize);
    Put64(head + 40, static_cast<std::uint64_t>(header.oldTime));
    JournalChecksum headSum;
    headSum.Add(head, kHeaderChecked);
    Put64(head + kHeaderChecked, headSum.Value());
    if (!WriteAll(journal, head, sizeof head))
        return std::string("the journal could not be written");
    JournalChecksum chain;
    chain.AddWord(headSum.Value());
    std::vector<unsigned char> buffer(kChunk);
    for (const auto& range : ranges) {
        unsigned char where[16];
        Put64(where, range.offset);
        Put64(where + 8, range.size);
        JournalChecksum sum;
        sum.Add(where, sizeof where);
        if (!WriteAll(journal, where, sizeof where))
            return std::string("the journal could not be written");
        for (std::uint64_t done = 0; done < range.size;) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, range.size - done));
            if (archive.ReadAt(range.offset + done, buffer.data(), step) != step)
                return std::string("the archive could not be read");
            sum.Add(buffer.data(), step);
            if (!WriteAll(journal, buffer.data(), step))
                return std::string("the journal could not be written");
            done += step;
        }
        unsigned char end[8];
        Put64(end, sum.Value());
        chain.AddWord(sum.Value());
        if (!WriteAll(journal, end, sizeof end))
            return std::string("the journal could not be written");
    }
    unsigned char mark[kEndSize];
    std::memcpy(mark, kComplete, 8);
    Put64(mark + 8, ranges.size());
    chain.AddWord(ranges.size());
    Put64(mark + 16, chain.Value());
    if (!WriteAll(journal, mark, sizeof mark))
        return std::string("the journal could not be written");
    return std::nullopt;
}

namespace {

// Walks a journal: checks it whole and, given an archive, writes each range back to it.
std::optional<JournalHeader> WalkJournal(ReadableFile& journal, UpdatableFile* restoreTo, std::string* failure)
{
    unsigned char head[kHeaderSize];
    if (journal.ReadAt(0, head, sizeof head) != sizeof head || std::memcmp(head, kMagic, 8) != 0 ||
        Get64(head + 8) != kVersion)
        return std::nullopt;
    JournalChecksum headSum;
    headSum.Add(head, kHeaderChecked);
    if (headSum.Value() != Get64(head + kHeaderChecked))
        return std::nullopt;
    JournalHeader header;
    header.identity = {Get64(head + 16), Get64(head + 24)};
    header.oldSize = Get64(head + 32);
    header.oldTime = static_cast<std::int64_t>(Get64(head + 40));
    JournalChecksum chain;
    chain.AddWord(headSum.Value());
    const std::uint64_t size = journal.Size();
    std::uint64_t at = kHeaderSize;
    std::uint64_t count = 0;
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        unsigned char where[16];
        if (size - at < kEndSize || journal.ReadAt(at, where, sizeof where) != sizeof where)
            return std::nullopt;
        if (std::memcmp(where, kComplete, 8) == 0) {
            unsigned char last[8];
            if (journal.ReadAt(at + 16, last, 8) != 8 || Get64(where + 8) != count)
                return std::nullopt;
            chain.AddWord(count);
            if (chain.Value() != Get64(last) || at + kEndSize != size)
                return std::nullopt;
            return header;
        }
        const std::uint64_t offset = Get64(where), length = Get64(where + 8);
        if (offset > header.oldSize || length > header.oldSize - offset || length > size - at - kRangeOverhead)
            return std::nullopt;
        JournalChecksum sum;
        sum.Add(where, sizeof where);
        at += sizeof where;
        for (std::uint64_t done = 0; done < length;) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
            if (journal.ReadAt(at + done, buffer.data(), step) != step)
                return std::nullopt;
            if (restoreTo && restoreTo->WriteAt(offset + done, buffer.data(), step) != step) {
                *failure = restoreTo->LastErrorText();
                return std::nullopt;
            }
            sum.Add(buffer.data(), step);
            done += step;
        }
        at += length;
        unsigned char end[8];
        if (journal.ReadAt(at, end, 8) != 8 || Get64(end) != sum.Value())
            return std::nullopt;
        chain.AddWord(sum.Value());
        at += 8;
        ++count;
    }
}

} // namespace

std::optional<JournalHeader> ValidJournal(ReadableFile& journal)
{
    return WalkJournal(journal, nullptr, nullptr);
}

std::optional<std::string> RollBack(UpdatableFile& archive, ReadableFile& journal, const JournalHeader& header)
{
    const auto because = [&](const char* what) {
        const std::string why = archive.LastErrorText();
        return std::string(what) + (why.empty() ? "" : ": " + why);
    };
    if (!archive.SetSize(header.oldSize))
        return because("the archive's size could not be set back");
    std::string failure;
    if (!WalkJournal(journal, &archive, &failure))
        return failure.empty() ? std::string("the journal could not be read") : "the archive could not be written: " + failure;
    if (!archive.SetPreciseModifiedTime(header.oldTime))
        return because("the archive's time could not be set back");
    if (!archive.Flush())
        return because("the archive could not be flushed");
    return std::nullopt;
}

Recovery RecoverArchive(FileSystem& fileSystem, const std::string& archivePath, std::uint32_t waitMilliseconds)
{
    const std::string journalPath = JournalPathOf(archivePath);
    if (!fileSystem.LookUpEntry(journalPath))
        return {};
    auto archive = fileSystem.OpenForUpdate(archivePath);
    if (!archive)
        return {RecoveryOutcome::CannotWrite, fileSystem.LastErrorText()};
    if (archive->LockExclusive(waitMilliseconds) == LockResult::Busy)
        return {RecoveryOutcome::Busy, {}};
    // Under the lock: another program may have rolled it back meanwhile.
    auto journal = fileSystem.OpenForReading(journalPath);
    if (!journal) {
        if (!fileSystem.LookUpEntry(journalPath))
            return {};
        return {RecoveryOutcome::Failed, "the journal cannot be read: " + fileSystem.LastErrorText()};
    }
    const auto header = ValidJournal(*journal);
    Recovery recovery{RecoveryOutcome::Discarded, {}};
    if (header && archive->Identity().value_or(FileIdentity{}) == header->identity) {
        if (auto failed = RollBack(*archive, *journal, *header))
            return {RecoveryOutcome::Failed, *failed};
        recovery.outcome = RecoveryOutcome::RolledBack;
    }
    journal.reset();
    // The removal is what ends the recovery: until it is on disk, another run does it again.
    if (!fileSystem.RemoveFile(journalPath))
        return {RecoveryOutcome::Failed, "the journal cannot be removed: " + fileSystem.LastErrorText()};
    fileSystem.FlushFolderOf(journalPath);
    return recovery;
}

std::optional<std::string> RecoveryProblem(const Recovery& recovery, const std::string& archivePath)
{
    const std::string command = "`qba update --recover " + archivePath + "`";
    switch (recovery.outcome) {
    case RecoveryOutcome::CannotWrite:
        return "an update in place of it was interrupted, and undoing it needs to write the archive (" +
               command + " does)" + (recovery.why.empty() ? "" : ": " + recovery.why);
    case RecoveryOutcome::Busy:
        return std::string("another program is updating it in place; try again when that ends");
    case RecoveryOutcome::Failed:
        return "an update in place of it was interrupted and could not be undone: " + recovery.why + " (" + command +
               " tries again)";
    default:
        return std::nullopt;
    }
}

} // namespace qba
