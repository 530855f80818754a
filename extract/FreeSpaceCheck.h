// The free-space rule that a run applies before it writes anything: the destination's drive must
// have room, in whole clusters, for the sum of the archive files' sizes. Both front ends call it.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba {

// The root whose free space is asked for: the first three characters of the destination (all of
// it when it is shorter), such as "C:\" for a destination on drive C.
std::string FreeSpaceRoot(const std::string& destination);

// Whether `needed` bytes fit: needed clusters = needed / sectors per cluster / bytes per sector,
// two truncating divisions in that order, compared with the free clusters (equal counts pass).
// A report with a zero cluster geometry gives nothing to divide by and passes.
bool EnoughFreeSpace(const FreeSpace& space, std::uint64_t needed);

} // namespace qba
