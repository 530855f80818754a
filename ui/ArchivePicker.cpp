#include "ui/ArchivePicker.h"

#include <commdlg.h>

#include <vector>

#include "ui/CentreOnScreen.h"
#include "ui/FailureReport.h"

namespace qba::ui {

namespace {

// Display text and pattern per pair, each ended by a NUL; the literal's own NUL ends the list.
constexpr char kArchiveFilter[] = "Torvane QBA Archive (*.qba)\0*.qba\0"
                                  "All files (*.*)\0*.*\0";

// No OFN_ENABLESIZING (with a hook the dialog then keeps its size) and no OFN_NOCHANGEDIR.
// OFN_EXTENSIONDIFFERENT is an output bit that the dialog ignores on input; it is part of the
// established flag value 0x81E24.
constexpr DWORD kOpenFlags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXTENSIONDIFFERENT |
                             OFN_ALLOWMULTISELECT | OFN_ENABLEHOOK | OFN_HIDEREADONLY;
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

std::optional<qba::OpenFileSelection> PickArchives(HWND owner)
{
    std::vector<char> result(qba::kOpenFileBufferSize, 0);

    OPENFILENAMEA record;
    ZeroMemory(&record, sizeof record);
    record.lStructSize = sizeof record;
    record.hwndOwner = owner;
    record.hInstance = GetModuleHandleA(nullptr);
    record.lpstrFilter = kArchiveFilter;
    record.lpstrFile = result.data();
    record.nMaxFile = static_cast<DWORD>(result.size());
    record.Flags = kOpenFlags;
    record.lpfnHook = OpenDialogHook;
    record.FlagsEx = OFN_EX_NOPLACESBAR;

    if (!GetOpenFileNameA(&record))
        return std::nullopt;
    // The ANSI code page's lead bytes: the result is in that code page.
    return qba::SplitOpenFileResult(result.data(), result.size(),
                                    [](unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; });
}

} // namespace qba::ui
