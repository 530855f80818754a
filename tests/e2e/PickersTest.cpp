// The two pickers of the real program, used as a user would: the open-file dialog fills the list
// and both fields or, cancelled, leaves them; the folder browser opens on the Save-to folder and
// its choice, or the empty text of a cancel, lands in the Save-to field exactly.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/ProgramTest.h"
#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/UserActions.h"
#include "tests/support/ArchiveBuilder.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

class PickersTest : public ProgramTest {
protected:
    void SetUp() override
    {
        for (const char* folder : {"one", "two dir"})
            fs::create_directories(root / folder);
        for (const char* archive : {"one/a.qba", "one/b b.qba", "two dir/c.qba", "two dir/d d.qba"})
            Write(archive, qba::test::BuildArchive({{"f.txt", archive}}));
        ProgramTest::SetUp();
        ASSERT_NE(main->saveToField, nullptr);
    }

    // The pickers centre on the screen, not on the main window: moved away, a dialog centred
    // on its owner would show.
    void MoveMainWindowToTheCorner()
    {
        SetWindowPos(main->window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT outer{};
        ASSERT_TRUE(WaitUntil([&] {
            GetWindowRect(main->window, &outer);
            return outer.left == 0 && outer.top == 0;
        }));
    }
};

TEST_F(PickersTest, OpenDialogFillsListAndBothFieldsAndASecondPickReplacesThem)
{
    MoveMainWindowToTheCorner();
    HWND dialog = OpenArchivePicker(*program, *main);
    ASSERT_NE(dialog, nullptr);
    // The hook centres the dialog across; Wine shrinks it in height after the hook ran, so only
    // the horizontal centre is exact here.
    RECT outer{};
    GetWindowRect(dialog, &outer);
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2);
    EXPECT_EQ(WindowText(GetDlgItem(dialog, kFileTypeId)), "Torvane QBA Archive (*.qba)");
    ASSERT_TRUE(PickInOpenDialog(dialog, Folder("one"), "a.qba"));
    ASSERT_TRUE(WaitUntil([&] { return main->Archives() == std::vector<std::string>{"a.qba"}; }));
    EXPECT_EQ(main->Path(), Folder("one"));
    EXPECT_EQ(main->SaveTo(), Folder("one"));

    // Another destination in between; the next pick overwrites it and replaces the whole list.
    HWND browser = OpenFolderBrowser(*program, *main);
    ASSERT_NE(browser, nullptr);
    PressButton(browser, IDCANCEL);
    ASSERT_TRUE(WaitUntil([&] { return main->SaveTo().empty(); }));

    const std::vector<std::string> several{"d d.qba", "c.qba"};
    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder("two dir"), "\"d d.qba\" \"c.qba\"", several));
    EXPECT_EQ(main->Path(), Folder("two dir"));
    EXPECT_EQ(main->SaveTo(), Folder("two dir"));
}

TEST_F(PickersTest, CancelledOpenDialogLeavesListAndFields)
{
    const std::vector<std::string> picked{"a.qba", "b b.qba"};
    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder("one"), "\"a.qba\" \"b b.qba\"", picked));

    HWND dialog = OpenArchivePicker(*program, *main);
    ASSERT_NE(dialog, nullptr);
    // Typed but not confirmed: the cancel must not take it.
    TypeFileName(dialog, "c.qba");
    PressButton(dialog, IDCANCEL);
    ASSERT_TRUE(WaitUntilClosed(dialog));

    // A command processed after the cancel proves that the window has handled it.
    HWND browser = OpenFolderBrowser(*program, *main);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(main->Archives(), picked);
    EXPECT_EQ(main->Path(), Folder("one"));
    EXPECT_EQ(main->SaveTo(), Folder("one"));
    PressButton(browser, IDCANCEL);
}

TEST_F(PickersTest, FolderBrowserStartsAtSaveToAndItsAnswerLandsInTheField)
{
    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder("one"), "a.qba", {"a.qba"}));

    // Cancel empties the Save-to field and nothing else. (Wine's browser also sometimes ignores
    // the start selection of the first browser of a process; the later ones below keep it.)
    HWND browser = OpenFolderBrowser(*program, *main);
    ASSERT_NE(browser, nullptr);
    PressButton(browser, IDCANCEL);
    ASSERT_TRUE(WaitUntilClosed(browser));
    ASSERT_TRUE(WaitUntil([&] { return main->SaveTo().empty(); }));
    EXPECT_EQ(main->Path(), Folder("one"));
    EXPECT_EQ(main->Archives(), std::vector<std::string>{"a.qba"});

    // Opens on the folder of the Save-to field, centred, with the folder's path in the status
    // line; OK returns that folder without a trailing "\".
    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder("one"), "a.qba", {"a.qba"}));
    MoveMainWindowToTheCorner();
    browser = OpenFolderBrowser(*program, *main);
    ASSERT_NE(browser, nullptr);
    const std::string one = WindowsPath((root / "one").string());
    EXPECT_TRUE(WaitUntil([&] { return BrowserStatus(browser) == one; })) << BrowserStatus(browser);
    RECT outer{};
    GetWindowRect(browser, &outer);
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2);
    PressButton(browser, IDOK);
    ASSERT_TRUE(WaitUntilClosed(browser));
    EXPECT_TRUE(WaitUntil([&] { return main->SaveTo() == one; })) << main->SaveTo();

    // The next folder of the tree, "two dir", highlighted: the status line follows, and the
    // field receives exactly its path, the space included.
    browser = OpenFolderBrowser(*program, *main);
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return BrowserStatus(browser) == one; })) << BrowserStatus(browser);
    BrowserHighlightNext(browser);
    const std::string two = WindowsPath((root / "two dir").string());
    EXPECT_TRUE(WaitUntil([&] { return BrowserStatus(browser) == two; })) << BrowserStatus(browser);
    PressButton(browser, IDOK);
    ASSERT_TRUE(WaitUntilClosed(browser));
    EXPECT_TRUE(WaitUntil([&] { return main->SaveTo() == two; })) << main->SaveTo();
    EXPECT_EQ(main->Path(), Folder("one"));
}

// The root of a drive: the dialog reports "C:\" with the name, and both fields get the root with
// one backslash.
TEST_F(PickersTest, ArchiveAtADriveRootGivesTheRootWithOneBackslash)
{
    const std::string archive = "qba-pickers-" + std::to_string(GetCurrentProcessId()) + ".qba";
    const std::string path = "C:\\" + archive;
    qba::test::WriteBytesToFile(path, qba::test::BuildArchive({{"f.txt", "x"}}));
    struct Remove {
        std::string path;
        ~Remove() { DeleteFileA(path.c_str()); }
    } remove{path};

    ASSERT_TRUE(PickOneArchiveByPath(*program, *main, path));
    EXPECT_EQ(main->Path(), "C:\\");
    EXPECT_EQ(main->SaveTo(), "C:\\");
}

} // namespace
