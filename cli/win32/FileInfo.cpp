#include "cli/FileInfo.h"

#include <windows.h>

#include <string>

#include "names/NameRules.h"
#include "platform/win32/Utf16.h"
#include "platform/win32/Win32FileSystem.h"

namespace qba::cli {

PathKind KindOf(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(LongPathOf(win32::Utf8ToWide(path)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::File;
}

// The path is UTF-8, so a byte that looks like "\\" or "/" is one.
std::string NearestExisting(const std::string& path)
{
    std::string part = path;
    while (!part.empty() && KindOf(part) == PathKind::Missing) {
        while (!part.empty() && IsSeparator(part.back()))
            part.pop_back();
        const auto cut = part.find_last_of("\\/");
        // "C:" names the current folder of the drive, not its root: stop at "C:\" instead.
        const std::size_t keep =
            cut == std::string::npos ? 0 : (cut == 0 || part[cut - 1] == ':' ? cut + 1 : cut);
        if (keep >= part.size())
            return {};
        part.erase(keep);
    }
    return part;
}

} // namespace qba::cli

namespace qba::cli {

bool NamesFollowWindowsRules()
{
    return true;
}

} // namespace qba::cli
