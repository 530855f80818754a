// Threads as the portable core sees them: just what the parallel writers need, a thread that
// runs one function, a mutex and a counting semaphore. The core never includes a platform header or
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

// Mutual exclusion; not recursive. Everything a thread did before Unlock is seen by the thread
// whose Lock follows.
class Mutex {
public:
    virtual ~Mutex() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// Holds a mutex for a scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() { mutex_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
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
    virtual std::unique_ptr<Mutex> MakeMutex() = 0;
    // Starts a thread that runs `work`, which must not throw; null when the system refuses one.
    virtual std::unique_ptr<Thread> Start(std::function<void()> work) = 0;
    // How many processors this process may run on (at least 1).
    virtual unsigned ProcessorCount() = 0;
};

// The threads of the platform this program was built for.
Threads& PlatformThreads();

} // namespace qba
