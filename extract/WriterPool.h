// Writers that create and fill output files on threads of their own, for the Extractor. The
// caller's thread stays the only one that decides: it walks the table in order, plans each entry,
// makes the folders, gathers the entries to write into batches of consecutive entries and takes
// the results back in table order. A writer takes one batch at a time and writes its entries one
// after the other, through a buffer of its own; or, given a batch function, as many of them at
// once as that buffer holds (io_uring).
//
// What keeps the outcome that of writing one entry after the other: no two entries of a batch
// meet (OutputKey), and a batch is handed out only when none of its entries meets an entry still
// being written, so whatever the file system does with two entries that may touch the same name
// happens in table order; entries that do not meet touch disjoint names, and the order in which
// disjoint names are written changes nothing on disk. The folders are made on the caller's
// thread in table order.
//
// Batches of consecutive entries keep the writers apart: files created in one folder take turns
// on that folder's lock, and entries a batch apart mostly lie in different folders. A batch
// also costs one hand-out, one wake-up and one report where single entries cost one each.
// Writers take the batches in table order; when asked to stop, the batches taken are written
// whole and nothing after them, so that what was written is the table's first entries.
//
// Memory is bounded: a fixed ring of slots (kTuning.slotsPerWriter per writer), the index of the
// keys being written, and one buffer per writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extract/EntryFailure.h"
#include "extract/OutputKey.h"
#include "interfaces/FileSystem.h"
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
    std::string name;       // the name written below the output folder
    std::string where;      // the output path, or what names an entry without one
    OutputKey key;          // set for an entry that is written
    bool write = false;     // false: decided without the disk (failure set or not)
    bool kept = false;      // not written: the output tree kept the file there (OnExisting)
    bool large = false;     // more than one writer buffer: a writer on it is not free soon
    bool abandoned = false; // not started: the run was stopped at once first; not reported
    bool makesFolders = false; // the first entry to need one of its folders
    std::uint32_t delivered = 0;
    std::optional<FailureReason> failure;
    std::string systemText;               // the system's words for a file that could not be created
    std::optional<FileIdentity> identity; // of the file created, where the tree tells it
    std::exception_ptr error;             // what a writer could not handle (memory), raised by the caller
};

// What the writers and the caller's thread trade between planning ahead, batching and waking.
// Chosen with `qba extract -j 8` on bench/'s W1 (20,000 files of 1-8 KiB in 300 folders):
// medians of 9 interleaved rounds at load 2-3 on 15 cores, 0.081 s as they stand. Within 10 %
// (noise): 128 or 512 entries a batch, 16 entries least, 16 looks; worse: 256 slots per
// writer (0.091 s), 64 entries least (0.091 s). Before batches, with single entries handed
// out, the same run took 0.13 s: the writers met in one folder's lock.
struct WriterPoolTuning {
    // Slots of the ring per writer: how far the caller's thread plans ahead of the oldest entry
    // not yet taken back; room for each writer's batch and one more waiting. A slot with its
    // share of the key index takes about 600 bytes.
    std::size_t slotsPerWriter = 512;
    // A batch is handed out once it holds this many entries or bytes of data...
    std::size_t batchMost = 256;
    std::size_t batchBytes = 1 << 20;
    // ...or, while a writer has nothing to do, once it holds this many.
    std::size_t batchLeast = 32;
    // A writer without a batch reads the count of ready batches `polls` times, `looks` times
    // over, before it sleeps: a batch is usually ready soon, and sleeping and waking cost more.
    int looks = 64;
    int polls = 64;
    // The waiting caller's thread is woken for the slot it waits for, or once this share of the
    // slots is done (8: an eighth).
    std::size_t wakeCallerPer = 8;
};

class WriterPool {
public:
    static constexpr WriterPoolTuning kTuning{};

    // What a writer does with a job whose `write` is set: create the file and stream the data
    // through `buffer`, calling `piece` between pieces; it sets `failure` and `delivered`.
    using WriteFunction = std::function<void(EntryJob& job, std::vector<unsigned char>& buffer,
                                             const std::function<void()>& piece)>;

    // What a writer does with several jobs at once, given a batch function: the same for each,
    // their data all through `buffer` (their sizes add up to no more than its size).
    using BatchFunction =
        std::function<void(EntryJob* const* jobs, std::size_t count, std::vector<unsigned char>& buffer,
                           const std::function<void()>& piece)>;

    // Null when not even one writer, the mutex or the semaphores could be had. Without a batch
    // function, a writer writes the jobs of its batch one at a time.
    static std::unique_ptr<WriterPool> Start(Threads& threads, unsigned writers, std::size_t bufferSize,
                                             WriteFunction write, BatchFunction batch = nullptr);
    // Waits for the writers to finish their jobs and end.
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    // The callbacks of the caller's thread while it waits: a job's result in table order, and
    // a piece of a large entry written by some writer.
    struct Events {
        std::function<void(EntryJob&)> done;
        std::function<void()> piece;
    };

    // The next free slot, after waiting for the oldest to be taken back if all are in use.
    EntryJob& NextSlot(const Events& events);
    // Hands the slot from NextSlot out: into the batch being gathered when its `write` is set
    // (after every entry batched or being written that meets its key is done), else straight
    // back as done. `beforeWrite` runs on the caller's thread between the wait and the hand-out,
    // when no entry that meets this one is batched or being written; false from it: the job is
    // not written after all and comes straight back as done.
    void Submit(EntryJob& job, const Events& events, const std::function<bool()>& beforeWrite);
    // Waits until every slot handed out is done and taken back. After Stop, only the slots up to
    // the newest one a writer took are taken back; the others are dropped unseen.
    void Drain(const Events& events);
    // No job not yet taken that is newer than the newest taken will be written.
    void Stop();
    // Waits until no writer is busy and forgets the slots not taken back: for leaving after a
    // failure.
    void Abandon();

private:
    struct Slot {
        EntryJob job;
        std::uint64_t next = 0; // the next job of its batch, or kNone
        bool takenIn = false;   // done, and its key out of the index (caller's thread)
    };
    // Jobs to write, linked in table order: slot numbers first..last, which no other batch's
    // slots lie between.
    struct Batch {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::size_t count = 0;
        std::uint64_t bytes = 0;
    };

    WriterPool(std::size_t slots, unsigned writers);
    Slot& At(std::uint64_t number) { return slots_[number % slotCount_]; }
    void RunWriter(std::vector<unsigned char>& buffer);
    // Writes the jobs of one batch, in table order.
    void WriteBatch(const Batch& batch, std::vector<unsigned char>& buffer, const std::function<void()>& piece,
                    std::vector<EntryJob*>& jobs);
    // Hands the open batch out to the writers (caller's thread), if it holds a job.
    void Seal();
    // One wake-up of the caller's thread: jobs done, or pieces written.
    // `awaited`: the slot whose end wakes it at once (kNone: any); else enough slots done.
    void WaitForEvent(const Events& events, std::uint64_t awaited);
    // Takes in what the writers finished: their keys leave the index; pieces are passed on.
    void TakeInEvents(const Events& events);
    void TakeBackDone(const Events& events);

    static constexpr std::uint64_t kNone = UINT64_MAX;

    std::unique_ptr<Slot[]> slots_; // a ring; slot number n lives at n % slotCount_
    std::size_t slotCount_;
    std::uint64_t head_ = 0; // the oldest slot not taken back
    std::uint64_t tail_ = 0; // the next slot to fill
    // The keys of the jobs handed out or batched and not yet taken in as done. Asking it costs
    // 320 to 380 instructions per entry whatever the number of keys; asking every key in flight
    // instead costs about 12 per key (bench/KeyCheck.cpp under callgrind), and batches keep
    // hundreds in flight.
    OutputKeyIndex index_;
    Batch open_;      // the batch being gathered (caller's thread)
    bool anyOpen_ = false;

    // Under the mutex.
    std::deque<Batch> ready_;             // batches handed out, not yet taken, in table order
    std::vector<std::uint64_t> finished_; // jobs done, not yet taken in by the caller's thread
    std::vector<std::uint64_t> taking_;   // the caller's thread swaps finished_ into this
    std::uint64_t newestTaken_ = 0;       // 1 + the newest slot number a writer took
    std::uint32_t pieces_ = 0;
    bool callerWaiting_ = false;
    std::uint64_t awaited_ = 0;
    std::size_t finishedWhileWaiting_ = 0;
    unsigned sleeping_ = 0; // writers waiting for jobReady_
    bool stopped_ = false;  // written by the caller's thread only
    bool ending_ = false;
    // Read without the mutex (written under it): what a looking writer polls, and whether a
    // writer is without work.
    std::atomic<std::size_t> readyCount_{0};
    std::atomic<unsigned> busy_{0};    // writers with a batch
    std::atomic<unsigned> looking_{0}; // writers looking for a batch, not asleep
    // Counts every change to finished_ and pieces_, so that the caller's thread takes the mutex
    // only when there is something to take in.
    std::atomic<std::uint64_t> events_{0};

    // The caller's thread only.
    std::uint32_t piecesSeen_ = 0;
    std::uint64_t eventsSeen_ = 0;
    std::uint64_t cut_ = 0; // after Stop: the first slot number that is dropped
    WriteFunction write_;
    BatchFunction batch_;
    std::unique_ptr<Mutex> mutex_;
    std::unique_ptr<Semaphore> jobReady_;
    std::unique_ptr<Semaphore> event_;
    std::vector<std::unique_ptr<Thread>> writers_;
};

} // namespace qba
