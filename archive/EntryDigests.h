// The SHA-256 of entries' data as extraction writes it (bytes past the archive's end are zeros).
// Each distinct (offset, size) range is hashed once however many entries share it; the ranges are
// read in offset order, a run of back-to-back ranges in one read and the bytes of ranges that
// overlap once for all of them; large work is split between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "archive/ArchiveReader.h"
#include "interfaces/Digest.h"
#include "interfaces/Threads.h"

namespace qba {

struct DataRange {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    auto operator<=>(const DataRange&) const = default;
};

// The distinct ranges of some records, in offset order, and which of them each record has.
struct DistinctRanges {
    std::vector<DataRange> ranges;
    std::vector<std::size_t> rangeOf; // one per chosen record, in the order of `chosen`
    std::uint64_t bytes = 0;          // the ranges' sizes added up: what hashing them takes
};

DistinctRanges RangesOf(const std::vector<EntryRecord>& records, const std::vector<std::size_t>& chosen);

// The digest of each range of `distinct`, in its order; nothing when the factory gives no digest.
// `threads` may be null: all on the caller's thread. The reader's tables must have been read.
std::optional<std::vector<Sha256Value>> HashRanges(ArchiveReader& reader, const DistinctRanges& distinct,
                                                   const Sha256Factory& makeDigest, Threads* threads);

} // namespace qba
