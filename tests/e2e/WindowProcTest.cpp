// The window procedure of the real program seen from outside: command routing by the low 16 bits
// only, and the size restore on a theme change.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/ProgramTest.h"
#include "tests/e2e/UserActions.h"

using namespace e2e;

namespace {

class WindowProcTest : public ProgramTest {};

// Commands 1 and 2 (what a dialog's Enter and Escape send) do nothing; 10, 11 and 12 act whatever
// the high 16 bits carry. The messages are handled in order, so the first dialog that opens shows
// whether 1 or 2 did anything.
TEST_F(WindowProcTest, OnlyTheLowWordNamesTheCommandAndOneAndTwoDoNothing)
{
    struct Case {
        WORD command;
        const char* firstDialogTitle;
        int answer;
    };
    const Case cases[] = {
        {kArchivePickerButtonId, kOpenDialogTitle, IDCANCEL},
        {kDestinationButtonId, kBrowserTitle, IDCANCEL},
        {kExtractButtonId, "Error", IDOK}, // nothing picked: the run's first refusal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        PostMessageA(main->window, WM_COMMAND, IDOK, 0);
        PostMessageA(main->window, WM_COMMAND, IDCANCEL, 0);
        PostMessageA(main->window, WM_COMMAND, MAKEWPARAM(c.command, 0xBEEF), 0x1234);
        HWND dialog = WaitForDialogOf(*program, main->window);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(WindowText(dialog), c.firstDialogTitle);
        PressButton(dialog, c.answer);
        ASSERT_TRUE(WaitUntilClosed(dialog));
    }
    EXPECT_FALSE(program->WaitForExit(Milliseconds{200}).has_value());
    EXPECT_TRUE(IsWindowVisible(main->window));
}

TEST_F(WindowProcTest, ThemeChangeKeepsThePositionRestoresTheSizeAndComesToTheFront)
{
    // Another window in front, active.
    HWND other = CreateWindowExA(0, "STATIC", "in front", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, nullptr,
                                 nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    SetForegroundWindow(other);
    ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == other; }));

    SetWindowPos(main->window, nullptr, 40, 30, 500, 120, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT outer{};
    ASSERT_TRUE(WaitUntil([&] {
        GetWindowRect(main->window, &outer);
        return outer.left == 40 && outer.top == 30 && outer.right - outer.left == 500;
    }));

    PostMessageA(main->window, WM_THEMECHANGED, 0, 0);
    const int height = GetSystemMetrics(SM_CYCAPTION) + 213;
    EXPECT_TRUE(WaitUntil([&] {
        GetWindowRect(main->window, &outer);
        return outer.right - outer.left == 332 && outer.bottom - outer.top == height;
    })) << outer.right - outer.left
        << " x " << outer.bottom - outer.top;
    EXPECT_EQ(outer.left, 40);
    EXPECT_EQ(outer.top, 30);
    EXPECT_TRUE(WaitUntil([&] { return GetForegroundWindow() == main->window; }));
    DestroyWindow(other);
}

} // namespace
