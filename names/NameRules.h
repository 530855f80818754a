// The rules of names that extraction, `test`, pack and the output trees all ask: which characters
// separate folders, which names Windows reserves. Pure functions of the text; no file system.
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

// Whether a component of a path is one of Windows' reserved device names, with or without an
// extension ("CON", "com1.txt", "Lpt9 .log", "CONOUT$").
bool IsReservedDeviceName(const std::string& component);

} // namespace qba
