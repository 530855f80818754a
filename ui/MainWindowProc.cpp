// The main window's procedure. Each handled message forwards to one short handler; those six
// messages answer 0 and never reach the default handling, so a close request never destroys the
// window: it either ends the message loop (idle) or asks whether to abort the running extraction.
//
// The procedure is re-entered during an extraction: the run pumps the window's messages after
// every entry, so the close box, the Extract button (then "Cancel"), the link and a theme change
// keep working while the outer command 12 is still in progress.
#include "ui/MainWindowProc.h"

#include <shellapi.h>

#include <optional>
#include <string>

#include "batch/ExtractArchives.h"
#include "platform/win32/Utf16.h"
#include "ui/ArchivePicker.h"
#include "ui/DestinationPicker.h"
#include "interfaces/FileSystem.h"
#include "ui/ControlSet.h"
#include "ui/FailureReport.h"
#include "ui/MainWindow.h"
#include "ui/Win32WindowOps.h"

namespace qba::ui {

namespace {

// A Yes clears the busy flag: the run stops before its next entry and ends on its own.
void AskAbort()
{
    const int answer =
        MessageBoxA(Controls.mainWindow, "Abort extracting?", "Question", MB_YESNO | MB_ICONQUESTION);
    if (answer == IDYES)
        qba::BusyFlag = 0;
}

void OnClose()
{
    if (qba::BusyFlag)
        AskAbort();
    else
        PostQuitMessage(0);
}

// Stored names are in the game's code page, which is the system's ANSI one, except where the
// system's is UTF-8 (the "Beta: UTF-8" option of Windows 10 and 11): there they are read in the
// system locale's legacy ANSI code page and handed to the ANSI calls as UTF-8.
qba::ExtractOptions StoredNamesAsTheAnsiCallsTakeThem()
{
    qba::ExtractOptions options;
    if (GetACP() == CP_UTF8) {
        const win32::CodePage stored = win32::LegacyAnsiCodePage();
        options.convertName = [stored](const std::string& name) -> std::optional<std::string> {
            const auto wide = win32::ToUtf16(name, stored);
            if (!wide)
                return std::nullopt;
            return win32::FromUtf16(*wide, win32::kUtf8);
        };
    }
    return options;
}

void OnExtract()
{
    if (qba::BusyFlag) {
        AskAbort();
        return;
    }
    // After a confirmed cancel the flag is clear while the run winds down; the run itself
    // refuses to start a second run inside the first.
    Win32WindowOps ops;
    auto fileSystem = qba::MakePlatformFileSystem();
    qba::ExtractArchives(ops, *fileSystem, StoredNamesAsTheAnsiCallsTakeThem());
}

// A successful pick refills the archive list and puts the names' folder into the Path and Save-to
// fields; a cancelled or failed dialog changes nothing.
void OnPickArchives()
{
    const auto selection = PickArchives(Controls.mainWindow);
    if (!selection)
        return;
    SendMessageA(Controls.archiveList, LB_RESETCONTENT, 0, 0);
    SetWindowTextA(Controls.pathField, selection->folder.c_str());
    SetWindowTextA(Controls.saveToField, selection->folder.c_str());
    for (const std::string& name : selection->names)
        SendMessageA(Controls.archiveList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
}

// The browser starts at the Save-to field's folder (its first 260 characters). A cancelled
// browser returns the empty text, which empties the field on purpose; a folder whose name the
// window cannot use leaves the field as it was.
void OnPickDestination()
{
    char start[kDestinationPathBufferSize] = {};
    GetWindowTextA(Controls.saveToField, start, kDestinationPathBufferSize);
    if (const auto chosen = BrowseForDestination(Controls.mainWindow, start, ""))
        SetWindowTextA(Controls.saveToField, chosen->c_str());
}

// Only the low 16 bits name the command; the notification code and the control are not read.
void OnCommand(WPARAM wParam)
{
    switch (LOWORD(wParam)) {
    case kIdArchivePickerButton:
        OnPickArchives();
        break;
    case kIdDestinationButton:
        OnPickDestination();
        break;
    case kIdExtractButton:
        OnExtract();
        break;
    default:
        break;
    }
}

// The static controls take no mouse input, so moves and clicks over the web-site label reach the
// main window. The coordinates are unsigned 16-bit client coordinates.
bool IsOverWebSiteLabel(LPARAM lParam)
{
    const POINT point{LOWORD(lParam), HIWORD(lParam)};
    return ChildWindowFromPoint(Controls.mainWindow, point) == Controls.webSiteLabel;
}

// The class has no cursor, so the shape chosen here stays over the window's own area too.
void OnMouseMove(LPARAM lParam)
{
    SetCursor(LoadCursorA(nullptr, IsOverWebSiteLabel(lParam) ? IDC_HAND : IDC_ARROW));
}

// Acts on the release, wherever the button went down. A failure to open is not reported.
void OnLeftButtonUp(LPARAM lParam)
{
    if (IsOverWebSiteLabel(lParam))
        ShellExecuteA(Controls.mainWindow, "Open", QBA_WEB_ADDRESS, "", "", SW_SHOW);
}

// A new theme may change the caption's height; the window keeps its place and gets its creation
// size measured with the new caption. No SWP_NOZORDER / SWP_NOACTIVATE: it also comes to the front.
void OnThemeChanged()
{
    SetWindowPos(Controls.mainWindow, HWND_TOP, 0, 0, kMainWindowWidth,
                 GetSystemMetrics(SM_CYCAPTION) + kMainWindowHeightBelowCaption, SWP_NOMOVE);
}

LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // clang-format off: a table, one message a line
    switch (message) {
    case WM_DESTROY:
        OnClose();
        return 0;
    case WM_CLOSE:
        OnClose();
        return 0;
    case WM_COMMAND:
        OnCommand(wParam);
        return 0;
    case WM_MOUSEMOVE:
        OnMouseMove(lParam);
        return 0;
    case WM_LBUTTONUP:
        OnLeftButtonUp(lParam);
        return 0;
    case WM_THEMECHANGED:
        OnThemeChanged();
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
    // clang-format on
}

} // namespace

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return GuardCallback([&] { return HandleMessage(window, message, wParam, lParam); });
}

} // namespace qba::ui
