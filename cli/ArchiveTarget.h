// Where the command line puts an archive's entries: the same tree as the window's Extract.
#pragma once

#include <optional>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba::cli {

struct ArchiveTarget {
    std::string archive;      // the archive's path as given
    std::string destination;  // D: the output folder after the trailing-backslash rule
    std::string outputFolder; // O: D + "__" + the archive's file name + "/"
};

// With `outputDir` the destination is that folder, after the window's trailing-backslash rule;
// without it, the current folder, as tar and unzip have it. The archive's file name is what
// follows its last "/" and then the window's rule ("\" or ":"), since a command line may name it
// with either separator; standard input ("-") is named "stdin".
ArchiveTarget TargetFor(const std::string& archive, const std::optional<std::string>& outputDir,
                        const FileSystem& fileSystem);

} // namespace qba::cli
