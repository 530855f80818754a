// Reading ahead of the archive writer: a few threads open and read the pieces' files (none of
// them from an original archive) in the archive's data order into one ring of bytes, which the
// writer writes from as the data come in, so that the opening and reading of many small files
// costs the writer no time of its own and the writes stay large. Memory is the ring's, whatever
// the sizes of the files.
//
// The outcome is the sequential copy's: the writer takes the data strictly in order and meets
// a piece's failure (a file that cannot be opened, or that changed as it was read) exactly where
// the sequential copy would, with the same words; whatever was read ahead past it is dropped.
// Each reader opens files through piece files of its own where there are such (PieceFiles::
// ForAnotherThread), else the readers take turns to open; the reads, the checks of size and the
// closes run on the readers at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveWriter.h"
#include "interfaces/Threads.h"

namespace qba {

class ReadAhead {
public:
    // The ring's bytes, and how much a reader reads at once.
    static constexpr std::size_t kRingBytes = 2u << 20;
    static constexpr std::size_t kReadMost = 256u << 10;
    // The most the writer writes at once.
    static constexpr std::size_t kWriteMost = 1u << 20;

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
    // Small, for there is one per piece; a failure's words are kept apart (failures_).
    struct PieceState {
        std::uint64_t read = 0; // bytes read so far
        bool done = false;      // read whole and checked, or failed
        bool failed = false;
    };

    ReadAhead(const std::vector<DataPiece>& pieces, const std::string& root, std::vector<OpenFunction> opens);
    void RunReader(unsigned reader);
    // Reads piece `p` into the ring; under no lock.
    void ReadPiece(unsigned reader, std::size_t p);
    // Waits, under no lock, until the ring has room for the stream's bytes up to `end`.
    bool WaitForRoom(unsigned reader, std::uint64_t end);
    // Under the lock: wakes every reader waiting for room.
    void WakeReaders();
    void WakeWriter();

    const std::vector<DataPiece>& pieces_;
    std::string root_;
    std::vector<OpenFunction> opens_;
    std::vector<std::uint64_t> start_; // each piece's first byte in the stream of all the data
    std::unique_ptr<unsigned char[]> ring_;

    std::unique_ptr<Mutex> mutex_;   // the state below
    std::unique_ptr<Mutex> opening_; // one open at a time, where the readers share one open function
    std::vector<std::unique_ptr<Semaphore>> room_; // each reader's, to wait for room on
    std::unique_ptr<Semaphore> ready_;             // the writer waiting for data
    std::vector<PieceState> state_;
    std::map<std::size_t, WriteResult> failures_; // by piece
    std::size_t nextPiece_ = 0;        // the next piece a reader takes
    std::uint64_t consumed_ = 0;       // stream bytes written by the writer: their room is free
    std::vector<bool> waitingForRoom_; // per reader
    bool writerWaiting_ = false;
    bool stopping_ = false;

    // The writer's own.
    std::size_t writerPiece_ = 0;
    std::uint64_t writerAt_ = 0;

    std::vector<std::unique_ptr<Thread>> readers_;
};

} // namespace qba
