// The program's entry: start-up in a fixed order, then the message loop on the one thread.
#pragma once

#include <windows.h>

namespace qba::ui {

// Start-up up to the message loop: common controls, the tooltip window, the class, the centred
// main window with its controls, the stock font and the tips, the focus, the busy flag. False
// when the class or the main window could not be made; the user has been told in a box.
bool StartUp(HINSTANCE instance);

// Runs until the quit message, with dialog-style keyboard handling for the main window.
void RunMessageLoop();

// COM for the thread, start-up and the loop; any failure that reaches here goes to the top-level
// report. Returns the process's exit code: 0 after the loop, 1 when start-up failed.
int RunProgram(HINSTANCE instance);

} // namespace qba::ui
