// The Win32 file system for the command line: paths in UTF-8 through the wide calls, so that any
// file name can be given and made. The window uses MakePlatformFileSystem (the ANSI calls). Each
// file system keeps the calls it was made with.
#pragma once

#include <memory>

#include "interfaces/FileSystem.h"

namespace qba {

std::unique_ptr<FileSystem> MakeUtf8FileSystem();

} // namespace qba
