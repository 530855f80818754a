// Runs the real qba binary on archives written by the fixture table and by the builder, and
// checks the trees it writes, what it prints and its exit statuses.
#include <fcntl.h>
#include <sched.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "res/Version.h"
#include "tests/fixtures/FixtureSet.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/AdversarialArchive.h"
#include "tests/support/ConflictingArchive.h"
#include "tests/support/Seed.h"
#include "tests/support/TempFolder.h"
#include "tests/cli/QbaProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

// The bytes of the entries of `files`, back to back.
std::string Concatenated(const std::vector<StoredFile>& files)
{
    std::string bytes;
    for (const auto& file : files)
        bytes += file.data;
    return bytes;
}

// --- extract ---

TEST_F(QbaCommand, ExtractWritesEachFixtureTreeAndReportsItsFailures)
{
    for (const auto& fixture : StandardFixtures()) {
        SCOPED_TRACE(fixture.expect.archive);
        const std::string archive = Archive("archives/" + fixture.expect.archive, fixture.bytes);
        const fs::path out = Temp() / "out";
        const Result result = Run({"extract", "-o", out.string(), archive});
        const auto& expect = fixture.expect;
        if (!expect.supported) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("not a supported QBA archive"), std::string::npos) << result.err;
            EXPECT_FALSE(fs::exists(out / expect.OutputFolderName()));
            continue;
        }
        EXPECT_EQ(result.status, expect.failures.empty() ? 0 : 1) << result.err;
        EXPECT_EQ(CompareTree(out / expect.OutputFolderName(), expect), std::vector<std::string>{});
        EXPECT_EQ(result.out, "");
        // One line per failed entry naming it, then the count; nothing at all when all went well
        // but the warnings of entries that replace earlier ones of the same name.
        std::vector<std::string> lines;
        std::size_t warnings = 0;
        for (const auto& line : Lines(result.err)) {
            if (line.rfind("qba: warning: ", 0) == 0)
                ++warnings;
            else
                lines.push_back(line);
        }
        EXPECT_EQ(warnings, expect.archive == "duplicates.qba" ? 2u : 0u) << result.err;
        ASSERT_EQ(lines.size(), expect.failures.empty() ? 0 : expect.failures.size() + 1) << result.err;
        for (std::size_t k = 0; k < expect.failures.size(); ++k) {
            std::string where = ShownPath(expect.failures[k].where);
            if (where.rfind('#', 0) == 0)
                where = ", entry " + std::to_string(std::stoul(where.substr(1)) + 1);
            EXPECT_EQ(lines[k].rfind("qba: ", 0), 0u) << lines[k];
            EXPECT_NE(lines[k].find(where), std::string::npos) << lines[k] << " should name " << where;
        }
        if (!expect.failures.empty()) {
            EXPECT_EQ(lines.back(), "qba: " + std::to_string(expect.failures.size()) + " of " +
                                        std::to_string(expect.entries) + " files could not be extracted");
        }
    }
}

TEST_F(QbaCommand, ExtractGoesOnAfterAFailedArchive)
{
    const auto fixtures = StandardFixtures();
    std::vector<std::string> args{"extract", "-o", (Temp() / "all").string(),
                                  Archive("missing-first.qba", "")};
    fs::remove(Temp() / "missing-first.qba");
    for (const auto& fixture : fixtures)
        args.push_back(Archive("archives/" + fixture.expect.archive, fixture.bytes));
    const Result result = Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("missing-first.qba': cannot open the file: "), std::string::npos) << result.err;
    for (const auto& fixture : fixtures) {
        if (!fixture.expect.supported)
            continue;
        EXPECT_EQ(CompareTree(Temp() / "all" / fixture.expect.OutputFolderName(), fixture.expect),
                  std::vector<std::string>{})
            << fixture.expect.archive;
    }
}

TEST_F(QbaCommand, ExtractPlacesTheOutputFolderAsTheWindowDoes)
{
    const std::string bytes = BuildArchive({{"TEXT\\MENU.TXT", "MENU"}});
    Archive("games/data/Config.qba", bytes);
    struct Case {
        fs::path cwd;
        std::vector<std::string> args;
        fs::path outputFolder;
        bool windowsOnly; // "\\" separates folders in a path given to qba.exe, not on POSIX
    };
    const Case cases[] = {
        // Without -o: the current folder, however the archive is named.
        {Temp(), {"extract", "games/data/Config.qba"}, Temp() / "__Config.qba", false},
        {Temp() / "games", {"extract", "data\\Config.qba"}, Temp() / "games/__Config.qba", true},
        {Temp() / "games/data", {"extract", "Config.qba"}, Temp() / "games/data/__Config.qba", false},
        {Temp() / "games",
         {"extract", (Temp() / "games/data/Config.qba").string()},
         Temp() / "games/__Config.qba",
         false},
        // -C is tar's spelling of -o.
        {Temp(),
         {"extract", "-C", "tar-style", "games/data/Config.qba"},
         Temp() / "tar-style/__Config.qba",
         false},
        // With -o, with or without a trailing separator, existing or not.
        {Temp(), {"extract", "-o", "out", "games/data/Config.qba"}, Temp() / "out/__Config.qba", false},
        {Temp(), {"extract", "-o", "out2\\", "games/data/Config.qba"}, Temp() / "out2/__Config.qba", true},
        {Temp(),
         {"extract", "--output", "new/deeper/", "games/data/Config.qba"},
         Temp() / "new/deeper/__Config.qba",
         false},
    };
    for (const auto& c : cases) {
        if (c.windowsOnly && !kWindowsExe)
            continue;
        SCOPED_TRACE(c.args.back() + " -> " + c.outputFolder.string());
        fs::remove_all(c.outputFolder);
        const Result result = RunIn(c.cwd, c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ReadAll(c.outputFolder / "TEXT/MENU.TXT"), "MENU");
    }
}

// Through a pipe a listing is UTF-8 on both platforms: qba.exe converts its ANSI text (code page
// 1252 under Wine here) as it writes, whatever the console's code page would be.
TEST_F(QbaCommand, ListWritesNamesInUtf8ToAPipe)
{
    const std::string western = Archive("western.qba", BuildArchive({{"caf\xE9.txt", "coffee"}}));
    const Result result = Run({"list", western});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(" caf\xC3\xA9.txt"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("caf\xE9"), std::string::npos) << "a byte of the code page, not UTF-8";
}

// Cyrillic and Japanese names, in the archive's file name and stored in their code pages, read
// and written whole: qba.exe takes its arguments as UTF-16 and its files through the wide calls.
TEST_F(QbaCommand, CyrillicAndJapaneseNamesComeThroughWhole)
{
    const std::string cyrillic = "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2"; // "Архив" in UTF-8
    const std::string archive =
        Archive(cyrillic + ".qba", BuildArchive({{"\xCF\xF0\xE8\xE2\xE5\xF2.txt", "hello"}}));
    Result result = Run({"--codepage", "1251", "extract", "-o", "out", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadAll(Temp() / "out" / ("__" + cyrillic + ".qba") /
                      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt"),
              "hello");
    result = Run({"--codepage", "1251", "list", "--json", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(cyrillic + ".qba"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt"), std::string::npos)
        << result.out;

    const std::string japanese = "\xE8\xA1\xA8"; // "表" in UTF-8; 0x95 0x5C in code page 932
    const std::string second = Archive(japanese + ".qba", BuildArchive({{"\x95\x5C\\x.txt", "x"}}));
    result = Run({"--codepage", "932", "extract", "-o", "out", second});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadAll(Temp() / "out" / ("__" + japanese + ".qba") / japanese / "x.txt"), "x");
    if (kWindowsExe) {
        // cmd.exe leaves "*.qba" to the program: qba.exe expands it, in name order. The names
        // beside, whose 8.3 forms end in ".QBA", are no match.
        WriteBytesToFile((Temp() / "backup.qbak").string(), "not an archive");
        WriteBytesToFile((Temp() / "old.qba~").string(), "not an archive");
        result = Run({"list", (Temp() / "*.qba").string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(cyrillic + ".qba:"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(japanese + ".qba:"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("qbak"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("qba~"), std::string::npos) << result.out;
        // Names that end in a dot or a space are opened as the name without them: no match.
        WriteBytesToFile((Temp() / "b.qba.").string(), "not an archive");
        WriteBytesToFile((Temp() / "zz.qba ").string(), "not an archive");
        result = Run({"list", (Temp() / "*.qba").string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // A pattern that matches nothing is said as such, and fails the run.
        const std::string none = (Temp() / "none*.qba").string();
        result = Run({"list", (Temp() / "*.qba").string(), none});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "qba: no file matches '" + ShownPath(none) + "'\n");
        EXPECT_NE(result.out.find(japanese + ".qba:"), std::string::npos) << result.out;
    }
}

TEST_F(QbaCommand, ExtractConvertsNamesFromTheCodePage)
{
    // 1252: e-acute converts; 0x81 has no character there in iconv's table, so that entry is
    // reported, not written under a garbled name (Windows' own table makes it U+0081).
    const std::string western =
        Archive("western.qba", BuildArchive({{"caf\xE9.txt", "coffee"}, {"bad\x81.txt", "x"}}));
    Result result = Run({"extract", "-o", "w", western});
    if (!kWindowsExe) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(FilesBelow(Temp() / "w"), (std::set<std::string>{"__western.qba/caf\xC3\xA9.txt"}));
        EXPECT_NE(result.err.find("bad\\x81.txt': the name has no form"), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(FilesBelow(Temp() / "w").count("__western.qba/caf\xC3\xA9.txt"), 1u);
    }

    // 932: the second byte of a double-byte character may be 0x5C, a "\" in ASCII; converted
    // first, the name keeps its character and gains no folder.
    const std::string japanese =
        Archive("japanese.qba",
                BuildArchive({{"\x95\x5C.txt", "table"}, {"\x83\x65\x83\x58\x83\x67\\x.bin", "test"}}));
    result = Run({"--codepage", "932", "extract", "-o", "j", japanese});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(FilesBelow(Temp() / "j"),
              (std::set<std::string>{"__japanese.qba/\xE8\xA1\xA8.txt",
                                     "__japanese.qba/\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/x.bin"}));
    result = Run({"list", "--codepage", "932", japanese});
    EXPECT_NE(result.out.find(" \xE8\xA1\xA8.txt\n"), std::string::npos) << result.out;

    // EBCDIC shares no byte with ASCII: even a name of plain ASCII bytes is converted.
    const std::string ebcdic = Archive("ebcdic.qba", BuildArchive({{"\xC1\xC2\xC3", "abc"}, {"ABC", "x"}}));
    result = Run({"--codepage", "37", "list", ebcdic});
    EXPECT_EQ(Lines(result.out).at(0).substr(22), "ABC") << result.out;
    EXPECT_NE(Lines(result.out).at(1).substr(22), "ABC") << result.out;
}

// The same selection in list, test and extract, so that it can be previewed; a pattern that
// matches no entry is said and fails the command, whatever else matched.
TEST_F(QbaCommand, SelectionIsTheSameInListTestAndExtract)
{
    const std::string archive = Archive("multi.qba", BuildArchive({{"readme.txt", "r"},
                                                                   {"data\\maps\\level1.map", "1"},
                                                                   {"data/maps/level2.map", "2"},
                                                                   {"TEXT\\MENU.TXT", "m"}}));
    struct Case {
        std::vector<std::string> options;
        std::set<std::string> files;
        std::vector<std::string> unmatched;
    };
    const Case cases[] = {
        {{"--include", "*.map"}, {"data/maps/level1.map", "data/maps/level2.map"}, {}},
        {{"--include", "data"}, {"data/maps/level1.map", "data/maps/level2.map"}, {}},
        {{"--include", "DATA/MAPS/LEVEL?.MAP", "--exclude", "*2.map"}, {"data/maps/level1.map"}, {}},
        {{"--exclude", "*.txt"}, {"data/maps/level1.map", "data/maps/level2.map"}, {}},
        {{"--include", "menu.txt", "--include", "readme.txt"}, {"TEXT/MENU.TXT", "readme.txt"}, {}},
        {{"--include", "nothing"}, {}, {"nothing"}},
        {{"--include", "*.map", "--include", "*.none"},
         {"data/maps/level1.map", "data/maps/level2.map"},
         {"*.none"}},
        // Matched, then excluded: the pattern did match an entry.
        {{"--include", "readme.txt", "--exclude", "*.txt"}, {}, {}},
    };
    int run = 0;
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& option : c.options)
            shown += option + " ";
        SCOPED_TRACE(shown);
        std::string unmatchedLines;
        for (const auto& pattern : c.unmatched)
            unmatchedLines += "qba: no entry matches '" + pattern + "'\n";
        const int status = c.unmatched.empty() ? 0 : 1;

        const std::string out = (Temp() / ("out" + std::to_string(run++))).string();
        std::vector<std::string> args{"extract", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(archive);
        Result result = Run(args);
        EXPECT_EQ(result.status, status) << result.err;
        EXPECT_EQ(result.err, unmatchedLines);
        EXPECT_EQ(FilesBelow(fs::path(out) / "__multi.qba"), c.files);

        args = {"list"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(archive);
        result = Run(args);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.err, unmatchedLines);
        // The listing shows stored names: compare them with both separators alike.
        std::set<std::string> listed;
        for (std::string name : Lines(result.out)) {
            name = name.substr(22);
            std::replace(name.begin(), name.end(), '\\', '/');
            listed.insert(name);
        }
        EXPECT_EQ(listed, c.files);

        args[0] = "test";
        result = Run(args);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.err, unmatchedLines);
        EXPECT_EQ(result.out, archive + ": OK, " + std::to_string(c.files.size()) + " entries\n");
    }
}

// A program that reads the -v lines through a pipe gets each as its file is done, not when the run
// ends: the lines of the small entries arrive while the large one after them is still written.
TEST_F(QbaCommand, VerboseLinesReachAPipeAsTheyAreWritten)
{
    ArchiveBuilder builder;
    for (int i = 0; i < 5; ++i)
        builder.File("small" + std::to_string(i) + ".txt", "small");
    builder.File("large.bin", std::string(std::size_t{192} << 20, 'L'));
    const std::string archive = Archive("lines.qba", builder.Bytes());
    TempFolder scratch("qba-cli-lines-");
    const fs::path fifo = scratch.Path() / "stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Open for reading first, so that the child's open for writing does not wait.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Child child({"extract", "-v", "-j", "1", "-o", (Temp() / "out").string(), archive}, Temp(), scratch.Path(),
                Streams{.errorTo = fifo});
    std::string got;
    bool runningWhenRead = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find("small4.txt") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) {
            runningWhenRead = child.Running();
            got.append(buffer, static_cast<std::size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(reader);
    const Result result = child.Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(got.find("small4.txt"), std::string::npos) << got;
    EXPECT_EQ(got.find("large.bin"), std::string::npos) << "the lines came only with the last one: " << got;
    EXPECT_TRUE(runningWhenRead);
}

// Under Wine too: Wine turns SIGINT into the console's Ctrl+C event.
TEST_F(QbaCommand, CtrlCStopsAfterTheEntryBeingWritten)
{
    // Enough small entries that extraction takes a while; every one has its own content, so a
    // file cut short or mixed up shows.
    constexpr int kEntries = 20000;
    ArchiveBuilder builder;
    for (int i = 0; i < kEntries; ++i)
        builder.File("dir" + std::to_string(i % 100) + "\\file" + std::to_string(i) + ".bin",
                     PatternBytes(1024 + i % 512, static_cast<std::uint32_t>(i)));
    const std::string archive = Archive("big.qba", builder.Bytes());
    const fs::path out = Temp() / "out";
    TempFolder scratch("qba-cli-int-");
    Child child({"extract", "-o", out.string(), archive}, Temp(), scratch.Path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out / "__big.qba/dir50/file50.bin") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    child.Signal(SIGINT);
    const Result result = child.Wait();

    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
    const auto files = FilesBelow(out / "__big.qba");
    EXPECT_GT(files.size(), 50u);
    EXPECT_LT(files.size(), static_cast<std::size_t>(kEntries));
    int checked = 0;
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = "dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".bin";
        if (!files.count(name))
            continue;
        ASSERT_EQ(ReadAll(out / "__big.qba" / name),
                  PatternBytes(1024 + i % 512, static_cast<std::uint32_t>(i)))
            << name;
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(files.size()));
}

TEST_F(QbaCommand, ExtractRefusesWhenTheDestinationLacksRoom)
{
    if (kWindowsExe) {
        // The test script maps a 1 MiB file system to a drive letter and names it here.
        const char* smallDisk = std::getenv("QBA_SMALL_DISK");
        if (!smallDisk)
            GTEST_SKIP() << "QBA_SMALL_DISK names no small drive";
        const std::string archive =
            Archive("large.qba", BuildArchive({{"big.bin", PatternBytes(3 << 20, 7)}}));
        const Result result = Run({"extract", "-o", std::string(smallDisk) + "qba-cli-dest", archive});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("not enough free space"), std::string::npos) << result.err;
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path small = Temp() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string archive = Archive("large.qba", BuildArchive({{"big.bin", PatternBytes(3 << 20, 7)}}));
    // The destination does not exist yet: its nearest existing folder is measured.
    const Result result = Run({"extract", "-o", (small / "dest/deeper").string(), archive});
    const bool empty = fs::is_empty(small);
    umount(small.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("not enough free space"), std::string::npos) << result.err;
    EXPECT_TRUE(empty) << "nothing may be written after a refusal";
}

TEST_F(QbaCommand, AFullDiskStopsTheRunWithOneSummary)
{
    // 2,000 files of 4,307 bytes onto a 2 MiB file system, past the free-space check: the first
    // write that meets the full disk fails its entry (no part of it is left), no entry after it
    // is begun (with -j 8 those being written finish or fail on their own), and one line says how
    // many were not written. Again and again, on each way of writing.
    SKIP_ON_WINDOWS_EXE("needs a small tmpfs");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path small = Temp() / "full";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    constexpr int kFiles = 2000;
    constexpr std::size_t kSize = 4307;
    std::vector<StoredFile> files;
    for (int i = 0; i < kFiles; ++i)
        files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), PatternBytes(kSize, i)});
    const std::string archive = Archive("many.qba", BuildArchive(files));
    const char* runsGiven = std::getenv("QBA_FULL_DISK_RUNS");
    const int runs = runsGiven ? std::atoi(runsGiven) : 10;
    const std::vector<std::vector<std::string>> ways = {{"-j", "1"}, {"-j", "8"}, {"-j", "8", "--io=uring"}};
    for (const auto& way : ways) {
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(way.back() + ", run " + std::to_string(run));
            std::vector<std::string> args{"extract", "--force", "-o", small.string()};
            args.insert(args.end(), way.begin(), way.end());
            args.push_back(archive);
            const Result result = Run(args);
            EXPECT_EQ(result.status, 1);
            std::size_t failures = 0;
            for (std::size_t at = 0; (at = result.err.find("could not write all", at)) != std::string::npos; ++at)
                ++failures;
            const std::size_t full = result.err.find("the disk is full: ");
            ASSERT_NE(full, std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("the disk is full: ", full + 1), std::string::npos) << "said once";
            EXPECT_GE(failures, 1u);
            // Those being written fail on their own: one writer's entry, or eight, or with io_uring
            // as many as eight rings had in flight.
            const std::size_t most = way[1] == "1" ? 1 : way.size() == 2 ? 8 : 8 * 256;
            EXPECT_LE(failures, most) << result.err;
            std::size_t written = 0;
            for (const auto& entry : fs::recursive_directory_iterator(small / "__many.qba")) {
                if (!entry.is_regular_file())
                    continue;
                ++written;
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(ReadAll(entry.path()) == PatternBytes(kSize, std::stoi(name.substr(1))))
                    << name << " holds " << fs::file_size(entry.path()) << " bytes, not its entry's";
            }
            const std::size_t notWritten = std::stoul(result.err.substr(full + 18));
            EXPECT_EQ(written + failures + notWritten, std::size_t{kFiles}) << result.err;
            fs::remove_all(small / "__many.qba");
        }
    }
    umount(small.c_str());

    // Under a low limit of descriptors the rings leave the threads enough to write every file.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    const Result limited = Run({"extract", "-j", "8", "--io=uring", "-o", "limited", archive});
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(limited.status, 0) << limited.err;
}

TEST_F(QbaCommand, ProgressLineOnlyOnATerminal)
{
    SKIP_ON_WINDOWS_EXE("Wine's console on a pseudo-terminal is not a Windows console");
    const auto fixtures = StandardFixtures();
    const std::string archive = Archive("multi.qba", fixtures.front().bytes);
    const Result toFile = Run({"extract", "-o", "file-out", archive});
    EXPECT_EQ(toFile.err, "");

    const auto [status, shown] = RunOnTerminal({"extract", "-o", "tty-out", archive}, Temp());
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("archive 1 of 1"), std::string::npos) << shown;
    // -q: nothing but errors, and no progress line.
    const auto [quietStatus, quietShown] =
        RunOnTerminal({"extract", "-q", "-o", "tty-quiet", archive}, Temp());
    EXPECT_EQ(quietStatus, 0);
    EXPECT_EQ(quietShown, "");
    EXPECT_EQ(CompareTree(Temp() / "tty-out/__multi.qba", fixtures.front().expect),
              std::vector<std::string>{});

    // Entries that share their data count each toward the total, as they are each written.
    ArchiveBuilder shared;
    for (int i = 0; i < 40; ++i)
        shared.Raw({0, 0, 1u << 20, 4096, shared.Name("part" + std::to_string(i))});
    shared.Place(4096, PatternBytes(1u << 20, 3));
    const std::string sharing = Archive("shared.qba", shared.Bytes());
    const auto [loudStatus, loudShown] = RunOnTerminal({"extract", "--force", "-o", "tty-shared", sharing}, Temp());
    EXPECT_EQ(loudStatus, 0) << loudShown;
    EXPECT_NE(loudShown.find(" of 40.0 MiB"), std::string::npos) << loudShown;
    EXPECT_EQ(loudShown.find(" of 1.0 MiB"), std::string::npos) << loudShown;
}

// --- list ---

TEST_F(QbaCommand, ListPrintsSizeOffsetAndNameInTableOrder)
{
    ArchiveBuilder builder;
    builder.File("b\\second.txt", "22");
    builder.File("a/first.txt", "1");
    builder.Name("unused");
    builder.Raw({0, 0, 5, 9, 7}); // no name
    const std::string archive = Archive("list.qba", builder.Bytes());
    const auto records = builder.Records();

    Result result = Run({"list", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "%10u %10u b\\second.txt\n%10u %10u a/first.txt\n%10u %10u <no name: index 7>\n",
                  records[0].size, records[0].offset, records[1].size, records[1].offset, 5u, 9u);
    EXPECT_EQ(result.out, expected);

    result = Run({"list", "--json", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\"name\": \"b\\\\second.txt\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"path\": \"b/second.txt\""), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("{\"entry\": 3, \"size\": 5, \"offset\": 9, \"nameIndex\": 7, \"firstWord\": 0, "
                        "\"secondWord\": 0, \"path\": null, \"refusal\": \"no-name\", \"nameStatus\": \"missing\", "
                        "\"name\": null}"),
        std::string::npos)
        << result.out;

    // Several archives: each under its own heading; one that cannot be read fails the command.
    result = Run({"list", archive, "missing.qba", archive});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Lines(result.out).size(), 2u * (1 + 3) + 1);
    EXPECT_EQ(Lines(result.err).at(0).rfind("qba: 'missing.qba': cannot open the file: ", 0), 0u)
        << result.err;
}

// A stored name cannot drive the terminal: control bytes and DEL are listed as \xNN, and JSON
// escapes them as \u00NN.
TEST_F(QbaCommand, ListEscapesControlBytesInNames)
{
    const std::string archive = Archive("controls.qba", BuildArchive({{"red\x1B[31m.txt", "1"},
                                                                      {"bell\x07\x08tab\t.txt", "2"},
                                                                      {"del\x7F", "3"},
                                                                      {"line\rbreak\n.txt", "4"}}));
    Result result = Run({"list", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* shown : {" red\\x1B[31m.txt\n", " bell\\x07\\x08tab\\x09.txt\n", " del\\x7F\n",
                              " line\\x0Dbreak\\x0A.txt\n"})
        EXPECT_NE(result.out.find(shown), std::string::npos) << shown << " in " << result.out;
    for (char c : result.out)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F))
            << "raw byte " << static_cast<int>(static_cast<unsigned char>(c)) << " in the listing";

    result = Run({"list", "--json", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\"name\": \"red\\u001B[31m.txt\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"name\": \"line\\u000Dbreak\\u000A.txt\""), std::string::npos) << result.out;
}

// --- test ---

TEST_F(QbaCommand, TestReportsEachKindOfFinding)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> findings; // texts each expected on a line of its own
    };
    std::vector<Case> cases;
    cases.push_back({"clean", BuildArchive({{"a.txt", "a"}, {"sub\\b.txt", "bb"}}), {}});
    for (const auto& fixture : StandardFixtures()) {
        const std::string name = fixture.expect.archive;
        if (name == "past-end.qba")
            cases.push_back({"past end",
                             fixture.bytes,
                             {"\"partial.bin\": its data runs past the end of the file (90 of 100",
                              "\"beyond\\far.bin\": its data runs past the end"}});
        if (name == "bad-name-index.qba")
            // The two records without a name also point into the tables, at the same bytes: they
            // share that range, which is no overlap of the one with the other.
            cases.push_back({"name index",
                             fixture.bytes,
                             {"entry 2: its data overlaps the archive's header",
                              "entry 2: its name index 3 is out of range (3 names)",
                              "entry 3: its data overlaps the archive's header",
                              "entry 3: its name index 4294967295 is out of range"}});
        if (name == "traversal.qba")
            cases.push_back({"traversal",
                             fixture.bytes,
                             {"\"..\\evil1.txt\": its name would leave the output folder",
                              "\"sub/../../evil2.txt\": its name would leave", "\"..\": its name would leave",
                              "\"sub\\..\\inside.txt\": its name would leave"}});
        if (name == "counts-differ.qba")
            cases.push_back({"counts", fixture.bytes, {"its counts differ (1 and 2)"}});
        if (name == "truncated-table.qba")
            cases.push_back({"truncated", fixture.bytes, {"not a supported QBA archive"}});
        if (name == "odd-names.qba")
            cases.push_back(
                {"odd names",
                 fixture.bytes,
                 {"entry 1 \"\": its name is empty", "\"endsep\\\": its name ends with a separator"}});
    }
    {
        ArchiveBuilder b;
        const auto shared = b.Name("same.txt");
        b.Record(shared, "one");
        b.Record(b.Name("SAME.TXT"), "two");
        b.Record(b.Name("dir\\x"), "three");
        b.Record(b.Name("dir/x"), "four");
        b.Record(shared, "five");
        b.Name("unused"); // as many names as records
        // Where the file system ignores case (Windows), the two names are one file.
        cases.push_back(
            {"names",
             b.Bytes(),
             {kWindowsExe ? "entry 2 \"SAME.TXT\": duplicate name: replaces entry 1"
                          : "entry 2 \"SAME.TXT\": warning: its name differs only in case from entry 1",
              "entry 4 \"dir/x\": duplicate name: replaces entry 3",
              "entry 5 \"same.txt\": duplicate name: replaces entry 1"}});
    }
    {
        ArchiveBuilder b;
        b.File("first.bin", PatternBytes(100, 1));
        const auto second = b.Raw({0, 0, 10, 0, b.Name("inside-first.bin")});
        b.Raw({0, 0, 4, 2, b.Name("over-tables.bin")});
        b.File("zero-size-is-fine.bin", "");
        // The very same range as the first: shared, as a packer stores equal files.
        const auto twin = b.Raw({0, 0, 100, 0, b.Name("same-as-first.bin")});
        const auto first = b.Records()[0];
        b.Fields(second).offset = first.offset + 50;
        b.Fields(twin).offset = first.offset;
        cases.push_back({"overlaps",
                         b.Bytes(),
                         {"entry 2 \"inside-first.bin\": its data overlaps that of entry 1",
                          "entry 3 \"over-tables.bin\": its data overlaps the archive's header"}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = Archive("t.qba", c.bytes);
        const auto before = FilesBelow(Temp());
        const Result result = Run({"test", archive});
        EXPECT_EQ(FilesBelow(Temp()), before) << "test writes nothing";
        const auto lines = Lines(result.out);
        if (c.findings.empty()) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, archive + ": OK, 2 entries\n");
            continue;
        }
        EXPECT_EQ(result.status, 1);
        ASSERT_EQ(lines.size(), c.findings.size() + 1) << result.out;
        for (std::size_t k = 0; k < c.findings.size(); ++k) {
            EXPECT_EQ(lines[k].rfind(archive + ": ", 0), 0u) << lines[k];
            EXPECT_NE(lines[k].find(c.findings[k]), std::string::npos)
                << lines[k] << "\nshould hold: " << c.findings[k];
        }
    }
}

// --- all commands ---

TEST_F(QbaCommand, ARefusedArchiveReadsTheSameInEveryCommandWithItsOffset)
{
    const std::map<std::string, std::string> reasons = {
        {"counts-differ.qba", "its counts differ (1 and 2)"},
        {"huge-count.qba",
         "its count of 4,294,967,295 entries cannot fit in the file (36 bytes): each takes at "
         "least 22 bytes"},
        {"short.qba", "the file (5 bytes) is shorter than the 8-byte header"},
        {"empty-file.qba", "the file (0 bytes) is shorter than the 8-byte header"},
        {"truncated-names.qba",
         "name 2 at offset 19 (60,002 bytes) runs past the end of the file (73 bytes)"},
        {"truncated-table.qba",
         "the entry table at offset 26 (40 bytes) runs past the end of the file (59 bytes)"},
    };
    std::size_t seen = 0;
    for (const auto& fixture : StandardFixtures()) {
        if (fixture.expect.supported)
            continue;
        SCOPED_TRACE(fixture.expect.archive);
        ASSERT_EQ(reasons.count(fixture.expect.archive), 1u);
        ++seen;
        const std::string archive = Archive(fixture.expect.archive, fixture.bytes);
        const std::string reason = "not a supported QBA archive: " + reasons.at(fixture.expect.archive);
        const Result listed = Run({"list", archive});
        const Result tested = Run({"test", archive});
        const Result extracted = Run({"extract", "-o", "out", archive});
        for (const Result* result : {&listed, &tested, &extracted})
            EXPECT_EQ(result->status, 1);
        EXPECT_EQ(listed.err, "qba: '" + archive + "': " + reason + "\n");
        EXPECT_EQ(extracted.err, "qba: '" + archive + "': " + reason + "\n");
        EXPECT_EQ(Lines(tested.out).at(0), archive + ": " + reason);
    }
    EXPECT_EQ(seen, reasons.size());
}

// --- conventions shared with tar, bsdtar, 7z and unzip ---

TEST_F(QbaCommand, EveryErrorNamesItsPathAndTheSystemsReason)
{
    const std::string archive = Archive("ok.qba", BuildArchive({{"a.txt", "a"}, {"dir\\b.txt", "b"}}));
    fs::create_directories(Temp() / "folder.qba");
    WriteBytesToFile((Temp() / "plain-file").string(), "x");
    // A folder where an entry's file goes: the entry cannot be created.
    fs::create_directories(Temp() / "blocked/__ok.qba/a.txt");

    // The system's own words differ between Linux and Windows; the form does not.
    const bool windows = kWindowsExe != nullptr;
    struct Case {
        std::vector<std::string> args;
        std::string line; // the first line on stderr, up to the system's words
        const char* posixReason;
    };
    const Case cases[] = {
        {{"list", "missing.qba"}, "qba: 'missing.qba': cannot open the file: ", "No such file or directory"},
        {{"test", "missing.qba"}, "qba: 'missing.qba': cannot open the file: ", "No such file or directory"},
        {{"extract", "missing.qba"},
         "qba: 'missing.qba': cannot open the file: ",
         "No such file or directory"},
        {{"list", "folder.qba"}, "qba: 'folder.qba': cannot open the file: ", "Is a directory"},
        {{"extract", "-o", "plain-file", "ok.qba"}, "qba: 'plain-file': the destination is not a folder", ""},
        {{"extract", "-o", "plain-file/x/y", "ok.qba"},
         "qba: '" + ShownPath("plain-file/x/y") +
             "': the destination cannot be made: 'plain-file' is not a folder",
         ""},
        {{"extract", "-o", "blocked", "ok.qba"},
         "qba: '" + ShownPath("blocked\\__ok.qba/a.txt") + "': could not create the file: ",
         "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, 1);
        // test reports on stdout, as its findings; list and extract on stderr.
        const std::string first = Lines(c.args.front() == "test" ? "qba: " + result.out : result.err).at(0);
        if (c.args.front() == "test") {
            EXPECT_EQ(Lines(result.out).at(0).rfind("missing.qba: cannot open the file: ", 0), 0u)
                << result.out;
            continue;
        }
        EXPECT_EQ(first.rfind(c.line, 0), 0u) << first;
        if (!windows) {
            EXPECT_EQ(first, c.line + c.posixReason);
        } else if (*c.posixReason) {
            EXPECT_GT(first.size(), c.line.size() + 3) << first;
        }
    }
    EXPECT_FALSE(fs::exists(Temp() / "plain-file" / "__ok.qba"))
        << "nothing written for a destination that is a file";
    EXPECT_EQ(ReadAll(Temp() / "blocked/__ok.qba/dir/b.txt"), "b") << "the other entries are still extracted";

    // Permissions: root may write anywhere, so only an ordinary user sees the refusal.
    if (!windows && geteuid() != 0) {
        fs::create_directories(Temp() / "locked");
        fs::permissions(Temp() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        const Result result = Run({"extract", "-o", "locked", "ok.qba"});
        fs::permissions(Temp() / "locked", fs::perms::owner_all);
        EXPECT_EQ(Lines(result.err).at(0),
                  "qba: 'locked/__ok.qba/a.txt': could not create the file: Permission denied")
            << result.err;
    }
}

// A folder that cannot be made says why (the system's reason for the mkdir), not "no such file"
// from the open after it: in the per-archive folder and in a missing destination, whatever -j.
TEST_F(QbaCommand, AFolderThatCannotBeMadeGivesItsOwnReason)
{
    SKIP_ON_WINDOWS_EXE("a read-only mount is made here as root");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a read-only tmpfs";
    const std::string archive = Archive("ok.qba", BuildArchive({{"a.txt", "a"}, {"dir\\b.txt", "b"}}));
    const fs::path locked = Temp() / "locked";
    fs::create_directories(locked);
    if (mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::vector<std::string> firstLines;
    for (const std::string destination : {"locked", "locked/new/deeper"})
        for (const std::string jobs : {"1", "8"})
            firstLines.push_back(Lines(Run({"extract", "-j", jobs, "-o", destination, archive}).err).at(0));
    umount(locked.c_str());
    for (const auto& line : firstLines)
        EXPECT_NE(line.find("could not create the file: Read-only file system"), std::string::npos) << line;
}

TEST_F(QbaCommand, CodePagesAreFoundUnderTheirIconvNames)
{
    SKIP_ON_WINDOWS_EXE("code pages there are the system's own, not iconv's");
    // 0xE9 is e-acute in ISO-8859-1 (28591) and in 1252; 0xC1 is A in EBCDIC 20273 (IBM273);
    // 0xE9 and 0xC1 are Cyrillic capital I and small a in KOI8-R (20866).
    const std::string archive = Archive("pages.qba", BuildArchive({{"\xE9\xC1", "x"}}));
    const struct {
        const char* codePage;
        const char* name;
    } cases[] = {
        {"28591", "\xC3\xA9\xC3\x81"},
        {"1252", "\xC3\xA9\xC3\x81"},
        {"20273", "ZA"},
        {"20866", "\xD0\x98\xD0\xB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        const Result result = Run({"--codepage", c.codePage, "list", archive});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(Lines(result.out).at(0).substr(22), c.name);
    }
}

TEST_F(QbaCommand, ToStdoutWritesTheSelectedEntriesByteForByte)
{
    const std::vector<StoredFile> files = {{"first.bin", PatternBytes(3 << 20, 1)},
                                           {"TEXT\\MENU.TXT", "line one\nline two\r\n"},
                                           {"empty", ""},
                                           {"last.bin", PatternBytes(4097, 2)}};
    const std::string archive = Archive("o.qba", BuildArchive(files));
    // The bytes as they arrive, "\r" and all.
    TempFolder outside("qba-cli-o-");
    const fs::path bytesOut = outside.Path() / "bytes.out";
    const auto toFile = [&](const std::vector<std::string>& args) {
        WriteBytesToFile(bytesOut.string(), "");
        return RunIn(Temp(), args, Streams{.outputTo = bytesOut});
    };
    Result result = toFile({"extract", "-O", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(ReadAll(bytesOut) == Concatenated(files)) << "all entries, in table order, nothing else";
    result = toFile({"extract", "--to-stdout", archive, "--include", "*.txt", "--include", "last.bin"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(ReadAll(bytesOut) == Concatenated({files[1], files[3]}));
    EXPECT_EQ(FilesBelow(Temp()), (std::set<std::string>{"o.qba"})) << "-O writes no file";

    // Entry data past the end of the archive comes out as zeros and is said.
    const auto pastEnd = StandardFixtures();
    for (const auto& fixture : pastEnd) {
        if (fixture.expect.archive != "past-end.qba")
            continue;
        const std::string cut = Archive("past-end.qba", fixture.bytes);
        result = Run({"extract", "-O", cut, "--include", "partial.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.size(), 100u);
        EXPECT_NE(result.err.find("\"partial.bin\"': the archive ends inside the data"), std::string::npos)
            << result.err;
    }

    if (!kWindowsExe) {
        const auto [status, shown] = RunOnTerminal({"extract", "-O", archive}, Temp());
        EXPECT_EQ(status, 2);
        EXPECT_NE(shown.find("qba: -O writes the entries' bytes to standard output, which is a terminal"),
                  std::string::npos)
            << shown;
        EXPECT_LT(shown.size(), 300u) << "no archive bytes on the terminal";
    }
}

TEST_F(QbaCommand, AnArchiveNamedDashIsReadFromStandardInput)
{
    const std::vector<StoredFile> files = {{"a.txt", "alpha"}, {"sub\\b.bin", PatternBytes(300000, 3)}};
    const std::string bytes = BuildArchive(files);
    const std::string archive = Archive("in.qba", bytes);
    const std::string expectedList = Run({"list", archive}).out;
    const fs::path spool = Temp() / "spool";
    fs::create_directories(spool);
    const std::vector<std::pair<std::string, std::string>> environment = {{"TMPDIR", spool.string()}};

    struct Case {
        const char* what;
        Streams streams;
    };
    const Case cases[] = {
        {"from a pipe", Streams{.piped = bytes, .environment = environment}},
        {"from a file", Streams{.inputFile = fs::path(archive), .environment = environment}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result result = RunIn(Temp(), {"list", "-"}, c.streams);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expectedList);
        result = RunIn(Temp(), {"test", "-"}, c.streams);
        EXPECT_EQ(result.out, "-: OK, 2 entries\n") << result.err;
        fs::remove_all(Temp() / "__stdin");
        result = RunIn(Temp(), {"extract", "-"}, c.streams);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ReadAll(Temp() / "__stdin/sub/b.bin"), files[1].data);
        result = RunIn(Temp(), {"extract", "-O", "-", "--include", "a.txt"}, c.streams);
        EXPECT_EQ(result.out, "alpha");
        if (!kWindowsExe) {
            EXPECT_TRUE(fs::is_empty(spool)) << "the copy of standard input is gone";
        }
    }
    if (!kWindowsExe) {
        // Nobody types an archive in.
        const auto [status, shown] = RunOnTerminal({"list", "-"}, Temp());
        EXPECT_EQ(status, 1);
        EXPECT_NE(shown.find("qba: '-': standard input is a terminal, not an archive"), std::string::npos)
            << shown;
    }
    // Not an archive through a pipe: the same reason as for a file.
    const Result refused =
        RunIn(Temp(), {"list", "-"}, Streams{.piped = std::string("\x01\0\0\0\x02\0\0\0", 8)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "qba: '-': not a supported QBA archive: its counts differ (1 and 2)\n");
}

#ifdef QBA_SANITIZED_BUILD
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// "qba list -" with `in` as its standard input, run as nobody when `asNobody` and the test is
// root, and where /proc is not mounted when `withoutProc`; its status and standard output.
std::pair<int, std::string> ListStandardInput(int in, bool asNobody, bool withoutProc)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        if (withoutProc &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             umount2("/proc", MNT_DETACH) != 0))
            _exit(125);
        if (chdir("/") != 0 || (asNobody && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)))
            _exit(126);
        execl(QBA_EXE, QBA_EXE, "list", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string listed;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        listed.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int wait = 0;
    waitpid(pid, &wait, 0);
    return {StatusOf(wait), listed};
}

// qba.exe's copy of a pipe is deleted by the system when its handle closes: none is left in the
// temporary folder however the run ends, and a Ctrl+C while the copy waits for more ends with 130.
TEST_F(QbaCommand, TheCopyOfStandardInputGoesHoweverTheRunEnds)
{
    if (!kWindowsExe || !std::getenv("WINEPREFIX"))
        GTEST_SKIP() << "qba.exe under Wine: POSIX unlinks its copy at once";
    std::vector<fs::path> temporaryFolders;
    for (const auto& user : fs::directory_iterator(fs::path(std::getenv("WINEPREFIX")) / "drive_c/users"))
        if (fs::is_directory(user.path() / "Temp"))
            temporaryFolders.push_back(user.path() / "Temp");
    ASSERT_FALSE(temporaryFolders.empty());
    const auto copies = [&] {
        std::set<std::string> found;
        for (const auto& folder : temporaryFolders)
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().filename().string().rfind("qba", 0) == 0)
                    found.insert(entry.path().string());
        return found;
    };
    const std::set<std::string> before = copies();
    const std::string bytes = BuildArchive({{"a.txt", "alpha"}, {"b.bin", PatternBytes(200000, 5)}});

    // Read whole: the run ends as usual.
    EXPECT_EQ(RunIn(Temp(), {"list", "-"}, Streams{.piped = bytes}).status, 0);
    EXPECT_EQ(copies(), before);

    struct Case {
        const char* what;
        int signal;
        int status;
    };
    const Case cases[] = {{"Ctrl+C while the copy waits", SIGINT, 130}, {"killed", SIGKILL, 128 + SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path fifo = Temp() / "stdin.fifo";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Held open for writing, so that the pipe never ends while qba reads it.
        const int writer = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, bytes.data(), 4096), 4096);
        TempFolder scratch("qba-cli-stdin-");
        Child child({"list", "-"}, Temp(), scratch.Path(), Streams{.inputFile = fifo});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (copies() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(copies(), before) << "the copy is made";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child.Signal(c.signal);
        const Result result = child.Wait();
        close(writer);
        EXPECT_EQ(result.status, c.status) << result.err;
        // The Wine server closes a killed process's handles a moment after it is gone.
        const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (copies() != before && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(copies(), before);
    }
}

TEST_F(QbaCommand, StandardInputIsReadThroughTheDescriptorHandedOver)
{
    SKIP_ON_WINDOWS_EXE("handing over a descriptor at an offset and dropping privileges are POSIX's");
    // A file that this qba could not open by name (mode 000; run as nobody when the test is
    // root), handed over open with 6 bytes of it read already: what follows them is the archive.
    const std::string bytes = BuildArchive({{"a.txt", "alpha"}});
    const std::string expectedList = Run({"list", Archive("plain.qba", bytes)}).out;
    const fs::path file = Temp() / "locked.bin";
    WriteBytesToFile(file.string(), "PREFIX" + bytes);
    const int in = open(file.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(lseek(in, 6, SEEK_SET), 6);
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(ListStandardInput(in, true, false), std::make_pair(0, expectedList));
    close(in);
    // A sanitized build reads its options and checks for leaks through /proc.
    if (getuid() != 0 || kSanitizedBuild)
        return;
    // Where /proc is missing: neither the file nor a pipe's copy is opened again by a name there.
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "a pipe" : "a file");
        int ends[2] = {-1, -1};
        if (piped) {
            ASSERT_EQ(pipe(ends), 0);
            ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(ends[1]);
        } else {
            ends[0] = open(Archive("again.qba", bytes).c_str(), O_RDONLY);
        }
        EXPECT_EQ(ListStandardInput(ends[0], false, true), std::make_pair(0, expectedList));
        close(ends[0]);
    }
}

TEST_F(QbaCommand, KeepNewerFilesWithStandardInputNeedsAFileTime)
{
    const std::string bytes = BuildArchive({{"a.txt", "from archive"}});
    const std::string archive = Archive("k.qba", bytes);
    const fs::path out = Temp() / "__stdin";
    fs::create_directories(out);
    WriteBytesToFile((out / "a.txt").string(), "mine");
    // A pipe has no time of its own: refused before anything is read or written.
    const Result piped = RunIn(Temp(), {"extract", "--keep-newer-files", "-"}, Streams{.piped = bytes});
    EXPECT_EQ(piped.status, 2);
    EXPECT_NE(piped.err.find("--keep-newer-files with - needs standard input to be a file"),
              std::string::npos)
        << piped.err;
    EXPECT_EQ(ReadAll(out / "a.txt"), "mine");
    // A file's own time counts: older than the file on disk, which is kept; newer, replaced.
    const auto now = fs::file_time_type::clock::now();
    for (const bool archiveIsNewer : {false, true}) {
        SCOPED_TRACE(archiveIsNewer ? "archive newer" : "archive older");
        WriteBytesToFile((out / "a.txt").string(), "mine");
        fs::last_write_time(out / "a.txt", now - std::chrono::hours(1));
        fs::last_write_time(archive, now - std::chrono::hours(archiveIsNewer ? 0 : 2));
        const Result result =
            RunIn(Temp(), {"extract", "--keep-newer-files", "-"}, Streams{.inputFile = fs::path(archive)});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ReadAll(out / "a.txt"), archiveIsNewer ? "from archive" : "mine");
    }
}

TEST_F(QbaCommand, KeepOldAndNewerFilesSkipWithoutFailing)
{
    const std::string archive = Archive("k.qba", BuildArchive({{"old.txt", "from archive"},
                                                               {"new.txt", "from archive"},
                                                               {"absent.txt", "from archive"}}));
    const fs::path out = Temp() / "__k.qba";
    const auto prepare = [&] {
        fs::remove_all(out);
        fs::create_directories(out);
        WriteBytesToFile((out / "old.txt").string(), "mine, older");
        WriteBytesToFile((out / "new.txt").string(), "mine, newer");
        const auto archiveTime = fs::last_write_time(archive);
        fs::last_write_time(out / "old.txt", archiveTime - std::chrono::hours(24));
        fs::last_write_time(out / "new.txt", archiveTime + std::chrono::hours(24));
    };
    struct Case {
        std::vector<std::string> options;
        const char* oldFile;
        const char* newFile;
        std::vector<std::string> skipped; // entry numbers said as kept
    };
    const Case cases[] = {
        {{}, "from archive", "from archive", {}},
        {{"-k"}, "mine, older", "mine, newer", {"old.txt", "new.txt"}},
        {{"--keep-old-files"}, "mine, older", "mine, newer", {"old.txt", "new.txt"}},
        {{"--keep-newer-files"}, "from archive", "mine, newer", {"new.txt"}},
        {{"-k", "-q"}, "mine, older", "mine, newer", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "replace" : c.options.front());
        prepare();
        std::vector<std::string> args{"extract"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(archive);
        const Result result = Run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ReadAll(out / "old.txt"), c.oldFile);
        EXPECT_EQ(ReadAll(out / "new.txt"), c.newFile);
        EXPECT_EQ(ReadAll(out / "absent.txt"), "from archive");
        std::vector<std::string> expected;
        for (const auto& name : c.skipped) {
            const std::string number = name == "old.txt" ? "1" : "2";
            expected.push_back("qba: '" + ShownPath("__k.qba/") + name + "': exists; kept, entry " + number +
                               " skipped");
        }
        EXPECT_EQ(Lines(result.err), expected);
    }
}

// -k keeps files only: a folder where an entry's file goes is still that entry's failure, whatever
// -j; and the file kept is found below an output folder whose archive's name is not ASCII or
// holds a "\" (an ordinary character of a user's path on POSIX).
TEST_F(QbaCommand, KeepOldFilesKeepsFilesNotFoldersInTheWay)
{
    const std::string archive =
        Archive("k.qba", BuildArchive({{"dir", "over a folder"}, {"mine.txt", "from archive"}}));
    for (const std::string option : {"-k", "--keep-newer-files"})
        for (const std::string jobs : {"1", "8"}) {
            SCOPED_TRACE(option + " -j " + jobs);
            const fs::path out = Temp() / "__k.qba";
            fs::remove_all(out);
            fs::create_directories(out / "dir");
            WriteBytesToFile((out / "mine.txt").string(), "mine");
            fs::last_write_time(out / "mine.txt", fs::last_write_time(archive) + std::chrono::hours(24));
            const Result result = Run({"extract", option, "-j", jobs, archive});
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(ShownPath("__k.qba/dir") + "': could not create the file"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(ReadAll(out / "mine.txt"), "mine");
        }
    // A non-ASCII archive name, and on POSIX a "\" in it ("\" separates folders on Windows).
    const std::string name = std::string("k\xC3\xA9") + (kWindowsExe ? "" : "\\") + "x.qba";
    fs::copy_file(archive, Temp() / name);
    const fs::path out = Temp() / ("__" + name);
    fs::create_directories(out);
    WriteBytesToFile((out / "mine.txt").string(), "mine");
    fs::last_write_time(out / "mine.txt", fs::last_write_time(archive) + std::chrono::hours(24));
    for (const std::string option : {"-k", "--keep-newer-files"}) {
        SCOPED_TRACE(option);
        Run({"extract", option, name});
        EXPECT_EQ(ReadAll(out / "mine.txt"), "mine");
    }
}

TEST_F(QbaCommand, EntriesAndArchivesThatReplaceEarlierOnesAreSaidOnce)
{
    ArchiveBuilder b;
    const auto shared = b.Name("same.txt");
    b.Record(shared, "one");
    b.Record(b.Name("Same.TXT"), "two");
    b.Record(b.Name("dir\\x"), "three");
    b.Record(b.Name("dir/x"), "four");
    b.Record(shared, "five");
    b.Name("unused"); // as many names as records
    const std::string archive = Archive("dup.qba", b.Bytes());
    Result result = Run({"extract", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string folder = ShownPath("__dup.qba/");
    std::vector<std::string> expected;
    // Where the file system ignores case, "Same.TXT" is the file "same.txt".
    if (kWindowsExe)
        expected.push_back("qba: warning: '" + folder +
                           "Same.TXT': entry 2 replaces entry 1 of the same name");
    expected.push_back("qba: warning: '" + folder + ShownPath("dir/x") +
                       "': entry 4 replaces entry 3 of the same name");
    expected.push_back("qba: warning: '" + folder + "same.txt': entry 5 replaces entry " +
                       (kWindowsExe ? "2" : "1") + " of the same name");
    EXPECT_EQ(Lines(result.err), expected);
    EXPECT_EQ(ReadAll(Temp() / "__dup.qba/dir/x"), "four") << "the later entry wins";
    EXPECT_EQ(Run({"extract", "-q", archive}).err, "");

    // Two archives of one file name into one destination share its folder: said before the second.
    const std::string first = Archive("d1/x.qba", BuildArchive({{"a", "1"}}));
    const std::string second = Archive("d2/x.qba", BuildArchive({{"a", "2"}}));
    result = Run({"extract", "-o", "out", first, second});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "qba: warning: '" + second + "' goes into '" + ShownPath("out\\__x.qba/") +
                              "' as '" + first + "' did: files of the same name are replaced\n");
    EXPECT_EQ(ReadAll(Temp() / "out/__x.qba/a"), "2");
}

// Windows drops the trailing dots and spaces of a name: "trail." and "trail" are one file there,
// and the later entry's replacing the earlier one is said; elsewhere they are two files.
TEST_F(QbaCommand, ANameThatWindowsWritesAsAnEarlierOneIsSaidToReplaceIt)
{
    const std::string archive =
        Archive("tr.qba", BuildArchive({{"trail.", "first"}, {"trail", "second"}, {"sp ", "third"}}));
    const Result result = Run({"extract", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string warning =
        "qba: warning: '" + ShownPath("__tr.qba/trail") + "': entry 2 replaces entry 1 of the same name";
    EXPECT_EQ(Lines(result.err), kWindowsExe ? std::vector<std::string>{warning} : std::vector<std::string>{})
        << result.err;
    EXPECT_EQ(ReadAll(Temp() / "__tr.qba/trail"), "second");
}

TEST_F(QbaCommand, LongListingHasAHeaderHumanSizesAndTotals)
{
    ArchiveBuilder b;
    b.File("small.txt", "12345");
    b.File("big.bin", PatternBytes(1536 * 1024, 4));
    b.Raw({0xDEADBEEF, 7, 2048, 9, 77}); // the two unknown words are shown in hex
    b.Name("unused");                    // as many names as records
    const std::string archive = Archive("long.qba", b.Bytes());
    const auto records = b.Records();
    const std::uint64_t archiveSize = fs::file_size(archive);

    Result result = Run({"list", "-l", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    auto lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[0], " Entry        Size      Offset  Words              Name");
    EXPECT_EQ(lines[1], "     1         5 B" +
                            std::string(12 - std::to_string(records[0].offset).size(), ' ') +
                            std::to_string(records[0].offset) + "  00000000 00000000  small.txt");
    EXPECT_NE(lines[3].find("  deadbeef 00000007  "), std::string::npos) << lines[3];
    EXPECT_EQ(lines[2].substr(0, 18), "     2     1.5 MiB");
    EXPECT_EQ(lines[3].substr(0, 18), "     3     2.0 KiB");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 19), "<no name: index 77>");
    EXPECT_EQ(lines[4], "3 entries, 1.5 MiB of data, archive 1.5 MiB");

    result = Run({"list", "--long", "--bytes", archive});
    lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[2].substr(0, 18), "     2     1572864");
    EXPECT_EQ(lines[4], "3 entries, " + std::to_string(5 + 1572864 + 2048) + " bytes of data, archive " +
                            std::to_string(archiveSize) + " bytes");
    // The numbers are the ones test and extract use.
    EXPECT_NE(Run({"test", archive}).out.find("entry 3: its name index 77 is out of range"),
              std::string::npos);
    EXPECT_NE(Run({"extract", "-o", "o", archive}).err.find("long.qba, entry 3"), std::string::npos);
}

TEST_F(QbaCommand, JsonListingMatchesItsSchema)
{
    ArchiveBuilder b;
    b.File("plain.txt", "1");
    b.File("caf\xE9\\tab\there.txt", "2");
    if (!kWindowsExe)
        b.File("bad\x81.bin", "3"); // no character in 1252: unconvertible
    b.Raw({0, 0, 0, 0, 99});        // no name
    b.Name("unused");               // as many names as records
    const std::string archive = Archive("j.qba", b.Bytes());
    const std::string refused = Archive("refused.qba", std::string("\x01\0\0\0\x02\0\0\0", 8));
    std::vector<std::string> args{"list", "--json", archive, refused, "missing.qba"};
    if (!kWindowsExe)
        args.push_back(Archive("odd\xFF.qba", BuildArchive({{"x", "y"}}))); // a path with no UTF-8 form
    const Result result = Run(args);
    EXPECT_EQ(result.status, 1);
    const fs::path document = Temp() / "listing.json";
    WriteBytesToFile(document.string(), result.out);

    // Validated by python3-jsonschema against docs/, then a few values looked at.
    const std::string check =
        "import json, sys, jsonschema\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "doc = json.load(open(sys.argv[2], encoding='utf-8'))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "jsonschema.validate(doc, schema, cls=jsonschema.Draft202012Validator)\n"
        "entries = doc['archives'][0]['entries']\n"
        "assert [e['entry'] for e in entries] == list(range(1, len(entries) + 1))\n"
        "assert entries[1]['name'] == 'caf\\u00e9\\\\tab\\there.txt', entries[1]\n"
        "assert entries[-1]['nameStatus'] == 'missing' and entries[-1]['name'] is None\n"
        "assert (len(entries) == 3) or (entries[2]['nameStatus'] == 'unconvertible' and "
        "entries[2]['nameHex'] == '626164812e62696e')\n"
        "assert doc['archives'][1]['refusal'] == {'reason': 'counts-differ', 'offset': 0}, "
        "doc['archives'][1]\n"
        "assert doc['archives'][2]['error'].startswith('cannot open the file')\n"
        "assert len(doc['archives']) == 3 or (doc['archives'][3]['archive'] is None and "
        "doc['archives'][3]['archiveHex'].endswith('6f6464ff2e716261'))\n";
    const fs::path script = Temp() / "check.py";
    WriteBytesToFile(script.string(), check);
    const std::string command = "python3 '" + script.string() + "' '" + std::string(QBA_SOURCE_DIR) +
                                "/docs/qba-list.schema.json' '" + document.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        said.append(buffer, got);
    EXPECT_EQ(pclose(pipe), 0) << said << "\n" << result.out;
}

TEST_F(QbaCommand, VerboseNamesEachFileAndQuietOnlyErrors)
{
    ArchiveBuilder b;
    b.File("a.txt", "a");
    b.File("sub\\b.txt", "b");
    b.File("..\\evil.txt", "c");
    b.File("a.txt", "again");
    const std::string archive = Archive("v.qba", b.Bytes());
    const std::string folder = ShownPath("__v.qba/");
    const std::string error = "qba: '" + folder + ShownPath("..\\evil.txt") +
                              "': the name leads outside the output folder; not written";
    const std::string summary = "qba: 1 of 4 files could not be extracted";

    Result result = Run({"extract", "-v", archive});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        Lines(result.err),
        (std::vector<std::string>{
            "x " + folder + "a.txt", "x " + folder + ShownPath("sub\\b.txt"), error, "x " + folder + "a.txt",
            "qba: warning: '" + folder + "a.txt': entry 4 replaces entry 1 of the same name", summary}));
    EXPECT_EQ(result.out, "");
    result = Run({"extract", "--quiet", archive});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Lines(result.err), (std::vector<std::string>{error, summary}));
    result = Run({"extract", archive});
    EXPECT_EQ(Lines(result.err).size(), 3u) << "the default: errors and warnings, no names";

    // test -q: findings only.
    const std::string clean = Archive("clean.qba", BuildArchive({{"a", "1"}}));
    EXPECT_EQ(Run({"test", "-q", clean}).out, "");
    EXPECT_EQ(Run({"test", "-q", archive}).out, Run({"test", archive}).out);
}

TEST_F(QbaCommand, StandardOutputThatFailsIsAnErrorAndAClosedPipeIsQuiet)
{
    ArchiveBuilder b;
    for (int i = 0; i < 20000; ++i)
        b.File("file" + std::to_string(i) + ".txt", "");
    const std::string archive = Archive("big.qba", b.Bytes());
    if (!kWindowsExe || fs::exists("/dev/full")) {
        const Result full = RunIn(Temp(), {"list", archive}, Streams{.outputTo = fs::path("/dev/full")});
        EXPECT_EQ(full.status, 1);
        EXPECT_NE(full.err.find("qba: write error: "), std::string::npos) << full.err;
    }
    // As a shell runs "qba list big.qba | head -1" (or -O into a pipe that closes): no message,
    // the status shells expect (Windows has no SIGPIPE: 1 there), or 0 when all was read in time.
    const char* launcher = std::getenv("QBA_TEST_LAUNCHER");
    const std::string program = (kWindowsExe && launcher ? std::string(launcher) + "' '" : std::string()) +
                                (kWindowsExe ? kWindowsExe : QBA_EXE);
    const std::string big = Archive("large.qba", BuildArchive({{"large.bin", PatternBytes(4 << 20, 3)}}));
    for (const auto& [args, reader] : {std::pair{"list '" + archive + "'", "head -1"},
                                       std::pair{"extract -O '" + big + "'", "head -c 1"}}) {
        SCOPED_TRACE(args);
        const std::string script = "set -o pipefail; '" + program + "' " + args + " 2>'" +
                                   (Temp() / "err.txt").string() + "' | " + reader + " >/dev/null; echo $?";
        FILE* pipe = popen(("bash -c \"" + script + "\"").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char status[16] = {};
        ASSERT_NE(fgets(status, sizeof status, pipe), nullptr);
        pclose(pipe);
        const std::string quiet = kWindowsExe ? "1\n" : "141\n";
        EXPECT_TRUE(std::string(status) == quiet || std::string(status) == "0\n") << status;
        EXPECT_EQ(ReadAll(Temp() / "err.txt"), "");
    }
}

// Past MAX_PATH: qba.exe gives the wide calls \\?\ paths, and `test` predicts what extract does.
// The short name that Wine gives a folder's long name, from "dir /x"; empty when none is told.
std::string WineShortName(const fs::path& folder, const std::string& longName)
{
    const char* launcher = std::getenv("QBA_TEST_LAUNCHER");
    if (!launcher)
        return {};
    const std::string command =
        "cd '" + folder.string() + "' && '" + launcher + "' cmd /c 'dir /x' 2>/dev/null";
    FILE* listing = popen(command.c_str(), "r");
    if (!listing)
        return {};
    std::string shortName;
    char line[1024];
    while (std::fgets(line, sizeof line, listing)) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;)
            parts.push_back(word);
        if (parts.size() >= 2 && parts.back() == longName && parts[parts.size() - 2] != "<DIR>")
            shortName = parts[parts.size() - 2];
    }
    pclose(listing);
    return shortName;
}

// Where Windows reaches one file by two names that the program's own keys tell apart (case
// beyond ASCII, an 8.3 name), the second is said to replace the first, as one of the same name is.
TEST_F(QbaCommand, NamesThatReachOneFileAreSaidToReplaceEachOther)
{
    if (!kWindowsExe)
        GTEST_SKIP() << "names alias on Windows' file systems";
    const std::string warning = ", the same file under another name";
    // i-diaeresis in 1252: two names that differ in case only beyond ASCII.
    const std::string cased =
        Archive("cased.qba", BuildArchive({{"Lo\xEFngName.txt", "first"}, {"LO\xCFNGNAME.TXT", "second"}}));
    Result result = Run({"extract", "-o", "out", cased});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("entry 2 replaces entry 1" + warning), std::string::npos) << result.err;
    // test folds case as NTFS does, beyond ASCII too.
    result = Run({"test", cased});
    EXPECT_NE(result.out.find("duplicate name: replaces entry 1"), std::string::npos) << result.out;

    fs::create_directories(Temp() / "probe/LongFolderName");
    const std::string alias = WineShortName(Temp() / "probe", "LongFolderName");
    ASSERT_FALSE(alias.empty()) << "Wine gives no short name";
    const std::string aliased =
        Archive("short.qba", BuildArchive({{"LongFolderName\\x.txt", "long"}, {alias + "\\x.txt", "short"}}));
    result = Run({"extract", "-o", "out", aliased});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("entry 2 replaces entry 1" + warning), std::string::npos) << result.err;
    EXPECT_EQ(ReadAll(Temp() / "out/__short.qba/LongFolderName/x.txt"), "short");
}

TEST_F(QbaCommand, APathPastThreeHundredCharactersIsTestedAndExtractedAlike)
{
    std::string name;
    for (int i = 0; i < 5; ++i)
        name += std::string(60, static_cast<char>('a' + i)) + "\\";
    name += "leaf.txt";
    const std::string archive = Archive("long.qba", BuildArchive({{name, "far down"}}));
    const Result tested = Run({"test", archive});
    EXPECT_EQ(tested.status, 0) << tested.out;
    const Result extracted = Run({"extract", "-o", "out", archive});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    std::string onDisk = name;
    std::replace(onDisk.begin(), onDisk.end(), '\\', '/');
    const fs::path file = Temp() / "out/__long.qba" / onDisk;
    EXPECT_GT(file.string().size(), 300u);
    EXPECT_EQ(ReadAll(file), "far down");
}

TEST_F(QbaCommand, TestFindsWhatExtractWouldFailOn)
{
    const bool windows = kWindowsExe != nullptr;
    const std::string longComponent(256, 'n');
    std::string longPath;
    // Longer than PATH_MAX, and on Windows than the 32767 units of a \\?\ path.
    while (longPath.size() < (windows ? 33000u : 4200u))
        longPath += std::string(200, 'p') + "\\";
    longPath += "leaf";
    // Three folders of 40 Japanese characters each (Shift-JIS, two bytes a character): 366 bytes
    // in UTF-8, 127 UTF-16 units; test and extract must count them alike.
    std::string japanese;
    for (int folder = 0; folder < 3; ++folder) {
        for (int k = 0; k < 40; ++k)
            japanese += "\x83\x65"; // katakana TE
        japanese += "\\";
    }
    japanese += "x.bin";
    struct Case {
        const char* what;
        std::vector<StoredFile> files;
        std::string finding; // empty: clean
        bool warningOnLinux = false;
        // Windows drops a trailing dot, and takes names that differ in case for one: the file is
        // written, under another name or over the other.
        bool writtenOnWindows = false;
        const char* codePage = nullptr;
        // Only natively: Wine's host refuses paths longer than its own PATH_MAX, which Windows
        // takes (qba.exe creates each name relative to its folder).
        bool posixOnly = false;
        // On Windows the entry is simply written (as Windows writes the name): test finds nothing.
        bool cleanOnWindows = false;
    };
    const std::vector<Case> cases = {
        {"a file, then a folder of that name",
         {{"a", "1"}, {"a\\b", "2"}},
         "entry 2 \"a\\b\": its folder \"a\" is the file of entry 1"},
        {"a folder, then a file of that name",
         {{"a/b", "1"}, {"a", "2"}},
         "entry 2 \"a\": its name is a folder of entry 1"},
        {"a component longer than 255 bytes", {{"dir\\" + longComponent, "1"}}, "a component of 256 bytes"},
        {"a path longer than the system takes",
         {{longPath, "1"}},
         "path too long",
         false,
         false,
         nullptr,
         true},
        // Longer than the ANSI calls' 259, short of the host's limit: written on both systems.
        {"a path of 3,000 bytes", {{longPath.substr(longPath.size() - 3000), "1"}}, ""},
        {"a long path of Japanese folders", {{japanese, "1"}}, "", false, false, "932"},
        {"names that differ only in case",
         {{"same.txt", "1"}, {"SAME.TXT", "2"}},
         "its name differs only in case from entry 1",
         true,
         true},
        {"the name \".\"", {{".", "1"}}, "its name ends in \".\": it names a folder"},
        // A file's folder, in the way of a later file of the folder's name.
        {"a folder made by an entry, then a file of its name", {{"x/y", "1"}, {"x", "2"}}, "its name is a folder of entry 1"},
        {"a device name", {{"dir\\CON", "1"}}, "the component 'CON', a device on Windows", true},
        {"a device name with an extension",
         {{"COM1.txt", "1"}},
         "the component 'COM1.txt', a device on Windows",
         true},
        {"a superscript device name, read in 1252",
         {{"COM\xB9.txt", "1"}},
         "the component 'COM\xC2\xB9.txt', a device on Windows",
         true},
        {"a reserved character", {{"what?.txt", "1"}}, "'?', which Windows does not allow", true},
        {"a trailing dot", {{"name.\\x", "1"}}, "ends in a dot or a space", true, true, nullptr, false, true},
        {"a control byte", {{"tab\there", "1"}}, "a control character", true},
        {"clean", {{"fine\\name.txt", "1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = Archive("p.qba", BuildArchive(c.files));
        const bool warning = c.warningOnLinux && !windows;
        std::vector<std::string> test = {"test", archive};
        std::vector<std::string> extract = {"extract", "-o", "out", archive};
        if (c.codePage) {
            test.insert(test.begin(), {"--codepage", c.codePage});
            extract.insert(extract.begin(), {"--codepage", c.codePage});
        }
        const Result tested = Run(test);
        fs::remove_all(Temp() / "out");
        const Result extracted = Run(extract);
        if (windows && c.posixOnly)
            continue;
        if (c.finding.empty() || warning || (windows && c.cleanOnWindows)) {
            EXPECT_EQ(tested.status, 0) << tested.out;
            EXPECT_EQ(extracted.status, 0) << "test said OK, so extract must succeed: " << extracted.err;
            if (warning) {
                EXPECT_NE(tested.out.find(": warning: "), std::string::npos) << tested.out;
                EXPECT_NE(tested.out.find(c.finding), std::string::npos) << tested.out;
                EXPECT_NE(tested.out.find("OK, " + std::to_string(c.files.size()) + " entries, 1 warning"),
                          std::string::npos)
                    << tested.out;
                const Result strict = Run({"test", "--strict", archive});
                EXPECT_EQ(strict.status, 1) << strict.out;
            }
            continue;
        }
        EXPECT_EQ(tested.status, 1) << tested.out;
        // Windows has words of its own for the names it refuses (device names, paths too long).
        if (!windows) {
            EXPECT_NE(tested.out.find(c.finding), std::string::npos) << tested.out;
        }
        EXPECT_NE(tested.out.find(": entry " + std::to_string(c.files.size()) + " "), std::string::npos)
            << "the finding names the last entry: " << tested.out;
        if (!(windows && c.writtenOnWindows)) {
            EXPECT_EQ(extracted.status, 1) << "test found a fault, so extract must fail: " << extracted.err;
        }
    }
}

// --- usage ---

TEST_F(QbaCommand, UsageErrorsHelpAndVersion)
{
    const std::string archive = Archive("ok.qba", BuildArchive({{"a.txt", "a"}}));
    // Every usage error is one line on stderr: "qba: ", what is wrong, and where help is.
    struct Usage {
        std::vector<std::string> args;
        const char* shown;
        const char* hint;
    };
    const Usage errors[] = {
        {{}, "qba: a command is required", "(see 'qba --help')"},
        {{"unpack", archive}, "qba: unknown command 'unpack'", "(see 'qba --help')"},
        {{"list"}, "ARCHIVE is required", "(see 'qba list --help')"},
        {{"extract", "--bogus", archive}, "--bogus", "(see 'qba extract --help')"},
        {{"extract", "-o"}, "--output", "(see 'qba extract --help')"},
        {{"extract", "-o", "", archive}, "qba: --output: the folder is empty", "(see 'qba extract --help')"},
        {{"extract", "-O", "-o", "out", archive}, "excludes", "(see 'qba extract --help')"},
        {{"extract", "-k", "--keep-newer-files", archive}, "excludes", "(see 'qba extract --help')"},
        {{"list", "--bytes", archive}, "requires", "(see 'qba list --help')"},
        {{"test", "-", "-"}, "qba: standard input (-) can be named once", "(see 'qba test --help')"},
        {{"help", "unpack"}, "qba: help: unknown command 'unpack'", "(see 'qba --help')"},
        {{"--codepage", "99999", "list", archive}, "code page 99999", "(see 'qba --help')"},
        {{"--codepage", "x", "list", archive}, "codepage", "(see 'qba --help')"},
    };
    for (const auto& c : errors) {
        if (kWindowsExe && !c.args.empty() && c.args[0] == "--codepage")
            continue; // not offered there
        std::string joined;
        for (const auto& arg : c.args)
            joined += arg + " ";
        SCOPED_TRACE(joined);
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        ASSERT_EQ(Lines(result.err).size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("qba: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.shown), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(std::string(c.hint) + "\n"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(Temp() / "__ok.qba")) << "a usage error extracts nothing";

    // Help and version on stdout, status 0.
    const Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"Exit status: 0 success, 1 ", "2 usage error, 130 interrupted",
                             "Examples:", "qba extract game.qba", "qba help COMMAND"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    EXPECT_EQ(Run({"help"}).out, help.out);
    const Result extractHelp = Run({"help", "extract"});
    EXPECT_EQ(extractHelp.status, 0);
    EXPECT_EQ(extractHelp.out, Run({"extract", "--help"}).out);
    EXPECT_NE(extractHelp.out.find("--to-stdout"), std::string::npos) << extractHelp.out;
    for (const char* version : {"-V", "--version"}) {
        const Result result = Run({version});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "qba " QBA_VERSION "\n");
    }
}

// --- parallel writers ---

// Every file and folder below `root`, with each file's bytes: two trees are the same on disk
// when their snapshots are equal.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(root))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        tree[name] = entry.is_directory() ? std::string("<folder>") : "file:" + ReadAll(entry.path());
    }
    return tree;
}

TEST_F(QbaCommand, ParallelWritersGiveTheSequentialResult)
{
    // The fixtures, then random archives full of collisions: -j 8 must give what -j 1 gives, on
    // disk, on stderr and in the exit status, run after run, with the writers' threads and with
    // io_uring, allowed and forbidden (then the writers go on without it). Fewer under Wine,
    // where a start is slow (and io_uring is not there).
    std::vector<std::pair<std::string, std::string>> archives;
    for (const auto& fixture : StandardFixtures())
        archives.emplace_back(fixture.expect.archive, fixture.bytes);
    const unsigned seed = Seed();
    std::mt19937 random(seed);
    const int randomArchives = kWindowsExe ? 12 : 40;
    const int parallelRuns = kWindowsExe ? 3 : 6;
    for (int k = 0; k < randomArchives; ++k)
        archives.emplace_back("random" + std::to_string(k) + ".qba", ConflictingArchive(random));

    // In turn with options whose outcome depends on what earlier entries wrote (-k keeps the
    // first of two entries of one name) or that print per entry (-v).
    const std::vector<std::vector<std::string>> optionSets = {{}, {"-k"}, {"-v"}};
    std::size_t turn = 0;
    for (const auto& [name, bytes] : archives) {
        const auto& options = optionSets[turn++ % optionSets.size()];
        SCOPED_TRACE(name + " (seed " + std::to_string(seed) + ")" +
                     (options.empty() ? "" : " " + options[0]));
        const std::string archive = Archive(name, bytes);
        // Always into the same folder, so that the messages name the same paths.
        const fs::path out = Temp() / "out";
        const auto extract = [&](const std::string& jobs, const std::string& io, bool withoutIoUring) {
            fs::remove_all(out);
            std::vector<std::string> args{"extract", "-j", jobs, "--io=" + io, "-o", out.string()};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back(archive);
            Streams streams;
            streams.withoutIoUring = withoutIoUring;
            return RunIn(Temp(), args, streams);
        };
        const Result sequential = extract("1", "threads", false);
        ASSERT_TRUE(sequential.status == 0 || sequential.status == 1) << sequential.err;
        const auto expected = Snapshot(out);
        for (int run = 0; run < parallelRuns; ++run) {
            const int way = run % 3; // threads, io_uring, io_uring forbidden
            SCOPED_TRACE(way == 0 ? "threads" : way == 1 ? "io_uring" : "io_uring forbidden");
            const Result parallel = extract("8", way == 0 ? "threads" : "uring", way == 2 && !kWindowsExe);
            EXPECT_EQ(parallel.status, sequential.status);
            EXPECT_EQ(parallel.err, sequential.err);
            EXPECT_EQ(parallel.out, sequential.out);
            EXPECT_EQ(Snapshot(out), expected);
        }
    }
}

// The number in "N problems" or "N of M files could not be extracted", or 0.
std::size_t CountBefore(const std::string& text, const std::string& after)
{
    const std::size_t at = text.find(after);
    if (at == std::string::npos)
        return 0;
    std::size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])))
        --begin;
    return std::stoul(text.substr(begin, at - begin));
}

TEST_F(QbaCommand, EveryCommandReadsTheOnePlan)
{
    // Random archives of adversarial names: what `test` finds is what extraction fails on or
    // replaces, -j 8 gives what -j 1 gives, and diff of the fresh extraction finds nothing.
    // QBA_SEED repeats a run.
    const unsigned seed = Seed();
    std::mt19937 random(seed);
    const int archives = kWindowsExe ? 30 : 300;
    const fs::path out = Temp() / "out";
    for (int k = 0; k < archives; ++k) {
        SCOPED_TRACE("archive " + std::to_string(k) + " (QBA_SEED=" + std::to_string(seed) + ")");
        const std::string bytes = AdversarialArchive(random);
        const std::string archive = Archive("adv.qba", bytes);
        const Result tested = Run({"test", archive});
        fs::remove_all(out);
        const Result one = Run({"extract", "-j", "1", "-o", out.string(), archive});
        ASSERT_TRUE(one.status == 0 || one.status == 1) << one.err;
        const auto tree = Snapshot(out);
        // The summary line "qba: F of A files could not be extracted", if any.
        const std::size_t end = one.err.find(" files could not be extracted");
        const std::string line = end == std::string::npos ? std::string() : one.err.substr(one.err.rfind("qba: ", end));
        const std::size_t failed = CountBefore(line, " of ");
        const std::size_t attempted = failed == 0 ? 0 : CountBefore(line, " files could not be extracted");
        // Entries written whose file a later one replaced: written entries less the files left.
        std::size_t files = 0;
        for (const auto& [path, contents] : tree)
            files += contents != "<folder>" ? 1 : 0;
        // The records' count, the header's second word.
        const std::size_t entries = static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8;
        const std::size_t written = (failed == 0 ? entries : attempted) - failed;
        EXPECT_EQ(CountBefore(tested.out, tested.out.find(" problem\n") != std::string::npos ? " problem\n"
                                                                                             : " problems\n"),
                  failed + (written - files))
            << tested.out << one.err;
        EXPECT_EQ(tested.status, one.status == 0 && written == files ? 0 : 1) << tested.out;

        fs::remove_all(out);
        const Result eight = Run({"extract", "-j", "8", "-o", out.string(), archive});
        EXPECT_EQ(eight.status, one.status);
        EXPECT_EQ(eight.err, one.err);
        EXPECT_EQ(Snapshot(out), tree);

        const fs::path extracted = out / "__adv.qba";
        if (!fs::exists(extracted))
            continue;
        const Result diffed = Run({"diff", archive, extracted.string()});
        EXPECT_EQ(diffed.status, 0) << diffed.out << diffed.err;
    }
}

} // namespace
