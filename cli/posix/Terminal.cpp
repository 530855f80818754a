#include "cli/Terminal.h"

#include <unistd.h>

namespace qba::cli {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void SetStdoutBinary() {}

void SetStdinBinary() {}

} // namespace qba::cli
