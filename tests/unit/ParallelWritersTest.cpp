// Parallel writers: an Extractor with eight writers that gives
// what one writer gives (files, failures, the order and thread of every progress call), also
// when it is asked to stop. On the real file system of the platform, with its real threads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extract/Extractor.h"
#include "tests/support/Seed.h"
#include "tests/fixtures/FixtureSet.h"
#include "tests/support/ConflictingArchive.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using namespace qba;

namespace {

// Every call the extractor makes, in order, and whether each came on the caller's thread.
class RecordingProgress : public ExtractProgress {
public:
    explicit RecordingProgress(std::size_t stopAfter = SIZE_MAX) : stopAfter_(stopAfter) {}

    bool KeepGoing() override
    {
        Check();
        return done_ < stopAfter_;
    }
    void EntryDone(std::uint32_t index, std::uint32_t count, std::uint32_t delivered) override
    {
        Check();
        ++done_;
        calls.push_back("done " + std::to_string(index) + "/" + std::to_string(count) + " " +
                        std::to_string(delivered));
    }
    void EntryFailed(const EntryFailure& failure) override
    {
        Check();
        calls.push_back("failed " + failure.where + ": " + FailureText(failure.reason));
    }
    void BetweenPieces() override { Check(); }

    std::vector<std::string> calls;
    bool otherThread = false;

private:
    void Check() { otherThread |= std::this_thread::get_id() != caller_; }

    std::thread::id caller_ = std::this_thread::get_id();
    std::size_t stopAfter_;
    std::size_t done_ = 0;
};

std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(root))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string contents = "<folder>";
        if (!entry.is_directory()) {
            std::ifstream in(entry.path(), std::ios::binary);
            contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        tree[fs::relative(entry.path(), root).generic_string()] = contents;
    }
    return tree;
}

struct Outcome {
    ArchiveResult result;
    std::vector<std::string> calls;
    std::map<std::string, std::string> tree;
};

class ParallelWritersTest : public ::testing::Test {
protected:
    // Extracts into the same folder every time, so that the failures name the same paths. A
    // small buffer, so that large entries go in pieces.
    Outcome Extract(const std::string& bytes, unsigned writers, std::size_t stopAfter = SIZE_MAX)
    {
        const std::string archive = temp_ / "in.qba";
        {
            std::ofstream out(archive, std::ios::binary);
            out << bytes;
        }
        const fs::path output = temp_.Path() / "out";
        fs::remove_all(output);
        Extractor extractor(*fileSystem_, 16 * 1024);
        extractor.UseWriters(PlatformThreads(), writers);
        RecordingProgress progress(stopAfter);
        Outcome outcome;
        outcome.result = extractor.ExtractArchive(archive, output.string() + "/", progress);
        EXPECT_FALSE(progress.otherThread) << "every progress call comes on the caller's thread";
        outcome.calls = progress.calls;
        outcome.tree = Snapshot(output);
        return outcome;
    }

    test::TempFolder temp_{"qba-parallel-"};
    std::unique_ptr<FileSystem> fileSystem_ = MakePlatformFileSystem();
};

TEST_F(ParallelWritersTest, EightWritersGiveWhatOneGives)
{
    std::vector<std::string> archives;
    for (const auto& fixture : test::StandardFixtures())
        archives.push_back(fixture.bytes);
    const unsigned seed = test::Seed();
    std::mt19937 random(seed);
    for (int k = 0; k < 30; ++k)
        archives.push_back(test::ConflictingArchive(random));
    // Many batches of eight writers: extracted with them once, not three times.
    const std::size_t longFrom = archives.size();
    archives.push_back(test::SparselyConflictingArchive(random, 4600));

    for (std::size_t k = 0; k < archives.size(); ++k) {
        SCOPED_TRACE("archive " + std::to_string(k) + ", seed " + std::to_string(seed));
        const Outcome one = Extract(archives[k], 1);
        for (int run = 0; run < (k < longFrom ? 3 : 1); ++run) {
            const Outcome eight = Extract(archives[k], 8);
            EXPECT_EQ(eight.result.status, one.result.status);
            EXPECT_EQ(eight.result.attempted, one.result.attempted);
            EXPECT_EQ(eight.result.failed, one.result.failed);
            EXPECT_EQ(eight.result.bytesDelivered, one.result.bytesDelivered);
            EXPECT_EQ(eight.calls, one.calls);
            EXPECT_EQ(eight.tree, one.tree);
        }
    }
}

TEST_F(ParallelWritersTest, AStopLeavesWhatASequentialRunStoppedLaterLeaves)
{
    // Entries in 4 folders, many more than eight writers take at once; the run is told to stop
    // after 50. The writers finish the batches they took, so more may be written, but always the
    // first entries of the table, whole, and the report counts exactly those.
    const int entries = 6000;
    const auto name = [](int i) {
        std::string text = "d";
        text += std::to_string(i % 4);
        text += "/f";
        text += std::to_string(i);
        return text;
    };
    test::ArchiveBuilder builder;
    for (int i = 0; i < entries; ++i)
        builder.File(name(i), test::PatternBytes(100 + i % 300, i));
    const std::string bytes = builder.Bytes();
    const Outcome all = Extract(bytes, 1);

    const Outcome stopped = Extract(bytes, 8, 50);
    const std::size_t written = stopped.tree.size() - 4; // less the folders d0 to d3
    EXPECT_GE(stopped.result.attempted, 50u);
    EXPECT_LT(stopped.result.attempted, static_cast<std::uint32_t>(entries));
    EXPECT_EQ(written, stopped.result.attempted);
    EXPECT_EQ(stopped.calls, std::vector<std::string>(all.calls.begin(), all.calls.begin() + written));
    for (int i = 0; i < static_cast<int>(written); ++i)
        EXPECT_EQ(stopped.tree.at(name(i)), all.tree.at(name(i))) << name(i);
}

} // namespace
