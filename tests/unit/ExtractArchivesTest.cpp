// The Extract button's batch run against a recording window and a real temporary folder on the
// platform's file system: the refusals and their order, the running state and its restore, the
// bars, cancelling, the boxes, and the failure summary. Faults of a real disk (full, read-only
// files, folders in the way) are made with a small tmpfs where the test runs as root.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "extract/EntryFailure.h"
#include "batch/ExtractArchives.h"
#include "paths/OutputPaths.h"
#include "interfaces/WindowOps.h"
#include "interfaces/FileSystem.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using namespace qba;
using qba::test::ArchiveBuilder;
using qba::test::BuildArchive;
using qba::test::PatternBytes;

namespace {

struct Call {
    std::string text;
    std::uint8_t busy; // the busy flag when the call was made
};

// Records every window operation in order, as one line of text each.
class RecordingWindow : public WindowOps {
public:
    std::string path;
    std::string saveTo;
    std::vector<std::string> items;
    std::vector<Call> calls;
    std::function<void()> onPump;
    std::size_t boxLines = SIZE_MAX; // the most lines of text that a box shows on the screen

    std::string ReadField(TextField field) override
    {
        Record(field == TextField::Path ? "ReadField Path" : "ReadField SaveTo");
        return (field == TextField::Path ? path : saveTo).substr(0, 259);
    }
    int CountArchives() override
    {
        Record("Count");
        return static_cast<int>(items.size());
    }
    std::string ArchiveItem(int index) override
    {
        Record("Item " + std::to_string(index));
        return items.at(static_cast<std::size_t>(index));
    }
    void SelectArchive(int index) override { Record("Select " + std::to_string(index)); }
    void SetBar(ProgressBar bar, std::uint32_t position) override
    {
        Record(std::string(bar == ProgressBar::CurrentArchive ? "Bar Current " : "Bar Total ") +
               std::to_string(position));
    }
    void EnablePicker(PickerButton button, bool enabled) override
    {
        Record(std::string(button == PickerButton::Archives ? "Enable Archives " : "Enable Destination ") +
               (enabled ? "1" : "0"));
    }
    void SetExtractCaption(const std::string& caption) override { Record("Caption " + caption); }
    void SetExtractTip(const std::string& tip) override { Record("Tip " + tip); }
    void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) override
    {
        Record("Box " + title + (icon == MessageIcon::Error ? "/error: " : "/information: ") + text);
    }
    bool MessageFits(const std::string& text) override
    {
        std::size_t lines = 1;
        for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
            ++lines;
        return lines <= boxLines;
    }
    void PumpMessages() override
    {
        Record("Pump");
        if (onPump)
            onPump();
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& call : calls)
            out.push_back(call.text);
        return out;
    }
    // The calls whose text starts with `prefix`.
    std::vector<std::string> Starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& call : calls) {
            if (call.text.rfind(prefix, 0) == 0)
                out.push_back(call.text);
        }
        return out;
    }

private:
    void Record(std::string text) { calls.push_back({std::move(text), BusyFlag}); }
};

// The platform's file system with the archive sizes and the free space it reports replaced
// where a test says so, and the free-space queries counted.
class OverridingFileSystem : public FileSystem {
public:
    explicit OverridingFileSystem(FileSystem& inner) : inner_(inner) {}

    std::function<std::optional<std::uint64_t>(const std::string&)> sizeOf;
    std::optional<std::optional<FreeSpace>> freeSpace;
    int freeSpaceQueries = 0;

    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        return inner_.OpenForReading(path);
    }
    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        return sizeOf ? sizeOf(path) : inner_.LookUpFileSize(path);
    }
    std::string FreeSpaceRoot(const std::string& destination) override
    {
        return inner_.FreeSpaceRoot(destination);
    }
    std::optional<FreeSpace> QueryFreeSpace(const std::string& root) override
    {
        ++freeSpaceQueries;
        return freeSpace ? *freeSpace : inner_.QueryFreeSpace(root);
    }
    std::unique_ptr<OutputTree> OpenOutputTree(const std::string& outputFolder,
                                               const OutputTreeRules& rules) override
    {
        return inner_.OpenOutputTree(outputFolder, rules);
    }
    std::optional<std::string> ResolvePath(const std::string& path) override
    {
        return inner_.ResolvePath(path);
    }
    bool IsLeadByte(unsigned char byte) const override { return inner_.IsLeadByte(byte); }

private:
    FileSystem& inner_;
};

std::optional<std::string> ReadDiskFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteDiskFile(const fs::path& path, const std::string& bytes)
{
    qba::test::WriteBytesToFile(path.string(), bytes);
}

// Every file below `root`, by path relative to it with "/" separators.
std::vector<std::string> FilesBelow(const fs::path& root)
{
    std::vector<std::string> out;
    if (!fs::exists(root))
        return out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file())
            out.push_back(item.path().lexically_relative(root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class BatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusyFlag = 0;
        fs::create_directories(root_ / "arch");
        window_.path = Text(root_ / "arch");
        window_.saveTo = Text(root_ / "out");
    }

    static std::string Text(const fs::path& path) { return path.string(); }

    // Writes an archive into the archive folder and lists it.
    void AddArchive(const std::string& name, const std::string& bytes)
    {
        WriteDiskFile(root_ / "arch" / name, bytes);
        window_.items.push_back(name);
    }
    fs::path OutputFolder(const std::string& archive) const { return root_ / "out" / ("__" + archive); }
    std::uint64_t ArchiveSize(const std::string& name) const { return fs::file_size(root_ / "arch" / name); }

    void Run() { ExtractArchives(window_, *fileSystem_); }
    void Run(FileSystem& fileSystem) { ExtractArchives(window_, fileSystem); }

    qba::test::TempFolder temp_{"qba-batch-"};
    const fs::path root_ = temp_.Path();
    RecordingWindow window_;
    std::unique_ptr<FileSystem> fileSystem_ = MakePlatformFileSystem();
};

const std::vector<std::string> kRunningState = {"Enable Archives 0", "Enable Destination 0", "Caption Cancel",
                                                "Tip Abort Extracting"};
const std::vector<std::string> kRestore = {"Bar Current 0",        "Bar Total 0",     "Enable Archives 1",
                                           "Enable Destination 1", "Caption Extract", "Tip Start Extracting"};
const std::string kDone = "Box Information/information: Done";

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Compares a call log with the calls that matter, in order. Reading the window (fields, count,
// items) and pumping its messages change nothing that a user sees, so the log may hold more of
// them than expected, anywhere; every other call must be exactly the expected one.
::testing::AssertionResult CallsAre(const std::vector<std::string>& actual,
                                    const std::vector<std::string>& expected)
{
    const auto harmless = [](const std::string& call) {
        for (const char* kind : {"ReadField ", "Count", "Item ", "Pump"})
            if (call.rfind(kind, 0) == 0)
                return true;
        return false;
    };
    std::size_t e = 0;
    for (std::size_t a = 0; a < actual.size(); ++a) {
        if (e < expected.size() && expected[e] == actual[a])
            ++e;
        else if (!harmless(actual[a]))
            return ::testing::AssertionFailure()
                   << "call " << a << " is \"" << actual[a] << "\", expected \""
                   << (e < expected.size() ? expected[e] : std::string("(no more calls)")) << "\"";
    }
    if (e < expected.size())
        return ::testing::AssertionFailure() << "missing \"" << expected[e] << "\" after the last call";
    return ::testing::AssertionSuccess();
}

// The busy flag is 0 up to the last call of the switch to running (it is set just after), and 1
// from there through the restore (it is cleared as the very last step).
void ExpectBusyWhileRunning(const std::vector<Call>& calls)
{
    bool running = false;
    for (const Call& call : calls) {
        EXPECT_EQ(call.busy, running ? 1 : 0) << call.text;
        if (call.text == "Tip Abort Extracting")
            running = true;
    }
    EXPECT_TRUE(running);
}

TEST_F(BatchTest, RefusalsComeInOrderAndChangeNothing)
{
    struct Case {
        const char* path;
        const char* saveTo;
        std::vector<std::string> calls;
        int freeSpaceQueries;
    };
    const Case cases[] = {
        // Both empty: only the first refusal.
        {"", "", {"ReadField Path", "Box Error/error: Please select files first"}, 0},
        {"", "x", {"ReadField Path", "Box Error/error: Please select files first"}, 0},
        // Save-to empty: refused before the list is read or free space is asked for.
        {"x",
         "",
         {"ReadField Path", "ReadField SaveTo", "Box Error/error: Please select destination path"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("path '") + c.path + "' save-to '" + c.saveTo + "'");
        RecordingWindow window;
        window.path = c.path;
        window.saveTo = c.saveTo;
        window.items = {"a.qba"};
        OverridingFileSystem fileSystem(*fileSystem_);
        ExtractArchives(window, fileSystem);
        EXPECT_EQ(window.Texts(), c.calls);
        EXPECT_EQ(fileSystem.freeSpaceQueries, c.freeSpaceQueries);
        EXPECT_EQ(BusyFlag, 0);
        EXPECT_FALSE(ExtractionRunActive());
    }
}

TEST_F(BatchTest, EmptyListSwitchesToRunningThenShowsDoneAndRestores)
{
    Run();
    EXPECT_TRUE(CallsAre(window_.Texts(), Join({kRunningState, {kDone}, kRestore})));
    ExpectBusyWhileRunning(window_.calls);
    EXPECT_EQ(BusyFlag, 0);
    EXPECT_FALSE(ExtractionRunActive());
}

TEST_F(BatchTest, CleanRunWithMissingAndUnsupportedArchives)
{
    const std::string a = "alpha", b = PatternBytes(300, 1), d = PatternBytes(77, 2);
    AddArchive("three.qba", BuildArchive({{"a.txt", a}, {"sub\\b.bin", b}, {"sub/c\\d.bin", d}}));
    window_.items.push_back("missing.qba");
    ArchiveBuilder bad;
    bad.File("never.txt", "never");
    bad.Counts(1, 2);
    AddArchive("bad.qba", bad.Bytes());
    const std::uint64_t needed = ArchiveSize("three.qba") + ArchiveSize("bad.qba");
    auto total = [&](std::uint64_t done) { return "Bar Total " + std::to_string(done * 100 / needed); };

    Run();

    const std::string folder = Text(root_ / "arch") + "\\";
    const auto expected = Join({
        kRunningState,
        {"Bar Current 0", "Select 0", "Bar Current 0", total(a.size()), "Bar Current 33",
         total(a.size() + b.size()), "Bar Current 66", total(a.size() + b.size() + d.size()), "Bar Current 0",
         "Select 1", "Box Error/error: Error open file \"" + folder + "missing.qba\"", "Bar Current 0",
         "Select 2", "Box Error/error: Not supported QBA archive", kDone},
        kRestore,
    });
    EXPECT_TRUE(CallsAre(window_.Texts(), expected));
    // The window keeps answering after every entry.
    const auto texts = window_.Texts();
    for (const std::string& bar :
         {total(a.size()), total(a.size() + b.size()), total(a.size() + b.size() + d.size())}) {
        const auto at = std::find(texts.begin(), texts.end(), bar);
        ASSERT_NE(at, texts.end());
        EXPECT_TRUE(at + 1 != texts.end() && at[1] == "Pump") << "no pump after " << bar;
    }
    ExpectBusyWhileRunning(window_.calls);

    const fs::path out = OutputFolder("three.qba");
    EXPECT_EQ(ReadDiskFile(out / "a.txt"), a);
    EXPECT_EQ(ReadDiskFile(out / "sub" / "b.bin"), b);
    EXPECT_EQ(ReadDiskFile(out / "sub" / "c" / "d.bin"), d);
    EXPECT_EQ(
        FilesBelow(root_ / "out"),
        (std::vector<std::string>{"__three.qba/a.txt", "__three.qba/sub/b.bin", "__three.qba/sub/c/d.bin"}));
}

TEST_F(BatchTest, OutputTreeDuplicatesEmptyEntriesAndTrailingBackslash)
{
    const std::string big = PatternBytes(3 * 1024 * 1024 + 5, 3); // more than one buffer
    AddArchive("set.qba", BuildArchive({{"dup.txt", "first version"},
                                        {"empty.dat", ""},
                                        {"deep\\er/big.bin", big},
                                        {"dup.txt", "second"}}));
    // The destination does not exist yet, two levels deep.
    struct Variant {
        std::string path;
        std::string saveTo;
    };
    const Variant variants[] = {
        {Text(root_ / "arch"), Text(root_ / "out" / "new" / "deeper")},
        {Text(root_ / "arch") + "\\", Text(root_ / "out" / "new" / "deeper") + "\\"},
    };
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.path);
        fs::remove_all(root_ / "out");
        window_.calls.clear();
        window_.path = variant.path;
        window_.saveTo = variant.saveTo;
        Run();
        const fs::path out = root_ / "out" / "new" / "deeper" / "__set.qba";
        EXPECT_EQ(ReadDiskFile(out / "dup.txt"), "second");
        EXPECT_EQ(ReadDiskFile(out / "empty.dat"), "");
        EXPECT_EQ(ReadDiskFile(out / "deep" / "er" / "big.bin"), big);
        EXPECT_EQ(FilesBelow(root_ / "out").size(), 3u);
        EXPECT_EQ(window_.Starting("Box"), std::vector<std::string>{kDone});
    }
}

TEST_F(BatchTest, FreeSpaceArithmetic)
{
    AddArchive("a.qba", BuildArchive({{"a.txt", "a"}}));
    const FreeSpace twoClusters{2, 512, 2}; // clusters of 1024 bytes
    struct Case {
        const char* what;
        std::optional<FreeSpace> space;
        std::uint64_t needed;
        bool refused;
    };
    const Case cases[] = {
        {"one byte short of three clusters counts as two", twoClusters, 3 * 1024 - 1, false},
        {"exactly three clusters", twoClusters, 3 * 1024, true},
        {"equal counts pass", twoClusters, 2 * 1024, false},
        {"over 4 GiB does not wrap to a small size", twoClusters, (std::uint64_t{1} << 32) + 1, true},
        {"over 4 GiB, equal counts", FreeSpace{8, 512, 0x100001}, (std::uint64_t{1} << 32) + 4096, false},
        {"over 4 GiB, one cluster short", FreeSpace{8, 512, 0x100000}, (std::uint64_t{1} << 32) + 4096, true},
        {"a failed query skips the check", std::nullopt, std::uint64_t{1} << 40, false},
        {"no cluster geometry skips the check", FreeSpace{0, 0, 0}, 1 << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "out");
        window_.calls.clear();
        OverridingFileSystem fileSystem(*fileSystem_);
        fileSystem.freeSpace = c.space;
        fileSystem.sizeOf = [&](const std::string&) { return std::optional<std::uint64_t>(c.needed); };
        Run(fileSystem);
        EXPECT_EQ(fileSystem.freeSpaceQueries, 1);
        if (c.refused) {
            EXPECT_TRUE(CallsAre(window_.Texts(), {"Box Error/error: Not enough free space"}));
            EXPECT_FALSE(fs::exists(root_ / "out"));
        } else {
            EXPECT_EQ(window_.Starting("Box"), std::vector<std::string>{kDone});
            EXPECT_EQ(ReadDiskFile(OutputFolder("a.qba") / "a.txt"), "a");
        }
    }
}

TEST_F(BatchTest, TotalBarFollowsTheNeededSize)
{
    // Three one-byte entries; the needed size is what the file look-up reports.
    AddArchive("a.qba", BuildArchive({{"1", "x"}, {"2", "y"}, {"3", "z"}}));
    struct Case {
        std::uint64_t needed;
        std::vector<std::string> bars;
    };
    const Case cases[] = {
        {3, {"Bar Total 33", "Bar Total 66", "Bar Total 100"}}, // truncated, not rounded
        {0, {"Bar Total 0", "Bar Total 0", "Bar Total 0"}},     // nothing to divide by: stays 0
        {(std::uint64_t{1} << 32) + 3, {"Bar Total 0", "Bar Total 0", "Bar Total 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needed);
        window_.calls.clear();
        OverridingFileSystem fileSystem(*fileSystem_);
        fileSystem.freeSpace = std::optional<FreeSpace>{};
        fileSystem.sizeOf = [&](const std::string&) { return std::optional<std::uint64_t>(c.needed); };
        Run(fileSystem);
        auto bars = window_.Starting("Bar Total");
        bars.pop_back(); // the restore
        EXPECT_EQ(bars, c.bars);
    }
}

TEST(BarPosition, ExtendedPrecisionTruncation)
{
    struct Case {
        std::uint64_t part, whole;
        std::uint32_t position;
    };
    const Case cases[] = {
        {0, 3, 0},
        {1, 3, 33},
        {2, 3, 66},
        {3, 3, 100},
        {29, 100, 29}, // 28 in double
        {57, 100, 57}, // 56 in double
        {53, 100, 52}, // 53 in exact integer arithmetic; the extended quotient lies just below
        {59, 100, 58},
        {1, 1, 100},
        {99, 100, 99},
        {999, 1000, 99},
        {std::uint64_t{3} << 32, std::uint64_t{6} << 32, 50}, // 64-bit operands
        {50'000'000, 1, 705'032'704},                         // 5e9: the low 32 bits
        // The product is rounded to 64 significant bits before truncation: 2^64 * 100 - 128.
        {~std::uint64_t{0}, 1, 4294967168u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BarPosition(c.part, c.whole), c.position) << c.part << " / " << c.whole;
}

// An archive file of any size that reads as its first bytes followed by zeros, and output files
// that only count what they are given: a batch over 4 GiB without 4 GiB of disk.
class HugeArchiveFileSystem : public FileSystem {
public:
    std::string head;
    std::uint64_t size = 0;
    std::uint64_t written = 0;

    std::unique_ptr<ReadableFile> OpenForReading(const std::string&) override
    {
        return std::make_unique<HugeFile>(*this);
    }
    std::optional<std::uint64_t> LookUpFileSize(const std::string&) override { return size; }
    std::string FreeSpaceRoot(const std::string& destination) override { return destination; }
    std::optional<FreeSpace> QueryFreeSpace(const std::string&) override { return std::nullopt; }
    std::unique_ptr<OutputTree> OpenOutputTree(const std::string&, const OutputTreeRules&) override
    {
        return std::make_unique<CountingTree>(written);
    }
    std::optional<std::string> ResolvePath(const std::string& path) override { return path; }
    bool IsLeadByte(unsigned char) const override { return false; }

private:
    class HugeFile : public ReadableFile {
    public:
        explicit HugeFile(const HugeArchiveFileSystem& owner) : owner_(owner) {}
        std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t count) override
        {
            if (offset >= owner_.size)
                return 0;
            count = static_cast<std::size_t>(std::min<std::uint64_t>(count, owner_.size - offset));
            std::memset(buffer, 0, count);
            if (offset < owner_.head.size()) {
                const auto inHead = std::min<std::uint64_t>(count, owner_.head.size() - offset);
                std::memcpy(buffer, owner_.head.data() + offset, static_cast<std::size_t>(inHead));
            }
            return count;
        }
        std::uint64_t Size() const override { return owner_.size; }

    private:
        const HugeArchiveFileSystem& owner_;
    };
    class CountingTree : public OutputTree {
    public:
        explicit CountingTree(std::uint64_t& written) : written_(written) {}
        CreateOutcome Create(const std::string&, std::unique_ptr<WritableFile>& file) override
        {
            file = std::make_unique<CountingFile>(written_);
            return CreateOutcome::Created;
        }
        void MakeFolders(const std::string&) override {}

    private:
        std::uint64_t& written_;
    };
    class CountingFile : public WritableFile {
    public:
        explicit CountingFile(std::uint64_t& written) : written_(written) {}
        std::size_t Write(const void*, std::size_t count) override
        {
            written_ += count;
            return count;
        }

    private:
        std::uint64_t& written_;
    };
};

TEST(BatchOverFourGiB, TotalBarKeepsMovingForward)
{
    // Two entries of 3 GiB that share their data, in an archive file of 6.5 GiB.
    ArchiveBuilder builder;
    builder.Raw({0, 0, 0xC0000000u, 4096, builder.Name("a")});
    builder.Raw({0, 0, 0xC0000000u, 4096, builder.Name("b")});
    HugeArchiveFileSystem fileSystem;
    fileSystem.head = builder.Bytes();
    fileSystem.size = 0x1A0000000u;
    RecordingWindow window;
    window.path = "C:\\In";
    window.saveTo = "C:\\Out";
    window.items = {"huge.qba"};

    ExtractArchives(window, fileSystem);

    // 3 / 6.5 and 6 / 6.5; a 32-bit counter would fall back to 2 GiB, 30.
    EXPECT_EQ(window.Starting("Bar Total"),
              (std::vector<std::string>{"Bar Total 46", "Bar Total 92", "Bar Total 0"}));
    EXPECT_EQ(fileSystem.written, 2 * std::uint64_t{0xC0000000u});
    EXPECT_EQ(window.Starting("Box"), std::vector<std::string>{kDone});
}

TEST_F(BatchTest, CancelDuringTheFirstOfSeveralArchives)
{
    const std::string big = PatternBytes(2 * 1024 * 1024 + 100, 4); // pumps between its pieces
    AddArchive("one.qba", BuildArchive({{"big.bin", big}, {"b.txt", "b"}, {"c.txt", "c"}}));
    window_.items.push_back("missing.qba");
    ArchiveBuilder bad;
    bad.File("x", "x");
    bad.Counts(2, 1);
    AddArchive("bad.qba", bad.Bytes());
    AddArchive("four.qba", BuildArchive({{"d.txt", "d"}}));

    int pumps = 0;
    std::size_t callsBeforeNested = 0;
    window_.onPump = [&] {
        if (++pumps != 1)
            return;
        // Mid-entry: a second Extract while running does not start a second run ...
        EXPECT_TRUE(ExtractionRunActive());
        callsBeforeNested = window_.calls.size();
        Run();
        // ... the user confirms the cancel, and clicks Extract again before the run has ended.
        BusyFlag = 0;
        Run();
        EXPECT_EQ(window_.calls.size(), callsBeforeNested);
    };
    Run();

    EXPECT_EQ(ReadDiskFile(OutputFolder("one.qba") / "big.bin"), big);
    EXPECT_EQ(FilesBelow(root_ / "out"), std::vector<std::string>{"__one.qba/big.bin"});
    EXPECT_EQ(window_.Starting("Select"),
              (std::vector<std::string>{"Select 0", "Select 1", "Select 2", "Select 3"}));
    const std::string folder = Text(root_ / "arch") + "\\";
    EXPECT_EQ(window_.Starting("Box"),
              (std::vector<std::string>{"Box Error/error: Error open file \"" + folder + "missing.qba\"",
                                        "Box Error/error: Not supported QBA archive", kDone}));
    // The entry being written completed, and no pump followed the one that ended its entry.
    const auto texts = window_.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Pump"), 3); // two between pieces, one after
    EXPECT_EQ(std::vector<std::string>(texts.end() - kRestore.size(), texts.end()), kRestore);
    EXPECT_EQ(BusyFlag, 0);
    EXPECT_FALSE(ExtractionRunActive());

    // Once the run is over, Extract works again.
    window_.onPump = nullptr;
    window_.calls.clear();
    Run();
    EXPECT_EQ(ReadDiskFile(OutputFolder("four.qba") / "d.txt"), "d");
}

TEST_F(BatchTest, FailureSummaryNamesEachFailedEntry)
{
    ArchiveBuilder builder;
    builder.File("good.txt", "good");
    builder.File("..\\escape.txt", "bad");
    builder.Raw({0, 0, 4, 8, 99}); // no name
    builder.Raw({0, 0, 10, 0xFFFFFF00u, builder.Name("past-end.bin")});
    builder.File("folder", "in the way");
    builder.File("trailing\\", "no file name");
    builder.Name("unused"); // as many names as records
    AddArchive("mixed.qba", builder.Bytes());
    fs::create_directories(OutputFolder("mixed.qba") / "folder");

    Run();

    // Each by its path inside the destination, with "\\" throughout.
    const std::string out = "__mixed.qba\\";
    const std::string archive = SummaryPath(Text(root_ / "arch") + "\\mixed.qba, entry 3", "",
                                            kSummaryPathLength, *MakePlatformFileSystem());
    const std::string summary = std::string("5 of 6 files could not be extracted:") + "\r\n" + out +
                                "..\\escape.txt: " + FailureText(FailureReason::LeavesFolder) + "\r\n" +
                                archive + ": " + FailureText(FailureReason::NoName) + "\r\n" + out +
                                "past-end.bin: " + FailureText(FailureReason::DataPastEnd) + "\r\n" + out +
                                "folder: " + FailureText(FailureReason::CannotCreateFile) + "\r\n" + out +
                                "trailing\\: " + FailureText(FailureReason::CannotCreateFile);
    EXPECT_EQ(window_.Starting("Box"), (std::vector<std::string>{"Box Error/error: " + summary, kDone}));
    EXPECT_EQ(ReadDiskFile(OutputFolder("mixed.qba") / "good.txt"), "good");
    EXPECT_EQ(ReadDiskFile(OutputFolder("mixed.qba") / "past-end.bin"), std::string(10, '\0'));
    EXPECT_FALSE(fs::exists(root_ / "out" / "escape.txt"));
}

// The summary's lines, "\r\n" apart, from the text of a box.
std::vector<std::string> SummaryLines(const std::string& box)
{
    const std::string text = box.substr(std::string("Box Error/error: ").size());
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        const auto end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 2;
    }
}

TEST_F(BatchTest, FailureSummaryShowsTwelveAndCountsTheRest)
{
    // 25 failures over two archives, around good entries; M counts every attempted entry.
    std::vector<qba::test::StoredFile> first = {{"ok1", "1"}};
    for (int k = 0; k < 15; ++k)
        first.push_back({"../a" + std::to_string(k), "x"});
    AddArchive("first.qba", BuildArchive(first));
    std::vector<qba::test::StoredFile> second;
    for (int k = 0; k < 10; ++k)
        second.push_back({"../b" + std::to_string(k), "x"});
    second.push_back({"ok2", "2"});
    AddArchive("second.qba", BuildArchive(second));

    Run();

    const auto boxes = window_.Starting("Box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], kDone);
    const auto lines = SummaryLines(boxes[0]);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines.front(), "25 of 27 files could not be extracted:");
    EXPECT_EQ(lines[1], "__first.qba\\..\\a0: " + std::string(FailureText(FailureReason::LeavesFolder)));
    EXPECT_EQ(lines[12], "__first.qba\\..\\a11: " + std::string(FailureText(FailureReason::LeavesFolder)));
    EXPECT_EQ(lines.back(), "and 13 more");
    EXPECT_EQ(FilesBelow(root_ / "out"), (std::vector<std::string>{"__first.qba/ok1", "__second.qba/ok2"}));
}

// Around the limit: every failure named up to 12, and "and J more" only past it. A screen whose
// box shows fewer lines names as many as fit and counts the rest, however few lines there are.
TEST_F(BatchTest, FailureSummaryAtItsLimitAndOnSmallScreens)
{
    struct Case {
        int failures;
        std::size_t boxLines; // the most lines that the box shows on the screen
        std::size_t lines;
        const char* last;
    };
    const Case cases[] = {{12, SIZE_MAX, 13, "\\..\\f11: "}, {13, SIZE_MAX, 14, "and 1 more"},
                          {14, SIZE_MAX, 14, "and 2 more"},  {14, 14, 14, "and 2 more"},
                          {14, 6, 6, "and 10 more"},         {14, 2, 2, "and 14 more"},
                          {14, 1, 2, "and 14 more"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.boxLines) + " lines fit");
        fs::remove_all(root_ / "out");
        window_.calls.clear();
        window_.items.clear();
        window_.boxLines = c.boxLines;
        std::vector<qba::test::StoredFile> entries = {{"ok", "1"}};
        for (int k = 0; k < c.failures; ++k)
            entries.push_back({"../f" + std::to_string(k), "x"});
        AddArchive("limit.qba", BuildArchive(entries));

        Run();

        const auto boxes = window_.Starting("Box");
        ASSERT_EQ(boxes.size(), 2u);
        const auto lines = SummaryLines(boxes[0]);
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.front(), std::to_string(c.failures) + " of " + std::to_string(c.failures + 1) +
                                     " files could not be extracted:");
        // The failures named are the first ones, in order.
        for (std::size_t k = 1; k < lines.size() && k <= 12 && lines[k].rfind("and ", 0) != 0; ++k)
            EXPECT_NE(lines[k].find("\\..\\f" + std::to_string(k - 1) + ": "), std::string::npos) << lines[k];
        EXPECT_NE(lines.back().find(c.last), std::string::npos) << lines.back();
    }
}

// A fault that a real disk produces: an output file that cannot be replaced.
void MakeReadOnly(const fs::path& path)
{
#ifdef _WIN32
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
#else
    if (geteuid() != 0) {
        fs::permissions(path, fs::perms::all, fs::perm_options::remove);
        fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
        return;
    }
    // Permissions do not stop root; the immutable attribute does.
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "the file system does not take the immutable flag";
    close(fd);
#endif
}

void MakeWritable(const fs::path& path)
{
#ifndef _WIN32
    if (geteuid() == 0) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            close(fd);
        }
    }
#endif
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
}

// Whether the file now refuses to be written; Wine running as root, for one, writes it anyway.
bool WritingRefused(const fs::path& path)
{
    std::ofstream probe(path, std::ios::binary | std::ios::app);
    return !probe.is_open();
}

TEST_F(BatchTest, FolderInTheWayIsReportedAndTheRunGoesOn)
{
    AddArchive("a.qba", BuildArchive({{"sub/taken", "x"}, {"after.txt", "after"}}));
    AddArchive("b.qba", BuildArchive({{"next.txt", "next"}}));
    const fs::path out = OutputFolder("a.qba");
    fs::create_directories(out / "sub" / "taken");

    Run();

    EXPECT_EQ(window_.Starting("Box"),
              (std::vector<std::string>{"Box Error/error: 1 of 3 files could not be extracted:\r\n"
                                        "__a.qba\\sub\\taken: " +
                                            std::string(FailureText(FailureReason::CannotCreateFile)),
                                        kDone}));
    EXPECT_TRUE(fs::is_directory(out / "sub" / "taken"));
    EXPECT_EQ(ReadDiskFile(out / "after.txt"), "after");
    EXPECT_EQ(ReadDiskFile(OutputFolder("b.qba") / "next.txt"), "next");
}

TEST_F(BatchTest, ReadOnlyFileIsReportedAndKept)
{
    AddArchive("a.qba", BuildArchive({{"locked.txt", "new"}, {"after.txt", "after"}}));
    const fs::path out = OutputFolder("a.qba");
    fs::create_directories(out);
    WriteDiskFile(out / "locked.txt", "old");
    MakeReadOnly(out / "locked.txt");
    if (!WritingRefused(out / "locked.txt")) {
        MakeWritable(out / "locked.txt");
        GTEST_SKIP() << "a read-only file can still be written here (Wine running as root)";
    }

    Run();
    MakeWritable(out / "locked.txt");

    EXPECT_EQ(window_.Starting("Box"),
              (std::vector<std::string>{"Box Error/error: 1 of 2 files could not be extracted:\r\n"
                                        "__a.qba\\locked.txt: " +
                                            std::string(FailureText(FailureReason::CannotCreateFile)),
                                        kDone}));
    EXPECT_EQ(ReadDiskFile(out / "locked.txt"), "old");
    EXPECT_EQ(ReadDiskFile(out / "after.txt"), "after");
}

#ifndef _WIN32
// A tmpfs of 1 MiB mounted for one test, inside the test's folder; needs root.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : at_(at)
    {
        fs::create_directories(at_);
        const std::string command = "mount -t tmpfs -o size=1m qba-test '" + at_.string() + "' 2>/dev/null";
        mounted_ = geteuid() == 0 && std::system(command.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            std::system(("umount '" + at_.string() + "'").c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};
#endif

// Whether a folder has no entries. The root of an empty drive has not even "." on Windows, so its
// listing fails as "not found", which counts as empty here.
bool HoldsNothing(const fs::path& folder)
{
    std::error_code error;
    return fs::directory_iterator(folder, error) == fs::directory_iterator();
}

// A destination on a file system of 1 MiB. Natively the test mounts a tmpfs itself (as root).
// The window's free-space root is the first three characters of the destination, so it uses the
// relative destination "q", whose root "q\" the POSIX file system reads as the folder q. Under
// Windows the root of a drive on such a file system is given in QBA_SMALL_DISK (for Wine, a drive
// letter linked to a 1 MiB tmpfs), and the test leaves that drive empty again.
class SmallDiskTest : public BatchTest {
protected:
    void SetUp() override
    {
        BatchTest::SetUp();
#ifdef _WIN32
        const char* drive = std::getenv("QBA_SMALL_DISK");
        if (drive == nullptr || *drive == '\0')
            GTEST_SKIP() << "set QBA_SMALL_DISK to the root of a drive on a 1 MiB file system, such as Q:\\";
        // Only an empty drive is taken: the test empties it again afterwards.
        ASSERT_TRUE(HoldsNothing(drive)) << "the small disk " << drive << " must start empty";
        disk_ = drive;
        window_.saveTo = drive;
#else
        small_ = std::make_unique<SmallDisk>(root_ / "q");
        if (!small_->Mounted())
            GTEST_SKIP() << "needs root to mount a 1 MiB tmpfs (CI runs as root)";
        previous_ = fs::current_path();
        fs::current_path(root_);
        disk_ = root_ / "q";
        window_.saveTo = "q";
#endif
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!disk_.empty()) {
            for (const auto& item : fs::directory_iterator(disk_, ignored))
                fs::remove_all(item.path(), ignored);
        }
#ifndef _WIN32
        if (!previous_.empty())
            fs::current_path(previous_);
        small_.reset();
#endif
    }

    fs::path disk_;
#ifndef _WIN32
    std::unique_ptr<SmallDisk> small_;
    fs::path previous_;
#endif
};

TEST_F(SmallDiskTest, NotEnoughFreeSpaceWritesNothing)
{
    AddArchive("small.qba", BuildArchive({{"s.bin", PatternBytes(1000, 5)}}));
    AddArchive("huge.qba", BuildArchive({{"h.bin", PatternBytes(2 * 1024 * 1024, 6)}}));
    Run();
    EXPECT_TRUE(CallsAre(window_.Texts(), {"Box Error/error: Not enough free space"}));
    EXPECT_TRUE(HoldsNothing(disk_));
}

TEST_F(SmallDiskTest, DiskFillingUpMidRunIsReported)
{
    // Eight entries share one 256 KiB region: the archive passes the check, its output does not fit.
    // The first write that finds the disk full stops the run, and the box says so once.
    const std::string data = PatternBytes(256 * 1024, 7);
    ArchiveBuilder builder;
    for (int k = 0; k < 8; ++k)
        builder.Raw({0, 0, static_cast<std::uint32_t>(data.size()), 4096,
                     builder.Name("e" + std::to_string(k) + ".bin")});
    builder.Place(4096, data);
    AddArchive("shared.qba", builder.Bytes());

    Run();

    const auto boxes = window_.Starting("Box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], kDone);
    const std::string text = boxes[0];
    const auto colon = text.find(" files could not be extracted:");
    ASSERT_NE(colon, std::string::npos) << text;
    const int failed = std::stoi(text.substr(std::string("Box Error/error: ").size()));
    EXPECT_EQ(failed, 1) << text;
    const std::string fullText = "The disk is full: ";
    const auto full = text.find(fullText);
    ASSERT_NE(full, std::string::npos) << text;
    EXPECT_EQ(text.find(fullText, full + 1), std::string::npos) << text;
    const int notWritten = std::stoi(text.substr(full + fullText.size()));
    int complete = 0;
    int untried = 0;
    for (int k = 0; k < 8; ++k) {
        const std::string name = "e" + std::to_string(k) + ".bin";
        const auto written = ReadDiskFile(disk_ / "__shared.qba" / name);
        const bool named =
            text.find("\\" + name + ": " + FailureText(FailureReason::ShortWrite)) != std::string::npos ||
            text.find("/" + name + ": " + FailureText(FailureReason::CannotCreateFile)) != std::string::npos;
        if (written == data)
            ++complete;
        else if (!named)
            ++untried;
        EXPECT_FALSE(written == data && named) << name; // a file named failed is not there whole
        EXPECT_TRUE(!written || written == data) << name << ": only whole files stay on the disk";
    }
    EXPECT_EQ(untried, notWritten) << "the files neither written nor named are those not begun";
    EXPECT_EQ(complete + failed + notWritten, 8);
}

} // namespace
