// update and pack --like through the real binary on an archive laid out as games lay them out:
// data on 2048-byte boundaries, bytes of their own in the gaps and after the last entry. What
// did not change stays where it was, byte for byte; what grew or is new goes to the aligned end.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/QbaProcess.h"
#include "tests/support/ArchiveBuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

struct Record {
    std::uint32_t firstWord, secondWord, size, offset, nameIndex;
};

std::uint32_t U32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(k)));
    return value;
}

// The records of an archive, read as its format says.
std::vector<Record> RecordsOf(const std::string& bytes)
{
    const std::uint32_t count = U32(bytes, 0);
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < count; ++i)
        at += 2 + (static_cast<unsigned char>(bytes.at(at)) | static_cast<unsigned char>(bytes.at(at + 1)) << 8);
    std::vector<Record> records;
    for (std::uint32_t i = 0; i < count; ++i, at += 20)
        records.push_back({U32(bytes, at), U32(bytes, at + 4), U32(bytes, at + 8), U32(bytes, at + 12),
                           U32(bytes, at + 16)});
    return records;
}

std::string DataOf(const std::string& bytes, const Record& record)
{
    return bytes.substr(record.offset, record.size);
}

constexpr std::uint32_t kA = 2048, kB = 4096, kC = 6144, kTrailer = 8192;

// A.bin, B.bin and C.bin on 2048-byte boundaries, noise in the gaps, a trailer after C.
std::string GameArchive()
{
    ArchiveBuilder b;
    b.Raw({7, 8, 1000, kA, b.Name("A.bin")});
    b.Raw({9, 10, 1500, kB, b.Name("B.bin")});
    b.Raw({11, 12, 100, kC, b.Name("C.bin")});
    b.Place(b.TablesEnd(), PatternBytes(kA - b.TablesEnd(), 1));
    b.Place(kA, PatternBytes(kB - kA, 2)); // A's 1,000 bytes, then the gap up to B
    b.Place(kB, PatternBytes(kC - kB, 3));
    b.Place(kC, PatternBytes(kTrailer - kC, 4));
    b.Place(kTrailer, "TRAILER");
    return b.Bytes();
}

using LayoutKept = QbaCommand;

TEST_F(LayoutKept, WhatDidNotChangeStaysWhereItWas)
{
    const std::string original = GameArchive();
    const auto before = RecordsOf(original);
    const std::string a = DataOf(original, before[0]);
    const std::uint64_t tablesEnd = 8 + 3 * 7 + 3 * 20;
    struct Case {
        const char* what;
        std::string newA;                   // the bytes of A.bin given to update ("" : A.bin not named)
        std::vector<std::string> extra;     // further arguments
        std::uint32_t offsetA;              // where A.bin's data is then
        std::vector<std::uint32_t> others; // where B.bin and C.bin's (and a new entry's) data are then
        const char* summary;               // the counts of the summary line
    };
    const std::string grown = PatternBytes(1200, 9);
    const Case cases[] = {
        {"the same bytes", a, {}, kA, {kB, kC}, "3 kept, 0 changed, 0 added, 0 dropped, 0 moved"},
        {"changed, the same size", PatternBytes(1000, 9), {}, kA, {kB, kC}, "1 changed, 0 added, 0 dropped, 0 moved"},
        {"changed, smaller", "short", {}, kA, {kB, kC}, "1 changed, 0 added, 0 dropped, 0 moved"},
        {"grown: to the aligned end", grown, {}, 10240, {kB, kC}, "1 changed, 0 added, 0 dropped, 1 moved"},
        {"grown, --align 16", grown, {"--align", "16"}, 8208, {kB, kC}, "1 moved"},
        {"a new entry, at the aligned end", "", {"new.txt"}, kA, {kB, kC, 10240}, "0 changed, 1 added"},
        {"--compact: back to back", grown, {"--compact"}, 8 + 3 * 7 + 3 * 20, {
             static_cast<std::uint32_t>(tablesEnd + 1200), static_cast<std::uint32_t>(tablesEnd + 2700)}, "3 moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Temp() / "m");
        fs::create_directories(Temp() / "m");
        WriteBytesToFile((Temp() / "game.qba").string(), original);
        std::vector<std::string> args = {"update", "game.qba", "-C", "m"};
        if (!c.newA.empty()) {
            WriteFile(Temp() / "m/A.bin", c.newA);
            args.push_back("A.bin");
        }
        WriteFile(Temp() / "m/new.txt", "new");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result result = Run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find(c.summary), std::string::npos) << result.err;
        const std::string after = ReadAll(Temp() / "game.qba");
        if (c.newA == a)
            EXPECT_TRUE(after == original) << "an update that changes nothing is the archive itself";
        const auto records = RecordsOf(after);
        ASSERT_EQ(records.size(), 3 + (c.others.size() > 2 ? 1u : 0u));
        EXPECT_EQ(records[0].offset, c.offsetA);
        EXPECT_EQ(DataOf(after, records[0]), c.newA.empty() ? a : c.newA);
        for (std::size_t k = 0; k < c.others.size(); ++k)
            EXPECT_EQ(records[k + 1].offset, c.others[k]) << k;
        EXPECT_EQ(DataOf(after, records[1]), DataOf(original, before[1]));
        EXPECT_EQ(DataOf(after, records[2]), DataOf(original, before[2]));
        // The unknown words are the original's.
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(records[k].firstWord, before[k].firstWord);
        if (c.extra.empty() || c.extra[0] == "new.txt") {
            // Everything but A's range and what was appended is the original, gaps and trailer too.
            const std::size_t tables = c.others.size() > 2 ? tablesEnd + 2 + 7 + 20 : tablesEnd;
            const std::uint32_t oldEnd = kA + (c.newA.size() <= 1000 && !c.newA.empty() ? static_cast<std::uint32_t>(c.newA.size()) : 0u);
            EXPECT_EQ(after.substr(tables, kA - tables), original.substr(tables, kA - tables));
            EXPECT_EQ(after.substr(kA + 1000, original.size() - kA - 1000),
                      original.substr(kA + 1000, original.size() - kA - 1000));
            if (!c.newA.empty() && c.newA.size() != 1000)
                EXPECT_EQ(after.substr(oldEnd, kA + 1000 - oldEnd), std::string(kA + 1000 - oldEnd, '\0'))
                    << "the freed bytes are zeros";
        }
    }
}

} // namespace
