// The real QbaExtractor.exe after start-up, seen from outside: the main window's title, style,
// size and place, its eighteen controls, the tooltip window, the Tab order, and the end on close.
//
// Wine adjusts some controls when it creates them (etched statics gain WS_EX_STATICEDGE and a
// thickness of 2, a list box is shortened to whole lines). So each control's style, extended
// style and rectangle are compared with a control that this test creates itself from the same
// creation values, in a window of the same style; class, text and id are compared as created.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/ProgramTest.h"

using namespace e2e;

namespace {

// The web address without its scheme ("https://"), as the label may show it.
std::string WithoutScheme()
{
    const std::string address = QBA_WEB_ADDRESS;
    const std::size_t scheme = address.find("://");
    return scheme == std::string::npos ? address : address.substr(scheme + 3);
}

constexpr DWORD kMainStyle = 0x100A0000; // WS_OVERLAPPED | WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX
constexpr int kOuterWidth = 332;
constexpr int kHeightBelowCaption = 213;
// The label's text as the program fits it (the in-process tests check the fit itself).
constexpr const char* kWebSiteText = "Web Site: " QBA_WEB_ADDRESS;

struct ControlRow {
    const char* className;
    const char* text;
    DWORD exStyle;
    DWORD style;
    int x, y, width, height;
    int id;
};

struct Borders {
    int bx, by, w, h;
};

Borders MeasureBorders(HWND window)
{
    WINDOWINFO info{};
    info.cbSize = sizeof info;
    GetWindowInfo(window, &info);
    const int bx = info.cxWindowBorders, by = info.cyWindowBorders;
    return {bx, by, (info.rcClient.right - info.rcClient.left) - bx,
            (info.rcClient.bottom - info.rcClient.top) - (by + 53)};
}

// The creation values of the eighteen controls, in creation order.
std::vector<ControlRow> ExpectedControls(const Borders& b)
{
    return {
        {"Static", "Path:", 0, 0x50000000, 8, 8, 117, 14, 0},
        {"Edit", "", 0x200, 0x50010880, 8, 22, 117, 22, 0},
        {"Button", "...", 0, 0x50010000, 130, 21, 23, 23, 10},
        {"Static", "Save to:", 0, 0x50000000, 172, 8, 117, 14, 0},
        {"Edit", "", 0x200, 0x50010880, 172, 22, 117, 22, 0},
        {"Button", "...", 0, 0x50010000, 294, 21, 23, 23, 11},
        {"Static", "Files:", 0, 0x50000000, 8, 62, 145, 14, 0},
        {"ListBox", "", 0x200, 0x50210400, 8, 76, 145, 145, 14},
        {"Static", "Current file:", 0, 0x50000000, 172, 62, 145, 14, 0},
        {"msctls_progress32", "", 0, 0x50000001, 172, 76, 145, 17, 0},
        {"Static", "Total:", 0, 0x50000000, 172, 102, 145, 14, 0},
        {"msctls_progress32", "", 0, 0x50000001, 172, 116, 145, 17, 0},
        {"Button", "Extract", 0, 0x50010000, 172, 142, 68, 26, 12},
        {"Static", "", 0, 0x50000010, b.bx, 52, b.w, 0, 0},
        {"Static", "", 0, 0x50000011, b.w / 2, b.by + 53, 0, b.h, 0},
        {"Static", "PWRLOGO", 0, 0x5000000E, 245, 142, 72, 26, 15},
        {"Static", kWebSiteText, 0, 0x50000001, 172, 180, 145, 16, 0},
        {"Static", "", 0, 0x50000012, 0, 0, kOuterWidth - 2 * b.bx, kHeightBelowCaption - 2 * b.by, 0},
    };
}

// A window of the main window's style with the same controls, made by the test in its own
// process: what this Wine makes of the creation values.
class ReferenceWindow {
public:
    ReferenceWindow()
    {
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_VREDRAW | CS_HREDRAW;
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "QbaReferenceWindow";
        RegisterClassExA(&windowClass);
        window = CreateWindowExA(0, windowClass.lpszClassName, "", kMainStyle, 0, 0, kOuterWidth,
                                 kHeightBelowCaption + GetSystemMetrics(SM_CYCAPTION), nullptr, nullptr,
                                 windowClass.hInstance, nullptr);
        for (const ControlRow& row : ExpectedControls(MeasureBorders(window))) {
            HWND control = CreateWindowExA(
                row.exStyle, row.className, row.text, row.style, row.x, row.y, row.width, row.height, window,
                reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.id)), windowClass.hInstance, nullptr);
            // The program's font changes the list's line height and so its integral height.
            SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_VAR_FONT)), FALSE);
            controls.push_back(control);
        }
    }
    ~ReferenceWindow() { DestroyWindow(window); }

    HWND window = nullptr;
    std::vector<HWND> controls;
};

class WindowStartupTest : public ProgramTest {};

TEST_F(WindowStartupTest, MainWindowHasTitleFixedSizeAndCentredPlace)
{
    EXPECT_EQ(WindowText(main->window), "Torvane QBA Extractor v1.0 by Ostrel");
    ReferenceWindow reference;
    EXPECT_EQ(GetWindowLongA(main->window, GWL_STYLE), GetWindowLongA(reference.window, GWL_STYLE));
    EXPECT_EQ(GetWindowLongA(main->window, GWL_EXSTYLE), GetWindowLongA(reference.window, GWL_EXSTYLE));
    const LONG style = GetWindowLongA(main->window, GWL_STYLE);
    EXPECT_EQ(style & (WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE), WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0) << "the user cannot change the size";

    RECT outer{};
    GetWindowRect(main->window, &outer);
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_EQ(outer.right - outer.left, kOuterWidth);
    EXPECT_EQ(outer.bottom - outer.top, kHeightBelowCaption + GetSystemMetrics(SM_CYCAPTION));
    // Centred from the height below the caption: half a caption below the exact centre.
    EXPECT_EQ(outer.left, (screenWidth - kOuterWidth) / 2);
    EXPECT_EQ(outer.top, (screenHeight - kHeightBelowCaption) / 2);
    if (screenWidth == 1024 && screenHeight == 768) {
        EXPECT_EQ(outer.left, 346);
        EXPECT_EQ(outer.top, 277);
    }
}

TEST_F(WindowStartupTest, EighteenControlsInCreationOrderAsTheTableSays)
{
    const Borders borders = MeasureBorders(main->window);
    const std::vector<ControlRow> expected = ExpectedControls(borders);
    const std::vector<HWND> children = Children(main->window);
    ASSERT_EQ(children.size(), expected.size());
    ReferenceWindow reference;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("control " + std::to_string(i + 1) + " (" + expected[i].text + ")");
        HWND child = children[i];
        HWND model = reference.controls[i];
        EXPECT_STRCASEEQ(ClassName(child).c_str(), expected[i].className);
        if (i + 1 == 16) // the logo's text names its bitmap; what the control keeps of it is its own
            EXPECT_EQ(WindowText(child), WindowText(model));
        else if (i + 1 == 17) // a shorter form where the whole does not fit the label's line
            EXPECT_TRUE(WindowText(child) == expected[i].text ||
                        WindowText(child) == "Web Site: " + WithoutScheme() ||
                        WindowText(child) == QBA_WEB_ADDRESS)
                << WindowText(child);
        else
            EXPECT_EQ(WindowText(child), expected[i].text);
        EXPECT_EQ(GetWindowLongA(child, GWL_ID), expected[i].id);
        EXPECT_EQ(GetWindowLongA(child, GWL_STYLE), GetWindowLongA(model, GWL_STYLE));
        // The list's scroll bar comes and goes with its items.
        const LONG created = static_cast<LONG>(expected[i].style & ~WS_VSCROLL);
        EXPECT_EQ(GetWindowLongA(child, GWL_STYLE) & created, created);
        EXPECT_EQ(GetWindowLongA(child, GWL_EXSTYLE), GetWindowLongA(model, GWL_EXSTYLE));
        const RECT actual = RectInParent(child), wanted = RectInParent(model);
        EXPECT_EQ(actual.left, wanted.left);
        EXPECT_EQ(actual.top, wanted.top);
        EXPECT_EQ(actual.right, wanted.right);
        EXPECT_EQ(actual.bottom, wanted.bottom);
        EXPECT_EQ(actual.left, expected[i].x);
        EXPECT_EQ(actual.top, expected[i].y);
    }
}

// The edge case that the layout is drawn for: borders of 3 and a client area of 326 x 207.
TEST_F(WindowStartupTest, SeparatorsAndFrameFollowTheMeasuredBorders)
{
    const Borders borders = MeasureBorders(main->window);
    if (borders.bx != 3 || borders.by != 3)
        GTEST_SKIP() << "this system's borders are " << borders.bx << " x " << borders.by;
    EXPECT_EQ(borders.w, 323);
    EXPECT_EQ(borders.h, 151);
    const std::vector<HWND> children = Children(main->window);
    ASSERT_EQ(children.size(), 18u);
    const RECT horizontal = RectInParent(children[13]), vertical = RectInParent(children[14]);
    const RECT frame = RectInParent(children[17]);
    // Wine gives etched lines a static edge, which makes them 2 pixels longer and thicker.
    const auto edge = [](HWND line) { return GetWindowLongA(line, GWL_EXSTYLE) & WS_EX_STATICEDGE ? 2 : 0; };
    EXPECT_EQ(horizontal.left, 3);
    EXPECT_EQ(horizontal.top, 52);
    EXPECT_EQ(horizontal.right - horizontal.left, 323 + edge(children[13]));
    EXPECT_EQ(vertical.left, 161);
    EXPECT_EQ(vertical.top, 56);
    EXPECT_EQ(vertical.bottom - vertical.top, 151 + edge(children[14]));
    EXPECT_EQ(frame.left, 0);
    EXPECT_EQ(frame.top, 0);
    EXPECT_EQ(frame.right, 326);
    EXPECT_EQ(frame.bottom, 207);
}

TEST_F(WindowStartupTest, TooltipWindowIsATopmostPopupWithoutOwner)
{
    // Hidden while it shows no tip.
    HWND tooltip = nullptr;
    for (HWND window : program->TopLevelWindows(false))
        if (ClassName(window) == TOOLTIPS_CLASSA)
            tooltip = window;
    ASSERT_NE(tooltip, nullptr);
    EXPECT_EQ(GetWindow(tooltip, GW_OWNER), nullptr);
    EXPECT_NE(GetWindowLongA(tooltip, GWL_STYLE) & WS_POPUP, 0);
    EXPECT_NE(GetWindowLongA(tooltip, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(GetParent(tooltip), nullptr);
}

// The tips as a user sees them: the pointer rests on a button of the active window.
TEST_F(WindowStartupTest, PointerRestingOnAButtonShowsItsTip)
{
    const std::vector<HWND> children = Children(main->window);
    ASSERT_EQ(children.size(), 18u);
    SetForegroundWindow(main->window);
    ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == main->window; }))
        << "a tip needs the active window";
    const auto shownTip = [&]() -> std::string {
        for (HWND window : program->TopLevelWindows())
            if (ClassName(window) == TOOLTIPS_CLASSA)
                return WindowText(window);
        return {};
    };
    // Inside Wine's desktop a SetCursorPos is now and then not passed on as a mouse move: the
    // pointer is moved again by a pixel, still on the control, until the control has seen it.
    const auto pointAt = [](HWND control, const std::function<bool()>& seen) {
        RECT rect{};
        GetWindowRect(control, &rect);
        for (int attempt = 0; attempt < 10; ++attempt) {
            SetCursorPos((rect.left + rect.right) / 2 + attempt % 2, (rect.top + rect.bottom) / 2);
            if (WaitUntil(seen, Milliseconds{1500}))
                return true;
        }
        return false;
    };
    const struct {
        std::size_t control;
        const char* tip;
    } cases[] = {{2, "Select files"}, {5, "Select path for output files"}, {12, "Start Extracting"}};
    for (const auto& c : cases) {
        // A label, which has no tip.
        ASSERT_TRUE(pointAt(children[0], [&] { return shownTip().empty(); }))
            << "still showing " << shownTip();
        EXPECT_TRUE(pointAt(children[c.control], [&] { return shownTip() == c.tip; }))
            << "showing \"" << shownTip() << "\"";
    }
}

// Keys as the keyboard gives them to the active window; the loop's dialog handling moves the focus.
void PressTab(bool shift)
{
    std::vector<INPUT> keys;
    const auto key = [&](WORD code, bool up) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = code;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        keys.push_back(input);
    };
    if (shift)
        key(VK_SHIFT, false);
    key(VK_TAB, false);
    key(VK_TAB, true);
    if (shift)
        key(VK_SHIFT, true);
    SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT));
}

TEST_F(WindowStartupTest, FocusStartsInPathFieldAndTabFollowsCreationOrder)
{
    const std::vector<HWND> children = Children(main->window);
    ASSERT_EQ(children.size(), 18u);
    // Path field, archive picker button, Save-to field, destination button, archive list,
    // Extract button, then round to the Path field.
    const std::vector<HWND> order = {children[1], children[2],  children[4], children[5],
                                     children[7], children[12], children[1]};
    const auto focus = [&] { return FocusedWindow(program->ThreadId()); };
    ASSERT_TRUE(WaitUntil([&] { return focus() == order[0]; })) << "focus is on " << ClassName(focus());
    SetForegroundWindow(main->window);
    ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == main->window; }));
    for (std::size_t i = 1; i < order.size(); ++i) {
        PressTab(false);
        EXPECT_TRUE(WaitUntil([&] { return focus() == order[i]; }))
            << "Tab " << i << ": focus is on control " << GetWindowLongA(focus(), GWL_ID);
    }
    for (std::size_t i = order.size() - 1; i-- > 0;) {
        PressTab(true);
        EXPECT_TRUE(WaitUntil([&] { return focus() == order[i]; }))
            << "Shift+Tab back to step " << i << ": focus is on control " << GetWindowLongA(focus(), GWL_ID);
    }
}

TEST_F(WindowStartupTest, ClosingTheIdleWindowEndsTheProcessWithExitCodeZero)
{
    PostMessageA(main->window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program->WaitForExit(), 0u);
}

} // namespace
