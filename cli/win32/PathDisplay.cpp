#include "cli/PathDisplay.h"

#include "paths/OutputPaths.h"
#include "platform/win32/Win32FileSystem.h"

namespace qba::cli {

// Paths in UTF-8 through the wide calls: the command line's texts are UTF-8 here.
std::unique_ptr<FileSystem> MakeCommandLineFileSystem()
{
    return MakeUtf8FileSystem();
}

// "/" is never the second byte of a double-byte character, so a plain scan is safe for it.
std::string ArchiveFileNameOf(const std::string& archive, const FileSystem& fileSystem)
{
    const auto slash = archive.find_last_of('/');
    return ArchiveFileName(slash == std::string::npos ? archive : archive.substr(slash + 1), fileSystem);
}

std::string WithFolderSeparator(const std::string& folder, const FileSystem& fileSystem)
{
    std::string text = folder;
    if (!text.empty() && text.back() == '/')
        text.back() = '\\';
    return WithTrailingBackslash(text, fileSystem);
}

std::string DisplayPath(const std::string& path)
{
    return path;
}

} // namespace qba::cli
