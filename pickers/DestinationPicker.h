// The destination picker: the shell's folder browser, opened on the folder that the Save-to field
// names, centred on the screen, with the highlighted folder's path in its status line.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <string>

// An item ID list from the shell's task allocator, freed with it.
struct ItemIdListFree {
    void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
};
using ItemIdList = std::unique_ptr<ITEMIDLIST, ItemIdListFree>;

// The chosen folder's file-system path, or the empty text when the user cancels or the choice
// has no such path. Reads the Save-to field; writes nothing into the window.
std::string BrowseForDestination(const std::string& title);

// The desktop folder's parse of an ANSI path; null when it names nothing the shell knows.
ItemIdList PathToItemIdList(const std::string& path);

// `data` is the start list (possibly null). Returns 0 for every message.
int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM lParam, LPARAM data);
