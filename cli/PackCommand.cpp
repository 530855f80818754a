// qba pack: an archive of a folder's files, or a repack that keeps an original archive's layout;
// and qba update, the same repack computed from the archive's tables and a few named files.
// Nothing is written unless every file can be stored; the archive replaces OUT only when it is
// complete, so a failure or Ctrl+C leaves the old OUT (or none).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "archive/ArchiveJournal.h"
#include "archive/ArchiveWriter.h"
#include "archive/InPlaceWriter.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/Output.h"
#include "cli/PathDisplay.h"
#include "cli/Terminal.h"
#include "cli/WriteReport.h"
#include "interfaces/Threads.h"
#include "extract/FreeSpaceCheck.h"
#include "extract/NameRefusal.h"
#include "names/NameRules.h"
#include "pack/PackPlan.h"
#include "paths/OutputPaths.h"
#include "platform/Sha256Digest.h"

namespace qba::cli {

// Names that editors and systems leave beside the files people work on: taken only with a
// warning that says how to leave them out.
const char* LeftoverPattern(const std::string& relative)
{
    const std::size_t slash = relative.find_last_of('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const auto endsWith = [&](const char* tail) {
        const std::size_t size = std::char_traits<char>::length(tail);
        return name.size() > size && name.compare(name.size() - size, size, tail) == 0;
    };
    const auto folded = [&] {
        std::string lower = name;
        for (char& c : lower)
            c = FoldCase(c);
        return lower;
    }();
    if (name.size() > 1 && name.back() == '~')
        return "*~";
    if (name.size() > 5 && name.front() == '.' && endsWith(".swp"))
        return ".*.swp";
    if (name.size() > 2 && name.compare(0, 2, ".#") == 0)
        return ".#*";
    if (folded.size() > 4 && folded.compare(folded.size() - 4, 4, ".bak") == 0)
        return "*.bak";
    if (name == ".DS_Store")
        return ".DS_Store";
    if (folded == "thumbs.db")
        return "Thumbs.db";
    if (folded == "desktop.ini")
        return "desktop.ini";
    return nullptr;
}

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// Threads that open and read the files ahead of the archive's writing. On bench/'s W1 (20,000
// files of 1-8 KiB), the copy took 0.11-0.18 s with none and about 0.045 s with 4; 8 are no
// faster, the writing of the archive being the bound then (15 cores, other builds running).
constexpr unsigned kPackReaders = 4;
// Threads that list the folders of the tree at once (the caller's among them), at most one per
// processor. On W1 the scan took 0.039 s on one thread, 0.014 s on 4 and 0.008 s on 8.
constexpr unsigned kPackScanners = 8;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

double InMiB(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The test hook that makes each moment of a write reachable: QBA_TEST_STOP_AT=STEP:SIGNAL[:COUNT]
// (STEP created, copying, flushing or renamed) delivers the signal COUNT times (1 unless given)
// through the handler when the write reaches that step, as if the user sent it just then.
void StopForTests(WriteStep step)
{
    static const char* const hook = std::getenv("QBA_TEST_STOP_AT");
    if (!hook)
        return;
    static const char* const names[] = {"created", "copying", "flushing", "named", "removed", "renamed"};
    const std::string text = hook;
    const std::string name = names[static_cast<int>(step)];
    if (text.compare(0, name.size() + 1, name + ":") != 0)
        return;
    int signal = 0, count = 1;
    if (std::sscanf(text.c_str() + name.size() + 1, "%d:%d", &signal, &count) < 1)
        return;
    for (int k = 0; k < count; ++k)
        DeliverStopSignal(signal);
}

// The progress line on a terminal, and Ctrl+C.
class PackProgress : public WriteProgress {
public:
    PackProgress(std::uint64_t totalBytes, bool quiet)
        : totalBytes_(totalBytes), shown_(!quiet && StderrIsTerminal()),
          start_(std::chrono::steady_clock::now())
    {}

    bool KeepGoing() override { return !Interrupted(); }

    void Reached(WriteStep step, const std::string& temporary) override
    {
        if (step == WriteStep::Created || step == WriteStep::Named)
            RegisterTemporaryArchive(temporary);
        if (step == WriteStep::Removed || step == WriteStep::Renamed)
            RegisterTemporaryArchive({});
        StopForTests(step);
    }

    void Wrote(std::uint64_t bytes) override
    {
        done_ += bytes;
        if (!shown_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (drawn_ && now - lastDraw_ < kProgressInterval)
            return;
        lastDraw_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // Through the one writer, which knows how this console erases a line.
        char line[128];
        std::snprintf(line, sizeof line, "\rpacking: %.1f of %.1f MiB, %.1f MiB/s\033[K", InMiB(done_),
                      InMiB(totalBytes_), seconds > 0 ? InMiB(done_) / seconds : 0.0);
        WriteErr(line);
        FlushErr();
        drawn_ = true;
    }

    void Clear()
    {
        if (drawn_)
            WriteErr("\r\033[K");
        drawn_ = false;
    }

private:
    std::uint64_t totalBytes_;
    bool shown_;
    bool drawn_ = false;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

void ReportAll(const std::vector<PackNotice>& notices, const NoticePaths& paths, bool storedTail = false)
{
    for (const auto& notice : notices)
        ReportError(paths.Show(notice.path, storedTail), notice.reason);
}

// The folder that holds the path's last component; "." for a bare name.
std::string FolderOf(const std::string& path)
{
    std::size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1]))
        --end;
    if (end == 0)
        return ".";
    return path.substr(0, end);
}

// Leaves out of the scan the file that OUT is, by identity: OUT may be reached through a link to
// the folder, under a path that names no file of the scan.
void LeaveOutTheArchive(TreeScan& scan, const std::string& output, FileSystem& fileSystem)
{
    const auto out = fileSystem.OpenForReading(output);
    const auto identity = out ? out->Identity() : std::nullopt;
    if (!identity)
        return;
    const auto isOut = [&](const TreeFile& file) { return file.identity && *file.identity == *identity; };
    for (const auto& file : scan.files)
        if (isOut(file))
            scan.skipped.push_back({scan.PathOf(file), "skipped: it is the archive being written"});
    scan.files.erase(std::remove_if(scan.files.begin(), scan.files.end(), isOut), scan.files.end());
}

// Where pack and update write, and how they say it.
struct WriteJob {
    std::string output;
    ArchiveReader* original = nullptr; // a repack's or an update's archive
    std::string originalPath;
    WriteChoices choices;
    // An update of the archive itself (no -o): it may be written in place.
    bool ofItself = false;
    UpdateWay way = UpdateWay::Copy;
};

// Archives larger than this are updated in place unless --copy is given: below it, the copy
// costs little and leaves readers a whole archive at every moment.
constexpr std::uint64_t kInPlaceAbove = std::uint64_t{64} << 20;

// The update in place, when it is the way taken; nothing when it is the copy. Says why it is the
// copy when in place was chosen and cannot be.
std::optional<InPlacePlan> ChooseInPlace(const PackPlan& plan, const WriteJob& job)
{
    if (!job.ofItself || !job.original || !job.original->File())
        return std::nullopt;
    const bool wanted = job.way == UpdateWay::InPlace ||
                        (job.way == UpdateWay::Default && job.original->FileSize() > kInPlaceAbove);
    if (!wanted)
        return std::nullopt;
    InPlacePlan inPlace = PlanInPlace(plan.layout, *job.original->File(), job.original->TablesEnd());
    if (inPlace.whyNot) {
        if (!job.choices.quiet)
            WriteErr("qba: writing a copy, not in place: " + *inPlace.whyNot + "\n");
        return std::nullopt;
    }
    return inPlace;
}

// The checks before writing, the writing, and the summary: what pack and update share once the
// plan is made (the writing spends its layout). The exit status.
int WritePlan(PackPlan& plan, const WriteJob& job, const NoticePaths& paths, SourceTree& tree,
              NameCodec& codec, FileSystem& fileSystem)
{
    const WriteChoices& choices = job.choices;
    if (!choices.quiet)
        ReportAll(plan.dropped, paths, true);
    if (!plan.refusals.empty()) {
        ReportAll(plan.refusals, paths);
        NoteWriteFailure(ResultCode::CannotStore);
        WriteErr("qba: nothing written: " + std::to_string(plan.refusals.size()) +
                 (plan.refusals.size() == 1 ? " file cannot" : " files cannot") + " be stored\n");
        return kExitFailed;
    }
    if (plan.tooLarge) {
        ReportError(job.output, "nothing written: " + *plan.tooLarge);
        NoteWriteFailure(ResultCode::TooLarge);
        return kExitFailed;
    }
    if (!choices.quiet)
        for (std::size_t k = 0; k < plan.added.size(); ++k)
            if (const char* pattern = LeftoverPattern(plan.AddedFile(k)))
                ReportWarning(Quoted(paths.Show(paths.Below(plan.AddedFile(k)), false)) +
                              " looks like an editor's or the system's leftover; added as a new entry "
                              "(--exclude '" +
                              pattern + "' leaves such files out)");

    // An archive far larger than its original (entries kept that share data or lie past its end)
    // is named, as extraction names it; beyond the free space it is refused unless forced.
    const std::uint64_t size = CountsOf(plan).bytes;
    if (job.original)
        ReportAmplification(job.originalPath, size, job.original->FileSize(), "write");
    std::optional<InPlacePlan> inPlace = ChooseInPlace(plan, job);
    // In place, the room taken is the journal's and the growth's.
    const std::uint64_t needed = inPlace ? inPlace->SpaceNeeded() : size;
    std::string asked;
    if (const auto space = DestinationFreeSpace(FolderOf(job.output), fileSystem, asked);
        space && !choices.force && !EnoughFreeSpace(*space, needed)) {
        const std::uint64_t free = FreeBytes(*space);
        ReportError(job.output, "nothing written: not enough free space: " +
                                    std::string(inPlace ? "the update in place and its journal need "
                                                        : "the archive needs ") +
                                    Size(needed) + ", " + Size(free) + " are free (--force writes all the same)");
        NoteWriteFailure(ResultCode::NoSpace);
        return kExitFailed;
    }

    if (choices.verbose) {
        const auto& records = job.original ? job.original->Records() : std::vector<EntryRecord>();
        for (std::size_t j : plan.changed)
            if (const std::string* name = job.original->NameOf(records[j]))
                WriteErr("changed " + ShownName(*name, codec) + "\n");
        for (std::size_t k = 0; k < plan.added.size(); ++k)
            WriteErr("added " + ShownName(plan.AddedName(k), codec) + "\n");
    }
    // The layout's tables go once written (the summary counts them before).
    const PackCounts counts = CountsOf(plan);
    WriteSummary noted;
    noted.entries = counts.entries;
    noted.kept = counts.kept;
    noted.changed = counts.changed;
    noted.added = counts.added;
    noted.dropped = counts.dropped;
    noted.moved = counts.moved;
    noted.size = counts.bytes;
    if (job.original)
        for (std::size_t j : plan.changed)
            if (const std::string* name = job.original->NameOf(job.original->Records()[j]))
                noted.changedNames.push_back(ShownName(*name, codec));
    for (std::size_t k = 0; k < plan.added.size(); ++k)
        noted.addedNames.push_back(ShownName(plan.AddedName(k), codec));
    for (const auto& notice : plan.dropped)
        noted.droppedNames.push_back(paths.Show(notice.path, true));
    NoteWriteSummary(noted);
    const auto summary = [&](const char* written) {
        if (choices.quiet)
            return;
        // One form for pack, repack and update, so that a script reads every summary alike.
        WriteErr("qba: " + Count(counts.entries) + (counts.entries == 1 ? " entry: " : " entries: ") +
                 Count(counts.kept) + " kept, " + Count(counts.changed) + " changed, " + Count(counts.added) +
                 " added, " + Count(counts.dropped) + " dropped, " + Count(counts.moved) + " moved; " +
                 Size(counts.bytes) + " " + written + "\n");
    };
    const auto inPlaceWords = [&] {
        return "in place: " + Size(inPlace->BytesWritten()) + " to write, " + Size(inPlace->JournalBytes()) +
               " in the journal";
    };
    if (choices.dryRun) {
        summary(inPlace ? ("to write (" + inPlaceWords() + "; --dry-run: nothing written)").c_str()
                        : job.ofItself ? "to write as a copy (--dry-run: nothing written)"
                                       : "to write (--dry-run: nothing written)");
        return kExitOk;
    }
    if (inPlace) {
        const auto identity = job.original->Identity();
        // Its lock would keep the update's own out.
        job.original->Close();
        PackProgress progress(inPlace->BytesWritten(), choices.quiet);
        TreePieceFiles files(tree);
        const InPlaceResult result =
            WriteInPlace(fileSystem, job.output, plan.layout, *inPlace, identity, &files, progress);
        progress.Clear();
        if (result.status == InPlaceStatus::Written) {
            if (result.warning)
                ReportWarning(Quoted(job.output) + ": " + *result.warning);
            summary(("written (" + Size(inPlace->BytesWritten()) + " in place)").c_str());
            return kExitOk;
        }
        if (result.status == InPlaceStatus::Interrupted) {
            std::fprintf(stderr, "qba: interrupted: nothing written\n");
            return StopSignal() != 0 ? 128 + StopSignal() : kExitInterrupted;
        }
        if (result.status == InPlaceStatus::Failed) {
            ReportError(paths.Show(result.where, false),
                        result.reason + (result.rolledBack ? "; nothing written" : ""));
            return kExitFailed;
        }
        if (!choices.quiet)
            WriteErr("qba: writing a copy, not in place: " + result.reason + "\n");
        // The copy reads the old entries through the archive again, which must be the one planned.
        if (const auto problem = ReadArchiveTables(*job.original, job.originalPath, fileSystem)) {
            ReportError(job.originalPath, *problem);
            return kExitFailed;
        }
        if (job.original->Identity() != identity || job.original->FileSize() != inPlace->oldSize) {
            ReportError(job.originalPath, "the archive changed since it was read; nothing written");
            return kExitFailed;
        }
    }

    std::uint64_t totalBytes = 0;
    for (const auto& piece : plan.layout.pieces)
        totalBytes += piece.size;
    PackProgress progress(totalBytes, choices.quiet);
    ArchiveWriter writer(fileSystem, kBufferSize);
    writer.ReadAheadWith(PlatformThreads(), kPackReaders);
    TreePieceFiles files(tree);
    const WriteResult result =
        writer.Write(std::move(plan.layout), job.output, progress, job.original, &files);
    progress.Clear();
    if (result.status == WriteStatus::Interrupted) {
        WriteErr("qba: interrupted: nothing written\n");
        return StopSignal() != 0 ? 128 + StopSignal() : kExitInterrupted;
    }
    // A stop that came once the new archive had replaced the old one: the run is complete.
    if (result.status == WriteStatus::Written && Interrupted())
        ReportError(paths.Show(job.output, false), "interrupted once written: the new archive is complete");
    if (result.status == WriteStatus::Failed) {
        ReportError(paths.Show(result.where, false), result.reason + "; nothing written");
        NoteWriteFailure(ResultCode::WriteFailed);
        return kExitFailed;
    }
    summary("written");
    return kExitOk;
}

PackOptions OptionsFor(const WriteChoices& choices, NameCodec& codec, PieceFiles& files)
{
    PackOptions options;
    options.separator = choices.separator;
    options.toStored = [&codec](const std::string& local) { return codec.ToStored(local); };
    if (codec.Converts())
        options.toLocal = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    options.newDigest = MakeSha256;
    options.files = &files;
    options.placement = {choices.align, choices.compact};
    return options;
}

// The repack's guard against the wrong folder: when more than half of the original's entries
// have no file below DIR, the folder is most likely not the one that extraction made. Names
// the folder below DIR that holds them, when there is one: DIR/__ORIG or DIR's only folder.
std::string WrongFolderHint(const std::string& folder, const NoticePaths& paths, ArchiveReader& original,
                            const PackRequest& request, const PackOptions& options, FileSystem& fileSystem,
                            std::size_t kept)
{
    std::optional<std::string> candidate;
    const std::string below = folder + (IsSeparator(folder.back()) ? "" : "/");
    if (*request.like != "-") {
        const std::string name = below + "__" + ArchiveFileNameOf(*request.like, fileSystem);
        if (const auto entry = fileSystem.LookUpEntry(name); entry && entry->kind == EntryKind::Folder)
            candidate = name;
    }
    if (!candidate)
        if (const auto entries = fileSystem.ListFolder(folder);
            entries && entries->size() == 1 && entries->front().kind == EntryKind::Folder)
            candidate = below + entries->front().name;
    if (!candidate)
        return {};
    std::size_t found = 0;
    const std::string root = *candidate + "/";
    for (const auto& record : original.Records()) {
        const std::string* stored = original.NameOf(record);
        const auto local = !stored ? std::nullopt : options.toLocal ? options.toLocal(*stored) : *stored;
        if (!local || LeavesOutputFolder(root, *local, fileSystem))
            continue;
        // Either separator of a stored name is one for extraction.
        std::string path = EntryOutputPath(root, *local);
        std::replace(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end(), '\\', '/');
        const auto entry = fileSystem.LookUpEntry(path);
        found += entry && entry->kind == EntryKind::File ? 1 : 0;
    }
    if (found <= kept)
        return {};
    const std::string shown = paths.Show(*candidate, false);
    return "; the entries are in " + Quoted(shown) + "; did you mean `qba pack --like " +
           ShellWord(*request.like) + " " + ShellWord(shown) + " -o " + ShellWord(request.output) + "`?";
}

// A path named on the command line below DIR, with "/" between its names ("" for DIR itself, as
// "."); nothing when it is empty, absolute or climbs out with "..".
std::optional<std::string> BelowFolder(const std::string& given)
{
    if (given.empty() || IsSeparator(given.front()) || (given.size() > 1 && given[1] == ':'))
        return std::nullopt;
    std::string relative;
    for (std::size_t begin = 0; begin <= given.size();) {
        std::size_t end = begin;
        while (end < given.size() && !IsSeparator(given[end]))
            ++end;
        const std::string name = given.substr(begin, end - begin);
        if (name == "..")
            return std::nullopt;
        if (!name.empty() && name != ".")
            relative += (relative.empty() ? "" : "/") + name;
        begin = end + 1;
    }
    return relative; // "" for the folder itself
}

} // namespace

// Whether OUT, which exists, may be replaced by this user.
bool RefusedAsReadOnly(const std::string& output, FileSystem& fileSystem)
{
    if (fileSystem.MayWrite(output))
        return false;
    ReportError(output, "the archive is read-only; nothing written");
    return true;
}

int RunPack(PackRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    const auto outEntry = fileSystem.LookUpEntry(request.output);
    if (outEntry && outEntry->kind != EntryKind::File) {
        ReportError(request.output, "not a file: the archive would replace it");
        return kExitFailed;
    }
    if (outEntry && RefusedAsReadOnly(request.output, fileSystem))
        return kExitFailed;
    // A new archive over an existing one would lose its order and unknown words.
    if (outEntry && !request.like && !request.choices.force) {
        ArchiveReader existing(fileSystem);
        if (!ReadArchiveTables(existing, request.output, fileSystem)) {
            ReportError(request.output, "a QBA archive already; nothing written: `--like " +
                                            ShellWord(request.output) +
                                            "` keeps its layout and unknown words, --force replaces it all the same");
            return kExitFailed;
        }
    }

    InstallInterruptHandler();
    StopAtOnceQuietly();
    ArchiveReader original(fileSystem);
    if (request.like) {
        if (const auto problem = ReadArchiveTables(original, *request.like, fileSystem)) {
            ReportError(*request.like, *problem);
            NoteWriteFailure(original.Refusal() ? ResultCode::NotSupported : ResultCode::CannotOpen);
            return kExitFailed;
        }
    }

    // Made absolute once: the name checks resolve every path below it, and a relative one would
    // ask for the working folder each time.
    const std::string folder = fileSystem.ResolvePath(request.folder).value_or(request.folder);
    // One tree for the scan and the copy: each file is read from where the scan found it.
    SourceTree tree(fileSystem, folder);
    TreeScan scan = ScanTree(folder, tree, fileSystem, request.output, &PlatformThreads(),
                             std::min(kPackScanners, PlatformThreads().ProcessorCount()));
    LeaveOutTheArchive(scan, request.output, fileSystem);
    const NoticePaths paths(folder, request.folder);
    if (!request.choices.quiet) {
        ReportAll(scan.skipped, paths);
        if (!scan.emptyFolders.empty())
            ReportError(paths.Folder(), std::to_string(scan.emptyFolders.size()) + " empty folder" +
                                            (scan.emptyFolders.size() == 1 ? " is" : "s are") +
                                            " not stored: an archive holds only files");
    }
    if (!scan.unreadable.empty()) {
        ReportAll(scan.unreadable, paths);
        WriteErr("qba: nothing written: the tree could not be read whole\n");
        NoteWriteFailure(ResultCode::TreeUnreadable);
        return kExitFailed;
    }
    // --include and --exclude take files as extract takes entries; a file left out of a repack
    // counts as missing.
    if (!request.filter.Empty()) {
        std::sort(scan.files.begin(), scan.files.end(),
                  [](const TreeFile& a, const TreeFile& b) { return a.relative < b.relative; });
        scan.files.erase(
            std::remove_if(scan.files.begin(), scan.files.end(),
                           [&](const TreeFile& file) { return !request.filter.Select(file.relative); }),
            scan.files.end());
        if (ReportUnmatched(request.filter)) {
            WriteErr("qba: nothing written\n");
            return kExitFailed;
        }
    }

    TreePieceFiles files(tree);
    PackOptions options = OptionsFor(request.choices, codec, files);
    options.keepMissing = request.keepMissing;
    PackPlan plan = request.like ? PlanRepack(folder, scan, original, *request.like, options, fileSystem)
                                 : PlanNewArchive(folder, std::move(scan), options, fileSystem);
    // An entry whose file is there but not selected goes for that reason, not for want of a file.
    if (!request.filter.Empty())
        for (auto& notice : plan.dropped) {
            std::string path = notice.path;
            std::replace(path.begin() + static_cast<std::ptrdiff_t>(std::min(folder.size(), path.size())),
                         path.end(), '\\', '/');
            if (const auto entry = fileSystem.LookUpEntry(path); entry && entry->kind == EntryKind::File)
                notice.reason = "dropped: left out by --include or --exclude";
        }
    if (request.like && !request.keepMissing && !request.choices.force &&
        plan.withoutFile * 2 > plan.originalEntries - plan.unwritable) {
        const std::string hint = WrongFolderHint(folder, paths, original, request, options, fileSystem,
                                                 plan.originalEntries - plan.dropped.size());
        ReportError(request.folder, "nothing written: " + Count(plan.withoutFile) + " of the " +
                                        Count(plan.originalEntries - plan.unwritable) + " entries of " +
                                        Quoted(*request.like) +
                                        " have no file below it and would be dropped" + hint +
                                        " (--keep-missing keeps them, --force packs all the same)");
        return kExitFailed;
    }
    WriteJob job;
    job.output = request.output;
    job.original = request.like ? &original : nullptr;
    job.originalPath = request.like.value_or("");
    job.choices = request.choices;
    return WritePlan(plan, job, paths, tree, codec, fileSystem);
}

int RunUpdate(const UpdateRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    if (request.recover) {
        const Recovery recovery = RecoverArchive(fileSystem, request.archive);
        if (const auto problem = RecoveryProblem(recovery, request.archive)) {
            ReportError(request.archive, *problem);
            return kExitFailed;
        }
        if (!request.choices.quiet)
            WriteErr(recovery.outcome == RecoveryOutcome::RolledBack
                         ? "qba: " + Quoted(request.archive) + ": an interrupted update in place was undone\n"
                     : recovery.outcome == RecoveryOutcome::Discarded
                         ? "qba: " + Quoted(request.archive) +
                               ": an update in place had not begun to write it; its journal was removed\n"
                         : "qba: " + Quoted(request.archive) + ": no interrupted update to undo\n");
        return kExitOk;
    }
    const std::string output = request.output.value_or(request.archive);
    const auto outEntry = fileSystem.LookUpEntry(output);
    if (outEntry && outEntry->kind != EntryKind::File) {
        ReportError(output, "not a file: the archive would replace it");
        return kExitFailed;
    }
    if (outEntry && RefusedAsReadOnly(output, fileSystem))
        return kExitFailed;
    InstallInterruptHandler();
    StopAtOnceQuietly();
    ArchiveReader original(fileSystem);
    if (const auto problem = ReadArchiveTables(original, request.archive, fileSystem)) {
        ReportError(request.archive, *problem);
        NoteWriteFailure(original.Refusal() ? ResultCode::NotSupported : ResultCode::CannotOpen);
        return kExitFailed;
    }
    const std::string folder = fileSystem.ResolvePath(request.folder).value_or(request.folder);
    const std::string root = folder + (folder.empty() || IsSeparator(folder.back()) ? "" : "/");
    SourceTree tree(fileSystem, folder);
    const NoticePaths paths(folder, request.folder);

    // The files named, each once: a folder stands for every file below it.
    TreeScan named;
    named.root = root;
    std::set<std::string> taken;
    bool failed = false;
    for (const auto& given : request.files) {
        const auto relative = BelowFolder(given);
        if (!relative) {
            ReportError(given, "not a path below the folder of -C (" + Quoted(request.folder) + ")");
            failed = true;
            continue;
        }
        const std::string path = relative->empty() ? folder : root + *relative;
        // Each folder on the way is looked at itself: a link there is not followed, as the scan
        // follows none.
        std::optional<std::string> onTheWay;
        for (std::size_t slash = relative->find('/'); slash != std::string::npos && !onTheWay;
             slash = relative->find('/', slash + 1))
            if (const auto step = fileSystem.LookUpEntry(root + relative->substr(0, slash));
                step && step->kind != EntryKind::Folder)
                onTheWay = relative->substr(0, slash);
        const auto entry = fileSystem.LookUpEntry(onTheWay ? root + *onTheWay : path);
        if (onTheWay && entry->kind == EntryKind::File) {
            ReportError(paths.Show(root + *onTheWay, false), "not a folder");
            failed = true;
        } else if (!entry) {
            ReportError(paths.Show(root + *relative, false), "no such file");
            NoteWriteFailure(ResultCode::CannotOpen);
            failed = true;
        } else if (entry->kind == EntryKind::File) {
            std::string why;
            const auto file = tree.OpenFile(*relative, std::nullopt, why);
            if (!file) {
                ReportError(paths.Show(root + *relative, false), why);
                failed = true;
            } else if (taken.insert(*relative).second) {
                named.files.push_back(
                    {*relative, file->Size(), HoldsBackslash(*relative, fileSystem), file->Identity()});
            }
        } else if (entry->kind == EntryKind::Folder) {
            SourceTree below(fileSystem, path);
            TreeScan scan = ScanTree(path, below, fileSystem, output);
            for (auto& file : scan.files) {
                if (!relative->empty())
                    file.relative = *relative + "/" + file.relative;
                if (taken.insert(file.relative).second)
                    named.files.push_back(std::move(file));
            }
            named.skipped.insert(named.skipped.end(), scan.skipped.begin(), scan.skipped.end());
            named.unreadable.insert(named.unreadable.end(), scan.unreadable.begin(), scan.unreadable.end());
        } else {
            ReportError(paths.Show(root + (onTheWay ? *onTheWay : *relative), false),
                        entry->kind == EntryKind::Link ? "a symbolic link, not followed"
                                                       : "not a regular file (a device, FIFO or socket)");
            failed = true;
        }
    }
    LeaveOutTheArchive(named, output, fileSystem);
    if (!request.choices.quiet)
        ReportAll(named.skipped, paths);
    ReportAll(named.unreadable, paths);
    if (!named.unreadable.empty())
        NoteWriteFailure(ResultCode::ReadFailed);
    if (failed || !named.unreadable.empty()) {
        WriteErr("qba: nothing written\n");
        return kExitFailed;
    }

    // --remove: entries by stored name, with the patterns of --include; each must match one.
    const auto& records = original.Records();
    std::vector<bool> removed(records.size(), false);
    std::vector<bool> matched(request.remove.size(), false);
    for (std::size_t j = 0; j < records.size(); ++j) {
        const std::string* stored = original.NameOf(records[j]);
        if (!stored)
            continue;
        const std::string name = SelectionName(*stored, codec);
        for (std::size_t p = 0; p < request.remove.size(); ++p)
            if (PatternMatches(request.remove[p], name, codec.Converts())) {
                removed[j] = true;
                matched[p] = true;
            }
    }
    for (std::size_t j : request.removedEntries)
        if (j < removed.size())
            removed[j] = true;
    for (std::size_t p = 0; p < request.remove.size(); ++p)
        if (!matched[p]) {
            WriteErr("qba: no entry matches " + Quoted(request.remove[p]) + "\n");
            NoteWriteFailure(ResultCode::NoMatch);
            failed = true;
        }
    if (failed) {
        WriteErr("qba: nothing written\n");
        return kExitFailed;
    }

    TreePieceFiles files(tree);
    PackOptions options = OptionsFor(request.choices, codec, files);
    std::unordered_map<std::size_t, std::string> renamed(request.renamedEntries.begin(),
                                                         request.renamedEntries.end());
    if (!renamed.empty())
        options.renamed = [&renamed](std::size_t j) -> std::optional<std::string> {
            const auto found = renamed.find(j);
            return found == renamed.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
    const auto refused = [&](std::size_t j) {
        const std::string* stored = original.NameOf(records[j]);
        const auto found = renamed.find(j);
        const auto local = found != renamed.end() ? std::optional<std::string>(found->second)
                           : !stored              ? std::nullopt
                           : options.toLocal      ? options.toLocal(*stored)
                                                  : *stored;
        // A name without a file name at its end (empty, or ending in a separator) gives no file.
        return !local || local->empty() || IsSeparator(local->back()) ||
               NameRefusal(root, *local, fileSystem).has_value();
    };
    PackPlan plan = PlanUpdate(
        folder, named, original, request.archive, [&](std::size_t j) { return removed[j]; }, refused, options,
        fileSystem);
    WriteJob job;
    job.output = output;
    job.original = &original;
    job.originalPath = request.archive;
    job.choices = request.choices;
    job.ofItself = !request.output && request.archive != "-";
    job.way = request.way;
    return WritePlan(plan, job, paths, tree, codec, fileSystem);
}

} // namespace qba::cli
