// Ctrl+C on Windows, through the console's control handler.
#include "cli/Interrupt.h"

#include <windows.h>

#include <atomic>

namespace qba::cli {

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> stopNow{false};

void Say(const char* text, DWORD size) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, size, &written, nullptr);
}

// Runs on a thread of its own. The first Ctrl+C asks the run to stop after the current file, a
// second one to stop at once; a third falls through to the default handler, which ends the
// process.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (!interrupted.exchange(true)) {
        static const char note[] = "\nqba: stopping after the current file (Ctrl+C again to stop at once)\n";
        Say(note, sizeof note - 1);
        return TRUE;
    }
    if (stopNow.exchange(true)) return FALSE;
    static const char note[] = "\nqba: stopping now; the file being written is removed\n";
    Say(note, sizeof note - 1);
    return TRUE;
}

} // namespace

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool Interrupted() { return interrupted.load(); }

// SIGINT's number, so that the exit status is 130 as for the first Ctrl+C.
int StopSignal() { return stopNow.load() ? 2 : 0; }

} // namespace qba::cli
