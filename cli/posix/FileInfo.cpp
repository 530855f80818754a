#include "cli/FileInfo.h"

#include <sys/stat.h>
#include <unistd.h>


#include "platform/posix/PosixFileSystem.h"

namespace qba::cli {

// Paths given here are the user's (a "\" in them is part of a name) or already have "/" between
// the folders of a stored name: they are used as they are.
namespace {

PathKind KindOfStat(int result, const struct stat& st)
{
    if (result != 0)
        return PathKind::Missing;
    if (S_ISDIR(st.st_mode))
        return PathKind::Folder;
    return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

} // namespace

PathKind KindOf(const std::string& path)
{
    struct stat st {};
    const int result = stat(path.c_str(), &st);
    return KindOfStat(result, st);
}

std::string NearestExisting(const std::string& path)
{
    std::string part = path;
    while (!part.empty() && KindOf(part) == PathKind::Missing) {
        while (!part.empty() && part.back() == '/')
            part.pop_back();
        const auto cut = part.find_last_of('/');
        const std::size_t keep = cut == std::string::npos ? 0 : (cut == 0 ? 1 : cut);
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
    return false;
}

} // namespace qba::cli
