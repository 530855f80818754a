#include "cli/Terminal.h"

#include <windows.h>

namespace qba::cli {

bool StderrIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

} // namespace qba::cli
