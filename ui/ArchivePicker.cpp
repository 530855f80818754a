#include "ui/ArchivePicker.h"

#include <commdlg.h>

#include <string>
#include <vector>

#include "ui/AnsiPaths.h"
#include "ui/CentreOnScreen.h"
#include "ui/FailureReport.h"

namespace qba::ui {

namespace {

// Display text and pattern per pair, each ended by a NUL; the literal's own NUL ends the list.
constexpr wchar_t kArchiveFilter[] = L"Torvane QBA Archive (*.qba)\0*.qba\0"
                                     L"All files (*.*)\0*.*\0";

// No OFN_ENABLESIZING (with a hook the dialog then keeps its size) and no OFN_NOCHANGEDIR.
// OFN_EXTENSIONDIFFERENT is an output bit that the dialog ignores on input; it is part of the
// established flag value 0x81E24.
constexpr DWORD kOpenFlags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXTENSIONDIFFERENT |
                             OFN_ALLOWMULTISELECT | OFN_ENABLEHOOK | OFN_HIDEREADONLY;
static_assert(kOpenFlags == 0x81E24);
static_assert(sizeof(OPENFILENAMEW) == 88, "the record form that carries FlagsEx");

// The dialog's result as it gives it: the folder (no "\" at its end but at a drive's root) and
// the names in it, in the dialog's order.
struct WideSelection {
    std::wstring folder;
    std::vector<std::wstring> names;
    bool single = true; // one full path, not the folder and the names
};

// One full path, or the folder and then each name, each ended by a NUL, then one more NUL.
WideSelection ReadResult(const std::vector<wchar_t>& buffer)
{
    std::vector<std::wstring> texts;
    std::size_t at = 0;
    while (at < buffer.size() && buffer[at] != L'\0') {
        std::size_t end = at;
        while (end < buffer.size() && buffer[end] != L'\0')
            ++end;
        texts.emplace_back(buffer.data() + at, end - at);
        at = end + 1;
    }
    WideSelection selection;
    if (texts.empty())
        return selection;
    if (texts.size() > 1) {
        selection.single = false;
        selection.folder = texts.front();
        selection.names.assign(texts.begin() + 1, texts.end());
        return selection;
    }
    const std::wstring& path = texts.front();
    const std::size_t last = path.find_last_of(L'\\');
    const bool root = last == 2 && path[1] == L':';
    selection.folder = last == std::wstring::npos ? std::wstring() : path.substr(0, root ? last + 1 : last);
    selection.names.push_back(last == std::wstring::npos ? path : path.substr(last + 1));
    return selection;
}

// The result laid out in the ANSI code page as GetOpenFileNameA would give it, every name in its
// exact form or its short one; nothing when a name has neither (the box has told the user) or the
// result does not fit the buffer (as when the dialog fails on a selection too large).
std::optional<std::vector<char>> AnsiResult(HWND owner, const WideSelection& wide)
{
    std::vector<std::string> texts;
    const auto folder = AnsiFormOfPath(wide.folder);
    if (!folder) {
        ShowNameCannotBeUsed(owner, JoinedPath(wide.folder, wide.names.front()));
        return std::nullopt;
    }
    for (const std::wstring& name : wide.names) {
        const auto ansi = AnsiFormOfName(wide.folder, name);
        if (!ansi) {
            ShowNameCannotBeUsed(owner, JoinedPath(wide.folder, name));
            return std::nullopt;
        }
        texts.push_back(*ansi);
    }
    if (wide.single)
        texts.front() = JoinedPath(*folder, texts.front());
    else
        texts.insert(texts.begin(), *folder);

    std::vector<char> buffer(qba::kOpenFileBufferSize, '\0');
    std::size_t at = 0;
    for (const std::string& text : texts) {
        // Each text, its NUL, and room for the final NUL.
        if (at + text.size() + 2 > buffer.size())
            return std::nullopt;
        text.copy(buffer.data() + at, text.size());
        at += text.size() + 1;
    }
    return buffer;
}

} // namespace

UINT_PTR CALLBACK OpenDialogHook(HWND window, UINT message, WPARAM, LPARAM)
{
    return GuardCallback([&] {
        // The hook's window is the Explorer-style child dialog; the dialog box is its parent.
        if (message == WM_INITDIALOG)
            CentreOnScreen(GetParent(window));
        return UINT_PTR{0};
    });
}

std::optional<qba::OpenFileSelection> PickArchives(HWND owner)
{
    // The dialog's own characters, so that no name reaches the window as a best-fit neighbour.
    std::vector<wchar_t> result(qba::kOpenFileBufferSize, L'\0');

    OPENFILENAMEW record;
    ZeroMemory(&record, sizeof record);
    record.lStructSize = sizeof record;
    record.hwndOwner = owner;
    record.hInstance = GetModuleHandleW(nullptr);
    record.lpstrFilter = kArchiveFilter;
    record.lpstrFile = result.data();
    record.nMaxFile = static_cast<DWORD>(result.size());
    record.Flags = kOpenFlags;
    record.lpfnHook = OpenDialogHook;
    record.FlagsEx = OFN_EX_NOPLACESBAR;

    if (!GetOpenFileNameW(&record))
        return std::nullopt;
    const WideSelection wide = ReadResult(result);
    if (wide.names.empty())
        return std::nullopt;
    auto ansi = AnsiResult(owner, wide);
    if (!ansi)
        return std::nullopt;
    // The ANSI code page's lead bytes: the result is in that code page.
    return qba::SplitOpenFileResult(ansi->data(), ansi->size(), SystemLeadByte);
}

} // namespace qba::ui
