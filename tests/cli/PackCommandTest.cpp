// qba pack, the real binary: repacks of the fixture archives through extraction, names in code
// page 1252, what list and test say of a packed archive, and the refusals that must leave
// nothing behind (names, a 4 GiB file, a full disk, Ctrl+C).
#include <signal.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/QbaProcess.h"
#include "tests/fixtures/FixtureSet.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

// Every file below a folder with its bytes.
std::map<std::string, std::string> TreeOf(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& file : FilesBelow(root))
        tree[file] = ReadAll(root / file);
    return tree;
}

using PackCommand = QbaCommand;

// Extract, repack like the original, extract again: the same tree for every fixture; the repack
// of an archive that extracts whole, with its data back to back, is the archive itself.
TEST_F(PackCommand, RepackOfEveryFixtureExtractsToTheSameTree)
{
    // The fixtures whose data lie back to back after their tables and whose every entry extracts.
    const std::set<std::string> identical = {"multi.qba",    "two words.qba", "empty-entry.qba",
                                             "no-entries.qba", "unsorted.qba", "past-end.qba"};
    for (const auto& fixture : StandardFixtures()) {
        if (!fixture.expect.supported)
            continue;
        const std::string name = fixture.expect.archive;
        SCOPED_TRACE(name);
        const std::string archive = Archive("in/" + name, fixture.bytes);
        ASSERT_EQ(Run({"extract", "-o", "out", archive}).status, fixture.expect.failures.empty() ? 0 : 1);
        const fs::path tree = Temp() / "out" / ("__" + name);
        fs::create_directories(tree); // an archive without entries gives no folder
        // In place: the original is the output.
        const Result packed = Run({"pack", "--like", archive, tree.string(), "-o", archive});
        ASSERT_EQ(packed.status, 0) << packed.err;
        if (identical.count(name)) {
            EXPECT_EQ(ReadAll(archive), fixture.bytes) << "the repack differs";
        }
        // What extraction refused is dropped, so the repack tests clean; duplicate names and
        // data past the end are the original's own layout and stay.
        const bool findings = name == "duplicates.qba" || name == "past-end.qba";
        const Result tested = Run({"test", archive});
        EXPECT_EQ(tested.status, findings ? 1 : 0) << tested.out;
        ASSERT_EQ(Run({"extract", "-o", "again", archive}).status, name == "past-end.qba" ? 1 : 0);
        EXPECT_EQ(TreeOf(Temp() / "again" / ("__" + name)), TreeOf(tree));
        EXPECT_FALSE(HoldsNameStartingWith(Temp() / "in", name + ".tmp"));
        fs::remove_all(Temp() / "out");
        fs::remove_all(Temp() / "again");
    }
}

// The cycle the README shows: extract, edit, repack. What is gone is named and dropped (or kept
// with --keep-missing), what is new comes after the original's entries.
TEST_F(PackCommand, RepackNamesWhatItDropsAndAppendsWhatIsNew)
{
    ArchiveBuilder builder;
    builder.Record(builder.Name("TEXT\\MENU.TXT"), "menu", 11, 12);
    builder.Record(builder.Name("gone.bin"), "soon gone", 21, 22);
    builder.Record(builder.Name("keep.txt"), "kept", 31, 32);
    const std::string archive = Archive("data.qba", builder.Bytes());
    ASSERT_EQ(Run({"extract", "-o", "work", archive}).status, 0);
    const fs::path tree = Temp() / "work/__data.qba";
    WriteFile(tree / "TEXT/MENU.TXT", "a new menu");
    fs::remove(tree / "gone.bin");
    WriteFile(tree / "added.txt", "added");

    const Result dropping = Run({"pack", "--like", archive, tree.string(), "-o", "re.qba"});
    EXPECT_EQ(dropping.status, 0) << dropping.err;
    const auto lines = Lines(dropping.err);
    ASSERT_EQ(lines.size(), 2u) << dropping.err;
    EXPECT_NE(lines[0].find("gone.bin"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("dropped"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "qba: 3 entries: 1 kept, 1 changed, 1 added, 1 dropped, 1 moved; 135 bytes written");
    const Result listed = Run({"list", "re.qba"});
    const auto names = Lines(listed.out);
    ASSERT_EQ(names.size(), 3u) << listed.out;
    EXPECT_NE(names[0].find("TEXT\\MENU.TXT"), std::string::npos);
    EXPECT_NE(names[1].find("keep.txt"), std::string::npos);
    EXPECT_NE(names[2].find("added.txt"), std::string::npos);

    const Result keeping =
        Run({"pack", "--like", archive, "--keep-missing", tree.string(), "-o", "keep.qba"});
    EXPECT_EQ(keeping.status, 0);
    EXPECT_EQ(keeping.err, "qba: 4 entries: 2 kept, 1 changed, 1 added, 0 dropped, 3 moved; 162 bytes written\n");
    ASSERT_EQ(Run({"extract", "-o", "back", "keep.qba"}).status, 0);
    EXPECT_EQ(ReadAll(Temp() / "back/__keep.qba/gone.bin"), "soon gone");
    EXPECT_EQ(ReadAll(Temp() / "back/__keep.qba/TEXT/MENU.TXT"), "a new menu");
}

// Names in code page 1252, on Linux through iconv and in qba.exe through the ANSI calls: the
// stored bytes, the names list shows, and the tree that extraction gives back.
TEST_F(PackCommand, NamesAreStoredInCodePage1252AndComeBackAsTheTree)
{
    const fs::path src = Temp() / "src";
    WriteFile(src / "Caf\xC3\xA9" /
                  "\xC3\x9C"
                  "ber.txt",
              "uber");
    WriteFile(src / "plain.txt", "plain");
    WriteFile(src / "deep/er/Data.BIN", PatternBytes(300000, 5));
    WriteFile(src / "empty.dat", "");
    fs::create_directories(src / "nothing-inside");
    const Result packed = Run({"pack", src.string(), "-o", "t.qba"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.err.find("1 empty folder is not stored"), std::string::npos) << packed.err;

    const std::string bytes = ReadAll(Temp() / "t.qba");
    EXPECT_NE(bytes.find("Caf\xE9\\\xDC"
                         "ber.txt"),
              std::string::npos)
        << "the name in code page 1252, \"\\\" between";
    const Result listed = Run({"list", "--json", "t.qba"});
    ASSERT_EQ(listed.status, 0);
    std::set<std::string> names;
    for (std::size_t at = listed.out.find("\"name\": \""); at != std::string::npos;
         at = listed.out.find("\"name\": \"", at + 1)) {
        const std::size_t begin = at + 9;
        // The JSON text of the name, its "\\" (an escaped "\") read as "/".
        std::string name;
        for (std::size_t i = begin; listed.out[i] != '"'; ++i) {
            const bool escaped = listed.out.compare(i, 2, "\\\\") == 0;
            name.push_back(escaped ? '/' : listed.out[i]);
            i += escaped ? 1 : 0;
        }
        names.insert(name);
    }
    EXPECT_EQ(names, FilesBelow(src));
    EXPECT_EQ(Run({"test", "t.qba"}).status, 0);
    ASSERT_EQ(Run({"extract", "-o", "x", "t.qba"}).status, 0);
    EXPECT_EQ(TreeOf(Temp() / "x/__t.qba"), TreeOf(src));
}

// A name that cannot be stored, or a file too large for 32-bit offsets, is refused before
// anything is written: the old archive stays, and no temporary file is left.
TEST_F(PackCommand, RefusalsWriteNothing)
{
    struct Case {
        const char* what;
        std::string file; // below the tree, beside a plain file
        std::uint64_t size;
        const char* reason;
        bool posixOnly;
    };
    const Case cases[] = {
        {"no form in code page 1252", "sub/\xE6\x97\xA5\xE6\x9C\xAC.txt", 3, "cannot be converted", false},
        {"dots only", "sub/.../x.txt", 3, "dots and spaces", true},
        {"a backslash in a name", "sub/a\\b.txt", 3, "holds a \"\\\"", true},
        {"a file of 4 GiB", "huge.bin", std::uint64_t{1} << 32, "4 GiB or more", false},
    };
    WriteFile(Temp() / "old.qba", "the old archive");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.posixOnly && kWindowsExe)
            continue; // no such name on Windows
        const fs::path src = Temp() / "src";
        fs::remove_all(src);
        WriteFile(src / "fine.txt", "fine");
        WriteFile(src / c.file, "");
        fs::resize_file(src / c.file, c.size); // sparse: 4 GiB cost nothing
        const Result result = Run({"pack", src.string(), "-o", "old.qba"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("nothing written"), std::string::npos) << result.err;
        EXPECT_EQ(ReadAll(Temp() / "old.qba"), "the old archive");
        EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
    }
}

// Links are never followed, only named: the archive holds the file, not what the link reaches.
// Nor is a FIFO read.
TEST_F(PackCommand, LinksAndFifosAreSkippedWithAWarning)
{
    SKIP_ON_WINDOWS_EXE("a Unix link shows under Wine as what it points to");
    const fs::path src = Temp() / "src";
    WriteFile(src / "real.txt", "real");
    WriteFile(Temp() / "outside/secret.txt", "secret");
    fs::create_symlink(Temp() / "outside", src / "linked-folder");
    fs::create_symlink(src / "real.txt", src / "linked-file");
    ASSERT_EQ(mkfifo((src / "pipe").c_str(), 0600), 0); // opening it would wait for a writer
    const Result result = Run({"pack", src.string(), "-o", "t.qba"});
    EXPECT_EQ(result.status, 0);
    const std::pair<const char*, const char*> skipped[] = {{"linked-folder", "skipped: a symbolic link"},
                                                           {"linked-file", "skipped: a symbolic link"},
                                                           {"pipe", "skipped: not a regular file"}};
    for (const auto& expected : skipped) {
        // Plain variables: clang before version 16 refuses to capture a structured binding.
        const char* const name = expected.first;
        const char* const reason = expected.second;
        const auto lines = Lines(result.err);
        // Copies: a lambda may not capture a structured binding in C++20 (clang refuses).
        const std::string wantName = name, wantReason = reason;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.find(wantName) != std::string::npos &&
                                           line.find(wantReason) != std::string::npos;
                                }),
                  1)
            << result.err;
    }
    ASSERT_EQ(Run({"extract", "-o", "x", "t.qba"}).status, 0);
    EXPECT_EQ(FilesBelow(Temp() / "x/__t.qba"), std::set<std::string>{"real.txt"});
}

// The archive outgrows a small disk: the old archive is still there, whole, and the temporary
// file is gone (the disk has room again for a small archive).
TEST_F(PackCommand, ADiskThatFillsLeavesTheOldArchive)
{
    std::string folder;
    fs::path small;
    if (kWindowsExe) {
        const char* smallDisk = std::getenv("QBA_SMALL_DISK");
        if (!smallDisk)
            GTEST_SKIP() << "QBA_SMALL_DISK names no small drive";
        folder = smallDisk;
    } else {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        small = Temp() / "small";
        fs::create_directories(small);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        folder = small.string() + "/";
    }
    const std::string out = folder + "qba-pack-test.qba";
    WriteFile(Temp() / "little/a.txt", "a little archive");
    WriteFile(Temp() / "big/large.bin", PatternBytes(3 << 20, 9));
    const Result first = Run({"pack", (Temp() / "little").string(), "-o", out});
    const Result full = Run({"pack", (Temp() / "big").string(), "-o", out});
    const Result listed = Run({"list", out});
    const Result again = Run({"pack", (Temp() / "little").string(), "-o", out + "2"});
    bool leftOver = false;
    if (!small.empty()) {
        leftOver = HoldsNameStartingWith(small, "qba-pack-test.qba.tmp");
        umount(small.c_str());
    }
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("nothing written"), std::string::npos) << full.err;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos)
        << "the old archive must stay whole: " << listed.out << listed.err;
    EXPECT_EQ(again.status, 0) << "the temporary file must be gone: " << again.err;
    EXPECT_FALSE(leftOver);
}

// The progress line goes to a terminal only; the archive is the same either way.
TEST_F(PackCommand, ProgressLineOnlyOnATerminal)
{
    SKIP_ON_WINDOWS_EXE("Wine's console on a pseudo-terminal is not a Windows console");
    WriteFile(Temp() / "src/a.bin", PatternBytes(3 << 20, 1));
    WriteFile(Temp() / "src/b.txt", "b");
    const Result toFile = Run({"pack", "src", "-o", "file.qba"});
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.err, "qba: 2 entries: 0 kept, 0 changed, 2 added, 0 dropped, 0 moved; 3.0 MiB written\n");

    const auto [status, shown] = RunOnTerminal({"pack", "src", "-o", "tty.qba"}, Temp());
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("packing: "), std::string::npos) << shown;
    EXPECT_EQ(ReadAll(Temp() / "tty.qba"), ReadAll(Temp() / "file.qba"));
}

// Ctrl+C while the data is copied: exit 130, the old archive untouched, no temporary file;
// SIGTERM and SIGHUP likewise, with 128 + the signal's number. Under Wine Ctrl+C only: Wine turns
// SIGINT into the console's Ctrl+C event.
// Large sparse files: nothing to write here, slow enough to pack that a test acts meanwhile.
void SlowToPack(const fs::path& src)
{
    fs::create_directories(src);
    for (int i = 0; i < 64; ++i) {
        WriteFile(src / ("part" + std::to_string(i)), "");
        fs::resize_file(src / ("part" + std::to_string(i)), 8 << 20);
    }
}

TEST_F(PackCommand, InterruptionLeavesTheOldArchive)
{
    const fs::path src = Temp() / "src";
    SlowToPack(src);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        if (kWindowsExe && signal != SIGINT)
            continue;
        WriteFile(Temp() / "old.qba", "the old archive");
        TempFolder scratch("qba-pack-int-");
        Child child({"pack", src.string(), "-o", "old.qba"}, Temp(), scratch.Path());
        EXPECT_TRUE(AwaitTemporaryArchive(child, Temp(), "old.qba.tmp"));
        child.Signal(signal);
        const Result result = child.Wait();
        EXPECT_EQ(result.status, signal == SIGINT ? 130 : 128 + signal) << result.err;
        EXPECT_NE(result.err.find("interrupted: nothing written"), std::string::npos) << result.err;
        EXPECT_EQ(ReadAll(Temp() / "old.qba"), "the old archive");
        EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
    }
}

// The guards against losing what was not asked: a new archive over a QBA archive (its order and
// words would go) without --like or --force, an archive this user may not write, and an option
// that does not exist (a number such as -0, which a parser may take for an argument). Each
// refusal writes nothing and touches nothing.
TEST_F(PackCommand, GuardsRefuseBeforeAnythingIsWritten)
{
    // Root may write anything: the read-only case runs as nobody there, under Wine as ourselves
    // (Wine gives a file without write permission the read-only attribute).
    std::optional<std::pair<uid_t, gid_t>> user;
    if (!kWindowsExe && geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody)
            GTEST_SKIP() << "no user 'nobody' to run as";
        user = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    fs::permissions(Temp(), fs::perms::all);
    WriteFile(Temp() / "src/a.txt", "new a");
    const std::string game = BuildArchive({{"a.txt", "old a"}, {"b.txt", "b"}});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;
        bool readOnly; // game.qba has no write permission, and the run is the other user's
        bool replaced; // game.qba is replaced
    };
    const Case cases[] = {
        {"pack over an archive", {"pack", "src", "-o", "game.qba"}, 1, "--like game.qba", false, false},
        {"... with --force", {"pack", "src", "-o", "game.qba", "--force"}, 0, "written", false, true},
        {"... over what is no archive", {"pack", "src", "-o", "text.qba"}, 0, "written", false, false},
        {"update, read-only", {"update", "game.qba", "-C", "src", "a.txt"}, 1,
         "'game.qba': the archive is read-only; nothing written", true, false},
        {"repack, read-only", {"pack", "--like", "game.qba", "src", "-o", "game.qba"}, 1, "read-only", true, false},
        {"update, read-only, -o elsewhere", {"update", "game.qba", "-C", "src", "a.txt", "-o", "new.qba"}, 0,
         "written", true, false},
        {"an unknown short option", {"extract", "-0", "game.qba"}, 2, "unknown option '-0'", false, false},
        {"... of pack", {"pack", "-1", "src", "-o", "x.qba"}, 2, "unknown option '-1'", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Temp() / "new.qba");
        fs::remove(Temp() / "game.qba");
        WriteFile(Temp() / "game.qba", game);
        WriteFile(Temp() / "text.qba", "not an archive");
        fs::permissions(Temp() / "game.qba", c.readOnly ? fs::perms::owner_read | fs::perms::group_read |
                                                                fs::perms::others_read
                                                          : fs::perms::all);
        Streams streams;
        if (c.readOnly)
            streams.user = user;
        const Result result = RunIn(Temp(), c.args, streams);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(ReadAll(Temp() / "game.qba") == game, !c.replaced);
        EXPECT_FALSE(fs::exists(Temp() / "__game.qba")) << "nothing is extracted";
        EXPECT_FALSE(fs::exists(Temp() / "x.qba"));
        EXPECT_FALSE(HoldsNameStartingWith(Temp(), "game.qba.tmp"));
    }
    fs::permissions(Temp() / "game.qba", fs::perms::all);
}

// Killed while it writes (SIGKILL: no handler of its own runs), pack and update leave nothing
// beside the archive: the new archive has no name until the instant it replaces the old (on
// Windows it is marked for deletion until then, and the system deletes it with the killed
// process's handles). Where the file system cannot make a file without a name, the named
// temporary archive still works.
TEST_F(PackCommand, AKilledRunLeavesNoTemporaryArchive)
{
    const fs::path src = Temp() / "src";
    SlowToPack(src);
    WriteFile(Temp() / "small/one.txt", "one");
    ASSERT_EQ(Run({"pack", "small", "-o", "small.qba"}).status, 0);
    const std::string small = ReadAll(Temp() / "small.qba");
    const std::vector<std::string> commands[] = {
        {"pack", "src", "-o", "old.qba", "--force"},
        {"update", "old.qba", "-C", "src", "."},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        fs::copy_file(Temp() / "small.qba", Temp() / "old.qba", fs::copy_options::overwrite_existing);
        TempFolder scratch("qba-pack-kill-");
        Child child(command, Temp(), scratch.Path());
        const auto temporary = AwaitTemporaryArchive(child, Temp(), "old.qba.tmp", 2u << 20);
        ASSERT_TRUE(temporary);
        child.Signal(SIGSTOP);
        // Stopped while the new archive is open, nameless: the old archive still stands.
        const bool unnamed = kWindowsExe || (temporary->string().rfind("/proc/", 0) == 0 && fs::exists(*temporary));
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait().status, 128 + SIGKILL);
        EXPECT_TRUE(unnamed) << *temporary;
        // Wine's server closes a killed process's handles, and so deletes the marked file, a moment
        // after the process has ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWindowsExe ? 5 : 0);
        while (HoldsNameStartingWith(Temp(), "old.qba.tmp") && std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
        EXPECT_TRUE(ReadAll(Temp() / "old.qba") == small) << "the old archive was replaced";
    }
    if (kWindowsExe)
        return;
    Streams named;
    named.withoutUnnamedFiles = true;
    const Result packed = RunIn(Temp(), {"pack", "small", "-o", "named.qba"}, named);
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(ReadAll(Temp() / "named.qba"), small);
    EXPECT_FALSE(HoldsNameStartingWith(Temp(), "named.qba.tmp"));
}

// A stop at each moment of a pack and of an update, delivered by the test hook through the real
// handler: until the rename the old archive stays byte for byte and the exit status is 128 + the
// signal (130 for Ctrl+C, also on Windows, where Ctrl+Break gives 130 too); once renamed the new
// archive is complete, the status 0, and the message says which. A second stop during the flush
// leaves no temporary file either.
TEST_F(PackCommand, AStopAtEachMomentTellsWhatHappened)
{
    WriteFile(Temp() / "src/a.txt", "new bytes of a");
    WriteFile(Temp() / "src/b.txt", "b");
    const std::string old = BuildArchive({{"a.txt", "old bytes of a, longer"}, {"b.txt", "b"}});
    WriteBytesToFile((Temp() / "old.qba").string(), old);
    ASSERT_EQ(Run({"pack", "--like", "old.qba", "src", "-o", "new.qba"}).status, 0);
    const std::string fresh = ReadAll(Temp() / "new.qba");
    struct Case {
        const char* step;
        int signal;
        int count;
        bool replaced;
    };
    const int breakSignal = kWindowsExe ? 21 : SIGHUP; // SIGBREAK, Ctrl+Break
    const Case cases[] = {
        {"created", SIGINT, 1, false},   {"copying", SIGTERM, 1, false}, {"copying", breakSignal, 1, false},
        {"flushing", SIGINT, 1, false},  {"flushing", SIGTERM, 1, false}, {"flushing", SIGTERM, 2, false},
        {"renamed", SIGTERM, 1, true},
    };
    for (const bool update : {false, true})
        for (const Case& c : cases) {
            if (kWindowsExe && (c.signal == SIGTERM || (c.count > 1)))
                continue; // the console has Ctrl+C and Ctrl+Break only; a second one waits for the run
            SCOPED_TRACE(std::string(update ? "update " : "pack ") + c.step + " " + std::to_string(c.signal) +
                         " x" + std::to_string(c.count));
            WriteBytesToFile((Temp() / "old.qba").string(), old);
            const std::string hook = std::string(c.step) + ":" + std::to_string(c.signal) + ":" +
                                     std::to_string(c.count);
            const std::vector<std::string> args =
                update ? std::vector<std::string>{"update", "old.qba", "-C", "src", "a.txt"}
                       : std::vector<std::string>{"pack", "--like", "old.qba", "src", "-o", "old.qba"};
            const Result result = RunIn(Temp(), args, Streams{.environment = {{"QBA_TEST_STOP_AT", hook}}});
            const int stopped = kWindowsExe || c.signal == SIGINT ? 130 : 128 + c.signal;
            if (c.replaced) {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_NE(result.err.find("the new archive is complete"), std::string::npos) << result.err;
                EXPECT_EQ(result.err.find("nothing written"), std::string::npos) << result.err;
                EXPECT_EQ(ReadAll(Temp() / "old.qba"), fresh);
            } else {
                EXPECT_EQ(result.status, stopped) << result.err;
                EXPECT_NE(result.err.find("interrupted: nothing written"), std::string::npos) << result.err;
                EXPECT_EQ(result.err.find("complete"), std::string::npos) << result.err;
                EXPECT_EQ(ReadAll(Temp() / "old.qba"), old);
            }
            EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
        }
}

// Another program that may write beside the archive puts a link to a file of its choosing at the
// temporary archive's name while pack writes it (on a file system where the temporary archive has
// a name all along): that file keeps its mode and owner, and the archive stays the old one, not a
// link.
TEST_F(PackCommand, WhatTakesTheTemporaryArchivesNameIsLeftAlone)
{
    SKIP_ON_WINDOWS_EXE("POSIX modes and links");
    const fs::path src = Temp() / "src", victim = Temp() / "victim";
    SlowToPack(src);
    WriteFile(victim, "secret");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    WriteFile(Temp() / "old.qba", "the old archive");
    ASSERT_EQ(chmod((Temp() / "old.qba").c_str(), 0664), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((Temp() / "old.qba").c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(victim.c_str(), &before), 0);

    TempFolder scratch("qba-pack-tmp-");
    Streams named;
    named.withoutUnnamedFiles = true;
    Child child({"pack", src.string(), "-o", "old.qba"}, Temp(), scratch.Path(), named);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    fs::path temporary;
    while (temporary.empty() && std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Temp(), error)) {
            if (entry.path().filename().string().rfind("old.qba.tmp", 0) == 0)
                temporary = entry.path();
        }
    }
    ASSERT_FALSE(temporary.empty());
    fs::create_symlink(victim, Temp() / "link");
    ASSERT_EQ(rename((Temp() / "link").c_str(), temporary.c_str()), 0);
    const Result result = child.Wait();

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("cannot replace the file with the new archive"), std::string::npos) << result.err;
    struct stat after {};
    ASSERT_EQ(stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(ReadAll(victim), "secret");
    EXPECT_FALSE(fs::is_symlink(Temp() / "old.qba"));
    EXPECT_EQ(ReadAll(Temp() / "old.qba"), "the old archive");
}

// A file that grows or shrinks once the scan has seen it, while it is copied or before: the
// archive would hold other bytes than the file, so nothing is written and the old one stays.
TEST_F(PackCommand, AFileThatChangesAsItIsReadWritesNothing)
{
    const fs::path src = Temp() / "src";
    struct Case {
        const char* what;
        const char* changed;                   // below src/
        std::function<void(const fs::path&)> change;
        int runs = 1;
    };
    const auto grow = [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) + 100); };
    const Case cases[] = {
        {"grows as it is copied", "a.bin", grow},
        {"shrinks as it is copied", "a.bin", [](const fs::path& file) { fs::resize_file(file, 1 << 20); }},
        {"grows before it is opened", "z.bin", grow},
        // The archive would hold the old first MiB and the new last one: a state the file never had.
        {"rewritten in place at the same size as it is copied", "a.bin", RewriteEnds, 3},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(c.what);
            fs::remove_all(src);
            // Sparse, slow enough to copy that the change lands while a.bin is read; last written an
            // hour ago, so that a write now gives it another time whatever the clock's grain.
            WriteFile(src / "a.bin", "");
            fs::resize_file(src / "a.bin", 256 << 20);
            fs::last_write_time(src / "a.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
            WriteFile(src / "z.bin", "the last file");
            WriteFile(Temp() / "old.qba", "the old archive");
            TempFolder scratch("qba-pack-change-");
            Child child({"pack", "src", "-o", "old.qba"}, Temp(), scratch.Path());
            // Past the tables and the first buffer of a.bin's data: a.bin is open and being read.
            EXPECT_TRUE(AwaitTemporaryArchive(child, Temp(), "old.qba.tmp", 2u << 20));
            c.change(src / c.changed);
            const Result result = child.Wait();
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(ShownPath("src/") + c.changed + "': file changed as we read it; nothing written"),
                      std::string::npos)
                << result.err;
            // Compared whole, never printed: a new archive would hold 256 MiB.
            EXPECT_TRUE(ReadAll(Temp() / "old.qba") == "the old archive") << "the old archive was replaced";
            EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
        }
    }
}

// The original may come from standard input, as every archive that qba reads; the output is a
// file, never standard output.
TEST_F(PackCommand, TheOriginalMayBeStandardInputTheOutputIsAFile)
{
    const std::string original = BuildArchive({{"a.txt", "a"}, {"dir\\b.txt", "b"}});
    const std::string archive = Archive("orig.qba", original);
    ASSERT_EQ(Run({"extract", archive}).status, 0);
    const Result piped =
        RunIn(Temp(), {"pack", "--like", "-", "__orig.qba", "-o", "again.qba"}, Streams{.piped = original});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(ReadAll(Temp() / "again.qba"), original);

    const Result dash = Run({"pack", "__orig.qba", "-o", "-"});
    EXPECT_EQ(dash.status, 2);
    EXPECT_NE(dash.err.find("not to standard output"), std::string::npos) << dash.err;
    EXPECT_FALSE(fs::exists(Temp() / "-"));
}

// What cannot be read or created is named as the user gave it, with the system's reason (its
// words differ on Windows; the form does not).
TEST_F(PackCommand, FailuresNameThePathAsGivenWithTheSystemsReason)
{
    WriteFile(Temp() / "src/a.txt", "a");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"pack", "missing", "-o", "x.qba"}, "qba: 'missing': cannot list the folder: "},
        {{"pack", "src", "-o", "nowhere/x.qba"},
         "qba: 'nowhere/x.qba': cannot create a temporary file beside the archive: "},
    };
    for (const auto& c : cases) {
        const std::vector<std::string>& args = c.first;
        const std::string& start = c.second;
        const Result result = Run(args);
        EXPECT_EQ(result.status, 1);
        const std::string first = Lines(result.err).at(0);
        EXPECT_EQ(first.rfind(start, 0), 0u) << result.err;
        if (!kWindowsExe)
            EXPECT_EQ(first.substr(start.size()),
                      "No such file or directory" + std::string(args[1] == "src" ? "; nothing written" : ""));
        else
            EXPECT_GT(first.size(), start.size() + 3) << first;
    }
    EXPECT_FALSE(fs::exists(Temp() / "x.qba"));
}

} // namespace
