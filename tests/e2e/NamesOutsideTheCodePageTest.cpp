// Names that the ANSI code page (1252 in the test session) cannot hold, chosen in the real
// dialogs by their UTF-16 names: the window uses the very file or folder chosen, by its 8.3 short
// name where the drive has one, or says that the name cannot be used; it never uses the best-fit
// neighbour ("łódź.qba" is "lódz.qba" in 1252), which lies beside it here, locked so that any
// open of it fails with a box.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/ProgramTest.h"
#include "tests/e2e/UserActions.h"
#include "tests/support/ArchiveBuilder.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::wstring kPicked = L"\u0142\u00F3d\u017A"; // łódź
const std::wstring kNeighbour = L"l\u00F3dz";        // lódz, its best fit in 1252
const std::string kNeighbourAnsi = "l\xF3"
                                   "dz"; // the same in 1252

void WriteWide(const fs::path& path, const std::string& bytes)
{
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, bytes.size());
}

std::wstring WideText(HWND window)
{
    const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT copied =
        SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(copied));
    return text;
}

// What the window must use for `path`: its exact ANSI form, else the ANSI form of its short
// name, else nothing (the box refuses it).
std::optional<std::string> AnsiForm(const std::wstring& path)
{
    const auto exact = [](const std::wstring& text) -> std::optional<std::string> {
        BOOL defaulted = FALSE;
        char bytes[MAX_PATH * 2] = {};
        const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, bytes,
                                               sizeof bytes, nullptr, &defaulted);
        if (length <= 0 || defaulted)
            return std::nullopt;
        return std::string(bytes);
    };
    if (auto ansi = exact(path))
        return ansi;
    wchar_t alias[MAX_PATH] = {};
    if (GetShortPathNameW(path.c_str(), alias, MAX_PATH) == 0)
        return std::nullopt;
    return exact(alias);
}

std::string LastPart(const std::string& path)
{
    return path.substr(path.find_last_of('\\') + 1);
}

class NamesOutsideTheCodePageTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        ASSERT_EQ(GetACP(), 1252u) << "the cases are those of code page 1252";
    }

    // Every file and folder below the test's folder, for what must not be there.
    std::vector<std::wstring> Everything() const
    {
        std::vector<std::wstring> names;
        for (const auto& item : fs::recursive_directory_iterator(root))
            names.push_back(fs::relative(item.path(), root).wstring());
        return names;
    }

    // The box that refuses a name, read and answered: its text names the path.
    void ExpectRefusalNaming(const std::wstring& path)
    {
        HWND box = WaitForDialogOf(*program, main->window);
        ASSERT_NE(box, nullptr) << "no box";
        ASSERT_TRUE(WaitUntil([&] { return GetDlgItem(box, kBoxTextId) != nullptr; }));
        EXPECT_EQ(WindowText(box), "Error");
        const std::wstring text = WideText(GetDlgItem(box, kBoxTextId));
        EXPECT_NE(text.find(L"\"" + path + L"\""), std::wstring::npos);
        EXPECT_NE(text.find(L"cannot be used by this program"), std::wstring::npos);
        PressButton(box, IDOK);
        ASSERT_TRUE(WaitUntilClosed(box));
    }
};

TEST_F(NamesOutsideTheCodePageTest, PickedArchiveIsTheOneChosenByItsShortNameOrRefused)
{
    WriteWide(root / (kPicked + L".qba"), qba::test::BuildArchive({{"picked.txt", "the chosen archive"}}));
    WriteWide(root / (kNeighbour + L".qba"), qba::test::BuildArchive({{"neighbour.txt", "the other one"}}));
    HANDLE locked = CreateFileW((root / (kNeighbour + L".qba")).c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    struct Unlock {
        HANDLE file;
        ~Unlock() { CloseHandle(file); }
    } unlock{locked};
    const std::wstring picked = (root / (kPicked + L".qba")).wstring();
    const auto expected = AnsiForm(picked);

    HWND dialog = OpenArchivePicker(*program, *main);
    ASSERT_NE(dialog, nullptr);
    // Into the folder first, then the name as the user types it.
    ASSERT_TRUE(GoToFolderInOpenDialog(dialog, Folder()));
    SendMessageW(FileNameEdit(dialog), WM_SETTEXT, 0, reinterpret_cast<LPARAM>((kPicked + L".qba").c_str()));
    PressButton(dialog, IDOK);
    ASSERT_TRUE(WaitUntilClosed(dialog));

    if (!expected) {
        ExpectRefusalNaming(picked);
        EXPECT_TRUE(main->Archives().empty());
        EXPECT_EQ(main->Path(), "");
        return;
    }
    const std::string name = LastPart(*expected);
    ASSERT_TRUE(WaitUntil([&] { return main->Archives() == std::vector<std::string>{name}; }))
        << (main->Archives().empty() ? "(empty list)" : main->Archives().front());
    EXPECT_NE(name, kNeighbourAnsi + ".qba");
    EXPECT_EQ(main->Path(), Folder());
    EXPECT_EQ(main->SaveTo(), Folder());

    PressButton(main->window, kExtractButtonId);
    EXPECT_EQ(AnswerBox(*program, main->window), (BoxView{"Information", "Done", BoxIcon::Information}));
    std::string written;
    std::ifstream in(root / ("__" + name) / "picked.txt", std::ios::binary);
    std::getline(in, written);
    EXPECT_EQ(written, "the chosen archive");
    for (const std::wstring& item : Everything()) {
        EXPECT_EQ(item.find(L"neighbour.txt"), std::wstring::npos) << "the neighbour was read";
        EXPECT_EQ(item.find(L"__" + kNeighbour), std::wstring::npos) << "a folder of the neighbour's name";
    }
}

// The folder browser: a destination folder of such a name is the Save-to field's as its short
// name, and the run writes into it; or the box refuses it and the field keeps its folder.
TEST_F(NamesOutsideTheCodePageTest, ChosenDestinationIsTheFolderChosenByItsShortNameOrRefused)
{
    fs::create_directories(root / "a");
    Write("a/x.qba", qba::test::BuildArchive({{"f.txt", "x"}}));
    ASSERT_TRUE(fs::create_directory(root / kPicked));
    const std::wstring chosen = (root / kPicked).wstring();
    const auto expected = AnsiForm(chosen);
    ASSERT_TRUE(PickArchivesAs(*program, *main, Folder("a"), "x.qba", {"x.qba"}));

    HWND browser = OpenFolderBrowser(*program, *main);
    ASSERT_NE(browser, nullptr);
    // The status line shows the highlighted folder's true name; the folder is a sibling of "a".
    ASSERT_TRUE(WaitUntil([&] { return BrowserStatus(browser) == WindowsPath((root / "a").string()); }));
    bool found = false;
    for (int step = 0; step < 4 && !found; ++step) {
        const std::wstring before = WideText(GetDlgItem(browser, kBrowserStatusId));
        BrowserHighlightNext(browser);
        WaitUntil([&] { return WideText(GetDlgItem(browser, kBrowserStatusId)) != before; },
                  Milliseconds{3000});
        found = WideText(GetDlgItem(browser, kBrowserStatusId)) == chosen;
    }
    ASSERT_TRUE(found) << "the browser never highlighted the folder";
    PressButton(browser, IDOK);
    ASSERT_TRUE(WaitUntilClosed(browser));

    if (!expected) {
        ExpectRefusalNaming(chosen);
        EXPECT_EQ(main->SaveTo(), Folder("a"));
        return;
    }
    ASSERT_TRUE(WaitUntil([&] { return main->SaveTo() == *expected; })) << main->SaveTo();
    PressButton(main->window, kExtractButtonId);
    EXPECT_EQ(AnswerBox(*program, main->window), (BoxView{"Information", "Done", BoxIcon::Information}));
    EXPECT_TRUE(fs::exists(root / kPicked / "__x.qba" / "f.txt"));
    for (const std::wstring& item : Everything())
        EXPECT_EQ(item.find(kNeighbour), std::wstring::npos) << "a folder of the best-fit name was made";
}

} // namespace
