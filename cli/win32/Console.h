// What the Windows parts of the command line tell each other about the console.
#pragma once

namespace qba::cli {

// While on, a Ctrl+C ends the program at once with the interrupted status: for a wait that
// nothing else can end (the copy of a pipe waits in ReadFile), with nothing that needs finishing.
void EndAtOnceOnInterrupt(bool on);

// Puts back the console modes that the program changed; called at exit, also from the console's
// control handler before it ends the process.
void RestoreConsoleMode();

} // namespace qba::cli
