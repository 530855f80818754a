// The table of names written, behind the warning that an entry replaces an earlier one: every
// key again gives the entry last written under it, across the table's growth and its blocks.
#include <gtest/gtest.h>

#include <string>

#include "cli/WrittenNames.h"

namespace {

using qba::cli::WrittenNames;

TEST(WrittenNamesTest, EachKeyGivesTheEntryLastWrittenUnderIt)
{
    WrittenNames names;
    // Enough keys for the table to grow several times and the texts to fill several blocks,
    // some of them longer than a block, and keys that are prefixes of each other.
    const auto key = [](int i) {
        std::string text = "out/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        if (i % 1000 == 999)
            text += std::string(70 * 1024, 'x');
        return text;
    };
    constexpr int kKeys = 20000;
    for (int i = 0; i < kKeys; ++i)
        ASSERT_FALSE(names.Replace(key(i), static_cast<std::uint32_t>(i))) << key(i).substr(0, 40);
    for (int i = 0; i < kKeys; ++i) {
        const auto earlier = names.Replace(key(i), static_cast<std::uint32_t>(kKeys + i));
        ASSERT_TRUE(earlier) << key(i).substr(0, 40);
        EXPECT_EQ(*earlier, static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(names.Replace(key(5), 1), std::optional<std::uint32_t>(kKeys + 5));
    EXPECT_FALSE(names.Replace("out/d5", 2)); // a folder of a key is not that key
    EXPECT_FALSE(names.Replace("", 3));
    EXPECT_EQ(names.Replace("", 4), std::optional<std::uint32_t>(3));

    names.Clear();
    EXPECT_FALSE(names.Replace(key(5), 7));
    EXPECT_EQ(names.Replace(key(5), 8), std::optional<std::uint32_t>(7));
}

} // namespace
