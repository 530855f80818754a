// The standard streams on POSIX: /dev/null for closed descriptors, and standard output through
// a checked writer (glibc lets a program set stdout to a stream of its own; std::cout is given
// the same stream).
#include "cli/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>

#include "cli/Commands.h"

namespace qba::cli {

namespace {

int firstError = 0; // errno of the first failed write to standard output

ssize_t WriteChecked(void*, const char* data, std::size_t size)
{
    if (firstError != 0) {
        errno = firstError;
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(STDOUT_FILENO, data + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            firstError = put < 0 ? errno : EIO;
            errno = firstError;
            return -1;
        }
        done += static_cast<std::size_t>(put);
    }
    return static_cast<ssize_t>(size);
}

// The reason of a failed flush of `stream`, 0 when all of its output was written.
int FlushError(FILE* stream)
{
    errno = 0;
    if (std::fflush(stream) == 0 && !std::ferror(stream))
        return 0;
    return errno != 0 ? errno : EIO;
}

} // namespace

void GuardStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    cookie_io_functions_t io{};
    io.write = WriteChecked;
    FILE* checked = fopencookie(nullptr, "w", io);
    if (checked == nullptr)
        return;
    std::setvbuf(checked, nullptr, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = checked;
    static __gnu_cxx::stdio_sync_filebuf<char> coutBuffer(checked);
    std::cout.rdbuf(&coutBuffer);
}

void NoteStandardOutputFailure() {}

int FinishStandardOutput(int status)
{
    std::cout.flush();
    int error = FlushError(stdout);
    if (error != 0 && firstError != 0)
        error = firstError;
    if (error == 0)
        return status;
    if (error == EPIPE)
        return 128 + 13; // SIGPIPE's number, as a shell shows a death by it
    std::fprintf(stderr, "qba: write error: %s\n", std::strerror(error));
    return status == kExitOk ? kExitFailed : status;
}

} // namespace qba::cli
