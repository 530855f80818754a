// The two free-space rules, different on purpose, and the measurement both use. The window's
// batch run: the destination's drive must have room, in whole clusters, for the sum of the
// archive files' sizes (pack holds a new archive's size to the same test). The command line's
// extract: every entry to be written, each rounded up to a cluster, against the free bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba {

// The free space that counts for a destination folder: the file system names the place (set in
// `asked`, for messages) and measures it. Nothing when the place cannot be measured.
std::optional<FreeSpace> DestinationFreeSpace(const std::string& destination, FileSystem& fileSystem,
                                              std::string& asked);

// Whether `needed` bytes fit: needed clusters = needed / sectors per cluster / bytes per sector,
// two truncating divisions in that order, compared with the free clusters (equal counts pass).
// A report with a zero cluster geometry gives nothing to divide by and passes.
bool EnoughFreeSpace(const FreeSpace& space, std::uint64_t needed);

// --- The command line's rule ---

// A destination's allocation unit in bytes; 1 where the report gives none.
std::uint64_t ClusterBytes(const std::optional<FreeSpace>& space);

// The room a file of `size` bytes takes: its size rounded up to whole units.
std::uint64_t RoomFor(std::uint64_t size, std::uint64_t unit);

// The free bytes of a report (what both rules' messages name).
std::uint64_t FreeBytes(const FreeSpace& space);

} // namespace qba
