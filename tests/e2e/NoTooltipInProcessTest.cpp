// Start-up when the tooltip control cannot be created (a hook refuses it): the program runs
// without tips, gives every control its font all the same, and a run's tip changes do nothing.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "tests/e2e/E2eHarness.h"
#include "ui/ControlSet.h"
#include "ui/Program.h"
#include "ui/Win32WindowOps.h"

using namespace e2e;
using namespace qba::ui;

namespace {

int PostedFonts = 0;

LRESULT CALLBACK RefuseTooltips(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND && ClassName(reinterpret_cast<HWND>(wParam)) == TOOLTIPS_CLASSA)
        return 1;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK CountRetrievedFonts(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION && wParam == PM_REMOVE &&
        reinterpret_cast<const MSG*>(lParam)->message == WM_SETFONT)
        ++PostedFonts;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(NoTooltipWindow, ProgramStartsWithoutTipsAndKeepsWorking)
{
    HHOOK refuse = SetWindowsHookExA(WH_CBT, RefuseTooltips, nullptr, GetCurrentThreadId());
    HHOOK count = SetWindowsHookExA(WH_GETMESSAGE, CountRetrievedFonts, nullptr, GetCurrentThreadId());
    ASSERT_TRUE(StartUp(GetModuleHandleA(nullptr)));
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
    UnhookWindowsHookEx(count);
    UnhookWindowsHookEx(refuse);

    EXPECT_EQ(Controls.tooltipWindow, nullptr);
    ASSERT_NE(Controls.mainWindow, nullptr);
    EXPECT_EQ(Children(Controls.mainWindow).size(), 18u);
    EXPECT_EQ(PostedFonts, 18);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(Controls.extractButton, WM_GETFONT, 0, 0)),
              static_cast<HFONT>(GetStockObject(ANSI_VAR_FONT)));

    // What a run does to the Extract button goes on as usual.
    Win32WindowOps ops;
    ops.SetExtractCaption("Cancel");
    ops.SetExtractTip("Abort Extracting");
    ops.SetExtractCaption("Extract");
    ops.SetExtractTip("Start Extracting");
    EXPECT_EQ(WindowText(Controls.extractButton), "Extract");
}

} // namespace
