#include "names/NamePattern.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "names/NameRules.h"

namespace qba {

namespace {

char Fold(char c)
{
    if (IsSeparator(c))
        return '/';
    return FoldCase(c);
}

bool IsContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The pattern run over a text as a set of positions in the pattern, one step per character:
// time linear in the text (times the pattern's length), whatever the stars, and it tells at
// every point of the text whether the part read so far matches.
class Matcher {
public:
    Matcher(const std::string& pattern, bool utf8)
        : pattern_(pattern), utf8_(utf8), active_(pattern.size() + 1), next_(pattern.size() + 1)
    {
        active_[0] = 1;
        Close(active_);
    }

    // Whether the text read so far matches the whole pattern.
    bool Matches() const { return active_[pattern_.size()] != 0; }
    // Whether no longer text can match.
    bool Dead() const
    {
        for (char a : active_)
            if (a)
                return false;
        return true;
    }

    // Reads one character of `text` at `at` (one byte, or with utf8 a UTF-8 sequence); returns
    // where the next one starts.
    std::size_t Step(const std::string& text, std::size_t at)
    {
        std::size_t end = at + 1;
        while (utf8_ && end < text.size() && IsContinuation(text[end]))
            ++end;
        const std::size_t length = end - at;
        std::fill(next_.begin(), next_.end(), 0);
        for (std::size_t p = 0; p < pattern_.size(); ++p) {
            if (!active_[p])
                continue;
            if (pattern_[p] == '*') {
                next_[p] = 1;
            } else if (pattern_[p] == '?') {
                next_[p + 1] = 1;
            } else if (p + length <= pattern_.size()) {
                bool same = true;
                for (std::size_t k = 0; k < length && same; ++k)
                    same = Fold(pattern_[p + k]) == Fold(text[at + k]);
                if (same)
                    next_[p + length] = 1;
            }
        }
        Close(next_);
        active_.swap(next_);
        return end;
    }

private:
    // A star may also match nothing.
    void Close(std::vector<char>& states) const
    {
        for (std::size_t p = 0; p < pattern_.size(); ++p)
            if (states[p] && pattern_[p] == '*')
                states[p + 1] = 1;
    }

    const std::string& pattern_;
    bool utf8_;
    std::vector<char> active_;
    std::vector<char> next_;
};

// Whether the pattern matches `text` from `begin` to its end, or (with `atFolders`) up to one
// of its separators.
bool MatchesFrom(const std::string& pattern, const std::string& text, std::size_t begin, bool atFolders,
                 bool utf8)
{
    Matcher matcher(pattern, utf8);
    for (std::size_t at = begin; at < text.size();) {
        if (atFolders && IsSeparator(text[at]) && matcher.Matches())
            return true;
        at = matcher.Step(text, at);
        if (matcher.Dead())
            return false;
    }
    return matcher.Matches();
}

} // namespace

bool PatternMatches(const std::string& pattern, const std::string& name, bool utf8)
{
    if (MatchesFrom(pattern, name, 0, true, utf8))
        return true;
    bool patternHasSeparator = false;
    for (char c : pattern)
        patternHasSeparator = patternHasSeparator || IsSeparator(c);
    if (patternHasSeparator)
        return false;
    std::size_t last = name.size();
    while (last > 0 && !IsSeparator(name[last - 1]))
        --last;
    return last > 0 && MatchesFrom(pattern, name, last, false, utf8);
}

bool NameFilter::Wants(const std::string& name) const
{
    bool wanted = include.empty();
    for (const auto& pattern : include)
        wanted = wanted || PatternMatches(pattern, name, utf8);
    if (!wanted)
        return false;
    for (const auto& pattern : exclude)
        if (PatternMatches(pattern, name, utf8))
            return false;
    return true;
}

bool NameFilter::Select(const std::string& name)
{
    matched_.resize(include.size(), false);
    bool wanted = include.empty();
    for (std::size_t k = 0; k < include.size(); ++k) {
        if (!PatternMatches(include[k], name, utf8))
            continue;
        wanted = true;
        matched_[k] = true;
    }
    if (!wanted)
        return false;
    for (const auto& pattern : exclude)
        if (PatternMatches(pattern, name, utf8))
            return false;
    return true;
}

std::vector<std::string> NameFilter::Unmatched() const
{
    std::vector<std::string> unmatched;
    for (std::size_t k = 0; k < include.size(); ++k)
        if (k >= matched_.size() || !matched_[k])
            unmatched.push_back(include[k]);
    return unmatched;
}

} // namespace qba
