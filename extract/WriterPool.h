// Writers that create and fill output files on threads of their own, for the Extractor. The
// caller's thread stays the only one that decides: it walks the table in order, hands out one
// entry at a time, makes the folders, and takes the results back in table order. A writer only
// creates one file and streams its data, through a buffer of its own.
//
// What keeps the outcome that of writing one entry after the other: an entry is handed out only
// when no entry still being written meets it (OutputKey), so whatever the file system does with
// two entries that may touch the same name happens in table order; entries that do not meet
// touch disjoint names, and the order in which disjoint names are written changes nothing on
// disk. Memory is bounded: a fixed ring of slots (a few per writer) and one buffer per writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extract/EntryFailure.h"
#include "extract/OutputKey.h"
#include "interfaces/Threads.h"

namespace qba {

class ArchiveReader;
struct EntryRecord;

// One entry on its way: filled by the caller's thread, written by a writer, read back by the
// caller's thread once it is done. The sequential run uses one the same way, without a writer.
struct EntryJob {
    ArchiveReader* reader = nullptr;
    std::uint32_t index = 0; // in the table
    const EntryRecord* record = nullptr;
    std::string name;    // the name written below the output folder
    std::string where;   // the output path, or what names an entry without one
    OutputKey key;       // set for an entry that is written
    bool write = false;  // false: decided without the disk (failure set or not)
    std::uint32_t delivered = 0;
    std::optional<FailureReason> failure;
    std::string systemText;   // the system's words for a file that could not be created
    std::exception_ptr error; // what a writer could not handle (memory), raised by the caller
    std::atomic<bool> done{false};
};

class WriterPool {
public:
    // What a writer does with a slot whose `write` is set: create the file and stream the data
    // through `buffer`, calling `piece` between pieces; it sets `failure` and `delivered`.
    using WriteFunction =
        std::function<void(EntryJob& job, std::vector<unsigned char>& buffer, const std::function<void()>& piece)>;

    // Null when not even one writer or the semaphores could be had.
    static std::unique_ptr<WriterPool> Start(Threads& threads, unsigned writers, std::size_t bufferSize,
                                             WriteFunction write);
    // Waits for the writers to finish their slots and end.
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    // The callbacks of the caller's thread while it waits: a slot's result in table order, and
    // a piece of a large entry written by some writer.
    struct Events {
        std::function<void(EntryJob&)> done;
        std::function<void()> piece;
    };

    // The next free slot, after waiting for the oldest to be taken back if all are in use.
    EntryJob& NextSlot(const Events& events);
    // Hands the slot from NextSlot out: to a writer when its `write` is set (after every entry
    // still being written that meets its key is done), else straight back as done.
    // `beforeWrite` runs on the caller's thread between the wait and the hand-out.
    void Submit(EntryJob& job, const Events& events, const std::function<void()>& beforeWrite);
    // Takes back every slot that is done, in order, without waiting.
    void TakeBackDone(const Events& events);
    // Waits until every slot handed out is done and taken back.
    void Drain(const Events& events);
    // Waits until no writer is busy and forgets the slots not taken back: for leaving after a
    // failure.
    void Abandon();

private:
    WriterPool(std::size_t slots, unsigned writers);
    void RunWriter(std::vector<unsigned char>& buffer);
    // One wake-up of the caller's thread: a slot done or a piece written.
    void WaitForEvent(const Events& events);
    bool MeetsBusy(const EntryJob& slot) const;

    static constexpr std::uint64_t kStop = UINT64_MAX;

    std::unique_ptr<EntryJob[]> slots_; // a ring; slot number n lives at n % slotCount_
    std::size_t slotCount_;
    std::uint64_t head_ = 0; // the oldest slot not taken back
    std::uint64_t tail_ = 0; // the next slot to fill
    // The jobs for the writers: slot numbers in the order handed out, in a ring as long as the
    // slots' (there are never more jobs than slots in use).
    std::unique_ptr<std::uint64_t[]> jobs_;
    std::uint64_t jobsHandedOut_ = 0;
    std::atomic<std::uint64_t> jobsTaken_{0};
    std::atomic<std::uint32_t> pieces_{0};
    std::uint32_t piecesSeen_ = 0;
    WriteFunction write_;
    std::unique_ptr<Semaphore> jobReady_;
    std::unique_ptr<Semaphore> event_;
    std::vector<std::unique_ptr<Thread>> writers_;
};

} // namespace qba
