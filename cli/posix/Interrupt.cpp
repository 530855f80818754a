// Ctrl+C, SIGTERM and SIGHUP on POSIX: handlers that only set flags and say what follows.
#include "cli/Interrupt.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

namespace qba::cli {

namespace {

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t quietly = 0;
// The temporary archive's path, valid while `temporaryRegistered` is set.
char temporaryPath[4096];
volatile sig_atomic_t temporaryRegistered = 0;

void Say(const char* text, std::size_t size)
{
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text, size);
}

void OnSignal(int number)
{
    if (stopSignal != 0 && quietly != 0) {
        if (temporaryRegistered == 0)
            return; // the run is about to end and says how
        const int saved = errno;
        if (unlink(temporaryPath) != 0) {
            errno = saved; // renamed over the archive already: the run completes
            return;
        }
        static const char note[] = "\nqba: interrupted: nothing written\n";
        Say(note, sizeof note - 1);
        _exit(128 + number);
    }
    if (stopSignal != 0) {
        // Asked once already and still running: end now, the way the signal would have.
        signal(number, SIG_DFL);
        raise(number);
        return;
    }
    if (quietly != 0) {
        interrupted = 1;
        stopSignal = number;
        return;
    }
    if (number == SIGINT && interrupted == 0) {
        interrupted = 1;
        static const char note[] = "\nqba: stopping after the current file (Ctrl+C again to stop at once)\n";
        Say(note, sizeof note - 1);
        return;
    }
    interrupted = 1;
    stopSignal = number;
    static const char note[] = "\nqba: stopping now; the file being written is removed\n";
    Say(note, sizeof note - 1);
}

} // namespace

void InstallInterruptHandler()
{
    if (HostStop())
        return;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, number);
    // Interrupted writes are restarted; the flags are looked at between the pieces of a file.
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
}

void StopAtOnceQuietly()
{
    quietly = 1;
}

void RegisterTemporaryArchive(const std::string& path)
{
    temporaryRegistered = 0;
    if (path.empty() || path.size() >= sizeof temporaryPath)
        return;
    path.copy(temporaryPath, path.size());
    temporaryPath[path.size()] = '\0';
    temporaryRegistered = 1;
}

void DeliverStopSignal(int signal)
{
    raise(signal);
}

bool Interrupted()
{
    if (const auto* stop = HostStop())
        return stop->load();
    return interrupted != 0;
}

int StopSignal()
{
    return stopSignal;
}

} // namespace qba::cli
