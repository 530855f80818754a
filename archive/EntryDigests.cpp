#include "archive/EntryDigests.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace qba {

namespace {

// One read: small enough for the bytes to be hashed while they are still in the cache.
constexpr std::size_t kReadSize = std::size_t{256} << 10;
// Below this many bytes per thread another thread costs more than it gives.
constexpr std::uint64_t kBytesPerThread = std::uint64_t{8} << 20;
constexpr unsigned kMaxThreads = 8;

std::uint64_t EndOf(const DataRange& range)
{
    return range.offset + range.size;
}

// Hashes ranges [begin, end) of the sorted, non-empty ranges into values. A range is opened when
// the read reaches its start and finished when it reaches its end; ranges open together are all
// fed from the same read. The digests are reused, so that hashing allocates nothing per range.
bool HashSlice(ArchiveReader& reader, const std::vector<DataRange>& ranges, std::size_t begin, std::size_t end,
               std::vector<Sha256Value>& values, const Sha256Factory& makeDigest)
{
    struct Open {
        std::size_t index;
        std::unique_ptr<Sha256> digest;
    };
    std::vector<Open> open;
    std::vector<std::unique_ptr<Sha256>> spare;
    std::vector<unsigned char> buffer(kReadSize);
    const std::uint64_t fileSize = reader.FileSize();
    std::uint64_t position = 0;
    std::size_t next = begin;
    while (next < end || !open.empty()) {
        if (open.empty())
            position = std::max(position, ranges[next].offset);
        std::uint64_t readEnd = position + kReadSize;
        while (next < end && ranges[next].offset < readEnd) {
            std::unique_ptr<Sha256> digest;
            if (!spare.empty()) {
                digest = std::move(spare.back());
                spare.pop_back();
            } else if (!(digest = makeDigest())) {
                return false;
            }
            open.push_back({next++, std::move(digest)});
        }
        std::uint64_t furthest = 0;
        for (const Open& o : open)
            furthest = std::max(furthest, EndOf(ranges[o.index]));
        readEnd = std::min(readEnd, furthest);

        const auto length = static_cast<std::size_t>(readEnd - position);
        std::size_t got = 0;
        if (position < fileSize)
            got = reader.ReadData(position, buffer.data(),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(length, fileSize - position)));
        if (got < length)
            std::memset(buffer.data() + got, 0, length - got);

        std::size_t kept = 0;
        for (Open& o : open) {
            const DataRange& range = ranges[o.index];
            const std::uint64_t from = std::max(range.offset, position);
            const std::uint64_t to = std::min(EndOf(range), readEnd);
            if (to > from)
                o.digest->Update(buffer.data() + (from - position), static_cast<std::size_t>(to - from));
            if (EndOf(range) > readEnd) {
                open[kept++] = std::move(o);
                continue;
            }
            values[o.index] = o.digest->Finish();
            if (!o.digest->Restart())
                return false;
            spare.push_back(std::move(o.digest));
        }
        open.resize(kept);
        position = readEnd;
    }
    return true;
}

} // namespace

DistinctRanges RangesOf(const std::vector<EntryRecord>& records, const std::vector<std::size_t>& chosen)
{
    std::vector<std::pair<DataRange, std::size_t>> sorted;
    sorted.reserve(chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k)
        sorted.push_back({{records[chosen[k]].offset, records[chosen[k]].size}, k});
    std::sort(sorted.begin(), sorted.end());
    DistinctRanges distinct;
    distinct.rangeOf.resize(chosen.size());
    for (const auto& [range, k] : sorted) {
        if (distinct.ranges.empty() || distinct.ranges.back() != range) {
            distinct.ranges.push_back(range);
            distinct.bytes += range.size;
        }
        distinct.rangeOf[k] = distinct.ranges.size() - 1;
    }
    return distinct;
}

std::optional<std::vector<Sha256Value>> HashRanges(ArchiveReader& reader, const DistinctRanges& distinct,
                                                   const Sha256Factory& makeDigest, Threads* threads)
{
    const std::vector<DataRange>& ranges = distinct.ranges;
    std::vector<Sha256Value> values(ranges.size());
    // Empty ranges all have the digest of the empty message, and are sorted first.
    std::size_t first = 0;
    while (first < ranges.size() && ranges[first].size == 0)
        ++first;
    if (first > 0) {
        const auto digest = makeDigest();
        if (!digest)
            return std::nullopt;
        std::fill(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(first), digest->Finish());
    }

    // Slices of about equal bytes, each a run of ranges in offset order.
    unsigned count = 1;
    if (threads)
        count = static_cast<unsigned>(std::min<std::uint64_t>(
            {threads->ProcessorCount(), kMaxThreads, distinct.bytes / kBytesPerThread}));
    count = std::max(count, 1u);
    std::vector<std::size_t> bounds{first};
    std::uint64_t done = 0;
    for (std::size_t i = first; i < ranges.size() && bounds.size() < count; ++i) {
        done += ranges[i].size;
        if (done * count >= distinct.bytes * bounds.size())
            bounds.push_back(i + 1);
    }
    bounds.push_back(ranges.size());

    std::atomic<bool> failed{false};
    auto hash = [&](std::size_t slice) {
        if (!HashSlice(reader, ranges, bounds[slice], bounds[slice + 1], values, makeDigest))
            failed = true;
    };
    std::vector<std::unique_ptr<Thread>> started;
    std::vector<std::size_t> here{0};
    for (std::size_t slice = 1; slice + 1 < bounds.size(); ++slice) {
        auto thread = threads->Start([&hash, slice] { hash(slice); });
        if (thread)
            started.push_back(std::move(thread));
        else
            here.push_back(slice);
    }
    for (std::size_t slice : here)
        hash(slice);
    started.clear();
    if (failed)
        return std::nullopt;
    return values;
}

} // namespace qba
