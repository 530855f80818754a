// The one rule for separators in the paths that the core, the file systems and the command line
// handle: "\" and "/" alike.
#pragma once

#include <string>

namespace qba {

// Both "\" and "/" separate folders in every path this interface takes.
constexpr bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The path with every "\" as "/": the form the POSIX implementation hands to the system, and the
// key under which two names with different separators are one.
inline std::string WithForwardSlashes(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

} // namespace qba
