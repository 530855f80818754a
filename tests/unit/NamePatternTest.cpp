#include "names/NamePattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using qba::NameFilter;
using qba::PatternMatches;

struct PatternCase {
    const char* pattern;
    const char* name;
    bool utf8;
    bool matches;
};

TEST(NamePattern, MatchesAsDocumented)
{
    const PatternCase cases[] = {
        {"TEXT\\MENU.TXT", "TEXT\\MENU.TXT", false, true},
        {"text/menu.txt", "TEXT\\MENU.TXT", false, true}, // separators alike, ASCII case ignored
        {"*.txt", "TEXT\\MENU.TXT", false, true},         // "*" crosses separators
        {"MENU.TXT", "TEXT\\MENU.TXT", false, true},      // no separator: the last component
        {"TEXT", "TEXT\\MENU.TXT", false, true},          // a folder selects what is below it
        {"TE*", "TEXT/sub/x", false, true},
        {"TEXT/M", "TEXT\\MENU.TXT", false, false}, // with a separator: anchored, whole components
        {"EXT", "TEXT\\MENU.TXT", false, false},
        {"MENU", "TEXT\\MENU.TXT", false, false},
        {"?.bin", "a.bin", false, true},
        {"?.bin", "ab.bin", false, false},
        {"?.bin", "\xC3\xA9.bin", true, true},   // "?" is one UTF-8 character...
        {"?.bin", "\xC3\xA9.bin", false, false}, // ...or one byte
        {"caf\xC3\xA9*", "CAF\xC3\xA9.txt", true, true},
        {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false,
         false},
        {"*", "", false, true},
        {"", "x", false, false},
        {"data/*/level?.map", "data\\maps\\level1.map", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatternMatches(c.pattern, c.name, c.utf8), c.matches) << c.pattern << " on " << c.name;
}

TEST(NamePattern, LinearInTheNameLength)
{
    // One 65,535-byte name of 32,768 folders: a match per folder prefix would take minutes.
    std::string deep;
    while (deep.size() + 2 < 65535)
        deep += "a/";
    deep += "b";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(PatternMatches("*a*a*a*c", deep, true));
        EXPECT_TRUE(PatternMatches("*/b", deep, true));
        EXPECT_TRUE(PatternMatches("a/a", deep, true)); // a leading run of folders
        EXPECT_FALSE(PatternMatches("a/c", deep, false));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(NamePattern, FilterIncludesThenExcludes)
{
    NameFilter filter;
    EXPECT_TRUE(filter.Wants("anything"));
    filter.include = {"*.map", "readme.txt"};
    filter.exclude = {"*2.map"};
    EXPECT_TRUE(filter.Wants("data/maps/level1.map"));
    EXPECT_FALSE(filter.Wants("data/maps/level2.map"));
    EXPECT_TRUE(filter.Wants("README.TXT"));
    EXPECT_FALSE(filter.Wants("other.txt"));
    filter.include.clear();
    EXPECT_TRUE(filter.Wants("other.txt"));
    EXPECT_FALSE(filter.Wants("x/level2.map"));
}

} // namespace
