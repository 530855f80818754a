#include "extract/EntryFailure.h"

#include <algorithm>

namespace qba {

const char* FailureText(FailureReason reason)
{
    switch (reason) {
    case FailureReason::CannotCreateFile:
        return "could not create the file";
    case FailureReason::NotDiskFile:
        return "the name is a device, not a file; not written";
    case FailureReason::ShortWrite:
        return "could not write all of the data (disk full?); not kept";
    case FailureReason::DataPastEnd:
        return "the archive ends inside the data; the rest is zeros";
    case FailureReason::LeavesFolder:
        return "the name leads outside the output folder; not written";
    case FailureReason::NoName:
        return "the entry has no name; not written";
    case FailureReason::NameNotConvertible:
        return "the name has no form in this system's encoding; not written";
    case FailureReason::ReadFailed:
        return "the archive could not be read; not kept";
    case FailureReason::LinkInTheWay:
        return "a link is in the way; not written";
    case FailureReason::IsTheArchive:
        return "refusing to overwrite the archive being read";
    case FailureReason::Interrupted:
        return "interrupted; not kept";
    case FailureReason::NameHasColon:
        return "the name holds ':', which Windows does not allow; not written";
    case FailureReason::PathTooLong:
        return "path too long for this system; not written";
    }
    return "unknown failure";
}

std::string FailureSummary(std::uint64_t failed, std::uint64_t attempted,
                           const std::vector<EntryFailure>& first)
{
    std::string text =
        std::to_string(failed) + " of " + std::to_string(attempted) + " files could not be extracted:";
    std::size_t shown = std::min(first.size(), kSummaryLines);
    if (failed < shown)
        shown = static_cast<std::size_t>(failed);
    for (std::size_t k = 0; k < shown; ++k)
        text += "\r\n" + first[k].where + ": " + FailureText(first[k].reason);
    if (failed > shown)
        text += "\r\nand " + std::to_string(failed - shown) + " more";
    return text;
}

} // namespace qba
