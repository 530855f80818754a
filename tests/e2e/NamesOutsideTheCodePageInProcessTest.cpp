// Names that the ANSI code page (1252 here) cannot hold, inside the test process: the conversion
// with its short-name fallback, and the two pickers over a drive that keeps no short names (the
// system's GetShortPathNameW replaced through its import slot), where the chosen name is refused
// in a box and nothing in the window changes; and the join of a folder and a name in the ANSI
// code page, read by character.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/UserActions.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"
#include "ui/AnsiPaths.h"
#include "ui/ControlSet.h"
#include "ui/Program.h"

using namespace e2e;
using namespace qba::ui;
namespace fs = std::filesystem;

namespace {

const std::wstring kLodz = L"\u0142\u00F3d\u017A"; // łódź: ł and ź are not in 1252

// A short-name lookup that answers from a table and records what it was asked.
struct FakeShortNames {
    std::vector<std::pair<std::wstring, std::wstring>> known;
    std::vector<std::wstring> asked;

    ShortPathLookup Lookup()
    {
        return [this](const std::wstring& path) -> std::optional<std::wstring> {
            asked.push_back(path);
            for (const auto& [longPath, shortPath] : known)
                if (longPath == path)
                    return shortPath;
            return std::nullopt;
        };
    }
};

TEST(AnsiPaths, ExactFormElseTheShortOneElseNothing)
{
    ASSERT_EQ(GetACP(), 1252u);
    struct Case {
        std::wstring path;
        std::vector<std::pair<std::wstring, std::wstring>> shortNames;
        std::optional<std::string> expected;
        bool asks;
        const char* what;
    };
    const Case cases[] = {
        {L"C:\\Games\\l\u00F3dz.qba",
         {},
         "C:\\Games\\l\xF3"
         "dz.qba",
         false,
         "in the code page: as it is"},
        {L"C:\\Gry\\" + kLodz + L".qba",
         {{L"C:\\Gry\\" + kLodz + L".qba", L"C:\\Gry\\LDZ~1.QBA"}},
         "C:\\Gry\\LDZ~1.QBA",
         true,
         "outside it: the short form"},
        {L"C:\\Gry\\" + kLodz + L".qba",
         {{L"C:\\Gry\\" + kLodz + L".qba", L"C:\\Gry\\" + kLodz + L".qba"}},
         std::nullopt,
         true,
         "a drive without short names gives the long name back"},
        {L"C:\\Gry\\" + kLodz + L".qba", {}, std::nullopt, true, "no short form at all"},
        {L"C:\\" + kLodz,
         {{L"C:\\" + kLodz, L"C:\\\u0141~1"}},
         std::nullopt,
         true,
         "a short form that the code page lacks too"},
    };
    for (const Case& c : cases) {
        FakeShortNames names{c.shortNames, {}};
        EXPECT_EQ(AnsiFormOfPath(c.path, names.Lookup()), c.expected) << c.what;
        EXPECT_EQ(!names.asked.empty(), c.asks) << c.what;
    }
}

TEST(AnsiPaths, NameInAFolderTakesTheLastPartOfTheFilesShortForm)
{
    const std::wstring folder = L"C:\\U\u017Cytkownik"; // Użytkownik
    FakeShortNames names{{{folder + L"\\" + kLodz + L".qba", L"C:\\UYTKOW~1\\LDZ~1.QBA"},
                          {L"C:\\" + kLodz + L".qba", L"C:\\LDZ~2.QBA"}},
                         {}};
    EXPECT_EQ(AnsiFormOfName(folder, L"a.qba", names.Lookup()), "a.qba");
    EXPECT_TRUE(names.asked.empty());
    EXPECT_EQ(AnsiFormOfName(folder, kLodz + L".qba", names.Lookup()), "LDZ~1.QBA");
    EXPECT_EQ(AnsiFormOfName(L"C:\\", kLodz + L".qba", names.Lookup()), "LDZ~2.QBA");
    EXPECT_EQ(AnsiFormOfName(L"C:\\", L"\u0141.qba", names.Lookup()), std::nullopt);
}

// --- The pickers over a drive that keeps no short names ---

DWORD WINAPI NoShortNames(LPCWSTR path, LPWSTR buffer, DWORD size)
{
    const DWORD length = lstrlenW(path);
    if (buffer == nullptr || size <= length)
        return length + 1;
    lstrcpyW(buffer, path);
    return length;
}

extern "C" void* GetShortPathNameImport asm("__imp__GetShortPathNameW@12");

std::wstring WideText(HWND window)
{
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return text;
}

// The visible dialog of `thread` with this title, once it is there.
HWND WaitForThreadDialog(DWORD thread, const char* title)
{
    HWND dialog = nullptr;
    WaitUntil([&] {
        dialog = FindWindowA(kDialogClass, title);
        return dialog != nullptr && IsWindowVisible(dialog) &&
               GetWindowThreadProcessId(dialog, nullptr) == thread &&
               (std::string(title) != "Error" || GetDlgItem(dialog, kBoxTextId) != nullptr);
    });
    return dialog;
}

TEST(PickersWithoutShortNames, ANameTheCodePageLacksIsRefusedInABoxAndNothingChanges)
{
    ASSERT_TRUE(StartUp(GetModuleHandleA(nullptr)));
    ReplaceImport(GetShortPathNameImport, reinterpret_cast<void*>(&NoShortNames));
    qba::test::TempFolder temp("qba-names-");
    const fs::path archive = temp.Path() / (kLodz + L".qba");
    const fs::path folder = temp.Path() / kLodz;
    HANDLE file = CreateFileW(archive.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    ASSERT_TRUE(fs::create_directory(folder));

    SetWindowTextA(Controls.pathField, "C:\\before\\");
    SetWindowTextA(Controls.saveToField, "C:\\before\\");
    SendMessageA(Controls.archiveList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("before.qba"));
    const DWORD thread = GetCurrentThreadId();
    std::wstring said;
    // The dialogs and the box are modal on this thread; another thread works them.
    const auto answerBox = [&] {
        HWND box = WaitForThreadDialog(thread, "Error");
        if (box == nullptr)
            return;
        said = WideText(GetDlgItem(box, kBoxTextId));
        PressButton(box, IDOK);
    };

    std::thread picker([&] {
        HWND dialog = WaitForThreadDialog(thread, kOpenDialogTitle);
        if (dialog == nullptr || !GoToFolderInOpenDialog(dialog, WindowsPath(temp.Path().string())))
            return;
        SendMessageW(FileNameEdit(dialog), WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>((kLodz + L".qba").c_str()));
        PressButton(dialog, IDOK);
        answerBox();
    });
    SendMessageA(Controls.mainWindow, WM_COMMAND, MAKEWPARAM(kIdArchivePickerButton, BN_CLICKED), 0);
    picker.join();
    EXPECT_EQ(said, NameCannotBeUsedText(archive.wstring()));
    EXPECT_NE(said.find(L"cannot be used by this program"), std::wstring::npos);
    EXPECT_EQ(ListItems(Controls.archiveList), std::vector<std::string>{"before.qba"});
    EXPECT_EQ(WindowText(Controls.pathField), "C:\\before\\");
    EXPECT_EQ(WindowText(Controls.saveToField), "C:\\before\\");

    said.clear();
    std::thread browser([&] {
        HWND dialog = WaitForThreadDialog(thread, kBrowserTitle);
        if (dialog == nullptr)
            return;
        SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(folder.c_str()));
        PressButton(dialog, IDOK);
        answerBox();
    });
    SendMessageA(Controls.mainWindow, WM_COMMAND, MAKEWPARAM(kIdDestinationButton, BN_CLICKED), 0);
    browser.join();
    EXPECT_EQ(said, NameCannotBeUsedText(folder.wstring()));
    EXPECT_EQ(WindowText(Controls.saveToField), "C:\\before\\");
}

// The lead bytes of Shift-JIS (932): 0x81-0x9F and 0xE0-0xFC.
bool ShiftJisLead(unsigned char byte)
{
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// The lead bytes of GBK (936), Big5 (950) and UHC (949) alike: 0x81-0xFE.
bool WideLead(unsigned char byte)
{
    return byte >= 0x81 && byte <= 0xFE;
}

bool NoLead(unsigned char)
{
    return false;
}

TEST(AnsiJoin, AFolderEndingInATrailByteOf0x5CGetsItsSeparator)
{
    struct Case {
        const char* what;
        std::string folder;
        bool (*lead)(unsigned char);
        std::string expected;
    };
    const Case cases[] = {
        {"932 \xE8\xA1\xA8 (0x95 0x5C)", "C:\\\x95\x5C", ShiftJisLead, "C:\\\x95\x5C\\a.qba"},
        {"932 \xE3\x82\xBD (0x83 0x5C)", "C:\\\x95\x5C\x83\x5C", ShiftJisLead, "C:\\\x95\x5C\x83\x5C\\a.qba"},
        {"932 \xE8\x83\xBD (0x94 0x5C)", "D:\\x\\\x94\x5C", ShiftJisLead, "D:\\x\\\x94\x5C\\a.qba"},
        {"932 \xE4\xBA\x88 (0x97 0x5C)", "\\\\s\\h\\\x97\x5C", ShiftJisLead, "\\\\s\\h\\\x97\x5C\\a.qba"},
        {"932 folder with its separator", "C:\\\x83\x5C\\", ShiftJisLead, "C:\\\x83\x5C\\a.qba"},
        {"936 (0xB1 0x5C)", "C:\\\xB1\x5C", WideLead, "C:\\\xB1\x5C\\a.qba"},
        {"950 \xE5\x8A\x9F (0xA5 0x5C)", "C:\\\xA5\x5C", WideLead, "C:\\\xA5\x5C\\a.qba"},
        {"1252: 0x5C is always \\", "C:\\\x95\\", NoLead, "C:\\\x95\\a.qba"},
        {"a drive's root", "C:\\", ShiftJisLead, "C:\\a.qba"},
        {"no folder", "", ShiftJisLead, "a.qba"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JoinedPath(c.folder, std::string("a.qba"), c.lead), c.expected) << c.what;
}

} // namespace
