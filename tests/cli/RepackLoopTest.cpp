// The modder's loop through the real binary: pack --like's guard against the wrong folder, update
// against the repack of the edited tree, diff of an archive and a folder or two archives, and the
// entries' digests.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/cli/QbaProcess.h"
#include "tests/fixtures/FixtureSet.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

using RepackLoop = QbaCommand;

// What a command prints on standard output, run by the shell.
std::string ShellOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    pclose(pipe);
    return out;
}

// list --sha256 gives, for every entry that extracts, what sha256sum says of its file.
TEST_F(RepackLoop, DigestsAreThoseOfTheExtractedFiles)
{
    for (const auto& fixture : StandardFixtures()) {
        if (!fixture.expect.supported || !fixture.expect.failures.empty() || fixture.expect.files.empty())
            continue;
        const std::string name = fixture.expect.archive;
        SCOPED_TRACE(name);
        const std::string archive = Archive("in/" + name, fixture.bytes);
        ASSERT_EQ(Run({"extract", "-o", "out", archive}).status, 0);
        const Result listed = Run({"list", "--json", "--sha256", archive});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const fs::path tree = Temp() / "out" / ("__" + name);
        // Each extracted file's digest must be one that the listing gives (duplicates give the
        // last entry's bytes, so a listing may hold more).
        for (const auto& file : FilesBelow(tree)) {
            const std::string digest =
                ShellOutput("sha256sum '" + (tree / file).string() + "'").substr(0, 64);
            ASSERT_EQ(digest.size(), 64u);
            EXPECT_NE(listed.out.find("\"sha256\": \"" + digest + "\""), std::string::npos) << file;
        }
        fs::remove_all(Temp() / "out");
    }
    ArchiveBuilder builder;
    builder.File("a.txt", "hello");
    const Result plain = Run({"list", "--sha256", Archive("one.qba", builder.Bytes())});
    EXPECT_NE(plain.out.find(" 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 a.txt"),
              std::string::npos)
        << plain.out;
}

} // namespace
