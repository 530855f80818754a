#include "cli/NamePattern.h"

#include <cstddef>

#include "interfaces/PathSeparators.h"

namespace qba::cli {

namespace {

char Fold(char c) {
    if (IsSeparator(c)) return '/';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The classic iterative match with one backtrack point for the last "*": linear in practice,
// O(pattern × text) at worst, never exponential.
bool WildcardMatch(const std::string& pattern, const std::string& text, std::size_t textEnd, bool utf8) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starP = std::string::npos;
    std::size_t starT = 0;
    while (t < textEnd) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            ++t;
            while (utf8 && t < textEnd && IsContinuation(text[t])) ++t;
        } else if (p < pattern.size() && Fold(pattern[p]) == Fold(text[t])) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

} // namespace

bool PatternMatches(const std::string& pattern, const std::string& name, bool utf8) {
    if (WildcardMatch(pattern, name, name.size(), utf8)) return true;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (IsSeparator(name[i]) && WildcardMatch(pattern, name, i, utf8)) return true;
    bool patternHasSeparator = false;
    for (char c : pattern) patternHasSeparator = patternHasSeparator || IsSeparator(c);
    if (patternHasSeparator) return false;
    std::size_t last = name.size();
    while (last > 0 && !IsSeparator(name[last - 1])) --last;
    return last > 0 && WildcardMatch(pattern, name.substr(last), name.size() - last, utf8);
}

bool NameFilter::Wants(const std::string& name) const {
    bool wanted = include.empty();
    for (const auto& pattern : include) wanted = wanted || PatternMatches(pattern, name, utf8);
    if (!wanted) return false;
    for (const auto& pattern : exclude)
        if (PatternMatches(pattern, name, utf8)) return false;
    return true;
}

} // namespace qba::cli
