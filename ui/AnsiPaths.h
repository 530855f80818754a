// The dialogs hand their results over in UTF-16, and the window works with ANSI texts. A name
// that has a character the ANSI code page lacks is never replaced by a neighbour (best fit would
// turn "łódź.qba" into "lódz.qba", another file): it is given as its 8.3 short name, which names
// the very file, or, where the drive keeps none, the user is told that the name cannot be used.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace qba::ui {

// The 8.3 form of an existing path (GetShortPathNameW); nothing when the system gives none. Where
// the drive keeps no short names the path comes back as it was.
using ShortPathLookup = std::function<std::optional<std::wstring>(const std::wstring& path)>;
std::optional<std::wstring> SystemShortPath(const std::wstring& path);

// The path in the ANSI code page, exactly; else its short form, when that converts exactly;
// else nothing.
std::optional<std::string> AnsiFormOfPath(const std::wstring& path,
                                          const ShortPathLookup& shortPath = SystemShortPath);

// A file name in `folder` in the ANSI code page, exactly; else the last part of the short form of
// the file's path, when that converts exactly; else nothing.
std::optional<std::string> AnsiFormOfName(const std::wstring& folder, const std::wstring& name,
                                          const ShortPathLookup& shortPath = SystemShortPath);

// Whether a byte begins a double-byte character in the ANSI code page (IsDBCSLeadByte).
bool SystemLeadByte(unsigned char byte);

// The folder and a name in it, with one "\" between them (a drive's root already ends in one).
// An ANSI folder is read by character with `leadByte`: a "\" that is the second byte of a
// double-byte character is no separator.
std::wstring JoinedPath(const std::wstring& folder, const std::wstring& name);
std::string JoinedPath(const std::string& folder, const std::string& name,
                       bool (*leadByte)(unsigned char) = SystemLeadByte);

// The box that refuses a chosen file or folder whose name has no form for the ANSI calls.
std::wstring NameCannotBeUsedText(const std::wstring& path);
void ShowNameCannotBeUsed(HWND owner, const std::wstring& path);

} // namespace qba::ui
