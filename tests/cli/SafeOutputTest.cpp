// qba on destinations that already hold links, and on an archive that lies in its own output:
// nothing may be written through a link, and the archive being read is never written over.
// Every case is checked on disk outside the destination.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/cli/QbaProcess.h"
#include "tests/support/ArchiveBuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

using SafeOutput = QbaCommand;

std::string Slurp(const fs::path& path) { return ReadAll(path); }

bool IsPlainFile(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

TEST_F(SafeOutput, LinksInTheDestinationAreNeverWrittenThrough) {
    // "victim" stands beside the destination: whatever a link there leads to must stay as it was.
    struct Case {
        const char* what;
        const char* entry;   // the stored name
        const char* link;    // below out/, what is made a link
        const char* target;  // below victim/, what it leads to (a symbolic link unless hard)
        bool hard;
        bool replaced;       // the entry is written as a new plain file in place of the link
        bool wineSeesIt;     // Wine shows a symbolic link made here for a file as that file
    };
    const Case cases[] = {
        {"per-archive folder", "a.txt", "__game.qba", "", false, false, true},
        {"inner folder", "sub/a.txt", "__game.qba/sub", "", false, false, true},
        {"final name, symbolic link", "a.txt", "__game.qba/a.txt", "target.txt", false, true, false},
        {"final name, dangling link", "a.txt", "__game.qba/a.txt", "missing.txt", false, true, false},
        {"final name, hard link", "a.txt", "__game.qba/a.txt", "target.txt", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Those cases are checked on the Windows file system by its own tests, with links
        // that Wine makes itself.
        if (kWindowsExe && !c.wineSeesIt) continue;
        const fs::path out = Temp() / "out";
        const fs::path victim = Temp() / "victim";
        fs::remove_all(out);
        fs::remove_all(victim);
        fs::create_directories(victim);
        WriteBytesToFile((victim / "target.txt").string(), "precious");
        fs::create_directories((out / c.link).parent_path());
        if (c.hard) fs::create_hard_link(victim / c.target, out / c.link);
        else fs::create_directory_symlink(victim / c.target, out / c.link);
        const std::string archive = Archive("game.qba", BuildArchive({{"sub\\b.txt", "beside"}, {c.entry, "new data"}}));

        const Result result = Run({"extract", "-o", out.string(), archive});

        EXPECT_EQ(Slurp(victim / "target.txt"), "precious");
        EXPECT_EQ(FilesBelow(victim), std::set<std::string>{"target.txt"});
        if (c.replaced) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(IsPlainFile(out / c.link));
            EXPECT_EQ(Slurp(out / c.link), "new data");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("a link is in the way"), std::string::npos) << result.err;
            EXPECT_TRUE(fs::is_symlink(out / c.link));
        }
    }
}

TEST_F(SafeOutput, TheArchiveBeingReadIsNeverItsOwnOutput) {
    // The archive lies in its own output folder under the name of one of its entries; the
    // entries after it must still come out whole.
    const std::string bytes = BuildArchive({{"first.txt", "one"}, {"game.qba", "overwrite"}, {"last.txt", "three"}});
    const fs::path out = Temp() / "out";
    fs::create_directories(out / "__game.qba");
    const std::string archive = (out / "__game.qba/game.qba").string();
    WriteBytesToFile(archive, bytes);

    const Result result = Run({"extract", "-o", out.string(), archive});

    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("game.qba: refusing to overwrite the archive being read"), std::string::npos)
        << result.err;
    EXPECT_EQ(Slurp(archive), bytes);
    EXPECT_EQ(Slurp(out / "__game.qba/first.txt"), "one");
    EXPECT_EQ(Slurp(out / "__game.qba/last.txt"), "three");
}

TEST_F(SafeOutput, SignalsStopAtOnceAndLeaveNoPartOfTheFile) {
    SKIP_ON_WINDOWS_EXE("POSIX signals");
    // One entry of 1.5 GB whose data lies past the archive's end: written as zeros, it takes long
    // enough to be stopped inside.
    ArchiveBuilder builder;
    builder.File("small.txt", "whole");
    builder.Raw({0, 0, 1536u << 20, 0x7FFFFFF0u, builder.Name("big/huge.bin")});
    const std::string archive = Archive("game.qba", builder.Bytes());
    struct Case {
        std::vector<int> signals;
        int status;
    };
    const Case cases[] = {{{SIGTERM}, 128 + SIGTERM}, {{SIGHUP}, 128 + SIGHUP}, {{SIGINT, SIGINT}, 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const fs::path out = Temp() / "out";
        fs::remove_all(out);
        const fs::path huge = out / "__game.qba/big/huge.bin";
        TempFolder scratch("qba-cli-sig-");
        Child child({"extract", "-o", out.string(), archive}, Temp(), scratch.Path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto written = [&] {
            std::error_code error;
            const auto size = fs::file_size(huge, error);
            return error ? 0 : size;
        };
        while (written() < (8u << 20) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(written(), 8u << 20) << "the large entry is being written";
        for (int number : c.signals) {
            child.Signal(number);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const Result result = child.Wait();

        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_FALSE(fs::exists(huge)) << "no part of the entry stays";
        EXPECT_EQ(Slurp(out / "__game.qba/small.txt"), "whole") << result.err;
        EXPECT_NE(result.err.find("huge.bin: interrupted"), std::string::npos) << result.err;
    }
}

} // namespace
