#include "ui/ButtonTips.h"

#include <cstddef>
#include <commctrl.h>

namespace qba::ui {

namespace {

// The tool record as the control has always taken it: the layout that ends with lParam (44 bytes
// in a 32-bit build). The headers' full TOOLINFOA is 4 bytes longer.
const UINT kToolRecordSize = TTTOOLINFOA_V2_SIZE;
static_assert(offsetof(TOOLINFOA, lParam) + sizeof(LPARAM) == 44 && sizeof(TOOLINFOA) == 48);

TOOLINFOA ToolRecord(HWND owner, HWND button, UINT flags)
{
    TOOLINFOA tool;
    ZeroMemory(&tool, sizeof tool);
    tool.cbSize = kToolRecordSize;
    tool.uFlags = flags;
    tool.hwnd = owner;
    tool.uId = reinterpret_cast<UINT_PTR>(button);
    tool.hinst = GetModuleHandleA(nullptr);
    return tool;
}

} // namespace

HWND CreateTooltipWindow(HINSTANCE instance)
{
    // WS_POPUP alone: the control shows a tip only while the tool's owner, the main window, is
    // active (no TTS_ALWAYSTIP).
    HWND tooltip = CreateWindowExA(0, TOOLTIPS_CLASSA, "", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (tooltip)
        SetWindowPos(tooltip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
    return tooltip;
}

void AddButtonTip(HWND tooltip, HWND owner, HWND button, const char* text)
{
    // TTF_SUBCLASS: the control watches the button's mouse messages itself.
    TOOLINFOA tool = ToolRecord(owner, button, TTF_IDISHWND | TTF_SUBCLASS);
    tool.lpszText = const_cast<char*>(text); // the control copies the text
    SendMessageA(tooltip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
}

void DeleteButtonTip(HWND tooltip, HWND owner, HWND button)
{
    TOOLINFOA tool = ToolRecord(owner, button, TTF_IDISHWND);
    SendMessageA(tooltip, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
}

} // namespace qba::ui
