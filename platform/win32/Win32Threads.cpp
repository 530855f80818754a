// Threads over kernel32, without the C++ thread library (the shipped programs are built without
// it). Only calls that Windows XP has: _beginthreadex (so that the C runtime knows the thread),
// critical sections, semaphore objects and WaitForSingleObject.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <process.h>

#include <climits>

#include "interfaces/Threads.h"

namespace qba {

namespace {

class Win32Semaphore : public Semaphore {
public:
    explicit Win32Semaphore(HANDLE handle) : handle_(handle) {}
    ~Win32Semaphore() override { CloseHandle(handle_); }
    Win32Semaphore(const Win32Semaphore&) = delete;
    Win32Semaphore& operator=(const Win32Semaphore&) = delete;

    void Post() override { ReleaseSemaphore(handle_, 1, nullptr); }
    void Wait() override { WaitForSingleObject(handle_, INFINITE); }

private:
    HANDLE handle_;
};

class Win32Mutex : public Mutex {
public:
    Win32Mutex() { InitializeCriticalSection(&section_); }
    ~Win32Mutex() override { DeleteCriticalSection(&section_); }
    Win32Mutex(const Win32Mutex&) = delete;
    Win32Mutex& operator=(const Win32Mutex&) = delete;

    void Lock() override { EnterCriticalSection(&section_); }
    void Unlock() override { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

unsigned __stdcall RunWork(void* argument)
{
    (*static_cast<std::function<void()>*>(argument))();
    return 0;
}

class Win32Thread : public Thread {
public:
    Win32Thread() = default;
    ~Win32Thread() override
    {
        if (handle_ != nullptr) {
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
        }
    }
    Win32Thread(const Win32Thread&) = delete;
    Win32Thread& operator=(const Win32Thread&) = delete;

    bool Begin(std::function<void()> work)
    {
        work_ = std::move(work);
        handle_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunWork, &work_, 0, nullptr));
        return handle_ != nullptr;
    }

private:
    std::function<void()> work_; // lives as long as the thread: it runs from here
    HANDLE handle_ = nullptr;
};

class Win32Threads : public Threads {
public:
    std::unique_ptr<Semaphore> MakeSemaphore() override
    {
        HANDLE handle = CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
        if (handle == nullptr)
            return nullptr;
        return std::make_unique<Win32Semaphore>(handle);
    }

    std::unique_ptr<Mutex> MakeMutex() override { return std::make_unique<Win32Mutex>(); }

    std::unique_ptr<Thread> Start(std::function<void()> work) override
    {
        auto thread = std::make_unique<Win32Thread>();
        if (!thread->Begin(std::move(work)))
            return nullptr;
        return thread;
    }

    unsigned ProcessorCount() override
    {
        // The processors this process may run on, as its affinity mask says.
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        unsigned count = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
            for (; process != 0; process &= process - 1)
                ++count;
        }
        if (count == 0) {
            SYSTEM_INFO info;
            GetSystemInfo(&info);
            count = info.dwNumberOfProcessors;
        }
        return count > 0 ? count : 1;
    }
};

} // namespace

Threads& PlatformThreads()
{
    static Win32Threads threads;
    return threads;
}

} // namespace qba
