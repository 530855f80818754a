// The window program in a Japanese system code page (932), end to end: an archive whose name ends
// in a character whose second byte is 0x5C, the code of "\", is picked, listed and extracted, and
// a stored folder name of such characters makes one folder, not a stray one at the 0x5C byte.
// The build runs this test with the ANSI code page 932 (LC_CTYPE=ja_JP.UTF-8 for Wine); in any other
// code page it skips.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/UserActions.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

using namespace e2e;

namespace {

// Shift-JIS: 0x95 0x5C is one character, 0x8E 0xA6 another.
const std::string kArchiveName = "\x95\x5C.qba";
const std::string kStoredFolder = "\x95\x5C\x8E\xA6";

// Written with the ANSI call itself: the C runtime's narrow file calls do not follow the
// process's code page here.
bool WriteAnsiFile(const std::string& path, const std::string& bytes)
{
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    return ok;
}

std::vector<std::string> FolderItems(const std::string& folder)
{
    std::vector<std::string> items;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return items;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..")
            items.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return items;
}

std::string ReadAnsiFile(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "(missing)";
    char read[64] = {};
    DWORD got = 0;
    ReadFile(file, read, sizeof read, &got, nullptr);
    CloseHandle(file);
    return std::string(read, got);
}

// Picks `name` in `folder` with the window's open-file dialog and extracts it to the folder that
// the pick proposes, which must be `folder` itself.
void PickAndExtract(const std::string& folder, const std::string& name)
{
    RunningProgram program(ProductPath());
    HWND window = WaitForReadyMainWindow(program);
    ASSERT_NE(window, nullptr);
    MainWindowView main(window);
    // The system's dialogs speak Japanese here: the open-file dialog is found by its owner.
    PressButton(main.window, kArchivePickerButtonId);
    HWND dialog = WaitForDialogOf(program, main.window);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(PickInOpenDialog(dialog, folder, name));
    EXPECT_TRUE(WaitUntil([&] { return main.Archives() == std::vector<std::string>{name}; }))
        << main.Archives().size() << " items, the first \""
        << (main.Archives().empty() ? "" : main.Archives()[0]) << "\"";
    EXPECT_EQ(main.Path(), folder);
    EXPECT_EQ(main.SaveTo(), folder);
    PressButton(main.window, kExtractButtonId);
    EXPECT_EQ(AnswerBox(program, main.window), (BoxView{"Information", "Done", BoxIcon::Information}));
}

TEST(DoubleByteCodePage, ArchiveNamedWithA5CTrailByteIsPickedListedAndExtracted)
{
    if (GetACP() != 932)
        GTEST_SKIP() << "needs the ANSI code page 932; this process has " << GetACP();
    const qba::test::TempFolder temp("qba-cp932-");
    const std::string folder = WindowsPath(temp.Path().string()) + "\\";
    ASSERT_TRUE(WriteAnsiFile(folder + kArchiveName,
                              qba::test::BuildArchive({{kStoredFolder + "\\file.txt", "inside"}})))
        << "Wine converts such a name only when the locale ja_JP.UTF-8 exists (scripts/setup.sh makes it)";

    PickAndExtract(folder, kArchiveName);

    const std::string output = folder + "__" + kArchiveName + "\\";
    EXPECT_EQ(FolderItems(output), std::vector<std::string>{kStoredFolder});
    EXPECT_EQ(FolderItems(output + kStoredFolder + "\\"), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(ReadAnsiFile(output + kStoredFolder + "\\file.txt"), "inside");
}

// A folder whose name ends in 0x5C trail bytes (\x95\x5C\x83\x5C): the archive picked in it is
// the one extracted, not the file beside the folder whose name is the folder's and the archive's
// run together.
TEST(DoubleByteCodePage, TheArchivePickedInAFolderEndingInA5CTrailByteIsTheOneExtracted)
{
    if (GetACP() != 932)
        GTEST_SKIP() << "needs the ANSI code page 932; this process has " << GetACP();
    const qba::test::TempFolder temp("qba-cp932-");
    const std::string parent = WindowsPath(temp.Path().string()) + "\\";
    const std::string folderName = "\x95\x5C\x83\x5C";
    const std::string folder = parent + folderName + "\\";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    ASSERT_TRUE(WriteAnsiFile(folder + "a.qba", qba::test::BuildArchive({{"which.txt", "picked"}})));
    ASSERT_TRUE(WriteAnsiFile(parent + folderName + "a.qba", qba::test::BuildArchive({{"which.txt", "decoy"}})));

    PickAndExtract(folder, "a.qba");

    EXPECT_EQ(ReadAnsiFile(folder + "__a.qba\\which.txt"), "picked");
    EXPECT_EQ(GetFileAttributesA((parent + "__" + folderName + "a.qba").c_str()), INVALID_FILE_ATTRIBUTES);
}

} // namespace
