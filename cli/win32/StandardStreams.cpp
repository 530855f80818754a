// The standard streams on Windows: a program started without them gets no handle that a file
// could take (files are opened as handles, not as C descriptors), so only the final check of
// standard output is needed.
#include "cli/StandardStreams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/Commands.h"

namespace qba::cli {

void GuardStandardStreams() {}

int FinishStandardOutput(int status) {
    std::cout.flush();
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int error = errno != 0 ? errno : EIO;
    if (error == EPIPE) return status == kExitOk ? kExitFailed : status;
    std::fprintf(stderr, "qba: write error: %s\n", std::strerror(error));
    return status == kExitOk ? kExitFailed : status;
}

} // namespace qba::cli
