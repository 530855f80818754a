#include "extract/PlanAhead.h"

namespace qba {

PlanAhead::PlanAhead(std::uint32_t count, PlanFunction plan)
    : ring_(new Planned[kRing]), count_(count), plan_(std::move(plan))
{}

std::unique_ptr<PlanAhead> PlanAhead::Start(Threads& threads, std::uint32_t count, PlanFunction plan)
{
    std::unique_ptr<PlanAhead> planner(new PlanAhead(count, std::move(plan)));
    planner->callerWake_ = threads.MakeSemaphore();
    planner->plannerWake_ = threads.MakeSemaphore();
    if (!planner->callerWake_ || !planner->plannerWake_)
        return nullptr;
    PlanAhead* self = planner.get();
    planner->thread_ = threads.Start([self] { self->Run(); });
    if (!planner->thread_)
        return nullptr;
    return planner;
}

PlanAhead::~PlanAhead()
{
    stop_.store(true);
    plannerWake_->Post();
    thread_.reset(); // joins
}

void PlanAhead::WaitUntil(const std::function<bool()>& ready, std::atomic<bool>& sleeping, Semaphore& wake)
{
    for (int look = 0; !ready(); ++look) {
        if (look < kLooks)
            continue;
        // Said before the last look, which the other side's Wake follows: either this look sees
        // what it did, or it sees the flag and posts. A post left over from an earlier wait only
        // costs one more look.
        sleeping.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ready())
            wake.Wait();
        look = 0;
    }
}

void PlanAhead::Wake(std::atomic<bool>& sleeping, Semaphore& wake)
{
    if (sleeping.load() && sleeping.exchange(false))
        wake.Post();
}

void PlanAhead::Run()
{
    for (std::uint32_t index = 0; index < count_; ++index) {
        WaitUntil([&] { return stop_.load(std::memory_order_relaxed) ||
                               index - released_.load(std::memory_order_acquire) < kRing; },
                  plannerSleeps_, *plannerWake_);
        if (stop_.load())
            return;
        Planned& planned = ring_[index % kRing];
        planned.job.index = index;
        planned.error = nullptr;
        try {
            planned.wanted = plan_(planned.job);
        } catch (...) {
            planned.error = std::current_exception();
        }
        planned_.store(index + 1);
        Wake(callerSleeps_, *callerWake_);
        if (planned.error)
            return; // the caller stops at this entry
    }
}

EntryJob& PlanAhead::Take(std::uint32_t index, bool& wanted)
{
    WaitUntil([&] { return planned_.load(std::memory_order_acquire) > index; }, callerSleeps_, *callerWake_);
    Planned& planned = ring_[index % kRing];
    if (planned.error)
        std::rethrow_exception(planned.error);
    wanted = planned.wanted;
    return planned.job;
}

void PlanAhead::Release(std::uint32_t index)
{
    released_.store(index + 1);
    // A planner that sleeps on a full ring is woken once half of it is free, not for every
    // entry taken: each wake-up costs more than planning an entry.
    if (planned_.load() - (index + 1) <= kRing / 2)
        Wake(plannerSleeps_, *plannerWake_);
}

} // namespace qba
