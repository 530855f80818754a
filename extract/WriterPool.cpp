#include "extract/WriterPool.h"

#include <algorithm>

#include "archive/ArchiveReader.h"

namespace qba {

WriterPool::WriterPool(std::size_t slots, unsigned writers)
    : slots_(new Slot[slots]), slotCount_(slots), index_(slots)
{
    writers_.reserve(writers);
    finished_.reserve(slots);
    taking_.reserve(slots);
}

std::unique_ptr<WriterPool> WriterPool::Start(Threads& threads, unsigned writers, std::size_t bufferSize,
                                              WriteFunction write, BatchFunction batch)
{
    std::unique_ptr<WriterPool> pool(new WriterPool(std::size_t{writers} * kTuning.slotsPerWriter, writers));
    pool->write_ = std::move(write);
    pool->batch_ = std::move(batch);
    pool->mutex_ = threads.MakeMutex();
    pool->jobReady_ = threads.MakeSemaphore();
    pool->event_ = threads.MakeSemaphore();
    if (!pool->mutex_ || !pool->jobReady_ || !pool->event_)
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
    {
        MutexLock lock(*mutex_);
        ending_ = true;
    }
    for (std::size_t w = 0; w < writers_.size(); ++w)
        jobReady_->Post();
    writers_.clear();
}

void WriterPool::RunWriter(std::vector<unsigned char>& buffer)
{
    const std::function<void()> piece = [this] {
        bool wake = false;
        {
            MutexLock lock(*mutex_);
            ++pieces_;
            events_.fetch_add(1, std::memory_order_release);
            wake = callerWaiting_;
            callerWaiting_ = false;
        }
        if (wake)
            event_->Post();
    };
    std::vector<EntryJob*> jobs;
    jobs.reserve(kTuning.batchMost);
    for (;;) {
        Batch batch;
        looking_.fetch_add(1);
        for (int look = 0;; ++look) {
            // Looking costs no lock while nothing is ready, so that idle writers do not hold up
            // the caller's thread, which takes the same lock to hand out.
            if (look < kTuning.looks && readyCount_.load(std::memory_order_relaxed) == 0) {
                for (int poll = 0;
                     poll < kTuning.polls && readyCount_.load(std::memory_order_relaxed) == 0; ++poll) {}
                continue;
            }
            bool taken = false;
            {
                MutexLock lock(*mutex_);
                if (ending_)
                    return;
                if (!ready_.empty()) {
                    batch = ready_.front();
                    ready_.pop_front();
                    readyCount_.store(ready_.size(), std::memory_order_relaxed);
                    busy_.fetch_add(1, std::memory_order_relaxed);
                    newestTaken_ = std::max(newestTaken_, batch.last + 1);
                    taken = true;
                } else if (look >= kTuning.looks) {
                    ++sleeping_;
                    looking_.fetch_sub(1);
                }
            }
            if (taken)
                break;
            if (look >= kTuning.looks) {
                jobReady_->Wait();
                looking_.fetch_add(1);
                look = -1;
            }
        }
        looking_.fetch_sub(1);
        WriteBatch(batch, buffer, piece, jobs);
        bool wake = false;
        {
            MutexLock lock(*mutex_);
            busy_.fetch_sub(1, std::memory_order_relaxed);
            for (std::uint64_t number = batch.first; number != kNone; number = At(number).next)
                finished_.push_back(number);
            events_.fetch_add(1, std::memory_order_release);
            // The caller's thread is woken for the slot it waits for, or once enough are done.
            finishedWhileWaiting_ += batch.count;
            wake = callerWaiting_ &&
                   (awaited_ == kNone || (awaited_ >= batch.first && awaited_ <= batch.last) ||
                    finishedWhileWaiting_ >= slotCount_ / kTuning.wakeCallerPer);
            if (wake)
                callerWaiting_ = false;
        }
        if (wake)
            event_->Post();
    }
}

void WriterPool::WriteBatch(const Batch& batch, std::vector<unsigned char>& buffer,
                            const std::function<void()>& piece, std::vector<EntryJob*>& jobs)
{
    // One job at a time, or, with a batch function, as many small ones together as the buffer
    // holds (no two of a batch meet, so they may be created in any order).
    std::uint64_t number = batch.first;
    while (number != kNone) {
        jobs.clear();
        std::size_t room = buffer.size();
        while (number != kNone) {
            EntryJob& job = At(number).job;
            const bool fits = !job.large && job.record->size <= room;
            if (!jobs.empty() && (!batch_ || !fits))
                break;
            jobs.push_back(&job);
            room -= std::min<std::size_t>(room, job.record->size);
            number = At(number).next;
            if (!batch_ || !fits)
                break;
        }
        try {
            if (jobs.size() == 1)
                write_(*jobs[0], buffer, piece);
            else
                batch_(jobs.data(), jobs.size(), buffer, piece);
        } catch (...) {
            for (EntryJob* job : jobs)
                job->error = std::current_exception();
        }
    }
}

void WriterPool::Seal()
{
    if (!anyOpen_)
        return;
    anyOpen_ = false;
    bool wake = false;
    {
        MutexLock lock(*mutex_);
        ready_.push_back(open_);
        readyCount_.store(ready_.size(), std::memory_order_relaxed);
        // A writer that is looking takes it without a wake-up, which costs more than many entries.
        wake = sleeping_ > 0 && ready_.size() > looking_.load();
        if (wake)
            --sleeping_;
    }
    if (wake)
        jobReady_->Post();
}

void WriterPool::WaitForEvent(const Events& events, std::uint64_t awaited)
{
    bool wait = false;
    {
        MutexLock lock(*mutex_);
        if (finished_.empty() && pieces_ == piecesSeen_) {
            callerWaiting_ = true;
            awaited_ = awaited;
            finishedWhileWaiting_ = 0;
            wait = true;
        }
    }
    // A writer that wakes the caller clears callerWaiting_ and posts once: one permit per wait.
    if (wait)
        event_->Wait();
    TakeInEvents(events);
}

void WriterPool::TakeInEvents(const Events& events)
{
    if (events_.load(std::memory_order_acquire) == eventsSeen_)
        return;
    std::uint32_t pieces = 0;
    {
        MutexLock lock(*mutex_);
        taking_.swap(finished_);
        pieces = pieces_;
        eventsSeen_ = events_.load(std::memory_order_relaxed);
    }
    for (const std::uint64_t number : taking_) {
        Slot& slot = At(number);
        index_.Remove(slot.job.key);
        slot.takenIn = true;
    }
    taking_.clear();
    for (; piecesSeen_ != pieces; ++piecesSeen_) {
        if (events.piece)
            events.piece();
    }
}

void WriterPool::TakeBackDone(const Events& events)
{
    while (head_ != tail_) {
        Slot& slot = At(head_);
        if (!slot.takenIn)
            return;
        const bool dropped = stopped_ && head_ >= cut_;
        ++head_;
        if (!dropped)
            events.done(slot.job);
    }
}

EntryJob& WriterPool::NextSlot(const Events& events)
{
    TakeInEvents(events);
    TakeBackDone(events);
    if (tail_ - head_ == slotCount_)
        Seal(); // the oldest slot may be in the batch being gathered
    while (tail_ - head_ == slotCount_) {
        WaitForEvent(events, head_);
        TakeBackDone(events);
    }
    Slot& slot = At(tail_);
    slot.takenIn = false;
    EntryJob& job = slot.job;
    job.write = false;
    job.kept = false;
    job.delivered = 0;
    job.failure.reset();
    job.error = nullptr;
    return job;
}

void WriterPool::Submit(EntryJob& job, const Events& events, const std::function<bool()>& beforeWrite)
{
    Slot& slot = At(tail_);
    if (!job.write) {
        slot.takenIn = true;
        ++tail_;
        TakeBackDone(events);
        return;
    }
    TakeInEvents(events);
    if (index_.Meets(job.key)) {
        // What it meets may be in the batch being gathered: that goes first, whole.
        Seal();
        while (index_.Meets(job.key))
            WaitForEvent(events, kNone);
    }
    if (beforeWrite && !beforeWrite()) {
        slot.takenIn = true;
        ++tail_;
        TakeBackDone(events);
        return;
    }
    index_.Add(job.key);
    const std::uint64_t number = tail_++;
    slot.next = kNone;
    // A large entry keeps its writer a while: it goes alone, so that the batches after it do not
    // wait for it.
    if (job.large)
        Seal();
    if (anyOpen_) {
        At(open_.last).next = number;
        open_.last = number;
        ++open_.count;
        open_.bytes += job.record->size;
    } else {
        open_ = Batch{number, number, 1, job.record->size};
        anyOpen_ = true;
    }
    const bool writerWaits = readyCount_.load(std::memory_order_relaxed) == 0 &&
                             busy_.load(std::memory_order_relaxed) < writers_.size();
    if (job.large || open_.count >= kTuning.batchMost || open_.bytes >= kTuning.batchBytes ||
        (writerWaits && open_.count >= kTuning.batchLeast))
        Seal();
    TakeBackDone(events);
}

void WriterPool::Stop()
{
    if (stopped_)
        return;
    std::vector<Batch> dropped;
    if (anyOpen_)
        dropped.push_back(open_);
    anyOpen_ = false;
    MutexLock lock(*mutex_);
    stopped_ = true;
    cut_ = newestTaken_;
    // The batches not taken are handed back as finished, so that their keys leave the index.
    dropped.insert(dropped.begin(), ready_.begin(), ready_.end());
    ready_.clear();
    readyCount_.store(0, std::memory_order_relaxed);
    for (const Batch& batch : dropped)
        for (std::uint64_t number = batch.first; number != kNone; number = At(number).next)
            finished_.push_back(number);
    events_.fetch_add(1, std::memory_order_release);
}

void WriterPool::Drain(const Events& events)
{
    Seal();
    TakeInEvents(events);
    TakeBackDone(events);
    while (head_ != tail_) {
        WaitForEvent(events, head_);
        TakeBackDone(events);
    }
    stopped_ = false;
}

void WriterPool::Abandon()
{
    Stop();
    for (;;) {
        bool wait = false;
        {
            MutexLock lock(*mutex_);
            if (busy_.load(std::memory_order_relaxed) == 0)
                break;
            callerWaiting_ = true;
            awaited_ = kNone;
            wait = true;
        }
        if (wait)
            event_->Wait();
    }
    // Every key leaves the index, every slot counts as taken back.
    TakeInEvents(Events{});
    head_ = tail_;
    stopped_ = false;
}

} // namespace qba
