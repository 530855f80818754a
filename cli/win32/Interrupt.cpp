// Ctrl+C on Windows, through the console's control handler.
#include "cli/Interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "cli/Commands.h"
#include "cli/win32/Console.h"

namespace qba::cli {

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> stopNow{false};
std::atomic<bool> endAtOnce{false};
std::atomic<bool> quietly{false};

// Ends the program with the interrupted status, the console as it was found.
[[noreturn]] void EndInterrupted()
{
    RestoreConsoleMode();
    ExitProcess(kExitInterrupted);
}

void Say(const char* text, DWORD size)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, size, &written, nullptr);
}

// Holds the handler's thread while the run removes the file it was writing and the program ends,
// which ends this thread with it. The system ends the process itself once the handler returns
// (for a closing console after about 5 s in any case), so returning at once would cut that file
// short. A run that has not ended by then is ended with the interrupted status.
BOOL WaitForTheRunToEnd()
{
    for (int waited = 0; waited < 4500; waited += 50)
        Sleep(50);
    EndInterrupted();
}

// Runs on a thread of its own. The first Ctrl+C asks the run to stop after the current file, a
// second one to stop at once; after that, and when the console closes or the user logs off, the
// run is stopped at once and given time to remove the file it was writing.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    // A process with no console window of its own (started by a service, or detached) is told
    // of every user's log-off, its own session's or not: it goes on, handled here, since the
    // default handler would end it.
    if (event == CTRL_LOGOFF_EVENT && GetConsoleWindow() == nullptr)
        return TRUE;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        interrupted = true;
        stopNow = true;
        return WaitForTheRunToEnd();
    }
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (endAtOnce.load())
        EndInterrupted();
    // pack and update stop at once, and the run says whether the old archive was kept.
    if (quietly.load()) {
        interrupted = true;
        if (stopNow.exchange(true))
            return WaitForTheRunToEnd();
        return TRUE;
    }
    if (!interrupted.exchange(true)) {
        static const char note[] = "\nqba: stopping after the current file (Ctrl+C again to stop at once)\n";
        Say(note, sizeof note - 1);
        return TRUE;
    }
    if (stopNow.exchange(true))
        return WaitForTheRunToEnd();
    static const char note[] = "\nqba: stopping now; the file being written is removed\n";
    Say(note, sizeof note - 1);
    return TRUE;
}

DWORD WINAPI DeliverOnThread(LPVOID event)
{
    OnConsoleControl(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(event)));
    return 0;
}

} // namespace

void InstallInterruptHandler()
{
    if (HostStop())
        return;
    // A process started in a new process group begins with Ctrl+C ignored; this undoes that.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void EndAtOnceOnInterrupt(bool on)
{
    endAtOnce = on;
    // A Ctrl+C that came just before the wait began.
    if (on && interrupted.load())
        EndInterrupted();
}

void StopAtOnceQuietly()
{
    quietly = true;
}

// The run removes its temporary archive itself once it sees the stop (WaitForTheRunToEnd gives
// it the time); nothing here needs its name.
void RegisterTemporaryArchive(const std::string&) {}

void DeliverStopSignal(int signal)
{
    const DWORD event = signal == SIGBREAK ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    // On a thread of its own, as the system calls the handler.
    HANDLE thread = CreateThread(nullptr, 0, DeliverOnThread, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(event)),
                                 0, nullptr);
    if (!thread)
        return;
    for (int waited = 0; waited < 5000 && !interrupted.load(); ++waited)
        Sleep(1);
    CloseHandle(thread);
}

bool Interrupted()
{
    if (const auto* stop = HostStop())
        return stop->load();
    return interrupted.load();
}

// SIGINT's number, so that the exit status is 130 as for the first Ctrl+C.
int StopSignal()
{
    return stopNow.load() ? 2 : 0;
}

} // namespace qba::cli
