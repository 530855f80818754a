// The program's start-up run inside the test process, for what only that process can read: the
// class record, the font that each control was given, the tooltip's tools, and the window
// operations of the extraction run over the real controls.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "batch/ExtractArchives.h"
#include "tests/e2e/E2eHarness.h"
#include "ui/ControlSet.h"
#include "ui/FailureReport.h"
#include "ui/MainWindow.h"
#include "ui/MainWindowProc.h"
#include "ui/Program.h"
#include "ui/Win32WindowOps.h"

using namespace e2e;
using namespace qba::ui;

namespace {

struct PostedFont {
    HWND window;
    WPARAM font;
    LPARAM redraw;
};
std::vector<PostedFont> PostedFonts;

// Sees every message that the loop retrieves, before it is dispatched.
LRESULT CALLBACK RecordRetrievedMessage(int code, WPARAM wParam, LPARAM lParam)
{
    const MSG* message = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && message->message == WM_SETFONT)
        PostedFonts.push_back({message->hwnd, message->wParam, message->lParam});
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void DrainMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
}

std::string ToolText(HWND button)
{
    char text[80] = {};
    TOOLINFOA tool{};
    tool.cbSize = TTTOOLINFOA_V2_SIZE;
    tool.hwnd = Controls.mainWindow;
    tool.uId = reinterpret_cast<UINT_PTR>(button);
    tool.lpszText = text;
    SendMessageA(Controls.tooltipWindow, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&tool));
    return text;
}

class WindowInProcessTest : public ::testing::Test {
protected:
    // Once per process: every suite here shares the one window, as the program has one.
    static void SetUpTestSuite()
    {
        static bool started = false;
        if (started)
            return;
        started = true;
        HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, RecordRetrievedMessage, nullptr, GetCurrentThreadId());
        ASSERT_TRUE(StartUp(GetModuleHandleA(nullptr)));
        DrainMessages();
        UnhookWindowsHookEx(hook);
    }

    static HFONT StockFont() { return static_cast<HFONT>(GetStockObject(ANSI_VAR_FONT)); }
};

TEST_F(WindowInProcessTest, ClassRecordHasIconBackgroundIndexAndNoCursor)
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA record{};
    record.cbSize = sizeof record;
    ASSERT_TRUE(GetClassInfoExA(instance, e2e::kMainWindowClass, &record));
    EXPECT_EQ(record.style, static_cast<UINT>(CS_VREDRAW | CS_HREDRAW));
    EXPECT_EQ(record.lpfnWndProc, MainWindowProc);
    EXPECT_EQ(record.cbClsExtra, 0);
    EXPECT_EQ(record.cbWndExtra, 0);
    EXPECT_NE(record.hIcon, nullptr);
    EXPECT_EQ(record.hIcon, LoadIconA(instance, "APPICON"));
    EXPECT_EQ(record.hCursor, nullptr);
    EXPECT_EQ(record.hbrBackground, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
    EXPECT_EQ(record.lpszMenuName, nullptr);
    EXPECT_EQ(GetClassLongPtrA(Controls.mainWindow, GCLP_HCURSOR), 0);
}

TEST_F(WindowInProcessTest, StockFontIsPostedToAllEighteenChildrenAndNotToTheTooltip)
{
    const std::vector<HWND> children = Children(Controls.mainWindow);
    ASSERT_EQ(children.size(), 18u);
    ASSERT_EQ(PostedFonts.size(), 18u);
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE("control " + std::to_string(i + 1));
        EXPECT_EQ(PostedFonts[i].window, children[i]) << "posted in sibling order";
        EXPECT_EQ(PostedFonts[i].font, reinterpret_cast<WPARAM>(StockFont()));
        EXPECT_EQ(PostedFonts[i].redraw, 0);
    }
    // The controls that show text keep the font (Wine's image and line statics keep none).
    for (HWND control : {Controls.pathField, Controls.archivePickerButton, Controls.saveToField,
                         Controls.destinationButton, Controls.archiveList, Controls.currentArchiveBar,
                         Controls.totalBar, Controls.extractButton, Controls.webSiteLabel})
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)), StockFont())
            << ClassName(control);
    ASSERT_NE(Controls.tooltipWindow, nullptr);
    EXPECT_NE(reinterpret_cast<HFONT>(SendMessageA(Controls.tooltipWindow, WM_GETFONT, 0, 0)), StockFont());
}

// The web address is on the label's one visible line, after "Web Site: " at 96 DPI (the test
// session's), with its scheme where the whole fits the label's width in the controls' font.
TEST_F(WindowInProcessTest, WebSiteLabelKeepsTheAddressOnItsOneLine)
{
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    ASSERT_EQ(dpi, 96);
    const std::string text = WindowText(Controls.webSiteLabel);
    const std::string address = QBA_WEB_ADDRESS;
    const std::string bare =
        address.substr(address.find("://") == std::string::npos ? 0 : address.find("://") + 3);
    EXPECT_TRUE(text == kWebSiteText || text == "Web Site: " + bare) << text;
    EXPECT_EQ(text == kWebSiteText, FitsOnOneLine(Controls.webSiteLabel, kWebSiteText));
    EXPECT_TRUE(FitsOnOneLine(Controls.webSiteLabel, text.c_str())) << text;
    // A text that cannot fit is measured as such.
    EXPECT_FALSE(FitsOnOneLine(Controls.webSiteLabel, "Web Site: https://a.much.longer.example.org/x"));
}

// The label's choice for each width it may have: the whole, then without the scheme, then the
// address alone; an address without a scheme has no middle step.
TEST(WebSiteText, LongestFormThatFits)
{
    struct Case {
        const char* address;
        std::size_t width; // the most characters that fit
        const char* expected;
    };
    const Case cases[] = {
        {"https://example.org", 29, "Web Site: https://example.org"},
        {"https://example.org", 28, "Web Site: example.org"},
        {"https://example.org", 21, "Web Site: example.org"},
        {"https://example.org", 20, "https://example.org"},
        {"https://example.org", 3, "https://example.org"},
        {"example.org", 20, "example.org"},
        {"example.org", 21, "Web Site: example.org"},
    };
    for (const Case& c : cases) {
        const auto fits = [&](const std::string& text) { return text.size() <= c.width; };
        EXPECT_EQ(WebSiteText(c.address, fits), c.expected) << c.address << " in " << c.width;
    }
}

TEST_F(WindowInProcessTest, ThreeButtonsHaveTipsWithTheirTexts)
{
    ASSERT_EQ(SendMessageA(Controls.tooltipWindow, TTM_GETTOOLCOUNT, 0, 0), 3);
    const struct {
        HWND button;
        const char* text;
    } tips[] = {{Controls.archivePickerButton, "Select files"},
                {Controls.destinationButton, "Select path for output files"},
                {Controls.extractButton, "Start Extracting"}};
    for (int i = 0; i < 3; ++i) {
        char text[80] = {};
        TOOLINFOA tool{};
        tool.cbSize = TTTOOLINFOA_V2_SIZE;
        tool.lpszText = text;
        ASSERT_TRUE(SendMessageA(Controls.tooltipWindow, TTM_ENUMTOOLSA, i, reinterpret_cast<LPARAM>(&tool)));
        EXPECT_EQ(tool.hwnd, Controls.mainWindow);
        EXPECT_EQ(tool.uId, reinterpret_cast<UINT_PTR>(tips[i].button)) << "registered in creation order";
        EXPECT_EQ(tool.uFlags & (TTF_IDISHWND | TTF_SUBCLASS),
                  static_cast<UINT>(TTF_IDISHWND | TTF_SUBCLASS));
        EXPECT_STREQ(text, tips[i].text);
    }
}

TEST_F(WindowInProcessTest, ExtractTipSwapLeavesOneToolWithTheNewText)
{
    Win32WindowOps ops;
    ops.SetExtractTip("Abort Extracting");
    EXPECT_EQ(SendMessageA(Controls.tooltipWindow, TTM_GETTOOLCOUNT, 0, 0), 3);
    EXPECT_EQ(ToolText(Controls.extractButton), "Abort Extracting");
    EXPECT_EQ(ToolText(Controls.archivePickerButton), "Select files");
    ops.SetExtractTip("Start Extracting");
    EXPECT_EQ(SendMessageA(Controls.tooltipWindow, TTM_GETTOOLCOUNT, 0, 0), 3);
    EXPECT_EQ(ToolText(Controls.extractButton), "Start Extracting");
}

TEST_F(WindowInProcessTest, FieldsAndListAreReadAndSelectedThroughTheControls)
{
    Win32WindowOps ops;
    const std::string longPath = "C:\\" + std::string(300, 'a');
    SetWindowTextA(Controls.pathField, longPath.c_str());
    SetWindowTextA(Controls.saveToField, "D:\\out\\");
    EXPECT_EQ(ops.ReadField(qba::TextField::Path), longPath.substr(0, 259)) << "a 260-character buffer";
    EXPECT_EQ(ops.ReadField(qba::TextField::SaveTo), "D:\\out\\");
    SetWindowTextA(Controls.saveToField, "");
    EXPECT_EQ(ops.ReadField(qba::TextField::SaveTo), "");

    SendMessageA(Controls.archiveList, LB_RESETCONTENT, 0, 0);
    EXPECT_EQ(ops.CountArchives(), 0);
    for (const char* name : {"b.qba", "a b.qba", "\xE9t\xE9.qba"})
        SendMessageA(Controls.archiveList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    EXPECT_EQ(ops.CountArchives(), 3);
    EXPECT_EQ(ops.ArchiveItem(0), "b.qba") << "the list keeps the order of adding";
    EXPECT_EQ(ops.ArchiveItem(2), "\xE9t\xE9.qba");
    EXPECT_EQ(ops.ArchiveItem(3), "");
    ops.SelectArchive(1);
    EXPECT_EQ(SendMessageA(Controls.archiveList, LB_GETCURSEL, 0, 0), 1);
}

TEST_F(WindowInProcessTest, BarsButtonsAndCaptionFollowTheRun)
{
    Win32WindowOps ops;
    ops.SetBar(qba::ProgressBar::CurrentArchive, 40);
    ops.SetBar(qba::ProgressBar::Total, 100);
    EXPECT_EQ(SendMessageA(Controls.currentArchiveBar, PBM_GETPOS, 0, 0), 40);
    EXPECT_EQ(SendMessageA(Controls.totalBar, PBM_GETPOS, 0, 0), 100);
    EXPECT_EQ(SendMessageA(Controls.totalBar, PBM_GETRANGE, FALSE, 0), 100) << "the default range";
    ops.SetBar(qba::ProgressBar::CurrentArchive, 0);
    ops.SetBar(qba::ProgressBar::Total, 0);

    ops.EnablePicker(qba::PickerButton::Archives, false);
    EXPECT_FALSE(IsWindowEnabled(Controls.archivePickerButton));
    EXPECT_TRUE(IsWindowEnabled(Controls.destinationButton));
    ops.EnablePicker(qba::PickerButton::Destination, false);
    EXPECT_FALSE(IsWindowEnabled(Controls.destinationButton));
    ops.EnablePicker(qba::PickerButton::Archives, true);
    ops.EnablePicker(qba::PickerButton::Destination, true);
    EXPECT_TRUE(IsWindowEnabled(Controls.archivePickerButton));
    EXPECT_TRUE(IsWindowEnabled(Controls.destinationButton));

    ops.SetExtractCaption("Cancel");
    EXPECT_EQ(WindowText(Controls.extractButton), "Cancel");
    ops.SetExtractCaption("Extract");
    EXPECT_EQ(WindowText(Controls.extractButton), "Extract");
}

TEST_F(WindowInProcessTest, PumpHandlesTheMainWindowsMessagesOnly)
{
    HWND other = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    DrainMessages();
    PostMessageA(Controls.totalBar, PBM_SETPOS, 70, 0);
    PostMessageA(other, WM_USER, 0, 0);
    Win32WindowOps ops;
    ops.PumpMessages();
    EXPECT_EQ(SendMessageA(Controls.totalBar, PBM_GETPOS, 0, 0), 70) << "a control's message was handled";
    MSG left{};
    EXPECT_TRUE(PeekMessageA(&left, other, WM_USER, WM_USER, PM_REMOVE)) << "another window's message waits";
    SendMessageA(Controls.totalBar, PBM_SETPOS, 0, 0);
    DestroyWindow(other);
}

struct BoxCase {
    qba::MessageIcon icon;
    LPCSTR systemIcon;
    const char* title;
};

BOOL CALLBACK RememberVisibleDialog(HWND window, LPARAM found)
{
    if (ClassName(window) == kDialogClass && IsWindowVisible(window))
        *reinterpret_cast<std::atomic<HWND>*>(found) = window;
    return TRUE;
}

class MessageBoxTest : public WindowInProcessTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxTest, IsModalOwnedByTheMainWindowWithOkAndTheIcon)
{
    const BoxCase& c = GetParam();
    std::atomic<HWND> box{nullptr};
    std::string text, title;
    HWND owner = nullptr;
    HICON icon = nullptr;
    bool hasOk = false;
    const DWORD thread = GetCurrentThreadId();
    // The box is modal on this thread; a second thread reads it and presses OK.
    std::thread watcher([&] {
        WaitUntil([&] {
            EnumThreadWindows(thread, RememberVisibleDialog, reinterpret_cast<LPARAM>(&box));
            return box.load() != nullptr;
        });
        if (!box.load())
            return;
        text = BoxText(box);
        title = WindowText(box);
        owner = GetWindow(box, GW_OWNER);
        hasOk = GetDlgItem(box, IDOK) != nullptr && GetDlgItem(box, IDCANCEL) == nullptr;
        for (HWND child : Children(box))
            if (ClassName(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                icon = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
        PressButton(box, IDOK);
    });
    Win32WindowOps ops;
    ops.ShowMessage("Please select files first", c.title, c.icon);
    watcher.join();
    ASSERT_NE(box.load(), nullptr) << "no box appeared";
    EXPECT_EQ(text, "Please select files first");
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(owner, Controls.mainWindow);
    EXPECT_TRUE(hasOk);
    EXPECT_EQ(icon, LoadIconA(nullptr, c.systemIcon));
}

INSTANTIATE_TEST_SUITE_P(Icons, MessageBoxTest,
                         ::testing::Values(BoxCase{qba::MessageIcon::Error, IDI_HAND, "Error"},
                                           BoxCase{qba::MessageIcon::Information, IDI_ASTERISK,
                                                   "Information"}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(FailureReportText, FillsTheFormAndAddsAStopOnlyWhereMissing)
{
    const struct {
        const char* kind;
        const char* module;
        std::uintptr_t address;
        const char* message;
        const char* expected;
    } cases[] = {
        {"std::bad_alloc", "QbaExtractor.exe", 0x1A2B3, "Out of memory",
         "Exception std::bad_alloc in module QbaExtractor.exe at 0001A2B3.\r\nOut of memory.\r\n"},
        {"std::runtime_error", "QbaExtractor.exe", 0xFFFFFFFF, "Done.",
         "Exception std::runtime_error in module QbaExtractor.exe at FFFFFFFF.\r\nDone.\r\n"},
        // An empty message still gets its stop.
        {"unknown", "a.exe", 0, "", "Exception unknown in module a.exe at 00000000.\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        char text[256];
        EXPECT_STREQ(FormatFailureReport(text, sizeof text, c.kind, c.module, c.address, c.message),
                     c.expected);
    }
    // A text longer than the buffer is cut, never written past it.
    char small[16];
    FormatFailureReport(small, sizeof small, "k", "m", 1, "message");
    EXPECT_EQ(std::string(small), "Exception k in ");
}

} // namespace
