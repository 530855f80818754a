// How qba extract (and qba mount, which plans its tree with the same run) reports an extraction
// on stderr: each failure and each replaced file once, in the run's words; a progress line when
// stderr is a terminal; Ctrl+C stops the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <map>

#include "cli/WrittenNames.h"
#include "extract/Extractor.h"

namespace qba::cli {

class ConsoleProgress : public ExtractProgress {
public:
    struct Reporting {
        bool line = false;    // the progress line
        bool verbose = false; // each file as it is written ("x PATH")
        bool quiet = false;   // failures only: no warnings
    };

    // The totals are the archive files' sizes, as the window's total bar uses them, so the line
    // may end a little short of 100 %; `pieceSize` is the extractor's buffer size.
    ConsoleProgress(std::size_t archives, std::uint64_t totalBytes, std::size_t pieceSize,
                    Reporting reporting);

    void StartArchive(std::size_t index);
    // -v names each file as it is written; a later entry of the same output name as an earlier
    // one is said once, as a warning: it replaces that file.
    void EntryWritten(std::uint32_t index, const std::string& path,
                      const std::optional<FileIdentity>& identity) override;
    void EntryKept(std::uint32_t index, const std::string& path) override;
    bool KeepGoing() override;
    bool StopNow() override;
    void EntryDone(std::uint32_t index, std::uint32_t count, std::uint32_t delivered) override;
    // Printed as they come, so that a run with many failures holds none of them; the same
    // failure again and again (entries of one name) is printed once, then counted.
    void EntryFailed(const EntryFailure& failure) override;
    // Says how often the last failure came again.
    void FlushRepeats();
    // Each piece is one buffer's worth, so a large entry moves the line while it is written.
    void BetweenPieces() override;
    // Clears the line before other output; the next Draw puts it back.
    void Clear();

private:
    void Draw(bool now);

    std::size_t archives_;
    std::uint64_t totalBytes_;
    std::size_t pieceSize_;
    bool shown_;
    bool verbose_;
    bool quiet_;
    WrittenNames written_; // same-file key -> last entry written there
    // File identity (volume, index) -> last entry written there, where the tree tells it: names
    // that the keys tell apart may reach one file (an 8.3 name, case beyond ASCII).
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> identities_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    std::size_t archive_ = 0;
    std::uint64_t bytesDone_ = 0;
    std::uint64_t inEntry_ = 0;
    EntryFailure lastFailure_{"", FailureReason::CannotCreateFile, {}};
    std::uint64_t repeats_ = 0;
};

} // namespace qba::cli
