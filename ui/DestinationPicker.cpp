#include "ui/DestinationPicker.h"

#include <vector>

#include "platform/win32/Utf16.h"
#include "ui/AnsiPaths.h"
#include "ui/CentreOnScreen.h"
#include "ui/FailureReport.h"

namespace qba::ui {

namespace {

// BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT only: the classic browser, no edit box, no validation.
constexpr UINT kBrowseFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT;
static_assert(kBrowseFlags == 5);
static_assert(sizeof(BROWSEINFOA) == 32);

// The text in UTF-16 for the shell's parse; an empty or unconvertible text is L"", never null.
std::vector<wchar_t> ToWide(const std::string& text)
{
    const std::wstring converted =
        win32::ToUtf16(text, win32::kAnsiCodePage, win32::Conversion::Lenient).value_or(std::wstring());
    std::vector<wchar_t> wide(converted.begin(), converted.end());
    wide.push_back(L'\0');
    return wide;
}

} // namespace

ItemIdList PathToItemIdList(HWND owner, const std::string& path)
{
    std::vector<wchar_t> wide = ToWide(path);

    IShellFolder* desktop = nullptr;
    if (SHGetDesktopFolder(&desktop) != S_OK || desktop == nullptr)
        return nullptr;

    // The parse's result code is not looked at: a failed parse leaves the list null.
    ULONG eaten = 0;
    PIDLIST_RELATIVE list = nullptr;
    desktop->ParseDisplayName(owner, nullptr, wide.data(), &eaten, &list, nullptr);
    desktop->Release();
    return ItemIdList(list);
}

namespace {

void OnBrowseMessage(HWND dialog, UINT message, LPARAM lParam, LPARAM data)
{
    switch (message) {
    case BFFM_INITIALIZED:
        CentreOnScreen(dialog);
        // Sent also when there is no start list, so the browser keeps its own start selection.
        SendMessageA(dialog, BFFM_SETSELECTIONA, 0, data);
        break;
    case BFFM_SELCHANGED: {
        // Empty for an item without a file-system path. Shown in UTF-16, as the folder is named.
        wchar_t status[kDestinationPathBufferSize] = {};
        if (!SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), status))
            status[0] = L'\0';
        SendMessageW(dialog, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(status));
        break;
    }
    default:
        break;
    }
}

} // namespace

int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM lParam, LPARAM data)
{
    return GuardCallback([&] {
        OnBrowseMessage(dialog, message, lParam, data);
        return 0;
    });
}

std::optional<std::string> BrowseForDestination(HWND owner, const std::string& start,
                                                const std::string& title)
{
    BROWSEINFOA record;
    ZeroMemory(&record, sizeof record);
    record.hwndOwner = owner;
    record.lpszTitle = title.c_str();
    record.ulFlags = kBrowseFlags;
    record.lpfn = BrowseCallback;

    const ItemIdList startList = PathToItemIdList(owner, start.substr(0, kDestinationPathBufferSize - 1));
    record.lParam = reinterpret_cast<LPARAM>(startList.get());

    const ItemIdList chosen(SHBrowseForFolderA(&record));
    if (!chosen)
        return std::string();
    // The path in UTF-16, so that a name outside the ANSI code page is not handed over as a
    // best-fit neighbour: its exact ANSI form, else its short one, else refused.
    wchar_t path[kDestinationPathBufferSize] = {};
    if (!SHGetPathFromIDListW(chosen.get(), path))
        return std::string();
    const std::wstring wide(path);
    if (auto ansi = AnsiFormOfPath(wide))
        return ansi;
    ShowNameCannotBeUsed(owner, wide);
    return std::nullopt;
}

} // namespace qba::ui
