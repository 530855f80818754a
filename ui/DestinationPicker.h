// The destination picker: the shell's folder browser, opened on a given folder, centred on the
// screen, with the highlighted folder's path in its status line. It returns the choice and
// touches no control; the window procedure reads and writes the Save-to field.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <optional>
#include <string>

namespace qba::ui {

// An item ID list from the shell's task allocator, freed with it.
struct ItemIdListFree {
    void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
};
using ItemIdList = std::unique_ptr<ITEMIDLIST, ItemIdListFree>;

// The maximum path and its zero byte: the start folder is cut to its first 260 characters.
constexpr int kDestinationPathBufferSize = 261;

// The chosen folder's file-system path in the ANSI code page, or the empty text when the user
// cancels or the choice has no such path; nothing when the path has no ANSI form, exact or short
// (a box has then said so). The browser starts at `start` when the shell knows it.
std::optional<std::string> BrowseForDestination(HWND owner, const std::string& start,
                                                const std::string& title);

// The desktop folder's parse of an ANSI path; null when it names nothing the shell knows.
// `owner` is the window for any box the parse shows.
ItemIdList PathToItemIdList(HWND owner, const std::string& path);

// `data` is the start list (possibly null). Returns 0 for every message.
int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM lParam, LPARAM data);

} // namespace qba::ui
