#include "cli/FileInfo.h"

#include <sys/stat.h>

#include <climits>

#include "cli/PathDisplay.h"

namespace qba::cli {

PathKind KindOf(const std::string& path) {
    struct stat st {};
    if (stat(DisplayPath(path).c_str(), &st) != 0) return PathKind::Missing;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

std::optional<std::int64_t> ModifiedTime(const std::string& path) {
    struct stat st {};
    if (stat(DisplayPath(path).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtime);
}

} // namespace qba::cli

namespace qba::cli {

bool FileSystemFoldsCase() { return false; }

bool NamesFollowWindowsRules() { return false; }

// PATH_MAX counts the terminating NUL.
std::size_t MaxPathLength() { return PATH_MAX - 1; }

} // namespace qba::cli
