// The modder's loop through the real binary: pack --like's guard against the wrong folder, update
// against the repack of the edited tree, diff of an archive and a folder or two archives, and the
// entries' digests.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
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

class RepackLoop : public QbaCommand {
public:
    using QbaCommand::Run;
    using QbaCommand::Temp;
};

// A stored name as a path below a folder: either separator is one.
std::string AsPath(std::string stored)
{
    std::replace(stored.begin(), stored.end(), '\\', '/');
    return stored;
}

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

// What python3-jsonschema says of a document against a schema of docs/: empty when it is valid.
std::string SchemaProblems(const fs::path& scratch, const std::string& schema, const std::string& document)
{
    const fs::path file = scratch / "document.json";
    WriteBytesToFile(file.string(), document);
    return ShellOutput("python3 -c 'import json, sys, jsonschema\n"
                       "schema = json.load(open(sys.argv[1]))\n"
                       "jsonschema.Draft202012Validator.check_schema(schema)\n"
                       "jsonschema.validate(json.load(open(sys.argv[2], encoding=\"utf-8\")), schema, "
                       "cls=jsonschema.Draft202012Validator)' '" +
                       std::string(QBA_SOURCE_DIR) + "/docs/" + schema + "' '" + file.string() + "' 2>&1");
}

// list --sha256 gives, for every entry that extracts, what sha256sum says of its file.
TEST_F(RepackLoop, DigestsAreThoseOfTheExtractedFiles)
{
    for (const auto& fixture : StandardFixtures()) {
        // Data past the archive's end is extracted as zeros, and digested so.
        const bool pastEnd =
            std::all_of(fixture.expect.failures.begin(), fixture.expect.failures.end(),
                        [](const ExpectedFailure& failure) { return failure.reason == "DataPastEnd"; });
        if (!fixture.expect.supported || !pastEnd || fixture.expect.files.empty())
            continue;
        const std::string name = fixture.expect.archive;
        SCOPED_TRACE(name);
        const std::string archive = Archive("in/" + name, fixture.bytes);
        ASSERT_EQ(Run({"extract", "-o", "out", archive}).status, fixture.expect.failures.empty() ? 0 : 1);
        const Result listed = Run({"list", "--json", "--sha256", archive});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(SchemaProblems(Temp(), "qba-list.schema.json", listed.out), "");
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

// Entries that overlap at different offsets make the digests far outweigh the archive: named as
// extraction names the same archive, and listed all the same.
TEST_F(RepackLoop, DigestsFarAboveTheArchiveAreNamed)
{
    ArchiveBuilder builder;
    constexpr std::uint32_t kSize = 2u << 20;
    for (std::uint32_t i = 0; i < 40; ++i) {
        std::string name = "part";
        name += std::to_string(i);
        builder.Raw({0, 0, kSize, 4096 + 1000 * i, builder.Name(name)});
    }
    builder.Place(4096, PatternBytes(kSize + 40000, 7));
    const std::string archive = Archive("overlapping.qba", builder.Bytes());
    const Result listed = Run({"list", "--sha256", archive});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.err.find("overlapping.qba': entries share data or lie past the end of the archive: 80.0 MiB "
                              "to hash from 2.0 MiB"),
              std::string::npos)
        << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 40) << listed.out;
}

// The README's cycle with the folder given one level too high, and a folder whose only folder
// holds the entries: refused before anything is written, with the folder that holds them; the
// original whole and no temporary file; --force packs all the same.
TEST_F(RepackLoop, AWrongFolderIsRefusedWithTheFolderThatHoldsTheEntries)
{
    ArchiveBuilder builder;
    builder.Record(builder.Name("GFX\\A.BMP"), "picture", 7, 8);
    builder.Record(builder.Name("TEXT\\MENU.TXT"), "menu", 9, 10);
    builder.Record(builder.Name("README"), "read me", 0, 0);
    const std::string bytes = builder.Bytes();
    const std::string archive = Archive("data.qba", bytes);
    ASSERT_EQ(Run({"extract", "-o", "work", archive}).status, 0);
    fs::create_directories(Temp() / "other");
    fs::rename(Temp() / "work/__data.qba", Temp() / "other/mine");
    ASSERT_EQ(Run({"extract", "-o", "work", archive}).status, 0);
    WriteFile(Temp() / "unrelated/x.txt", "x");
    struct Case {
        const char* folder;
        const char* hint; // the folder named, or "" for none
    } cases[] = {{"work", "the entries are in 'work/__data.qba'; did you mean `qba pack --like data.qba "
                          "work/__data.qba -o data.qba`?"},
                 {"other", "the entries are in 'other/mine'"},
                 {"unrelated", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const Result refused = Run({"pack", "--like", "data.qba", c.folder, "-o", "data.qba"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("nothing written: 3 of the 3 entries of 'data.qba' have no file below it"),
                  std::string::npos)
            << refused.err;
        if (*c.hint) {
            EXPECT_NE(refused.err.find(c.hint), std::string::npos) << refused.err;
        } else {
            EXPECT_EQ(refused.err.find("the entries are in"), std::string::npos) << refused.err;
        }
        EXPECT_EQ(ReadAll(archive), bytes);
        EXPECT_FALSE(HoldsNameStartingWith(Temp(), "data.qba.tmp"));
        // --dry-run is refused alike; --keep-missing keeps the entries, so it is no mistake.
        EXPECT_EQ(Run({"pack", "--like", "data.qba", c.folder, "-o", "data.qba", "--dry-run"}).status, 1);
        EXPECT_EQ(Run({"pack", "--like", "data.qba", c.folder, "-o", "kept.qba", "--keep-missing"}).status,
                  0);
    }
    const Result forced = Run({"pack", "--like", "data.qba", "work", "-o", "data.qba", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("3 entries: 0 kept, 0 changed, 3 added, 3 dropped"), std::string::npos)
        << forced.err;
    const Result listed = Run({"list", "data.qba"});
    EXPECT_NE(listed.out.find("__data.qba\\GFX\\A.BMP"), std::string::npos) << listed.out;
}

// What pack says: the summary always, each change with -v, errors only with -q; --dry-run says
// the same and writes nothing; --exclude leaves files out (and a repack then drops their
// entries); leftovers of editors are added only with a warning that names the --exclude.
TEST_F(RepackLoop, PackSaysWhatItDidAndDryRunWritesNothing)
{
    ArchiveBuilder builder;
    builder.File("TEXT\\MENU.TXT", "menu");
    builder.File("GFX\\A.BMP", "picture");
    builder.File("keep.txt", "kept");
    const std::string archive = Archive("data.qba", builder.Bytes());
    ASSERT_EQ(Run({"extract", "-o", "work", archive}).status, 0);
    const fs::path tree = Temp() / "work/__data.qba";
    WriteFile(tree / "TEXT/MENU.TXT", "a new menu");
    WriteFile(tree / "TEXT/MENU.TXT~", "the old menu");
    WriteFile(tree / "GFX/.A.BMP.swp", "swap");
    WriteFile(tree / "new.txt", "new");
    const std::string dir = tree.string();

    const Result dry = Run({"pack", "--like", archive, dir, "-o", "out.qba", "--dry-run", "-v"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_FALSE(fs::exists(Temp() / "out.qba"));
    EXPECT_FALSE(HoldsNameStartingWith(Temp(), "out.qba"));
    const auto lines = Lines(dry.err);
    ASSERT_EQ(lines.size(), 7u) << dry.err;
    EXPECT_NE(dry.err.find("TEXT/MENU.TXT~' looks like an editor's or the system's leftover; added as a new "
                           "entry (--exclude '*~' leaves such files out)"),
              std::string::npos);
    EXPECT_NE(dry.err.find("--exclude '.*.swp'"), std::string::npos);
    EXPECT_NE(dry.err.find("changed TEXT\\MENU.TXT\n"), std::string::npos) << dry.err;
    EXPECT_NE(dry.err.find("added new.txt\n"), std::string::npos) << dry.err;
    EXPECT_EQ(lines.back().rfind("qba: 6 entries: 2 kept, 1 changed, 3 added, 0 dropped, ", 0), 0u)
        << lines.back();
    EXPECT_NE(lines.back().find("(--dry-run: nothing written)"), std::string::npos);

    const Result quiet = Run({"pack", "--like", archive, dir, "-o", "out.qba", "-q", "--exclude", "*~",
                              "--exclude", ".*.swp", "--exclude", "GFX"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const Result listed = Run({"list", "out.qba"});
    EXPECT_EQ(Lines(listed.out).size(), 3u) << listed.out; // GFX's entry dropped, new.txt added
    // The file is there: its entry goes because it was left out.
    const Result excluded =
        Run({"pack", "--like", archive, dir, "-o", "out.qba", "--dry-run", "--exclude", "GFX"});
    EXPECT_NE(excluded.err.find("A.BMP': dropped: left out by --include or --exclude\n"), std::string::npos)
        << excluded.err;
    EXPECT_EQ(listed.out.find("A.BMP"), std::string::npos) << listed.out;

    const Result unmatched = Run({"pack", dir, "-o", "sel.qba", "--include", "nothing*"});
    EXPECT_EQ(unmatched.status, 1);
    EXPECT_FALSE(fs::exists(Temp() / "sel.qba"));
}

// An archive written through a link to the folder being packed (OUT inside DIR under another
// path) is not packed into itself: the second run gives the same archive.
TEST_F(RepackLoop, TheArchiveInsideTheTreeIsLeftOutByIdentity)
{
    SKIP_ON_WINDOWS_EXE("symbolic links");
    WriteFile(Temp() / "t/a.txt", "a");
    fs::create_directory_symlink(Temp() / "t", Temp() / "lt");
    ASSERT_EQ(Run({"pack", "t", "-o", "lt/self.qba"}).status, 0);
    const std::string first = ReadAll(Temp() / "t/self.qba");
    const Result again = Run({"pack", "t", "-o", "lt/self.qba", "--force"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("self.qba': skipped: it is the archive being written"), std::string::npos)
        << again.err;
    EXPECT_EQ(ReadAll(Temp() / "t/self.qba"), first);
}

// The replaced archive keeps its mode, through pack and update; a new one has the umask's; the
// temporary file is readable by its owner only while it is written.
TEST_F(RepackLoop, TheReplacedArchiveKeepsItsMode)
{
    SKIP_ON_WINDOWS_EXE("POSIX modes");
    const mode_t mask = umask(022);
    const auto modeOf = [](const fs::path& path) {
        struct stat info {};
        stat(path.c_str(), &info);
        return info.st_mode & 07777;
    };
    WriteFile(Temp() / "t/a.txt", "a");
    ASSERT_EQ(Run({"pack", "t", "-o", "new.qba"}).status, 0);
    EXPECT_EQ(modeOf(Temp() / "new.qba"), 0644u);
    chmod((Temp() / "new.qba").c_str(), 0600);
    ASSERT_EQ(Run({"pack", "t", "-o", "new.qba", "--force"}).status, 0);
    EXPECT_EQ(modeOf(Temp() / "new.qba"), 0600u);
    chmod((Temp() / "new.qba").c_str(), 0640);
    WriteFile(Temp() / "t/b.txt", "b");
    ASSERT_EQ(Run({"update", "new.qba", "-C", "t", "b.txt"}).status, 0);
    EXPECT_EQ(modeOf(Temp() / "new.qba"), 0640u);

    // Large sparse files: slow enough to copy that the temporary file can be looked at.
    for (int i = 0; i < 32; ++i) {
        WriteFile(Temp() / "big" / ("part" + std::to_string(i)), "");
        fs::resize_file(Temp() / "big" / ("part" + std::to_string(i)), 8 << 20);
    }
    TempFolder scratch("qba-mode-");
    Child child({"pack", "big", "-o", "new.qba", "--force"}, Temp(), scratch.Path());
    const std::optional<fs::path> temporary = AwaitTemporaryArchive(child, Temp(), "new.qba.tmp");
    const mode_t whileWritten = temporary ? modeOf(*temporary) : 0777;
    EXPECT_EQ(child.Wait().status, 0);
    EXPECT_TRUE(temporary.has_value());
    EXPECT_EQ(whileWritten & 077, 0u) << std::oct << whileWritten;
    EXPECT_EQ(modeOf(Temp() / "new.qba"), 0640u);
    umask(mask);
}

// A repack that keeps an entry lying far past the original's end is named, as extraction names
// it, before anything is written.
TEST_F(RepackLoop, KeepMissingNamesAnArchiveFarLargerThanItsOriginal)
{
    ArchiveBuilder builder;
    builder.Raw({0, 0, 256u << 20, 0, builder.Name("big.bin")});
    const std::string archive = Archive("small.qba", builder.Bytes());
    fs::create_directories(Temp() / "empty");
    const Result dry =
        Run({"pack", "--like", archive, "empty", "--keep-missing", "-o", "big.qba", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("entries share data or lie past the end of the archive: 256.0 MiB to write from"),
              std::string::npos)
        << dry.err;
}

// diff of an archive and its extracted tree, edited as each case says: the lines, in table order
// then name order, and diff(1)'s exit status; entries that extraction would not leave are named
// on standard error, not as differences. Then two archives by stored name.
TEST_F(RepackLoop, DiffSaysWhatDiffersWithDiffsExitStatus)
{
    ArchiveBuilder builder;
    builder.Record(builder.Name("TEXT\\MENU.TXT"), "menu", 1, 2);
    builder.Record(builder.Name("GFX\\A.BMP"), "picture", 3, 4);
    builder.File("dup.txt", "first");
    builder.File("dup.txt", "second");
    builder.File("../outside.txt", "refused");
    builder.File("keep.bin", "kept");
    const std::string archive = Archive("data.qba", builder.Bytes());
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> write; // path, bytes
        std::vector<std::string> remove;
        const char* out;
        int status;
    } cases[] = {
        {"equal", {}, {}, "", 0},
        {"changed", {{"TEXT/MENU.TXT", "a new menu"}}, {}, "M TEXT\\MENU.TXT\n", 1},
        {"same size, other bytes", {{"keep.bin", "KEPT"}}, {}, "M keep.bin\n", 1},
        {"added", {{"z.txt", "z"}, {"NEW/a.txt", "a"}}, {}, "A NEW/a.txt\nA z.txt\n", 1},
        // The folder left empty is one that extraction would not make.
        {"removed", {}, {"GFX/A.BMP"}, "D GFX\\A.BMP\n? GFX/ (an empty folder, which extraction never makes)\n", 1},
        {"the duplicate's file", {{"dup.txt", "first"}}, {}, "M dup.txt\n", 1},
        {"all",
         {{"keep.bin", "x"}, {"b.txt", "b"}},
         {"TEXT/MENU.TXT"},
         "D TEXT\\MENU.TXT\nM keep.bin\nA b.txt\n? TEXT/ (an empty folder, which extraction never makes)\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(Temp() / "work");
        ASSERT_EQ(Run({"extract", "-o", "work", archive}).status, 1); // the refused name
        const fs::path tree = Temp() / "work/__data.qba";
        for (const auto& [path, bytes] : c.write)
            WriteFile(tree / path, bytes);
        for (const auto& path : c.remove)
            fs::remove(tree / path);
        const Result result = Run({"diff", "data.qba", tree.string()});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(result.err.find("entry 3 (dup.txt): not compared: entry 4 replaces it when extracted"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("entry 5 (../outside.txt): not compared: its name would leave the output folder"),
                  std::string::npos)
            << result.err;
    }
    // Entries whose file extraction cannot make are no differences either: they are said, as
    // `test` finds them.
    {
        ArchiveBuilder refused;
        refused.File("a", "file");
        refused.File("a\\b", "below a file");
        refused.File(".", "a folder's name");
        refused.File("ok.txt", "ok");
        refused.File("three.txt", "first");
        refused.File("three.txt", "second");
        refused.File("three.txt", "third"); // replaces the second, which replaced the first
        Archive("refused.qba", refused.Bytes());
        ASSERT_EQ(Run({"extract", "-o", "refusals", "refused.qba"}).status, 1);
        const Result result = Run({"diff", "refused.qba", "refusals/__refused.qba"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        for (const char* said : {"entry 2 (a\\b): not compared: its folder", "entry 3 (.): not compared: ",
                                 "entry 6 (three.txt): not compared: entry 7 replaces it"})
            EXPECT_NE(result.err.find(said), std::string::npos) << said << "\n" << result.err;
    }
    const Result json = Run({"diff", "--json", "data.qba", (Temp() / "work/__data.qba").string()});
    EXPECT_EQ(SchemaProblems(Temp(), "qba-diff.schema.json", json.out), "");
    EXPECT_NE(json.out.find("{\"status\": \"D\", \"entry\": 1, \"name\": \"TEXT\\\\MENU.TXT\"}"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(Run({"diff", "data.qba", "missing"}).status, 2);
    // A link in the folder is not followed: its entry is gone from the folder, and it is said.
    if (!kWindowsExe) {
        const fs::path tree = Temp() / "work/__data.qba";
        fs::remove(tree / "keep.bin");
        WriteFile(Temp() / "elsewhere/keep.bin", "kept");
        fs::create_symlink(Temp() / "elsewhere/keep.bin", tree / "keep.bin");
        // The folder's paths are named below the folder as it was given.
        const Result linked = Run({"diff", "data.qba", "work/__data.qba"});
        EXPECT_EQ(linked.status, 1);
        EXPECT_NE(linked.out.find("D keep.bin\n"), std::string::npos) << linked.out;
        EXPECT_NE(linked.out.find("? keep.bin (a symbolic link, not followed)\n"), std::string::npos) << linked.out;
    }
    EXPECT_EQ(Run({"diff", "data.qba"}).status, 2);

    // Two archives: by stored name; equal bytes with other words are W.
    ArchiveBuilder other;
    other.Record(other.Name("TEXT\\MENU.TXT"), "menu", 1, 9);
    other.Record(other.Name("GFX\\A.BMP"), "another picture", 3, 4);
    other.File("dup.txt", "second");
    other.File("new.txt", "new");
    Archive("other.qba", other.Bytes());
    const Result archives = Run({"diff", "data.qba", "other.qba"});
    EXPECT_EQ(archives.status, 1) << archives.err;
    EXPECT_EQ(archives.out, "W TEXT\\MENU.TXT\nM GFX\\A.BMP\nD ../outside.txt\nD keep.bin\nA new.txt\n");
    EXPECT_EQ(Run({"diff", "data.qba", "data.qba"}).status, 0);
}

// A file that is there but may not be read (mode 000) is said so in the same words by diff, pack
// and update, not as a file that changed.
TEST_F(RepackLoop, AFileThatMayNotBeReadIsSaidSo)
{
    SKIP_ON_WINDOWS_EXE("POSIX modes");
    const std::string archive = Archive("data.qba", BuildArchive({{"a.txt", "a"}, {"b.txt", "b"}}));
    ASSERT_EQ(Run({"extract", "-o", "work", archive}).status, 0);
    ASSERT_EQ(chmod((Temp() / "work/__data.qba/b.txt").c_str(), 0), 0);
    // Where the test runs as root, qba runs as nobody, in folders it may use.
    fs::permissions(Temp(), fs::perms::all);
    for (const char* folder : {"work", "work/__data.qba"})
        fs::permissions(Temp() / folder, fs::perms::all);
    fs::permissions(Temp() / "data.qba", fs::perms::all);
    Streams streams;
    streams.unprivileged = true;
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"diff", "data.qba", "work/__data.qba"}, 2},
        {{"pack", "work/__data.qba", "-o", "new.qba"}, 1},
        {{"update", "data.qba", "-C", "work/__data.qba", "b.txt"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Result result = RunIn(Temp(), c.args, streams);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find("work/__data.qba/b.txt': cannot read: Permission denied"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("changed"), std::string::npos) << result.err;
    }
}

// A folder equal to the archive but for something that extraction would never make: a link (one
// that loops too), a FIFO, a socket or an empty folder. Each is a difference, "? PATH (why)", exit 1.
TEST_F(RepackLoop, DiffNamesWhatExtractionWouldNotGive)
{
    SKIP_ON_WINDOWS_EXE("FIFOs, sockets and links of the host");
    const std::string archive = Archive("data.qba", BuildArchive({{"a.txt", "a"}, {"d\\b.txt", "b"}}));
    ASSERT_EQ(Run({"extract", "-o", "work", archive}).status, 0);
    const fs::path tree = Temp() / "work/__data.qba";
    ASSERT_EQ(Run({"diff", archive, "work/__data.qba"}).status, 0);
    const auto socketAt = [](const fs::path& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    };
    struct Case {
        const char* path;
        std::function<void(const fs::path&)> make;
        const char* line;
    };
    const Case cases[] = {
        {"d/fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "? d/fifo (not a regular file (a device, FIFO or socket))\n"},
        {"s", socketAt, "? s (not a regular file (a device, FIFO or socket))\n"},
        {"link", [](const fs::path& p) { fs::create_symlink("a.txt", p); }, "? link (a symbolic link, not followed)\n"},
        {"loop", [](const fs::path& p) { fs::create_symlink("loop", p); }, "? loop (a symbolic link, not followed)\n"},
        {"d/empty/", [](const fs::path& p) { fs::create_directories(p); },
         "? d/empty/ (an empty folder, which extraction never makes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        c.make(tree / c.path);
        const Result result = Run({"diff", archive, "work/__data.qba"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, c.line);
        fs::remove(tree / c.path);
    }
    for (const Case& c : cases)
        c.make(tree / c.path);
    const Result json = Run({"diff", "--json", archive, "work/__data.qba"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(SchemaProblems(Temp(), "qba-diff.schema.json", json.out), "");
    EXPECT_NE(json.out.find("{\"status\": \"?\", \"name\": \"d/empty/\", \"reason\": \"an empty folder, which "
                            "extraction never makes\"}"),
              std::string::npos)
        << json.out;
}

// A member's name where an archive goes: said, with the --include that selects it, before
// anything is extracted; a name that is no entry stays an archive that cannot be opened.
TEST_F(RepackLoop, AnEntryNamedAsAnArchiveGetsTheIncludeThatSelectsIt)
{
    ArchiveBuilder builder;
    builder.File("TEXT\\MENU.TXT", "menu");
    Archive("game.qba", builder.Bytes());
    Archive("two words.qba", builder.Bytes());
    // The command shown runs as it is typed: a word the shell would take apart is quoted.
    const std::string spaced = kWindowsExe ? "\"two words.qba\"" : "'two words.qba'";
    const std::string backslashed = kWindowsExe ? "TEXT\\MENU.TXT" : "'TEXT\\MENU.TXT'";
    for (const char* command : {"extract", "list", "test"}) {
        SCOPED_TRACE(command);
        const Result result = Run({command, "game.qba", "TEXT/MENU.TXT"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(
            result.err.find("'TEXT/MENU.TXT': no such file; it names an entry of 'game.qba', and every name "
                            "after the command is an archive: `qba " +
                            std::string(command) + " game.qba --include TEXT/MENU.TXT` selects it"),
            std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
        const Result quoted = Run({command, "two words.qba", "TEXT\\MENU.TXT"});
        EXPECT_EQ(quoted.status, 1);
        EXPECT_NE(quoted.err.find("`qba " + std::string(command) + " " + spaced + " --include " +
                                  backslashed + "` selects it"),
                  std::string::npos)
            << quoted.err;
    }
    EXPECT_FALSE(fs::exists(Temp() / "__game.qba"));
    const Result other = Run({"extract", "game.qba", "OTHER.TXT"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err.find("--include"), std::string::npos) << other.err;
    EXPECT_TRUE(fs::exists(Temp() / "__game.qba/TEXT/MENU.TXT"));
}

// update's FILEs are paths below -C's folder (the current one by default): one that is missing, not
// below the folder, or reached through a link is a clear error, and nothing is written, even with
// --dry-run; a folder is taken with everything below it.
TEST_F(RepackLoop, UpdateTakesOnlyFilesBelowItsFolder)
{
    WriteFile(Temp() / "src/TEXT/MENU.TXT", "menu");
    WriteFile(Temp() / "src/GFX/A.BMP", "picture");
    WriteFile(Temp() / "outside/secret.txt", "secret");
    WriteFile(Temp() / "outside/deeper/more.txt", "more");
    ASSERT_EQ(Run({"pack", "src", "-o", "a.qba", "-q"}).status, 0);
    const std::string before = ReadAll(Temp() / "a.qba");
    struct Case {
        std::string file;
        const char* said;
    };
    std::vector<Case> cases = {
        {"nothere.txt", "src/nothere.txt': no such file"},
        {"../outside/secret.txt", "not a path below the folder of -C ('src')"},
        {(Temp() / "outside/secret.txt").string(), "not a path below the folder of -C"}};
    if (!kWindowsExe) {
        fs::create_symlink(Temp() / "outside/secret.txt", Temp() / "src/link.txt");
        fs::create_symlink(Temp() / "outside", Temp() / "src/linked");
        cases.push_back({"link.txt", "src/link.txt': a symbolic link, not followed"});
        cases.push_back({"linked/secret.txt", "src/linked': a symbolic link, not followed"});
        cases.push_back({"linked", "src/linked': a symbolic link, not followed"});
        cases.push_back({"linked/deeper", "src/linked': a symbolic link, not followed"});
    }
    for (const auto& c : cases)
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(c.file + (dry ? " --dry-run" : ""));
            std::vector<std::string> args = {"update", "a.qba", "-C", "src", c.file};
            if (dry)
                args.push_back("--dry-run");
            const Result refused = Run(args);
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find("nothing written"), std::string::npos) << refused.err;
            EXPECT_EQ(ReadAll(Temp() / "a.qba"), before);
            EXPECT_FALSE(HoldsNameStartingWith(Temp(), "a.qba.tmp"));
        }
    // Without -C, the current folder; a folder brings the files below it.
    WriteFile(Temp() / "src/TEXT/MENU.TXT", "a new menu");
    WriteFile(Temp() / "src/TEXT/HELP.TXT", "help");
    const Result updated = RunIn(Temp() / "src", {"update", "../a.qba", "TEXT"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_NE(updated.err.find("3 entries: 1 kept, 1 changed, 1 added, 0 dropped"), std::string::npos)
        << updated.err;
}

// update's failures leave the archive as it was and no temporary file: a disk too small (refused
// before writing; with --force the write fails), and Ctrl+C while the data is copied.
TEST_F(RepackLoop, AFailedOrInterruptedUpdateLeavesTheArchive)
{
    WriteFile(Temp() / "little/a.txt", "a little archive");
    WriteFile(Temp() / "big/large.bin", PatternBytes(3 << 20, 9));
    std::string folder;
    fs::path small;
    if (kWindowsExe) {
        if (const char* smallDisk = std::getenv("QBA_SMALL_DISK"))
            folder = smallDisk;
    } else if (geteuid() == 0) {
        small = Temp() / "small";
        fs::create_directories(small);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") == 0)
            folder = small.string() + "/";
        else
            small.clear();
    }
    if (!folder.empty()) {
        const std::string archive = folder + "qba-update-test.qba";
        ASSERT_EQ(Run({"pack", (Temp() / "little").string(), "-o", archive}).status, 0);
        const std::string before = Run({"list", "--sha256", archive}).out;
        const Result refused = Run({"update", archive, "-C", (Temp() / "big").string(), "large.bin"});
        const Result failed =
            Run({"update", archive, "-C", (Temp() / "big").string(), "large.bin", "--force"});
        const std::string after = Run({"list", "--sha256", archive}).out;
        // A repack that keeps an entry lying past its original's end, larger than the disk.
        ArchiveBuilder past;
        past.Raw({0, 0, 4u << 20, 0, past.Name("past.bin")});
        const std::string pastArchive = Archive("past.qba", past.Bytes());
        fs::create_directories(Temp() / "none");
        const Result beyond =
            Run({"pack", "--like", pastArchive, "none", "--keep-missing", "-o", folder + "past.qba"});
        bool leftOver = false;
        if (!small.empty()) {
            leftOver = HoldsNameStartingWith(small, "qba-update-test.qba.tmp");
            umount(small.c_str());
        }
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("nothing written: not enough free space"), std::string::npos)
            << refused.err;
        EXPECT_EQ(failed.status, 1);
        EXPECT_NE(failed.err.find("nothing written"), std::string::npos) << failed.err;
        EXPECT_EQ(after, before);
        EXPECT_FALSE(leftOver);
        EXPECT_EQ(beyond.status, 1);
        EXPECT_NE(beyond.err.find("nothing written: not enough free space: the archive needs 4.0 MiB"),
                  std::string::npos)
            << beyond.err;
    }

    const fs::path src = Temp() / "sparse";
    for (int i = 0; i < 64; ++i) {
        WriteFile(src / ("part" + std::to_string(i)), "");
        fs::resize_file(src / ("part" + std::to_string(i)), 8 << 20);
    }
    ASSERT_EQ(Run({"pack", "little", "-o", "old.qba"}).status, 0);
    const std::string old = ReadAll(Temp() / "old.qba");
    // --dry-run makes no file at all.
    const Result dry = Run({"update", "old.qba", "-C", "big", "large.bin", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("1 added, 0 dropped, 1 moved; 3.0 MiB to write as a copy (--dry-run: nothing written)"),
              std::string::npos)
        << dry.err;
    EXPECT_EQ(ReadAll(Temp() / "old.qba"), old);
    EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
    TempFolder scratch("qba-update-int-");
    Child child({"update", "old.qba", "-C", "sparse", "."}, Temp(), scratch.Path());
    EXPECT_TRUE(AwaitTemporaryArchive(child, Temp(), "old.qba.tmp"));
    child.Signal(SIGINT);
    const Result interrupted = child.Wait();
    EXPECT_EQ(interrupted.status, 130) << interrupted.err;
    EXPECT_EQ(ReadAll(Temp() / "old.qba"), old);
    EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
}

// A file that update reads, or the archive it copies the other entries from, written to in place
// at the same size while the copy reads it: the new archive would mix two states of it, so nothing
// is written, exit 1, and the archive stays.
TEST_F(RepackLoop, AnUpdateWhoseFileOrArchiveChangesAsItIsReadWritesNothing)
{
    struct Case {
        const char* what;
        const char* named;   // the file named to update, below src/
        const char* changed; // below the test's folder
        const char* shown;   // the path said to have changed
    };
    const Case cases[] = {
        {"the file named", "big.bin", "src/big.bin", "src/big.bin"},
        {"the archive", "small.txt", "old.qba", "old.qba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Temp() / "src");
        WriteFile(Temp() / "src/small.txt", "small");
        // Slow enough to copy that the change lands while it is read; last written an hour ago,
        // so that a write now gives it another time whatever the clock's grain.
        WriteFile(Temp() / "src/big.bin", std::string(256 << 20, 'a'));
        ASSERT_EQ(Run({"pack", "src", "-o", "old.qba", "--force"}).status, 0);
        WriteFile(Temp() / "src/big.bin", "");
        fs::resize_file(Temp() / "src/big.bin", 256 << 20);
        for (const char* file : {"src/big.bin", "old.qba"})
            fs::last_write_time(Temp() / file, fs::file_time_type::clock::now() - std::chrono::hours(1));
        struct stat before {};
        ASSERT_EQ(stat((Temp() / "old.qba").c_str(), &before), 0);
        TempFolder scratch("qba-update-change-");
        Child child({"update", "--copy", "old.qba", "-C", "src", c.named}, Temp(), scratch.Path());
        EXPECT_TRUE(AwaitTemporaryArchive(child, Temp(), "old.qba.tmp", 2u << 20));
        RewriteEnds(Temp() / c.changed);
        const Result result = child.Wait();
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(ShownPath(c.shown) + "': file changed as we read it; nothing written"),
                  std::string::npos)
            << result.err;
        // The same file, never replaced.
        struct stat after {};
        ASSERT_EQ(stat((Temp() / "old.qba").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_FALSE(HoldsNameStartingWith(Temp(), "old.qba.tmp"));
    }
}

// Entries that shared one range share it again where their files are still equal, and only
// there: found by digest and confirmed byte for byte, one read of each file, so that thousands of
// entries on one range repack in moments (it was quadratic: 148 s for 4,000).
TEST_F(RepackLoop, SharedRangesStaySharedWhereTheFilesAreEqual)
{
    // Fewer under Wine, whose file creation is slow; the time bound is for the native run.
    const int kEntries = kWindowsExe ? 600 : 4000;
    ArchiveBuilder builder;
    const std::size_t first = builder.File("f0000.bin", std::string(100, 'x'));
    for (int i = 1; i < kEntries; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d.bin", i);
        builder.Raw({static_cast<std::uint32_t>(i), 0, 100, 0, builder.Name(name)});
    }
    std::string bytes = builder.Bytes();
    const auto records = builder.Records();
    const std::size_t table = builder.TablesEnd() - records.size() * 20;
    for (int i = 1; i < kEntries; ++i)
        PokeU32(bytes, table + static_cast<std::size_t>(i) * 20 + 12, records[first].offset);
    const std::string archive = Archive("shared.qba", bytes);
    ASSERT_EQ(Run({"extract", "-q", "-o", "work", archive}).status, 0);
    const fs::path tree = Temp() / "work/__shared.qba";
    // Entries 1-9 keep the bytes; 10-19 all get one other text; from 20 on each its own.
    for (int i = 10; i < kEntries; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d.bin", i);
        std::string text(100, 'y');
        if (i >= 20)
            std::snprintf(text.data(), text.size(), "%04d", i);
        WriteFile(tree / name, text);
    }
    const auto start = std::chrono::steady_clock::now();
    const Result packed = Run({"pack", "-q", "--like", archive, tree.string(), "-o", "re.qba"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(packed.status, 0) << packed.err;
    if (!kWindowsExe) {
        EXPECT_LT(seconds, 30.0);
    }
    std::map<std::string, std::set<std::string>> namesAt; // offset -> names
    for (const auto& line : Lines(Run({"list", "re.qba"}).out)) {
        std::istringstream words(line);
        std::string size, offset, name;
        words >> size >> offset >> name;
        namesAt[offset].insert(name);
    }
    ASSERT_EQ(namesAt.size(), 2u + (kEntries - 20));
    std::vector<std::size_t> sizes;
    for (const auto& [offset, names] : namesAt)
        sizes.push_back(names.size());
    std::sort(sizes.rbegin(), sizes.rend());
    EXPECT_EQ(sizes[0], 10u);
    EXPECT_EQ(sizes[1], 10u);
    EXPECT_EQ(sizes[2], 1u);
    ASSERT_EQ(Run({"extract", "-q", "-o", "again", "re.qba"}).status, 0);
    EXPECT_EQ(ReadAll(Temp() / "again/__re.qba/f0015.bin"), std::string(100, 'y'));
    EXPECT_EQ(ReadAll(Temp() / "again/__re.qba/f0005.bin"), std::string(100, 'x'));
}

// The edits of one case: files written (new bytes for an entry's file, or a new file) and
// entries removed, each given to update as pack --like sees them in the edited tree.
struct Edits {
    std::vector<std::pair<std::string, std::string>> write; // path below the tree ("/"), bytes
    std::vector<std::string> remove;                        // stored names, as --remove patterns
};

// update of the original with the edits against pack --like of the extracted tree with the same
// edits: byte for byte the same archive. The update's folder holds the written files only.
void ExpectUpdateIsTheRepack(const RepackLoop& test, const std::string& archive, const Edits& edits,
                             const std::string& label)
{
    SCOPED_TRACE(label);
    const fs::path temp = test.Temp();
    fs::remove_all(temp / "work");
    fs::remove_all(temp / "edits");
    fs::create_directories(temp / "edits");
    const Result extracted = test.Run({"extract", "-o", "work", archive});
    const fs::path tree = temp / "work" / ("__" + fs::path(archive).filename().string());
    fs::create_directories(tree);
    std::vector<std::string> update = {"update", archive, "-C", "edits", "-o", "updated.qba", "-q"};
    for (const auto& [path, bytes] : edits.write) {
        WriteFile(tree / path, bytes);
        WriteFile(temp / "edits" / path, bytes);
        update.push_back(path);
    }
    // A removed entry takes its file away, as its name matches (letters in any case).
    for (const auto& name : edits.remove) {
        update.push_back("--remove");
        update.push_back(name);
        for (const auto& file : FilesBelow(tree)) {
            std::string a = file, b = AsPath(name);
            for (auto* text : {&a, &b})
                for (char& c : *text)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (a == b)
                fs::remove(tree / file);
        }
    }
    const Result packed =
        test.Run({"pack", "--like", archive, tree.string(), "-o", "packed.qba", "--force", "-q"});
    ASSERT_EQ(packed.status, 0) << packed.err << extracted.err;
    const Result updated = test.Run(update);
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(ReadAll(temp / "updated.qba"), ReadAll(temp / "packed.qba"));

    // In place, or by the copy where it cannot be: the same bytes, and no journal left.
    fs::copy_file(archive, temp / "itself.qba", fs::copy_options::overwrite_existing);
    update[1] = "itself.qba";
    update.erase(update.begin() + 4, update.begin() + 6);
    update.push_back("--in-place");
    const Result inPlace = test.Run(update);
    ASSERT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_EQ(ReadAll(temp / "itself.qba"), ReadAll(temp / "updated.qba"));
    EXPECT_FALSE(fs::exists(temp / ".itself.qba-journal"));
}

// Every fixture that extracts, and random archives (duplicates, names that differ in case or
// separator, shared ranges, unknown words), with replace, add, remove and all three at once.
TEST_F(RepackLoop, UpdateGivesTheRepackOfTheEditedTree)
{
    for (const auto& fixture : StandardFixtures()) {
        if (!fixture.expect.supported || fixture.expect.files.empty())
            continue;
        const std::string archive = Archive("in/" + fixture.expect.archive, fixture.bytes);
        const std::string first = fixture.expect.files.front().path;
        ExpectUpdateIsTheRepack(*this, archive, {{{first, "replaced"}}, {}},
                                fixture.expect.archive + " replace");
        ExpectUpdateIsTheRepack(*this, archive, {{{"NEW/added.txt", "added"}}, {first}},
                                fixture.expect.archive + " add and remove");
    }

    std::mt19937 random(20261218);
    std::vector<std::string> pool = {"TEXT\\MENU.TXT", "GFX\\A.BMP",    "GFX/B.BMP",
                                     "root.bin",       "snd\\x\\y.wav", "empty.dat"};
    // Names that differ only in case are one file on Windows, which the test's own writes here
    // cannot show.
    if (!kWindowsExe)
        pool.insert(pool.end(), {"TEXT\\menu.txt", "ROOT.BIN"});
    for (int round = 0; round < 12; ++round) {
        ArchiveBuilder builder;
        const std::size_t count = 2 + random() % 7;
        std::vector<std::string> used;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& name = pool[random() % pool.size()];
            used.push_back(name);
            const std::size_t size = name == "empty.dat" ? 0 : 1 + random() % 300;
            builder.Record(builder.Name(name), PatternBytes(size, static_cast<std::uint32_t>(random() % 3)),
                           static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random() % 4));
        }
        std::string bytes = builder.Bytes();
        // Some records share the range of the first one.
        const auto records = builder.Records();
        const std::size_t table = builder.TablesEnd() - records.size() * 20;
        for (std::size_t k = 1; k < records.size(); ++k)
            if (random() % 3 == 0) {
                PokeU32(bytes, table + k * 20 + 8, records[0].size);
                PokeU32(bytes, table + k * 20 + 12, records[0].offset);
            }
        const std::string archive = Archive("r" + std::to_string(round).append(".qba"), bytes);
        // A file to write, and an entry to remove that is another file.
        const std::string some = AsPath(pool[random() % pool.size()]);
        const auto folded = [](std::string text) {
            for (char& c : text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return AsPath(text);
        };
        std::string other;
        for (const auto& name : used)
            if (folded(name) != folded(some))
                other = name;
        const std::string label = std::string("round ").append(std::to_string(round));
        ExpectUpdateIsTheRepack(*this, archive, {{{some, "new bytes"}}, {}}, label + " replace");
        ExpectUpdateIsTheRepack(*this, archive, {{{"added/new.txt", "added"}}, {}}, label + " add");
        ExpectUpdateIsTheRepack(*this, archive, {{}, {used[random() % used.size()]}}, label + " remove");
        // A name given with the other separator, or in another case, than the stored one.
        std::string variant = some;
        if (!kWindowsExe)
            for (char& c : variant)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ExpectUpdateIsTheRepack(*this, archive, {{{variant, "variant"}}, {}}, label + " variant");
        if (!other.empty())
            ExpectUpdateIsTheRepack(*this, archive, {{{some, "changed"}, {"more/x.bin", "x"}}, {other}},
                                    label + " all at once");
    }
}

} // namespace

namespace {

// Bytes that differ from run to run of a test, so that a change is never its own old data.
std::string Noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

} // namespace

// An update in place writes the change and no more, and says so; where it cannot be in place, it
// says why and writes the copy; --dry-run says which way it would take.
TEST_F(RepackLoop, UpdateInPlaceWritesOnlyTheChange)
{
    struct Case {
        const char* label;
        std::string file; // below src/, written anew
        std::size_t size;
        const char* said; // on stderr
    };
    const std::vector<Case> cases = {
        {"same size", "DATA/small.txt", 3000, "(3.0 KiB in place)"},
        {"the last grows", "zz.bin", 30000, "in place)"},
        {"the last shrinks", "zz.bin", 100, "in place)"},
        {"more than half", "DATA/big.bin", 200000, "writing a copy, not in place: more than half"},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(Temp() / "src");
        WriteFile(Temp() / "src" / "DATA" / "big.bin", Noise(200000, seed++));
        WriteFile(Temp() / "src" / "DATA" / "small.txt", Noise(3000, seed++));
        WriteFile(Temp() / "src" / "zz.bin", Noise(9000, seed++));
        ASSERT_EQ(Run({"pack", "src", "-o", "a.qba", "-q", "--force"}).status, 0);
        WriteFile(Temp() / "src" / c.file, Noise(c.size, seed++));
        ASSERT_EQ(Run({"update", "a.qba", "-C", "src", c.file, "-o", "copy.qba", "-q"}).status, 0);
        const std::string before = ReadAll(Temp() / "a.qba");
        const Result dry = Run({"update", "a.qba", "-C", "src", c.file, "--in-place", "--dry-run"});
        EXPECT_EQ(ReadAll(Temp() / "a.qba"), before);
        const Result updated = Run({"update", "a.qba", "-C", "src", c.file, "--in-place"});
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_NE(updated.err.find(c.said), std::string::npos) << updated.err;
        const bool inPlace = updated.err.find("not in place") == std::string::npos;
        EXPECT_NE(dry.err.find(inPlace ? "(in place: " : "to write as a copy"), std::string::npos) << dry.err;
        EXPECT_EQ(ReadAll(Temp() / "a.qba"), ReadAll(Temp() / "copy.qba"));
        EXPECT_FALSE(fs::exists(Temp() / ".a.qba-journal"));
    }
    EXPECT_EQ(Run({"update", "a.qba", "-C", "src", "zz.bin", "--in-place", "-o", "b.qba"}).status, 2);
    EXPECT_EQ(Run({"update", "--recover", "a.qba", "-C", "src", "zz.bin"}).status, 2);
    const Result nothing = Run({"update", "--recover", "a.qba"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_NE(nothing.err.find("no interrupted update"), std::string::npos) << nothing.err;
}

// An update in place killed while it overwrites the archive leaves its journal; the next command
// that opens the archive (or --recover) undoes it: the archive is the old one or, had the update
// ended, the new one, and the journal is gone. A journal of another file (the archive replaced
// since) is removed, and the archive left as it is.
TEST_F(RepackLoop, AnUpdateInPlaceCutShortIsUndoneAtTheNextOpening)
{
    for (const char* next : {"list", "--recover", "replaced"}) {
        SCOPED_TRACE(next);
        const bool recover = std::string(next) == "--recover";
        const bool replaced = std::string(next) == "replaced";
        fs::remove_all(Temp() / "src");
        WriteFile(Temp() / "src" / "big.bin", Noise(8 << 20, recover ? 1 : 2));
        WriteFile(Temp() / "src" / "rest.bin", Noise(10 << 20, 3));
        ASSERT_EQ(Run({"pack", "src", "-o", "k.qba", "-q", "--force"}).status, 0);
        const std::string before = ReadAll(Temp() / "k.qba");
        WriteFile(Temp() / "src" / "big.bin", Noise(8 << 20, 4));
        ASSERT_EQ(Run({"update", "k.qba", "-C", "src", "big.bin", "-o", "new.qba", "-q"}).status, 0);
        const std::string after = ReadAll(Temp() / "new.qba");

        // Killed once its journal is whole (8 MiB of old bytes), as it writes the archive.
        TempFolder scratch("qba-update-kill-");
        Child child({"update", "k.qba", "-C", "src", "big.bin", "--in-place", "-q"}, Temp(), scratch.Path());
        const fs::path journal = Temp() / ".k.qba-journal";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::error_code error;
        while (!(fs::exists(journal) && fs::file_size(journal, error) > (8u << 20)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        child.Signal(SIGKILL);
        child.Wait();
        if (replaced) {
            fs::copy_file(Temp() / "k.qba", Temp() / "other.qba", fs::copy_options::overwrite_existing);
            fs::rename(Temp() / "other.qba", Temp() / "k.qba");
        }
        const std::string left = ReadAll(Temp() / "k.qba");
        const Result opened = recover ? Run({"update", "--recover", "k.qba"}) : Run({"list", "k.qba"});
        const std::string now = ReadAll(Temp() / "k.qba");
        EXPECT_FALSE(fs::exists(journal));
        if (replaced) {
            EXPECT_EQ(now, left);
            continue;
        }
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_TRUE(now == before || now == after);
        EXPECT_EQ(Run({"list", "k.qba"}).status, 0);
        EXPECT_EQ(ReadAll(Temp() / "k.qba"), now);
    }
}
