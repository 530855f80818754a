// Ctrl+C and the signals that end a run: the first Ctrl+C stops after the current file; a
// second Ctrl+C, and on POSIX SIGTERM or SIGHUP, stops at once, inside the file being written,
// which is then deleted.
#pragma once

namespace qba::cli {

// After this, the first Ctrl+C only sets the flag that Interrupted() reads; a second one (or
// SIGTERM, SIGHUP) sets StopSignal() as well. One more after that ends the program at once.
void InstallInterruptHandler();
bool Interrupted();
// The signal that asks to stop at once (SIGINT for a second Ctrl+C); 0 while none has come.
// The run then exits with 128 + this number.
int StopSignal();

} // namespace qba::cli
