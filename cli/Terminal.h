// Whether the command line talks to a person, and the standard streams' modes.
#pragma once

namespace qba::cli {

// The progress line is shown only when standard error is a terminal.
bool StderrIsTerminal();

// -O refuses to write an archive's bytes to a terminal.
bool StdoutIsTerminal();

// Standard output and input carry bytes unchanged (no "\n" to "\r\n" on Windows).
void SetStdoutBinary();
void SetStdinBinary();

} // namespace qba::cli
