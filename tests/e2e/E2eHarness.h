// Drives a real program of this project under Wine from a test process, as a user would: start
// it, find its windows, read and press what it shows, and end it. Everything that waits polls a
// condition against a deadline; nothing sleeps for a fixed time.
//
// What works across processes (Wine 8): posted BM_CLICK, WM_COMMAND and WM_CLOSE, WM_GETTEXT and
// WM_SETTEXT, LB_GETCOUNT, GetWindowLong, GetWindowRect, GetWindowInfo. A list's items are read
// with SendMessageW (an ANSI LB_GETTEXT comes back as UTF-16). Fonts, class icons and tooltip
// tools can only be read inside the program's process (see the *InProcessTest.cpp files).
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Milliseconds = std::chrono::milliseconds;
inline constexpr Milliseconds kTimeout{15000};

inline constexpr const char* kMainWindowClass = "Vel_Rodex57654678";
inline constexpr const char* kDialogClass = "#32770";
// A message box's text is the static with this id; its buttons have the ids IDOK, IDYES, IDNO.
inline constexpr int kBoxTextId = 0xFFFF;

// Polls until `condition` holds or `timeout` has passed; the condition's last answer.
bool WaitUntil(const std::function<bool()>& condition, Milliseconds timeout = kTimeout);

// The Windows form of a path of the machine that runs Wine ("/a/b" is "Z:\a\b"); a path that is
// already a Windows path is returned with its "/" turned into "\".
std::string WindowsPath(const std::string& path);

// The window program and the command line that ship (the win32-thread-model build), and the
// test-only programs built beside the tests.
std::string ProductPath();
std::string CliPath();
std::string TestProgramPath(const std::string& fileName);

// A program started by a test. The destructor ends it if it still runs.
class RunningProgram {
public:
    // Started on the desktop of that name, or on this process's own when none is given.
    explicit RunningProgram(const std::string& exePath, const std::string& arguments = "",
                            const std::string& desktop = "");
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    DWORD ProcessId() const { return process.dwProcessId; }
    DWORD ThreadId() const { return process.dwThreadId; }

    // The process's top-level windows, in the system's order; only the visible ones unless asked.
    std::vector<HWND> TopLevelWindows(bool visibleOnly = true) const;
    // The first visible top-level window of the process with this class (and title, if given);
    // null when none appeared in time.
    HWND WaitForWindow(const std::string& className, const std::optional<std::string>& title = {},
                       Milliseconds timeout = kTimeout) const;
    HWND WaitForMainWindow(Milliseconds timeout = kTimeout) const;
    // A message box or other dialog of the process with this title.
    HWND WaitForBox(const std::string& title, Milliseconds timeout = kTimeout) const;

    // The exit code, or nothing when the process is still running after `timeout`.
    std::optional<DWORD> WaitForExit(Milliseconds timeout = kTimeout);
    void Terminate();

private:
    PROCESS_INFORMATION process{};
};

std::string ClassName(HWND window);
// The window's text through WM_GETTEXT (works across processes).
std::string WindowText(HWND window);
// A message box's text.
std::string BoxText(HWND box);
// Presses the dialog's button with this id as a click would (posted BM_CLICK).
void PressButton(HWND dialog, int id);
// The list box's items, in order.
std::vector<std::string> ListItems(HWND list);

// The direct children of a window, in sibling order (the creation order).
std::vector<HWND> Children(HWND parent);
// A child's rectangle in its parent's client coordinates.
RECT RectInParent(HWND child);
// The window that has the keyboard focus in the given thread, or null.
HWND FocusedWindow(DWORD threadId);

// Runs `body` on a thread of its own on a Wine desktop of this size, the screen and work area of
// every program started there with RunningProgram's desktop argument (its name is handed to
// `body`). Everything the harness does from that thread looks at that desktop.
void OnDesktopOfSize(int width, int height, const std::function<void(const std::string& desktop)>& body);

// For the in-process tests: points one import slot of this exe (such as the one named
// "__imp__ShellExecuteA@24") at a function of the test's, for the rest of the process.
void ReplaceImport(void*& slot, void* replacement);

} // namespace e2e
