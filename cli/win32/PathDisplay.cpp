#include "cli/PathDisplay.h"

namespace qba::cli {

std::string DisplayPath(const std::string& path) { return path; }

} // namespace qba::cli
