// What extraction will do with each entry's name at a destination, found before anything is
// written: the names it refuses, the entries whose file it cannot make (a file where a folder
// must go, a component too long), and the later entries that replace earlier ones. `test`
// reports these findings and `diff` leaves the entries they concern out of its comparison.
#pragma once

#include <cstddef>
#include <string>

#include "archive/ArchiveReader.h"
#include "cli/NameCodec.h"
#include "interfaces/FileSystem.h"

namespace qba::cli {

// Where the findings go. Entries are numbered from 0 here, in table order.
class NameFindings {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    virtual ~NameFindings() = default;
    // Extraction writes no file for the entry, for the reason `text` (with `other`, the text goes
    // on with that entry's label, then `after`).
    virtual void Entry(std::size_t index, const std::string& text, std::size_t other = kNone,
                       const std::string& after = {}) = 0;
    // The entry's file is the file that the entry `first` made first: it replaces that entry, or
    // the last one since that replaced it.
    virtual void Replaces(std::size_t index, std::size_t first) = 0;
    // Extraction writes the entry's file here, but would not everywhere.
    virtual void Warning(std::size_t index, const std::string& text) = 0;
    // How a text names an entry ("entry 3 \"a.txt\"").
    virtual std::string Label(std::size_t index) const = 0;
};

struct NameCheck {
    const std::string& outputFolder;
    NameCodec& codec;
    FileSystem& fileSystem;
    bool windows; // names are checked as Windows writes them: findings, not warnings
};

// Every entry of the read archive, in table order, by the same rules that extraction applies.
void CheckNames(const ArchiveReader& reader, const NameCheck& check, NameFindings& findings);

} // namespace qba::cli
