// The undo journal of an update in place: before the first byte of an archive is overwritten, the
// bytes that will be are saved beside it in ".NAME-journal", so that whatever a crash or a power
// loss leaves of the archive can be put back as it was.
//
// Layout (little-endian):
//   56 bytes   "QBA-UNDO", u32 version 1, u32 0, u64 volume and u64 index of the archive, u64 its
//              size and i64 its time of change before the update, u64 checksum of these 48 bytes
//   per range  u64 offset, u64 length, the archive's old bytes there, u64 checksum of the three
//   the end    "COMPLETE", u64 number of ranges, u64 checksum of the checksums before it
// A journal is valid only whole: with its complete mark, every checksum right and nothing after
// the mark. The update overwrites nothing before such a journal and its folder are flushed, so
// a journal that is not valid means the archive was not touched yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/FileSystem.h"

namespace qba {

// How long a reader waits for another program's update in place to end, and an update for
// the archive's readers to let it go.
inline constexpr std::uint32_t kArchiveLockWaitMilliseconds = 60000;

// ".NAME-journal" in the archive's folder.
std::string JournalPathOf(const std::string& archivePath);

// A fast 64-bit checksum that tells a torn or partly written range from a whole one.
class JournalChecksum {
public:
    void Add(const void* data, std::size_t size);
    void AddWord(std::uint64_t word);
    std::uint64_t Value() const;

private:
    void Mix(std::uint64_t word);
    std::uint64_t state_ = 0x243F6A8885A308D3ull;
    std::uint64_t length_ = 0;
    unsigned char tail_[8] = {};
    std::size_t tailSize_ = 0;
};

// The archive before the update.
struct JournalHeader {
    FileIdentity identity;
    std::uint64_t oldSize = 0;
    std::int64_t oldTime = 0; // UpdatableFile::PreciseModifiedTime
};

// A range of the archive that the update will overwrite.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The journal's size for these ranges.
std::uint64_t JournalSize(const std::vector<ByteRange>& ranges);

// Writes the whole journal of `ranges` (sorted, apart, within the old size) into `journal`, the
// old bytes read from `archive`; what went wrong, or nothing. Not flushed.
std::optional<std::string> WriteJournal(UpdatableFile& archive, WritableFile& journal, const JournalHeader& header,
                                        const std::vector<ByteRange>& ranges);

// What a valid journal says; nothing for one that is not valid (incomplete, torn, another format).
std::optional<JournalHeader> ValidJournal(ReadableFile& journal);

// Puts a valid journal's bytes back: the old size, the ranges and the time, then flushes. What
// went wrong, or nothing. Running it twice does no harm.
std::optional<std::string> RollBack(UpdatableFile& archive, ReadableFile& journal, const JournalHeader& header);

enum class RecoveryOutcome {
    NoJournal,   // nothing to do
    RolledBack,  // the archive is as it was before the interrupted update
    Discarded,   // the journal was incomplete or of another file: removed, the archive left alone
    CannotWrite, // a journal waits, and the archive cannot be opened for writing
    Busy,        // another program holds the archive's lock
    Failed,      // the rollback failed part way: the journal stays for another try
};

struct Recovery {
    RecoveryOutcome outcome = RecoveryOutcome::NoJournal;
    std::string why; // the system's words, for CannotWrite and Failed
};

// Rolls back the update in place that a journal beside the archive tells of, under the
// archive's exclusive lock, and removes the journal.
Recovery RecoverArchive(FileSystem& fileSystem, const std::string& archivePath,
                        std::uint32_t waitMilliseconds = kArchiveLockWaitMilliseconds);

// The words for a recovery that leaves the archive unreadable for now; nothing for the rest.
std::optional<std::string> RecoveryProblem(const Recovery& recovery, const std::string& archivePath);

} // namespace qba
