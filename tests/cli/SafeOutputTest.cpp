// qba on destinations that already hold links, and on an archive that lies in its own output:
// nothing may be written through a link, and the archive being read is never written over.
// Every case is checked on disk outside the destination.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/QbaProcess.h"
#include "tests/support/ArchiveBuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

using SafeOutput = QbaCommand;

std::string Slurp(const fs::path& path)
{
    return ReadAll(path);
}

bool IsPlainFile(const fs::path& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

TEST_F(SafeOutput, LinksInTheDestinationAreNeverWrittenThrough)
{
    // "victim" stands beside the destination: whatever a link there leads to must stay as it was.
    struct Case {
        const char* what;
        const char* entry;  // the stored name
        const char* link;   // below out/, what is made a link
        const char* target; // below victim/, what it leads to (a symbolic link unless hard)
        bool hard;
        bool replaced;   // the entry is written as a new plain file in place of the link
        bool wineSeesIt; // Wine shows a symbolic link made here for a file as that file
    };
    const Case cases[] = {
        {"per-archive folder", "a.txt", "__game.qba", "", false, false, true},
        {"inner folder", "sub/a.txt", "__game.qba/sub", "", false, false, true},
        {"final name, symbolic link", "a.txt", "__game.qba/a.txt", "target.txt", false, true, false},
        {"final name, dangling link", "a.txt", "__game.qba/a.txt", "missing.txt", false, true, false},
        {"final name, hard link", "a.txt", "__game.qba/a.txt", "target.txt", true, true, true},
    };
    // -k keeps what is at the final name (a link too, never followed) and fails a link on the
    // way as a run without it does; --keep-newer-files keeps nothing here (the archive is made
    // after the links) and fails the same.
    for (const char* keep : {"", "-k", "--keep-newer-files"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + keep);
            // Those cases are checked on the Windows file system by its own tests, with links
            // that Wine makes itself.
            if (kWindowsExe && !c.wineSeesIt)
                continue;
            const fs::path out = Temp() / "out";
            const fs::path victim = Temp() / "victim";
            fs::remove_all(out);
            fs::remove_all(victim);
            fs::create_directories(victim);
            WriteBytesToFile((victim / "target.txt").string(), "precious");
            // Where a folder link on the way would lead the entry: -k must not take it for a
            // file already there.
            WriteBytesToFile((victim / "a.txt").string(), "precious too");
            fs::create_directories((out / c.link).parent_path());
            if (c.hard)
                fs::create_hard_link(victim / c.target, out / c.link);
            else
                fs::create_directory_symlink(victim / c.target, out / c.link);
            const std::string archive =
                Archive("game.qba", BuildArchive({{"sub\\b.txt", "beside"}, {c.entry, "new data"}}));

            std::vector<std::string> args = {"extract", "-o", out.string(), archive};
            if (*keep)
                args.insert(args.begin() + 1, keep);
            const Result result = Run(args);

            EXPECT_EQ(Slurp(victim / "target.txt"), "precious");
            EXPECT_EQ(Slurp(victim / "a.txt"), "precious too");
            EXPECT_EQ(FilesBelow(victim), (std::set<std::string>{"a.txt", "target.txt"}));
            if (c.replaced && std::string(keep) == "-k") {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_NE(result.err.find("exists; kept"), std::string::npos) << result.err;
                EXPECT_TRUE(c.hard ? fs::hard_link_count(out / c.link) == 2 : fs::is_symlink(out / c.link));
            } else if (c.replaced) {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_TRUE(IsPlainFile(out / c.link));
                EXPECT_EQ(Slurp(out / c.link), "new data");
            } else {
                EXPECT_EQ(result.status, 1);
                EXPECT_NE(result.err.find("a link is in the way"), std::string::npos) << result.err;
                EXPECT_EQ(result.err.find("kept"), std::string::npos) << result.err;
                EXPECT_TRUE(fs::is_symlink(out / c.link));
            }
        }
    }
}

// The file of entry i of the race below: "f<i>".
fs::path EntryFile(const fs::path& folder, int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "f%d", i);
    return folder / name;
}

// The entries f0 .. f<n-1> of the races below, each holding "new".
std::vector<StoredFile> RaceEntries(int n)
{
    std::vector<StoredFile> files;
    for (int i = 0; i < n; ++i)
        files.push_back({EntryFile("", i).string(), "new"});
    return files;
}

// Makes the archive older than anything made after it, for --keep-newer-files; its new time.
fs::file_time_type ADayOlder(const std::string& archive)
{
    const auto past = fs::last_write_time(archive) - std::chrono::hours(24);
    fs::last_write_time(archive, past);
    return past;
}

// A file that appears at an entry's name while qba works is never written over under -k or
// --keep-newer-files (the archive older than it): another program creates each next file as
// soon as qba has made the one before, and every file it made still holds its bytes.
TEST_F(SafeOutput, KeptFilesThatAppearMeanwhileAreNeverWrittenOver)
{
    if (kWindowsExe)
        GTEST_SKIP() << "the other program's creates are POSIX calls on the host";
    constexpr int kEntries = 1000;
    std::size_t madeInAll = 0;
    const std::string archive = Archive("race.qba", BuildArchive(RaceEntries(kEntries)));
    ADayOlder(archive);
    for (const std::string run :
         {"-k -j 1", "-k -j 8", "--keep-newer-files -j 1", "--keep-newer-files -j 8"}) {
        SCOPED_TRACE(run);
        const std::string keep = run.substr(0, run.find(' '));
        const std::string jobs = run.substr(run.rfind(' ') + 1);
        const fs::path out = Temp() / "out" / "__race.qba";
        fs::remove_all(Temp() / "out");
        fs::create_directories(out);
        std::atomic<bool> done{false};
        std::vector<int> made;
        std::thread other([&] {
            for (int i = 1; i < kEntries && !done; ++i) {
                const fs::path before = EntryFile(out, i - 1);
                while (!done && !fs::exists(before))
                    std::this_thread::yield();
                const int fd = open(EntryFile(out, i).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0)
                    continue;
                if (write(fd, "PRECIOUS", 8) == 8)
                    made.push_back(i);
                close(fd);
            }
        });
        const Result result = Run({"extract", keep, "-j", jobs, "-o", (Temp() / "out").string(), archive});
        done = true;
        other.join();
        EXPECT_EQ(result.status, 0) << result.err;
        madeInAll += made.size();
        for (const int i : made)
            EXPECT_EQ(Slurp(EntryFile(out, i)), "PRECIOUS") << "f" << i;
    }
    // A run may finish before the other program makes anything; not all of them.
    EXPECT_GT(madeInAll, 0u) << "the other program made nothing";
}

// Under --keep-newer-files an older file of two names, or an older link, at an entry's name is
// replaced; a newer file that another program moves onto the name meanwhile is kept whatever
// the moment: the other program moves each next one as soon as qba has replaced the one before.
TEST_F(SafeOutput, NewerFilesMovedOntoReplacedNamesAreKept)
{
    if (kWindowsExe)
        GTEST_SKIP() << "the other program's renames are POSIX calls on the host";
    constexpr int kEntries = 1000;
    const std::string archive = Archive("race.qba", BuildArchive(RaceEntries(kEntries)));
    const auto past = ADayOlder(archive);
    const fs::path out = Temp() / "out" / "__race.qba", staged = Temp() / "staged", others = Temp() / "others";
    for (const std::string run :
         {"shared -j 1", "shared -j 8", "link -j 1", "link -j 8", "shared -j 8", "link -j 8"}) {
        SCOPED_TRACE(run);
        const bool shared = run.rfind("shared", 0) == 0;
        const std::string jobs = run.substr(run.rfind(' ') + 1);
        for (const fs::path& folder : {Temp() / "out", staged, others})
            fs::remove_all(folder);
        for (const fs::path& folder : {out, staged, others})
            fs::create_directories(folder);
        std::vector<ino_t> before(kEntries);
        for (int i = 0; i < kEntries; ++i) {
            const fs::path at = EntryFile(out, i);
            if (shared) {
                WriteBytesToFile(at.string(), "old");
                fs::create_hard_link(at, EntryFile(others, i));
                fs::last_write_time(at, past - std::chrono::hours(24));
            } else {
                fs::create_symlink("nowhere", at);
                const timespec times[2] = {{1000000, 0}, {1000000, 0}};
                utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            WriteBytesToFile(EntryFile(staged, i).string(), "PRECIOUS");
            struct stat st {};
            lstat(at.c_str(), &st);
            before[i] = st.st_ino;
        }
        std::atomic<bool> done{false};
        std::thread other([&] {
            for (int i = 1; i < kEntries && !done; ++i) {
                // Until qba has replaced the one before.
                for (struct stat st {}; !done && lstat(EntryFile(out, i - 1).c_str(), &st) == 0 &&
                                        st.st_ino == before[i - 1];)
                    std::this_thread::yield();
                rename(EntryFile(staged, i).c_str(), EntryFile(out, i).c_str());
            }
        });
        const Result result =
            Run({"extract", "--keep-newer-files", "-j", jobs, "-o", (Temp() / "out").string(), archive});
        done = true;
        other.join();
        EXPECT_EQ(result.status, 0) << result.err;
        int lost = 0;
        for (int i = 1; i < kEntries; ++i)
            if (!fs::exists(EntryFile(staged, i)) && Slurp(EntryFile(out, i)) != "PRECIOUS")
                ++lost;
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), kEntries);
        if (shared) {
            for (int i = 0; i < kEntries; ++i)
                ASSERT_EQ(Slurp(EntryFile(others, i)), "old") << "f" << i;
        }
    }
}

TEST_F(SafeOutput, TheDestinationItselfMayBeALink)
{
    // The user chose it: -o through a link, and a link among its parents, are followed.
    fs::create_directories(Temp() / "real/inner");
    fs::create_directory_symlink(Temp() / "real", Temp() / "chosen");
    const std::string archive = Archive("game.qba", BuildArchive({{"sub\\a.txt", "data"}}));
    for (const fs::path& destination : {Temp() / "chosen", Temp() / "chosen/inner"}) {
        SCOPED_TRACE(destination.string());
        const Result result = Run({"extract", "-o", destination.string(), archive});
        EXPECT_EQ(result.status, 0) << result.err;
    }
    EXPECT_EQ(Slurp(Temp() / "real/__game.qba/sub/a.txt"), "data");
    EXPECT_EQ(Slurp(Temp() / "real/inner/__game.qba/sub/a.txt"), "data");
}

TEST_F(SafeOutput, TheArchiveBeingReadIsNeverItsOwnOutput)
{
    // The archive lies in its own output folder under the name of one of its entries; the
    // entries after it must still come out whole.
    const std::string bytes =
        BuildArchive({{"first.txt", "one"}, {"game.qba", "overwrite"}, {"last.txt", "three"}});
    const fs::path out = Temp() / "out";
    fs::create_directories(out / "__game.qba");
    const std::string archive = (out / "__game.qba/game.qba").string();
    WriteBytesToFile(archive, bytes);

    const Result result = Run({"extract", "-o", out.string(), archive});

    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("game.qba': refusing to overwrite the archive being read"), std::string::npos)
        << result.err;
    EXPECT_EQ(Slurp(archive), bytes);
    EXPECT_EQ(Slurp(out / "__game.qba/first.txt"), "one");
    EXPECT_EQ(Slurp(out / "__game.qba/last.txt"), "three");
}

TEST_F(SafeOutput, SignalsStopAtOnceAndLeaveNoPartOfTheFile)
{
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
        EXPECT_NE(result.err.find("huge.bin': interrupted"), std::string::npos) << result.err;
    }
}

// With writers, a stop at once fails only the entries being written, one per writer at most, as
// the sequential run fails only its one: entries that no writer had begun are not reported.
TEST_F(SafeOutput, AStopWithWritersReportsOnlyTheEntriesBeingWritten)
{
    SKIP_ON_WINDOWS_EXE("POSIX signals");
    ArchiveBuilder builder;
    for (int i = 0; i < 32; ++i)
        builder.Raw({0, 0, 256u << 20, 0x7FFFFFF0u, builder.Name("big" + std::to_string(i))});
    const std::string archive = Archive("many.qba", builder.Bytes());
    const fs::path out = Temp() / "out";
    TempFolder scratch("qba-cli-sig-");
    Child child({"extract", "-j", "8", "-o", out.string(), archive}, Temp(), scratch.Path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto started = [&] {
        std::error_code error;
        return fs::file_size(out / "__many.qba/big0", error) >= (4u << 20) && !error;
    };
    while (!started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    child.Signal(SIGTERM);
    const Result result = child.Wait();
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    const auto lines = Lines(result.err);
    const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("': interrupted; not kept") != std::string::npos;
    });
    EXPECT_GE(failed, 1) << result.err;
    EXPECT_LE(failed, 8) << result.err;
    for (const auto& file : FilesBelow(out))
        EXPECT_EQ(fs::file_size(out / file), 256u << 20) << file;
}

// Where a started qba's standard output goes, or what it lacks.
enum class Output { Full, Closed, PipeWithoutReader, AllStreamsClosed };

// Runs qba with its standard output set up as asked; its standard error goes to `errFile`
// (except with AllStreamsClosed, which closes standard input, output and error).
Result RunWithOutput(const std::vector<std::string>& args, Output output, const fs::path& cwd,
                     const fs::path& errFile)
{
    int pipeEnds[2] = {-1, -1};
    if (output == Output::PipeWithoutReader) {
        if (pipe(pipeEnds) != 0)
            return {};
        close(pipeEnds[0]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        close(err);
        switch (output) {
        case Output::Full:
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
            break;
        case Output::Closed:
            close(STDOUT_FILENO);
            break;
        case Output::PipeWithoutReader:
            signal(SIGPIPE, SIG_IGN);
            dup2(pipeEnds[1], STDOUT_FILENO);
            break;
        case Output::AllStreamsClosed:
            for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
                close(fd);
            break;
        }
        ExecQba(args, cwd);
    }
    if (pipeEnds[1] >= 0)
        close(pipeEnds[1]);
    int wait = 0;
    waitpid(pid, &wait, 0);
    return {StatusOf(wait), "", ReadAll(errFile)};
}

TEST_F(SafeOutput, LostOutputIsAnError)
{
    SKIP_ON_WINDOWS_EXE("POSIX descriptors");
    // Enough lines that the output does not fit in one buffer.
    std::vector<StoredFile> files;
    for (int i = 0; i < 2000; ++i)
        files.push_back({"folder/file" + std::to_string(i), "x"});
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

TEST_F(SafeOutput, StartedWithoutStandardStreamsNoFileTakesTheirPlace)
{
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

TEST_F(SafeOutput, AmplificationIsNamedAndBoundedByTheFreeSpace)
{
    SKIP_ON_WINDOWS_EXE("needs a small tmpfs");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path small = Temp() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // 31 bytes: one record of 4 GiB past the end.
    ArchiveBuilder past;
    past.Raw({0, 0, 0xFFFFFFFFu, 31, past.Name("b")});
    const std::string pastEnd = Archive("past.qba", past.Bytes());
    // 200 records share one 1 MiB range: 200 MiB from 1 MiB, a legal archive.
    ArchiveBuilder sharing;
    sharing.Place(8192, PatternBytes(1 << 20, 3));
    for (int i = 0; i < 200; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        sharing.Raw({0, 0, 1u << 20, 8192, sharing.Name(name)});
    }
    const std::string shared = Archive("shared.qba", sharing.Bytes());
    // 20,000 entries of 100 bytes: 1.9 MiB that fill 78.1 MiB of 4 KiB clusters. The room counts
    // clusters; the notice compares bytes and stays silent.
    std::vector<StoredFile> smallFiles;
    for (int i = 0; i < 20000; ++i) {
        std::string name = "d";
        name += std::to_string(i % 50) + "\\f" + std::to_string(i);
        smallFiles.push_back({name, PatternBytes(100, static_cast<unsigned>(i))});
    }
    const std::string many = Archive("many.qba", BuildArchive(smallFiles));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err; // each is found on standard error, in this order
        bool nothingWritten;
        const char* absent = nullptr; // never on standard error
    };
    const std::string pastNote =
        "past.qba': entries share data or lie past the end of the archive: 4.0 GiB to write from 31 bytes";
    const Case cases[] = {
        {{"extract", "-o", small.string(), pastEnd},
         1,
         {pastNote, "not enough free space: the entries need 4.0 GiB"},
         true},
        // Forced, the disk fills and the part written is not kept.
        {{"extract", "--force", "-o", small.string(), pastEnd},
         1,
         {pastNote, "__past.qba/b': could not write all"},
         true},
        {{"extract", "-o", (Temp() / "big").string(), shared},
         0,
         {"shared.qba': entries share data or lie past the end of the archive: 200.0 MiB to write from 1.0 "
          "MiB"},
         false},
        {{"extract", "-o", small.string(), many},
         1,
         {"not enough free space: the entries need 78.1 MiB"},
         true,
         "entries share data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        std::size_t at = 0;
        for (const auto& text : c.err) {
            at = result.err.find(text, at);
            EXPECT_NE(at, std::string::npos) << result.err << "\nshould hold: " << text;
        }
        if (c.absent) {
            EXPECT_EQ(result.err.find(c.absent), std::string::npos) << result.err;
        }
        if (c.nothingWritten) {
            EXPECT_EQ(FilesBelow(small), std::set<std::string>{});
        }
    }
    umount(small.c_str());
    EXPECT_EQ(FilesBelow(Temp() / "big/__shared.qba").size(), 200u);
    EXPECT_EQ(Slurp(Temp() / "big/__shared.qba/f199"), PatternBytes(1 << 20, 3));
}

// Runs qba to its end; its peak resident memory in KiB.
long PeakMemoryKiB(const std::vector<std::string>& args, const fs::path& cwd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        ExecQba(args, cwd);
    }
    int wait = 0;
    struct rusage usage {};
    wait4(pid, &wait, 0, &usage);
    return usage.ru_maxrss;
}

TEST_F(SafeOutput, MemoryFollowsTheArchiveNotTheSquareOfItsNames)
{
    SKIP_ON_WINDOWS_EXE("POSIX resource usage");
    // Sixteen names of 65,535 bytes, each 32,768 folders deep: 1 MiB of archive. Every prefix of
    // every name kept as a string of its own would take about a GiB per name.
    std::string deep;
    while (deep.size() + 2 < 65535)
        deep += "a/";
    std::vector<StoredFile> files;
    for (char last = 'a'; last < 'a' + 16; ++last) {
        files.push_back({deep, "x"});
        files.back().name.push_back(last);
    }
    const std::string archive = Archive("deep.qba", BuildArchive(files));
    EXPECT_LT(PeakMemoryKiB({"extract", "-o", (Temp() / "out").string(), archive}, Temp()), 256 * 1024);
    EXPECT_LT(
        PeakMemoryKiB({"extract", "--include", "*/b", "-o", (Temp() / "out").string(), archive}, Temp()),
        256 * 1024);
    EXPECT_LT(PeakMemoryKiB({"test", archive}, Temp()), 256 * 1024);

    // 400,000 records of one name, 9 MiB: as many findings, which take little beside the tables
    // (a string each took 15 times the archive).
    constexpr std::uint32_t kRecords = 400000;
    ArchiveBuilder same;
    for (std::uint32_t i = 0; i < kRecords; ++i)
        same.Raw({0, 0, 0, 0, same.Name("a")});
    const std::string sameName = Archive("same.qba", same.Bytes());
#ifndef QBA_SANITIZED_BUILD
    EXPECT_LT(PeakMemoryKiB({"test", sameName}, Temp()) * 1024,
              8 * static_cast<long>(fs::file_size(sameName)));
#endif
}

TEST_F(SafeOutput, RepeatedFindingsAndFailuresAreFolded)
{
    // 300 entries of one long name: one line each would repeat the name 300 times.
    const std::string name(200, 'n');
    std::string stored = "dir/";
    stored += name;
    std::vector<StoredFile> files(300, StoredFile{stored, "x"});
    const std::string archive = Archive("dup.qba", BuildArchive(files));
    const Result tested = Run({"test", archive});
    EXPECT_EQ(tested.status, 1);
    const auto lines = Lines(tested.out);
    ASSERT_EQ(lines.size(), 2u) << tested.out;
    EXPECT_NE(lines[0].find("entries 2 to 300 \"" + stored + "\": duplicate name: replaces entry 1"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("299 problems"), std::string::npos) << lines[1];
    // Extraction: a folder stands where every entry's file would go.
    fs::create_directories(Temp() / "out/__dup.qba/dir" / name);
    const Result extracted = Run({"extract", "-o", (Temp() / "out").string(), archive});
    EXPECT_EQ(extracted.status, 1);
    const auto errors = Lines(extracted.err);
    ASSERT_EQ(errors.size(), 3u) << extracted.err;
    EXPECT_NE(errors[0].find("could not create the file"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("the same again for 299 more entries"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("300 of 300 files could not be extracted"), std::string::npos) << errors[2];
}

TEST_F(SafeOutput, NothingRawReachesTheTerminal)
{
    SKIP_ON_WINDOWS_EXE("UTF-8 names through --codepage 65001");
    // CSI as one C1 character, a right-to-left override, a first-strong isolate, the marks
    // (left-to-right, right-to-left, Arabic letter) and the line and paragraph separators. A
    // zero-width joiner, as emoji and Indic names hold it, stays.
    const std::string csi = "\xC2\x9B"
                            "31m";
    const std::string override = "\xE2\x80\xAE";
    const std::string isolate = "\xE2\x81\xA8";
    const std::string marks = "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C";
    const std::string separators = "\xE2\x80\xA8\xE2\x80\xA9";
    const std::string joiner = "\xE2\x80\x8D";
    const std::string archive =
        Archive("names" + override + ".qba", BuildArchive({{"a" + csi, "1"},
                                                           {"b" + override + "txt.exe", "2"},
                                                           {"c" + isolate, "3"},
                                                           {"caf\xC3\xA9", "4"},
                                                           {"d" + marks + separators + ".txt", "5"},
                                                           {"e" + joiner, "6"}}));
    const auto holdsRaw = [&](const std::string& text) {
        for (const std::string& raw : {csi, override, isolate, marks.substr(0, 3), marks.substr(3, 3),
                                       marks.substr(6), separators.substr(0, 3), separators.substr(3)})
            if (text.find(raw) != std::string::npos)
                return true;
        return false;
    };
    const std::string dShown = "d\\u200E\\u200F\\u061C\\u2028\\u2029.txt";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown; // on standard output or error
    };
    const Case cases[] = {
        {{"--codepage", "65001", "list", archive},
         {"a\\u009B31m", "b\\u202Etxt.exe", "c\\u2068", "caf\xC3\xA9", dShown, "e" + joiner + "\n"}},
        {{"--codepage", "65001", "list", "--json", archive},
         {"\"a\\u009B31m\"", "\"b\\u202Etxt.exe\"", "names\\u202E.qba", "\"" + dShown + "\"",
          "\"e" + joiner + "\""}},
        {{"--codepage", "65001", "test", archive}, {"names\\u202E.qba: OK"}},
        {{"--codepage", "65001", "list", archive + ".missing"}, {"names\\u202E.qba.missing"}},
        {{"--codepage", "65001", "extract", "-o", (Temp() / ("out" + override)).string(), archive}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const Result result = Run(c.args);
        EXPECT_FALSE(holdsRaw(result.out)) << result.out;
        EXPECT_FALSE(holdsRaw(result.err)) << result.err;
        for (const auto& text : c.shown)
            EXPECT_NE((result.out + result.err).find(text), std::string::npos)
                << result.out << result.err << "\nshould hold: " << text;
    }
    // The names themselves are written as stored.
    EXPECT_EQ(
        Slurp(Temp() / ("out" + override) / ("__names" + override + ".qba") / ("b" + override + "txt.exe")),
        "2");
}

TEST_F(SafeOutput, BackslashesInUserPathsAreOrdinaryCharacters)
{
    SKIP_ON_WINDOWS_EXE("on Windows \\ separates folders");
    // A file and a folder whose names hold "\\", beside the folders those would name.
    const std::string bytes = BuildArchive({{"TEXT\\MENU.TXT", "MENU"}});
    fs::create_directories(Temp() / "a");
    WriteBytesToFile((Temp() / "a/b.qba").string(), BuildArchive({{"wrong", "a/b.qba"}}));
    Archive("a\\b.qba", bytes);
    struct Case {
        std::vector<std::string> args;
        fs::path outputFolder; // where TEXT/MENU.TXT lands
    };
    const Case cases[] = {
        {{"extract", "a\\b.qba"}, Temp() / "__a\\b.qba"},
        {{"extract", "-o", "x\\y", "a\\b.qba"}, Temp() / "x\\y/__a\\b.qba"},
        {{"extract", "-o", "d\\", (Temp() / "a\\b.qba").string()}, Temp() / "d\\/__a\\b.qba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputFolder.string());
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(Slurp(c.outputFolder / "TEXT/MENU.TXT"), "MENU");
    }
    EXPECT_FALSE(fs::exists(Temp() / "a/__b.qba"));
    EXPECT_FALSE(fs::exists(Temp() / "x"));
    const Result listed = Run({"list", "a\\b.qba"});
    EXPECT_NE(listed.out.find("TEXT\\MENU.TXT"), std::string::npos) << listed.out;
}

} // namespace
