#include "tests/e2e/E2eHarness.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace e2e {

namespace {

// Polling interval: short enough that a test does not wait noticeably beyond its condition.
constexpr Milliseconds kPollInterval{10};
constexpr UINT kSendTimeoutMs = 5000;

struct WindowSearch {
    DWORD processId;
    bool visibleOnly;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectProcessWindow(HWND window, LPARAM lParam)
{
    auto* search = reinterpret_cast<WindowSearch*>(lParam);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && (!search->visibleOnly || IsWindowVisible(window)))
        search->found.push_back(window);
    return TRUE;
}

std::string ModuleFolder()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

bool WaitUntil(const std::function<bool()>& condition, Milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::string WindowsPath(const std::string& path)
{
    std::string result = !path.empty() && path[0] == '/' ? "Z:" + path : path;
    for (char& c : result)
        if (c == '/')
            c = '\\';
    return result;
}

std::string ProductPath()
{
    // The build names the exe's place; QBA_EXTRACTOR_EXE overrides it (a copied build tree).
    if (const char* overridden = std::getenv("QBA_EXTRACTOR_EXE"))
        return WindowsPath(overridden);
    return WindowsPath(QBA_EXTRACTOR_EXE);
}

std::string CliPath()
{
    if (const char* overridden = std::getenv("QBA_CLI_EXE"))
        return WindowsPath(overridden);
    return WindowsPath(QBA_CLI_EXE);
}

std::string TestProgramPath(const std::string& fileName)
{
    return ModuleFolder() + fileName;
}

RunningProgram::RunningProgram(const std::string& exePath, const std::string& arguments,
                               const std::string& desktop)
{
    if (!FileExists(exePath))
        throw std::runtime_error("no program at " + exePath);
    std::string commandLine = "\"" + exePath + "\"" + (arguments.empty() ? "" : " " + arguments);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    std::string desktopName = desktop;
    if (!desktopName.empty())
        startup.lpDesktop = desktopName.data();
    if (!CreateProcessA(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        throw std::runtime_error("cannot start " + exePath + ": error " + std::to_string(GetLastError()));
    // The program's first window comes after its message queue exists.
    WaitForInputIdle(process.hProcess, static_cast<DWORD>(kTimeout.count()));
}

RunningProgram::~RunningProgram()
{
    if (!process.hProcess)
        return;
    Terminate();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

std::vector<HWND> RunningProgram::TopLevelWindows(bool visibleOnly) const
{
    WindowSearch search{process.dwProcessId, visibleOnly, {}};
    EnumWindows(CollectProcessWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND RunningProgram::WaitForWindow(const std::string& className, const std::optional<std::string>& title,
                                   Milliseconds timeout) const
{
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (HWND window : TopLevelWindows())
                if (ClassName(window) == className && (!title || WindowText(window) == *title)) {
                    found = window;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

HWND RunningProgram::WaitForMainWindow(Milliseconds timeout) const
{
    return WaitForWindow(kMainWindowClass, std::nullopt, timeout);
}

HWND RunningProgram::WaitForBox(const std::string& title, Milliseconds timeout) const
{
    return WaitForWindow(kDialogClass, title, timeout);
}

std::optional<DWORD> RunningProgram::WaitForExit(Milliseconds timeout)
{
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
}

void RunningProgram::Terminate()
{
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0)
        return;
    TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, static_cast<DWORD>(kTimeout.count()));
}

std::string ClassName(HWND window)
{
    char name[256] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string WindowText(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &length))
        return {};
    std::vector<char> buffer(length + 1, '\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                        SMTO_ABORTIFHUNG, kSendTimeoutMs, &copied);
    return std::string(buffer.data(), copied);
}

std::string BoxText(HWND box)
{
    HWND text = GetDlgItem(box, kBoxTextId);
    return text ? WindowText(text) : std::string();
}

void PressButton(HWND dialog, int id)
{
    HWND button = GetDlgItem(dialog, id);
    PostMessageA(button ? button : dialog, button ? BM_CLICK : WM_COMMAND, button ? 0 : id, 0);
}

std::vector<std::string> ListItems(HWND list)
{
    std::vector<std::string> items;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, i, 0);
        std::wstring wide(length > 0 ? length + 1 : 1, L'\0');
        const LRESULT copied = SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(wide.data()));
        wide.resize(copied > 0 ? copied : 0);
        const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                             0, nullptr, nullptr);
        std::string text(size, '\0');
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                            nullptr);
        items.push_back(text);
    }
    return items;
}

std::vector<HWND> Children(HWND parent)
{
    std::vector<HWND> children;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    return children;
}

RECT RectInParent(HWND child)
{
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

HWND FocusedWindow(DWORD threadId)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(threadId, &info) ? info.hwndFocus : nullptr;
}

void OnDesktopOfSize(int width, int height, const std::function<void(const std::string& desktop)>& body)
{
    // Wine's explorer gives a new desktop the size that its registry key names.
    const std::string name = "qba-" + std::to_string(width) + "x" + std::to_string(height);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot write the desktops' sizes");
    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(size.c_str()),
                   static_cast<DWORD>(size.size() + 1));
    RegCloseKey(key);
    HDESK desktop = CreateDesktopA(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (desktop == nullptr)
        throw std::runtime_error("cannot make the desktop " + name);
    bool moved = false;
    std::thread thread([&] {
        // A thread with no windows yet may move to another desktop.
        moved = SetThreadDesktop(desktop) != FALSE;
        if (moved)
            body(name);
    });
    thread.join();
    CloseDesktop(desktop);
    if (!moved)
        throw std::runtime_error("cannot move a thread to the desktop " + name);
}

void ReplaceImport(void*& slot, void* replacement)
{
    DWORD previous = 0;
    VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &previous);
    slot = replacement;
    VirtualProtect(&slot, sizeof slot, previous, &previous);
}

} // namespace e2e
