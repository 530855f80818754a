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

std::uint64_t ClusterBytes(const std::optional<FreeSpace>& space)
{
    if (!space)
        return 1;
    const std::uint64_t unit = std::uint64_t{space->sectorsPerCluster} * space->bytesPerSector;
    return unit != 0 ? unit : 1;
}

std::uint64_t RoomFor(std::uint64_t size, std::uint64_t unit)
{
    return (size + unit - 1) / unit * unit;
}

std::uint64_t FreeBytes(const FreeSpace& space)
{
    return std::uint64_t{space.freeClusters} * space.sectorsPerCluster * space.bytesPerSector;
}

} // namespace qba
