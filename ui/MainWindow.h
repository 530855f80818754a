// The main window: its class, the window itself and its eighteen controls, and the font pass.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace qba::ui {

inline constexpr const char* kMainWindowClass = "Vel_Rodex57654678";
inline constexpr const char* kMainWindowTitle = "Torvane QBA Extractor v1.0 by Ostrel";
// The outer size at creation: 332 wide and 213 plus the caption's height high.
inline constexpr int kMainWindowWidth = 332;
inline constexpr int kMainWindowHeightBelowCaption = 213;

// Registers the class; false when the system refused it.
bool RegisterMainWindowClass(HINSTANCE instance);

// Creates the main window centred on the screen (from the fixed size, not the real height).
HWND CreateMainWindow(HINSTANCE instance);

// Controls 1 to 13: the labels, fields, buttons, list, bars and the Extract button.
void CreateUpperControls(HINSTANCE instance);

// Controls 14 to 18, whose geometry comes from the main window's measured client area and
// borders: the two separators, the logo, the web-site label and the frame.
void CreateLowerControls(HINSTANCE instance);

// Posts the stock font to every child of the main window and registers the three button tips;
// then fits the web-site label (FitWebSiteLabel).
void ApplyFontAndTips();

// The web-site label's text as created: "Web Site: " and the address. FitWebSiteLabel shortens
// it where that does not fit on the label's one line in the controls' font (WebSiteText).
inline constexpr const char* kWebSiteText = "Web Site: " QBA_WEB_ADDRESS;
void FitWebSiteLabel();

// The first of these that `fits`: "Web Site: " and the address; "Web Site: " and the address
// without its scheme ("https://"); the address alone. A click opens the full address whatever the
// label shows.
std::string WebSiteText(const std::string& address, const std::function<bool(const std::string&)>& fits);

// Whether `text` fits the width of the control `label` in the controls' font.
bool FitsOnOneLine(HWND label, const char* text);

} // namespace qba::ui
