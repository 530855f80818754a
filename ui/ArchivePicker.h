// The archive picker: the system's open-file dialog with multiple selection. It returns what the
// user chose and touches no control; the window procedure fills the list and the fields.
#pragma once

#include <windows.h>

#include <optional>

#include "pickers/SplitOpenFileResult.h"

namespace qba::ui {

// The chosen folder and names in the ANSI code page; nothing when the dialog was cancelled,
// closed or failed (a selection too long for the buffer, for one), or when a chosen name has no
// ANSI form, exact or short (a box has then said so).
std::optional<qba::OpenFileSelection> PickArchives(HWND owner);

// Centres the dialog on the screen when it opens; returns 0 so that the dialog's own handling of
// every message takes place.
UINT_PTR CALLBACK OpenDialogHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace qba::ui
