#include "archive/ArchiveRefusal.h"

#include "archive/ArchiveReader.h"

namespace qba {

std::string GroupedNumber(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

const char* RefusalCode(RefusalReason reason)
{
    switch (reason) {
    case RefusalReason::ShorterThanHeader:
        return "shorter-than-header";
    case RefusalReason::CountsDiffer:
        return "counts-differ";
    case RefusalReason::CountTooLarge:
        return "count-too-large";
    case RefusalReason::NamePastEnd:
        return "name-past-end";
    case RefusalReason::TablesPastEnd:
        return "tables-past-end";
    case RefusalReason::TablePastEnd:
        return "table-past-end";
    case RefusalReason::ReadFailed:
        return "read-failed";
    }
    return "unknown";
}

std::string RefusalText(const ArchiveRefusal& refusal)
{
    const auto n = GroupedNumber;
    const std::string offset = n(refusal.offset);
    const std::string fileEnd = "the end of the file (" + n(refusal.fileSize) + " bytes)";
    // Names are numbered from 1, as entries are in every message.
    const std::string name = "name " + n(std::uint64_t{refusal.nameIndex} + 1);
    std::string why;
    switch (refusal.reason) {
    case RefusalReason::ShorterThanHeader:
        why = "the file (" + n(refusal.fileSize) + " bytes) is shorter than the " + n(kHeaderSize) +
              "-byte header";
        break;
    case RefusalReason::CountsDiffer:
        why = "its counts differ (" + n(refusal.firstCount) + " and " + n(refusal.secondCount) + ")";
        break;
    case RefusalReason::CountTooLarge:
        why = "its count of " + n(refusal.firstCount) + " entries cannot fit in the file (" +
              n(refusal.fileSize) + " bytes): each takes at least " + n(kNameLengthSize + kRecordSize) +
              " bytes";
        break;
    case RefusalReason::NamePastEnd:
        why = name + " at offset " + offset + " (" + n(refusal.needed) + " bytes) runs past " + fileEnd;
        break;
    case RefusalReason::TablesPastEnd:
        why = "the names after " + name + " and the entry table need at least " + n(refusal.needed) +
              " bytes from offset " + offset + ", past " + fileEnd;
        break;
    case RefusalReason::TablePastEnd:
        why =
            "the entry table at offset " + offset + " (" + n(refusal.needed) + " bytes) runs past " + fileEnd;
        break;
    case RefusalReason::ReadFailed:
        why = "reading the file failed at offset " + offset;
        break;
    }
    return "not a supported QBA archive: " + why;
}

} // namespace qba
