// The Win32 file system for the command line: paths in UTF-8 through the wide calls, so that any
// file name can be given and made. The window uses MakePlatformFileSystem (the ANSI calls).
#pragma once

#include <memory>
#include <string>

#include "interfaces/FileSystem.h"

namespace qba {

// Switches this process's Win32 file systems to UTF-8 paths; called once, at start.
std::unique_ptr<FileSystem> MakeUtf8FileSystem();

// The two forms of such a path: UTF-8 inside the program, UTF-16 for the wide calls.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

} // namespace qba
