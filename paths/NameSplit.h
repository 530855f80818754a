// How an output tree splits a stored name below its folder: one rule for every tree that makes
// files (the platforms' trees, the mount's and the plan's recording tree), so that they agree.
#pragma once

#include <string>

namespace qba {

// The folders on the way ("a/b", "\\" and "/" alike, without empty and "." parts) and the last
// part, the file's own name (empty for a name that ends in a separator). False for a name with a
// ".." part: the callers refuse those before, and a tree never walks up out of its folder either.
bool SplitStoredName(const std::string& name, std::string& folders, std::string& leaf);

} // namespace qba
