// Ctrl+C for the command line: the run stops after the current file.
#pragma once

namespace qba::cli {

// After this, the first Ctrl+C only sets the flag that Interrupted() reads; a second one ends
// the program at once.
void InstallInterruptHandler();
bool Interrupted();

} // namespace qba::cli
