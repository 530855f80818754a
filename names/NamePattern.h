// --include and --exclude patterns over entry names.
#pragma once

#include <string>
#include <vector>

namespace qba {

// Wildcards: "*" matches any run of characters, "/" and "\" included; "?" matches one
// character (one UTF-8 sequence when `utf8`, else one byte). "\" and "/" are alike, and ASCII
// letters match regardless of case, as Windows names do. A pattern matches a name when it
// matches the whole name or a leading run of its folders (so "TEXT" selects all under TEXT\),
// and a pattern without a separator also matches the name's last component ("*.txt", "MENU.TXT").
bool PatternMatches(const std::string& pattern, const std::string& name, bool utf8);

// The entries wanted: those that match an include pattern (any entry when there is none) and
// no exclude pattern.
struct NameFilter {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool utf8 = true;

    bool Empty() const { return include.empty() && exclude.empty(); }
    bool Wants(const std::string& name) const;
    // Wants, noting which include patterns matched (excluded or not), for Unmatched.
    bool Select(const std::string& name);
    // The include patterns that no name given to Select has matched.
    std::vector<std::string> Unmatched() const;

private:
    std::vector<bool> matched_;
};

} // namespace qba
