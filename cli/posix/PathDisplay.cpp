#include "cli/PathDisplay.h"

#include "interfaces/PathSeparators.h"

namespace qba::cli {

std::string DisplayPath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const char d = IsSeparator(c) ? '/' : c;
        if (d == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(d);
    }
    return out;
}

} // namespace qba::cli
