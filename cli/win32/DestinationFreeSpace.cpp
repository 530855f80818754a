#include "cli/DestinationFreeSpace.h"

#include "extract/FreeSpaceCheck.h"

namespace qba::cli {

std::optional<FreeSpace> DestinationFreeSpace(const std::string& destination, FileSystem& fileSystem,
                                              std::string& asked) {
    // The window's fields always hold full paths; a command line may give a relative one, whose
    // first three characters would name no root.
    asked = FreeSpaceRoot(fileSystem.ResolvePath(destination).value_or(destination));
    return fileSystem.QueryFreeSpace(asked);
}

} // namespace qba::cli
