// The window program with one failure injected, for the tests of the top-level failure report.
// The first argument names the failure:
//   out-of-memory      a timer callback asks for more memory than a 32-bit process can have
//   failure            a timer callback throws std::runtime_error("Disk gone")
//   failure-with-stop  the same with the message "Disk gone."
//   access-violation   a window procedure writes through a null pointer (a processor fault,
//                      raised from a posted message: faults in timer callbacks are swallowed)
//   class-taken        the window class exists already, so its registration fails
//   window-refused     a hook refuses the creation of the main window
// The callbacks run from the program's own message loop, guarded as every callback is.
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ui/FailureReport.h"
#include "ui/MainWindow.h"
#include "ui/Program.h"

using namespace qba::ui;

namespace {

std::string Mode;
char* volatile KeptBlock = nullptr;
int* volatile Nowhere = nullptr;
HWND FaultingWindow = nullptr;

LRESULT CALLBACK FaultingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_USER)
        *Nowhere = 1;
    return DefWindowProcA(window, message, wParam, lParam);
}

void CALLBACK FailingTimer(HWND, UINT, UINT_PTR timer, DWORD)
{
    GuardCallback([timer] {
        KillTimer(nullptr, timer);
        if (Mode == "access-violation") {
            PostMessageA(FaultingWindow, WM_USER, 0, 0);
        } else if (Mode == "out-of-memory") {
            volatile std::size_t size = SIZE_MAX - 0xFFFF; // more than the address space holds
            KeptBlock = new char[size]; // kept, so that the compiler cannot drop the request
        } else if (Mode == "failure") {
            throw std::runtime_error("Disk gone");
        } else {
            throw std::runtime_error("Disk gone.");
        }
    });
}

// Answers "no" to the creation of any window of the main window's class.
LRESULT CALLBACK RefuseMainWindow(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND) {
        char name[64] = {};
        GetClassNameA(reinterpret_cast<HWND>(wParam), name, sizeof name);
        if (std::string(name) == kMainWindowClass)
            return 1;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    Mode = commandLine;
    if (Mode == "class-taken") {
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kMainWindowClass;
        RegisterClassExA(&windowClass);
    } else if (Mode == "window-refused") {
        SetWindowsHookExA(WH_CBT, RefuseMainWindow, nullptr, GetCurrentThreadId());
    } else {
        if (Mode == "access-violation") {
            WNDCLASSEXA windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = FaultingWindowProc;
            windowClass.hInstance = instance;
            windowClass.lpszClassName = "QbaFaultingWindow";
            RegisterClassExA(&windowClass);
            FaultingWindow = CreateWindowExA(0, windowClass.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr,
                                             nullptr, instance, nullptr);
        }
        // A thread timer: its callback is dispatched by the program's message loop.
        SetTimer(nullptr, 0, 50, FailingTimer);
    }
    return RunProgram(instance);
}
