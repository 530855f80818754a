// The main window: a fixed-size tool window with two columns. The left column holds the archive
// list; the right one the two progress bars, the Extract button with the logo beside it and the
// web-site label. Above both, the Path and Save-to fields with their "..." buttons. Every control
// sits at a fixed position; only the separators and the frame follow the measured borders.
#include "ui/MainWindow.h"

#include <commctrl.h>

#include <cstring>

#include "interfaces/WindowOps.h"
#include "res/ResourceIds.h"
#include "ui/ButtonTips.h"
#include "ui/ControlSet.h"
#include "ui/FailureReport.h"
#include "ui/MainWindowProc.h"

namespace qba::ui {

namespace {

constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kFieldStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL;
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// No LBS_SORT (items keep the picker's order), no LBS_NOTIFY, no LBS_NOINTEGRALHEIGHT.
constexpr DWORD kListStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | LBS_WANTKEYBOARDINPUT;
constexpr DWORD kBarStyle = WS_CHILD | WS_VISIBLE | PBS_SMOOTH;
// No static has SS_NOTIFY: the pointer's moves and clicks over them reach the main window, which
// makes the web-site label a link.
constexpr DWORD kHorizontalLineStyle = WS_CHILD | WS_VISIBLE | SS_ETCHEDHORZ;
constexpr DWORD kVerticalLineStyle = WS_CHILD | WS_VISIBLE | SS_ETCHEDVERT;
constexpr DWORD kLogoStyle = WS_CHILD | WS_VISIBLE | SS_BITMAP;
constexpr DWORD kCentredTextStyle = WS_CHILD | WS_VISIBLE | SS_CENTER;
constexpr DWORD kFrameStyle = WS_CHILD | WS_VISIBLE | SS_ETCHEDFRAME;

constexpr DWORD kMainWindowStyle = WS_OVERLAPPED | WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX;

struct ControlRow {
    const char* className;
    const char* text;
    DWORD exStyle;
    DWORD style;
    int x, y, width, height;
    int id;
    HWND* member; // where the control set keeps the handle, if it does
};

const ControlRow kUpperControls[] = {
    {"STATIC", "Path:", 0, kLabelStyle, 8, 8, 117, 14, 0, nullptr},
    {"EDIT", "", WS_EX_CLIENTEDGE, kFieldStyle, 8, 22, 117, 22, 0, &Controls.pathField},
    {"BUTTON", "...", 0, kButtonStyle, 130, 21, 23, 23, kIdArchivePickerButton,
     &Controls.archivePickerButton},
    {"STATIC", "Save to:", 0, kLabelStyle, 172, 8, 117, 14, 0, nullptr},
    {"EDIT", "", WS_EX_CLIENTEDGE, kFieldStyle, 172, 22, 117, 22, 0, &Controls.saveToField},
    {"BUTTON", "...", 0, kButtonStyle, 294, 21, 23, 23, kIdDestinationButton, &Controls.destinationButton},
    {"STATIC", "Files:", 0, kLabelStyle, 8, 62, 145, 14, 0, nullptr},
    {"LISTBOX", "", WS_EX_CLIENTEDGE, kListStyle, 8, 76, 145, 145, kIdArchiveList, &Controls.archiveList},
    {"STATIC", "Current file:", 0, kLabelStyle, 172, 62, 145, 14, 0, nullptr},
    {PROGRESS_CLASSA, "", 0, kBarStyle, 172, 76, 145, 17, 0, &Controls.currentArchiveBar},
    {"STATIC", "Total:", 0, kLabelStyle, 172, 102, 145, 14, 0, nullptr},
    {PROGRESS_CLASSA, "", 0, kBarStyle, 172, 116, 145, 17, 0, &Controls.totalBar},
    {"BUTTON", "Extract", 0, kButtonStyle, 172, 142, 68, 26, kIdExtractButton, &Controls.extractButton},
};

HFONT ControlFont = nullptr;

void CreateControl(HINSTANCE instance, const ControlRow& row)
{
    HWND control = CreateWindowExA(row.exStyle, row.className, row.text, row.style, row.x, row.y, row.width,
                                   row.height, Controls.mainWindow,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.id)), instance, nullptr);
    if (row.member)
        *row.member = control;
}

BOOL CALLBACK FontPassCallback(HWND child, LPARAM)
{
    return GuardCallback(
        [child] {
            // Posted, not sent: each control applies the font when the loop dispatches it.
            PostMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(ControlFont), FALSE);
            if (Controls.tooltipWindow) {
                const char* tip = nullptr;
                if (child == Controls.archivePickerButton)
                    tip = "Select files";
                else if (child == Controls.destinationButton)
                    tip = "Select path for output files";
                else if (child == Controls.extractButton)
                    tip = qba::kStartExtractingTip;
                if (tip)
                    AddButtonTip(Controls.tooltipWindow, Controls.mainWindow, child, tip);
            }
            return TRUE;
        },
        TRUE);
}

} // namespace

// The records as the 32-bit system takes them: their size is passed in cbSize.
static_assert(sizeof(WNDCLASSEXA) == 48);
static_assert(sizeof(WINDOWINFO) == 60);

bool RegisterMainWindowClass(HINSTANCE instance)
{
    WNDCLASSEXA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_VREDRAW | CS_HREDRAW;
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, RES_NAME(RES_APPICON));
    // No cursor: over the window's own area the pointer keeps the shape last set, which lets the
    // window procedure show a hand over the web-site label.
    windowClass.hCursor = nullptr;
    // A system colour index plus one, as the class record takes it, not a brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kMainWindowClass;
    windowClass.hIconSm = nullptr; // the system takes the small image from the icon group
    return RegisterClassExA(&windowClass) != 0;
}

HWND CreateMainWindow(HINSTANCE instance)
{
    // Signed division truncating toward zero, no clamping. The vertical centring uses the height
    // below the caption, so the window stands half a caption below the exact centre.
    const int x = (GetSystemMetrics(SM_CXSCREEN) - kMainWindowWidth) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - kMainWindowHeightBelowCaption) / 2;
    return CreateWindowExA(0, kMainWindowClass, kMainWindowTitle, kMainWindowStyle, x, y, kMainWindowWidth,
                           kMainWindowHeightBelowCaption + GetSystemMetrics(SM_CYCAPTION), nullptr, nullptr,
                           instance, nullptr);
}

void CreateUpperControls(HINSTANCE instance)
{
    for (const ControlRow& row : kUpperControls)
        CreateControl(instance, row);
}

void CreateLowerControls(HINSTANCE instance)
{
    WINDOWINFO info;
    ZeroMemory(&info, sizeof info);
    info.cbSize = sizeof info;
    GetWindowInfo(Controls.mainWindow, &info);
    const int bx = static_cast<int>(info.cxWindowBorders);
    const int by = static_cast<int>(info.cyWindowBorders);
    const int w = (info.rcClient.right - info.rcClient.left) - bx;
    const int h = (info.rcClient.bottom - info.rcClient.top) - (by + 53);

    // The frame comes from the fixed outer size and the borders, not from the measured client
    // area. Created last, it lies beneath every other control.
    const ControlRow lowerControls[] = {
        {"STATIC", "", 0, kHorizontalLineStyle, bx, 52, w, 0, 0, nullptr},
        {"STATIC", "", 0, kVerticalLineStyle, w / 2, by + 53, 0, h, 0, nullptr},
        {"STATIC", RES_NAME(RES_PWRLOGO), 0, kLogoStyle, 245, 142, 72, 26, kIdLogo, nullptr},
        {"STATIC", kWebSiteText, 0, kCentredTextStyle, 172, 180, 145, 16, 0, &Controls.webSiteLabel},
        {"STATIC", "", 0, kFrameStyle, 0, 0, kMainWindowWidth - 2 * bx,
         kMainWindowHeightBelowCaption - 2 * by, 0, nullptr},
    };
    for (const ControlRow& row : lowerControls)
        CreateControl(instance, row);
}

void ApplyFontAndTips()
{
    ControlFont = static_cast<HFONT>(GetStockObject(ANSI_VAR_FONT));
    EnumChildWindows(Controls.mainWindow, FontPassCallback, 0);
    FitWebSiteLabel();
}

bool FitsOnOneLine(HWND label, const char* text)
{
    RECT client{};
    GetClientRect(label, &client);
    HDC dc = GetDC(label);
    if (!dc)
        return true;
    HGDIOBJ previous = SelectObject(dc, ControlFont);
    SIZE extent{};
    const BOOL measured = GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &extent);
    SelectObject(dc, previous);
    ReleaseDC(label, dc);
    return !measured || extent.cx <= client.right - client.left;
}

std::string WebSiteText(const std::string& address, const std::function<bool(const std::string&)>& fits)
{
    const std::string whole = "Web Site: " + address;
    if (fits(whole))
        return whole;
    const std::size_t scheme = address.find("://");
    if (scheme != std::string::npos) {
        const std::string shorter = "Web Site: " + address.substr(scheme + 3);
        if (fits(shorter))
            return shorter;
    }
    return address;
}

void FitWebSiteLabel()
{
    // The label wraps between words and its height shows one line: where the text does not fit
    // its width in the font (a larger system font at 120 or 144 DPI, a longer address), part of
    // the address would fall out of sight.
    if (!Controls.webSiteLabel)
        return;
    const std::string text = WebSiteText(QBA_WEB_ADDRESS, [](const std::string& candidate) {
        return FitsOnOneLine(Controls.webSiteLabel, candidate.c_str());
    });
    if (text != kWebSiteText)
        SetWindowTextA(Controls.webSiteLabel, text.c_str());
}

} // namespace qba::ui
