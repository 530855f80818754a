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
            wake = callerWaiting_;
            callerWaiting_ = false;
        }
        if (wake)
            event_->Post();
    };
    // A writer without a job looks again for a short while before it sleeps (kTuning.looks).
    // With batches, it takes as many small jobs as its buffer holds (none of them meets another:
    // every job handed out meets none still being written).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken; // slot number and folder
    std::vector<EntryJob*> jobs;
    taken.reserve(kTuning.batchMost);
    jobs.reserve(kTuning.batchMost);
    for (;;) {
        taken.clear();
        jobs.clear();
        for (int look = 0;; ++look) {
            // Looking costs no lock while nothing is ready, so that idle writers do not hold up
            // the caller's thread, which takes the same lock to hand out.
            if (look < kTuning.looks && ready_.load(std::memory_order_relaxed) == 0) {
                for (int poll = 0; poll < kTuning.polls && ready_.load(std::memory_order_relaxed) == 0;
                     ++poll) {}
                continue;
            }
            bool sleep = false;
            {
                MutexLock lock(*mutex_);
                if (ending_)
                    return;
                std::uint64_t folder = 0;
                if (const std::optional<std::uint64_t> job = Take(folder, SIZE_MAX)) {
                    taken.emplace_back(*job, folder);
                    ++busy_;
                    if (At(*job).job.large)
                        ++onLarge_;
                    std::size_t room =
                        buffer.size() - std::min<std::size_t>(buffer.size(), At(*job).job.record->size);
                    while (batch_ && !At(*job).job.large && taken.size() < kTuning.batchMost) {
                        const std::optional<std::uint64_t> more = Take(folder, room);
                        if (!more)
                            break;
                        taken.emplace_back(*more, folder);
                        room -= At(*more).job.record->size;
                    }
                } else if (look >= kTuning.looks) {
                    ++sleeping_;
                    sleep = true;
                }
            }
            if (!taken.empty())
                break;
            if (sleep) {
                jobReady_->Wait();
                look = -1;
            }
        }
        for (const auto& [number, folder] : taken)
            jobs.push_back(&At(number).job);
        try {
            if (jobs.size() == 1)
                write_(*jobs[0], buffer, piece);
            else
                batch_(jobs.data(), jobs.size(), buffer, piece);
        } catch (...) {
            for (EntryJob* job : jobs)
                job->error = std::current_exception();
        }
        bool wake = false;
        {
            MutexLock lock(*mutex_);
            --busy_;
            if (jobs[0]->large)
                --onLarge_;
            for (const auto& [number, folder] : taken) {
                finished_.push_back(number);
                for (auto run = runs_.begin(); run != runs_.end(); ++run) {
                    if (run->folder == folder && run->writers > 0) {
                        --run->writers;
                        if (run->writers == 0 && run->first == kNone)
                            runs_.erase(run);
                        break;
                    }
                }
                // The caller's thread is woken for the slot it waits for, or once enough are done.
                ++finishedWhileWaiting_;
                wake =
                    wake || (callerWaiting_ && (awaited_ == kNone || number == awaited_ ||
                                                finishedWhileWaiting_ >= slotCount_ / kTuning.wakeCallerPer));
            }
            if (wake)
                callerWaiting_ = false;
        }
        if (wake)
            event_->Post();
    }
}

std::optional<std::uint64_t> WriterPool::Take(std::uint64_t& folder, std::size_t room)
{
    // The oldest run of a folder nobody is writing in; failing that, the one with the fewest
    // writers. Only the first runs are looked at, so that a pick stays cheap.
    Run* best = nullptr;
    std::size_t looked = 0;
    for (Run& run : runs_) {
        if (run.first == kNone)
            continue;
        if (!best || run.writers < best->writers)
            best = &run;
        if (best->writers == 0 || ++looked == kTuning.runsLookedAt)
            break;
    }
    if (!best)
        return std::nullopt;
    const std::uint64_t number = best->first;
    if (room != SIZE_MAX && (At(number).job.large || At(number).job.record->size > room))
        return std::nullopt;
    ready_.fetch_sub(1, std::memory_order_relaxed);
    best->first = At(number).nextInRun;
    if (best->first == kNone)
        best->last = kNone;
    ++best->writers;
    folder = best->folder;
    newestTaken_ = std::max(newestTaken_, number + 1);
    return number;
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
    std::uint32_t pieces = 0;
    {
        MutexLock lock(*mutex_);
        taking_.swap(finished_);
        pieces = pieces_;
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
    while (index_.Meets(job.key))
        WaitForEvent(events, kNone);
    if (beforeWrite && !beforeWrite()) {
        slot.takenIn = true;
        ++tail_;
        TakeBackDone(events);
        return;
    }
    index_.Add(job.key);
    const std::uint64_t number = tail_++;
    const std::uint64_t folder = job.key.Folder();
    bool wake = false;
    {
        MutexLock lock(*mutex_);
        slot.nextInRun = kNone;
        if (!runs_.empty() && runs_.back().folder == folder) {
            Run& run = runs_.back();
            if (run.first == kNone)
                run.first = number;
            else
                At(run.last).nextInRun = number;
            run.last = number;
        } else {
            runs_.push_back(Run{folder, number, number, 0});
        }
        // A sleeping writer is woken only when more jobs wait than the writers awake will soon
        // take (those on a large entry will not): waking one costs this thread more than
        // handing out a small file.
        const std::size_t ready = ready_.fetch_add(1, std::memory_order_relaxed) + 1;
        const std::size_t awake = writers_.size() - sleeping_ - onLarge_;
        wake = sleeping_ > 0 && ready > awake;
        if (wake)
            --sleeping_;
    }
    if (wake)
        jobReady_->Post();
    TakeBackDone(events);
}

void WriterPool::Stop()
{
    MutexLock lock(*mutex_);
    if (stopped_)
        return;
    stopped_ = true;
    cut_ = newestTaken_;
    // Jobs are linked in table order within a run: cut each run at its first job past the cut,
    // and hand the dropped ones back as finished, so that their keys leave the index.
    for (Run& run : runs_) {
        std::uint64_t* link = &run.first;
        std::uint64_t last = kNone;
        while (*link != kNone && *link < cut_) {
            last = *link;
            link = &At(*link).nextInRun;
        }
        for (std::uint64_t dropped = *link; dropped != kNone; dropped = At(dropped).nextInRun) {
            finished_.push_back(dropped);
            ready_.fetch_sub(1, std::memory_order_relaxed);
        }
        *link = kNone;
        run.last = last;
    }
    runs_.erase(std::remove_if(runs_.begin(), runs_.end(),
                               [](const Run& run) { return run.first == kNone && run.writers == 0; }),
                runs_.end());
}

void WriterPool::Drain(const Events& events)
{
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
            if (busy_ == 0 && runs_.empty())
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
