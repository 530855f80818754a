// The archive reader on archives built in the test: the layout, the refusals decided from the
// counts and the file size, data past the end of the file, offsets beyond 2 GiB, and a file
// that reads badly (short reads, failures on demand, cuts at every length).
#include "archive/ArchiveReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/FixtureSet.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/TempFolder.h"

// The largest single allocation since the last reset, to show that a count from the file does
// not turn into a request for memory that the file cannot back.
static std::atomic<std::size_t> largestAllocation{0};

void* operator new(std::size_t size)
{
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {}
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Out of line, so that the compiler does not see free() meet a pointer from new and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace qba {
namespace {

using test::ArchiveBuilder;
using test::MemoryFileSystem;
using test::PatternBytes;
using test::RawRecord;
using test::Truncate;

// A file that behaves as badly as the interface allows and worse: it may deliver fewer bytes
// than asked, and may fail from a given read on. It notes every read and whether any asked for
// bytes past the size it reported.
class UnpleasantFile : public ReadableFile {
public:
    struct Options {
        std::size_t maxChunk = 0;                // 0: no limit per call
        std::optional<std::size_t> failFromCall; // this call (0-based) and every later one deliver nothing
    };

    UnpleasantFile(std::string bytes, Options options) : bytes_(std::move(bytes)), options_(options) {}

    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        const std::size_t call = calls++;
        bytesAsked += size;
        if (size > 0 && offset + size > bytes_.size())
            askedPastEnd = true;
        if (options_.failFromCall && call >= *options_.failFromCall)
            return 0;
        if (offset >= bytes_.size())
            return 0;
        std::size_t count = std::min<std::uint64_t>(size, bytes_.size() - offset);
        if (options_.maxChunk)
            count = std::min(count, options_.maxChunk);
        std::memcpy(buffer, bytes_.data() + offset, count);
        return count;
    }
    std::uint64_t Size() const override { return bytes_.size(); }

    std::size_t calls = 0;
    std::uint64_t bytesAsked = 0;
    bool askedPastEnd = false;

private:
    std::string bytes_;
    Options options_;
};

// A file system holding one UnpleasantFile; the test keeps a pointer to look at it.
class OneFileSystem : public MemoryFileSystem {
public:
    OneFileSystem(std::string bytes, UnpleasantFile::Options options = {})
        : bytes_(std::move(bytes)), options_(options)
    {}

    std::unique_ptr<ReadableFile> OpenForReading(const std::string&) override
    {
        auto file = std::make_unique<UnpleasantFile>(bytes_, options_);
        last = file.get();
        return file;
    }

    UnpleasantFile* last = nullptr;

private:
    std::string bytes_;
    UnpleasantFile::Options options_;
};

// Which reading steps succeed for an archive.
struct Steps {
    bool header = false;
    bool names = false;
    bool table = false;
    bool operator==(const Steps&) const = default;
};

Steps ReadTables(ArchiveReader& reader)
{
    Steps steps;
    steps.header = reader.ReadHeader();
    steps.names = steps.header && reader.ReadNames();
    steps.table = steps.names && reader.ReadEntryTable();
    return steps;
}

std::string Entry(ArchiveReader& reader, const EntryRecord& record, std::uint32_t& delivered)
{
    const auto data = reader.ReadEntryData(record, delivered);
    return std::string(data.begin(), data.end());
}

bool SameRecords(const std::vector<EntryRecord>& read, const std::vector<RawRecord>& written)
{
    return std::equal(read.begin(), read.end(), written.begin(), written.end(),
                      [](const EntryRecord& a, const RawRecord& b) {
                          return a.firstWord == b.firstWord && a.secondWord == b.secondWord &&
                                 a.size == b.size && a.offset == b.offset && a.nameIndex == b.nameIndex;
                      });
}

// The bytes of [offset, offset + size) of `file`, zero where the file has none.
std::string Expected(const std::string& file, std::uint64_t offset, std::uint64_t size)
{
    std::string out(size, '\0');
    if (offset < file.size()) {
        const auto count = std::min<std::uint64_t>(size, file.size() - offset);
        out.replace(0, count, file.substr(offset, count));
    }
    return out;
}

std::string Header(std::uint32_t first, std::uint32_t second)
{
    std::string out;
    test::PutU32(out, first);
    test::PutU32(out, second);
    return out;
}

// Three entries with a name of length 0, a shared name, data out of order with a gap, and noise
// in the unused words: the archive that the sweeps below cut and spoil.
ArchiveBuilder SampleArchive()
{
    ArchiveBuilder b;
    const auto a = b.Name("A");
    const auto empty = b.Name("");
    b.Name("dir\\sub/leaf.txt");
    b.Record(a, PatternBytes(40, 1), 0xDEADBEEF, 7);
    b.Record(empty, PatternBytes(3, 2));
    b.Record(a, PatternBytes(25, 3), 1, 0xFFFFFFFF);
    b.PlacementOrder({2, 0, 1}).GapBetweenData(5);
    return b;
}

TEST(ArchiveReaderTest, TablesAreReadOrRefusedFromCountsAndFileSize)
{
    ArchiveBuilder twoNames;
    twoNames.File("one", "1");
    twoNames.File("two", "22");
    const std::string valid = twoNames.Bytes();
    ArchiveBuilder longName;
    longName.File("x", "x");
    longName.Name("claims-more", 0xFFFF);
    longName.Raw({});
    // N names of length 0 and N records fit exactly in 8 + 22 N bytes.
    const std::string tightFit = Header(3, 3) + std::string(6 + 60, '\0');
    // The header's bound holds (52 bytes for two entries), but after a first name of 3 bytes the
    // second name's length bytes and the table no longer fit.
    std::string firstNameLeavesTooLittle = Header(2, 2);
    test::PutU16(firstNameLeavesTooLittle, 3);
    firstNameLeavesTooLittle += "abc" + std::string(39, '\0');

    using R = RefusalReason;
    struct Refused {
        R reason;
        std::uint64_t offset;
        std::uint64_t needed;
        std::uint32_t nameIndex;
    };
    struct Case {
        const char* what;
        std::string bytes;
        Steps steps;
        std::optional<Refused> refusal;
    } cases[] = {
        {"empty file", "", {}, Refused{R::ShorterThanHeader, 0, 8, 0}},
        {"shorter than the header", Header(1, 1).substr(0, 7), {}, Refused{R::ShorterThanHeader, 0, 8, 0}},
        {"counts differ", Header(1, 2) + valid.substr(8), {}, Refused{R::CountsDiffer, 0, 0, 0}},
        {"counts differ in the high byte",
         Header(0x01000001, 1) + valid.substr(8),
         {},
         Refused{R::CountsDiffer, 0, 0, 0}},
        {"counts of zero: an archive without entries", Header(0, 0), {true, true, true}, std::nullopt},
        {"counts of zero and trailing bytes", Header(0, 0) + "junk", {true, true, true}, std::nullopt},
        {"count of 2^32 - 1 in a small file",
         Header(0xFFFFFFFF, 0xFFFFFFFF) + valid.substr(8),
         {},
         Refused{R::CountTooLarge, 0, 0xFFFFFFFFull * 22, 0}},
        {"count one more than the file can hold",
         Header(4, 4) + std::string(6 + 60 + 21, '\0'),
         {},
         Refused{R::CountTooLarge, 0, 88, 0}},
        {"count that exactly fits", tightFit, {true, true, true}, std::nullopt},
        {"name runs past the end",
         longName.Bytes(),
         {true, false, false},
         Refused{R::NamePastEnd, 11, 2 + 0xFFFF, 1}},
        {"a name leaves too little for the names after it and the table",
         firstNameLeavesTooLittle,
         {true, false, false},
         Refused{R::TablesPastEnd, 13, 2 + 40, 0}},
        {"the last name leaves too little for the table",
         Truncate(valid, twoNames.TablesEnd() - 1),
         {true, false, false},
         Refused{R::TablePastEnd, 18, 40, 0}},
        {"valid", valid, {true, true, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OneFileSystem fs(c.bytes);
        ArchiveReader reader(fs);
        ASSERT_TRUE(reader.Open("a.qba"));
        EXPECT_EQ(ReadTables(reader), c.steps);
        EXPECT_FALSE(fs.last->askedPastEnd);
        if (c.steps.table) {
            EXPECT_EQ(reader.Records().size(), reader.Count());
        }
        ASSERT_EQ(reader.Refusal().has_value(), c.refusal.has_value());
        if (!c.refusal)
            continue;
        const ArchiveRefusal& refusal = *reader.Refusal();
        EXPECT_EQ(refusal.reason, c.refusal->reason);
        EXPECT_EQ(refusal.offset, c.refusal->offset);
        EXPECT_EQ(refusal.needed, c.refusal->needed);
        EXPECT_EQ(refusal.nameIndex, c.refusal->nameIndex);
        EXPECT_EQ(refusal.fileSize, c.bytes.size());
        EXPECT_EQ(reader.TablesEnd(), 0u) << "no tables end for a refused archive";
    }
}

TEST(ArchiveReaderTest, EachRefusalReadsAsItsReasonWithItsFigures)
{
    using R = RefusalReason;
    const struct {
        ArchiveRefusal refusal;
        const char* text;
    } cases[] = {
        {{R::ShorterThanHeader, 0, 5, 0, 0, 0, 8}, "the file (5 bytes) is shorter than the 8-byte header"},
        {{R::CountsDiffer, 0, 100, 1, 2, 0, 0}, "its counts differ (1 and 2)"},
        {{R::CountTooLarge, 0, 72, 4294967295u, 4294967295u, 0, 0},
         "its count of 4,294,967,295 entries cannot fit in the file (72 bytes): each takes at least 22 "
         "bytes"},
        {{R::NamePastEnd, 11, 65, 2, 2, 1, 65537},
         "name 2 at offset 11 (65,537 bytes) runs past the end of the file (65 bytes)"},
        {{R::TablesPastEnd, 13, 52, 2, 2, 0, 42},
         "the names after name 1 and the entry table need at least 42 bytes from offset 13, past the end of "
         "the file (52 bytes)"},
        {{R::TablePastEnd, 1234, 1200, 2, 2, 0, 40},
         "the entry table at offset 1,234 (40 bytes) runs past the end of the file (1,200 bytes)"},
        {{R::ReadFailed, 1048576, 2000000, 9, 9, 0, 0}, "reading the file failed at offset 1,048,576"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RefusalText(c.refusal), std::string("not a supported QBA archive: ") + c.text);
    EXPECT_EQ(GroupedNumber(0), "0");
    EXPECT_EQ(GroupedNumber(999), "999");
    EXPECT_EQ(GroupedNumber(1000), "1,000");
    EXPECT_EQ(GroupedNumber(18446744073709551615ull), "18,446,744,073,709,551,615");
}

TEST(ArchiveReaderTest, UnequalCountsStopAfterTheHeader)
{
    OneFileSystem fs(Header(1, 2) + std::string(100, 'x'));
    ArchiveReader reader(fs);
    ASSERT_TRUE(reader.Open("a.qba"));
    EXPECT_FALSE(reader.ReadHeader());
    EXPECT_EQ(reader.Header().firstCount, 1u);
    EXPECT_EQ(reader.Header().secondCount, 2u);
    EXPECT_EQ(fs.last->bytesAsked, 8u);
    // A refused archive cannot be read on by mistake.
    EXPECT_FALSE(reader.ReadNames());
    EXPECT_FALSE(reader.ReadEntryTable());
    EXPECT_EQ(fs.last->bytesAsked, 8u);
}

TEST(ArchiveReaderTest, NamesAndRecordsFollowOneAnother)
{
    // Counts 2 and 2, the names "A" and "B\C": the table starts at 8 + (2 + 1) + (2 + 3) = 16.
    std::string bytes = Header(2, 2);
    test::PutU16(bytes, 1);
    bytes += "A";
    test::PutU16(bytes, 3);
    bytes += "B\\C";
    ASSERT_EQ(bytes.size(), 16u);
    for (std::uint32_t word : {0xAAAAAAAAu, 0xBBBBBBBBu, 3u, 56u, 1u, 9u, 0u, 8u, 59u, 0u})
        test::PutU32(bytes, word);
    bytes += "xyzAB";
    MemoryFileSystem fs;
    fs.AddFile("a.qba", bytes);
    ArchiveReader reader(fs);
    ASSERT_TRUE(reader.Open("a.qba"));
    ASSERT_EQ(ReadTables(reader), (Steps{true, true, true}));
    EXPECT_EQ(reader.Names(), (std::vector<std::string>{"A", "B\\C"}));
    ASSERT_EQ(reader.Records().size(), 2u);
    EXPECT_EQ(reader.TablesEnd(), 16u + 40u);
    const auto& first = reader.Records()[0];
    EXPECT_EQ(first.firstWord, 0xAAAAAAAAu);
    EXPECT_EQ(first.secondWord, 0xBBBBBBBBu);
    EXPECT_EQ(first.size, 3u);
    EXPECT_EQ(first.offset, 56u);
    EXPECT_EQ(*reader.NameOf(first), "B\\C");
    EXPECT_EQ(*reader.NameOf(reader.Records()[1]), "A");
    std::uint32_t delivered = 0;
    EXPECT_EQ(Entry(reader, first, delivered), "xyz");
    EXPECT_EQ(delivered, 3u);
    EXPECT_EQ(Entry(reader, reader.Records()[1], delivered), std::string("AB") + std::string(6, '\0'));
    EXPECT_EQ(delivered, 2u);
}

TEST(ArchiveReaderTest, EmptyNamesDuplicatesAndUnsortedDataReadInTableOrder)
{
    const ArchiveBuilder b = SampleArchive();
    const std::string bytes = b.Bytes();
    MemoryFileSystem fs;
    fs.AddFile("a.qba", bytes);
    ArchiveReader reader(fs);
    ASSERT_TRUE(reader.Open("a.qba"));
    ASSERT_EQ(ReadTables(reader), (Steps{true, true, true}));
    EXPECT_EQ(reader.Names(), b.Names());
    EXPECT_TRUE(SameRecords(reader.Records(), b.Records()));
    const std::string expected[] = {PatternBytes(40, 1), PatternBytes(3, 2), PatternBytes(25, 3)};
    const std::string expectedNames[] = {"A", "", "A"};
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint32_t delivered = 0;
        EXPECT_EQ(Entry(reader, reader.Records()[i], delivered), expected[i]);
        EXPECT_EQ(delivered, expected[i].size());
        EXPECT_EQ(*reader.NameOf(reader.Records()[i]), expectedNames[i]);
    }
}

TEST(ArchiveReaderTest, EntryDataPastTheEndIsZeroAndCountedAsMissing)
{
    const std::string head = test::BuildArchive({{"data", "0123456789"}});
    const auto size = static_cast<std::uint32_t>(head.size());
    const auto dataAt = size - 10;

    struct Case {
        const char* what;
        std::uint32_t size;
        std::uint32_t offset;
        std::uint32_t inFile;
    } cases[] = {
        {"size 0", 0, dataAt, 0},
        {"inside the file", 4, dataAt + 2, 4},
        {"ends exactly at the end", 10, dataAt, 10},
        {"runs past the end", 25, dataAt + 5, 5},
        {"starts at the end", 7, size, 0},
        {"starts past the end", 7, size + 100, 0},
        {"starts at 2^32 - 1", 0xFFFFFFFF, 0xFFFFFFFF, 0},
        {"size 2^32 - 1 from the data", 0xFFFFFFFF, dataAt, 10},
    };
    MemoryFileSystem fs;
    fs.AddFile("a.qba", head);
    ArchiveReader reader(fs);
    ASSERT_TRUE(reader.Open("a.qba"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EntryRecord record{0, 0, c.size, c.offset, 0};
        EXPECT_EQ(reader.BytesInFile(record), c.inFile);
        // A whole buffer only where it is small; the piece read covers the rest.
        if (c.size <= 1024) {
            std::uint32_t delivered = 12345;
            EXPECT_EQ(Entry(reader, record, delivered), Expected(head, c.offset, c.size));
            EXPECT_EQ(delivered, c.inFile);
        }
        for (std::uint32_t from : {0u, 3u, 9u}) {
            if (from >= c.size)
                continue;
            const std::uint32_t length = std::min<std::uint32_t>(c.size - from, 64);
            std::string piece(length, '\x55');
            const auto got = reader.ReadEntryPiece(record, from, piece.data(), length);
            EXPECT_EQ(piece, Expected(head, std::uint64_t{c.offset} + from, length).substr(0, length));
            EXPECT_EQ(got, std::min<std::uint32_t>(length, c.inFile > from ? c.inFile - from : 0));
        }
    }
}

TEST(ArchiveReaderTest, RecordsWithoutANameAreRecognised)
{
    ArchiveBuilder b;
    b.File("only", "x");
    b.Raw({0, 0, 1, 8, 3});
    b.Raw({0, 0, 1, 8, 0xFFFFFFFF});
    b.Name("second");
    b.Name("third"); // index 3 is the count: one past the last name
    MemoryFileSystem fs;
    fs.AddFile("a.qba", b.Bytes());
    ArchiveReader reader(fs);
    ASSERT_TRUE(reader.Open("a.qba"));
    ASSERT_EQ(ReadTables(reader), (Steps{true, true, true}));
    ASSERT_EQ(reader.Records().size(), 3u);
    EXPECT_EQ(*reader.NameOf(reader.Records()[0]), "only");
    EXPECT_EQ(reader.NameOf(reader.Records()[1]), nullptr);
    EXPECT_EQ(reader.NameOf(reader.Records()[2]), nullptr);
}

TEST(ArchiveReaderTest, StepsOutOfTurnFail)
{
    MemoryFileSystem fs;
    fs.AddFile("a.qba", test::BuildArchive({{"a", "1"}}));
    ArchiveReader reader(fs);
    EXPECT_FALSE(reader.ReadHeader()) << "not open";
    EXPECT_FALSE(reader.Open("missing.qba"));
    ASSERT_TRUE(reader.Open("a.qba"));
    EXPECT_FALSE(reader.ReadNames());
    ASSERT_TRUE(reader.Open("a.qba"));
    EXPECT_TRUE(reader.ReadHeader());
    EXPECT_FALSE(reader.ReadEntryTable());
    ASSERT_TRUE(reader.Open("a.qba"));
    EXPECT_EQ(ReadTables(reader), (Steps{true, true, true}));
    EXPECT_FALSE(reader.ReadNames()) << "a second time";
    reader.Close();
    const EntryRecord record{0, 0, 1, 0, 0};
    EXPECT_EQ(reader.BytesInFile(record), 0u);
    char byte = 'x';
    EXPECT_EQ(reader.ReadEntryPiece(record, 0, &byte, 1), 0u);
    EXPECT_EQ(byte, '\0');
}

TEST(ArchiveReaderTest, HugeCountsAreRefusedWithoutAllocating)
{
    // Counts that the file could never hold, and counts that pass the header check but whose
    // names are long: none may cost memory beyond what the file's size can back.
    std::string longNames = Header(600, 600);
    for (int i = 0; i < 3; ++i) {
        test::PutU16(longNames, 5000);
        longNames += std::string(5000, 'n');
    }
    constexpr std::size_t kBig = 8 << 20;
    std::string bigFirstNameTooLong = Header((kBig - 8) / 22, (kBig - 8) / 22);
    test::PutU16(bigFirstNameTooLong, 0xFFFF);
    bigFirstNameTooLong.resize(kBig, '\0');
    const std::string cases[] = {Header(0xFFFFFFFF, 0xFFFFFFFF) + std::string(64, '\0'),
                                 Header(0x7FFFFFFF, 0x7FFFFFFF) + std::string(1 << 20, '\0'), longNames,
                                 bigFirstNameTooLong};
    for (const auto& bytes : cases) {
        OneFileSystem fs(bytes);
        ArchiveReader reader(fs);
        ASSERT_TRUE(reader.Open("a.qba"));
        largestAllocation = 0;
        const auto start = std::chrono::steady_clock::now();
        const Steps steps = ReadTables(reader);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(steps.table);
        // A name window of 64 KiB, or less than the file's own size.
        EXPECT_LE(largestAllocation.load(), std::max<std::size_t>(64 * 1024, bytes.size()));
        EXPECT_LT(took, std::chrono::milliseconds(100));
        RecordProperty("refusal_microseconds_" + std::to_string(bytes.size()),
                       static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
}

TEST(ArchiveReaderTest, TwentyThousandNamesTakeAFewReads)
{
    ArchiveBuilder b;
    for (int i = 0; i < 20000; ++i)
        b.File("folder" + std::to_string(i % 300) + "\\file" + std::to_string(i) + ".dat", "");
    const std::string bytes = b.Bytes();
    OneFileSystem fs(bytes);
    ArchiveReader reader(fs);
    ASSERT_TRUE(reader.Open("a.qba"));
    ASSERT_TRUE(reader.ReadHeader());
    const std::size_t before = fs.last->calls;
    ASSERT_TRUE(reader.ReadNames());
    const std::size_t nameBytes = b.TableStart() - 8;
    EXPECT_LE(fs.last->calls - before, nameBytes / 65536 + 2) << "for " << nameBytes << " bytes of names";
    const std::size_t beforeTable = fs.last->calls;
    ASSERT_TRUE(reader.ReadEntryTable());
    EXPECT_EQ(fs.last->calls - beforeTable, 1u);
    EXPECT_EQ(reader.Names(), b.Names());
}

// Reads everything an archive offers and checks it against what was written: tables exactly,
// entries as the file's bytes up to its end and zeros after. Returns the steps that succeeded.
Steps ReadAndCheck(const std::string& bytes, const ArchiveBuilder& b, const std::string& whole,
                   UnpleasantFile::Options options = {})
{
    OneFileSystem fs(bytes, options);
    ArchiveReader reader(fs);
    EXPECT_TRUE(reader.Open("a.qba"));
    const Steps steps = ReadTables(reader);
    if (steps.table) {
        EXPECT_EQ(reader.Names(), b.Names());
        EXPECT_TRUE(SameRecords(reader.Records(), b.Records()));
        for (const auto& record : reader.Records()) {
            std::uint32_t delivered = 0;
            const std::string data = Entry(reader, record, delivered);
            // What arrived is the file's; what did not is zero, and it is not counted.
            EXPECT_LE(delivered, reader.BytesInFile(record));
            EXPECT_EQ(data.substr(0, delivered), whole.substr(record.offset, delivered));
            EXPECT_EQ(data.substr(delivered), std::string(record.size - delivered, '\0'));
            if (!options.failFromCall) {
                EXPECT_EQ(data, Expected(bytes, record.offset, record.size));
                EXPECT_EQ(delivered, reader.BytesInFile(record));
            }
        }
    }
    EXPECT_FALSE(fs.last->askedPastEnd);
    // A refusal always says why; a failing read is never mistaken for a short file, nor the
    // other way round.
    EXPECT_EQ(reader.Refusal().has_value(), !steps.table);
    if (reader.Refusal()) {
        EXPECT_EQ(reader.Refusal()->reason == RefusalReason::ReadFailed,
                  options.failFromCall.has_value() && bytes.size() >= b.TablesEnd());
        EXPECT_LE(reader.Refusal()->offset, bytes.size());
    }
    return steps;
}

TEST(ArchiveReaderTest, EveryCutIsRefusedOrReadCleanly)
{
    const ArchiveBuilder b = SampleArchive();
    const std::string whole = b.Bytes();
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const Steps steps = ReadAndCheck(Truncate(whole, length), b, whole);
        EXPECT_EQ(steps.table, length >= b.TablesEnd());
    }
}

TEST(ArchiveReaderTest, ShortReadsAndFailingReadsNeverPassForData)
{
    const ArchiveBuilder b = SampleArchive();
    const std::string whole = b.Bytes();
    for (std::size_t chunk : {1, 2, 3, 7}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        EXPECT_EQ(ReadAndCheck(whole, b, whole, {chunk, std::nullopt}), (Steps{true, true, true}));
    }
    // Fail from each read on, for every read that a clean pass makes (in chunks of 3 bytes, so
    // that failures land inside the header, the names, the table and the entries).
    OneFileSystem counting(whole, {3, std::nullopt});
    ArchiveReader reader(counting);
    reader.Open("a.qba");
    ReadTables(reader);
    std::uint32_t delivered = 0;
    for (const auto& record : reader.Records())
        reader.ReadEntryData(record, delivered);
    const std::size_t cleanCalls = counting.last->calls;
    ASSERT_GT(cleanCalls, 40u);
    for (std::size_t failAt = 0; failAt <= cleanCalls; ++failAt) {
        SCOPED_TRACE("failing from read " + std::to_string(failAt));
        ReadAndCheck(whole, b, whole, {3, failAt});
    }
}

TEST(ArchiveReaderTest, FixtureArchivesAreSupportedAsTheirManifestSays)
{
    for (const auto& fixture : test::StandardFixtures()) {
        SCOPED_TRACE(fixture.expect.archive);
        MemoryFileSystem fs;
        fs.AddFile("a.qba", fixture.bytes);
        ArchiveReader reader(fs);
        ASSERT_TRUE(reader.Open("a.qba"));
        EXPECT_EQ(ReadTables(reader).table, fixture.expect.supported);
        if (fixture.expect.supported) {
            EXPECT_EQ(reader.Count(), fixture.expect.entries);
        }
    }
}

// A sparse file on the real disk with data beyond 2 GiB and across 4 GiB: offsets are unsigned
// and the file is read at 64-bit positions.
TEST(ArchiveReaderTest, DataBeyondTwoGigabytesIsReadFromItsTrueOffset)
{
    namespace fs = std::filesystem;
    const test::TempFolder temp("qba-reader-sparse-");
    const fs::path path = temp.Path() / "sparse.qba";
    constexpr std::uint64_t kHigh = 0x80000010ull;
    constexpr std::uint64_t kTop = 0xFFFFFFF8ull;
    const std::string high = PatternBytes(32, 7);
    const std::string across = PatternBytes(16, 8);
    ArchiveBuilder b;
    b.Name("high");
    b.Name("across");
    b.Raw({0, 0, 32, static_cast<std::uint32_t>(kHigh), 0});
    b.Raw({0, 0, 16, static_cast<std::uint32_t>(kTop), 1});
    b.Raw({0, 0, 100, static_cast<std::uint32_t>(kTop + 4), 1});
    b.Name("unused"); // three records need a count of three names
    const std::string head = b.Bytes();
    {
        test::WriteBytesToFile(path.string(), head);
        std::error_code error;
        fs::resize_file(path, kTop + 16, error);
        if (error)
            GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(kHigh));
        out.write(high.data(), static_cast<std::streamsize>(high.size()));
        out.seekp(static_cast<std::streamoff>(kTop));
        out.write(across.data(), static_cast<std::streamsize>(across.size()));
        ASSERT_TRUE(out.flush());
    }
    ASSERT_EQ(fs::file_size(path), kTop + 16);

    auto fileSystem = MakePlatformFileSystem();
    ArchiveReader reader(*fileSystem);
    ASSERT_TRUE(reader.Open(path.string()));
    EXPECT_EQ(reader.FileSize(), kTop + 16);
    ASSERT_EQ(ReadTables(reader), (Steps{true, true, true}));
    std::uint32_t delivered = 0;
    EXPECT_EQ(Entry(reader, reader.Records()[0], delivered), high);
    EXPECT_EQ(delivered, 32u);
    EXPECT_EQ(Entry(reader, reader.Records()[1], delivered), across);
    EXPECT_EQ(delivered, 16u);
    EXPECT_EQ(Entry(reader, reader.Records()[2], delivered), across.substr(4) + std::string(88, '\0'));
    EXPECT_EQ(delivered, 12u);
    // A piece that starts past the 4 GiB line within the entry.
    std::string piece(8, 'x');
    EXPECT_EQ(reader.ReadEntryPiece(reader.Records()[1], 8, piece.data(), 8), 8u);
    EXPECT_EQ(piece, across.substr(8));
}

} // namespace
} // namespace qba
