// qba extract: the window's Extract on the command line. The same output tree and the same
// failures, one line each on stderr; a progress line when stderr is a terminal. Its free-space
// rule is its own (the entries to be written, each rounded up to a cluster), where the window
// counts the archives' sizes; both rules live in extract/FreeSpaceCheck.h.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <map>
#include <unordered_map>

#include "cli/ArchiveTarget.h"
#include "cli/Commands.h"
#include "cli/ConsoleProgress.h"
#include "cli/FileInfo.h"
#include "cli/Interrupt.h"
#include "cli/Output.h"
#include "cli/PathDisplay.h"
#include "cli/Terminal.h"
#include "extract/Extractor.h"
#include "extract/FreeSpaceCheck.h"

namespace qba::cli {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

// What extracting the archive will write: the entries' own bytes, and the room they take, each
// one's size rounded up to the destination's allocation unit.
struct Planned {
    std::uint64_t bytes = 0;
    std::uint64_t room = 0;
};

// Every entry that the plan writes (refused ones take no room). An archive whose tables cannot
// be read adds nothing (its extraction reports it); `archiveSize` receives its length.
Planned PlannedBytes(const ArchiveTarget& target, const ExtractOptions& options, std::uint64_t unit,
                     FileSystem& fileSystem, std::uint64_t& archiveSize)
{
    ArchiveReader reader(fileSystem);
    archiveSize = 0;
    if (!reader.Open(PathToOpen(target.archive)) || !reader.ReadHeader() || !reader.ReadNames() ||
        !reader.ReadEntryTable())
        return {};
    archiveSize = reader.FileSize();
    PlanRules rules;
    rules.outputFolder = target.outputFolder;
    rules.convertName = options.convertName;
    rules.select = options.select;
    const ArchivePlan plan = PlanArchive(reader, rules, fileSystem);
    Planned planned;
    const auto& records = reader.Records();
    for (std::size_t j = 0; j < records.size(); ++j) {
        if (!plan.entries[j].write)
            continue;
        planned.bytes += records[j].size;
        planned.room += RoomFor(records[j].size, unit);
    }
    return planned;
}

} // namespace

// A destination whose free space cannot be asked for is not checked.

bool EnoughRoom(const std::vector<ArchiveTarget>& targets, const ExtractOptions& options, bool force,
                FileSystem& fileSystem, std::uint64_t& totalBytes, const ReportFunction& report)
{
    struct Destination {
        std::optional<FreeSpace> space;
        std::string asked;
        std::uint64_t needed = 0;
    };
    std::map<std::string, Destination> destinations;
    totalBytes = 0;
    for (const auto& target : targets) {
        auto [at, fresh] = destinations.try_emplace(target.destination);
        Destination& destination = at->second;
        if (fresh)
            destination.space = DestinationFreeSpace(target.destination, fileSystem, destination.asked);
        const std::uint64_t unit = ClusterBytes(destination.space);
        std::uint64_t archiveSize = 0;
        const Planned planned =
            PlannedBytes(target, options, unit, fileSystem, archiveSize);
        // The entries' own bytes against the archive's, not the room they take.
        ReportAmplification(target.archive, planned.bytes, archiveSize, "write");
        destination.needed += planned.room;
        // The progress line's total counts what is written, as the notice above does: entries
        // that share data count each, entries refused or not selected not at all.
        totalBytes += planned.bytes;
    }
    if (force)
        return true;
    for (const auto& [name, destination] : destinations) {
        if (!destination.space)
            continue;
        const std::uint64_t free = FreeBytes(*destination.space);
        if (destination.needed <= free)
            continue;
        report(DisplayPath(destination.asked), "not enough free space: the entries need " +
                                                   Size(destination.needed) + ", " + Size(free) +
                                                   " are free (--force extracts all the same)");
        return false;
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> DestinationProblem(const std::string& outputDir)
{
    const std::string existing = NearestExisting(outputDir);
    const PathKind kind = existing.empty() ? PathKind::Missing : KindOf(existing);
    if (kind != PathKind::File && kind != PathKind::Other)
        return std::nullopt;
    if (existing == outputDir)
        return std::pair{DisplayPath(outputDir), std::string("the destination is not a folder")};
    return std::pair{DisplayPath(outputDir),
                     "the destination cannot be made: " + Quoted(DisplayPath(existing)) + " is not a folder"};
}

ExtractOptions ExtractOptionsFor(ExtractRequest& request, NameCodec& codec)
{
    ExtractOptions options;
    if (codec.Converts())
        options.convertName = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    if (!request.filter.Empty()) {
        options.select = [&request](const std::string& name) { return request.filter.Select(name); };
    }
    // Whether a file already there is kept is the output tree's to decide, as it creates the file.
    if (request.existing == ExistingFiles::KeepOld)
        options.existing = OnExisting::KeepOld;
    else if (request.existing == ExistingFiles::KeepNewer)
        options.existing = OnExisting::KeepNewer;
    return options;
}

namespace {

// -O: the selected entries' bytes, in table order, to standard output; nothing else goes there.
int ExtractToStandardOutput(ExtractRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    SetStdoutBinary();
    InstallInterruptHandler();
    std::vector<unsigned char> buffer(kBufferSize);
    int status = kExitOk;
    for (const auto& archive : request.archives) {
        if (Interrupted())
            break;
        ArchiveReader reader(fileSystem);
        if (const auto problem = ReadArchiveTables(reader, archive, fileSystem)) {
            ReportError(archive, *problem);
            status = kExitFailed;
            continue;
        }
        const auto& records = reader.Records();
        for (std::size_t j = 0; j < records.size() && !Interrupted(); ++j) {
            const EntryRecord& record = records[j];
            const std::string* stored = reader.NameOf(record);
            if (!stored) {
                ReportError(archive + ", entry " + std::to_string(j + 1), FailureText(FailureReason::NoName));
                status = kExitFailed;
                continue;
            }
            if (!request.filter.Select(SelectionName(*stored, codec)))
                continue;
            const std::uint32_t inFile = reader.BytesInFile(record);
            std::uint32_t read = 0;
            for (std::uint32_t from = 0; from < record.size;) {
                const auto piece =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(record.size - from, buffer.size()));
                read += reader.ReadEntryPiece(record, from, buffer.data(), piece);
                if (!WriteOutBytes(buffer.data(), piece))
                    return kExitFailed; // said once, at the end
                from += piece;
            }
            if (read < record.size) {
                ReportError(
                    archive + ", entry " + std::to_string(j + 1) + " \"" + ShownName(*stored, codec) + "\"",
                    FailureText(read < inFile ? FailureReason::ReadFailed : FailureReason::DataPastEnd));
                status = kExitFailed;
            }
        }
    }
    if (ReportUnmatched(request.filter))
        status = kExitFailed;
    if (Interrupted()) {
        WriteErr("qba: interrupted\n");
        return kExitInterrupted;
    }
    return status;
}

} // namespace

int RunExtract(ExtractRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    if (ReportEntriesNamedAsArchives(request.archives, "extract", codec, fileSystem))
        return kExitFailed;
    if (request.toStdout) {
        if (StdoutIsTerminal()) {
            WriteErr("qba: -O writes the entries' bytes to standard output, which is a terminal here; "
                     "redirect it to a file or a pipe\n");
            return kExitUsage;
        }
        return ExtractToStandardOutput(request, codec, fileSystem);
    }
    // A destination that is no folder, or that a file on its way keeps from being made, is said
    // once, before anything is written.
    if (request.outputDir) {
        if (const auto problem = DestinationProblem(*request.outputDir)) {
            ReportError(problem->first, problem->second);
            return kExitFailed;
        }
    }

    std::vector<ArchiveTarget> targets;
    for (const auto& archive : request.archives)
        targets.push_back(TargetFor(archive, request.outputDir, fileSystem));

    const ExtractOptions options = ExtractOptionsFor(request, codec);
    std::uint64_t totalBytes = 0;
    if (!EnoughRoom(targets, options, request.force, fileSystem, totalBytes, ReportError))
        return kExitFailed;

    InstallInterruptHandler();
    ConsoleProgress progress(targets.size(), totalBytes, kBufferSize,
                             {StderrIsTerminal() && !request.quiet, request.verbose, request.quiet});
    Extractor extractor(fileSystem, kBufferSize);
    Threads& threads = PlatformThreads();
    extractor.UseWriters(threads, request.jobs != 0 ? request.jobs
                                                    : std::min(threads.ProcessorCount(), kDefaultJobsCap));
    extractor.CreateInBatches(request.io == "uring");
    std::uint64_t attempted = 0;
    std::uint64_t failed = 0;
    bool archiveFailed = false;
    std::size_t reached = 0;
    // Archives of the same file name bound for one destination share an output folder.
    std::map<std::string, std::string> folderUsers;
    for (const auto& target : targets) {
        if (Interrupted())
            break;
        const auto [first, fresh] = folderUsers.emplace(
            SameFileKey(DisplayPath(target.outputFolder), fileSystem.Limits()), target.archive);
        if (!fresh && !request.quiet)
            ReportWarning(Quoted(target.archive) + " goes into " + Quoted(DisplayPath(target.outputFolder)) +
                          " as " + Quoted(first->second) + " did: files of the same name are replaced");
        progress.StartArchive(reached++);
        const ArchiveResult result =
            extractor.ExtractArchive(PathToOpen(target.archive), target.outputFolder, progress, options);
        progress.FlushRepeats();
        progress.Clear();
        if (result.status == ArchiveStatus::CannotOpen) {
            ReportError(target.archive, result.openError.empty()
                                            ? std::string(kCannotOpen)
                                            : std::string(kCannotOpen) + ": " + result.openError);
            archiveFailed = true;
        } else if (result.status == ArchiveStatus::NotSupported) {
            ReportError(target.archive, RefusalText(*result.refusal));
            archiveFailed = true;
        }
        attempted += result.attempted;
        failed += result.failed;
        if (result.noRoom) {
            // One line for all that follows, rather than one failure per entry: the run stops.
            const std::uint64_t notWritten = result.notWritten;
            const std::size_t archivesLeft = targets.size() - reached;
            ReportError(DisplayPath(target.destination),
                        "the disk is full: " + std::to_string(notWritten) +
                            (notWritten == 1 ? " entry was" : " entries were") + " not written" +
                            (archivesLeft > 0 ? ", nor " + std::to_string(archivesLeft) +
                                                    (archivesLeft == 1 ? " more archive" : " more archives")
                                              : std::string()));
            archiveFailed = true;
            break;
        }
    }
    progress.Clear();

    if (Interrupted()) {
        WriteErr("qba: interrupted: " + std::to_string(attempted - failed) + " files extracted, " +
                 std::to_string(failed) + " failed, in archive " + std::to_string(reached) + " of " +
                 std::to_string(targets.size()) + "\n");
        return StopSignal() != 0 ? 128 + StopSignal() : kExitInterrupted;
    }
    if (failed > 0)
        WriteErr("qba: " + std::to_string(failed) + " of " + std::to_string(attempted) +
                 " files could not be extracted\n");
    const bool unmatched = ReportUnmatched(request.filter);
    return failed > 0 || archiveFailed || unmatched ? kExitFailed : kExitOk;
}

} // namespace qba::cli
