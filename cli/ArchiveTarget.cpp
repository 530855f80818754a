#include "cli/ArchiveTarget.h"

#include "cli/PathDisplay.h"
#include "extract/OutputPaths.h"

namespace qba::cli {

ArchiveTarget TargetFor(const std::string& archive, const std::optional<std::string>& outputDir,
                        const FileSystem& fileSystem) {
    const std::string fileName = ArchiveFileNameOf(archive, fileSystem);
    // Without -o, the holding folder with its own separator; a bare file name lies in the
    // current folder.
    const std::string folder = outputDir ? *outputDir
                               : archive.size() > fileName.size() ? archive.substr(0, archive.size() - fileName.size())
                                                                  : std::string(".");
    const std::string destination = WithFolderSeparator(folder, fileSystem);
    return {archive, destination, ArchiveOutputFolder(destination, fileName)};
}

} // namespace qba::cli
