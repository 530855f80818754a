#include "extract/Extractor.h"

#include <algorithm>

#include "archive/ArchiveReader.h"
#include "extract/OutputPaths.h"

namespace qba {

Extractor::Extractor(FileSystem& fileSystem, std::size_t bufferSize)
    : fileSystem_(fileSystem), buffer_(std::max<std::size_t>(bufferSize, 1))
{
}

ArchiveResult Extractor::ExtractArchive(const std::string& archivePath,
                                        const std::string& outputFolder,
                                        ExtractProgress& progress, const ExtractOptions& options)
{
    ArchiveResult result;
    ArchiveReader reader(fileSystem_);
    if (!reader.Open(archivePath)) {
        result.status = ArchiveStatus::CannotOpen;
        return result;
    }
    if (!reader.ReadHeader() || !reader.ReadNames() || !reader.ReadEntryTable()) {
        result.status = ArchiveStatus::NotSupported;
        result.refusal = reader.Refusal();
        reader.Close();
        return result;
    }

    tree_ = fileSystem_.OpenOutputTree(outputFolder, reader.Identity());
    const std::vector<EntryRecord>& records = reader.Records();
    const auto count = static_cast<std::uint32_t>(records.size());
    result.entryCount = count;
    for (std::uint32_t j = 0; j < count; ++j) {
        if (!progress.KeepGoing())
            break;
        const EntryRecord& record = records[j];
        std::uint32_t delivered = reader.BytesInFile(record);
        std::optional<FailureReason> failure;
        std::string where;

        if (const std::string* stored = reader.NameOf(record)) {
            const std::optional<std::string> name =
                options.convertName ? options.convertName(*stored) : *stored;
            const std::string& shownName = name ? *name : *stored;
            if (options.select && !options.select(shownName))
                continue;
            where = EntryOutputPath(outputFolder, shownName);
            if (name)
                failure = WriteEntry(reader, record, outputFolder, *name, where, progress, delivered);
            else
                failure = FailureReason::NameNotConvertible;
        } else {
            where = archivePath + ", entry " + std::to_string(std::uint64_t{j} + 1);
            failure = FailureReason::NoName;
        }

        ++result.attempted;
        result.bytesDelivered += delivered;
        if (failure) {
            ++result.failed;
            EntryFailure entry{std::move(where), *failure};
            progress.EntryFailed(entry);
            if (result.failures.size() < kSummaryLines)
                result.failures.push_back(std::move(entry));
        }
        progress.EntryDone(j, count, delivered);
    }
    tree_.reset();
    reader.Close();
    return result;
}

std::optional<FailureReason> Extractor::WriteEntry(ArchiveReader& reader, const EntryRecord& record,
                                                   const std::string& outputFolder,
                                                   const std::string& name, const std::string& path,
                                                   ExtractProgress& progress,
                                                   std::uint32_t& delivered)
{
    if (LeavesOutputFolder(outputFolder, name, fileSystem_))
        return FailureReason::LeavesFolder;

    std::unique_ptr<WritableFile> file;
    switch (CreateEntryFile(name, path, file)) {
    case CreateOutcome::Created: break;
    case CreateOutcome::NotDiskFile: return FailureReason::NotDiskFile;
    case CreateOutcome::LinkInTheWay: return FailureReason::LinkInTheWay;
    case CreateOutcome::IsTheArchive: return FailureReason::IsTheArchive;
    case CreateOutcome::Failed: return FailureReason::CannotCreateFile;
    }
    if (!file)
        return FailureReason::CannotCreateFile;

    const std::uint32_t inFile = delivered;
    std::uint32_t read = 0;
    for (std::uint32_t from = 0; from < record.size;) {
        if (from != 0) {
            progress.BetweenPieces();
            if (progress.StopNow()) {
                file->Discard();
                return FailureReason::Interrupted;
            }
        }
        const auto piece = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(record.size - from, buffer_.size()));
        read += reader.ReadEntryPiece(record, from, buffer_.data(), piece);
        if (file->Write(buffer_.data(), piece) != piece) {
            file->Discard();
            return FailureReason::ShortWrite;
        }
        from += piece;
    }
    delivered = read;
    if (read < inFile) {
        file->Discard();
        return FailureReason::ReadFailed;
    }
    if (read < record.size)
        return FailureReason::DataPastEnd;
    return std::nullopt;
}

CreateOutcome Extractor::CreateEntryFile(const std::string& name, const std::string& path,
                                         std::unique_ptr<WritableFile>& file)
{
    if (tree_)
        return tree_->Create(name, file);

    // The set of folders asked for is a speed-up only; past this size it starts again, so that
    // deeply nested names cannot make it grow with the square of their length.
    constexpr std::size_t kMadeFoldersBytes = 4u << 20;
    if (madeFoldersBytes_ > kMadeFoldersBytes) {
        madeFolders_.clear();
        madeFoldersBytes_ = 0;
    }
    const std::size_t before = madeFolders_.size();
    CreatePathFoldersOnce(path, fileSystem_, madeFolders_);
    if (madeFolders_.size() != before)
        madeFoldersBytes_ += (madeFolders_.size() - before) * path.size();
    CreateOutcome outcome = fileSystem_.CreateOutputFile(path, file);
    if (outcome == CreateOutcome::Failed) {
        // A folder made for an earlier entry may have gone since (or never came): ask for every
        // folder along the path again before giving up.
        CreatePathFolders(path, fileSystem_);
        outcome = fileSystem_.CreateOutputFile(path, file);
    }
    return outcome;
}

} // namespace qba
