// The POSIX file system with a choice of lead bytes. Stored names are bytes in a Windows code
// page; when that page is a double-byte one, the archive-name rule must skip the second byte of
// each character, and this predicate says which bytes begin one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba {

using LeadBytePredicate = std::function<bool(unsigned char)>;

// The lead bytes of the double-byte Windows code pages 932, 936, 949 and 950, as the system's
// code page tables list them; no byte is one in any other code page.
LeadBytePredicate LeadBytesOfCodePage(unsigned codePage);

// A readable file over `fd`, a regular file open for reading, which it takes over (and closes);
// null when the descriptor cannot be looked at. For a caller that opened the file itself.
std::unique_ptr<ReadableFile> ReadableFileOf(int fd);

// An unset predicate means a single-byte code page. MakePlatformFileSystem() is this without one
// and without literal backslashes: every "\\" in a path then separates folders, as the window's
// Windows paths have it (the native tests of the core use that). With `literalBackslashes`, as
// the command line has it, "\\" separates folders only in stored names (below an output tree);
// in every path the user or the system gives it is an ordinary character.
std::unique_ptr<FileSystem> MakePosixFileSystem(LeadBytePredicate isLeadByte = {},
                                                bool literalBackslashes = false);

// The name under which a file system of MakePosixFileSystem's reads standard input.
inline constexpr const char* kStandardInputPath = "/dev/stdin";

// Makes `fileSystem` (one of MakePosixFileSystem's) read kStandardInputPath through the
// descriptor `descriptor`, whose bytes from `start` on are the file, rather than by opening the
// name again: a file handed over on standard input may be one that this process could not open
// itself, its offset counts, and /proc need not be there. The descriptor stays the caller's and
// must stay open while the file system is used. False when `fileSystem` is not one of these.
bool ReadStandardInputThrough(FileSystem& fileSystem, int descriptor, std::uint64_t start);

} // namespace qba
