// The handles through which every part of the program reaches the main window and its controls,
// and the one message record shared by the message loop and the extraction run's pump. Written
// once at start-up, never changed.
#pragma once

#include <windows.h>

namespace qba::ui {

struct ControlSet {
    HWND mainWindow = nullptr;
    HWND pathField = nullptr;
    HWND archivePickerButton = nullptr;
    HWND saveToField = nullptr;
    HWND destinationButton = nullptr;
    HWND archiveList = nullptr;
    HWND currentArchiveBar = nullptr;
    HWND totalBar = nullptr;
    HWND extractButton = nullptr;
    HWND webSiteLabel = nullptr;
    HWND tooltipWindow = nullptr; // null when the tooltip control could not be created
};

extern ControlSet Controls;
extern MSG MessageRecord;

// Control identifiers, passed as the menu handle at creation.
constexpr int kIdArchivePickerButton = 10;
constexpr int kIdDestinationButton = 11;
constexpr int kIdExtractButton = 12;
constexpr int kIdArchiveList = 14;
constexpr int kIdLogo = 15;

} // namespace qba::ui
