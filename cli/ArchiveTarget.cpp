#include "cli/ArchiveTarget.h"

#include "cli/PathDisplay.h"
#include "paths/OutputPaths.h"

namespace qba::cli {

ArchiveTarget TargetFor(const std::string& archive, const std::optional<std::string>& outputDir,
                        const FileSystem& fileSystem)
{
    const std::string fileName = archive == "-" ? "stdin" : ArchiveFileNameOf(archive, fileSystem);
    // Without -o, the current folder, as tar and unzip have it: the empty prefix, so that the
    // output folder is "__<name>/", relative.
    const std::string destination = outputDir ? WithFolderSeparator(*outputDir, fileSystem) : std::string();
    return {archive, destination, ArchiveOutputFolder(destination, fileName)};
}

} // namespace qba::cli
