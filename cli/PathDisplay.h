// Paths as the command line reads and shows them.
#pragma once

#include <memory>
#include <string>

#include "interfaces/FileSystem.h"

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

} // namespace qba::cli
