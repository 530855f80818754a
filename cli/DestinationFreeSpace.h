// Where the command line measures the free space for a destination.
#pragma once

#include <optional>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba::cli {

// The free space for a destination folder as the platform measures it, and the place asked
// for. Windows asks for the drive root of the full path, as the window does; POSIX asks for the
// folder itself, or for its nearest existing parent while it does not exist yet.
std::optional<FreeSpace> DestinationFreeSpace(const std::string& destination, FileSystem& fileSystem,
                                              std::string& asked);

} // namespace qba::cli
