#include "extract/OutputKey.h"

namespace qba {

namespace {

constexpr char kAnyComponent = '\x80';

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The next component of `folded` from `at`: its text without the "/" after it.
std::string_view Component(const std::string& folded, std::size_t& at)
{
    const std::size_t end = folded.find('/', at);
    const std::string_view part(folded.data() + at, end - at);
    at = end + 1;
    return part;
}

} // namespace

void OutputKey::Assign(std::string_view name)
{
    folded_.clear();
    std::size_t i = 0;
    while (i < name.size()) {
        if (IsSeparator(name[i])) {
            ++i;
            continue;
        }
        const std::size_t start = folded_.size();
        bool any = false;
        bool stream = false;
        for (; i < name.size() && !IsSeparator(name[i]); ++i) {
            const char c = name[i];
            if (static_cast<unsigned char>(c) >= 0x80 || c == '~')
                any = true;
            if (c == ':')
                stream = true;
            if (!stream)
                folded_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        while (folded_.size() > start && (folded_.back() == '.' || folded_.back() == ' '))
            folded_.pop_back();
        if (any) {
            folded_.resize(start);
            folded_.push_back(kAnyComponent);
        }
        // "." and a component of dots and spaces only name the folder itself here (the latter
        // are refused before they are written, but meeting more never hurts).
        if (folded_.size() == start)
            continue;
        folded_.push_back('/');
    }
}

bool OutputKey::Meets(const OutputKey& other) const
{
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < folded_.size() && b < other.folded_.size()) {
        const std::string_view mine = Component(folded_, a);
        const std::string_view theirs = Component(other.folded_, b);
        const bool any = (mine.size() == 1 && mine[0] == kAnyComponent) ||
                         (theirs.size() == 1 && theirs[0] == kAnyComponent);
        if (!any && mine != theirs)
            return false;
    }
    // One is the other, or a folder on its way.
    return true;
}

} // namespace qba
