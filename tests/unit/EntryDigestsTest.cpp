// The entries' digests: each equals the digest of the entry's bytes as extraction reads them,
// however the ranges share, nest, overlap or run past the end; and the archive is read once.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "archive/EntryDigests.h"
#include "platform/Sha256Digest.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/MemoryFileSystem.h"

namespace qba::test {
namespace {

// The archive of these records, its data placed at `dataAt`; the records' offsets count from
// the start of the data.
struct Layout {
    const char* what;
    std::size_t dataSize;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges; // offset from the data, size
    std::uint32_t pastEnd = 0; // the file ends this many bytes before the data does
};

std::string NameOf(std::size_t i)
{
    std::string name = "e";
    name += std::to_string(i);
    return name;
}

std::string Build(const Layout& layout)
{
    ArchiveBuilder builder;
    for (std::size_t i = 0; i < layout.ranges.size(); ++i)
        builder.Raw({0, 0, layout.ranges[i].second, 0, builder.Name(NameOf(i))});
    const auto dataAt = static_cast<std::uint32_t>(builder.TablesEnd());
    ArchiveBuilder real;
    for (std::size_t i = 0; i < layout.ranges.size(); ++i)
        real.Raw({0, 0, layout.ranges[i].second, dataAt + layout.ranges[i].first,
                  real.Name(NameOf(i))});
    real.Place(dataAt, PatternBytes(layout.dataSize, static_cast<unsigned>(layout.ranges.size())));
    std::string bytes = real.Bytes();
    bytes.resize(bytes.size() - layout.pastEnd);
    return bytes;
}

struct Opened {
    MemoryFileSystem fileSystem;
    ArchiveReader reader{fileSystem};
    MemoryReadableFile* file = nullptr;
};

void Open(Opened& opened, const std::string& bytes)
{
    opened.fileSystem.AddFile("a.qba", bytes);
    ASSERT_TRUE(opened.reader.Open("a.qba"));
    ASSERT_TRUE(opened.reader.ReadHeader() && opened.reader.ReadNames() && opened.reader.ReadEntryTable());
    opened.file = dynamic_cast<MemoryReadableFile*>(opened.reader.File());
    ASSERT_NE(opened.file, nullptr);
}

std::vector<std::size_t> All(const ArchiveReader& reader)
{
    std::vector<std::size_t> all(reader.Records().size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
}

TEST(EntryDigests, EachIsTheDigestOfTheEntrysBytesHoweverRangesMeet)
{
    constexpr std::uint32_t kMiB = 1u << 20;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> large;
    for (std::uint32_t i = 0; i < 24; ++i)
        large.push_back({i * kMiB, kMiB}); // back to back: several slices on threads
    for (std::uint32_t i = 0; i < 6; ++i)
        large.push_back({i * 3 * kMiB + 777, 2 * kMiB + 5}); // overlapping them, across reads
    large.push_back({0, 24 * kMiB});
    const Layout layouts[] = {
        {"back to back", 300, {{0, 100}, {100, 100}, {200, 100}}},
        {"one range shared, and an empty entry", 50, {{0, 50}, {0, 50}, {0, 0}, {0, 50}, {10, 0}}},
        {"nested", 1000, {{0, 1000}, {100, 200}, {150, 10}, {900, 100}}},
        {"overlapping at different offsets, longer than a read", 700000,
         {{0, 600000}, {1, 600000}, {99999, 600001}, {300000, 10}}},
        {"gaps of every width", 900000, {{0, 10}, {20, 10}, {400000, 10}, {899990, 10}}},
        {"past the end of the file", 1000, {{0, 1000}, {900, 100}, {990, 10}}, 50},
        {"wholly past the end", 1000, {{0, 100}, {980, 20}}, 30},
        {"large enough for threads", 24 * kMiB, large},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        for (Threads* threads : {static_cast<Threads*>(nullptr), &PlatformThreads()}) {
            Opened opened;
            Open(opened, Build(layout));
            const std::vector<std::size_t> chosen = All(opened.reader);
            const DistinctRanges distinct = RangesOf(opened.reader.Records(), chosen);
            const auto values = HashRanges(opened.reader, distinct, MakeSha256, threads);
            ASSERT_TRUE(values);
            ASSERT_EQ(values->size(), distinct.ranges.size());
            for (std::size_t k = 0; k < chosen.size(); ++k) {
                const EntryRecord& record = opened.reader.Records()[chosen[k]];
                std::uint32_t delivered = 0;
                const auto data = opened.reader.ReadEntryData(record, delivered);
                auto expected = MakeSha256();
                expected->Update(data.data(), data.size());
                EXPECT_EQ((*values)[distinct.rangeOf[k]], expected->Finish()) << "entry " << k;
            }
        }
    }
}

TEST(EntryDigests, SharedRangesAreReadAndCountedOnce)
{
    // 4,000 entries over one 4 MiB range: one range of 4 MiB to hash, read once.
    {
        Layout shared{"shared", 4u << 20, {}};
        shared.ranges.assign(4000, {0, 4u << 20});
        Opened opened;
        Open(opened, Build(shared));
        const DistinctRanges distinct = RangesOf(opened.reader.Records(), All(opened.reader));
        EXPECT_EQ(distinct.ranges.size(), 1u);
        EXPECT_EQ(distinct.bytes, 4u << 20);
        opened.file->bytesRead = 0;
        ASSERT_TRUE(HashRanges(opened.reader, distinct, MakeSha256, &PlatformThreads()));
        EXPECT_EQ(opened.file->bytesRead, 4u << 20);
    }
    // 2,000 small entries back to back, one run: one read, not one per entry.
    {
        Layout run{"run", 2000 * 50, {}};
        for (std::uint32_t i = 0; i < 2000; ++i)
            run.ranges.push_back({i * 50, 50});
        Opened opened;
        Open(opened, Build(run));
        const DistinctRanges distinct = RangesOf(opened.reader.Records(), All(opened.reader));
        opened.file->calls = 0;
        ASSERT_TRUE(HashRanges(opened.reader, distinct, MakeSha256, nullptr));
        EXPECT_EQ(opened.file->calls, 1u);
    }
    // Ranges overlapping at different offsets cost their bytes each, which the caller weighs.
    {
        Layout overlapping{"overlapping", 3000, {{0, 2000}, {500, 2000}, {1000, 2000}, {1000, 2000}}};
        Opened opened;
        Open(opened, Build(overlapping));
        EXPECT_EQ(RangesOf(opened.reader.Records(), All(opened.reader)).bytes, 6000u);
    }
}

} // namespace
} // namespace qba::test
