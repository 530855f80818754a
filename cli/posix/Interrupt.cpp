// Ctrl+C on POSIX: a SIGINT handler that only sets a flag.
#include "cli/Interrupt.h"

#include <signal.h>
#include <unistd.h>

namespace qba::cli {

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
    interrupted = 1;
    static const char note[] = "\nqba: stopping after the current file (Ctrl+C again to stop at once)\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
}

} // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Restart interrupted writes, so that the file being written completes; the second Ctrl+C
    // takes the default action and ends the program.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

bool Interrupted() { return interrupted != 0; }

} // namespace qba::cli
