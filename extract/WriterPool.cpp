#include "extract/WriterPool.h"

namespace qba {

WriterPool::WriterPool(std::size_t slots, unsigned writers)
    : slots_(new EntryJob[slots]), slotCount_(slots), jobs_(new std::uint64_t[slots])
{
    writers_.reserve(writers);
}

std::unique_ptr<WriterPool> WriterPool::Start(Threads& threads, unsigned writers, std::size_t bufferSize,
                                              WriteFunction write)
{
    // A few slots per writer keep every writer busy while the caller's thread decides the next
    // entries, and bound what waits.
    std::unique_ptr<WriterPool> pool(new WriterPool(std::size_t{writers} * 4, writers));
    pool->write_ = std::move(write);
    pool->jobReady_ = threads.MakeSemaphore();
    pool->event_ = threads.MakeSemaphore();
    if (!pool->jobReady_ || !pool->event_)
        return nullptr;
    for (unsigned w = 0; w < writers; ++w) {
        auto buffer = std::make_shared<std::vector<unsigned char>>(bufferSize);
        WriterPool* self = pool.get();
        auto thread = threads.Start([self, buffer] { self->RunWriter(*buffer); });
        if (!thread)
            break; // fewer writers than asked for: the system would give no more threads
        pool->writers_.push_back(std::move(thread));
    }
    if (pool->writers_.empty())
        return nullptr;
    return pool;
}

WriterPool::~WriterPool()
{
    Abandon();
    // One stop job per writer; the ring is free, since every job handed out was taken.
    for (std::size_t w = 0; w < writers_.size(); ++w) {
        jobs_[(jobsHandedOut_ + w) % slotCount_] = kStop;
    }
    for (std::size_t w = 0; w < writers_.size(); ++w)
        jobReady_->Post();
    writers_.clear();
}

void WriterPool::RunWriter(std::vector<unsigned char>& buffer)
{
    const std::function<void()> piece = [this] {
        pieces_.fetch_add(1, std::memory_order_relaxed);
        event_->Post();
    };
    for (;;) {
        jobReady_->Wait();
        // The job numbers are taken in order; acquire-release so that the job written before
        // the permit this writer's Wait ended (perhaps another's) is seen.
        const std::uint64_t number = jobsTaken_.fetch_add(1, std::memory_order_acq_rel);
        const std::uint64_t slotNumber = jobs_[number % slotCount_];
        if (slotNumber == kStop)
            return;
        EntryJob& job = slots_[slotNumber % slotCount_];
        try {
            write_(job, buffer, piece);
        } catch (...) {
            job.error = std::current_exception();
        }
        job.done.store(true, std::memory_order_release);
        event_->Post();
    }
}

void WriterPool::WaitForEvent(const Events& events)
{
    event_->Wait();
    const std::uint32_t pieces = pieces_.load(std::memory_order_relaxed);
    for (; piecesSeen_ != pieces; ++piecesSeen_) {
        if (events.piece)
            events.piece();
    }
}

void WriterPool::TakeBackDone(const Events& events)
{
    while (head_ != tail_) {
        EntryJob& job = slots_[head_ % slotCount_];
        if (!job.done.load(std::memory_order_acquire))
            return;
        ++head_;
        events.done(job);
    }
}

EntryJob& WriterPool::NextSlot(const Events& events)
{
    TakeBackDone(events);
    while (tail_ - head_ == slotCount_) {
        WaitForEvent(events);
        TakeBackDone(events);
    }
    EntryJob& job = slots_[tail_ % slotCount_];
    job.write = false;
    job.delivered = 0;
    job.failure.reset();
    job.error = nullptr;
    job.done.store(false, std::memory_order_relaxed);
    return job;
}

bool WriterPool::MeetsBusy(const EntryJob& job) const
{
    for (std::uint64_t n = head_; n != tail_; ++n) {
        const EntryJob& other = slots_[n % slotCount_];
        if (other.write && !other.done.load(std::memory_order_acquire) && other.key.Meets(job.key))
            return true;
    }
    return false;
}

void WriterPool::Submit(EntryJob& job, const Events& events, const std::function<void()>& beforeWrite)
{
    if (!job.write) {
        job.done.store(true, std::memory_order_relaxed);
        ++tail_;
        TakeBackDone(events);
        return;
    }
    while (MeetsBusy(job)) {
        WaitForEvent(events);
        TakeBackDone(events);
    }
    if (beforeWrite)
        beforeWrite();
    jobs_[jobsHandedOut_ % slotCount_] = tail_;
    ++jobsHandedOut_;
    ++tail_;
    jobReady_->Post();
    TakeBackDone(events);
}

void WriterPool::Drain(const Events& events)
{
    TakeBackDone(events);
    while (head_ != tail_) {
        WaitForEvent(events);
        TakeBackDone(events);
    }
}

void WriterPool::Abandon()
{
    for (std::uint64_t n = head_; n != tail_; ++n) {
        const EntryJob& job = slots_[n % slotCount_];
        while (job.write && !job.done.load(std::memory_order_acquire))
            event_->Wait();
    }
    head_ = tail_;
}

} // namespace qba
