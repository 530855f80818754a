#include "cli/Terminal.h"

#include <unistd.h>

namespace qba::cli {

bool StderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool StdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool StdinIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

bool WriteStreamText(std::FILE* stream, const std::string& text, bool)
{
    return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

void SetStdoutBinary() {}

void SetStdinBinary() {}

} // namespace qba::cli
