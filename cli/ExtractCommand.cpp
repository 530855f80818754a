// qba extract: the window's Extract on the command line. The same output tree, the same free-space
// rule and the same failures, one line each on stderr; a progress line when stderr is a terminal.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <map>

#include "cli/ArchiveTarget.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/PathDisplay.h"
#include "cli/Terminal.h"
#include "extract/Extractor.h"
#include "extract/FreeSpaceCheck.h"

namespace qba::cli {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

std::string MiB(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Reports to the terminal and stops on Ctrl+C. The totals are the archive files' sizes, as the
// window's total bar uses them, so the line may end a little short of 100 %.
class ConsoleProgress : public ExtractProgress {
public:
    ConsoleProgress(std::size_t archives, std::uint64_t totalBytes)
        : archives_(archives), totalBytes_(totalBytes), shown_(StderrIsTerminal()),
          start_(std::chrono::steady_clock::now()) {}

    void StartArchive(std::size_t index) {
        archive_ = index;
        Draw(true);
    }

    bool KeepGoing() override { return !Interrupted(); }
    bool StopNow() override { return StopSignal() != 0; }

    void EntryDone(std::uint32_t, std::uint32_t, std::uint32_t delivered) override {
        bytesDone_ += delivered;
        inEntry_ = 0;
        Draw(false);
    }

    // Printed as they come, so that a run with many failures holds none of them; the same
    // failure again and again (entries of one name) is printed once, then counted.
    void EntryFailed(const EntryFailure& failure) override {
        if (failure.where == lastFailure_.where && failure.reason == lastFailure_.reason) {
            ++repeats_;
            return;
        }
        FlushRepeats();
        Clear();
        ReportError(DisplayPath(failure.where), FailureText(failure.reason));
        lastFailure_ = failure;
    }

    // Says how often the last failure came again.
    void FlushRepeats() {
        if (repeats_ == 0) return;
        Clear();
        ReportError(DisplayPath(lastFailure_.where),
                    "the same again for " + std::to_string(repeats_) + " more entr" + (repeats_ == 1 ? "y" : "ies"));
        repeats_ = 0;
    }

    // Each piece is one buffer's worth, so a large entry moves the line while it is written.
    void BetweenPieces() override {
        inEntry_ += kBufferSize;
        Draw(false);
    }

    // Clears the line before other output; the next Draw puts it back.
    void Clear() {
        if (shown_ && drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

private:
    void Draw(bool now) {
        if (!shown_) return;
        const auto time = std::chrono::steady_clock::now();
        if (!now && drawn_ && time - lastDraw_ < kProgressInterval) return;
        lastDraw_ = time;
        const double seconds = std::chrono::duration<double>(time - start_).count();
        const std::uint64_t done = bytesDone_ + inEntry_;
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
        std::string left;
        if (rate > 0 && totalBytes_ > done) {
            const auto remaining = static_cast<std::uint64_t>(static_cast<double>(totalBytes_ - done) / rate);
            char text[32];
            std::snprintf(text, sizeof text, ", %" PRIu64 ":%02" PRIu64 " left", remaining / 60, remaining % 60);
            left = text;
        }
        std::fprintf(stderr, "\rarchive %zu of %zu, %s of %s, %s/s%s\033[K", archive_ + 1, archives_,
                     MiB(done).c_str(), MiB(totalBytes_).c_str(), MiB(static_cast<std::uint64_t>(rate)).c_str(),
                     left.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    std::size_t archives_;
    std::uint64_t totalBytes_;
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    std::size_t archive_ = 0;
    std::uint64_t bytesDone_ = 0;
    std::uint64_t inEntry_ = 0;
    EntryFailure lastFailure_{"", FailureReason::CannotCreateFile};
    std::uint64_t repeats_ = 0;
};

// A size as people read it: "31 bytes", "1.5 MiB", "4.0 GiB".
std::string Size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// What extracting the archive will write: every entry that will be written, its size rounded
// up to the destination's allocation unit. An archive whose tables cannot be read adds nothing
// (its extraction reports it); `archiveSize` receives its length.
std::uint64_t PlannedBytes(const std::string& archive, const ExtractOptions& options, std::uint64_t unit,
                           FileSystem& fileSystem, std::uint64_t& archiveSize) {
    ArchiveReader reader(fileSystem);
    archiveSize = 0;
    if (!reader.Open(archive) || !reader.ReadHeader() || !reader.ReadNames() || !reader.ReadEntryTable()) return 0;
    archiveSize = reader.FileSize();
    std::uint64_t planned = 0;
    for (const auto& record : reader.Records()) {
        const std::string* stored = reader.NameOf(record);
        if (!stored) continue;
        const std::optional<std::string> name = options.convertName ? options.convertName(*stored) : *stored;
        if (!name || (options.select && !options.select(*name))) continue;
        planned += (std::uint64_t{record.size} + unit - 1) / unit * unit;
    }
    return planned;
}

// Before anything is written, per destination: the entries bound for it must fit in its free
// space, unless forced; and an archive that will write far more than it holds (entries that
// share data or lie past its end) is named whether or not it fits. A destination whose free
// space cannot be asked for is not checked.
bool EnoughRoom(const std::vector<ArchiveTarget>& targets, const ExtractOptions& options, bool force,
                FileSystem& fileSystem, std::uint64_t& totalBytes) {
    constexpr std::uint64_t kFarAbove = 4;
    constexpr std::uint64_t kNoticeable = std::uint64_t{64} << 20;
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
        if (fresh) destination.space = DestinationFreeSpace(target.destination, fileSystem, destination.asked);
        const std::uint64_t unit =
            destination.space ? std::max<std::uint64_t>(
                                    1, std::uint64_t{destination.space->sectorsPerCluster} * destination.space->bytesPerSector)
                              : 1;
        std::uint64_t archiveSize = 0;
        const std::uint64_t planned = PlannedBytes(target.archive, options, unit, fileSystem, archiveSize);
        if (planned > kFarAbove * archiveSize && planned > kNoticeable)
            ReportError(target.archive, "entries share data or lie past the end of the archive: " + Size(planned) +
                                            " to write from " + Size(archiveSize));
        destination.needed += planned;
        totalBytes += fileSystem.LookUpFileSize(target.archive).value_or(0);
    }
    if (force) return true;
    for (const auto& [name, destination] : destinations) {
        if (!destination.space) continue;
        const FreeSpace& space = *destination.space;
        const std::uint64_t free = std::uint64_t{space.freeClusters} * space.sectorsPerCluster * space.bytesPerSector;
        if (destination.needed <= free) continue;
        ReportError(DisplayPath(destination.asked), "not enough free space: the entries need " +
                                                        Size(destination.needed) + ", " + Size(free) +
                                                        " are free (--force extracts all the same)");
        return false;
    }
    return true;
}

} // namespace

int RunExtract(const ExtractRequest& request, NameCodec& codec, FileSystem& fileSystem) {
    std::vector<ArchiveTarget> targets;
    for (const auto& archive : request.archives) targets.push_back(TargetFor(archive, request.outputDir, fileSystem));

    ExtractOptions options;
    if (codec.Converts()) options.convertName = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    if (!request.filter.Empty()) {
        options.select = [&request](const std::string& name) { return request.filter.Wants(name); };
    }

    std::uint64_t totalBytes = 0;
    if (!EnoughRoom(targets, options, request.force, fileSystem, totalBytes)) return kExitFailed;

    InstallInterruptHandler();
    ConsoleProgress progress(targets.size(), totalBytes);
    Extractor extractor(fileSystem, kBufferSize);
    Threads& threads = PlatformThreads();
    extractor.UseWriters(threads, request.jobs != 0 ? request.jobs
                                                    : std::min(threads.ProcessorCount(), kDefaultJobsCap));
    std::uint64_t attempted = 0;
    std::uint64_t failed = 0;
    bool archiveFailed = false;
    std::size_t reached = 0;
    for (const auto& target : targets) {
        if (Interrupted()) break;
        progress.StartArchive(reached++);
        const ArchiveResult result = extractor.ExtractArchive(target.archive, target.outputFolder, progress, options);
        progress.FlushRepeats();
        progress.Clear();
        if (result.status == ArchiveStatus::CannotOpen) {
            ReportError(target.archive, kCannotOpen);
            archiveFailed = true;
        } else if (result.status == ArchiveStatus::NotSupported) {
            ReportError(target.archive, RefusalText(*result.refusal));
            archiveFailed = true;
        }
        attempted += result.attempted;
        failed += result.failed;
    }
    progress.Clear();

    if (Interrupted()) {
        std::fprintf(stderr, "qba: interrupted: %" PRIu64 " files extracted, %" PRIu64 " failed, in archive %zu of %zu\n",
                     attempted - failed, failed, reached, targets.size());
        return StopSignal() != 0 ? 128 + StopSignal() : kExitInterrupted;
    }
    if (failed > 0)
        std::fprintf(stderr, "qba: %" PRIu64 " of %" PRIu64 " files could not be extracted\n", failed, attempted);
    return failed > 0 || archiveFailed ? kExitFailed : kExitOk;
}

} // namespace qba::cli
