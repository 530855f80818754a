// The main window's procedure: routes the three button commands, asks before a running
// extraction is abandoned, makes the web-site label a link, restores the size on a theme change.
#pragma once

#include <windows.h>

namespace qba::ui {

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace qba::ui
