#include "extract/Extractor.h"

#include <algorithm>

#include "archive/ArchiveReader.h"
#include "extract/PlanAhead.h"
#include "extract/WriterPool.h"

namespace qba {

Extractor::Extractor(FileSystem& fileSystem, std::size_t bufferSize)
    : fileSystem_(fileSystem), bufferSize_(std::max<std::size_t>(bufferSize, 1))
{}

Extractor::~Extractor() = default;

void Extractor::UseWriters(Threads& threads, unsigned count)
{
    pool_.reset();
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
    if (writers_ > 1 && !pool_ && result.entryCount > 1) {
        // The writers share the memory of the one buffer, with a floor that keeps their
        // reads and writes large enough to cost little.
        constexpr std::size_t kLeastWriterBuffer = 64 * 1024;
        const std::size_t each = std::max(bufferSize_ / writers_, std::min(bufferSize_, kLeastWriterBuffer));
        WriterPool::BatchFunction batch;
        if (batches_ && tree_ && tree_->CreateNew(nullptr, 0)) {
            batch = [this](EntryJob* const* jobs, std::size_t count, std::vector<unsigned char>& buffer,
                           const std::function<void()>& piece) {
                WriteBatch(jobs, count, buffer, piece, *writersProgress_);
            };
        }
        pool_ = WriterPool::Start(
            *threads_, writers_, each,
            [this](EntryJob& job, std::vector<unsigned char>& buffer, const std::function<void()>& piece) {
                WriteEntry(job, buffer, piece, *writersProgress_);
            },
            std::move(batch));
        // A writer's piece is a part of the one buffer: BetweenPieces keeps meaning a buffer's worth.
        writerPiecesPerCall_ = std::max<std::size_t>(bufferSize_ / each, 1);
        writerBuffer_ = each;
        if (!pool_)
            writers_ = 1; // no thread to be had: the caller's thread writes
    }
    if (pool_ && result.entryCount > 1)
        ExtractInParallel(reader, archivePath, progress, result);
    else
        ExtractInOrder(reader, archivePath, progress, result);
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
    }
}

void Extractor::ExtractInParallel(ArchiveReader& reader, const std::string& archivePath,
                                  ExtractProgress& progress, ArchiveResult& result)
{
    const WriterPool::Events events{[&](EntryJob& job) {
                                        if (job.error)
                                            std::rethrow_exception(job.error);
                                        TakeResult(job, result.entryCount, result, progress);
                                    },
                                    [&progress, this, pieces = std::size_t{0}]() mutable {
                                        if (++pieces == writerPiecesPerCall_) {
                                            pieces = 0;
                                            progress.BetweenPieces();
                                        }
                                    }};
    writersProgress_ = &progress; // read by the writers only after a hand-out, under the pool's lock
    // The entries are planned on a thread of their own where one can be had.
    const auto plan = [&](EntryJob& job) {
        job.reader = &reader;
        if (!PlanEntry(job, archivePath))
            return false;
        if (job.write) {
            job.key.Assign(job.name);
            job.large = job.record->size > writerBuffer_;
        }
        return true;
    };
    std::unique_ptr<PlanAhead> planner = PlanAhead::Start(*threads_, result.entryCount, plan);
    try {
        for (std::uint32_t j = 0; j < result.entryCount; ++j) {
            if (!progress.KeepGoing()) {
                pool_->Stop();
                break;
            }
            bool wanted = false;
            EntryJob* planned = planner ? &planner->Take(j, wanted) : nullptr;
            if (planned && !wanted) {
                planner->Release(j);
                continue;
            }
            EntryJob& job = pool_->NextSlot(events);
            if (planned) {
                TakePlan(*planned, job);
                planner->Release(j);
            } else {
                job.index = j;
                if (!plan(job))
                    continue;
            }
            // Once no entry that meets this one is being written, in table order: the folders, so
            // that the first entry that needs a folder makes it (and decides its case where names
            // fold case). Whether the file there is kept is the tree's to say when the writer
            // creates it: an earlier entry of the same name has finished by then. A kept entry is
            // said in table order with the results.
            pool_->Submit(job, events, [&] {
                if (job.makesFolders)
                    tree_->MakeFolders(job.name);
                return true;
            });
        }
        pool_->Drain(events);
    } catch (...) {
        // No writer may still read the archive or write its files once this returns, nor the
        // planner plan.
        planner.reset();
        pool_.reset();
        throw;
    }
}

void Extractor::TakePlan(EntryJob& planned, EntryJob& job)
{
    job.reader = planned.reader;
    job.index = planned.index;
    job.record = planned.record;
    job.delivered = planned.delivered;
    job.failure = planned.failure;
    job.systemText.swap(planned.systemText);
    job.write = planned.write;
    job.kept = false;
    job.abandoned = false;
    job.large = planned.large;
    job.makesFolders = planned.makesFolders;
    // The texts change places, so that both rings keep their room.
    job.name.swap(planned.name);
    job.where.swap(planned.where);
    if (planned.write)
        job.key = planned.key;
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
    if (progress.StopNow()) {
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
            if (result == NewFile::Result::WriteFailed)
                job.failure = FailureReason::ShortWrite;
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
