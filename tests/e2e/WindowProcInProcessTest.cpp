// The window procedure inside the test process, over the program's own start-up: what can only
// be seen from there (the pointer it sets, the quit message it posts, the busy flag it clears),
// the folder browser's start list parsed from the Save-to text, and the order in which a pick
// reaches the controls.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "batch/ExtractArchives.h"
#include "ui/DestinationPicker.h"
#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/UserActions.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"
#include "ui/ControlSet.h"
#include "ui/Program.h"

using namespace e2e;
using namespace qba::ui;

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
    ReplaceImport(ShellExecuteImport, reinterpret_cast<void*>(&RecordShellExecute));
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
    const qba::test::TempFolder temp("qba-start-");
    const fs::path folder = temp.Path();
    fs::create_directories(folder / "inner");
    const std::string inner = (folder / "inner").string();

    EXPECT_EQ(PathOf(PathToItemIdList(nullptr, inner + "\\")), inner);
    EXPECT_EQ(PathOf(PathToItemIdList(nullptr, inner)), inner);
    EXPECT_EQ(PathOf(PathToItemIdList(nullptr, "C:\\")), "C:\\");
    EXPECT_FALSE(PathToItemIdList(nullptr, (folder / "gone").string()));
    EXPECT_FALSE(PathToItemIdList(nullptr, std::string(300, 'x')));
}

// What the window procedure does to the list and the fields, in order, as this thread's
// call-window-procedure hook sees it; the pickers' own dialogs are left out.
struct ControlCall {
    std::string control, call, text;
    bool operator==(const ControlCall&) const = default;
};
std::vector<ControlCall> ControlCalls;
std::mutex ControlCallsLock; // the dialogs' helper thread writes a mark too

void Record(ControlCall call)
{
    std::lock_guard<std::mutex> hold(ControlCallsLock);
    ControlCalls.push_back(std::move(call));
}

LRESULT CALLBACK RecordControlCall(int code, WPARAM wParam, LPARAM lParam)
{
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    const char* control = sent->hwnd == Controls.pathField     ? "path"
                          : sent->hwnd == Controls.saveToField ? "saveTo"
                          : sent->hwnd == Controls.archiveList ? "list"
                                                               : nullptr;
    if (code == HC_ACTION && control != nullptr) {
        const char* text = reinterpret_cast<const char*>(sent->lParam);
        if (sent->message == WM_SETTEXT)
            Record({control, "set", text});
        else if (sent->message == WM_GETTEXT)
            Record({control, "get", ""});
        else if (sent->message == LB_RESETCONTENT)
            Record({control, "reset", ""});
        else if (sent->message == LB_ADDSTRING)
            Record({control, "add", text});
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::ostream& operator<<(std::ostream& out, const ControlCall& call)
{
    return out << call.control << " " << call.call << " \"" << call.text << "\"";
}

// The open-file pick empties the list, writes Path, then Save-to, then adds the names in the
// dialog's order; the folder browser is opened after Save-to is read and its answer written back.
TEST_F(WindowProcInProcessTest, PicksReachTheListAndTheFieldsInTheirOrder)
{
    qba::test::TempFolder folder("qba-pick-");
    for (const char* name : {"a.qba", "b b.qba"})
        qba::test::WriteBytesToFile(folder / name, qba::test::BuildArchive({{"f.txt", "f"}}));
    const std::string windowsFolder = WindowsPath(folder.Path().string()) + "\\";

    const DWORD thread = GetCurrentThreadId();
    // The dialogs are modal on this thread; another thread works them.
    const auto workDialog = [&](const char* title, auto work) {
        return std::thread([=] {
            HWND dialog = nullptr;
            WaitUntil([&] {
                dialog = FindWindowA(kDialogClass, title);
                return dialog != nullptr && IsWindowVisible(dialog) &&
                       GetWindowThreadProcessId(dialog, nullptr) == thread;
            });
            if (dialog != nullptr)
                work(dialog);
        });
    };

    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, RecordControlCall, nullptr, thread);
    ASSERT_NE(hook, nullptr);
    ControlCalls.clear();
    std::thread picker = workDialog(kOpenDialogTitle, [&](HWND dialog) {
        PickInOpenDialog(dialog, windowsFolder, "\"b b.qba\" \"a.qba\"");
    });
    SendMessageA(Controls.mainWindow, WM_COMMAND, MAKEWPARAM(kIdArchivePickerButton, BN_CLICKED), 0);
    picker.join();
    const std::vector<ControlCall> picked{{"list", "reset", ""},
                                          {"path", "set", windowsFolder},
                                          {"saveTo", "set", windowsFolder},
                                          {"list", "add", "b b.qba"},
                                          {"list", "add", "a.qba"}};
    EXPECT_EQ(ControlCalls, picked);

    ControlCalls.clear();
    std::thread browser = workDialog(kBrowserTitle, [&](HWND dialog) {
        Record({"browser", "open", ""});
        PressButton(dialog, IDCANCEL);
    });
    SendMessageA(Controls.mainWindow, WM_COMMAND, MAKEWPARAM(kIdDestinationButton, BN_CLICKED), 0);
    browser.join();
    const std::vector<ControlCall> browsed{
        {"saveTo", "get", ""}, {"browser", "open", ""}, {"saveTo", "set", ""}};
    EXPECT_EQ(ControlCalls, browsed);
    UnhookWindowsHookEx(hook);
}

} // namespace
