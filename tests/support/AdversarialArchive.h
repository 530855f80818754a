// Random archives whose names attack the rules of names: empty and "." components, components
// of 255 and 256 bytes, a file and a folder of one name in both orders, case variants, a lead byte
// of a double-byte code page before a backslash, leading and trailing separators, device names,
// characters Windows refuses, names outside the folder and records whose name index is out of
// range. Every entry's data is its own, back to back, so that only the names make trouble.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ArchiveBuilder.h"

namespace qba::test {

inline std::string AdversarialArchive(std::mt19937& random)
{
    static const std::vector<std::string> kParts = {
        "a", "A", "b", "dir", "Dir", "x.txt", "X.TXT", ".", "", "...", "CON", "a?b", "end.",
        std::string(255, 'n'), std::string(256, 'n'), "\x95\\", "\x83" "A"};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    ArchiveBuilder builder;
    std::vector<std::string> names;
    const std::size_t entries = 3 + pick(30);
    for (std::size_t e = 0; e < entries; ++e) {
        if (pick(25) == 0) {
            builder.Name("spare"); // the counts stay equal
            builder.Raw({0, 0, 0, 0, 0xFFFF}); // no such name
            continue;
        }
        std::string name;
        if (!names.empty() && pick(4) == 0) {
            name = names[pick(names.size())];
            switch (pick(4)) {
            case 0: // a case variant
                for (char& c : name)
                    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
                break;
            case 1: // a file below it, or its folder as a file
                name += (pick(2) ? "/" : "\\") + kParts[pick(6)];
                break;
            case 2:
                if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos)
                    name.resize(cut);
                break;
            default: // the very same name again
                break;
            }
        } else {
            if (pick(8) == 0)
                name += pick(2) ? "/" : "\\";
            for (std::size_t depth = 1 + pick(3); depth > 0; --depth) {
                name += kParts[pick(kParts.size())];
                if (depth > 1)
                    name += pick(2) ? "/" : "\\";
            }
            if (pick(10) == 0)
                name += pick(2) ? "/" : "\\";
        }
        names.push_back(name);
        builder.File(name, PatternBytes(pick(4) == 0 ? 0 : 1 + pick(300), static_cast<std::uint32_t>(random())));
    }
    return builder.Bytes();
}

} // namespace qba::test
