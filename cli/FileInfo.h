// What the command line asks of a path beyond the core's file system: what is there. One
// implementation for POSIX (cli/posix) and one for Windows (cli/win32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qba::cli {

enum class PathKind { Missing, Folder, File, Other };

// What the path names, following links.
PathKind KindOf(const std::string& path);

// The path itself when something is there, else the nearest folder on its way that exists (the
// one that making the path would start from); empty when no part of it exists.
std::string NearestExisting(const std::string& path);

} // namespace qba::cli

namespace qba::cli {

// Whether names are written under Windows' rules (no device names, no "<>:\"|?*", no trailing
// dot or space).
bool NamesFollowWindowsRules();

} // namespace qba::cli
