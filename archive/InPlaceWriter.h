// An update written into the archive itself: only the bytes that differ from the old archive are
// written (the changed tables, data that changed where it lies, data after the old end), under
// the archive's exclusive lock and after an undo journal of every byte it overwrites
// (ArchiveJournal.h) is on disk. Any failure once the first byte is overwritten rolls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveJournal.h"
#include "archive/ArchiveWriter.h"

namespace qba {

// One write of the update: the piece's bytes, or (without a piece) the new tables' bytes from
// the same offset.
struct InPlaceWrite {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::optional<std::size_t> piece;
};

struct InPlacePlan {
    std::string tables;                // the new header and tables
    std::vector<InPlaceWrite> writes;  // those past the old end first: they may read old bytes
    std::vector<ByteRange> overwritten; // what the journal saves: overwritten or cut off
    std::uint64_t oldSize = 0;
    std::uint64_t newSize = 0;
    std::uint64_t oldTablesChecksum = 0; // of the old tables as planned from, to see them unchanged
    std::uint64_t oldTablesSize = 0;
    // Why the update cannot be written in place (the copy then), or nothing.
    std::optional<std::string> whyNot;

    std::uint64_t BytesWritten() const;
    std::uint64_t JournalBytes() const { return JournalSize(overwritten); }
    // The room it takes beyond the old archive: the journal, and what the archive grows by.
    std::uint64_t SpaceNeeded() const { return JournalBytes() + (newSize > oldSize ? newSize - oldSize : 0); }
};

// Plans a placed layout (pieces back to back after the tables) over the archive it was planned
// from, whose tables end at `oldTablesEnd`.
InPlacePlan PlanInPlace(const ArchiveLayout& layout, ReadableFile& archive, std::uint64_t oldTablesEnd);

enum class InPlaceStatus {
    Written,
    NotInPlace,  // nothing was touched: the copy must do it (reason says why)
    Interrupted, // rolled back
    Failed,      // rolled back, or (rolledBack false) the journal waits for the next open
};

struct InPlaceResult {
    InPlaceStatus status = InPlaceStatus::Written;
    std::string where;
    std::string reason;
    bool rolledBack = true;
    std::optional<std::string> warning; // written, with something the user must know
};

// Writes `plan` into the archive at `archivePath`, which must be the file planned from (the same
// identity, size and tables); `files` opens the pieces' files. The archive must not be open for
// reading in this process (its lock would keep the update's out).
InPlaceResult WriteInPlace(FileSystem& fileSystem, const std::string& archivePath, const ArchiveLayout& layout,
                           const InPlacePlan& plan, std::optional<FileIdentity> identity, PieceFiles* files,
                           WriteProgress& progress);

} // namespace qba
