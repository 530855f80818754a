// The window procedure inside the test process, over the program's own start-up: what can only
// be seen from there (the pointer it sets, the quit message it posts, the busy flag it clears),
// and the folder browser's start list parsed from the Save-to text.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extract/ExtractArchives.h"
#include "pickers/DestinationPicker.h"
#include "tests/e2e/E2eHarness.h"
#include "ui/ControlSet.h"
#include "ui/Program.h"

using namespace e2e;

namespace {

// The link's ShellExecuteA calls, recorded instead of opening a browser: the test replaces the
// import slot through which the window procedure calls it.
struct ShellCall {
    HWND owner;
    std::string operation, file, parameters, directory;
    INT show;
};
std::vector<ShellCall> ShellCalls;

HINSTANCE WINAPI RecordShellExecute(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                                    LPCSTR directory, INT show)
{
    ShellCalls.push_back({owner, operation ? operation : "(null)", file ? file : "(null)",
                          parameters ? parameters : "(null)", directory ? directory : "(null)", show});
    return reinterpret_cast<HINSTANCE>(33);
}

extern "C" void* ShellExecuteImport asm("__imp__ShellExecuteA@24");

void RecordShellExecuteCalls()
{
    DWORD previous = 0;
    VirtualProtect(&ShellExecuteImport, sizeof ShellExecuteImport, PAGE_READWRITE, &previous);
    ShellExecuteImport = reinterpret_cast<void*>(&RecordShellExecute);
    VirtualProtect(&ShellExecuteImport, sizeof ShellExecuteImport, previous, &previous);
}

BOOL CALLBACK FindVisibleDialog(HWND window, LPARAM found)
{
    if (ClassName(window) == kDialogClass && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

class WindowProcInProcessTest : public ::testing::Test {
protected:
    // The program has one window; the tests share it.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(StartUp(GetModuleHandleA(nullptr)));
        DrainQueue();
    }

    void TearDown() override
    {
        qba::BusyFlag = 0;
        DrainQueue();
    }

    // Dispatches what waits; true when a quit message with code 0 was among it.
    static bool DrainQueue()
    {
        bool quit = false;
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT)
                quit = message.wParam == 0;
            else
                DispatchMessageA(&message);
        }
        return quit;
    }
};

TEST_F(WindowProcInProcessTest, PointerIsTheHandOverTheWholeWebSiteLabelOnly)
{
    HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);
    HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
    RECT label = RectInParent(Controls.webSiteLabel);
    struct Case {
        int x;
        int y;
        HCURSOR expected;
        const char* where;
    };
    const Case cases[] = {
        {label.left, label.top, hand, "label's top left corner"},
        {label.right - 1, label.bottom - 1, hand, "label's bottom right corner"},
        {label.left + 1, (label.top + label.bottom) / 2, hand, "blank margin beside the centred text"},
        {label.left - 1, label.top, arrow, "just left of the label"},
        {label.left, label.bottom, arrow, "just below the label"},
        {20, 100, arrow, "archive list"},
        {10, 10, arrow, "Path label"},
        {label.left, label.top, hand, "the label again, after the arrow"},
    };
    for (const Case& c : cases) {
        SetCursor(nullptr);
        EXPECT_EQ(SendMessageA(Controls.mainWindow, WM_MOUSEMOVE, 0, MAKELPARAM(c.x, c.y)), 0);
        EXPECT_EQ(GetCursor(), c.expected) << c.where << " (" << c.x << ", " << c.y << ")";
    }
}

TEST_F(WindowProcInProcessTest, ReleasingTheLeftButtonOverTheLabelOpensTheWebAddressOnce)
{
    RecordShellExecuteCalls();
    const RECT label = RectInParent(Controls.webSiteLabel);
    const LPARAM onLabel = MAKELPARAM(label.left + 2, label.top + 2);
    const LPARAM elsewhere = MAKELPARAM(20, 100);
    struct Case {
        std::vector<std::pair<UINT, LPARAM>> messages;
        std::size_t opened;
        const char* what;
    };
    const Case cases[] = {
        {{{WM_LBUTTONDOWN, onLabel}, {WM_LBUTTONUP, onLabel}}, 1, "click on the label"},
        {{{WM_LBUTTONDOWN, elsewhere}, {WM_LBUTTONUP, onLabel}}, 1, "pressed elsewhere, released on it"},
        {{{WM_LBUTTONDOWN, onLabel}}, 0, "pressed and not released"},
        {{{WM_LBUTTONDOWN, onLabel}, {WM_LBUTTONUP, elsewhere}}, 0, "pressed on it, released elsewhere"},
    };
    for (const Case& c : cases) {
        ShellCalls.clear();
        for (const auto& [message, point] : c.messages)
            SendMessageA(Controls.mainWindow, message, MK_LBUTTON, point);
        ASSERT_EQ(ShellCalls.size(), c.opened) << c.what;
        for (const ShellCall& call : ShellCalls) {
            EXPECT_EQ(call.owner, Controls.mainWindow);
            EXPECT_EQ(call.operation, "Open");
            EXPECT_EQ(call.file, QBA_WEB_ADDRESS);
            EXPECT_EQ(call.parameters, "");
            EXPECT_EQ(call.directory, "");
            EXPECT_EQ(call.show, SW_SHOW);
        }
    }
    ReleaseCapture();
}

TEST_F(WindowProcInProcessTest, CloseWhileIdlePostsQuitAndKeepsTheWindow)
{
    for (UINT message : {UINT{WM_CLOSE}, UINT{WM_DESTROY}}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(SendMessageA(Controls.mainWindow, message, 0, 0), 0);
        EXPECT_TRUE(DrainQueue()) << "no quit message with code 0";
        EXPECT_TRUE(IsWindow(Controls.mainWindow));
    }
}

// During a run the close box, WM_DESTROY and the Extract button ask; only Yes clears the flag,
// and none of them posts the quit message.
TEST_F(WindowProcInProcessTest, CloseOrExtractWhileBusyAsksAndOnlyYesClearsTheFlag)
{
    struct Case {
        UINT message;
        WPARAM wParam;
        int answer;
        std::uint8_t flagAfter;
    };
    const Case cases[] = {
        {WM_CLOSE, 0, IDNO, 1},
        {WM_CLOSE, 0, IDYES, 0},
        {WM_DESTROY, 0, IDNO, 1},
        {WM_DESTROY, 0, IDYES, 0},
        {WM_COMMAND, MAKEWPARAM(kIdExtractButton, BN_CLICKED), IDNO, 1},
        {WM_COMMAND, MAKEWPARAM(kIdExtractButton, BN_CLICKED), IDYES, 0},
    };
    const DWORD thread = GetCurrentThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.message << " answered " << c.answer);
        qba::BusyFlag = 1;
        std::string title, text;
        // The question is modal on this thread; another thread reads and answers it.
        std::thread answerer([&] {
            HWND box = nullptr;
            WaitUntil([&] {
                box = nullptr;
                EnumThreadWindows(thread, FindVisibleDialog, reinterpret_cast<LPARAM>(&box));
                return box != nullptr && GetDlgItem(box, kBoxTextId) != nullptr;
            });
            if (box == nullptr)
                return;
            title = WindowText(box);
            text = BoxText(box);
            PressButton(box, c.answer);
        });
        EXPECT_EQ(SendMessageA(Controls.mainWindow, c.message, c.wParam, 0), 0);
        answerer.join();
        EXPECT_EQ(title, "Question");
        EXPECT_EQ(text, "Abort extracting?");
        EXPECT_EQ(qba::BusyFlag, c.flagAfter);
        EXPECT_FALSE(DrainQueue()) << "a quit message was posted";
        EXPECT_TRUE(IsWindow(Controls.mainWindow));
    }
}

} // namespace

namespace {

std::string PathOf(const ItemIdList& list)
{
    char path[MAX_PATH + 1] = {};
    if (!list || !SHGetPathFromIDListA(list.get(), path))
        return "(no path)";
    return path;
}

// The start list of the folder browser: a folder that exists parses to itself, with or without
// its trailing backslash; a folder that has gone, or a text that names nothing, to no list.
// (The empty text of start-up goes through the real browser in WindowProcTest.)
TEST_F(WindowProcInProcessTest, SaveToTextParsesToTheStartListOfTheBrowser)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("qba-start-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder / "inner");
    const std::string inner = (folder / "inner").string();

    EXPECT_EQ(PathOf(PathToItemIdList(inner + "\\")), inner);
    EXPECT_EQ(PathOf(PathToItemIdList(inner)), inner);
    EXPECT_EQ(PathOf(PathToItemIdList("C:\\")), "C:\\");
    EXPECT_FALSE(PathToItemIdList((folder / "gone").string()));
    EXPECT_FALSE(PathToItemIdList(std::string(300, 'x')));

    fs::remove_all(folder);
}

} // namespace
