#include "extract/FreeSpaceCheck.h"

namespace qba {

std::string FreeSpaceRoot(const std::string& destination)
{
    return destination.substr(0, 3);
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
