// The Win32 file system for the command line: paths in UTF-8 through the wide calls, so that any
// file name can be given and made. The window uses MakePlatformFileSystem (the ANSI calls). Each
// file system keeps the calls it was made with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba {

std::unique_ptr<FileSystem> MakeUtf8FileSystem();

// A readable file over `handle`, a disk file open for reading, which it takes over (and closes);
// null when the handle cannot be looked at. For a caller that opened the file itself.
std::unique_ptr<ReadableFile> ReadableFileOfHandle(void* handle);

// The form in which the wide calls take a path, so that it may be longer than MAX_PATH: the full
// path with the \\?\ prefix (\\?\UNC\ for a share), "/" as "\". Resolved first as Windows
// resolves a path without the prefix (the prefix turns that off): the current folder, "." and
// ".." of the user's own path, trailing dots and spaces; a device name (NUL) stays \\.\NUL. A
// path that has a prefix already is taken as it is.
std::wstring LongPathOf(const std::wstring& path);

// The name under which a file system of these reads standard input: no path can be it.
inline constexpr const char* kStandardInputPath = "<standard input>";

// Makes `fileSystem` (one of these) read kStandardInputPath through `handle`, a disk file whose
// bytes from `start` on are the file, rather than by a name opened again: the copy of a pipe is
// deleted when closed and has no name that opens it, and a file handed over keeps its offset.
// The handle stays the caller's and must stay open while the file system is used. False when
// `fileSystem` is not one of these.
bool ReadStandardInputThrough(FileSystem& fileSystem, void* handle, std::uint64_t start);

} // namespace qba
