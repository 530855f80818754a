// qba on destinations that already hold links, and on an archive that lies in its own output:
// nothing may be written through a link, and the archive being read is never written over.
// Every case is checked on disk outside the destination.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Where a started qba's standard output goes, or what it lacks.
enum class Output { Full, Closed, PipeWithoutReader, AllStreamsClosed };

// Runs qba with its standard output set up as asked; its standard error goes to `errFile`
// (except with AllStreamsClosed, which closes standard input, output and error).
Result RunWithOutput(const std::vector<std::string>& args, Output output, const fs::path& cwd,
                     const fs::path& errFile) {
    int pipeEnds[2] = {-1, -1};
    if (output == Output::PipeWithoutReader) {
        if (pipe(pipeEnds) != 0) return {};
        close(pipeEnds[0]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        close(err);
        switch (output) {
        case Output::Full: dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO); break;
        case Output::Closed: close(STDOUT_FILENO); break;
        case Output::PipeWithoutReader:
            signal(SIGPIPE, SIG_IGN);
            dup2(pipeEnds[1], STDOUT_FILENO);
            break;
        case Output::AllStreamsClosed:
            for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) close(fd);
            break;
        }
        ExecQba(args, cwd);
    }
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    int wait = 0;
    waitpid(pid, &wait, 0);
    return {StatusOf(wait), "", ReadAll(errFile)};
}

TEST_F(SafeOutput, LostOutputIsAnError) {
    SKIP_ON_WINDOWS_EXE("POSIX descriptors");
    // Enough lines that the output does not fit in one buffer.
    std::vector<StoredFile> files;
    for (int i = 0; i < 2000; ++i) files.push_back({"folder/file" + std::to_string(i), "x"});
    const std::string archive = Archive("game.qba", BuildArchive(files));
    struct Case {
        std::vector<std::string> args;
        Output output;
        int status;
        std::string err; // all of standard error
    };
    const Case cases[] = {
        {{"list", archive}, Output::Full, 1, "qba: write error: No space left on device\n"},
        {{"list", "--json", archive}, Output::Full, 1, "qba: write error: No space left on device\n"},
        {{"test", archive}, Output::Full, 1, "qba: write error: No space left on device\n"},
        {{"--help"}, Output::Full, 1, "qba: write error: No space left on device\n"},
        {{"list", archive}, Output::Closed, 1, "qba: write error: Bad file descriptor\n"},
        // Quiet, as if SIGPIPE had ended it.
        {{"list", archive}, Output::PipeWithoutReader, 141, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + std::to_string(static_cast<int>(c.output)));
        const Result result = RunWithOutput(c.args, c.output, Temp(), Temp() / "err.txt");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(SafeOutput, StartedWithoutStandardStreamsNoFileTakesTheirPlace) {
    SKIP_ON_WINDOWS_EXE("POSIX descriptors");
    // The failing entry makes qba write to standard error while output files are open.
    const std::string archive =
        Archive("game.qba", BuildArchive({{"a/one.txt", "one"}, {"a/..", "up"}, {"b/two.txt", "two"}}));
    const fs::path out = Temp() / "out";
    const Result result = RunWithOutput({"extract", "-o", out.string(), archive}, Output::AllStreamsClosed,
                                        Temp(), Temp() / "unused.txt");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(FilesBelow(out), (std::set<std::string>{"__game.qba/a/one.txt", "__game.qba/b/two.txt"}));
    EXPECT_EQ(Slurp(out / "__game.qba/a/one.txt"), "one");
    EXPECT_EQ(Slurp(out / "__game.qba/b/two.txt"), "two");
}

} // namespace
