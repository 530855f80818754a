// Extraction of one archive into its output folder, shared by the window's batch run and the
// command line. Entries are streamed through one buffer that lives as long as the Extractor, so
// memory does not grow with an entry's size; the entry being written always completes before a
// request to stop takes effect.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "extract/EntryFailure.h"
#include "platform/FileSystem.h"

namespace qba {

enum class ArchiveStatus {
    Extracted,    // opened and read; its entries were attempted (see the failures)
    CannotOpen,   // the file could not be opened
    NotSupported, // the counts differ, or the file is too short for its header or tables
};

struct ArchiveResult {
    ArchiveStatus status = ArchiveStatus::Extracted;
    std::uint32_t entryCount = 0;  // N
    std::uint32_t attempted = 0;   // entries the loop reached
    std::uint64_t bytesDelivered = 0;
    std::vector<EntryFailure> failures;
};

// What the caller sees of the work and how it can stop it.
class ExtractProgress {
public:
    virtual ~ExtractProgress() = default;
    // Asked before each entry; false ends the archive's entry loop.
    virtual bool KeepGoing() = 0;
    // After each entry: its 0-based index, the archive's count and the bytes read from the file.
    virtual void EntryDone(std::uint32_t index, std::uint32_t count, std::uint32_t delivered) = 0;
    // Between pieces of a large entry; a window may pump its messages here.
    virtual void BetweenPieces() {}
};

struct ExtractOptions {
    // Maps a stored name to the name written under the output folder; nothing when it cannot
    // be converted. Unset: names are used unchanged.
    std::function<std::optional<std::string>(const std::string&)> convertName;
    // Whether an entry is wanted, by its stored name. Unset: every entry.
    std::function<bool(const std::string&)> select;
};

class Extractor {
public:
    explicit Extractor(FileSystem& fileSystem, std::size_t bufferSize = 1 << 20);

    ArchiveResult ExtractArchive(const std::string& archivePath, const std::string& outputFolder,
                                 ExtractProgress& progress, const ExtractOptions& options = {});

private:
    FileSystem& fileSystem_;
    std::vector<unsigned char> buffer_;
    std::unordered_set<std::string> madeFolders_;
};

} // namespace qba
