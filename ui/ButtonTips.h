// The tooltip control of the main window's three buttons. One tooltip window serves the whole
// process; a button's tip is changed by deleting its tool and adding it again.
#pragma once

#include <windows.h>

namespace qba::ui {

// Creates the tooltip window (no owner: the main window does not exist yet) and makes it topmost.
// Null when the control could not be created; the program then runs without tips.
HWND CreateTooltipWindow(HINSTANCE instance);

// Registers `button` as a tool of `tooltip` owned by `owner`, with a copy of `text`.
// With a null tooltip window nothing happens.
void AddButtonTip(HWND tooltip, HWND owner, HWND button, const char* text);

// Removes the tool (owner, button). With a null tooltip window nothing happens.
void DeleteButtonTip(HWND tooltip, HWND owner, HWND button);

} // namespace qba::ui
