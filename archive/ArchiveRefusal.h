// Why the reader refused an archive, and where: one value made where the refusal happens, and
// one table of texts for it, as the entry failures have theirs.
#pragma once

#include <cstdint>
#include <string>

namespace qba {

enum class RefusalReason {
    ShorterThanHeader, // the file holds fewer bytes than the 8 of the header
    CountsDiffer,      // the two counts of the header differ
    CountTooLarge,     // N names and N records cannot fit in the rest of the file, whatever they hold
    NamePastEnd,       // a name (its length bytes or its text) runs past the end of the file
    TablesPastEnd,     // after a name, the rest of the file cannot hold the names left and the entry table
    TablePastEnd,      // the entry table runs past the end of the file
    ReadFailed,        // a read delivered fewer bytes than the file holds there
};

struct ArchiveRefusal {
    RefusalReason reason = RefusalReason::ReadFailed;
    // Where it was found: 0 for the header, the name's first byte, the first byte after the
    // name, the entry table's first byte, or the first byte that a failed read did not deliver.
    std::uint64_t offset = 0;
    std::uint64_t fileSize = 0;
    std::uint32_t firstCount = 0;
    std::uint32_t secondCount = 0;
    std::uint32_t nameIndex = 0; // the name's 0-based index, for NamePastEnd and TablesPastEnd
    std::uint64_t needed = 0;    // the bytes the refused part needs from `offset`
};

// The refusal in a few plain words with its figures, such as "not a supported QBA archive: the
// entry table at offset 1,234 (40 bytes) runs past the end of the file (1,200 bytes)".
std::string RefusalText(const ArchiveRefusal& refusal);

// A short fixed name of the reason for machines, such as "counts-differ".
const char* RefusalCode(RefusalReason reason);

// A number with its thousands grouped by commas: 1234567 -> "1,234,567".
std::string GroupedNumber(std::uint64_t value);

} // namespace qba
