#include "pickers/ArchivePicker.h"

#include <commdlg.h>

#include <vector>

#include "pickers/CentreOnScreen.h"
#include "pickers/SplitOpenFileResult.h"
#include "ui/ControlSet.h"
#include "ui/FailureReport.h"

namespace {

// Display text and pattern per pair, each ended by a NUL; the literal's own NUL ends the list.
constexpr char kArchiveFilter[] =
    "Torvane QBA Archive (*.qba)\0*.qba\0"
    "All files (*.*)\0*.*\0";

// No OFN_ENABLESIZING (with a hook the dialog then keeps its size) and no OFN_NOCHANGEDIR.
// OFN_EXTENSIONDIFFERENT is an output bit that the dialog ignores on input; it is part of the
// established flag value 0x81E24.
constexpr DWORD kOpenFlags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST |
                             OFN_EXTENSIONDIFFERENT | OFN_ALLOWMULTISELECT | OFN_ENABLEHOOK |
                             OFN_HIDEREADONLY;
static_assert(kOpenFlags == 0x81E24);
static_assert(sizeof(OPENFILENAMEA) == 88, "the record form that carries FlagsEx");

} // namespace

UINT_PTR CALLBACK OpenDialogHook(HWND window, UINT message, WPARAM, LPARAM)
{
    return GuardCallback([&] {
        // The hook's window is the Explorer-style child dialog; the dialog box is its parent.
        if (message == WM_INITDIALOG)
            CentreOnScreen(GetParent(window));
        return UINT_PTR{0};
    });
}

void PickArchives()
{
    std::vector<char> result(qba::kOpenFileBufferSize, 0);

    OPENFILENAMEA record;
    ZeroMemory(&record, sizeof record);
    record.lStructSize = sizeof record;
    record.hwndOwner = Controls.mainWindow;
    record.hInstance = GetModuleHandleA(nullptr);
    record.lpstrFilter = kArchiveFilter;
    record.lpstrFile = result.data();
    record.nMaxFile = static_cast<DWORD>(result.size());
    record.Flags = kOpenFlags;
    record.lpfnHook = OpenDialogHook;
    record.FlagsEx = OFN_EX_NOPLACESBAR;

    // Cancelled, closed, or failed (a selection too long for the buffer, for one): keep everything.
    if (!GetOpenFileNameA(&record))
        return;

    SendMessageA(Controls.archiveList, LB_RESETCONTENT, 0, 0);
    const qba::OpenFileSelection selection = qba::SplitOpenFileResult(result.data(), result.size());
    SetWindowTextA(Controls.pathField, selection.folder.c_str());
    SetWindowTextA(Controls.saveToField, selection.folder.c_str());
    for (const std::string& name : selection.names)
        SendMessageA(Controls.archiveList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
}
