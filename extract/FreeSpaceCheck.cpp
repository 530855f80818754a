#include "extract/FreeSpaceCheck.h"

namespace qba {

std::optional<FreeSpace> DestinationFreeSpace(const std::string& destination, FileSystem& fileSystem,
                                              std::string& asked)
{
    asked = fileSystem.FreeSpaceRoot(destination);
    return fileSystem.QueryFreeSpace(asked);
}

bool EnoughFreeSpace(const FreeSpace& space, std::uint64_t needed)
{
    if (space.sectorsPerCluster == 0 || space.bytesPerSector == 0)
        return true;
    // One factor after the other: the same result as dividing by their product, which could
    // overflow.
    const std::uint64_t neededClusters = needed / space.sectorsPerCluster / space.bytesPerSector;
    return neededClusters <= space.freeClusters;
}

} // namespace qba
