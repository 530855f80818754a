// One archive's extraction: entries streamed through the Extractor's buffer byte for byte, each
// way an entry can fail reported once with its reason, what the caller sees of the progress, and
// the folder cache that must not hide a folder that went away.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extract/Extractor.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using namespace qba;
using qba::test::ArchiveBuilder;
using qba::test::BuildArchive;
using qba::test::MemoryFileSystem;
using qba::test::PatternBytes;

namespace {

const std::string kArchive = "C:\\In\\a.qba";
const std::string kOut = "C:\\Out\\__a.qba/";

struct Done {
    std::uint32_t index, count, delivered;
    bool operator==(const Done&) const = default;
};

// Records what the extractor reports; stops after `stopAfter` entries when set.
class RecordingProgress : public ExtractProgress {
public:
    std::vector<Done> done;
    int pieces = 0;
    std::optional<std::size_t> stopAfter;
    std::function<void(std::uint32_t)> onEntryDone;

    bool KeepGoing() override { return !stopAfter || done.size() < *stopAfter; }
    void EntryDone(std::uint32_t index, std::uint32_t count, std::uint32_t delivered) override
    {
        done.push_back({index, count, delivered});
        if (onEntryDone)
            onEntryDone(index);
    }
    void BetweenPieces() override { ++pieces; }
};

class ExtractorTest : public ::testing::Test {
protected:
    ExtractorTest() { memory_.AddFolder("C:\\Out"); }

    ArchiveResult Extract(const std::string& bytes, std::size_t bufferSize = 1 << 20,
                          const ExtractOptions& options = {})
    {
        memory_.AddFile(kArchive, bytes);
        Extractor extractor(memory_, bufferSize);
        return extractor.ExtractArchive(kArchive, kOut, progress_, options);
    }

    MemoryFileSystem memory_;
    RecordingProgress progress_;
};

TEST_F(ExtractorTest, StreamsEveryEntryWholeThroughASmallBuffer)
{
    // Sizes around the 7-byte buffer: none, less than one piece, exactly one, one more, several.
    const std::vector<qba::test::StoredFile> files = {{"empty", ""},
                                                      {"one", "1"},
                                                      {"seven", PatternBytes(7, 1)},
                                                      {"dir\\eight", PatternBytes(8, 2)},
                                                      {"dir/sub\\twenty", PatternBytes(20, 3)}};
    const ArchiveResult result = Extract(BuildArchive(files), 7);

    EXPECT_EQ(result.status, ArchiveStatus::Extracted);
    EXPECT_EQ(result.entryCount, 5u);
    EXPECT_EQ(result.attempted, 5u);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(result.bytesDelivered, 36u);
    for (const auto& file : files)
        EXPECT_EQ(memory_.Contents(kOut + file.name), file.data) << file.name;
    EXPECT_EQ(progress_.done, (std::vector<Done>{{0, 5, 0}, {1, 5, 1}, {2, 5, 7}, {3, 5, 8}, {4, 5, 20}}));
    EXPECT_EQ(progress_.pieces, 3); // between the pieces of "eight" (1) and "twenty" (2)
}

TEST_F(ExtractorTest, DataPastTheEndIsWrittenZeroFilledAndReported)
{
    ArchiveBuilder builder;
    builder.File("whole", "abc");
    // The file ends 5 bytes into this entry's 20.
    builder.Raw({0, 0, 20, 4096, builder.Name("tail")});
    builder.Place(4096, "12345");

    const ArchiveResult result = Extract(builder.Bytes(), 7);

    EXPECT_EQ(memory_.Contents(kOut + "whole"), "abc");
    EXPECT_EQ(memory_.Contents(kOut + "tail"), "12345" + std::string(15, '\0'));
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].where, kOut + "tail");
    EXPECT_EQ(result.failures[0].reason, FailureReason::DataPastEnd);
    EXPECT_EQ(progress_.done.back(), (Done{1, 2, 5}));
    EXPECT_EQ(result.bytesDelivered, 8u);
}

TEST_F(ExtractorTest, EachFailureIsReportedOnceAndTheOthersAreWritten)
{
    ArchiveBuilder builder;
    builder.File("ok1", "ok");
    builder.File("sub\\NUL", "device");
    builder.File("locked", "new");
    builder.File("..\\up", "escape");
    builder.Raw({0, 0, 3, 8, 77}); // no name
    builder.File("nonascii\xE9", "x");
    builder.File("ok2", "ok");
    builder.Name("spare"); // as many names as records
    memory_.AddDeviceName("NUL");
    memory_.AddFile(kOut + "locked", "old");
    memory_.MakeReadOnly(kOut + "locked");
    ExtractOptions options;
    options.convertName = [](const std::string& name) -> std::optional<std::string> {
        if (name.find('\xE9') != std::string::npos)
            return std::nullopt;
        return name;
    };

    const ArchiveResult result = Extract(builder.Bytes(), 1 << 20, options);

    struct Expected {
        std::string where;
        FailureReason reason;
    };
    const Expected expected[] = {
        {kOut + "sub\\NUL", FailureReason::NotDiskFile},
        {kOut + "locked", FailureReason::CannotCreateFile},
        {kOut + "..\\up", FailureReason::LeavesFolder},
        {kArchive + ", entry 5", FailureReason::NoName},
        {kOut + "nonascii\xE9", FailureReason::NameNotConvertible},
    };
    ASSERT_EQ(result.failures.size(), std::size(expected));
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        EXPECT_EQ(result.failures[k].where, expected[k].where);
        EXPECT_EQ(result.failures[k].reason, expected[k].reason) << expected[k].where;
    }
    EXPECT_EQ(result.attempted, 7u);
    EXPECT_EQ(progress_.done.size(), 7u); // failed entries still count for the bars
    EXPECT_EQ(memory_.Contents(kOut + "ok1"), "ok");
    EXPECT_EQ(memory_.Contents(kOut + "ok2"), "ok");
    EXPECT_EQ(memory_.Contents(kOut + "locked"), "old");
    // Nothing at all is created for a name that leaves the folder.
    for (const auto& request : memory_.FolderRequests())
        EXPECT_EQ(request.find(".."), std::string::npos) << request;
    for (const auto& [path, bytes] : memory_.Files())
        EXPECT_EQ(path.find("up"), std::string::npos) << path;
}

TEST_F(ExtractorTest, AFullDiskFailsTheEntryAndBeginsNoOther)
{
    memory_.LimitRoom(10);
    const ArchiveResult result =
        Extract(BuildArchive({{"fits", "12345678"}, {"split", "abcdefgh"}, {"empty", ""}, {"none", "z"}}), 4);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].where, kOut + "split");
    EXPECT_EQ(result.failures[0].reason, FailureReason::ShortWrite);
    EXPECT_TRUE(result.noRoom);
    EXPECT_EQ(result.notWritten, 2u);
    EXPECT_EQ(result.attempted, 2u);
    EXPECT_EQ(memory_.Contents(kOut + "fits"), "12345678");
    // A file not written whole does not stay under its name, and nothing after it is made.
    EXPECT_FALSE(memory_.HasFile(kOut + "split"));
    EXPECT_FALSE(memory_.HasFile(kOut + "empty"));
    EXPECT_FALSE(memory_.HasFile(kOut + "none"));
    // The bars still move by the entry's bytes in the archive.
    EXPECT_EQ(progress_.done[1], (Done{1, 4, 8}));
}

// An archive file whose reads fail from a given offset on, as a failing disk would.
class FailingReadFileSystem : public MemoryFileSystem {
public:
    std::uint64_t failFrom = 0;

    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        auto inner = MemoryFileSystem::OpenForReading(path);
        if (!inner)
            return nullptr;
        return std::make_unique<Failing>(std::move(inner), failFrom);
    }

private:
    class Failing : public ReadableFile {
    public:
        Failing(std::unique_ptr<ReadableFile> inner, std::uint64_t failFrom)
            : inner_(std::move(inner)), failFrom_(failFrom)
        {}
        std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
        {
            if (offset >= failFrom_)
                return 0;
            const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(size, failFrom_ - offset));
            return inner_->ReadAt(offset, buffer, allowed);
        }
        std::uint64_t Size() const override { return inner_->Size(); }

    private:
        std::unique_ptr<ReadableFile> inner_;
        std::uint64_t failFrom_;
    };
};

TEST(ExtractorReadFailure, ReadFailureInsideTheDataIsReported)
{
    const std::string data = PatternBytes(40, 9);
    ArchiveBuilder builder;
    builder.File("broken", data);
    const std::string bytes = builder.Bytes();
    const std::uint32_t dataStart = builder.Records()[0].offset;

    FailingReadFileSystem memory;
    memory.AddFolder("C:\\Out");
    memory.AddFile(kArchive, bytes);
    memory.failFrom = dataStart + 25;
    RecordingProgress progress;
    Extractor extractor(memory, 8);
    const ArchiveResult result = extractor.ExtractArchive(kArchive, kOut, progress);

    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].reason, FailureReason::ReadFailed);
    // Not kept: a file that could not be read whole must not pass for the entry.
    EXPECT_FALSE(memory.HasFile(kOut + "broken"));
    EXPECT_EQ(progress.done, (std::vector<Done>{{0, 1, 25}}));
}

TEST_F(ExtractorTest, UnselectedEntriesAreSkippedSilently)
{
    ExtractOptions options;
    options.convertName = [](const std::string& name) -> std::optional<std::string> { return "x/" + name; };
    std::vector<std::string> asked;
    options.select = [&](const std::string& name) {
        asked.push_back(name);
        return name != "x/skip";
    };
    const ArchiveResult result =
        Extract(BuildArchive({{"keep", "1"}, {"skip", "2"}, {"..\\skip", "3"}}), 1 << 20, options);
    EXPECT_EQ(asked, (std::vector<std::string>{"x/keep", "x/skip", "x/..\\skip"}));
    EXPECT_EQ(result.attempted, 2u);
    EXPECT_EQ(memory_.Contents(kOut + "x/keep"), "1");
    EXPECT_FALSE(memory_.HasFile(kOut + "x/skip"));
    EXPECT_EQ(progress_.done, (std::vector<Done>{{0, 3, 1}, {2, 3, 1}}));
    ASSERT_EQ(result.failures.size(), 1u); // the selected name still may not leave the folder
    EXPECT_EQ(result.failures[0].reason, FailureReason::LeavesFolder);
}

// The output tree decides what is kept; the run counts it and says it in table order, as an entry
// that is neither attempted nor done.
TEST_F(ExtractorTest, FilesKeptByTheTreeAreSaidAndNotAttempted)
{
    class Kept : public RecordingProgress {
    public:
        std::vector<std::string> kept;
        void EntryKept(std::uint32_t index, const std::string& path) override
        {
            kept.push_back(std::to_string(index) + " " + path);
        }
    };
    const std::string bytes = BuildArchive({{"old", "1"}, {"fresh", "2"}, {"newer", "3"}, {"old", "4"}});
    for (const OnExisting existing : {OnExisting::KeepOld, OnExisting::KeepNewer}) {
        MemoryFileSystem memory;
        memory.AddFolder("C:\\Out");
        memory.AddFile(kArchive, bytes);
        memory.SetModifiedTime(kArchive, 100);
        memory.AddFolder(kOut);
        memory.AddFile(kOut + "old", "was");
        memory.SetModifiedTime(kOut + "old", 50);
        memory.AddFile(kOut + "newer", "was");
        memory.SetModifiedTime(kOut + "newer", 200);
        memory.SetNow(300); // what this run writes is newer than the archive
        Kept progress;
        ExtractOptions options;
        options.existing = existing;
        const ArchiveResult result = Extractor(memory).ExtractArchive(kArchive, kOut, progress, options);
        if (existing == OnExisting::KeepOld) {
            EXPECT_EQ(progress.kept, (std::vector<std::string>{"0 " + kOut + "old", "2 " + kOut + "newer",
                                                               "3 " + kOut + "old"}));
            EXPECT_EQ(memory.Contents(kOut + "old"), "was");
        } else {
            // The older file is replaced; the entry after it of the same name finds the new one.
            EXPECT_EQ(progress.kept, (std::vector<std::string>{"2 " + kOut + "newer", "3 " + kOut + "old"}));
            EXPECT_EQ(memory.Contents(kOut + "old"), "1");
        }
        EXPECT_EQ(result.kept, progress.kept.size());
        EXPECT_EQ(result.attempted + result.kept, 4u);
        EXPECT_EQ(progress.done.size(), result.attempted);
        EXPECT_EQ(memory.Contents(kOut + "fresh"), "2");
        EXPECT_EQ(memory.Contents(kOut + "newer"), "was");
    }
}

TEST_F(ExtractorTest, StopsBeforeTheNextEntryWhenAsked)
{
    progress_.stopAfter = 2;
    const ArchiveResult result = Extract(BuildArchive({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}));
    EXPECT_EQ(result.attempted, 2u);
    EXPECT_EQ(result.entryCount, 4u);
    EXPECT_TRUE(memory_.HasFile(kOut + "2"));
    EXPECT_FALSE(memory_.HasFile(kOut + "3"));
}

TEST_F(ExtractorTest, ArchivesThatCannotBeReadAreRefusedBeforeAnyEntry)
{
    ArchiveBuilder differing;
    differing.File("a", "a");
    differing.Counts(1, 2);
    const std::string valid = BuildArchive({{"a", "a"}, {"b", "b"}});
    struct Case {
        const char* what;
        std::optional<std::string> bytes;
        ArchiveStatus status;
    };
    const Case cases[] = {
        {"missing", std::nullopt, ArchiveStatus::CannotOpen},
        {"counts differ", differing.Bytes(), ArchiveStatus::NotSupported},
        {"shorter than its header", std::string("\x01\x00\x00", 3), ArchiveStatus::NotSupported},
        {"ends inside its entry table", valid.substr(0, valid.size() - 2 - 25), ArchiveStatus::NotSupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFileSystem memory;
        if (c.bytes)
            memory.AddFile(kArchive, *c.bytes);
        RecordingProgress progress;
        Extractor extractor(memory);
        const ArchiveResult result = extractor.ExtractArchive(kArchive, kOut, progress);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.attempted, 0u);
        EXPECT_TRUE(progress.done.empty());
        EXPECT_TRUE(memory.FolderRequests().empty());
    }
}

TEST_F(ExtractorTest, EachFolderIsMadeOnceInTheOrderEntriesNeedIt)
{
    std::vector<qba::test::StoredFile> files;
    for (int k = 0; k < 5; ++k)
        files.push_back({"d\\e/f" + std::to_string(k), "x"});
    memory_.AddFile("C:\\In\\b.qba", BuildArchive(files));
    memory_.AddFile(kArchive, BuildArchive(files));
    Extractor extractor(memory_);
    extractor.ExtractArchive(kArchive, kOut, progress_);
    extractor.ExtractArchive("C:\\In\\b.qba", "C:\\Out\\__b.qba/", progress_);
    EXPECT_EQ(memory_.FolderRequests(),
              (std::vector<std::string>{"C:/Out/__a.qba", "C:/Out/__a.qba/d", "C:/Out/__a.qba/d/e",
                                        "C:/Out/__b.qba", "C:/Out/__b.qba/d", "C:/Out/__b.qba/d/e"}));
    for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(memory_.HasFile("C:\\Out\\__b.qba/d/e/f" + std::to_string(k)));
}

TEST(ExtractorOnDisk, FolderRemovedBetweenEntriesIsMadeAgain)
{
    const qba::test::TempFolder temp("qba-extract-");
    const fs::path root = temp.Path();
    const std::string archive = (root / "a.qba").string();
    qba::test::WriteBytesToFile(archive,
                                BuildArchive({{"sub/deeper/first", "1"}, {"sub/deeper/second", "2"}}));
    const std::string out = root.string() + "\\__a.qba/";

    auto fileSystem = MakePlatformFileSystem();
    Extractor extractor(*fileSystem);
    RecordingProgress progress;
    progress.onEntryDone = [&](std::uint32_t index) {
        // Windows refuses to remove a folder that the tree holds open, and marks what is in it
        // for removal once closed: either way the second entry must land.
        std::error_code refused;
        if (index == 0)
            fs::remove_all(root / "__a.qba" / "sub", refused);
    };
    const ArchiveResult result = extractor.ExtractArchive(archive, out, progress);

    EXPECT_TRUE(result.failures.empty());
    std::ifstream in(root / "__a.qba" / "sub" / "deeper" / "second", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2");
}

} // namespace
