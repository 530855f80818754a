// Whether the command line talks to a person, and the standard streams' modes.
#pragma once

#include <cstdio>
#include <string>

namespace qba::cli {

// The progress line is shown only when standard error is a terminal.
bool StderrIsTerminal();

// -O refuses to write an archive's bytes to a terminal.
bool StdoutIsTerminal();

// An archive named "-" is not read from a terminal.
bool StdinIsTerminal();

// Writes a text to standard output or error (`stream` is stdout or stderr); false when the stream
// refused it. `utf8` says that the text is UTF-8 already (JSON); otherwise it is in the local
// encoding (the locale's on POSIX, the ANSI code page on Windows). POSIX writes both as they are.
// Windows writes to a console in UTF-16 (WriteConsoleW), whatever the console's code page, with
// "\033[K" (erase to the end of the line) done by the console's virtual-terminal mode where it has
// one and by spaces where it has not (Windows 7); to a file or a pipe in UTF-8.
bool WriteStreamText(std::FILE* stream, const std::string& text, bool utf8);

// Standard output and input carry bytes unchanged (no "\n" to "\r\n" on Windows).
void SetStdoutBinary();
void SetStdinBinary();

} // namespace qba::cli
