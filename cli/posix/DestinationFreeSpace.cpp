#include "cli/DestinationFreeSpace.h"

#include "cli/PathDisplay.h"

namespace qba::cli {

std::optional<FreeSpace> DestinationFreeSpace(const std::string& destination, FileSystem& fileSystem,
                                              std::string& asked) {
    // The folders of the destination may not exist yet (they are made while extracting), so
    // walk up to the nearest one that does.
    std::string folder = DisplayPath(destination);
    for (;;) {
        asked = folder.empty() ? "." : folder;
        if (auto space = fileSystem.QueryFreeSpace(asked)) return space;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const auto slash = folder.find_last_of('/');
        if (folder.empty() || folder == "/" || folder == ".") return std::nullopt;
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    }
}

} // namespace qba::cli
