// Writers that create and fill output files on threads of their own, for the Extractor. The
// caller's thread stays the only one that decides: it walks the table in order, hands out one
// entry at a time, makes the folders, and takes the results back in table order. A writer only
// creates one file and streams its data, through a buffer of its own; or, given a batch function,
// takes as many small entries as that buffer holds and creates them together (io_uring).
//
// What keeps the outcome that of writing one entry after the other: an entry is handed out only
// when no entry still being written meets it (OutputKey), so whatever the file system does with
// two entries that may touch the same name happens in table order; entries that do not meet
// touch disjoint names, and the order in which disjoint names are written changes nothing on
// disk. The folders are made on the caller's thread in table order.
//
// Writers may take handed-out entries out of order: each prefers the oldest entry of a folder in
// which no other writer is creating a file, since file creation in one folder takes turns on
// that folder's lock. When asked to stop, the writers still write every entry older than the
// newest one taken, and nothing after it, so that what was written is the table's first entries.
//
// Memory is bounded: a fixed ring of slots (kTuning.slotsPerWriter per writer), the index of the keys
// being written, and one buffer per writer.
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
    std::uint32_t delivered = 0;
    std::optional<FailureReason> failure;
    std::string systemText;               // the system's words for a file that could not be created
    std::optional<FileIdentity> identity; // of the file created, where the tree tells it
    std::exception_ptr error;             // what a writer could not handle (memory), raised by the caller
};

// What the writers and the caller's thread trade between planning ahead, looking and waking.
// Chosen with `qba extract -j 8` on bench/'s W1 (20,000 files of 1-8 KiB): wall-time medians of
// interleaved runs in three sessions (9, 21 and 31 rounds; figures below in that order) on a
// 15-core machine that other builds kept busy (load 10-19), where a difference of some 10% is
// noise; a value stayed as it was unless another was better in more than one session.
struct WriterPoolTuning {
    // Slots of the ring per writer: how far the caller's thread plans ahead of the oldest entry
    // not yet taken back. 16: 0.190 s; 64: 0.164, 0.153, 0.193 s; 128: 0.137, 0.165 s; 256:
    // 0.141, 0.134, 0.189 s. A slot with its share of the key index takes about 600 bytes.
    std::size_t slotsPerWriter = 128;
    // A writer without a job reads the count of ready jobs `polls` times, `looks` times over,
    // before it sleeps: waking a sleeping thread costs more than writing a small file. 0 looks
    // (sleep at once): 0.177 s; 16: 0.156 s; 64: 0.164, 0.153 s; 256: 0.132, 0.150 s; 1024: 0.164 s.
    int looks = 64;
    int polls = 64;
    // Runs of folders a looking writer looks at for one that no writer is creating files in;
    // past them it takes the one with the fewest. 1: 0.170 s; 8: 0.207, 0.141 s; 64: 0.164, 0.153 s.
    std::size_t runsLookedAt = 64;
    // The waiting caller's thread is woken for the slot it waits for, or once this share of the
    // slots is done (8: an eighth). 1 (only for its slot): 0.167 s; 8: 0.164, 0.153 s; 64: 0.190,
    // 0.151 s; every slot done: 0.187 s.
    std::size_t wakeCallerPer = 8;
    // The most jobs a writer takes at once when it writes in batches.
    std::size_t batchMost = 256;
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
    // function, a writer takes one job at a time.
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
    // Hands the slot from NextSlot out: to a writer when its `write` is set (after every entry
    // still being written that meets its key is done), else straight back as done.
    // `beforeWrite` runs on the caller's thread between the wait and the hand-out, when no entry
    // that meets this one is being written; false from it: the job is not written after all and
    // comes straight back as done.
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
        std::uint64_t nextInRun = 0; // the next job of its run, or kNone (under the mutex)
        bool takenIn = false;        // done, and its key out of the index (caller's thread)
    };
    // Jobs handed out and not yet taken, of one folder, in table order.
    struct Run {
        std::uint64_t folder = 0;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        unsigned writers = 0; // writers creating a file of this folder now
    };

    WriterPool(std::size_t slots, unsigned writers);
    Slot& At(std::uint64_t number) { return slots_[number % slotCount_]; }
    void RunWriter(std::vector<unsigned char>& buffer);
    // Under the mutex: the job a writer takes next, or nothing; with a `room` other than
    // SIZE_MAX, only a job of no more bytes that is not large.
    std::optional<std::uint64_t> Take(std::uint64_t& folder, std::size_t room);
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
    // The keys of the jobs handed out and not yet taken in as done. Asking it costs 320 to 380
    // instructions per entry whatever the number of keys; asking every key in flight instead
    // costs about 12 per key: 190 at 16 keys, 1,140 at 95, 6,070 at 512, 44,100 at 4,096
    // (bench/KeyCheck.cpp under callgrind). W1 has 28 keys in flight on average with -j 8 and 95
    // with -j 2, and up to 250 and 740 with -j 8 and -j 16: the index pays from about 30 keys on
    // and bounds the worst case.
    OutputKeyIndex index_;

    // Under the mutex.
    std::deque<Run> runs_;
    std::vector<std::uint64_t> finished_; // jobs done, not yet taken in by the caller's thread
    std::vector<std::uint64_t> taking_;   // the caller's thread swaps finished_ into this
    std::uint64_t newestTaken_ = 0;       // 1 + the newest slot number a writer took
    std::uint32_t pieces_ = 0;
    bool callerWaiting_ = false;
    std::uint64_t awaited_ = 0;
    std::size_t finishedWhileWaiting_ = 0;
    unsigned sleeping_ = 0; // writers waiting for jobReady_
    unsigned onLarge_ = 0;  // writers on a job marked large
    bool stopped_ = false;  // written by the caller's thread only
    bool ending_ = false;
    unsigned busy_ = 0;                 // writers with a job
    std::atomic<std::size_t> ready_{0}; // jobs in the runs: what a looking writer polls

    // The caller's thread only.
    std::uint32_t piecesSeen_ = 0;
    std::uint64_t cut_ = 0; // after Stop: the first slot number that is dropped
    WriteFunction write_;
    BatchFunction batch_;
    std::unique_ptr<Mutex> mutex_;
    std::unique_ptr<Semaphore> jobReady_;
    std::unique_ptr<Semaphore> event_;
    std::vector<std::unique_ptr<Thread>> writers_;
};

} // namespace qba
