// Ctrl+C and the signals that end a run: the first Ctrl+C stops after the current file; a
// second Ctrl+C, and on POSIX SIGTERM or SIGHUP, stops at once, inside the file being written,
// which is then deleted.
#pragma once

#include <string>
#include <atomic>

namespace qba::cli {

// After this, the first Ctrl+C only sets the flag that Interrupted() reads; a second one (or
// SIGTERM, SIGHUP) sets StopSignal() as well. One more after that ends the program at once.
void InstallInterruptHandler();
bool Interrupted();
// The signal that asks to stop at once (SIGINT for a second Ctrl+C); 0 while none has come.
// The run then exits with 128 + this number.
int StopSignal();

// pack and update, from now on: every stop (the first Ctrl+C too) stops at once, and the handler
// says nothing, since only the run knows whether the old archive was kept or already replaced.
// While a temporary archive is registered, a further stop removes it and ends the program at
// once, unless it is gone already (renamed over the archive: the run then completes).
void StopAtOnceQuietly();
// The temporary archive being written; empty: none.
void RegisterTemporaryArchive(const std::string& path);

// For tests: `signal` (SIGINT, SIGTERM, SIGHUP; on Windows SIGINT for Ctrl+C, SIGBREAK for
// Ctrl+Break) delivered to this process through its handler, as a user sends it; returns once
// the handler has taken it.
void DeliverStopSignal(int signal);
// While a host program runs the commands in its own process (libqba), the signals stay the
// host's: InstallInterruptHandler does nothing and Interrupted() reads `stop`. Null gives the
// program's own handling back.
void LetHostOwnSignals(const std::atomic<bool>* stop);
// The host's flag while it owns the signals, else null.
const std::atomic<bool>* HostStop();

} // namespace qba::cli
