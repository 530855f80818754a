// Where the data of a repack or an update goes in the new file. Games read their archives by
// sector or patch offsets of their own, so the original's layout is kept: every entry whose
// bytes did not change stays at its offset, and the bytes between entries (gaps, padding, what
// follows the last entry) stay as the original held them. Changed data that fits its old range
// stays there; data that grows and new entries go after the end, aligned as the original's
// entries are. A pure function of the original's records and the layout to write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/ArchiveWriter.h"

namespace qba {

struct PlacementChoices {
    std::optional<std::uint32_t> align; // moved and new data start on multiples of it (a power of two)
    bool compact = false;               // every piece back to back after the tables, as in a new archive
};

// The original archive as the placement sees it.
struct OriginalLayout {
    std::uint64_t tablesEnd = 0;
    std::uint64_t fileSize = 0;
    const std::vector<EntryRecord>* records = nullptr; // all of them, the dropped ones too
};

// Where a piece of the layout may stay: the range of the original that its entries held, and
// whether the piece holds that range's bytes unchanged.
struct PieceHome {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool unchanged = false;
};

// The largest power of two up to 64 KiB that divides the offset of every entry with data, but
// for the entries whose data starts right after the tables (or inside them); 1 when no entry is
// left.
std::uint32_t OriginalAlignment(const std::vector<EntryRecord>& records, std::uint64_t tablesEnd);

// Places the layout's pieces (per piece, its home where it has one) and sets the records'
// offsets and sizes, so that the pieces become the file's data in order (ArchiveLayout). A piece
// stays at its home when that lies after the new tables and it is unchanged, or it is changed,
// no larger, and no other piece's home shares a byte of the range (the rest of it zeros). Every
// other piece goes after the end of the file (or of the kept data past it), aligned. The
// original's bytes fill what no piece takes, but for the ranges of its entries that no piece
// keeps and the bytes that the tables no longer take, which become zeros. A record whose piece
// stays unchanged keeps its offset and size and no piece (pieceOf none). What is wrong when the
// layout does not fit the format; nothing is changed then.
std::optional<std::string> PlaceKeepingLayout(ArchiveLayout& layout,
                                              const std::vector<std::optional<PieceHome>>& homeOf,
                                              const OriginalLayout& original, const PlacementChoices& choices);

} // namespace qba
