// Runs the real qba binary on archives written by the fixture table and by the builder, and
// checks the trees it writes, what it prints and its exit statuses.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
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
#include "tests/support/ConflictingArchive.h"
#include "tests/support/TempFolder.h"
#include "tests/cli/QbaProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace qba::test;

// --- extract ---

TEST_F(QbaCommand, ExtractWritesEachFixtureTreeAndReportsItsFailures) {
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
        // One line per failed entry naming it, then the count; nothing at all when all went well.
        const auto lines = Lines(result.err);
        ASSERT_EQ(lines.size(), expect.failures.empty() ? 0 : expect.failures.size() + 1) << result.err;
        for (std::size_t k = 0; k < expect.failures.size(); ++k) {
            std::string where = ShownPath(expect.failures[k].where);
            if (where.rfind('#', 0) == 0) where = ", entry " + std::to_string(std::stoul(where.substr(1)) + 1);
            EXPECT_EQ(lines[k].rfind("qba: ", 0), 0u) << lines[k];
            EXPECT_NE(lines[k].find(where), std::string::npos) << lines[k] << " should name " << where;
        }
        if (!expect.failures.empty()) {
            EXPECT_EQ(lines.back(), "qba: " + std::to_string(expect.failures.size()) + " of " +
                                        std::to_string(expect.entries) + " files could not be extracted");
        }
    }
}

TEST_F(QbaCommand, ExtractGoesOnAfterAFailedArchive) {
    const auto fixtures = StandardFixtures();
    std::vector<std::string> args{"extract", "-o", (Temp() / "all").string(), Archive("missing-first.qba", "")};
    fs::remove(Temp() / "missing-first.qba");
    for (const auto& fixture : fixtures) args.push_back(Archive("archives/" + fixture.expect.archive, fixture.bytes));
    const Result result = Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("missing-first.qba: cannot open the file"), std::string::npos) << result.err;
    for (const auto& fixture : fixtures) {
        if (!fixture.expect.supported) continue;
        EXPECT_EQ(CompareTree(Temp() / "all" / fixture.expect.OutputFolderName(), fixture.expect),
                  std::vector<std::string>{})
            << fixture.expect.archive;
    }
}

TEST_F(QbaCommand, ExtractPlacesTheOutputFolderAsTheWindowDoes) {
    const std::string bytes = BuildArchive({{"TEXT\\MENU.TXT", "MENU"}});
    Archive("games/data/Config.qba", bytes);
    struct Case {
        fs::path cwd;
        std::vector<std::string> args;
        fs::path outputFolder;
        bool windowsOnly; // "\\" separates folders in a path given to qba.exe, not on POSIX
    };
    const Case cases[] = {
        // Without -o: the folder that holds the archive, however the archive is named.
        {Temp(), {"extract", "games/data/Config.qba"}, Temp() / "games/data/__Config.qba", false},
        {Temp(), {"extract", "games\\data\\Config.qba"}, Temp() / "games/data/__Config.qba", true},
        {Temp() / "games/data", {"extract", "Config.qba"}, Temp() / "games/data/__Config.qba", false},
        {Temp(), {"extract", (Temp() / "games/data/Config.qba").string()}, Temp() / "games/data/__Config.qba", false},
        // With -o, with or without a trailing separator, existing or not.
        {Temp(), {"extract", "-o", "out", "games/data/Config.qba"}, Temp() / "out/__Config.qba", false},
        {Temp(), {"extract", "-o", "out2\\", "games/data/Config.qba"}, Temp() / "out2/__Config.qba", true},
        {Temp(), {"extract", "--output", "new/deeper/", "games/data/Config.qba"}, Temp() / "new/deeper/__Config.qba", false},
    };
    for (const auto& c : cases) {
        if (c.windowsOnly && !kWindowsExe) continue;
        SCOPED_TRACE(c.args.back() + " -> " + c.outputFolder.string());
        fs::remove_all(c.outputFolder);
        const Result result = RunIn(c.cwd, c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ReadAll(c.outputFolder / "TEXT/MENU.TXT"), "MENU");
    }
}

TEST_F(QbaCommand, ExtractConvertsNamesFromTheCodePage) {
    SKIP_ON_WINDOWS_EXE("qba.exe keeps the ANSI bytes of names");
    // 1252: e-acute converts; 0x81 has no character there, so that entry is reported, not
    // written under a garbled name.
    const std::string western = Archive("western.qba", BuildArchive({{"caf\xE9.txt", "coffee"}, {"bad\x81.txt", "x"}}));
    Result result = Run({"extract", "-o", "w", western});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(FilesBelow(Temp() / "w"), (std::set<std::string>{"__western.qba/caf\xC3\xA9.txt"}));
    EXPECT_NE(result.err.find("bad\\x81.txt: the name has no form"), std::string::npos) << result.err;

    // 932: the second byte of a double-byte character may be 0x5C, a "\" in ASCII; converted
    // first, the name keeps its character and gains no folder.
    const std::string japanese = Archive(
        "japanese.qba", BuildArchive({{"\x95\x5C.txt", "table"}, {"\x83\x65\x83\x58\x83\x67\\x.bin", "test"}}));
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

TEST_F(QbaCommand, ExtractSelectsEntriesByPattern) {
    const std::string archive = Archive("multi.qba", BuildArchive({{"readme.txt", "r"},
                                                                    {"data\\maps\\level1.map", "1"},
                                                                    {"data/maps/level2.map", "2"},
                                                                    {"TEXT\\MENU.TXT", "m"}}));
    struct Case {
        std::vector<std::string> options;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {{"--include", "*.map"}, {"data/maps/level1.map", "data/maps/level2.map"}},
        {{"--include", "data"}, {"data/maps/level1.map", "data/maps/level2.map"}},
        {{"--include", "DATA/MAPS/LEVEL?.MAP", "--exclude", "*2.map"}, {"data/maps/level1.map"}},
        {{"--exclude", "*.txt"}, {"data/maps/level1.map", "data/maps/level2.map"}},
        {{"--include", "menu.txt", "--include", "readme.txt"}, {"TEXT/MENU.TXT", "readme.txt"}},
        {{"--include", "nothing"}, {}},
    };
    int run = 0;
    for (const auto& c : cases) {
        const std::string out = (Temp() / ("out" + std::to_string(run++))).string();
        std::vector<std::string> args{"extract", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(archive);
        const Result result = Run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(FilesBelow(fs::path(out) / "__multi.qba"), c.files) << c.options[1];
    }
}

// Under Wine too: Wine turns SIGINT into the console's Ctrl+C event.
TEST_F(QbaCommand, CtrlCStopsAfterTheEntryBeingWritten) {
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
        if (!files.count(name)) continue;
        ASSERT_EQ(ReadAll(out / "__big.qba" / name), PatternBytes(1024 + i % 512, static_cast<std::uint32_t>(i))) << name;
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(files.size()));
}

TEST_F(QbaCommand, ExtractRefusesWhenTheDestinationLacksRoom) {
    if (kWindowsExe) {
        // The test script maps a 1 MiB file system to a drive letter and names it here.
        const char* smallDisk = std::getenv("QBA_SMALL_DISK");
        if (!smallDisk) GTEST_SKIP() << "QBA_SMALL_DISK names no small drive";
        const std::string archive = Archive("large.qba", BuildArchive({{"big.bin", PatternBytes(3 << 20, 7)}}));
        const Result result = Run({"extract", "-o", std::string(smallDisk) + "qba-cli-dest", archive});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("not enough free space"), std::string::npos) << result.err;
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path small = Temp() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string archive = Archive("large.qba", BuildArchive({{"big.bin", PatternBytes(3 << 20, 7)}}));
    // The destination does not exist yet: its nearest existing folder is measured.
    const Result result = Run({"extract", "-o", (small / "dest/deeper").string(), archive});
    const bool empty = fs::is_empty(small);
    umount(small.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("not enough free space"), std::string::npos) << result.err;
    EXPECT_TRUE(empty) << "nothing may be written after a refusal";
}

TEST_F(QbaCommand, ProgressLineOnlyOnATerminal) {
    SKIP_ON_WINDOWS_EXE("Wine's console on a pseudo-terminal is not a Windows console");
    const auto fixtures = StandardFixtures();
    const std::string archive = Archive("multi.qba", fixtures.front().bytes);
    const Result toFile = Run({"extract", "-o", "file-out", archive});
    EXPECT_EQ(toFile.err, "");

    const auto [status, shown] = RunOnTerminal({"extract", "-o", "tty-out", archive}, Temp());
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("archive 1 of 1"), std::string::npos) << shown;
    EXPECT_EQ(CompareTree(Temp() / "tty-out/__multi.qba", fixtures.front().expect), std::vector<std::string>{});
}

// --- list ---

TEST_F(QbaCommand, ListPrintsSizeOffsetAndNameInTableOrder) {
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
    std::snprintf(expected, sizeof expected, "%10u %10u b\\second.txt\n%10u %10u a/first.txt\n%10u %10u <no name: index 7>\n",
                  records[0].size, records[0].offset, records[1].size, records[1].offset, 5u, 9u);
    EXPECT_EQ(result.out, expected);

    result = Run({"list", "--json", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\"name\": \"b\\\\second.txt\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"index\": 2, \"size\": 5, \"offset\": 9, \"nameIndex\": 7, \"name\": null}"),
              std::string::npos)
        << result.out;

    // Several archives: each under its own heading; one that cannot be read fails the command.
    result = Run({"list", archive, "missing.qba", archive});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Lines(result.out).size(), 2u * (1 + 3) + 1);
    EXPECT_NE(result.err.find("qba: missing.qba: cannot open the file"), std::string::npos) << result.err;
}

// A stored name cannot drive the terminal: control bytes and DEL are listed as \xNN, and JSON
// escapes them as \u00NN.
TEST_F(QbaCommand, ListEscapesControlBytesInNames) {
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

TEST_F(QbaCommand, TestReportsEachKindOfFinding) {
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
            cases.push_back({"past end", fixture.bytes, {"\"partial.bin\": its data runs past the end of the file (90 of 100",
                                                         "\"beyond\\far.bin\": its data runs past the end"}});
        if (name == "bad-name-index.qba")
            // The two records without a name also point into the tables, at the same bytes: they
            // share that range, which is no overlap of the one with the other.
            cases.push_back({"name index", fixture.bytes, {"entry 2: its data overlaps the archive's header",
                                                           "entry 2: its name index 3 is out of range (3 names)",
                                                           "entry 3: its data overlaps the archive's header",
                                                           "entry 3: its name index 4294967295 is out of range"}});
        if (name == "traversal.qba")
            cases.push_back({"traversal", fixture.bytes, {"\"..\\evil1.txt\": its name would leave the output folder",
                                                          "\"sub/../../evil2.txt\": its name would leave",
                                                          "\"..\": its name would leave",
                                                          "\"sub\\..\\inside.txt\": its name would leave"}});
        if (name == "counts-differ.qba") cases.push_back({"counts", fixture.bytes, {"its counts differ (1 and 2)"}});
        if (name == "truncated-table.qba")
            cases.push_back({"truncated", fixture.bytes, {"not a supported QBA archive"}});
        if (name == "odd-names.qba")
            cases.push_back({"odd names", fixture.bytes, {"entry 1 \"\": its name is empty",
                                                          "\"endsep\\\": its name ends with a separator"}});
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
        cases.push_back({"names", b.Bytes(), {"entry 2 \"SAME.TXT\": its name differs only in case from entry 1",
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
        cases.push_back({"overlaps", b.Bytes(), {"entry 2 \"inside-first.bin\": its data overlaps that of entry 1",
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
            EXPECT_NE(lines[k].find(c.findings[k]), std::string::npos) << lines[k] << "\nshould hold: " << c.findings[k];
        }
    }
}

// --- all commands ---

TEST_F(QbaCommand, ARefusedArchiveReadsTheSameInEveryCommandWithItsOffset) {
    const std::map<std::string, std::string> reasons = {
        {"counts-differ.qba", "its counts differ (1 and 2)"},
        {"huge-count.qba", "its count of 4,294,967,295 entries cannot fit in the file (36 bytes): each takes at "
                           "least 22 bytes"},
        {"short.qba", "the file (5 bytes) is shorter than the 8-byte header"},
        {"empty-file.qba", "the file (0 bytes) is shorter than the 8-byte header"},
        {"truncated-names.qba", "name 2 at offset 19 (60,002 bytes) runs past the end of the file (73 bytes)"},
        {"truncated-table.qba", "the entry table at offset 26 (40 bytes) runs past the end of the file (59 bytes)"},
    };
    std::size_t seen = 0;
    for (const auto& fixture : StandardFixtures()) {
        if (fixture.expect.supported) continue;
        SCOPED_TRACE(fixture.expect.archive);
        ASSERT_EQ(reasons.count(fixture.expect.archive), 1u);
        ++seen;
        const std::string archive = Archive(fixture.expect.archive, fixture.bytes);
        const std::string reason = "not a supported QBA archive: " + reasons.at(fixture.expect.archive);
        const Result listed = Run({"list", archive});
        const Result tested = Run({"test", archive});
        const Result extracted = Run({"extract", "-o", "out", archive});
        for (const Result* result : {&listed, &tested, &extracted}) EXPECT_EQ(result->status, 1);
        EXPECT_EQ(listed.err, "qba: " + archive + ": " + reason + "\n");
        EXPECT_EQ(extracted.err, "qba: " + archive + ": " + reason + "\n");
        EXPECT_EQ(Lines(tested.out).at(0), archive + ": " + reason);
    }
    EXPECT_EQ(seen, reasons.size());
}

// --- usage ---

TEST_F(QbaCommand, UsageErrorsHelpAndVersion) {
    const std::string archive = Archive("ok.qba", BuildArchive({{"a.txt", "a"}}));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* shown; // on stdout or stderr
    };
    const Case cases[] = {
        {{}, 2, "qba: a command is required"},
        {{"unpack", archive}, 2, "qba: unknown command \"unpack\""},
        {{"list"}, 2, "ARCHIVE is required"},
        {{"extract", "--bogus", archive}, 2, "--bogus"},
        {{"extract", "-o"}, 2, "--output"},
        {{"extract", "-o", "", archive}, 2, "--output: the folder is empty"},
        {{"--codepage", "99999", "list", archive}, 2, "code page 99999"},
        {{"--codepage", "x", "list", archive}, 2, "codepage"},
        {{"--version"}, 0, "qba " QBA_VERSION},
        {{"--help"}, 0, "Subcommands:"},
        {{"extract", "--help"}, 0, "--include"},
    };
    for (const auto& c : cases) {
        if (kWindowsExe && !c.args.empty() && c.args[0] == "--codepage") continue; // not offered there
        const Result result = Run(c.args);
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        EXPECT_EQ(result.status, c.status) << joined << "\n" << result.err;
        EXPECT_NE((result.out + result.err).find(c.shown), std::string::npos) << joined << "\n" << result.out << result.err;
    }
    EXPECT_FALSE(fs::exists(Temp() / "__ok.qba")) << "a usage error extracts nothing";
}


// --- parallel writers ---

// Every file and folder below `root`, with each file's bytes: two trees are the same on disk
// when their snapshots are equal.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        tree[name] = entry.is_directory() ? std::string("<folder>") : "file:" + ReadAll(entry.path());
    }
    return tree;
}

TEST_F(QbaCommand, ParallelWritersGiveTheSequentialResult) {
    // The fixtures, then random archives full of collisions: -j 8 must give what -j 1 gives, on
    // disk, on stderr and in the exit status, run after run. Fewer under Wine, where a start is slow.
    std::vector<std::pair<std::string, std::string>> archives;
    for (const auto& fixture : StandardFixtures()) archives.emplace_back(fixture.expect.archive, fixture.bytes);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    const int randomArchives = kWindowsExe ? 12 : 40;
    const int parallelRuns = kWindowsExe ? 3 : 4;
    for (int k = 0; k < randomArchives; ++k) archives.emplace_back("random" + std::to_string(k) + ".qba", ConflictingArchive(random));

    for (const auto& [name, bytes] : archives) {
        SCOPED_TRACE(name + " (seed " + std::to_string(seed) + ")");
        const std::string archive = Archive(name, bytes);
        // Always into the same folder, so that the messages name the same paths.
        const fs::path out = Temp() / "out";
        const auto extract = [&](const std::string& jobs) {
            fs::remove_all(out);
            return Run({"extract", "-j", jobs, "-o", out.string(), archive});
        };
        const Result sequential = extract("1");
        ASSERT_TRUE(sequential.status == 0 || sequential.status == 1) << sequential.err;
        const auto expected = Snapshot(out);
        for (int run = 0; run < parallelRuns; ++run) {
            const Result parallel = extract("8");
            EXPECT_EQ(parallel.status, sequential.status);
            EXPECT_EQ(parallel.err, sequential.err);
            EXPECT_EQ(parallel.out, sequential.out);
            EXPECT_EQ(Snapshot(out), expected);
        }
    }
}

} // namespace
