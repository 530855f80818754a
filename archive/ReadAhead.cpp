#include "archive/ReadAhead.h"

#include <algorithm>

namespace qba {

ReadAhead::ReadAhead(const std::vector<DataPiece>& pieces, const std::string& root,
                     std::vector<OpenFunction> opens)
    : pieces_(pieces), root_(root), opens_(std::move(opens))
{}

std::unique_ptr<ReadAhead> ReadAhead::Start(Threads& threads, unsigned readers,
                                            const std::vector<DataPiece>& pieces, const std::string& root,
                                            std::vector<OpenFunction> opens)
{
    if (opens.empty())
        return nullptr;
    if (opens.size() > 1)
        readers = static_cast<unsigned>(opens.size());
    std::unique_ptr<ReadAhead> ahead(new ReadAhead(pieces, root, std::move(opens)));
    ahead->mutex_ = threads.MakeMutex();
    ahead->opening_ = threads.MakeMutex();
    ahead->ready_ = threads.MakeSemaphore();
    if (!ahead->mutex_ || !ahead->opening_ || !ahead->ready_)
        return nullptr;
    for (unsigned r = 0; r < readers; ++r) {
        ahead->room_.push_back(threads.MakeSemaphore());
        if (!ahead->room_.back())
            return nullptr;
    }
    ahead->waitingForRoom_.assign(readers, false);
    ahead->ring_.reset(new unsigned char[kRingBytes]);
    for (unsigned r = 0; r < readers; ++r) {
        ReadAhead* self = ahead.get();
        auto thread = threads.Start([self, r] { self->RunReader(r); });
        if (!thread)
            break; // fewer readers than asked for
        ahead->readers_.push_back(std::move(thread));
    }
    if (ahead->readers_.empty())
        return nullptr;
    return ahead;
}

ReadAhead::~ReadAhead()
{
    {
        MutexLock lock(*mutex_);
        stopping_ = true;
        WakeReaders();
    }
    readers_.clear();
}

void ReadAhead::WakeReaders()
{
    for (std::size_t r = 0; r < waitingForRoom_.size(); ++r) {
        if (waitingForRoom_[r]) {
            waitingForRoom_[r] = false;
            room_[r]->Post();
        }
    }
}

void ReadAhead::RunReader(unsigned reader)
{
    for (;;) {
        Run* run = nullptr;
        {
            MutexLock lock(*mutex_);
            if (stopping_ || failed_ || nextPiece_ == pieces_.size())
                return;
            // Small files together up to kReadMost bytes, a larger one alone. The run stays where
            // it is in runs_ until it is done and written: only the front is ever taken off.
            Run taken;
            taken.first = nextPiece_;
            taken.start = nextStart_;
            std::uint64_t bytes = pieces_[nextPiece_].size;
            std::size_t end = nextPiece_ + 1;
            while (end < pieces_.size() && end - taken.first < kRunPieces &&
                   bytes + pieces_[end].size <= kReadMost)
                bytes += pieces_[end++].size;
            taken.end = end;
            taken.stop = taken.start + bytes;
            taken.ready = taken.start;
            nextPiece_ = end;
            nextStart_ = taken.stop;
            runs_.push_back(std::move(taken));
            run = &runs_.back();
        }
        ReadRun(reader, *run);
    }
}

void ReadAhead::ReadRun(unsigned reader, Run& run)
{
    std::uint64_t at = run.start; // the stream's byte of the piece being read
    std::uint64_t room = 0;       // the ring has room up to here
    // Room for a run of small files is waited for once, for all of them.
    const std::uint64_t together = run.stop - run.start <= kReadMost ? run.stop : 0;
    for (std::size_t p = run.first; p < run.end; ++p) {
        const DataPiece& piece = pieces_[p];
        const auto failed = [&](const std::string& why) {
            Publish(run, at, true, WriteResult{WriteStatus::Failed, root_ + piece.sourcePath, why});
        };
        std::unique_ptr<ReadableFile> source;
        std::string why;
        if (opens_.size() > 1) {
            source = opens_[reader](piece, why);
        } else {
            MutexLock lock(*opening_);
            source = opens_[0](piece, why);
        }
        if (!source)
            return failed(why);
        if (source->Size() != piece.size)
            return failed(kChangedAsRead);
        for (std::uint64_t from = 0; from < piece.size;) {
            const std::uint64_t position = at + from;
            const std::size_t inRing = static_cast<std::size_t>(position % kRingBytes);
            const auto size = static_cast<std::size_t>(
                std::min<std::uint64_t>({piece.size - from, kReadMost, kRingBytes - inRing}));
            if (position + size > room && !WaitForRoom(reader, std::max(position + size, together), room))
                return;
            if (source->ReadAt(from, ring_.get() + inRing, size) != size)
                return failed(kChangedAsRead);
            from += size;
            // A large file is written as it comes; small ones once their run is read.
            if (from < piece.size)
                Publish(run, at + from, false, std::nullopt);
        }
        // A file that grew while it was read would be stored cut short; one written to at the same
        // size, partly old and partly new.
        unsigned char more = 0;
        if (source->ReadAt(piece.size, &more, 1) != 0 || source->StateNow() != source->OpenedState())
            return failed(kChangedAsRead);
        at += piece.size;
    }
    Publish(run, at, true, std::nullopt);
}

void ReadAhead::Publish(Run& run, std::uint64_t ready, bool done, std::optional<WriteResult> failure)
{
    bool wake = false;
    {
        MutexLock lock(*mutex_);
        // A failure part way through a large file leaves what was read of it before: the writer
        // may have written that already, and meets the failure after it.
        run.ready = std::max(run.ready, ready);
        run.done = done;
        if (failure) {
            run.failure = std::move(failure);
            failed_ = true;
        }
        if (writerWaiting_ && WriterMayGo(ReadyNow())) {
            writerWaiting_ = false;
            wake = true;
        }
    }
    if (wake)
        ready_->Post();
}

bool ReadAhead::WaitForRoom(unsigned reader, std::uint64_t end, std::uint64_t& room)
{
    for (;;) {
        {
            MutexLock lock(*mutex_);
            if (stopping_)
                return false;
            room = consumed_ + kRingBytes;
            if (end <= room)
                return true;
            waitingForRoom_[reader] = true;
        }
        // Its own semaphore: a permit meant for this reader cannot go to another.
        room_[reader]->Wait();
    }
}

ReadAhead::Ready ReadAhead::ReadyNow() const
{
    Ready ready;
    ready.end = writerAt_;
    for (const Run& run : runs_) {
        ready.end = run.ready;
        if (!run.done || run.failure) {
            if (run.failure)
                ready.failed = &run;
            ready.last = run.failure.has_value();
            return ready;
        }
    }
    ready.last = nextPiece_ == pieces_.size();
    return ready;
}

bool ReadAhead::WriterMayGo(const Ready& ready) const
{
    if (ready.end == writerAt_)
        return ready.failed != nullptr;
    const std::uint64_t toRingEnd = kRingBytes - writerAt_ % kRingBytes;
    return ready.last || ready.end - writerAt_ >= std::min<std::uint64_t>(kWriteLeast, toRingEnd);
}

ReadAhead::Span ReadAhead::Next()
{
    for (;;) {
        {
            MutexLock lock(*mutex_);
            // Past the runs written whole.
            while (!runs_.empty() && runs_.front().done && !runs_.front().failure &&
                   writerAt_ >= runs_.front().stop)
                runs_.pop_front();
            if (runs_.empty() && nextPiece_ == pieces_.size())
                return {};
            const Ready ready = ReadyNow();
            if (WriterMayGo(ready)) {
                if (ready.end == writerAt_)
                    return {nullptr, 0, ready.failed->failure};
                const std::size_t inRing = static_cast<std::size_t>(writerAt_ % kRingBytes);
                const std::uint64_t end =
                    std::min(ready.end, writerAt_ + std::min(kWriteMost, kRingBytes - inRing));
                return {ring_.get() + inRing, static_cast<std::size_t>(end - writerAt_), std::nullopt};
            }
            writerWaiting_ = true;
        }
        ready_->Wait();
    }
}

void ReadAhead::Consumed(std::size_t size)
{
    MutexLock lock(*mutex_);
    writerAt_ += size;
    consumed_ = writerAt_;
    WakeReaders();
}

} // namespace qba
