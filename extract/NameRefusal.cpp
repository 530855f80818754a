#include "extract/NameRefusal.h"

#include "names/NameRules.h"

namespace qba {

std::optional<FailureReason> NameRefusal(const std::string& outputFolder, const std::string& storedName,
                                         FileSystem& fileSystem, OutputFolderCheck* check)
{
    const FileSystem::NameLimits limits = fileSystem.Limits();
    if (limits.windowsNames) {
        bool colon = false;
        bool forbidden = false;
        bool device = false;
        std::size_t begin = 0;
        ForEachCharacter(storedName, fileSystem, [&](std::size_t i, char c) {
            colon = colon || c == ':';
            forbidden = forbidden || IsForbiddenOnWindows(c);
            if (IsSeparator(c)) {
                device = device || IsReservedDeviceName(storedName.substr(begin, i - begin));
                begin = i + 1;
            }
        });
        device = device || IsReservedDeviceName(storedName.substr(begin));
        if (colon)
            return FailureReason::NameHasColon;
        if (device)
            return FailureReason::NotDiskFile;
        if (forbidden)
            return FailureReason::CannotCreateFile;
    }
    const std::string path = EntryOutputPath(outputFolder, storedName);
    // In the units the system counts.
    const auto tooLong = [&](const std::string& text) {
        if (limits.longestPath == 0)
            return false;
        const std::size_t length = NameLength(text, limits);
        if (length > limits.longestPath)
            return true;
        // Its folder is no longer than the whole path: only a path longer than a folder may be
        // needs its last separator found.
        if (length <= limits.longestFolder)
            return false;
        const std::size_t last = LastSeparator(text, fileSystem);
        return last != std::string::npos &&
               NameLength(std::string_view(text).substr(0, last), limits) > limits.longestFolder;
    };
    // The text as given first: the ANSI calls refuse a longer one before resolving anything, and
    // then the containment check could only say that the name leads outside.
    if (tooLong(path))
        return FailureReason::PathTooLong;
    // The check resolves the entry's path for its own test; that form serves the length test too.
    std::optional<std::string> full;
    if (check ? check->Leaves(storedName, &full) : LeavesOutputFolder(outputFolder, storedName, fileSystem))
        return FailureReason::LeavesFolder;
    if (limits.longestPath != 0) {
        if (!check)
            full = fileSystem.ResolvePath(path);
        if (full && tooLong(*full))
            return FailureReason::PathTooLong;
    }
    return std::nullopt;
}

} // namespace qba
