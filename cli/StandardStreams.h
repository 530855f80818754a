// The standard streams: guarded at the start, and standard output checked at the end, so that
// lost output is an error rather than a silent success.
#pragma once

namespace qba::cli {

// First thing in main. A standard descriptor that the program was started without gets
// /dev/null (standard output read-only, so that writing to it still fails as it would have),
// so no file opened later takes its number. On POSIX every write to standard output then goes
// through one checked writer that keeps the first failure's reason.
void GuardStandardStreams();

// Right after a write to standard output failed: keeps the first failure's reason for
// FinishStandardOutput (Windows; on POSIX the checked writer keeps it, and this does nothing).
void NoteStandardOutputFailure();

// Last thing in main: flushes standard output. After a failed write it says
// "qba: write error: REASON" and returns a failing status, except for a pipe whose reader has
// gone, which ends quietly with 141 (as if by SIGPIPE); otherwise `status` unchanged.
int FinishStandardOutput(int status);

} // namespace qba::cli
