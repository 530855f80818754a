// Reading ahead of the archive writer: a few threads open and read the pieces' files (none of
// them from an original archive) in the archive's data order into one ring of bytes, which the
// writer writes from as the data come in, so that the opening and reading of many small files
// costs the writer no time of its own and the writes stay large. Memory is the ring's, whatever
// the sizes and the number of the files.
//
// Each reader takes a run of consecutive pieces at a time (small files up to kReadMost bytes
// together, or one larger file, read kReadMost at a time), so that the threads meet once per run
// rather than per file; the writer waits for kWriteLeast bytes in a row, or the end of the data.
//
// The outcome is the sequential copy's: the writer takes the data strictly in order and meets
// a piece's failure (a file that cannot be opened, or that changed as it was read) exactly where
// the sequential copy would, with the same words; whatever was read ahead past it is dropped.
// Each reader opens files through piece files of its own where there are such (PieceFiles::
// ForAnotherThread), else the readers take turns to open; the reads, the checks of size and the
// closes run on the readers at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveWriter.h"
#include "interfaces/Threads.h"

namespace qba {

class ReadAhead {
public:
    // The ring's bytes, and how much a reader reads at once (and takes in one run of small files).
    static constexpr std::size_t kRingBytes = 2u << 20;
    static constexpr std::size_t kReadMost = 256u << 10;
    static constexpr std::size_t kRunPieces = 256;
    // The least and the most the writer writes at once (less only where the data end or fail).
    static constexpr std::size_t kWriteLeast = 256u << 10;
    static constexpr std::size_t kWriteMost = 1u << 20;
    static_assert(kWriteLeast + kReadMost <= kRingBytes, "a reader that the writer waits for has room");

    // A piece's file, as the writer opens it; null with `why` set when it cannot.
    using OpenFunction =
        std::function<std::unique_ptr<ReadableFile>(const DataPiece& piece, std::string& why)>;

    // One reader per open function, each opening through its own; or, given one open function
    // for several readers, they take turns to open. Null when no thread, mutex or semaphore could
    // be had: the caller copies without reading ahead.
    // `root`: what the pieces' paths are below, for the failures' words.
    static std::unique_ptr<ReadAhead> Start(Threads& threads, unsigned readers,
                                            const std::vector<DataPiece>& pieces, const std::string& root,
                                            std::vector<OpenFunction> opens);
    // Stops the readers and waits for them.
    ~ReadAhead();

    // The next bytes in data order: waits until some are read and gives as many as lie together
    // in the ring (at most kWriteMost); then Consumed(size) once they are written. At the end of
    // the data: size 0 and no failure. At a piece that failed: its failure.
    struct Span {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        std::optional<WriteResult> failure;
    };
    Span Next();
    void Consumed(std::size_t size);

private:
    // Pieces [first, end) taken by one reader: the stream's bytes [start, stop), of which those
    // before `ready` are read. A failure lies at `ready`: in the piece that failed, after what was
    // read of it.
    struct Run {
        std::size_t first = 0;
        std::size_t end = 0;
        std::uint64_t start = 0;
        std::uint64_t stop = 0;
        std::uint64_t ready = 0;
        bool done = false;
        std::optional<WriteResult> failure;
    };
    // What the writer may write now, under the lock: the stream's bytes from writerAt_ up to
    // `end` are read; `last` when nothing more comes after them (the data end, or fail, there).
    struct Ready {
        std::uint64_t end = 0;
        bool last = false;
        const Run* failed = nullptr;
    };

    ReadAhead(const std::vector<DataPiece>& pieces, const std::string& root, std::vector<OpenFunction> opens);
    void RunReader(unsigned reader);
    // Reads the run's pieces into the ring; under no lock.
    void ReadRun(unsigned reader, Run& run);
    // Under the lock: marks the run read up to `ready` (done: whole, or up to its failure) and
    // wakes the writer if it can go on now.
    void Publish(Run& run, std::uint64_t ready, bool done, std::optional<WriteResult> failure);
    // Waits, under no lock, until the ring has room for the stream's bytes up to `end`; false
    // when the readers are stopped. `room` then holds how far there is room.
    bool WaitForRoom(unsigned reader, std::uint64_t end, std::uint64_t& room);
    // Under the lock.
    Ready ReadyNow() const;
    bool WriterMayGo(const Ready& ready) const;
    void WakeReaders();

    const std::vector<DataPiece>& pieces_;
    std::string root_;
    std::vector<OpenFunction> opens_;
    std::unique_ptr<unsigned char[]> ring_;

    std::unique_ptr<Mutex> mutex_;   // the state below
    std::unique_ptr<Mutex> opening_; // one open at a time, where the readers share one open function
    std::vector<std::unique_ptr<Semaphore>> room_; // each reader's, to wait for room on
    std::unique_ptr<Semaphore> ready_;             // the writer waiting for data
    std::deque<Run> runs_;                         // taken, in data order, from the first not yet written
    std::size_t nextPiece_ = 0;                    // the next piece a reader takes
    std::uint64_t nextStart_ = 0;                  // its first byte in the stream of all the data
    bool failed_ = false;                          // a run has failed: no more are taken
    std::uint64_t consumed_ = 0;                   // stream bytes written by the writer: their room is free
    std::vector<bool> waitingForRoom_;             // per reader
    bool writerWaiting_ = false;
    bool stopping_ = false;
    std::uint64_t writerAt_ = 0; // the writer's next stream byte

    std::vector<std::unique_ptr<Thread>> readers_;
};

} // namespace qba
