// The archive picker: the system's open-file dialog with multiple selection. A successful pick
// refills the archive list with the chosen names and puts their folder into the Path and Save-to
// fields; a cancelled or failed dialog changes nothing.
#pragma once

#include <windows.h>

void PickArchives();

// Centres the dialog on the screen when it opens; returns 0 so that the dialog's own handling of
// every message takes place.
UINT_PTR CALLBACK OpenDialogHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
