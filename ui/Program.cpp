// Start-up and the message loop. Start-up runs in a fixed order: the tooltip window exists
// before the main window, the separators and the frame are measured from the finished main
// window, and the font and the tips are given once every control exists. Nothing is released at
// the end: the windows, the class and the tooltip window go with the process.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "batch/ExtractArchives.h"
#include "platform/win32/DllSearchOrder.h"
#include "ui/ButtonTips.h"
#include "ui/ControlSet.h"
#include "ui/FailureReport.h"
#include "ui/MainWindow.h"
#include "ui/Program.h"

namespace qba::ui {

namespace {

// COM for this thread, for the whole run: the folder browser needs it.
class ScopedComInitialisation {
public:
    ScopedComInitialisation() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ScopedComInitialisation()
    {
        if (SUCCEEDED(result))
            CoUninitialize();
    }
    ScopedComInitialisation(const ScopedComInitialisation&) = delete;
    ScopedComInitialisation& operator=(const ScopedComInitialisation&) = delete;

private:
    HRESULT result;
};

// Without a class or a main window nothing would be shown and nothing could end the loop.
bool TellStartUpFailed(const char* text)
{
    MessageBoxA(nullptr, text, "Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
    return false;
}

} // namespace

bool StartUp(HINSTANCE instance)
{
    InitCommonControls();
    Controls.tooltipWindow = CreateTooltipWindow(instance);
    if (!RegisterMainWindowClass(instance))
        return TellStartUpFailed("The program's window class could not be registered.");
    Controls.mainWindow = CreateMainWindow(instance);
    if (!Controls.mainWindow)
        return TellStartUpFailed("The program's main window could not be created.");
    SetCursor(LoadCursorA(nullptr, IDC_ARROW));
    CreateUpperControls(instance);
    CreateLowerControls(instance);
    ApplyFontAndTips();
    ShowWindow(Controls.mainWindow, SW_SHOW);
    SetFocus(Controls.pathField);
    qba::BusyFlag = 0;
    return true;
}

void RunMessageLoop()
{
    // The quit message's value is not used; a failure of GetMessageA (-1) ends the loop too
    // rather than spinning on it.
    while (GetMessageA(&MessageRecord, nullptr, 0, 0) > 0) {
        if (Controls.mainWindow && IsDialogMessageA(Controls.mainWindow, &MessageRecord))
            continue;
        TranslateMessage(&MessageRecord);
        DispatchMessageA(&MessageRecord);
    }
}

int RunProgram(HINSTANCE instance)
{
    qba::win32::RestrictDllSearch();
    InstallSystemFailureReport();
    try {
        ScopedComInitialisation com;
        if (!StartUp(instance))
            return 1;
        RunMessageLoop();
        return 0;
    } catch (...) {
        ReportUnhandledFailure();
    }
}

} // namespace qba::ui
