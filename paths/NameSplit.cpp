#include "paths/NameSplit.h"

#include <string_view>

#include "names/NameRules.h"

namespace qba {

bool SplitStoredName(const std::string& name, std::string& key, std::string& leaf)
{
    key.clear();
    const std::string relative = WithForwardSlashes(name);
    const std::size_t slash = relative.rfind('/');
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (leaf == "..")
        return false;
    if (slash == std::string::npos)
        return true;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= slash; ++i) {
        if (relative[i] != '/')
            continue;
        const std::string_view part(relative.data() + begin, i - begin);
        begin = i + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        if (!key.empty())
            key += '/';
        key.append(part);
    }
    return true;
}

} // namespace qba
