// Threads over the C++ library (pthreads underneath), for Linux.
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "interfaces/Threads.h"

namespace qba {

namespace {

class PosixSemaphore : public Semaphore {
public:
    void Post() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++permits_;
        }
        ready_.notify_one();
    }

    void Wait() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return permits_ > 0; });
        --permits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    unsigned long permits_ = 0;
};

class PosixMutex : public Mutex {
public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class PosixThread : public Thread {
public:
    explicit PosixThread(std::function<void()> work) : thread_(std::move(work)) {}
    ~PosixThread() override { thread_.join(); }

private:
    std::thread thread_;
};

class PosixThreads : public Threads {
public:
    std::unique_ptr<Semaphore> MakeSemaphore() override { return std::make_unique<PosixSemaphore>(); }
    std::unique_ptr<Mutex> MakeMutex() override { return std::make_unique<PosixMutex>(); }

    std::unique_ptr<Thread> Start(std::function<void()> work) override
    {
        try {
            return std::make_unique<PosixThread>(std::move(work));
        } catch (const std::system_error&) {
            return nullptr; // no more threads for this process (EAGAIN)
        }
    }

    unsigned ProcessorCount() override
    {
        // The processors this process may use, which taskset and container limits narrow.
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return static_cast<unsigned>(CPU_COUNT(&set));
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<unsigned>(online) : 1;
    }
};

} // namespace

Threads& PlatformThreads()
{
    static PosixThreads threads;
    return threads;
}

} // namespace qba
