// The name rules that extraction, test, pack and the output trees share: when two names are one
// output file, and how long a name is in the units the system counts.
#include <gtest/gtest.h>

#include <string>

#include "names/NameRules.h"

namespace qba {
namespace {

TEST(NameRules, SameFileKeyFollowsTheDestination)
{
    NameLimits posix;
    NameLimits windows;
    windows.windowsNames = true;
    const struct {
        const char* a;
        const char* b;
        bool onPosix;
        bool onWindows;
    } cases[] = {
        {"TEXT\\MENU.TXT", "TEXT/MENU.TXT", true, true}, // both separate
        {"a//b", "a/./b", true, true},                   // empty and "." components name the folder
        {"dir/", "dir", true, true},
        {"Menu.txt", "MENU.TXT", false, true},          // Windows folds ASCII case
        {"\xC3\xA9.txt", "\xC3\x89.txt", false, false}, // beyond ASCII: the file system's business
        {"name.", "name", false, true},                 // Windows drops trailing dots and spaces
        {"dir. /x", "dir/x", false, true},
        {"..", ".", false, false},
        {"/abs/x", "abs/x", false, false}, // a leading "/" stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameFileKey(c.a, posix) == SameFileKey(c.b, posix), c.onPosix) << c.a << " ~ " << c.b;
        EXPECT_EQ(SameFileKey(c.a, windows) == SameFileKey(c.b, windows), c.onWindows) << c.a << " ~ " << c.b;
    }
    EXPECT_EQ(SameFileKey("A\\B/c", windows), "a/b/c");
    // The keys themselves where names keep case and dots: a name that is its own key stays as
    // it is, any other is put in that form.
    const struct {
        const char* name;
        const char* key;
    } keys[] = {
        {"a/b", "a/b"},   {"/a/b", "/a/b"}, {"a//b", "a/b"},     {"a/./b", "a/b"}, {"./a", "a"},
        {"a/.", "a"},     {"a/", "a"},      {".", ""},           {"", ""},         {"a\\b", "a/b"},
        {"..", ".."},     {"a/../b", "a/../b"}, {"a/.b", "a/.b"}, {"a/b.", "a/b."}, {"/.", "/"},
        {"//a", "/a"},    {".a/b", ".a/b"},
    };
    for (const auto& k : keys)
        EXPECT_EQ(SameFileKey(k.name, posix), k.key) << k.name;
}

TEST(NameRules, LengthsInTheUnitsTheSystemCounts)
{
    NameLimits bytes;
    NameLimits wide;
    wide.utf16Units = true;
    const std::string japanese = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"; // three characters
    const std::string emoji = "\xF0\x9F\x98\x80";                        // one, beyond the BMP
    EXPECT_EQ(NameLength(japanese, bytes), 9u);
    EXPECT_EQ(NameLength(japanese, wide), 3u);
    EXPECT_EQ(NameLength(emoji, wide), 2u); // a surrogate pair
    EXPECT_EQ(NameLength("plain/a.txt", wide), 11u);
}

} // namespace
} // namespace qba
