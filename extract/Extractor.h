// Extraction of one archive into its output folder, shared by the window's batch run and the
// command line. Entries are streamed through one buffer that lives as long as the Extractor (with
// several writers, one each, sharing its size down to a floor), so memory does not grow with an
// entry's size; the entry being written always completes before a
// request to stop takes effect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveRefusal.h"
#include "extract/ArchivePlan.h"
#include "extract/EntryFailure.h"
#include "paths/OutputPaths.h"
#include "interfaces/FileSystem.h"
#include "interfaces/Threads.h"

namespace qba {

class ArchiveReader;
struct EntryJob;
struct EntryRecord;

enum class ArchiveStatus {
    Extracted,    // opened and read; its entries were attempted (see the failures)
    CannotOpen,   // the file could not be opened
    NotSupported, // the reader refused it: see the refusal
};

struct ArchiveResult {
    ArchiveStatus status = ArchiveStatus::Extracted;
    std::optional<ArchiveRefusal> refusal; // why and where, when NotSupported
    std::uint32_t entryCount = 0;          // N
    std::uint32_t attempted = 0;           // entries the loop reached and selected
    std::uint32_t kept = 0;                // entries not written: the output tree kept what was there
    std::uint64_t bytesDelivered = 0;
    // Attempted entries that could not be extracted whole.
    std::uint64_t failed = 0;
    // The first of them (at most kSummaryLines), in table order; every one is also handed to
    // ExtractProgress::EntryFailed as it happens. An entry without a name is named
    // "<archive path>, entry <1-based number in the table>".
    std::vector<EntryFailure> failures;
    std::string openError; // the system's words, when CannotOpen
    // The destination ran out of room: the entry that met it failed, no entry after it was
    // begun (with several writers, those being written finished or failed on their own), and
    // these selected entries were not attempted.
    bool noRoom = false;
    std::uint64_t notWritten = 0;
};

// What the caller sees of the work and how it can stop it.
class ExtractProgress {
public:
    virtual ~ExtractProgress() = default;
    // Asked before each entry; false ends the archive's entry loop.
    virtual bool KeepGoing() = 0;
    // After each attempted entry, written or failed: its 0-based index, the archive's count and
    // the bytes of its data that the archive holds.
    virtual void EntryDone(std::uint32_t index, std::uint32_t count, std::uint32_t delivered) = 0;
    // Between pieces of a large entry, once per buffer's worth (the Extractor's buffer size)
    // written; a window may pump its messages here.
    virtual void BetweenPieces() {}
    // Asked between pieces: true stops at once, and the part of the entry written so far is
    // deleted (the entry fails as Interrupted). With several writers (Extractor::UseWriters)
    // it is asked on the writers' threads, so it may only read what is safe to read from any
    // thread (a flag a signal handler sets); every other call comes on the caller's thread.
    virtual bool StopNow() { return false; }
    // Each entry that could not be extracted whole, when it happens, before its EntryDone.
    virtual void EntryFailed(const EntryFailure& failure) { (void)failure; }
    // An entry written whole to `path`, before its EntryDone; `identity` is the file's where the
    // destination can reach one file by several names (WritableFile::Identity).
    virtual void EntryWritten(std::uint32_t /*index*/, const std::string& /*path*/,
                              const std::optional<FileIdentity>& /*identity*/)
    {}
    // An entry not written because the file at `path` is kept; no EntryDone follows.
    virtual void EntryKept(std::uint32_t /*index*/, const std::string& /*path*/) {}
};

struct ExtractOptions {
    // Maps a stored name to the name written under the output folder; nothing when it cannot
    // be converted. Unset: names are used unchanged.
    std::function<std::optional<std::string>(const std::string&)> convertName;
    // Whether an entry is wanted, by the name it would be written under (after convertName; the
    // stored name when that gives nothing). Unset: every entry. Entries not wanted are skipped
    // silently and are not attempted; an entry without a name is always attempted and reported.
    std::function<bool(const std::string&)> select;
    // What happens to a file already at an entry's output path, decided by the output tree as it
    // creates the file (OnExisting); for KeepNewer the archive's time is that of the open archive.
    OnExisting existing = OnExisting::Replace;
    // Plans instead of extracting: each entry's file is created in the output tree as extraction
    // creates it, but no data is read or written; the bytes delivered are those the archive
    // holds, and data past its end fails as DataPastEnd, as when extracted. Meant for a tree of
    // the caller's own (FileSystem::OpenOutputTree) that only records what would be where.
    bool withoutData = false;
};

class Extractor {
public:
    explicit Extractor(FileSystem& fileSystem, std::size_t bufferSize = 1 << 20);
    ~Extractor();

    // From now on `count` threads write the entries' files (1, the default: the caller's
    // thread alone). The outcome is the same whatever the count: the same files, failures and
    // progress calls in the same order, all on the caller's thread. Each writer has a buffer of
    // its own and takes batches of consecutive entries in table order; an entry that the plan
    // says may meet an earlier one waits until that one is done. The file system must allow the
    // output tree's Create, writes and an open archive's reads from several threads at once.
    void UseWriters(Threads& threads, unsigned count);

    // With several writers: from now on they create small files many at a time through the
    // output tree's CreateNew (io_uring), where the tree can; the outcome stays the same. A tree
    // that cannot (no liburing, or the system refuses rings) leaves the writers as they are.
    void CreateInBatches(bool on) { batches_ = on; }

    // Extracts the archive's entries in table order into `outputFolder` (the per-archive folder,
    // ending in its separator), asking progress.KeepGoing() before each. The archive is closed
    // before this returns.
    ArchiveResult ExtractArchive(const std::string& archivePath, const std::string& outputFolder,
                                 ExtractProgress& progress, const ExtractOptions& options = {});

private:
    // What the plan decided for the entry: its name, output path and refusal. False for an
    // entry not wanted.
    bool PlanEntry(EntryJob& job, const std::string& archivePath);
    // Creates the entry's file through the archive's output tree and streams its data through
    // `buffer`; sets the failure, if any, or that the file there is kept, and the bytes really read. A file that could not be written whole is deleted; one whose
    // data runs past the archive's end is kept. Runs on any thread.
    void WriteEntry(EntryJob& job, std::vector<unsigned char>& buffer,
                    const std::function<void()>& betweenPieces, ExtractProgress& progress);
    // Several small entries that meet none of each other, created and written together through
    // the tree's CreateNew, their data read with as few reads as lie back to back; the entries
    // it leaves go through WriteEntry one by one. Runs on a writer.
    void WriteBatch(EntryJob* const* jobs, std::size_t count, std::vector<unsigned char>& buffer,
                    const std::function<void()>& betweenPieces, ExtractProgress& progress);
    // An entry's result (or that its file was kept), in table order.
    static void TakeResult(const EntryJob& job, std::uint32_t count, ArchiveResult& result,
                           ExtractProgress& progress);
    void ExtractInOrder(ArchiveReader& reader, const std::string& archivePath, ExtractProgress& progress,
                        ArchiveResult& result);
    // False when the system gave no thread or semaphore: nothing was done, the caller's thread
    // extracts the archive then.
    bool ExtractInParallel(ArchiveReader& reader, const std::string& archivePath, ExtractProgress& progress,
                           ArchiveResult& result);
    struct Writers;

    FileSystem& fileSystem_;
    std::size_t bufferSize_;
    std::vector<unsigned char> buffer_;            // the sequential run's, made when it first runs
    std::unique_ptr<OutputTree> tree_;             // the current archive's
    ArchivePlan plan_;                             // the current archive's
    Threads* threads_ = nullptr;
    unsigned writers_ = 1;
    bool batches_ = false;         // CreateInBatches
    bool withoutData_ = false;     // the current archive's ExtractOptions::withoutData
    std::atomic<bool> noRoom_{false}; // a write met a full destination: begin no more entries
};

} // namespace qba
