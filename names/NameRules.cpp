#include "names/NameRules.h"

namespace qba {

namespace {

// Whether `text` is `lower` (lower-case ASCII) with its ASCII letters in either case.
bool IsFolded(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (FoldCase(text[i]) != lower[i])
            return false;
    return true;
}

} // namespace

bool IsReservedDeviceName(std::string_view component)
{
    // The names that Windows documents as reserved ("Naming Files, Paths, and Namespaces"): CON,
    // PRN, AUX, NUL, COM0-9, LPT0-9 and the ports with a superscript digit, alone or before an
    // extension; and the console's own names, which CreateFile opens as the console only as the
    // whole name. Nothing else: "CONOUT$.txt" and "CLOCK$" are ordinary files.
    // Windows ignores what follows the first "." and the spaces before it: "CON .txt" is CON.
    std::size_t end = 0;
    while (end < component.size() && component[end] != '.')
        ++end;
    while (end > 0 && component[end - 1] == ' ')
        --end;
    const std::string_view base = component.substr(0, end);
    if (IsFolded(base, "con") || IsFolded(base, "prn") || IsFolded(base, "aux") || IsFolded(base, "nul"))
        return true;
    const bool port =
        base.size() >= 4 && (IsFolded(base.substr(0, 3), "com") || IsFolded(base.substr(0, 3), "lpt"));
    if (port && base.size() == 4)
        return base[3] >= '0' && base[3] <= '9';
    // Windows takes the superscript digits one to three (U+00B9, U+00B2, U+00B3; here in UTF-8) for
    // ports too. Decided on the character, never on a byte of some code page (0xB9 is a letter in
    // 1250 and 1251).
    if (port && base.size() == 5 && base[3] == '\xC2')
        return base[4] == '\xB9' || base[4] == '\xB2' || base[4] == '\xB3';
    // The console's own names, as the whole name once Windows has dropped its trailing dots and
    // spaces.
    std::string_view whole = component;
    while (!whole.empty() && (whole.back() == '.' || whole.back() == ' '))
        whole.remove_suffix(1);
    return IsFolded(whole, "conin$") || IsFolded(whole, "conout$");
}

bool IsDotsAndSpaces(std::string_view component)
{
    if (component.empty() || component == ".")
        return false;
    for (char c : component) {
        if (c != '.' && c != ' ')
            return false;
    }
    return true;
}

std::string WithoutTrailingDotsAndSpaces(std::string component)
{
    while (!component.empty() && (component.back() == '.' || component.back() == ' '))
        component.pop_back();
    return component;
}

std::size_t NameLength(std::string_view text, const NameLimits& limits)
{
    if (!limits.utf16Units)
        return text.size();
    // Every byte that starts a character is one unit; a four-byte sequence is a surrogate pair.
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

namespace {

// The key where names keep their case and dots, built in one pass for a name with no empty or
// "." component but a leading "/": its separators as "/". False for any other name.
bool SimpleKey(std::string_view name, std::string& key)
{
    key.assign(name);
    if (name == ".")
        return false;
    std::size_t begin = 0; // of the current component
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && !IsSeparator(key[i]))
            continue;
        const std::size_t length = i - begin;
        if ((length == 0 && i != 0) || (length == 1 && key[begin] == '.'))
            return false;
        if (i < key.size())
            key[i] = '/';
        begin = i + 1;
    }
    return true;
}

} // namespace

std::string SameFileKey(std::string_view name, const NameLimits& limits, std::string key)
{
    if (!limits.windowsNames && SimpleKey(name, key))
        return key;
    key.clear();
    if (!name.empty() && IsSeparator(name[0]))
        key.push_back('/');
    key.reserve(name.size() + 1);
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !IsSeparator(name[i]))
            continue;
        std::string_view part = name.substr(begin, i - begin);
        begin = i + 1;
        // Empty and "." components name the folder they are in, on every system.
        if (part.empty() || part == ".")
            continue;
        if (!key.empty() && key.back() != '/')
            key += '/';
        if (!limits.windowsNames || IsDotsAndSpaces(part)) { // ".." and the like stay as they are
            key += part;
            continue;
        }
        while (!part.empty() && (part.back() == '.' || part.back() == ' '))
            part.remove_suffix(1);
        if (limits.foldName) {
            key += limits.foldName(std::string(part));
            continue;
        }
        const std::size_t start = key.size();
        key += part;
        for (std::size_t j = start; j < key.size(); ++j)
            key[j] = FoldCase(key[j]);
    }
    return key;
}

void KeyComponents(std::string_view key, std::vector<std::string_view>& parts)
{
    parts.clear();
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && key[i] != '/')
            continue;
        if (i > begin)
            parts.push_back(key.substr(begin, i - begin));
        begin = i + 1;
    }
}

} // namespace qba
