// Plans the entries of an archive ahead of the caller's thread, on a thread of its own, for the
// Extractor's parallel run. What is decided before the disk is touched (the name and its
// conversion, whether the entry is wanted, its output path, the refusals, its key) is the larger
// part of the caller's work per entry and depends on no other entry, so the caller's thread
// only hands out, makes folders and reports, while this thread plans the entries after.
//
// The entries are planned in table order into a ring that the caller's thread takes from in the
// same order; each side waits for the other only when the ring is empty or full.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "extract/WriterPool.h"
#include "interfaces/Threads.h"

namespace qba {

class PlanAhead {
public:
    // What plans one entry, given its index in the job: false for an entry not wanted. It runs on
    // the planning thread, one entry after the other.
    using PlanFunction = std::function<bool(EntryJob& job)>;

    // Null when the system gives no thread or semaphore: then the caller plans.
    static std::unique_ptr<PlanAhead> Start(Threads& threads, std::uint32_t count, PlanFunction plan);
    // Stops planning and waits for the thread to end.
    ~PlanAhead();
    PlanAhead(const PlanAhead&) = delete;
    PlanAhead& operator=(const PlanAhead&) = delete;

    // The plan of entry `index` (the one after the last taken), once it is made; what the plan
    // threw is thrown here. The job stays the caller's until Release.
    EntryJob& Take(std::uint32_t index, bool& wanted);
    void Release(std::uint32_t index);

private:
    struct Planned {
        EntryJob job;
        bool wanted = false;
        std::exception_ptr error;
    };
    static constexpr std::uint32_t kRing = 512;
    // A side that finds nothing to do looks this many times before it sleeps.
    static constexpr int kLooks = 4096;

    PlanAhead(std::uint32_t count, PlanFunction plan);
    void Run();
    // Waits until `ready` holds, sleeping on `wake` once `sleeping` is set and it still does not.
    static void WaitUntil(const std::function<bool()>& ready, std::atomic<bool>& sleeping, Semaphore& wake);
    static void Wake(std::atomic<bool>& sleeping, Semaphore& wake);

    std::unique_ptr<Planned[]> ring_;
    std::uint32_t count_;
    PlanFunction plan_;
    std::atomic<std::uint32_t> planned_{0}; // entries planned (planning thread)
    std::atomic<std::uint32_t> released_{0}; // entries taken and released (caller's thread)
    std::atomic<bool> stop_{false};
    std::atomic<bool> callerSleeps_{false};
    std::atomic<bool> plannerSleeps_{false};
    std::unique_ptr<Semaphore> callerWake_;
    std::unique_ptr<Semaphore> plannerWake_;
    std::unique_ptr<Thread> thread_;
};

} // namespace qba
