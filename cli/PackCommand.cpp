// qba pack: an archive of a folder's files, or a repack that keeps an original archive's layout.
// Nothing is written unless every file can be stored; the archive replaces OUT only when it is
// complete, so a failure or Ctrl+C leaves the old OUT (or none).
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "archive/ArchiveWriter.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/Output.h"
#include "cli/PathDisplay.h"
#include "cli/Terminal.h"
#include "pack/PackPlan.h"

namespace qba::cli {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

double InMiB(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The progress line on a terminal, and Ctrl+C.
class PackProgress : public WriteProgress {
public:
    explicit PackProgress(std::uint64_t totalBytes)
        : totalBytes_(totalBytes), shown_(StderrIsTerminal()), start_(std::chrono::steady_clock::now())
    {}

    bool KeepGoing() override { return !Interrupted(); }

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

// Notices name paths below the resolved folder; they are shown below the folder as the user gave
// it. The rest of a scanned path is as the system listed it (a "\" there is part of a name); the
// rest of a dropped entry's path is a stored name, whose separators are shown as extraction
// writes them.
class NoticePaths {
public:
    NoticePaths(std::string resolved, const std::string& given)
        : resolved_(WithSlash(std::move(resolved))), asGiven_(given), given_(WithSlash(given))
    {}

    std::string Show(const std::string& path, bool storedTail) const
    {
        if (path.size() + 1 == resolved_.size() && resolved_.compare(0, path.size(), path) == 0)
            return asGiven_;
        if (path.compare(0, resolved_.size(), resolved_) != 0)
            return storedTail ? DisplayPath(path) : path;
        const std::string tail = path.substr(resolved_.size());
        return given_ + (storedTail ? DisplayPath(tail) : tail);
    }

    // The folder itself, as given.
    std::string Folder() const { return asGiven_; }

private:
    static std::string WithSlash(std::string folder)
    {
        if (folder.empty() || !IsSeparator(folder.back()))
            folder += '/';
        return folder;
    }

    std::string resolved_;
    std::string asGiven_;
    std::string given_;
};

void ReportAll(const std::vector<PackNotice>& notices, const NoticePaths& paths, bool storedTail = false)
{
    for (const auto& notice : notices)
        ReportError(paths.Show(notice.path, storedTail), notice.reason);
}

} // namespace

int RunPack(const PackRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    const auto outEntry = fileSystem.LookUpEntry(request.output);
    if (outEntry && outEntry->kind != EntryKind::File) {
        ReportError(request.output, "not a file: the archive would replace it");
        return kExitFailed;
    }

    InstallInterruptHandler();
    ArchiveReader original(fileSystem);
    if (request.like) {
        if (const auto problem = ReadArchiveTables(original, *request.like, fileSystem)) {
            ReportError(*request.like, *problem);
            return kExitFailed;
        }
    }

    // Made absolute once: the name checks resolve every path below it, and a relative one would
    // ask for the working folder each time.
    const std::string folder = fileSystem.ResolvePath(request.folder).value_or(request.folder);
    // One tree for the scan and the copy: each file is read from where the scan found it.
    SourceTree tree(fileSystem, folder);
    const TreeScan scan = ScanTree(folder, tree, fileSystem, request.output);
    const NoticePaths paths(folder, request.folder);
    ReportAll(scan.skipped, paths);
    if (scan.emptyFolders > 0)
        ReportError(paths.Folder(), std::to_string(scan.emptyFolders) + " empty folder" +
                                        (scan.emptyFolders == 1 ? " is" : "s are") +
                                        " not stored: an archive holds only files");
    if (!scan.unreadable.empty()) {
        ReportAll(scan.unreadable, paths);
        std::fprintf(stderr, "qba: nothing written: the tree could not be read whole\n");
        return kExitFailed;
    }

    PackOptions options;
    options.separator = request.separator;
    options.keepMissing = request.keepMissing;
    options.toStored = [&codec](const std::string& local) { return codec.ToStored(local); };
    if (codec.Converts())
        options.toLocal = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    PackPlan plan = request.like ? PlanRepack(folder, scan, original, *request.like, options, fileSystem)
                                 : PlanNewArchive(folder, scan, options, fileSystem);
    ReportAll(plan.dropped, paths, true);
    if (!plan.refusals.empty()) {
        ReportAll(plan.refusals, paths);
        std::fprintf(stderr, "qba: nothing written: %zu file%s cannot be stored\n", plan.refusals.size(),
                     plan.refusals.size() == 1 ? "" : "s");
        return kExitFailed;
    }
    if (plan.tooLarge) {
        ReportError(request.output, "nothing written: " + *plan.tooLarge);
        return kExitFailed;
    }

    std::uint64_t totalBytes = 0;
    for (const auto& piece : plan.layout.pieces)
        totalBytes += piece.size;
    PackProgress progress(totalBytes);
    ArchiveWriter writer(fileSystem, kBufferSize);
    TreePieceFiles files(tree);
    const WriteResult result =
        writer.Write(plan.layout, request.output, progress, request.like ? &original : nullptr, &files);
    progress.Clear();
    if (result.status == WriteStatus::Interrupted) {
        std::fprintf(stderr, "qba: interrupted: nothing written\n");
        return StopSignal() != 0 ? 128 + StopSignal() : kExitInterrupted;
    }
    if (result.status == WriteStatus::Failed) {
        ReportError(paths.Show(result.where, false), result.reason + "; nothing written");
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace qba::cli
