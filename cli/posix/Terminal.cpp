#include "cli/Terminal.h"

#include <unistd.h>

namespace qba::cli {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

} // namespace qba::cli
