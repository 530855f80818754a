#include "ui/Win32WindowOps.h"

#include <windows.h>
#include <commctrl.h>

#include <cstddef>
#include <vector>

#include "ui/ButtonTips.h"
#include "ui/ControlSet.h"

namespace qba::ui {

namespace {

// The fields are read into a buffer of 260 characters, so a text is cut to its first 259.
constexpr int kFieldBufferSize = 260;

// A box's parts besides its text, in lines of its font: the margins above and below the text, the
// OK button and the space around it, with room to spare. Its text is taken to wrap at three
// eighths of the work area's width, so that the estimate counts at least the lines the box shows
// (Wine's boxes wrap at a fixed width wider than that on every screen from 640 x 480 up; the check
// on Windows is listed in docs/windows.md).
constexpr int kBoxLinesBesideTheText = 7;
constexpr int kBoxTextWidthEighths = 3;

HWND FieldWindow(qba::TextField field)
{
    return field == qba::TextField::Path ? Controls.pathField : Controls.saveToField;
}

} // namespace

std::string Win32WindowOps::ReadField(qba::TextField field)
{
    char buffer[kFieldBufferSize] = {};
    const int length = GetWindowTextA(FieldWindow(field), buffer, kFieldBufferSize);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

int Win32WindowOps::CountArchives()
{
    const LRESULT count = SendMessageA(Controls.archiveList, LB_GETCOUNT, 0, 0);
    return count == LB_ERR ? 0 : static_cast<int>(count);
}

std::string Win32WindowOps::ArchiveItem(int index)
{
    const LRESULT length = SendMessageA(Controls.archiveList, LB_GETTEXTLEN, index, 0);
    if (length == LB_ERR || length <= 0)
        return {};
    // LB_GETTEXTLEN may overstate (never understate) the length; the copy's answer is exact.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    const LRESULT copied =
        SendMessageA(Controls.archiveList, LB_GETTEXT, index, reinterpret_cast<LPARAM>(buffer.data()));
    if (copied == LB_ERR || copied <= 0)
        return {};
    return std::string(buffer.data(), static_cast<std::size_t>(copied));
}

void Win32WindowOps::SelectArchive(int index)
{
    SendMessageA(Controls.archiveList, LB_SETCURSEL, index, 0);
}

void Win32WindowOps::SetBar(qba::ProgressBar bar, std::uint32_t position)
{
    const bool current = bar == qba::ProgressBar::CurrentArchive;
    std::optional<std::uint32_t>& shown = barShown_[current ? 0 : 1];
    if (shown == position)
        return;
    shown = position;
    SendMessageA(current ? Controls.currentArchiveBar : Controls.totalBar, PBM_SETPOS, position, 0);
}

void Win32WindowOps::EnablePicker(qba::PickerButton button, bool enabled)
{
    HWND window =
        button == qba::PickerButton::Archives ? Controls.archivePickerButton : Controls.destinationButton;
    EnableWindow(window, enabled ? TRUE : FALSE);
}

void Win32WindowOps::SetExtractCaption(const std::string& caption)
{
    SetWindowTextA(Controls.extractButton, caption.c_str());
}

void Win32WindowOps::SetExtractTip(const std::string& tip)
{
    DeleteButtonTip(Controls.tooltipWindow, Controls.mainWindow, Controls.extractButton);
    AddButtonTip(Controls.tooltipWindow, Controls.mainWindow, Controls.extractButton, tip.c_str());
}

void Win32WindowOps::ShowMessage(const std::string& text, const std::string& title, qba::MessageIcon icon)
{
    const UINT iconFlag = icon == qba::MessageIcon::Error ? MB_ICONERROR : MB_ICONINFORMATION;
    MessageBoxA(Controls.mainWindow, text.c_str(), title.c_str(), MB_OK | iconFlag);
}

bool Win32WindowOps::MessageFits(const std::string& text)
{
    RECT work{};
    if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0))
        return true;
    // The record as Windows XP knows it: later systems accept that size too.
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = offsetof(NONCLIENTMETRICSA, lfMessageFont) + sizeof metrics.lfMessageFont;
    if (!SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0))
        return true;
    HFONT font = CreateFontIndirectA(&metrics.lfMessageFont);
    HDC dc = GetDC(nullptr);
    if (font == nullptr || dc == nullptr) {
        if (font)
            DeleteObject(font);
        if (dc)
            ReleaseDC(nullptr, dc);
        return true;
    }
    HGDIOBJ previous = SelectObject(dc, font);
    TEXTMETRICA measures{};
    GetTextMetricsA(dc, &measures);
    const int line = measures.tmHeight + measures.tmExternalLeading;
    // The box wraps lines that are wider than its text may be; assumed narrower than any box
    // makes it, so that a wrap is never missed.
    RECT textArea{0, 0, (work.right - work.left) * kBoxTextWidthEighths / 8, 0};
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &textArea,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, previous);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    const int frame = GetSystemMetrics(SM_CYCAPTION) + 2 * GetSystemMetrics(SM_CYFIXEDFRAME);
    const int box = frame + (textArea.bottom - textArea.top) + kBoxLinesBesideTheText * line;
    return box <= work.bottom - work.top;
}

void Win32WindowOps::PumpMessages()
{
    // Only the main window's messages and its controls': the filter keeps other windows' input
    // for the loop. Nested window procedures run from here.
    while (PeekMessageA(&MessageRecord, Controls.mainWindow, 0, 0, PM_REMOVE))
        DispatchMessageA(&MessageRecord);
}

} // namespace qba::ui
