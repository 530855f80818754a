// The free space of a destination, as both front ends measure it, and the window's rule, which
// its batch run applies before it writes anything: the destination's drive must have room, in
// whole clusters, for the sum of the archive files' sizes (pack holds a new archive's size to
// the same test). Extraction on the command line has a rule of its own, on purpose: the entries
// to be written, each rounded up to a cluster (cli/ExtractCommand.cpp).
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

} // namespace qba
