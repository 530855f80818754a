// New files created and filled many at a time through an io_uring of the calling thread's own,
// where the build found liburing and the system lets a process set a ring up (containers and
// some kernels forbid it). Without either, Available() is false and nothing here is used.
#pragma once

#include <cstddef>

namespace qba::uring {

struct NewFile {
    int folder = -1;            // descriptor of the folder that is to hold the file
    const char* leaf = nullptr; // its name in that folder
    const void* data = nullptr;
    std::size_t size = 0;
    // Set by CreateAll.
    int error = 0;           // the create's errno when the file was not made; 0 when it was
    int fd = -1;             // still open when the data did not go whole: the caller finishes
    std::size_t written = 0; // bytes of the data written
};

// Whether rings can be had in this process; asked of the system once, the first time.
bool Available();

// Creates each file as openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
// O_CLOEXEC, 0666) would, writes its data and closes it: the creates in one submission, then
// each write linked to its close in a second. A name that exists, or anything else that keeps
// the create from succeeding, leaves that file untouched with `error` set. False when this
// thread cannot have a ring: then nothing was done.
bool CreateAll(NewFile* files, std::size_t count);

} // namespace qba::uring
