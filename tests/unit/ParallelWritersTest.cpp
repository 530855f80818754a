// Parallel writers: which names may meet on disk, and an Extractor with eight writers that gives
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
#include "extract/OutputKey.h"
#include "extract/WriterPool.h"
#include "tests/fixtures/FixtureSet.h"
#include "tests/support/ConflictingArchive.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using namespace qba;

namespace {

TEST(OutputKeyTest, NamesMeetWhenTheyMayReachOneFileOrAFolderOfTheOther)
{
    struct Case {
        const char* first;
        const char* second;
        bool meet;
    };
    const Case cases[] = {
        {"a.txt", "a.txt", true},
        {"a.txt", "b.txt", false},
        {"dir\\a", "dir/a", true},        // both separators
        {"dir//a", "dir/./a", true},      // empty and "." components do not count
        {"Dir/A.TXT", "dir/a.txt", true}, // ASCII case, for file systems that fold it
        {"a", "a/b", true},               // a file where the other needs a folder
        {"a/b/c", "a", true},             // and the reverse
        {"a/b", "a/c", false},            // siblings
        {"ab", "a/b", false},             // a prefix of the text is not a folder on the way
        {"a.", "a", true},                // trailing dots and spaces go on Windows
        {"a /x", "a/x", true},
        {"file:stream", "file", true},           // a Windows stream belongs to its file
        {"caf\xE9", "CAF\xC9", true},            // non-ASCII: may fold in any way
        {"d/caf\xE9/x", "d/cafe", true},         // ... standing for all of its folder
        {"d/caf\xE9/x", "e/y", false},           // ... but only that folder
        {"PROGRA~1/x", "Program Files/x", true}, // a short name may stand for any long one
        {"", "anything", true},                  // the output folder itself
        {"1/2/3/4/5/6/7/8/9/10/11/12/13/x", "1/2/3/4/5/6/7/8/9/10/11/12/13/y", true}, // too deep to tell
        {"1/2/3/4/5/6/7/8/9/10/11/x", "1/2/3/4/5/6/7/8/9/10/11/y", false},
    };
    for (const auto& c : cases) {
        OutputKey first;
        OutputKey second;
        first.Assign(c.first);
        second.Assign(c.second);
        EXPECT_EQ(first.Meets(second), c.meet) << c.first << " / " << c.second;
        EXPECT_EQ(second.Meets(first), c.meet) << c.second << " / " << c.first;
    }
}

TEST(OutputKeyTest, TheIndexAnswersAsAskingEveryKeyInItWould)
{
    // Keys come and go at random (a small table, so that probe runs and removals overlap); after
    // each change the index must say what asking every key in it says.
    const char* const parts[] = {"a", "B", "c", "x.txt", "caf\xE9", "d~1", "."};
    std::mt19937 random(7);
    std::vector<OutputKey> pool(300);
    for (auto& key : pool) {
        std::string name;
        for (int depth = 1 + static_cast<int>(random() % 4); depth > 0; --depth)
            name += std::string(parts[random() % std::size(parts)]) + "/";
        key.Assign(name.substr(0, name.size() - 1));
    }
    OutputKeyIndex index(8);
    std::vector<std::size_t> inside;
    for (int step = 0; step < 5000; ++step) {
        if (inside.size() < 8 && (inside.empty() || random() % 2 == 0)) {
            inside.push_back(random() % pool.size());
            index.Add(pool[inside.back()]);
        } else {
            const std::size_t at = random() % inside.size();
            index.Remove(pool[inside[at]]);
            inside.erase(inside.begin() + static_cast<std::ptrdiff_t>(at));
        }
        const OutputKey& asked = pool[random() % pool.size()];
        bool expected = false;
        for (const std::size_t k : inside)
            expected |= pool[k].Meets(asked);
        ASSERT_EQ(index.Meets(asked), expected) << "step " << step;
    }
}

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
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int k = 0; k < 30; ++k)
        archives.push_back(test::ConflictingArchive(random));
    // Longer than the ring of eight writers: extracted with them once, not three times.
    const std::size_t longFrom = archives.size();
    archives.push_back(test::SparselyConflictingArchive(random, 8 * WriterPool::kTuning.slotsPerWriter + 500));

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
    // Entries in 4 folders, 2000 more than the ring of eight writers holds; the run is told to
    // stop after 50. The writers finish what they were given, so more may be written, but always
    // the first entries of the table, whole, and the report counts exactly those.
    const int entries = static_cast<int>(8 * WriterPool::kTuning.slotsPerWriter) + 2000;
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
