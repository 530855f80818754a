// The Extract button of the real program over fixture archives, as a user would press it: the
// refusals, the boxes of a batch in their order with their texts, titles and icons, the output
// tree byte for byte, the window's running and idle states, and the abort question from the
// Cancel button and from the close box.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/ProgramTest.h"
#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/UserActions.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

using namespace e2e;
namespace fs = std::filesystem;
using qba::test::ArchiveBuilder;
using qba::test::PatternBytes;

namespace {

const BoxView kAbortQuestion{"Question", "Abort extracting?", BoxIcon::Question};
const BoxView kDone{"Information", "Done", BoxIcon::Information};

std::string ReadWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under `folder`, by its path relative to it with "/" separators, and its bytes.
std::map<std::string, std::string> TreeOf(const fs::path& folder)
{
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file())
            tree[fs::relative(item.path(), folder).generic_string()] = ReadWholeFile(item.path());
    return tree;
}

class ExtractRunTest : public ProgramTest {
protected:
    void PressExtract() { PressButton(main->window, kExtractButtonId); }

    // The window at rest: bars at 0, both pickers usable, the button and its tip as at start-up.
    void ExpectIdle()
    {
        EXPECT_TRUE(WaitUntil([&] { return WindowText(main->extractButton) == "Extract"; }));
        EXPECT_EQ(main->BarPosition(main->currentArchiveBar), 0);
        EXPECT_EQ(main->BarPosition(main->totalBar), 0);
        EXPECT_TRUE(IsWindowEnabled(main->archivePickerButton));
        EXPECT_TRUE(IsWindowEnabled(main->destinationButton));
        EXPECT_EQ(ButtonTip(*program, main->window, main->extractButton), "Start Extracting");
    }
};

TEST_F(ExtractRunTest, BatchShowsEveryBoxInOrderAndWritesExactlyWhatTheArchivesHold)
{
    // Nested folders under both separators, an empty entry, and data that spans many pieces.
    const std::vector<qba::test::StoredFile> alpha{{"readme.txt", "read me\r\n"},
                                                   {"data\\maps\\one.map", PatternBytes(70000, 1)},
                                                   {"data/sounds/two.wav", PatternBytes(3000, 2)},
                                                   {"empty.bin", ""},
                                                   {"data\\maps/three.map", PatternBytes(1, 3)}};
    const std::vector<qba::test::StoredFile> beta{{"x.bin", PatternBytes(512, 4)},
                                                  {"sub/y.bin", PatternBytes(4096, 5)}};
    Write("alpha.qba", qba::test::BuildArchive(alpha));
    Write("beta gamma.qba", qba::test::BuildArchive(beta));
    Write("missing.qba", qba::test::BuildArchive({{"never.txt", "never"}}));
    ArchiveBuilder odd;
    odd.File("odd.txt", "odd");
    odd.Counts(1, 2);
    Write("odd.qba", odd.Bytes());
    // One whole entry, and one whose data runs 40 bytes past the end of the archive.
    ArchiveBuilder cut;
    cut.File("whole.txt", "0123456789");
    const std::size_t past = cut.Raw({0, 0, 50, 0, cut.Name("past.bin")});
    std::string cutBytes = cut.Bytes();
    qba::test::PokeU32(cutBytes, cut.TableStart() + 20 * past + 12,
                       static_cast<std::uint32_t>(cutBytes.size() - 10));
    Write("cut.qba", cutBytes);

    // Refused with an empty Path field, then with an empty Save-to field.
    PressExtract();
    EXPECT_EQ(AnswerBox(*program, main->window),
              (BoxView{"Error", "Please select files first", BoxIcon::Error}));
    const std::vector<std::string> listed{"alpha.qba", "missing.qba", "odd.qba", "cut.qba", "beta gamma.qba"};
    const std::string selection = "\"alpha.qba\" \"missing.qba\" \"odd.qba\" \"cut.qba\" \"beta gamma.qba\"";
    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder(), selection, listed));
    HWND browser = OpenFolderBrowser(*program, *main);
    ASSERT_NE(browser, nullptr);
    PressButton(browser, IDCANCEL);
    ASSERT_TRUE(WaitUntil([&] { return main->SaveTo().empty(); }));
    PressExtract();
    EXPECT_EQ(AnswerBox(*program, main->window),
              (BoxView{"Error", "Please select destination path", BoxIcon::Error}));
    EXPECT_FALSE(fs::exists(root / "__alpha.qba"));

    // The archive folder is the destination, as the pick leaves it; one listed archive has gone.
    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder(), selection, listed));
    fs::remove(root / "missing.qba");
    PressExtract();
    EXPECT_EQ(AnswerBox(*program, main->window),
              (BoxView{"Error", "Error open file \"" + Folder() + "missing.qba\"", BoxIcon::Error}));
    EXPECT_EQ(AnswerBox(*program, main->window),
              (BoxView{"Error", "Not supported QBA archive", BoxIcon::Error}));
    EXPECT_EQ(AnswerBox(*program, main->window),
              (BoxView{"Error",
                       "1 of 9 files could not be extracted:\r\n"
                       "__cut.qba\\past.bin: the archive ends inside the data; the rest is zeros",
                       BoxIcon::Error}));
    // The window keeps its running state while "Done" is open.
    HWND done = WaitForDialogOf(*program, main->window);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(WindowText(main->extractButton), "Cancel");
    EXPECT_EQ(AnswerBox(*program, main->window), kDone);
    ExpectIdle();
    EXPECT_EQ(OpenDialogOf(*program, main->window), nullptr) << "a box after Done";

    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : {std::pair{"alpha.qba", &alpha}, std::pair{"beta gamma.qba", &beta}})
        for (const auto& file : *bytes) {
            std::string path = file.name;
            for (char& c : path)
                if (c == '\\')
                    c = '/';
            expected["__" + std::string(name) + "/" + path] = file.data;
        }
    expected["__cut.qba/whole.txt"] = "0123456789";
    expected["__cut.qba/past.bin"] = "0123456789" + std::string(40, '\0');
    for (const char* archive : {"alpha.qba", "beta gamma.qba", "odd.qba", "cut.qba"})
        expected[archive] = ReadWholeFile(root / archive);
    const auto tree = TreeOf(root);
    EXPECT_EQ(tree.size(), expected.size());
    for (const auto& [path, bytes] : expected) {
        auto found = tree.find(path);
        if (found == tree.end())
            ADD_FAILURE() << "missing " << path;
        else
            EXPECT_TRUE(found->second == bytes) << "different bytes in " << path;
    }
    for (const auto& [path, bytes] : tree)
        EXPECT_TRUE(expected.count(path)) << "unexpected " << path;
}

// Twenty failed entries with long names, on screens from 1024 x 768 down to 683 x 512 (what a
// program that is not DPI-aware sees at 150 % on 1024 x 768): the failure box and its OK button
// keep within the work area, the names cut in the middle, as many named as fit and the rest
// counted.
struct ScreenSize {
    int width, height;
};

class FailureBoxTest : public ::testing::TestWithParam<ScreenSize> {};

TEST_P(FailureBoxTest, FailureBoxOfManyLongNamesFitsTheScreen)
{
    const qba::test::TempFolder temp{"qba-e2e-"};
    std::vector<qba::test::StoredFile> entries;
    for (int k = 0; k < 20; ++k)
        entries.push_back({"a folder with a rather long name " + std::to_string(k) +
                               "\\and another level below it\\..\\..\\..\\file number " + std::to_string(k) +
                               ".wav",
                           "x"});
    qba::test::WriteBytesToFile((temp.Path() / "long.qba").string(), qba::test::BuildArchive(entries));
    const std::string folder = WindowsPath(temp.Path().string()) + "\\";

    OnDesktopOfSize(GetParam().width, GetParam().height, [&](const std::string& desktop) {
        RECT screen{};
        GetWindowRect(GetDesktopWindow(), &screen);
        ASSERT_EQ(screen.right - screen.left, GetParam().width);
        ASSERT_EQ(screen.bottom - screen.top, GetParam().height);
        RunningProgram program(ProductPath(), "", desktop);
        HWND window = WaitForReadyMainWindow(program);
        ASSERT_NE(window, nullptr);
        const MainWindowView main(window);
        ASSERT_TRUE(PickArchivesAs(program, main, folder, "long.qba", {"long.qba"}));
        PressButton(main.window, kExtractButtonId);

        HWND box = program.WaitForBox("Error");
        ASSERT_NE(box, nullptr);
        // The monitor's work area: Wine keeps SPI_GETWORKAREA of the first desktop a process asked.
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        ASSERT_TRUE(GetMonitorInfoA(MonitorFromWindow(box, MONITOR_DEFAULTTOPRIMARY), &monitor));
        const RECT work = monitor.rcWork;
        RECT outer{};
        GetWindowRect(box, &outer);
        RECT ok{};
        GetWindowRect(GetDlgItem(box, IDOK), &ok);
        EXPECT_GE(outer.top, work.top);
        EXPECT_LE(outer.bottom, work.bottom);
        EXPECT_GE(outer.left, work.left);
        EXPECT_LE(outer.right, work.right);
        EXPECT_GE(ok.top, work.top);
        EXPECT_LE(ok.bottom, work.bottom) << "the OK button is off the screen";
        const std::string text = WindowText(GetDlgItem(box, kBoxTextId));
        std::vector<std::string> lines;
        for (std::size_t start = 0;;) {
            const std::size_t end = text.find("\r\n", start);
            lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 2;
        }
        ASSERT_GE(lines.size(), 3u) << "no failure named: " << text;
        EXPECT_EQ(lines.front(), "20 of 20 files could not be extracted:");
        EXPECT_EQ(lines[1].rfind("__long.qba\\a folder with", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("..."), std::string::npos) << lines[1];
        EXPECT_EQ(lines.back(), "and " + std::to_string(20 - (lines.size() - 2)) + " more");
        EXPECT_EQ(AnswerBox(program, main.window), (BoxView{"Error", text, BoxIcon::Error}));
        EXPECT_EQ(AnswerBox(program, main.window), kDone);
    });
}

INSTANTIATE_TEST_SUITE_P(Screens, FailureBoxTest,
                         ::testing::Values(ScreenSize{1024, 768}, ScreenSize{1024, 600}, ScreenSize{683, 512},
                                           ScreenSize{640, 480}),
                         [](const ::testing::TestParamInfo<ScreenSize>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// Archives that fill most of a small drive cannot be extracted onto it: refused before anything
// changes. QBA_SMALL_DISK names the root of a drive on a 1 MiB file system (the test script
// links one as Q: when it runs as root); the test removes what it put there.
TEST_F(ExtractRunTest, NotEnoughFreeSpaceOnTheDestinationRefusesBeforeAnyChange)
{
    const char* drive = std::getenv("QBA_SMALL_DISK");
    if (drive == nullptr || *drive == '\0')
        GTEST_SKIP() << "set QBA_SMALL_DISK to the root of a drive on a 1 MiB file system, such as Q:\\";
    // Whatever else the drive holds, an archive of 600 KiB leaves less than its own size free.
    // Win32 calls for the drive's root: the C runtime cannot look at it under Wine.
    const std::string disk = drive;
    struct Remove {
        std::string disk;
        ~Remove()
        {
            DeleteFileA((disk + "big.qba").c_str());
            std::error_code ignored;
            fs::remove_all(disk + "__big.qba", ignored);
        }
    } remove{disk};
    ASSERT_NO_THROW(qba::test::WriteBytesToFile(
        disk + "big.qba", qba::test::BuildArchive({{"big.bin", PatternBytes(600 * 1024, 7)}})));

    // The pick leaves the drive's root in both fields: the archive's own drive is the destination.
    ASSERT_TRUE(PickOneArchiveByPath(*program, *main, disk + "big.qba"));
    ASSERT_EQ(main->SaveTo(), drive);
    PressExtract();
    EXPECT_EQ(AnswerBox(*program, main->window), (BoxView{"Error", "Not enough free space", BoxIcon::Error}));
    EXPECT_EQ(OpenDialogOf(*program, main->window), nullptr) << "a box after the refusal";
    ExpectIdle();
    EXPECT_EQ(GetFileAttributesA((disk + "__big.qba").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The way back and forth: qba.exe packs a tree, and the window extracts that archive to exactly
// the tree it was made from.
TEST_F(ExtractRunTest, ExtractsAnArchiveThatQbaPackMadeToTheTreeItCameFrom)
{
    const fs::path tree = root / "tree";
    const std::map<std::string, std::string> files{{"readme.txt", "read me\r\n"},
                                                   {"Data/Maps/level1.map", PatternBytes(70000, 1)},
                                                   {"Data/sub/big.bin", PatternBytes(1536 * 1024 + 7, 2)},
                                                   {"TEXT/EMPTY.TXT", ""}};
    for (const auto& [name, bytes] : files) {
        fs::create_directories((tree / name).parent_path());
        qba::test::WriteBytesToFile((tree / name).string(), bytes);
    }
    RunningProgram pack(CliPath(),
                        "pack \"" + WindowsPath(tree.string()) + "\" -o \"" + Folder() + "made.qba\"");
    ASSERT_EQ(pack.WaitForExit(), std::optional<DWORD>(0));

    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder(), "made.qba", {"made.qba"}));
    PressExtract();
    EXPECT_EQ(AnswerBox(*program, main->window), kDone);
    ExpectIdle();
    EXPECT_EQ(TreeOf(root / "__made.qba"), files);
}

// A long run: many small entries, each its own file, so that the questions arrive mid-run.
class LongRunTest : public ExtractRunTest {
protected:
    static constexpr int kEntries = 20000;

    static std::string EntryName(int index)
    {
        return "d" + std::to_string(index / 100) + "/e" + std::to_string(index) + ".bin";
    }

    static std::string EntryData(int index) { return PatternBytes(512, static_cast<std::uint32_t>(index)); }

    void SetUp() override
    {
        ExtractRunTest::SetUp();
        std::vector<qba::test::StoredFile> files;
        for (int index = 0; index < kEntries; ++index)
            files.push_back({EntryName(index), EntryData(index)});
        Write("long.qba", qba::test::BuildArchive(files));
        ASSERT_TRUE(PickArchivesAs(*program, *main, Folder(), "long.qba", {"long.qba"}));
    }

    // How many entries are on disk: the run writes them in table order, one folder per hundred.
    int EntriesWritten() const
    {
        int count = 0;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root / "__long.qba", error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            count += it->is_regular_file(error) ? 1 : 0;
        return count;
    }

    // Waits until the run has written more entries than now; false when it did not go on.
    bool RunGoesOn()
    {
        const int before = EntriesWritten();
        return WaitUntil([&] { return EntriesWritten() > before + 50; });
    }

    // The entries on disk are exactly the first ones of the table, each complete.
    void ExpectCompletePrefix(int written)
    {
        for (int index = 0; index < written; ++index) {
            const fs::path path = root / "__long.qba" / EntryName(index);
            if (!fs::exists(path)) {
                ADD_FAILURE() << "entry " << index << " missing before the last written one";
                return;
            }
            if (ReadWholeFile(path) != EntryData(index)) {
                ADD_FAILURE() << "entry " << index << " incomplete";
                return;
            }
        }
    }
};

TEST_F(LongRunTest, CancelButtonAsksNoGoesOnYesStopsBeforeTheNextEntry)
{
    PressExtract();
    ASSERT_TRUE(WaitUntil([&] { return WindowText(main->extractButton) == "Cancel"; }));
    EXPECT_EQ(ButtonTip(*program, main->window, main->extractButton), "Abort Extracting");
    EXPECT_FALSE(IsWindowEnabled(main->archivePickerButton));
    EXPECT_FALSE(IsWindowEnabled(main->destinationButton));

    PressExtract();
    EXPECT_EQ(AnswerBox(*program, main->window, IDNO), kAbortQuestion);
    EXPECT_TRUE(RunGoesOn()) << "the run did not go on after No";

    PressExtract();
    HWND question = WaitForDialogOf(*program, main->window);
    ASSERT_NE(question, nullptr);
    // The run stands still while the question is open.
    const int atQuestion = EntriesWritten();
    EXPECT_EQ(ReadBox(question), kAbortQuestion);
    PressButton(question, IDYES);
    ASSERT_TRUE(WaitUntilClosed(question));
    HWND done = WaitForDialogOf(*program, main->window);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(ReadBox(done), kDone);
    const int written = EntriesWritten();
    EXPECT_EQ(written, atQuestion) << "entries written after Yes";
    EXPECT_LT(written, kEntries);
    ExpectCompletePrefix(written);
    PressButton(done, IDOK);
    ASSERT_TRUE(WaitUntilClosed(done));
    ExpectIdle();
    EXPECT_EQ(EntriesWritten(), written);
}

TEST_F(LongRunTest, CloseBoxDuringARunAsksAndDoesNotClose)
{
    PressExtract();
    ASSERT_TRUE(WaitUntil([&] { return WindowText(main->extractButton) == "Cancel"; }));
    PostMessageA(main->window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(AnswerBox(*program, main->window, IDNO), kAbortQuestion);
    EXPECT_TRUE(RunGoesOn()) << "the run did not go on after No";

    PostMessageA(main->window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(AnswerBox(*program, main->window, IDYES), kAbortQuestion);
    EXPECT_EQ(AnswerBox(*program, main->window), kDone);
    ExpectIdle();
    ExpectCompletePrefix(EntriesWritten());
    EXPECT_FALSE(program->WaitForExit(Milliseconds{500}).has_value()) << "the close box ended the program";
    EXPECT_TRUE(IsWindow(main->window));

    // Idle now: the close box ends the program without a question.
    PostMessageA(main->window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(program->WaitForExit(), std::optional<DWORD>{0});
}

} // namespace
