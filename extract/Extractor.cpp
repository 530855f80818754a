#include "extract/Extractor.h"

#include <algorithm>

#include "archive/ArchiveReader.h"
#include "extract/EntryJob.h"

namespace qba {

Extractor::Extractor(FileSystem& fileSystem, std::size_t bufferSize)
    : fileSystem_(fileSystem), bufferSize_(std::max<std::size_t>(bufferSize, 1))
{}

Extractor::~Extractor() = default;

void Extractor::UseWriters(Threads& threads, unsigned count)
{
    threads_ = &threads;
    writers_ = std::max(count, 1u);
}

ArchiveResult Extractor::ExtractArchive(const std::string& archivePath, const std::string& outputFolder,
                                        ExtractProgress& progress, const ExtractOptions& options)
{
    ArchiveResult result;
    ArchiveReader reader(fileSystem_);
    if (!reader.Open(archivePath)) {
        result.status = ArchiveStatus::CannotOpen;
        result.openError = reader.OpenProblem().empty() ? fileSystem_.LastErrorText() : reader.OpenProblem();
        return result;
    }
    if (!reader.ReadHeader() || !reader.ReadNames() || !reader.ReadEntryTable()) {
        result.status = ArchiveStatus::NotSupported;
        result.refusal = reader.Refusal();
        reader.Close();
        return result;
    }

    OutputTreeRules rules;
    rules.archive = reader.Identity();
    rules.existing = options.existing;
    rules.archiveTime = reader.ModifiedTime();
    PlanRules planRules;
    planRules.outputFolder = outputFolder;
    planRules.convertName = options.convertName;
    planRules.select = options.select;
    plan_ = PlanArchive(reader, planRules, fileSystem_);
    tree_ = fileSystem_.OpenOutputTree(outputFolder, rules);
    withoutData_ = options.withoutData;
    result.entryCount = static_cast<std::uint32_t>(reader.Records().size());
    noRoom_.store(false, std::memory_order_relaxed);
    bool parallel = false;
    if (writers_ > 1 && result.entryCount > 1 && threads_)
        parallel = ExtractInParallel(reader, archivePath, progress, result);
    if (!parallel)
        ExtractInOrder(reader, archivePath, progress, result);
    if (noRoom_.load(std::memory_order_relaxed)) {
        result.noRoom = true;
        result.notWritten = plan_.selected - result.attempted - result.kept;
    }
    tree_.reset();
    plan_ = {};
    reader.Close();
    return result;
}

void Extractor::ExtractInOrder(ArchiveReader& reader, const std::string& archivePath,
                               ExtractProgress& progress, ArchiveResult& result)
{
    const std::function<void()> betweenPieces = [&progress] { progress.BetweenPieces(); };
    buffer_.resize(bufferSize_);
    EntryJob job;
    job.reader = &reader;
    for (std::uint32_t j = 0; j < result.entryCount; ++j) {
        if (!progress.KeepGoing())
            break;
        job.index = j;
        if (!PlanEntry(job, archivePath))
            continue;
        if (job.write)
            WriteEntry(job, buffer_, betweenPieces, progress);
        TakeResult(job, result.entryCount, result, progress);
        if (noRoom_.load(std::memory_order_relaxed))
            break;
    }
}

namespace {

// Entries per batch: the writers take this many consecutive entries at a time, so that they
// seldom meet in one folder's lock. The bound's own choice (bench/EngineVariants.cpp threads:N
// deals batches of 256); see the changelog's figures of bench/run.sh for W1 and W1S.
constexpr std::uint32_t kBatchEntries = 256;
// Batches taken but not yet reported, per writer: enough that a writer finds the next batch free
// while the caller's thread reports the one before; memory is this many batches of EntryJobs.
constexpr unsigned kBatchesPerWriter = 2;

} // namespace

// The writers of one archive. Each takes the next batch of consecutive entries from one counter,
// in table order, makes the folders that its entries are the first to need (in table order, under
// the lock under which it took the batch), and writes them one after the other; an entry that the
// plan says meets an earlier one waits until every entry up to that one is done. The caller's
// thread reports the batches in table order as they are done. A stop (KeepGoing false) lets the
// batches already taken be written whole, and nothing after them.
struct Extractor::Writers {
    struct Batch {
        std::uint32_t index = 0; // the batch's number
        std::uint32_t end = 0;   // one past its last entry
        bool done = false;
        std::vector<EntryJob> jobs;
    };

    std::unique_ptr<Mutex> mutex;
    std::unique_ptr<Semaphore> room;  // a permit per free batch slot
    std::unique_ptr<Semaphore> event; // a batch done or a piece written
    std::vector<std::unique_ptr<Semaphore>> wake; // each writer's, while it waits for an earlier entry
    std::vector<Batch> slots;
    std::uint32_t next = 0;      // the next batch to take
    std::uint32_t doneUpTo = 0;  // every entry before this one is done
    std::uint32_t prefix = 0;    // the first batch not done
    std::uint32_t pieces = 0;    // pieces written, for the caller's BetweenPieces
    bool stop = false;           // take no more batches
    std::vector<unsigned> waiting;
};

bool Extractor::ExtractInParallel(ArchiveReader& reader, const std::string& archivePath, ExtractProgress& progress,
                                  ArchiveResult& result)
{
    // The writers share the memory of the one buffer, with a floor that keeps their reads and
    // writes large enough to cost little.
    constexpr std::size_t kLeastWriterBuffer = 64 * 1024;
    const std::size_t each = std::max(bufferSize_ / writers_, std::min(bufferSize_, kLeastWriterBuffer));
    // A writer's piece is a part of the one buffer: BetweenPieces keeps meaning a buffer's worth.
    const std::size_t piecesPerCall = std::max<std::size_t>(bufferSize_ / each, 1);
    const bool ring = batches_ && tree_ && tree_->CreateNew(nullptr, 0);
    const std::uint32_t count = result.entryCount;
    const std::uint32_t batches = (count + kBatchEntries - 1) / kBatchEntries;

    Writers w;
    w.mutex = threads_->MakeMutex();
    w.room = threads_->MakeSemaphore();
    w.event = threads_->MakeSemaphore();
    if (!w.mutex || !w.room || !w.event)
        return false;
    const unsigned inFlight = writers_ * kBatchesPerWriter;
    w.slots.resize(inFlight);
    for (unsigned k = 0; k < inFlight; ++k)
        w.room->Post();
    for (unsigned k = 0; k < writers_; ++k) {
        w.wake.push_back(threads_->MakeSemaphore());
        if (!w.wake.back())
            return false;
    }

    const auto writer = [&, this](unsigned self) {
        std::vector<unsigned char> buffer(each);
        std::size_t piecesHere = 0;
        const std::function<void()> piece = [&] {
            if (++piecesHere % piecesPerCall != 0)
                return;
            {
                MutexLock lock(*w.mutex);
                ++w.pieces;
            }
            w.event->Post();
        };
        const auto waitFor = [&](std::uint32_t entry) {
            MutexLock lock(*w.mutex);
            while (w.doneUpTo <= entry) {
                w.waiting.push_back(self);
                w.mutex->Unlock();
                w.wake[self]->Wait();
                w.mutex->Lock();
            }
        };
        for (;;) {
            w.room->Wait();
            Writers::Batch* batch = nullptr;
            std::uint32_t first = 0;
            {
                MutexLock lock(*w.mutex);
                if (!w.stop && !noRoom_.load(std::memory_order_relaxed) && w.next < batches) {
                    const std::uint32_t index = w.next++;
                    batch = &w.slots[index % inFlight];
                    first = index * kBatchEntries;
                    batch->index = index;
                    batch->end = std::min(count, first + kBatchEntries);
                    batch->done = false;
                    batch->jobs.clear();
                    // Planned and its folders made in table order, the batch after the one before.
                    for (std::uint32_t j = first; j < batch->end; ++j) {
                        if (!plan_.entries[j].selected)
                            continue;
                        batch->jobs.emplace_back();
                        EntryJob& job = batch->jobs.back();
                        job.reader = &reader;
                        job.index = j;
                        PlanEntry(job, archivePath);
                        if (job.write && job.makesFolders)
                            tree_->MakeFolders(job.name);
                    }
                }
            }
            if (!batch) {
                w.room->Post(); // for the next writer to see the end too
                return;
            }
            try {
                std::vector<EntryJob*> together;
                for (EntryJob& job : batch->jobs) {
                    const std::uint32_t meets = plan_.entries[job.index].meets;
                    if (job.write && meets != PlannedEntry::kNone && meets < first)
                        waitFor(meets);
                    // With io_uring: the small entries that meet none of this batch go together.
                    if (ring && job.write && (meets == PlannedEntry::kNone || meets < first) &&
                        job.record->size <= buffer.size())
                        together.push_back(&job);
                }
                if (!together.empty())
                    WriteBatch(together.data(), together.size(), buffer, piece, progress);
                std::size_t t = 0;
                for (EntryJob& job : batch->jobs) {
                    if (t < together.size() && together[t] == &job) {
                        ++t;
                        continue;
                    }
                    if (job.write)
                        WriteEntry(job, buffer, piece, progress);
                }
            } catch (...) {
                for (EntryJob& job : batch->jobs)
                    if (!job.error)
                        job.error = std::current_exception();
            }
            {
                MutexLock lock(*w.mutex);
                batch->done = true;
                while (w.prefix < w.next && w.slots[w.prefix % inFlight].index == w.prefix &&
                       w.slots[w.prefix % inFlight].done) {
                    w.doneUpTo = w.slots[w.prefix % inFlight].end;
                    ++w.prefix;
                }
                for (const unsigned other : w.waiting)
                    w.wake[other]->Post();
                w.waiting.clear();
            }
            w.event->Post();
        }
    };

    std::vector<std::unique_ptr<Thread>> threads;
    for (unsigned k = 0; k < writers_; ++k) {
        auto thread = threads_->Start([&writer, k] { writer(k); });
        if (!thread)
            break; // fewer writers than asked for: the system would give no more threads
        threads.push_back(std::move(thread));
    }
    if (threads.empty())
        return false;
    // Ends the writers however this returns: they finish the batches taken, then see the stop.
    struct Ending {
        Writers& w;
        std::vector<std::unique_ptr<Thread>>& threads;
        ~Ending()
        {
            {
                MutexLock lock(*w.mutex);
                w.stop = true;
            }
            for (std::size_t k = 0; k < w.slots.size(); ++k)
                w.room->Post();
            threads.clear();
        }
    } ending{w, threads};

    std::uint32_t end = batches; // the batches that will be reported
    std::uint32_t piecesSeen = 0;
    for (std::uint32_t b = 0; b < end; ++b) {
        Writers::Batch& batch = w.slots[b % inFlight];
        for (;;) {
            const bool stopping =
                end == batches && (noRoom_.load(std::memory_order_relaxed) || !progress.KeepGoing());
            std::uint32_t pieces;
            bool done;
            {
                MutexLock lock(*w.mutex);
                if (stopping) {
                    w.stop = true;
                    end = w.next;
                }
                pieces = w.pieces;
                done = b < w.next && batch.index == b && batch.done;
            }
            for (; piecesSeen < pieces; ++piecesSeen)
                progress.BetweenPieces();
            if (done || b >= end)
                break;
            w.event->Wait();
        }
        if (b >= end)
            break;
        for (EntryJob& job : batch.jobs) {
            if (job.error)
                std::rethrow_exception(job.error);
            TakeResult(job, count, result, progress);
        }
        w.room->Post();
    }
    return true;
}

bool Extractor::PlanEntry(EntryJob& job, const std::string& archivePath)
{
    const PlannedEntry& planned = plan_.entries[job.index];
    if (!planned.selected)
        return false;
    const EntryRecord& record = job.reader->Records()[job.index];
    job.record = &record;
    job.delivered = job.reader->BytesInFile(record);
    job.failure.reset();
    job.systemText.clear();
    job.write = false;
    job.kept = false;
    job.abandoned = false;
    job.makesFolders = planned.makesFolders;

    const std::string* name = PlannedName(plan_, *job.reader, job.index, job.name);
    if (!name) {
        job.where = archivePath + ", entry " + std::to_string(std::uint64_t{job.index} + 1);
        job.failure = FailureReason::NoName;
        return true;
    }
    job.where = EntryOutputPath(plan_.outputFolder, *name, std::move(job.where));
    if (planned.hasRefusal) {
        job.failure = planned.refusal;
        job.systemText = ConflictText(planned.conflict);
        return true;
    }
    if (name != &job.name)
        job.name = *name;
    job.write = true;
    return true;
}

void Extractor::WriteEntry(EntryJob& job, std::vector<unsigned char>& buffer,
                           const std::function<void()>& betweenPieces, ExtractProgress& progress)
{
    // Stopped at once before this entry was begun (a writer takes it from the queue late): it is
    // not attempted, as the sequential run would not have reached it.
    if (progress.StopNow() || noRoom_.load(std::memory_order_relaxed)) {
        job.abandoned = true;
        return;
    }
    std::unique_ptr<WritableFile> file;
    switch (tree_->Create(job.name, file)) {
    case CreateOutcome::Created:
        break;
    case CreateOutcome::Kept:
        job.kept = true;
        return;
    case CreateOutcome::NotDiskFile:
        job.failure = FailureReason::NotDiskFile;
        return;
    case CreateOutcome::LinkInTheWay:
        job.failure = FailureReason::LinkInTheWay;
        return;
    case CreateOutcome::IsTheArchive:
        job.failure = FailureReason::IsTheArchive;
        return;
    case CreateOutcome::Failed:
        job.failure = FailureReason::CannotCreateFile;
        job.systemText = tree_->LastErrorText();
        return;
    }
    if (!file) {
        job.failure = FailureReason::CannotCreateFile;
        return;
    }
    job.identity = file->Identity();

    const EntryRecord& record = *job.record;
    const std::uint32_t inFile = job.delivered;
    if (withoutData_) {
        if (inFile < record.size)
            job.failure = FailureReason::DataPastEnd;
        return;
    }
    std::uint32_t read = 0;
    for (std::uint32_t from = 0; from < record.size;) {
        if (from != 0) {
            betweenPieces();
            if (progress.StopNow()) {
                file->Discard();
                job.failure = FailureReason::Interrupted;
                return;
            }
        }
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(record.size - from, buffer.size()));
        read += job.reader->ReadEntryPiece(record, from, buffer.data(), piece);
        if (file->Write(buffer.data(), piece) != piece) {
            if (file->NoRoom())
                noRoom_.store(true, std::memory_order_relaxed);
            file->Discard();
            job.failure = FailureReason::ShortWrite;
            return;
        }
        from += piece;
    }
    job.delivered = read;
    if (read < inFile) {
        file->Discard();
        job.failure = FailureReason::ReadFailed;
    } else if (read < record.size) {
        job.failure = FailureReason::DataPastEnd;
    }
}

void Extractor::WriteBatch(EntryJob* const* jobs, std::size_t count, std::vector<unsigned char>& buffer,
                           const std::function<void()>& betweenPieces, ExtractProgress& progress)
{
    // Stopped at once: none of them begun, as WriteEntry leaves an entry it has not begun.
    if (progress.StopNow()) {
        for (std::size_t k = 0; k < count; ++k)
            jobs[k]->abandoned = true;
        return;
    }
    // The entries whose data the archive holds whole go into the buffer, in the order taken.
    std::vector<NewFile> files;
    std::vector<EntryJob*> of; // each file's job
    files.reserve(count);
    of.reserve(count);
    std::size_t used = 0;
    for (std::size_t k = 0; k < count && tree_; ++k) {
        EntryJob& job = *jobs[k];
        const std::uint32_t size = job.record->size;
        if (job.delivered != size || size > buffer.size() - used)
            continue;
        files.push_back(NewFile{&job.name, buffer.data() + used, size});
        of.push_back(&job);
        used += size;
    }
    // Entries whose data lie back to back in the archive are read together; the archive
    // changed under us where a read falls short, and the usual way says how.
    std::size_t kept = 0;
    for (std::size_t first = 0; first < files.size();) {
        std::size_t end = first + 1;
        std::size_t bytes = files[first].size;
        while (end < files.size() &&
               of[end]->record->offset == std::uint64_t{of[end - 1]->record->offset} + files[end - 1].size)
            bytes += files[end++].size;
        void* into = const_cast<void*>(files[first].data); // a part of `buffer`
        const bool whole = of[first]->reader->ReadData(of[first]->record->offset, into, bytes) == bytes;
        for (std::size_t k = first; whole && k < end; ++k) {
            files[kept] = files[k];
            of[kept++] = of[k];
        }
        first = end;
    }
    files.resize(kept);
    of.resize(kept);
    if (!files.empty())
        tree_->CreateNew(files.data(), files.size());
    std::size_t next = 0;
    for (std::size_t k = 0; k < count; ++k) {
        EntryJob& job = *jobs[k];
        if (next < of.size() && of[next] == &job) {
            const NewFile::Result result = files[next++].result;
            if (result == NewFile::Result::WriteFailed) {
                job.failure = FailureReason::ShortWrite;
                if (files[next - 1].noRoom)
                    noRoom_.store(true, std::memory_order_relaxed);
            }
            if (result != NewFile::Result::NotTried)
                continue;
        }
        // The usual way (the buffer is free again: CreateNew has written what it took).
        WriteEntry(job, buffer, betweenPieces, progress);
    }
}

void Extractor::TakeResult(const EntryJob& job, std::uint32_t count, ArchiveResult& result,
                           ExtractProgress& progress)
{
    if (job.abandoned)
        return;
    if (job.kept) {
        ++result.kept;
        progress.EntryKept(job.index, job.where);
        return;
    }
    ++result.attempted;
    result.bytesDelivered += job.delivered;
    if (job.failure) {
        ++result.failed;
        const EntryFailure entry{job.where, *job.failure, job.systemText};
        progress.EntryFailed(entry);
        if (result.failures.size() < kSummaryLines)
            result.failures.push_back(entry);
    } else if (job.write) {
        progress.EntryWritten(job.index, job.where, job.identity);
    }
    progress.EntryDone(job.index, count, job.delivered);
}

} // namespace qba
