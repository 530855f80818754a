// Both pickers place their dialog in the middle of the primary screen, at the size the dialog has
// when it is first shown. Coordinates are not clamped: a dialog wider than the screen gets a
// negative x, as the signed division gives it.
#pragma once

#include <windows.h>

namespace qba::ui {

inline void CentreOnScreen(HWND dialog)
{
    RECT outer{};
    GetWindowRect(dialog, &outer);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    SetWindowPos(dialog, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace qba::ui
