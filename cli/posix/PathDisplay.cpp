#include "cli/PathDisplay.h"

#include "names/NameRules.h"
#include "platform/posix/PosixFileSystem.h"

namespace qba::cli {

std::unique_ptr<FileSystem> MakeCommandLineFileSystem()
{
    return MakePosixFileSystem({}, true);
}

std::string ArchiveFileNameOf(const std::string& archive, const FileSystem&)
{
    const auto slash = archive.find_last_of('/');
    return slash == std::string::npos ? archive : archive.substr(slash + 1);
}

std::string WithFolderSeparator(const std::string& folder, const FileSystem&)
{
    return !folder.empty() && folder.back() == '/' ? folder : folder + '/';
}

std::string DisplayPath(const std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const char d = IsSeparator(c) ? '/' : c;
        if (d == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(d);
    }
    return out;
}

} // namespace qba::cli
