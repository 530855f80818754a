// Paths as the command line shows them.
#pragma once

#include <string>

namespace qba::cli {

// A path as the user should read it: on POSIX the file system turns "\" into "/", so the display
// does the same (and folds runs of separators); on Windows the path is shown unchanged.
std::string DisplayPath(const std::string& path);

} // namespace qba::cli
