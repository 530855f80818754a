#include "cli/ConsoleProgress.h"

#include <cinttypes>
#include <cstdio>

#include "cli/Commands.h"
#include "cli/FileInfo.h"
#include "cli/Interrupt.h"
#include "cli/Output.h"
#include "cli/PathDisplay.h"
#include "cli/Terminal.h"
#include "names/NameRules.h"

namespace qba::cli {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// The rules under which two output paths are one file: the destination's.
const NameLimits& WrittenFileRules()
{
    static const NameLimits limits = [] {
        NameLimits rules;
        rules.windowsNames = NamesFollowWindowsRules();
        return rules;
    }();
    return limits;
}

std::string MiB(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace

ConsoleProgress::ConsoleProgress(std::size_t archives, std::uint64_t totalBytes, std::size_t pieceSize,
                                 Reporting reporting)
    : archives_(archives), totalBytes_(totalBytes), pieceSize_(pieceSize),
      shown_(reporting.line && !reporting.quiet), verbose_(reporting.verbose && !reporting.quiet),
      quiet_(reporting.quiet), start_(std::chrono::steady_clock::now())
{}

void ConsoleProgress::StartArchive(std::size_t index)
{
    archive_ = index;
    written_.Clear();
    identities_.clear();
    Draw(true);
}

void ConsoleProgress::EntryWritten(std::uint32_t index, const std::string& path,
                                   const std::optional<FileIdentity>& identity)
{
    written_.Scratch() = SameFileKey(path, WrittenFileRules(), std::move(written_.Scratch()));
    const std::optional<std::uint32_t> earlier = written_.Replace(written_.Scratch(), index);
    const bool fresh = !earlier;
    if (identity) {
        const auto [file, freshFile] =
            identities_.emplace(std::make_pair(identity->volume, identity->index), index);
        if (!freshFile && fresh && !quiet_) {
            Clear();
            ReportWarning(Quoted(DisplayPath(path)) + ": entry " + std::to_string(std::uint64_t{index} + 1) +
                          " replaces entry " + std::to_string(std::uint64_t{file->second} + 1) +
                          ", the same file under another name");
        }
        file->second = index;
    }
    if (verbose_ || (!fresh && !quiet_))
        Clear();
    if (verbose_)
        WriteErr("x " + Printable(DisplayPath(path)) + "\n");
    if (!fresh && !quiet_) {
        ReportWarning(Quoted(DisplayPath(path)) + ": entry " + std::to_string(std::uint64_t{index} + 1) +
                      " replaces entry " + std::to_string(std::uint64_t{*earlier} + 1) +
                      " of the same name");
    }
}

void ConsoleProgress::EntryKept(std::uint32_t index, const std::string& path)
{
    if (quiet_)
        return;
    Clear();
    ReportError(DisplayPath(path),
                "exists; kept, entry " + std::to_string(std::uint64_t{index} + 1) + " skipped");
}

bool ConsoleProgress::KeepGoing()
{
    return !Interrupted();
}

bool ConsoleProgress::StopNow()
{
    return StopSignal() != 0;
}

void ConsoleProgress::EntryDone(std::uint32_t, std::uint32_t, std::uint32_t delivered)
{
    bytesDone_ += delivered;
    inEntry_ = 0;
    Draw(false);
}

void ConsoleProgress::EntryFailed(const EntryFailure& failure)
{
    if (failure.where == lastFailure_.where && failure.reason == lastFailure_.reason) {
        ++repeats_;
        return;
    }
    FlushRepeats();
    Clear();
    const std::string reason = FailureText(failure.reason);
    ReportError(DisplayPath(failure.where),
                failure.systemText.empty() ? reason : reason + ": " + failure.systemText);
    lastFailure_ = failure;
}

void ConsoleProgress::FlushRepeats()
{
    if (repeats_ == 0)
        return;
    Clear();
    ReportError(DisplayPath(lastFailure_.where), "the same again for " + std::to_string(repeats_) +
                                                     " more entr" + (repeats_ == 1 ? "y" : "ies"));
    repeats_ = 0;
}

void ConsoleProgress::BetweenPieces()
{
    inEntry_ += pieceSize_;
    Draw(false);
}

void ConsoleProgress::Clear()
{
    if (shown_ && drawn_)
        WriteErr("\r\033[K");
    drawn_ = false;
}

void ConsoleProgress::Draw(bool now)
{
    if (!shown_)
        return;
    const auto time = std::chrono::steady_clock::now();
    if (!now && drawn_ && time - lastDraw_ < kProgressInterval)
        return;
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
    WriteErr("\rarchive " + std::to_string(archive_ + 1) + " of " + std::to_string(archives_) + ", " +
             MiB(done) + " of " + MiB(totalBytes_) + ", " + MiB(static_cast<std::uint64_t>(rate)) + "/s" +
             left + "\033[K");
    FlushErr();
    drawn_ = true;
}

} // namespace qba::cli
