// Ctrl+C on Windows, through the console's control handler.
#include "cli/Interrupt.h"

#include <windows.h>

#include <atomic>

namespace qba::cli {

namespace {

std::atomic<bool> interrupted{false};

// Runs on a thread of its own. The first Ctrl+C asks the run to stop; a second one falls through
// to the default handler, which ends the process.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupted.exchange(true)) return FALSE;
    static const char note[] = "\nqba: stopping after the current file (Ctrl+C again to stop at once)\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), note, sizeof note - 1, &written, nullptr);
    return TRUE;
}

} // namespace

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool Interrupted() { return interrupted.load(); }

} // namespace qba::cli
