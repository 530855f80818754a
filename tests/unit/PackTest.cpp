// Packing: the round trip through extraction (a repack of an extracted archive is the archive
// again, byte for byte, wherever its data lay back to back; the same tree everywhere), the
// layout of a new archive, the names that cannot be stored, the format's 32-bit limits, and a
// writer that leaves the old archive whole when it cannot finish.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveWriter.h"
#include "extract/Extractor.h"
#include "pack/PackPlan.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/TempFolder.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

using namespace qba;
using qba::test::ArchiveBuilder;
using qba::test::MemoryFileSystem;
using qba::test::PatternBytes;

namespace {

class AllWanted : public ExtractProgress {
public:
    bool KeepGoing() override { return true; }
    void EntryDone(std::uint32_t, std::uint32_t, std::uint32_t) override {}
};

// Stops the writing once `stopAfter` writes of data have been made.
class CountingProgress : public WriteProgress {
public:
    std::optional<int> stopAfter;
    int writes = 0;
    bool KeepGoing() override { return !stopAfter || writes < *stopAfter; }
    void Wrote(std::uint64_t) override { ++writes; }
};

std::uint32_t Word(std::mt19937& rng)
{
    return static_cast<std::uint32_t>(rng());
}

// A stored name: folders of mixed case, either separator, a leaf that no other name has.
std::string RandomName(std::mt19937& rng, std::size_t index)
{
    static const char* const kFolders[] = {"Data", "DATA", "maps", "Maps", "sub", "TEXT"};
    std::string name;
    for (std::size_t depth = rng() % 4; depth > 0; --depth)
        name += std::string(kFolders[rng() % 6]) + (rng() % 2 ? "\\" : "/");
    return name + (rng() % 2 ? "File" : "file") + std::to_string(index) + (rng() % 2 ? ".BIN" : ".txt");
}

// Mostly small entries, some empty, a few of a few MiB.
std::string RandomData(std::mt19937& rng)
{
    const unsigned roll = rng() % 100;
    const std::size_t size = roll < 8    ? 0
                             : roll < 75 ? rng() % 2048
                             : roll < 98 ? rng() % 65536
                                         : rng() % (3 << 20);
    return PatternBytes(size, Word(rng));
}

// A few hundred entries: names and records in different orders, data in a third order, random
// unknown words, entries that share another's data range, duplicates of a name and its range
// (each with an unused name beside it, as the counts must stay equal), and empty entries at
// arbitrary offsets. With `gap` the data ranges do not lie back to back.
std::string RandomArchive(std::mt19937& rng, std::size_t count, std::size_t gap)
{
    ArchiveBuilder builder;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i)
        names.push_back(RandomName(rng, i));
    std::vector<std::uint32_t> nameIndex;
    for (auto& name : names)
        nameIndex.push_back(builder.Name(name));
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);

    std::vector<std::size_t> placed;
    std::vector<std::pair<std::size_t, std::size_t>> sharing; // (record, the placed record it shares)
    for (std::size_t k : order) {
        const unsigned roll = rng() % 100;
        if (roll < 10 && !placed.empty()) {
            sharing.push_back(
                {builder.Raw({Word(rng), Word(rng), 0, 0, nameIndex[k]}), placed[rng() % placed.size()]});
        } else if (roll < 15) {
            builder.Raw({Word(rng), Word(rng), 0, Word(rng) % 100000, nameIndex[k]});
        } else {
            placed.push_back(builder.Record(nameIndex[k], RandomData(rng), Word(rng), Word(rng)));
        }
    }
    for (int d = 0; d < 3 && !placed.empty(); ++d) {
        const std::size_t twin = placed[rng() % placed.size()];
        builder.Name(d == 0 ? "" : "unused" + std::to_string(d));
        sharing.push_back({builder.Raw({Word(rng), Word(rng), 0, 0, builder.Fields(twin).nameIndex}), twin});
    }
    std::shuffle(placed.begin(), placed.end(), rng);
    builder.PlacementOrder(placed).GapBetweenData(gap);
    const auto records = builder.Records();
    for (const auto& [record, twin] : sharing) {
        builder.Fields(record).size = records[twin].size;
        builder.Fields(record).offset = records[twin].offset;
    }
    return builder.Bytes();
}

// Every file below a folder of the memory file system, by its path below it.
std::map<std::string, std::string> TreeBelow(const MemoryFileSystem& memory, const std::string& folder)
{
    const std::string prefix = MemoryFileSystem::Key(folder) + "/";
    std::map<std::string, std::string> tree;
    for (const auto& [path, bytes] : memory.Files())
        if (path.compare(0, prefix.size(), prefix) == 0)
            tree[path.substr(prefix.size())] = *bytes;
    return tree;
}

class PackTest : public ::testing::Test {
protected:
    PackTest() { Reset(); }

    void Reset()
    {
        memory_ = MemoryFileSystem();
        memory_.AddFolder("C:\\In");
        memory_.AddFolder("C:\\Out");
    }

    // Extracts an archive of the memory file system into C:\Out\__<name>/; that folder.
    std::string Extract(const std::string& archive)
    {
        const std::string folder = "C:\\Out\\__" + archive.substr(archive.find_last_of('\\') + 1) + "/";
        AllWanted progress;
        const ArchiveResult result = Extractor(memory_).ExtractArchive(archive, folder, progress);
        EXPECT_EQ(result.status, ArchiveStatus::Extracted) << archive;
        return folder;
    }

    // Packs `folder` into `out`, like `original` when given; the plan.
    PackPlan Pack(const std::string& folder, const std::string& out,
                  const std::optional<std::string>& original = {}, const PackOptions& options = {})
    {
        const TreeScan scan = ScanTree(folder, memory_, out);
        ArchiveReader reader(memory_);
        PackPlan plan;
        if (original) {
            EXPECT_TRUE(reader.Open(*original) && reader.ReadHeader() && reader.ReadNames() &&
                        reader.ReadEntryTable());
            plan = PlanRepack(folder, scan, reader, *original, options, memory_);
        } else {
            plan = PlanNewArchive(folder, scan, options, memory_);
        }
        if (!plan.CanWrite())
            return plan;
        CountingProgress progress;
        const WriteResult result =
            ArchiveWriter(memory_, 4096).Write(plan.layout, out, progress, original ? &reader : nullptr);
        EXPECT_EQ(result.status, WriteStatus::Written) << result.where << ": " << result.reason;
        return plan;
    }

    ArchiveReader Read(const std::string& archive)
    {
        ArchiveReader reader(memory_);
        EXPECT_TRUE(reader.Open(archive) && reader.ReadHeader() && reader.ReadNames() &&
                    reader.ReadEntryTable());
        return reader;
    }

    MemoryFileSystem memory_;
};

// The layout is kept: gaps between the data and data that runs past the end as well.
TEST_F(PackTest, RepackOfTheExtractedTreeIsTheArchiveByteForByte)
{
    struct Case {
        const char* what;
        std::size_t entries;
        std::size_t gap; // zero bytes before each data range
        std::size_t cut; // bytes cut off the end, into the last entry's data
    };
    const Case cases[] = {
        {"back to back", 300, 0, 0},
        {"a few entries", 3, 0, 0},
        {"gaps between the data", 200, 5, 0},
        {"the last data runs past the end", 200, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(seed);
            Reset();
            std::mt19937 rng(seed);
            std::string bytes = RandomArchive(rng, c.entries, c.gap);
            bytes.resize(bytes.size() - c.cut);
            memory_.AddFile("C:\\In\\a.qba", bytes);
            const std::string extracted = Extract("C:\\In\\a.qba");

            const PackPlan plan = Pack(extracted, "C:\\In\\re.qba", std::string("C:\\In\\a.qba"));
            ASSERT_TRUE(plan.CanWrite());
            EXPECT_TRUE(plan.dropped.empty());
            EXPECT_TRUE(memory_.Contents("C:\\In\\re.qba") == bytes) << "the repack differs";
            EXPECT_EQ(TreeBelow(memory_, Extract("C:\\In\\re.qba")), TreeBelow(memory_, extracted));
        }
    }
}

TEST_F(PackTest, RepackAfterEditsKeepsTheOriginalsPlacesAndAppendsTheNewFiles)
{
    ArchiveBuilder builder;
    builder.Name("z\\last.txt");
    builder.Name("A\\First.txt");
    builder.Name("mid.bin");
    builder.Record(2, "middle", 7, 8);
    builder.Record(0, "last", 1, 2);
    builder.Record(1, "first", 3, 4);
    memory_.AddFile("C:\\In\\a.qba", builder.Bytes());
    const std::string folder = Extract("C:\\In\\a.qba");
    memory_.AddFile(folder + "A/First.txt", "first, edited");
    memory_.RemoveFile(folder + "mid.bin");
    memory_.AddFolder(folder + "new");
    memory_.AddFile(folder + "new/b.txt", "bee");
    memory_.AddFile(folder + "a.txt", "ay");

    const PackPlan plan = Pack(folder, "C:\\In\\re.qba", std::string("C:\\In\\a.qba"));
    ASSERT_EQ(plan.dropped.size(), 1u);
    EXPECT_EQ(MemoryFileSystem::Key(plan.dropped[0].path), MemoryFileSystem::Key(folder + "mid.bin"));

    const ArchiveReader re = Read("C:\\In\\re.qba");
    // The kept entries in their order with their stored names and words; the new ones after
    // them in byte order, words 0.
    EXPECT_EQ(re.Names(), (std::vector<std::string>{"z\\last.txt", "A\\First.txt", "a.txt", "new\\b.txt"}));
    const auto& records = re.Records();
    ASSERT_EQ(records.size(), 4u);
    const std::vector<std::array<std::uint32_t, 3>> words = {{1, 2, 0}, {3, 4, 1}, {0, 0, 2}, {0, 0, 3}};
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(records[j].firstWord, words[j][0]) << j;
        EXPECT_EQ(records[j].secondWord, words[j][1]) << j;
        EXPECT_EQ(records[j].nameIndex, words[j][2]) << j;
    }
    // Data in the original's offset order: "last" lay before "first"; the new files after both.
    EXPECT_LT(records[0].offset, records[1].offset);
    EXPECT_LT(records[1].offset, records[2].offset);
    EXPECT_EQ(TreeBelow(memory_, Extract("C:\\In\\re.qba")), TreeBelow(memory_, folder));

    // With --keep-missing the dropped entry comes back from the original, in its place.
    const PackPlan keeping =
        Pack(folder, "C:\\In\\keep.qba", std::string("C:\\In\\a.qba"), {{}, {}, '\\', true, {}, nullptr, {}});
    EXPECT_TRUE(keeping.dropped.empty());
    const ArchiveReader keep = Read("C:\\In\\keep.qba");
    EXPECT_EQ(keep.Names(),
              (std::vector<std::string>{"z\\last.txt", "A\\First.txt", "mid.bin", "a.txt", "new\\b.txt"}));
    EXPECT_EQ(memory_.Contents("C:\\Out\\__keep.qba/mid.bin"), std::nullopt);
    Extract("C:\\In\\keep.qba");
    EXPECT_EQ(memory_.Contents("C:\\Out\\__keep.qba/mid.bin"), "middle");
}

TEST_F(PackTest, NewArchiveHoldsEveryFileInByteOrderOfItsStoredName)
{
    memory_.AddFolder("C:\\T");
    memory_.AddFolder("C:\\T\\b");
    memory_.AddFolder("C:\\T\\B");
    memory_.AddFolder("C:\\T\\empty");
    memory_.AddFile("C:\\T\\b\\z.txt", "zed");
    memory_.AddFile("C:\\T\\B\\a.txt", "ay");
    memory_.AddFile("C:\\T\\a", "");
    memory_.AddFile("C:\\T\\c.bin", PatternBytes(10000, 1));
    memory_.AddLink("C:\\T\\link");

    const TreeScan scan = ScanTree("C:\\T", memory_);
    EXPECT_EQ(scan.skipped.size(), 1u);
    EXPECT_EQ(scan.emptyFolders.size(), 1u);
    for (char separator : {'\\', '/'}) {
        PackOptions options;
        options.separator = separator;
        PackPlan plan = PlanNewArchive("C:\\T", scan, options, memory_);
        ASSERT_TRUE(plan.CanWrite());
        CountingProgress progress;
        ASSERT_EQ(ArchiveWriter(memory_).Write(plan.layout, "C:\\Out\\t.qba", progress).status,
                  WriteStatus::Written);
        const ArchiveReader reader = Read("C:\\Out\\t.qba");
        const std::string s(1, separator);
        EXPECT_EQ(reader.Names(),
                  (std::vector<std::string>{"B" + s + "a.txt", "a", "b" + s + "z.txt", "c.bin"}));
        std::uint64_t at = TablesEnd(reader.Names(), 4);
        for (std::uint32_t j = 0; j < 4; ++j) {
            const EntryRecord& record = reader.Records()[j];
            EXPECT_EQ(record.nameIndex, j);
            EXPECT_EQ(record.firstWord | record.secondWord, 0u);
            EXPECT_EQ(record.offset, at) << "data back to back in record order";
            at += record.size;
        }
        EXPECT_EQ(at, memory_.Contents("C:\\Out\\t.qba")->size());
    }
}

TEST_F(PackTest, NamesThatCannotBeStoredAreRefusedBeforeAnythingIsWritten)
{
    PackOptions options;
    // A stand-in code page: "~" has no form in it, and "é" is stored as a plain "e", which
    // would not come back as the same name.
    options.toStored = [](const std::string& local) -> std::optional<std::string> {
        if (local.find('~') != std::string::npos)
            return std::nullopt;
        std::string stored;
        for (std::size_t i = 0; i < local.size(); ++i) {
            const bool eAcute = local.compare(i, 2, "\xC3\xA9") == 0;
            stored.push_back(eAcute ? 'e' : local[i]);
            i += eAcute ? 1 : 0;
        }
        return stored;
    };
    struct Case {
        std::string name;
        const char* reason;
    };
    const Case cases[] = {
        {"tilde~.txt", "cannot be converted"},
        {"caf\xC3\xA9.txt", "would not come back the same"},
        {"...", "dots and spaces"},
        {". .", "dots and spaces"},
        {std::string(70000, 'n'), "at most 65,535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Reset();
        memory_.AddFolder("C:\\T");
        memory_.AddFile("C:\\T\\fine.txt", "fine");
        memory_.AddFolder("C:\\T\\sub");
        memory_.AddFile("C:\\T\\sub\\" + c.name, "x");
        const PackPlan plan = PlanNewArchive("C:\\T", ScanTree("C:\\T", memory_), options, memory_);
        EXPECT_FALSE(plan.CanWrite());
        ASSERT_EQ(plan.refusals.size(), 1u);
        EXPECT_EQ(MemoryFileSystem::Key(plan.refusals[0].path), "C:/T/sub/" + c.name);
        EXPECT_NE(plan.refusals[0].reason.find(c.reason), std::string::npos) << plan.refusals[0].reason;
    }
}

TEST(PlaceData, KeepsOffsetsAndSizesWithin32Bits)
{
    constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
    struct Case {
        const char* what;
        std::vector<std::uint64_t> sizes;
        const char* refusal; // null: placed
    };
    const Case cases[] = {
        {"ends just below 4 GiB", {k4GiB / 2, k4GiB / 2 - 100}, nullptr},
        {"a file of 4 GiB", {k4GiB}, "4 GiB or more"},
        {"data that ends past 4 GiB", {k4GiB / 2, k4GiB / 2}, "past 4 GiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveLayout layout;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            layout.names.push_back(std::to_string(i));
            layout.records.push_back({});
            layout.pieceOf.push_back(i);
            layout.pieces.push_back({"f", false, {}, c.sizes[i], {}});
        }
        const auto problem = PlaceData(layout);
        if (!c.refusal) {
            ASSERT_FALSE(problem) << *problem;
            EXPECT_EQ(layout.records[1].offset, TablesEnd(layout.names, 2) + c.sizes[0]);
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.refusal), std::string::npos) << *problem;
    }
    ArchiveLayout uneven;
    uneven.names = {"a", "b"};
    uneven.records = {{}};
    uneven.pieceOf = {std::nullopt};
    EXPECT_TRUE(PlaceData(uneven)) << "two names for one record do not make an archive";
}

TEST_F(PackTest, AWriteThatCannotFinishLeavesTheOldArchiveAndNoTemporaryFile)
{
    struct Case {
        const char* what;
        std::function<void(MemoryFileSystem&, CountingProgress&)> arrange;
        WriteStatus status;
    };
    const Case cases[] = {
        {"the disk fills", [](MemoryFileSystem& m, CountingProgress&) { m.LimitRoom(5000); },
         WriteStatus::Failed},
        {"the flush fails", [](MemoryFileSystem& m, CountingProgress&) { m.FailFlush(true); },
         WriteStatus::Failed},
        {"interrupted", [](MemoryFileSystem&, CountingProgress& p) { p.stopAfter = 2; },
         WriteStatus::Interrupted},
        {"a file changed meanwhile",
         [](MemoryFileSystem& m, CountingProgress&) { m.AddFile("C:\\T\\b.bin", "shorter now"); },
         WriteStatus::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        memory_.AddFolder("C:\\T");
        memory_.AddFile("C:\\T\\a.bin", PatternBytes(20000, 1));
        memory_.AddFile("C:\\T\\b.bin", PatternBytes(20000, 2));
        memory_.AddFile("C:\\Out\\old.qba", "the old archive");
        PackPlan plan = PlanNewArchive("C:\\T", ScanTree("C:\\T", memory_), {}, memory_);
        ASSERT_TRUE(plan.CanWrite());
        CountingProgress progress;
        c.arrange(memory_, progress);
        const WriteResult result =
            ArchiveWriter(memory_, 4096).Write(plan.layout, "C:\\Out\\old.qba", progress);
        EXPECT_EQ(result.status, c.status) << result.reason;
        EXPECT_EQ(memory_.Contents("C:\\Out\\old.qba"), "the old archive");
        EXPECT_EQ(TreeBelow(memory_, "C:\\Out").size(), 1u) << "a temporary file was left behind";
    }
}

// The real file system: a tree changed between the scan and the copy. Whatever takes a file's or
// folder's place (a link to elsewhere, another file of the same size) is refused when the file is
// opened: nothing from outside is read, and the old archive stays.
TEST(PackOfAChangedTree, NothingIsReadFromWhatTookAFilesPlace)
{
    const auto files = MakePlatformFileSystem();
    if (!files->OpensSourceFolders())
        GTEST_SKIP() << "this file system reads trees by path";
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change; // of the tree below the folder given
        bool link;
    };
    const Case cases[] = {
        {"another file of the same size in a file's place",
         [](const fs::path& t) {
             qba::test::WriteBytesToFile((t / "new").string(), PatternBytes(3000, 9));
             fs::rename(t / "new", t / "in/z.bin");
         },
         false},
        // The folder that the scan left last stays open; this one is opened again for its file.
        {"a folder swapped for a link",
         [](const fs::path& t) {
             fs::rename(t / "in/a", t / "in/moved");
             fs::create_directory_symlink(t / "outside", t / "in/a");
         },
         true},
        {"a file swapped for a link",
         [](const fs::path& t) {
             fs::remove(t / "in/z.bin");
             fs::create_symlink(t / "outside/z.bin", t / "in/z.bin");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.link)
            continue;
#endif
        const qba::test::TempFolder temp("qba-pack-changed-");
        const fs::path t = temp.Path();
        fs::create_directories(t / "in/a");
        fs::create_directories(t / "in/b");
        fs::create_directories(t / "outside");
        for (const char* name : {"in/a/f.bin", "in/b/f.bin", "in/z.bin"})
            qba::test::WriteBytesToFile((t / name).string(), PatternBytes(3000, 1));
        for (const char* name : {"outside/f.bin", "outside/z.bin"})
            qba::test::WriteBytesToFile((t / name).string(), PatternBytes(3000, 2));
        qba::test::WriteBytesToFile((t / "old.qba").string(), "the old archive");
        const std::string folder = (t / "in").string();
        SourceTree tree(*files, folder);
        const TreeScan scan = ScanTree(folder, tree, *files);
        ASSERT_TRUE(scan.unreadable.empty());
        ASSERT_EQ(scan.files.size(), 3u);
        PackPlan plan = PlanNewArchive(folder, scan, {}, *files);
        ASSERT_TRUE(plan.CanWrite());
        c.change(t);
        CountingProgress progress;
        TreePieceFiles pieces(tree);
        const WriteResult result =
            ArchiveWriter(*files, 4096).Write(plan.layout, (t / "old.qba").string(), progress, nullptr, &pieces);
        EXPECT_EQ(result.status, WriteStatus::Failed);
        EXPECT_NE(result.reason.find("changed while packing"), std::string::npos) << result.reason;
        std::ifstream old(t / "old.qba", std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(old), {}) == "the old archive");
    }
}

// The trees of other threads open the top again by its path: where that names another folder
// now, there are none, and the threads' work falls to the one tree.
TEST(PackOfAChangedTree, OtherTreesAreOnlyOfTheSameTop)
{
    namespace fs = std::filesystem;
    const auto files = MakePlatformFileSystem();
    if (!files->OpensSourceFolders())
        GTEST_SKIP() << "this system opens files by path";
    const qba::test::TempFolder temp("qba-pack-top-");
    fs::create_directories(temp.Path() / "in");
    SourceTree tree(*files, (temp.Path() / "in").string());
    EXPECT_NE(tree.Another(), nullptr);
    fs::rename(temp.Path() / "in", temp.Path() / "was");
    fs::create_directories(temp.Path() / "in");
    EXPECT_EQ(tree.Another(), nullptr);
}

// Reading ahead on several threads writes the archive of the one-thread copy, byte for byte, and
// meets the first failure in data order: of two files gone after the plan, the earlier one is
// named, whichever reader finds its failure first; a file that grew is found too.
TEST(PackReadAhead, WritesTheOneThreadCopyAndMeetsTheFirstFailure)
{
    namespace fs = std::filesystem;
    const auto files = MakePlatformFileSystem();
    const qba::test::TempFolder temp("qba-pack-ahead-");
    const fs::path in = temp.Path() / "in";
    std::mt19937 rng(11);
    for (int i = 0; i < 1500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/f%d", i % 7, 1000 + i);
        const fs::path file = in / name;
        fs::create_directories(file.parent_path());
        // Mostly small, a few larger than a read, some empty.
        const std::size_t size = i % 97 == 0 ? (rng() % 3 + 1) * 300000 : i % 13 == 0 ? 0 : rng() % 9000;
        qba::test::WriteBytesToFile(file.string(), PatternBytes(size, i));
    }
    const auto write = [&](bool ahead, const std::string& out) {
        SourceTree tree(*files, in.string());
        PackPlan plan = PlanNewArchive(in.string(), ScanTree(in.string(), tree, *files), {}, *files);
        CountingProgress progress;
        TreePieceFiles pieces(tree);
        ArchiveWriter writer(*files, 4096);
        if (ahead)
            writer.ReadAheadWith(PlatformThreads(), 4);
        return writer.Write(plan.layout, (temp.Path() / out).string(), progress, nullptr, &pieces);
    };
    ASSERT_EQ(write(false, "one.qba").status, WriteStatus::Written);
    ASSERT_EQ(write(true, "ahead.qba").status, WriteStatus::Written);
    const auto bytes = [&](const char* name) {
        std::ifstream file(temp.Path() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    EXPECT_TRUE(bytes("one.qba") == bytes("ahead.qba")) << "the archives differ";

    struct Case {
        const char* what;
        std::vector<std::size_t> gone; // pieces whose files are removed after the plan
        std::optional<std::size_t> grown;
        std::size_t named; // the piece the failure names
        const char* reason;
    };
    const Case cases[] = {
        {"two files gone", {1400, 300}, std::nullopt, 300, "changed while packing"},
        {"a file grown", {}, 900, 900, kChangedAsRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourceTree tree(*files, in.string());
        PackPlan plan = PlanNewArchive(in.string(), ScanTree(in.string(), tree, *files), {}, *files);
        const auto& pieces = plan.layout.pieces;
        for (std::size_t p : c.gone)
            fs::remove(in / pieces[p].sourcePath);
        if (c.grown)
            fs::resize_file(in / pieces[*c.grown].sourcePath, pieces[*c.grown].size + 1);
        CountingProgress progress;
        TreePieceFiles opened(tree);
        ArchiveWriter writer(*files, 4096);
        writer.ReadAheadWith(PlatformThreads(), 4);
        const WriteResult result =
            writer.Write(plan.layout, (temp.Path() / "failed.qba").string(), progress, nullptr, &opened);
        EXPECT_EQ(result.status, WriteStatus::Failed);
        EXPECT_EQ(MemoryFileSystem::Key(result.where),
                  MemoryFileSystem::Key((in / pieces[c.named].sourcePath).string()));
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
        EXPECT_FALSE(fs::exists(temp.Path() / "failed.qba"));
    }
}

#ifndef _WIN32
// A tree deeper than the descriptors a process may hold is read whole: only the first levels
// and the folder at hand stay open.
TEST(PackOfADeepTree, NeedsFewDescriptors)
{
    namespace fs = std::filesystem;
    const qba::test::TempFolder temp("qba-pack-deep-");
    fs::path folder = temp.Path() / "in";
    for (int depth = 0; depth < 200; ++depth) {
        fs::create_directories(folder / "b");
        qba::test::WriteBytesToFile((folder / "b/f").string(), "x");
        folder /= "a";
    }
    fs::create_directories(folder);
    const auto files = MakePlatformFileSystem();
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit few = was;
    few.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const std::string in = (temp.Path() / "in").string();
    // On one thread, and on several that each hold folders open at once.
    for (Threads* threads : {static_cast<Threads*>(nullptr), &PlatformThreads()}) {
        SourceTree tree(*files, in);
        const TreeScan scan = ScanTree(in, tree, *files, {}, threads, 8);
        PackPlan plan = PlanNewArchive(in, scan, {}, *files);
        CountingProgress progress;
        TreePieceFiles pieces(tree);
        const WriteResult result =
            ArchiveWriter(*files, 4096)
                .Write(plan.layout, (temp.Path() / "deep.qba").string(), progress, nullptr, &pieces);
        EXPECT_TRUE(scan.unreadable.empty()) << scan.unreadable.front().reason;
        EXPECT_EQ(scan.files.size(), 200u);
        EXPECT_EQ(result.status, WriteStatus::Written) << result.reason;
    }
    setrlimit(RLIMIT_NOFILE, &was);
}

// Folders listed by several threads give the one-thread scan: the same files, notices and
// counts in the same order, over names that sort apart only by byte, empty folders, links, a
// FIFO and the archive being written.
TEST(PackOfATreeOnSeveralThreads, IsTheOneThreadScan)
{
    namespace fs = std::filesystem;
    const qba::test::TempFolder temp("qba-pack-threads-");
    const fs::path in = temp.Path() / "in";
    std::mt19937 rng(7);
    const char* const names[] = {"a", "a.b", "a b", "B", "b", "a-", "Z~", "\xc3\xa9"};
    std::vector<fs::path> folders{in};
    for (int i = 0; i < 40; ++i) {
        const fs::path folder = folders[rng() % folders.size()] / (names[rng() % 8] + std::to_string(i % 3));
        fs::create_directories(folder);
        folders.push_back(folder);
    }
    for (int i = 0; i < 300; ++i)
        qba::test::WriteBytesToFile(
            (folders[rng() % folders.size()] / (names[rng() % 8] + std::to_string(100 + i))).string(),
            PatternBytes(rng() % 100, i));
    fs::create_symlink(in / "a0", folders[5] / "link");
    fs::create_directory_symlink(folders[3], folders[7] / "folder link");
    ASSERT_EQ(mkfifo((folders[9] / "fifo").c_str(), 0600), 0);
    fs::create_directories(folders[11] / "empty");
    qba::test::WriteBytesToFile((folders[2] / "out.qba").string(), "the archive");
    const auto files = MakePlatformFileSystem();
    const std::string leaveOut = (folders[2] / "out.qba").string();
    SourceTree one(*files, in.string());
    const TreeScan expected = ScanTree(in.string(), one, *files, leaveOut);
    SourceTree several(*files, in.string());
    const TreeScan got = ScanTree(in.string(), several, *files, leaveOut, &PlatformThreads(), 8);
    ASSERT_EQ(got.files.size(), expected.files.size());
    for (std::size_t i = 0; i < got.files.size(); ++i) {
        EXPECT_EQ(got.files[i].relative, expected.files[i].relative) << i;
        EXPECT_EQ(got.files[i].size, expected.files[i].size) << i;
        EXPECT_TRUE(got.files[i].identity == expected.files[i].identity) << i;
    }
    const auto texts = [](const std::vector<PackNotice>& notices) {
        std::vector<std::string> all;
        for (const auto& notice : notices)
            all.push_back(notice.path + ": " + notice.reason);
        return all;
    };
    EXPECT_EQ(texts(got.skipped), texts(expected.skipped));
    EXPECT_EQ(expected.skipped.size(), 4u);
    EXPECT_EQ(got.emptyFolders, expected.emptyFolders);
    EXPECT_GE(expected.emptyFolders.size(), 1u);
    EXPECT_TRUE(got.unreadable.empty() && expected.unreadable.empty());
}
#endif

TEST_F(PackTest, RepackMayReplaceItsOriginal)
{
    memory_.AddFile("C:\\In\\a.qba", qba::test::BuildArchive({{"one.txt", "1"}, {"two.txt", "22"}}));
    const std::string folder = Extract("C:\\In\\a.qba");
    memory_.AddFile(folder + "two.txt", "twenty-two");
    Pack(folder, "C:\\In\\a.qba", std::string("C:\\In\\a.qba"));
    // The grown entry moves past the end; its old place becomes zeros.
    ArchiveBuilder expected;
    expected.Record(expected.Name("one.txt"), "1");
    expected.Raw({0, 0, 10, 0x45, expected.Name("two.txt")});
    expected.Place(0x45, "twenty-two");
    EXPECT_EQ(*memory_.Contents("C:\\In\\a.qba"), expected.Bytes());
}

} // namespace
