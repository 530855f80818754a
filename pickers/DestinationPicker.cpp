#include "pickers/DestinationPicker.h"

#include <vector>

#include "pickers/CentreOnScreen.h"
#include "ui/ControlSet.h"
#include "ui/FailureReport.h"

namespace {

// Room for a path of MAX_PATH characters and its zero byte.
constexpr int kPathBufferSize = 261;

// BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT only: the classic browser, no edit box, no validation.
constexpr UINT kBrowseFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT;
static_assert(kBrowseFlags == 5);
static_assert(sizeof(BROWSEINFOA) == 32);

// The text in UTF-16 for the shell's parse; an empty or unconvertible text is L"", never null.
std::vector<wchar_t> ToWide(const std::string& text)
{
    std::vector<wchar_t> wide(1, L'\0');
    if (text.empty())
        return wide;
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    if (length <= 0)
        return wide;
    wide.assign(static_cast<std::size_t>(length) + 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

} // namespace

ItemIdList PathToItemIdList(const std::string& path)
{
    std::vector<wchar_t> wide = ToWide(path);

    IShellFolder* desktop = nullptr;
    if (SHGetDesktopFolder(&desktop) != S_OK || desktop == nullptr)
        return nullptr;

    // The parse's result code is not looked at: a failed parse leaves the list null.
    ULONG eaten = 0;
    PIDLIST_RELATIVE list = nullptr;
    desktop->ParseDisplayName(Controls.mainWindow, nullptr, wide.data(), &eaten, &list, nullptr);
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
        // Empty for an item without a file-system path.
        char status[kPathBufferSize] = {};
        if (!SHGetPathFromIDListA(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), status))
            status[0] = '\0';
        SendMessageA(dialog, BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<LPARAM>(status));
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

std::string BrowseForDestination(const std::string& title)
{
    char path[kPathBufferSize] = {};

    BROWSEINFOA record;
    ZeroMemory(&record, sizeof record);
    record.hwndOwner = Controls.mainWindow;
    record.lpszTitle = title.c_str();
    record.ulFlags = kBrowseFlags;
    record.lpfn = BrowseCallback;

    // A longer field text is cut to its first 260 characters.
    GetWindowTextA(Controls.saveToField, path, kPathBufferSize);
    const ItemIdList start = PathToItemIdList(path);
    record.lParam = reinterpret_cast<LPARAM>(start.get());

    const ItemIdList chosen(SHBrowseForFolderA(&record));
    if (!chosen)
        return std::string();
    if (!SHGetPathFromIDListA(chosen.get(), path))
        return std::string();
    return std::string(path);
}
