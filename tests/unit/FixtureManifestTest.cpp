// The manifest that the end-to-end and command-line tests compare extracted trees with: it
// must survive being written and read, and the comparison must notice every kind of difference,
// or those tests would pass on a wrong tree.
#include "tests/support/FixtureManifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/fixtures/FixtureSet.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

namespace qba::test {
namespace {

namespace fs = std::filesystem;

TEST(FixtureManifestTest, WrittenManifestReadsBackTheSame)
{
    std::vector<ArchiveExpectation> archives;
    for (const auto& fixture : StandardFixtures())
        archives.push_back(fixture.expect);
    std::stringstream text;
    WriteManifest(text, archives);
    const auto back = ReadManifest(text);
    ASSERT_EQ(back.size(), archives.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        SCOPED_TRACE(archives[i].archive);
        EXPECT_EQ(back[i].archive, archives[i].archive);
        EXPECT_EQ(back[i].supported, archives[i].supported);
        EXPECT_EQ(back[i].entries, archives[i].entries);
        ASSERT_EQ(back[i].files.size(), archives[i].files.size());
        for (std::size_t f = 0; f < back[i].files.size(); ++f) {
            EXPECT_EQ(back[i].files[f].path, archives[i].files[f].path);
            EXPECT_EQ(back[i].files[f].size, archives[i].files[f].size);
            EXPECT_EQ(back[i].files[f].crc, archives[i].files[f].crc);
        }
        EXPECT_EQ(back[i].folders, archives[i].folders);
        ASSERT_EQ(back[i].failures.size(), archives[i].failures.size());
        for (std::size_t f = 0; f < back[i].failures.size(); ++f) {
            EXPECT_EQ(back[i].failures[f].reason, archives[i].failures[f].reason);
            EXPECT_EQ(back[i].failures[f].where, archives[i].failures[f].where);
        }
    }
}

TEST(FixtureManifestTest, CrcIsTheStandardOne)
{
    EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(Crc32(""), 0u);
}

TEST(FixtureManifestTest, ComparisonNoticesEveryDifference)
{
    const TempFolder temp("qba-manifest-");
    const fs::path root = temp.Path() / "run";
    ArchiveExpectation expected;
    expected.archive = "a.qba";
    expected.files = {{"top.txt", 3, Crc32("top")}, {"dir/inner.bin", 5, Crc32("inner")}};
    expected.folders = {"dir", "made"};

    // Writes the expected tree, spoils it one way, and returns what the comparison says.
    auto compare = [&](auto spoil) {
        const fs::path out = root / expected.OutputFolderName();
        fs::remove_all(root);
        fs::create_directories(out / "dir");
        fs::create_directories(out / "made");
        WriteBytesToFile((out / "top.txt").string(), "top");
        WriteBytesToFile((out / "dir" / "inner.bin").string(), "inner");
        spoil(out);
        return CompareTree(out, expected);
    };
    EXPECT_TRUE(compare([](const fs::path&) {}).empty());

    struct Case {
        const char* what;
        void (*spoil)(const fs::path&);
        const char* says;
    } cases[] = {
        {"missing file", [](const fs::path& out) { fs::remove(out / "top.txt"); }, "missing file top.txt"},
        {"same size, other bytes",
         [](const fs::path& out) { WriteBytesToFile((out / "top.txt").string(), "toP"); },
         "different file top.txt"},
        {"longer",
         [](const fs::path& out) { WriteBytesToFile((out / "dir" / "inner.bin").string(), "inner!"); },
         "different file dir/inner.bin"},
        {"unexpected file", [](const fs::path& out) { WriteBytesToFile((out / "extra").string(), ""); },
         "unexpected file extra"},
        {"unexpected folder", [](const fs::path& out) { fs::create_directory(out / "stray"); },
         "unexpected folder stray"},
        {"missing folder", [](const fs::path& out) { fs::remove(out / "made"); }, "missing folder made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto differences = compare(c.spoil);
        ASSERT_EQ(differences.size(), 1u);
        EXPECT_EQ(differences[0].rfind(c.says, 0), 0u) << differences[0];
    }

    fs::remove_all(root);
    EXPECT_EQ(CompareTree(root / expected.OutputFolderName(), expected).size(), 1u)
        << "no output folder at all";
    ArchiveExpectation nothing;
    nothing.archive = "b.qba";
    EXPECT_TRUE(CompareTree(root / nothing.OutputFolderName(), nothing).empty());
}

} // namespace
} // namespace qba::test
