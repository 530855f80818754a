// The rules of names that extraction, `test`, pack and the output trees all ask: which characters
// separate folders, which names Windows reserves. Pure functions of the text; no file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The one case fold of names: ASCII letters, as every destination folds them today (Windows
// matches "A" and "a"; what lies beyond ASCII is the file system's business).
constexpr char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "..", and every other component of dots and spaces only except "." itself: Windows drops
// trailing dots and spaces, so "...", ".. " or ". ." may act as "..", and ". " or " " as ".".
// Wine even treats such a name differently from one call to the next (a folder ". " is created
// as named but listed as "."), so a walk of the tree would circle. None of them is written, on
// any platform, so that an archive extracts alike everywhere.
bool IsDotsAndSpaces(std::string_view component);

// A component as Windows writes it: without its trailing dots and spaces ("a. " is "a"). A
// trailing dot or space is never the second byte of a double-byte character.
std::string WithoutTrailingDotsAndSpaces(std::string component);

// What a destination's names forbid and how it counts them, which extraction checks before it
// creates anything for an entry and `test` predicts by the same rules.
struct NameLimits {
    // Windows' names: ":" and the reserved device names (CON, COM1.txt, ...) in any component
    // are refused; names that differ only in ASCII case are one file, and so are names that
    // differ only in the trailing dots and spaces of a component, which Windows drops.
    bool windowsNames = false;
    std::size_t longestPath = 0;      // the most units of a file's full path; 0: no limit
    std::size_t longestFolder = 0;    // the same for a folder's, without its last separator
    std::size_t longestComponent = 0; // the most units of one folder's or file's name; 0: no limit
    // The units of those lengths: UTF-16 code units of a UTF-8 text (the wide calls), else bytes.
    bool utf16Units = false;
    // The destination's own case fold of one component of Windows' names, where it folds beyond
    // ASCII (qba.exe: as NTFS upper-cases UTF-16); null: ASCII letters only (FoldCase).
    std::string (*foldName)(const std::string& component) = nullptr;
};

// The length of a text in the units that `limits` counts.
std::size_t NameLength(std::string_view text, const NameLimits& limits);

// The key under which two names below one folder are the same output file at a destination with
// these limits: "\\" and "/" alike, empty and "." components dropped (a leading "/" stays); on
// Windows without the trailing dots and spaces of each component and with ASCII case folded.
// It is built in `key`, whose storage a caller that asks again and again hands back.
std::string SameFileKey(std::string_view name, const NameLimits& limits, std::string key = {});

// The components of a same-file key ("a/b" gives "a" and "b"), without empty ones, as views into
// the key, in `parts` (whose storage a caller that asks again and again hands back).
void KeyComponents(std::string_view key, std::vector<std::string_view>& parts);

// Whether Windows refuses the character in a file or folder name: a control character (below
// 0x20) or one of < > : " | ? * (the separators aside). A byte of 0x80 or more is never one.
constexpr bool IsForbiddenOnWindows(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

// Whether a component of a path is one of Windows' reserved device names, with or without an
// extension ("CON", "com1.txt", "Lpt9 .log", "COM0", "COM\u00B9" in UTF-8), or a console name
// as the whole component ("CONOUT$", not "CONOUT$.txt"). The one list that extraction, `test`,
// the window and the output trees ask.
bool IsReservedDeviceName(std::string_view component);

} // namespace qba
