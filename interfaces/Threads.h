// Threads as the portable core sees them: just what the parallel writers need, a thread that
// runs one function and a counting semaphore. The core never includes a platform header or
// <thread>: the shipped Windows programs are built without the C++ thread library, so
// platform/win32 implements this over kernel32 (calls that Windows XP has), platform/posix over
// the C++ library. Shared data beyond these is kept in std::atomic.
#pragma once

#include <functional>
#include <memory>

namespace qba {

// Counts permits: Post adds one, Wait takes one and blocks while there is none. Everything a
// thread did before a Post is seen by the thread whose Wait that permit ends.
class Semaphore {
public:
    virtual ~Semaphore() = default;
    virtual void Post() = 0;
    virtual void Wait() = 0;
};

// A running thread. The destructor waits for its function to return.
class Thread {
public:
    virtual ~Thread() = default;
};

class Threads {
public:
    virtual ~Threads() = default;
    // Null when the system refuses a semaphore.
    virtual std::unique_ptr<Semaphore> MakeSemaphore() = 0;
    // Starts a thread that runs `work`, which must not throw; null when the system refuses one.
    virtual std::unique_ptr<Thread> Start(std::function<void()> work) = 0;
    // How many processors this process may run on (at least 1).
    virtual unsigned ProcessorCount() = 0;
};

// The threads of the platform this program was built for.
Threads& PlatformThreads();

} // namespace qba
