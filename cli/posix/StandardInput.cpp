#include "cli/StandardInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/Interrupt.h"
#include "platform/posix/PosixFileSystem.h"

namespace qba::cli {

namespace {

bool Attach(FileSystem& fileSystem, int descriptor, std::uint64_t start, std::string& path, std::string& error)
{
    if (!ReadStandardInputThrough(fileSystem, descriptor, start)) {
        error = "standard input cannot be read here";
        return false;
    }
    path = kStandardInputPath;
    return true;
}

} // namespace

StandardInputArchive::~StandardInputArchive()
{
    if (descriptor_ >= 0)
        close(descriptor_);
}

bool StandardInputArchive::IsRegularFile()
{
    struct stat st {};
    return fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// Both a file and a pipe's copy are read through the descriptor that holds them, never by a name
// opened again: the file handed over may be one this process could not open, and /proc need not
// be there.
bool StandardInputArchive::Prepare(FileSystem& fileSystem, std::string& path, std::string& error)
{
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // A file given with "<" is read where it is, from where its offset stands (after a "head -c"
    // that read part of it, from there on).
    if (S_ISREG(st.st_mode)) {
        const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
        return Attach(fileSystem, STDIN_FILENO, at > 0 ? static_cast<std::uint64_t>(at) : 0, path, error);
    }
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder && *folder ? folder : "/tmp") + "/qba-stdin-XXXXXX";
    descriptor_ = mkstemp(name.data());
    if (descriptor_ < 0) {
        error = "cannot make a temporary copy in " + name.substr(0, name.rfind('/')) + ": " +
                std::strerror(errno);
        return false;
    }
    // Unlinked at once, the copy is gone when the program ends, whatever ends it; it stays
    // readable through its descriptor.
    unlink(name.c_str());
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (Interrupted()) {
            error = "interrupted while reading standard input";
            return false;
        }
        const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                write(descriptor_, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                error = std::string("no room for a temporary copy of standard input: ") +
                        std::strerror(put < 0 ? errno : ENOSPC);
                return false;
            }
            done += put;
        }
    }
    return Attach(fileSystem, descriptor_, 0, path, error);
}

} // namespace qba::cli
