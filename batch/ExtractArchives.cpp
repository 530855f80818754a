#include "batch/ExtractArchives.h"

#include <optional>
#include <cmath>
#include <string>
#include <vector>

#include "extract/EntryFailure.h"
#include "extract/Extractor.h"
#include "extract/FreeSpaceCheck.h"
#include "paths/OutputPaths.h"

namespace qba {

std::uint8_t BusyFlag = 0;

namespace {

bool runActive = false;

// Clears runActive however the run ends, so a failure that reaches the top cannot leave the
// window refusing every later Extract.
struct RunActiveScope {
    RunActiveScope() { runActive = true; }
    ~RunActiveScope() { runActive = false; }
    RunActiveScope(const RunActiveScope&) = delete;
    RunActiveScope& operator=(const RunActiveScope&) = delete;
};

void ShowError(WindowOps& window, const std::string& text)
{
    window.ShowMessage(text, "Error", MessageIcon::Error);
}

// Moves both bars after each entry and lets the window handle its messages, during which the
// user may confirm a cancel; the busy flag is looked at only before each entry.
class BatchProgress : public ExtractProgress {
public:
    BatchProgress(WindowOps& window, std::uint64_t needed) : window_(window), needed_(needed) {}

    bool KeepGoing() override { return BusyFlag != 0; }

    void EntryDone(std::uint32_t index, std::uint32_t count, std::uint32_t delivered) override
    {
        bytesDone_ += delivered;
        window_.SetBar(ProgressBar::CurrentArchive, BarPosition(index, count));
        window_.SetBar(ProgressBar::Total, needed_ == 0 ? 0 : BarPosition(bytesDone_, needed_));
        window_.PumpMessages();
    }

    void BetweenPieces() override { window_.PumpMessages(); }

private:
    WindowOps& window_;
    const std::uint64_t needed_;
    std::uint64_t bytesDone_ = 0;
};

void SetRunningState(WindowOps& window, bool running)
{
    window.EnablePicker(PickerButton::Archives, !running);
    window.EnablePicker(PickerButton::Destination, !running);
    window.SetExtractCaption(running ? "Cancel" : "Extract");
    window.SetExtractTip(running ? kAbortExtractingTip : kStartExtractingTip);
}

} // namespace

bool ExtractionRunActive()
{
    return runActive;
}

std::uint32_t BarPosition(std::uint64_t part, std::uint64_t whole)
{
    const long double product = static_cast<long double>(part) / static_cast<long double>(whole) * 100.0L;
    // Reduced modulo 2^32 before the conversion, which would be undefined for a product beyond
    // the range of a 64-bit integer (bytes done can outgrow the needed size when entries share data).
    return static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(std::fmod(std::trunc(product), 4294967296.0L)));
}

void ExtractArchives(WindowOps& window, FileSystem& fileSystem, const ExtractOptions& options)
{
    if (runActive)
        return;
    RunActiveScope scope;

    const std::string pathText = window.ReadField(TextField::Path);
    if (pathText.empty()) {
        ShowError(window, "Please select files first");
        return;
    }
    const std::string folder = WithTrailingBackslash(pathText, fileSystem);
    const std::string saveToText = window.ReadField(TextField::SaveTo);
    if (saveToText.empty()) {
        ShowError(window, "Please select destination path");
        return;
    }
    const std::string destination = WithTrailingBackslash(saveToText, fileSystem);
    const int count = window.CountArchives();

    std::uint64_t needed = 0;
    for (int i = 0; i < count; ++i) {
        if (const auto size = fileSystem.LookUpFileSize(folder + window.ArchiveItem(i)))
            needed += *size;
    }
    // A root that the system cannot measure (a network path) leaves nothing to check against.
    std::string root;
    if (const auto space = DestinationFreeSpace(destination, fileSystem, root)) {
        if (!EnoughFreeSpace(*space, needed)) {
            ShowError(window, "Not enough free space");
            return;
        }
    }

    Extractor extractor(fileSystem);
    BatchProgress progress(window, needed);
    SetRunningState(window, true);
    BusyFlag = 1;

    std::uint64_t attempted = 0;
    std::uint64_t failed = 0;
    std::vector<EntryFailure> firstFailures;
    std::optional<std::uint64_t> notWritten; // once the disk is full: the entries never begun
    for (int i = 0; i < count && !notWritten; ++i) {
        window.SetBar(ProgressBar::CurrentArchive, 0);
        window.SelectArchive(i);
        const std::string archivePath = folder + window.ArchiveItem(i);
        const std::string outputFolder =
            ArchiveOutputFolder(destination, ArchiveFileName(archivePath, fileSystem));
        ArchiveResult result = extractor.ExtractArchive(archivePath, outputFolder, progress, options);
        if (result.status == ArchiveStatus::CannotOpen)
            ShowError(window, "Error open file \"" + archivePath + "\"");
        else if (result.status == ArchiveStatus::NotSupported)
            ShowError(window, "Not supported QBA archive");

        attempted += result.attempted;
        failed += result.failed;
        for (EntryFailure& failure : result.failures) {
            if (firstFailures.size() == kSummaryLines)
                break;
            failure.where = SummaryPath(failure.where, destination, kSummaryPathLength, fileSystem);
            firstFailures.push_back(std::move(failure));
        }
        if (result.noRoom)
            notWritten = result.notWritten;
    }

    if (failed != 0) {
        // As many failures named as the box shows on this screen (a small or scaled one takes
        // fewer); the others are counted in its last line.
        // A full disk stops the batch: said once, after the failures.
        const std::string full =
            notWritten ? "\r\nThe disk is full: " + std::to_string(*notWritten) +
                             (*notWritten == 1 ? " more file was" : " more files were") + " not extracted."
                       : std::string();
        std::string summary = FailureSummary(failed, attempted, firstFailures) + full;
        while (!firstFailures.empty() && !window.MessageFits(summary)) {
            firstFailures.pop_back();
            summary = FailureSummary(failed, attempted, firstFailures) + full;
        }
        ShowError(window, summary);
    }
    window.ShowMessage("Done", "Information", MessageIcon::Information);

    window.SetBar(ProgressBar::CurrentArchive, 0);
    window.SetBar(ProgressBar::Total, 0);
    SetRunningState(window, false);
    BusyFlag = 0;
}

} // namespace qba
