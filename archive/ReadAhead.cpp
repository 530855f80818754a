#include "archive/ReadAhead.h"

#include <algorithm>

namespace qba {

ReadAhead::ReadAhead(const std::vector<DataPiece>& pieces, const std::string& root,
                     std::vector<OpenFunction> opens)
    : pieces_(pieces), root_(root), opens_(std::move(opens)), state_(pieces.size())
{
    start_.reserve(pieces.size());
    std::uint64_t at = 0;
    for (const DataPiece& piece : pieces) {
        start_.push_back(at);
        at += piece.size;
    }
}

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
        std::size_t p = 0;
        {
            MutexLock lock(*mutex_);
            if (stopping_ || nextPiece_ == pieces_.size())
                return;
            p = nextPiece_++;
        }
        ReadPiece(reader, p);
    }
}

void ReadAhead::ReadPiece(unsigned reader, std::size_t p)
{
    const DataPiece& piece = pieces_[p];
    const auto failed = [&](const std::string& why) {
        return WriteResult{WriteStatus::Failed, root_ + piece.sourcePath, why};
    };
    std::unique_ptr<ReadableFile> source;
    std::optional<WriteResult> failure;
    std::string why;
    if (opens_.size() > 1) {
        source = opens_[reader](piece, why);
    } else {
        MutexLock lock(*opening_);
        source = opens_[0](piece, why);
    }
    if (!source)
        failure = failed(why);
    else if (source->Size() != piece.size)
        failure = failed(kChangedAsRead);
    for (std::uint64_t from = 0; !failure && from < piece.size;) {
        const std::uint64_t at = start_[p] + from;
        const std::size_t inRing = static_cast<std::size_t>(at % kRingBytes);
        const auto size = static_cast<std::size_t>(
            std::min<std::uint64_t>({piece.size - from, kReadMost, kRingBytes - inRing}));
        if (!WaitForRoom(reader, at + size))
            return;
        if (source->ReadAt(from, ring_.get() + inRing, size) != size) {
            failure = failed(kChangedAsRead);
            break;
        }
        from += size;
        {
            MutexLock lock(*mutex_);
            state_[p].read = from;
        }
        WakeWriter();
    }
    // A file that grew while it was read would be stored cut short.
    unsigned char more = 0;
    if (!failure && source->ReadAt(piece.size, &more, 1) != 0)
        failure = failed(kChangedAsRead);
    source.reset();
    {
        MutexLock lock(*mutex_);
        state_[p].done = true;
        if (failure) {
            state_[p].failed = true;
            failures_.emplace(p, std::move(*failure));
        }
    }
    WakeWriter();
}

bool ReadAhead::WaitForRoom(unsigned reader, std::uint64_t end)
{
    for (;;) {
        {
            MutexLock lock(*mutex_);
            if (stopping_)
                return false;
            if (end <= consumed_ + kRingBytes)
                return true;
            waitingForRoom_[reader] = true;
        }
        // Its own semaphore: a permit meant for this reader cannot go to another.
        room_[reader]->Wait();
    }
}

void ReadAhead::WakeWriter()
{
    bool wake = false;
    {
        MutexLock lock(*mutex_);
        wake = writerWaiting_;
        writerWaiting_ = false;
    }
    if (wake)
        ready_->Post();
}

ReadAhead::Span ReadAhead::Next()
{
    for (;;) {
        {
            MutexLock lock(*mutex_);
            // Past the pieces written whole.
            while (writerPiece_ < pieces_.size() && state_[writerPiece_].done && !state_[writerPiece_].failed &&
                   writerAt_ >= start_[writerPiece_] + pieces_[writerPiece_].size)
                ++writerPiece_;
            if (writerPiece_ == pieces_.size())
                return {};
            const PieceState& current = state_[writerPiece_];
            if (current.failed)
                return {nullptr, 0, failures_.at(writerPiece_)};
            if (writerAt_ < start_[writerPiece_] + current.read) {
                // What is read from here on, through the pieces read whole after this one, within
                // the ring's end and kWriteMost.
                const std::size_t inRing = static_cast<std::size_t>(writerAt_ % kRingBytes);
                const std::uint64_t limit = writerAt_ + std::min(kWriteMost, kRingBytes - inRing);
                std::uint64_t end = start_[writerPiece_] + current.read;
                for (std::size_t q = writerPiece_; end < limit && state_[q].done && !state_[q].failed &&
                                                   q + 1 < pieces_.size() && !state_[q + 1].failed;
                     ++q)
                    end = start_[q + 1] + state_[q + 1].read;
                end = std::min(end, limit);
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
