// Paths as the command line reads and shows them.
#pragma once

#include <memory>
#include <string>

#include "interfaces/FileSystem.h"
#include "names/NameRules.h"

namespace qba::cli {

// The file system for paths given on the command line: on POSIX "\\" in them is an ordinary
// character (only stored names use it as a separator); on Windows both separate folders.
std::unique_ptr<FileSystem> MakeCommandLineFileSystem();

// The file name of an archive path, for its output folder "__<name>": after the last "/" on
// POSIX; on Windows after the last "/", "\\" or ":", as the window takes it.
std::string ArchiveFileNameOf(const std::string& archive, const FileSystem& fileSystem);

// A destination folder with the separator that ends it: "/" on POSIX, the window's
// trailing-backslash rule on Windows.
std::string WithFolderSeparator(const std::string& folder, const FileSystem& fileSystem);

// A path as the user should read it: on POSIX the file system turns "\" into "/", so the display
// does the same (and folds runs of separators); on Windows the path is shown unchanged.
std::string DisplayPath(const std::string& path);

// Notices name paths below the resolved folder; they are shown below the folder as the user gave
// it. The rest of a scanned path is as the system listed it (a "\" there is part of a name); the
// rest of a dropped entry's path is a stored name, whose separators are shown as extraction
// writes them.
class NoticePaths {
public:
    NoticePaths(std::string resolved, const std::string& given)
        : resolved_(WithSlash(std::move(resolved))), asGiven_(given), given_(WithSlash(given))
    {}

    std::string Show(const std::string& path, bool storedTail) const
    {
        if (path.size() + 1 == resolved_.size() && resolved_.compare(0, path.size(), path) == 0)
            return asGiven_;
        if (path.compare(0, resolved_.size(), resolved_) != 0)
            return storedTail ? DisplayPath(path) : path;
        const std::string tail = path.substr(resolved_.size());
        return given_ + (storedTail ? DisplayPath(tail) : tail);
    }

    // The folder itself, as given.
    std::string Folder() const { return asGiven_; }

    // The resolved path of a path below the folder.
    std::string Below(const std::string& relative) const { return resolved_ + relative; }

private:
    static std::string WithSlash(std::string folder)
    {
        if (folder.empty() || !IsSeparator(folder.back()))
            folder += '/';
        return folder;
    }

    std::string resolved_;
    std::string asGiven_;
    std::string given_;
};

} // namespace qba::cli
