// What a user does with the program's dialogs, driven from the test process: pick archives in the
// open-file dialog, choose or cancel in the folder browser, read and answer message boxes (their
// icon too), read a button's tip. Builds on the harness; header-only.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "tests/e2e/E2eHarness.h"

namespace e2e {

inline constexpr int kArchivePickerButtonId = 10;
inline constexpr int kDestinationButtonId = 11;
inline constexpr int kExtractButtonId = 12;
inline constexpr int kArchiveListId = 14;

// The open-file dialog's file-name box: an edit inside a combo box inside a combo box
// extension, all with this id.
inline constexpr int kFileNameId = 1148;
inline constexpr int kFileTypeId = 1136;
inline constexpr int kLookInId = 1137;
// The folder browser's status line.
inline constexpr int kBrowserStatusId = 0x3743;

inline constexpr const char* kOpenDialogTitle = "Open";
inline constexpr const char* kBrowserTitle = "Browse for Folder";

// The main window's fields and controls, found the way the program created them.
struct MainWindowView {
    HWND window = nullptr;
    HWND pathField = nullptr;
    HWND saveToField = nullptr;
    HWND archiveList = nullptr;
    HWND currentArchiveBar = nullptr;
    HWND totalBar = nullptr;
    HWND archivePickerButton = nullptr;
    HWND destinationButton = nullptr;
    HWND extractButton = nullptr;

    explicit MainWindowView(HWND main) : window(main)
    {
        std::vector<HWND> edits;
        std::vector<HWND> bars;
        for (HWND child : Children(main)) {
            const std::string name = ClassName(child);
            if (name == "Edit")
                edits.push_back(child);
            else if (name == "msctls_progress32")
                bars.push_back(child);
        }
        if (edits.size() == 2) {
            pathField = edits[0];
            saveToField = edits[1];
        }
        if (bars.size() == 2) {
            currentArchiveBar = bars[0];
            totalBar = bars[1];
        }
        archiveList = GetDlgItem(main, kArchiveListId);
        archivePickerButton = GetDlgItem(main, kArchivePickerButtonId);
        destinationButton = GetDlgItem(main, kDestinationButtonId);
        extractButton = GetDlgItem(main, kExtractButtonId);
    }

    std::string Path() const { return WindowText(pathField); }
    std::string SaveTo() const { return WindowText(saveToField); }
    std::vector<std::string> Archives() const { return ListItems(archiveList); }
    int BarPosition(HWND bar) const { return static_cast<int>(SendMessageA(bar, PBM_GETPOS, 0, 0)); }
};

// The main window once start-up has created all its controls (the window itself is visible
// before they exist); null when that did not happen in time.
inline HWND WaitForReadyMainWindow(const RunningProgram& program)
{
    constexpr std::size_t kControls = 18;
    HWND main = program.WaitForMainWindow();
    if (main == nullptr || !WaitUntil([&] { return Children(main).size() >= kControls; }))
        return nullptr;
    return main;
}

// The top-level dialog of the process owned by `owner` (a box, a picker), or null when none is
// open. Any title.
inline HWND OpenDialogOf(const RunningProgram& program, HWND owner)
{
    for (HWND window : program.TopLevelWindows())
        if (ClassName(window) == kDialogClass && GetWindow(window, GW_OWNER) == owner)
            return window;
    return nullptr;
}

inline HWND WaitForDialogOf(const RunningProgram& program, HWND owner, Milliseconds timeout = kTimeout)
{
    HWND found = nullptr;
    WaitUntil([&] { return (found = OpenDialogOf(program, owner)) != nullptr; }, timeout);
    return found;
}

inline bool WaitUntilClosed(HWND dialog)
{
    return WaitUntil([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); });
}

// --- The open-file dialog ---

inline HWND FileNameEdit(HWND dialog)
{
    HWND box = GetDlgItem(dialog, kFileNameId);
    for (HWND inner = box; inner != nullptr; inner = GetDlgItem(inner, kFileNameId))
        box = inner;
    return box;
}

inline void TypeFileName(HWND dialog, const std::string& text)
{
    SendMessageA(FileNameEdit(dialog), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Opens the dialog with the archive picker button; null when it did not appear.
inline HWND OpenArchivePicker(const RunningProgram& program, const MainWindowView& main)
{
    PressButton(main.window, kArchivePickerButtonId);
    return program.WaitForBox(kOpenDialogTitle);
}

// Goes to `folder` (ending in "\" or not); true when the dialog shows it.
inline bool GoToFolderInOpenDialog(HWND dialog, const std::string& folder)
{
    std::string target = folder;
    if (target.size() > 3 && target.back() == '\\')
        target.pop_back();
    TypeFileName(dialog, target);
    // Sent, not posted: it returns once the dialog has gone to the folder, so that the selection
    // typed next is not taken in the folder where the dialog started.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0, SMTO_NORMAL,
                        static_cast<UINT>(kTimeout.count()), &ignored);
    // The last "\\" found by character: in a double-byte code page a second byte may be 0x5C.
    std::size_t leafStart = 0;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '\\')
            leafStart = i + 1;
        else if (IsDBCSLeadByte(static_cast<BYTE>(target[i])))
            ++i;
    }
    const std::string leaf = target.substr(leafStart);
    return WaitUntil([&] { return WindowText(GetDlgItem(dialog, kLookInId)) == leaf; });
}

// Goes to `folder` and picks `selection`: one name, or a quoted list such as "a.qba" "b b.qba".
// True when the dialog closed.
inline bool PickInOpenDialog(HWND dialog, const std::string& folder, const std::string& selection)
{
    if (!GoToFolderInOpenDialog(dialog, folder))
        return false;
    TypeFileName(dialog, selection);
    PressButton(dialog, IDOK);
    return WaitUntilClosed(dialog);
}

// The whole pick as a user makes it; true when the list shows `expected` afterwards.
inline bool PickArchivesAs(const RunningProgram& program, const MainWindowView& main,
                           const std::string& folder, const std::string& selection,
                           const std::vector<std::string>& expected)
{
    HWND dialog = OpenArchivePicker(program, main);
    if (dialog == nullptr || !PickInOpenDialog(dialog, folder, selection))
        return false;
    return WaitUntil([&] { return main.Archives() == expected; });
}

// One archive picked by typing its full path, which needs no navigation (a drive's root shows
// no folder name to wait for); true when the list shows just its name afterwards.
inline bool PickOneArchiveByPath(const RunningProgram& program, const MainWindowView& main,
                                 const std::string& path)
{
    HWND dialog = OpenArchivePicker(program, main);
    if (dialog == nullptr)
        return false;
    TypeFileName(dialog, path);
    PressButton(dialog, IDOK);
    const std::vector<std::string> expected{path.substr(path.find_last_of('\\') + 1)};
    return WaitUntil([&] { return main.Archives() == expected; });
}

// --- The folder browser ---

inline HWND OpenFolderBrowser(const RunningProgram& program, const MainWindowView& main)
{
    PressButton(main.window, kDestinationButtonId);
    return program.WaitForBox(kBrowserTitle);
}

inline std::string BrowserStatus(HWND browser)
{
    return WindowText(GetDlgItem(browser, kBrowserStatusId));
}

// Moves the highlight one item down the tree, as the Down key does.
inline void BrowserHighlightNext(HWND browser)
{
    HWND tree = FindWindowExA(browser, nullptr, WC_TREEVIEWA, nullptr);
    PostMessageA(tree, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageA(tree, WM_KEYUP, VK_DOWN, 0);
}

// --- Message boxes ---

enum class BoxIcon { None, Error, Information, Question, Warning, Unknown };

struct BoxView {
    std::string title;
    std::string text;
    BoxIcon icon = BoxIcon::Unknown;
};

inline std::ostream& operator<<(std::ostream& out, BoxIcon icon)
{
    static const char* const names[] = {"none", "error", "information", "question", "warning", "unknown"};
    return out << names[static_cast<int>(icon)];
}

namespace detail {

// The pixels of a screen rectangle, or of `icon` drawn on `background` at the same size.
inline std::vector<COLORREF> Pixels(const RECT& area, HICON icon, COLORREF background)
{
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    if (icon == nullptr) {
        BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    } else {
        RECT all{0, 0, width, height};
        HBRUSH brush = CreateSolidBrush(background);
        FillRect(memory, &all, brush);
        DeleteObject(brush);
        DrawIcon(memory, 0, 0, icon);
    }
    std::vector<COLORREF> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.push_back(GetPixel(memory, x, y));
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

} // namespace detail

// A box's icon handle belongs to the program's process and cannot be read here, so the icon is
// recognised by its picture: the system icon that, drawn here on the box's background, gives the
// very pixels shown on the screen.
inline BoxIcon ReadBoxIcon(HWND box)
{
    HWND iconStatic = nullptr;
    for (HWND child : Children(box))
        if (ClassName(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            iconStatic = child;
    if (iconStatic == nullptr || !IsWindowVisible(iconStatic))
        return BoxIcon::None;
    RECT area{};
    GetWindowRect(iconStatic, &area);
    struct Candidate {
        BoxIcon icon;
        LPCSTR id;
    };
    const Candidate candidates[] = {{BoxIcon::Error, IDI_ERROR},
                                    {BoxIcon::Information, IDI_INFORMATION},
                                    {BoxIcon::Question, IDI_QUESTION},
                                    {BoxIcon::Warning, IDI_WARNING}};
    BoxIcon found = BoxIcon::Unknown;
    // Polled: the box may not have painted yet.
    WaitUntil(
        [&] {
            const std::vector<COLORREF> shown = detail::Pixels(area, nullptr, 0);
            if (shown.empty())
                return false;
            for (const Candidate& candidate : candidates) {
                if (detail::Pixels(area, LoadIconA(nullptr, candidate.id), shown.front()) == shown) {
                    found = candidate.icon;
                    return true;
                }
            }
            return false;
        },
        Milliseconds{3000});
    return found;
}

inline BoxView ReadBox(HWND box)
{
    return {WindowText(box), BoxText(box), ReadBoxIcon(box)};
}

// Waits for the next box owned by the main window, reads it, presses `button` and waits until it
// has gone. A missing box reads as the title "(no box)".
inline BoxView AnswerBox(const RunningProgram& program, HWND main, int button = IDOK)
{
    HWND box = WaitForDialogOf(program, main);
    if (box == nullptr)
        return {"(no box)", "", BoxIcon::None};
    // The text static is made with the box; wait until it is there before reading.
    WaitUntil([&] { return GetDlgItem(box, kBoxTextId) != nullptr; });
    BoxView view = ReadBox(box);
    PressButton(box, button);
    WaitUntilClosed(box);
    return view;
}

inline bool operator==(const BoxView& a, const BoxView& b)
{
    return a.title == b.title && a.text == b.text && a.icon == b.icon;
}

inline std::ostream& operator<<(std::ostream& out, const BoxView& box)
{
    return out << "[" << box.title << " | " << box.text << " | " << box.icon << "]";
}

// --- Tips ---

// The tip of a tool of the program's tooltip window. The query's record and text must lie in the
// program's memory, so they are placed there for the call.
inline std::string ButtonTip(const RunningProgram& program, HWND main, HWND button)
{
    HWND tooltip = nullptr;
    for (HWND window : program.TopLevelWindows(false))
        if (ClassName(window) == TOOLTIPS_CLASSA)
            tooltip = window;
    if (tooltip == nullptr)
        return "(no tooltip window)";
    HANDLE process =
        OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, program.ProcessId());
    if (process == nullptr)
        return "(cannot open the process)";
    constexpr std::size_t kTextOffset = 256;
    constexpr std::size_t kTextSize = 80;
    auto* remote = static_cast<char*>(VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    std::string tip = "(no remote memory)";
    if (remote != nullptr) {
        TOOLINFOA tool{};
        tool.cbSize = TTTOOLINFOA_V2_SIZE;
        tool.hwnd = main;
        tool.uId = reinterpret_cast<UINT_PTR>(button);
        tool.lpszText = remote + kTextOffset;
        char text[kTextSize + 1] = {};
        SIZE_T moved = 0;
        WriteProcessMemory(process, remote, &tool, sizeof tool, &moved);
        WriteProcessMemory(process, remote + kTextOffset, text, sizeof text, &moved);
        SendMessageA(tooltip, TTM_GETTEXTA, kTextSize, reinterpret_cast<LPARAM>(remote));
        ReadProcessMemory(process, remote + kTextOffset, text, kTextSize, &moved);
        tip = text;
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return tip;
}

} // namespace e2e
