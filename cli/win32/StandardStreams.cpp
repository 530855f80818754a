// The standard streams on Windows: a program started without them gets no handle that a file
// could take (files are opened as handles, not as C descriptors), so only the final check of
// standard output is needed.
#include "cli/StandardStreams.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/Commands.h"
#include "platform/win32/DllSearchOrder.h"

namespace qba::cli {

namespace {

// The first failed write to standard output: the C library's errno and the system's own code,
// which tells a pipe whose reader has gone (the C library calls that EINVAL or EPIPE).
bool failureNoted = false;
int failureErrno = 0;
DWORD failureCode = 0;

bool IsClosedPipeCode(DWORD code)
{
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

// Whether standard output is a pipe. Wine's C library reports a write to a pipe whose reader has
// gone as EINVAL or leaves errno as an earlier call set it, with no system code left, where
// Windows gives EPIPE (ERROR_NO_DATA); a write to a pipe fails for no other reason a run can meet.
bool StdoutIsPipe()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != INVALID_HANDLE_VALUE && out != nullptr && GetFileType(out) == FILE_TYPE_PIPE;
}

} // namespace

// The first call of qba.exe's start-up: the DLL search is narrowed before anything loads one.
void GuardStandardStreams()
{
    qba::win32::RestrictDllSearch();
}

void NoteStandardOutputFailure()
{
    if (failureNoted)
        return;
    failureNoted = true;
    failureErrno = errno;
    failureCode = GetLastError();
}

int FinishStandardOutput(int status)
{
    std::cout.flush();
    errno = 0;
    SetLastError(0);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    NoteStandardOutputFailure(); // the flush's own failure, when no write failed before
    const bool pipeGone =
        failureErrno == EPIPE || IsClosedPipeCode(failureCode) || StdoutIsPipe();
    if (pipeGone)
        return status == kExitOk ? kExitFailed : status;
    std::fprintf(stderr, "qba: write error: %s\n", std::strerror(failureErrno != 0 ? failureErrno : EIO));
    return status == kExitOk ? kExitFailed : status;
}

} // namespace qba::cli
