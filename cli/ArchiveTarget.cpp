#include "cli/ArchiveTarget.h"

#include "extract/OutputPaths.h"

namespace qba::cli {

ArchiveTarget TargetFor(const std::string& archive, const std::optional<std::string>& outputDir,
                        const FileSystem& fileSystem) {
    // "/" is never the second byte of a double-byte character, so a plain scan is safe here.
    const auto slash = archive.find_last_of('/');
    const std::string afterSlash = slash == std::string::npos ? archive : archive.substr(slash + 1);
    const std::string fileName = ArchiveFileName(afterSlash, fileSystem);

    std::string destination;
    if (outputDir) {
        destination = WithTrailingBackslash(*outputDir, fileSystem);
    } else {
        // The holding folder with its own separator, so that the rule adds nothing to it; a
        // bare file name lies in the current folder.
        std::string folder = archive.size() > fileName.size()
                                 ? archive.substr(0, archive.size() - fileName.size())
                                 : std::string(1, '.');
        if (folder.back() == '/') folder.back() = '\\';
        destination = WithTrailingBackslash(folder, fileSystem);
    }
    return {archive, destination, ArchiveOutputFolder(destination, fileName)};
}

} // namespace qba::cli
