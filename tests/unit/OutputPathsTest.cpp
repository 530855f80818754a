// The output path rules: pure rules as tables, the folders attempted for a path (recorded by a
// fake file system), and the containment check both against a scripted resolution and against
// the real platform file system on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "extract/NameRefusal.h"
#include "paths/OutputPaths.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/TempFolder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qba {
namespace {

// Counts the output trees opened (the only way to create anything); resolves paths from a table
// (unlisted paths do not resolve); takes the lead bytes of code page 932 when asked to.
class RecordingFileSystem : public FileSystem {
public:
    int treesOpened = 0;
    std::map<std::string, std::string> resolutions;
    bool shiftJis = false;

    std::unique_ptr<ReadableFile> OpenForReading(const std::string&) override { return nullptr; }
    std::optional<std::uint64_t> LookUpFileSize(const std::string&) override { return std::nullopt; }
    std::string FreeSpaceRoot(const std::string& destination) override { return destination; }
    std::optional<FreeSpace> QueryFreeSpace(const std::string&) override { return std::nullopt; }
    std::unique_ptr<OutputTree> OpenOutputTree(const std::string&, const OutputTreeRules&) override
    {
        ++treesOpened;
        return nullptr;
    }
    std::optional<std::string> ResolvePath(const std::string& path) override
    {
        const auto found = resolutions.find(path);
        if (found == resolutions.end())
            return std::nullopt;
        return found->second;
    }
    bool IsLeadByte(unsigned char b) const override
    {
        return shiftJis && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC));
    }
    NameLimits limits;
    NameLimits Limits() const override { return limits; }
};

TEST(OutputPaths, TrailingBackslashRule)
{
    RecordingFileSystem singleByte;
    RecordingFileSystem shiftJis;
    shiftJis.shiftJis = true;
    const struct {
        const char* text;
        bool dbcs;
        const char* expected;
    } cases[] = {
        {"C:\\Out", false, "C:\\Out\\"},
        {"C:\\Out\\", false, "C:\\Out\\"}, // already ends in "\": unchanged, never doubled
        {"C:/Out/", false, "C:/Out/\\"},   // only "\" counts
        {"C:", false, "C:\\"},
        {"", false, ""}, // nothing chosen stays nothing, not the drive's root
        // A folder whose last character, 0x95 0x5C in Shift-JIS, ends in the code of "\".
        {"C:\\\x95\\", true, "C:\\\x95\\\\"},
        {"C:\\\x95\\\\", true, "C:\\\x95\\\\"},
        {"C:\\\x95\\", false, "C:\\\x95\\"}, // the same bytes in a single-byte page
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithTrailingBackslash(c.text, c.dbcs ? shiftJis : singleByte), c.expected) << c.text;
}

TEST(OutputPaths, NextSeparator)
{
    RecordingFileSystem singleByte;
    RecordingFileSystem shiftJis;
    shiftJis.shiftJis = true;
    const struct {
        const char* text;
        int start;
        bool dbcs;
        int expected;
    } cases[] = {
        {"a/b\\c", 1, false, 2},
        {"a/b\\c", 2, false, 2},
        {"a/b\\c", 3, false, 4},
        {"a/b\\c", 5, false, -1},
        {"a/b\\c", 6, false, -1},
        {"a/b\\c", 99, false, -1},
        {"", 1, false, -1},
        {"\\", 1, false, 1},
        {"abc", 1, false, -1},
        // 0x95 0x5C is one character: its second byte is no separator.
        {"\x95\\\x8E\xA6\\f", 1, true, 5},
        {"\x95\\\x8E\xA6\\f", 1, false, 2},
        {"\x95\\", 1, true, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NextSeparator(c.text, c.start, c.dbcs ? shiftJis : singleByte), c.expected)
            << c.text << " from " << c.start;
}

TEST(OutputPaths, ArchiveFileName)
{
    RecordingFileSystem singleByte;
    RecordingFileSystem shiftJis;
    shiftJis.shiftJis = true;
    const struct {
        const char* path;
        bool dbcs;
        const char* expected;
    } cases[] = {
        {"C:\\Games\\Data\\Config.qba", false, "Config.qba"},
        {"C:Config.qba", false, "Config.qba"}, // a drive-relative path ends at ":"
        {"Config.qba", false, "Config.qba"},
        {"C:/Games/Config.qba", false, "/Games/Config.qba"}, // "/" does not end the folder part
        {"C:\\Games\\", false, ""},
        // 0x95 0x5C is one Shift-JIS character whose second byte is the code of "\".
        {"C:\\Data\\\x95\\.qba", true, "\x95\\.qba"},
        {"C:\\\x95\\\\x.qba", true, "x.qba"},
        {"C:\\Data\\\x95\\.qba", false, ".qba"}, // the same bytes in a single-byte page
        {"C:\\a\\\x95", true, "\x95"},           // a lead byte cut off at the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArchiveFileName(c.path, c.dbcs ? shiftJis : singleByte), c.expected) << c.path;
}

TEST(OutputPaths, WorkedExampleFormsThePathsAndAttemptsEveryFolderInOrder)
{
    RecordingFileSystem files;
    const std::string destination = WithTrailingBackslash("C:\\Out", files);
    const std::string folder = WithTrailingBackslash("C:\\Games\\Data\\", files);
    const std::string archive = folder + "Config.qba";
    const std::string output = ArchiveOutputFolder(destination, ArchiveFileName(archive, files));
    const std::string path = EntryOutputPath(output, "TEXT\\MENU.TXT");

    EXPECT_EQ(destination, "C:\\Out\\");
    EXPECT_EQ(archive, "C:\\Games\\Data\\Config.qba");
    EXPECT_EQ(output, "C:\\Out\\__Config.qba/");
    EXPECT_EQ(path, "C:\\Out\\__Config.qba/TEXT\\MENU.TXT");
    // A destination given with or without its "\" names the same folder.
    EXPECT_EQ(ArchiveOutputFolder(WithTrailingBackslash("C:\\Out\\", files), "Config.qba"), output);
    EXPECT_EQ(ArchiveOutputFolder(WithTrailingBackslash("C:\\Out/", files), "a.qba"), "C:\\Out/\\__a.qba/");

    // The output tree makes every folder on the way, in order.
    test::MemoryFileSystem memory;
    std::unique_ptr<WritableFile> file;
    EXPECT_EQ(memory.OpenOutputTree(output, {})->Create("TEXT\\MENU.TXT", file), CreateOutcome::Created);
    const std::vector<std::string> expected = {"C:/Out", "C:/Out/__Config.qba", "C:/Out/__Config.qba/TEXT"};
    EXPECT_EQ(memory.FolderRequests(), expected);
    EXPECT_TRUE(memory.HasFile(path));
}

TEST(OutputPaths, FoldersMadeForStoredNames)
{
    const std::string o = "D\\__a.qba/";
    const std::string k = "D/__a.qba";
    const struct {
        const char* name;
        std::vector<std::string> folders;
        bool dbcs = false;
    } cases[] = {
        {"FILE.TXT", {"D", k}},                    // written directly in O
        {"A/B/F", {"D", k, k + "/A", k + "/A/B"}}, // "/" creates what "\" creates
        {"A\\B\\F", {"D", k, k + "/A", k + "/A/B"}},
        {"A\\", {"D", k, k + "/A"}}, // all of P is a folder
        {"", {"D", k}},              // P is O
        // Shift-JIS 0x95 0x5C 0x8E 0xA6, one folder of two characters: no stray folder at 0x5C.
        {"\x95\\\x8E\xA6\\f.txt", {"D", k, k + "/\x95\\\x8E\xA6"}, true},
        {"\x95\\\x8E\xA6\\f.txt", {"D", k, k + "/\x95", k + "/\x95/\x8E\xA6"}, false},
    };
    for (const auto& c : cases) {
        test::MemoryFileSystem memory;
        if (c.dbcs) {
            std::set<unsigned char> lead;
            for (int b = 0x81; b <= 0xFC; ++b)
                if (b <= 0x9F || b >= 0xE0)
                    lead.insert(static_cast<unsigned char>(b));
            memory.SetLeadBytes(lead);
        }
        std::unique_ptr<WritableFile> file;
        memory.OpenOutputTree(o, {})->Create(c.name, file);
        EXPECT_EQ(memory.FolderRequests(), c.folders) << c.name;
    }
}

// The containment decision over scripted resolutions: what matters is how the resolved path
// relates to the resolved folder, separators and siblings included.
TEST(OutputPaths, LeavesOutputFolderComparesResolvedForms)
{
    const std::string o = "C:\\Out\\__a.qba/";
    const struct {
        const char* name;
        const char* resolved; // null: the entry's path does not resolve
        bool leaves;
    } cases[] = {
        {"x", "C:\\Out\\__a.qba\\x", false},
        {"x", "C:\\Out\\__a.qba2\\x", true}, // a sibling that shares the folder's text
        {"x", "C:\\Out\\__a.qb", true},
        {"x", "C:\\Out\\x", true},
        {"x", "\\\\.\\NUL", true},        // a device path
        {".", "C:\\Out\\__a.qba", false}, // the folder itself
        {"\\x", "C:\\Out\\__a.qba\\x", false},
        {"", "C:\\Out\\__a.qba\\", false},
        {"x", nullptr, true},
        {"a/..", "C:\\Out\\__a.qba\\", true},   // ".." is refused whatever it resolves to
        {"x", "C:\\Out\\__a.qba\\..\\x", true}, // a ".." left in the resolved form
        {"x", "C:\\Out\\__a.qba\\. \\x", true},
    };
    for (const auto& c : cases) {
        RecordingFileSystem files;
        files.resolutions[o] = "C:\\Out\\__a.qba\\";
        if (c.resolved)
            files.resolutions[o + c.name] = c.resolved;
        EXPECT_EQ(LeavesOutputFolder(o, c.name, files), c.leaves)
            << c.name << " -> " << (c.resolved ? c.resolved : "(none)");
        EXPECT_EQ(files.treesOpened, 0);
    }
    RecordingFileSystem oddDestination;
    const std::string dots = "/d/.../__a.qba/";
    oddDestination.resolutions[dots] = dots;
    oddDestination.resolutions[dots + "x"] = dots + "x";
    EXPECT_FALSE(LeavesOutputFolder(dots, "x", oddDestination)) << "a destination named \"...\"";
    RecordingFileSystem unresolvable;
    unresolvable.resolutions[o + "x"] = "C:\\Out\\__a.qba\\x";
    EXPECT_TRUE(LeavesOutputFolder(o, "x", unresolvable)) << "the folder itself does not resolve";

    // Shift-JIS: a folder that ends in 0x95 0x5C ends in a character, not in a separator, so a
    // sibling that goes on after it is outside; "\x95\\.." is one component of three characters.
    RecordingFileSystem shiftJis;
    shiftJis.shiftJis = true;
    const std::string dbcsFolder = "C:\\__\x95\\/";
    shiftJis.resolutions[dbcsFolder] = "C:\\__\x95\\";
    shiftJis.resolutions[dbcsFolder + "x"] = "C:\\__\x95\\x";
    shiftJis.resolutions[dbcsFolder + "\\x"] = "C:\\__\x95\\\\x";
    shiftJis.resolutions[dbcsFolder + "\x95\\.."] = "C:\\__\x95\\\\\x95\\..";
    EXPECT_TRUE(LeavesOutputFolder(dbcsFolder, "x", shiftJis)) << "resolved into a sibling";
    EXPECT_FALSE(LeavesOutputFolder(dbcsFolder, "\\x", shiftJis));
    EXPECT_FALSE(LeavesOutputFolder(dbcsFolder, "\x95\\..", shiftJis));
}

// What a name does on the real disk. Each row is asked of LeavesOutputFolder; rows that are
// written get their folders and their file. Afterwards nothing may exist outside O.
// Whether `inner` is `outer` or lies below it, component by component.
bool IsWithin(const fs::path& inner, const fs::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

void RemoveFolder(const std::string& path)
{
#ifdef _WIN32
    RemoveDirectoryA(path.c_str());
#else
    rmdir(path.c_str());
#endif
}

enum class Expect { Leaves, Stays, EitherWay };

// Names that Windows treats specially, refused by name with their own reasons where the file
// system has Windows' limits, and left to the file system elsewhere.
TEST(OutputPaths, NameRefusalOfNamesWindowsTreatsSpecially)
{
    const std::string o = "C:\\Out\\__a.qba/";
    const std::optional<FailureReason> none;
    const struct {
        std::string name;
        std::optional<FailureReason> windows;
    } cases[] = {
        {"a:b", FailureReason::NameHasColon},     // an NTFS stream "b" of the file "a"
        {"C:x.txt", FailureReason::NameHasColon}, // relative to drive C's current folder
        {"sub/x:", FailureReason::NameHasColon},
        {"CON", FailureReason::NotDiskFile},
        {"sub\\com1.txt", FailureReason::NotDiskFile}, // any component, any case, any extension
        {"Lpt9 .log", FailureReason::NotDiskFile},     // spaces before the extension do not count
        {"aux.tar.gz", FailureReason::NotDiskFile},
        {"NUL/inside", FailureReason::NotDiskFile},
        {"CONOUT$", FailureReason::NotDiskFile},
        {"COM\xC2\xB9.txt", FailureReason::NotDiskFile}, // superscript one to three, in UTF-8
        {"sub\\lpt\xC2\xB3", FailureReason::NotDiskFile},
        {"COM\xC2\xB4", none},  // an acute accent
        {"COM\xB9", none},       // one byte, of no code page known here
        {"console", none},
        {"COM10", none},
        {"COM0", FailureReason::NotDiskFile}, // documented as reserved, with LPT0
        {"lpt0.txt", FailureReason::NotDiskFile},
        {"CONOUT$.txt", none}, // the console's names count only as the whole name
        {"conin$ .", FailureReason::NotDiskFile}, // written as "conin$"
        {"CLOCK$", none},
        {"LPT", none},
        {"xcon", none},
        {"CON_x.txt", none},
        {".con", none},
        {std::string(259 - o.size(), 'f'), none}, // 259 characters in all: the most
        {std::string(260 - o.size(), 'f'), FailureReason::PathTooLong},
        {std::string(247 - o.size(), 'd') + "\\f", none},
        {std::string(248 - o.size(), 'd') + "\\f", FailureReason::PathTooLong}, // the folder's limit
        {"..\\x", FailureReason::LeavesFolder},
        // 0x83 0x5C is one Shift-JIS character: no separator, so "CON" is not a component here.
        {"\x83\\CON", none},
    };
    for (const auto& c : cases) {
        RecordingFileSystem windows;
        windows.shiftJis = true;
        windows.limits = {true, 259, 247};
        windows.resolutions[o] = "C:\\Out\\__a.qba\\";
        std::string resolved = "C:\\Out\\__a.qba\\" + c.name;
        for (char& ch : resolved)
            if (ch == '/')
                ch = '\\';
        windows.resolutions[o + c.name] = resolved;
        EXPECT_EQ(NameRefusal(o, c.name, windows), c.windows) << c.name;
        EXPECT_EQ(windows.treesOpened, 0);

        // Without those limits only the containment rule is left.
        RecordingFileSystem posix = windows;
        posix.limits = {};
        EXPECT_EQ(NameRefusal(o, c.name, posix), c.windows == FailureReason::LeavesFolder ? c.windows : none)
            << c.name;
    }
    // A path that only its resolution makes too long (a relative destination).
    RecordingFileSystem relative;
    relative.limits = {true, 259, 247};
    relative.resolutions["out/__a.qba/"] = "C:\\" + std::string(240, 'w') + "\\out\\__a.qba\\";
    relative.resolutions["out/__a.qba/x"] = "C:\\" + std::string(240, 'w') + "\\out\\__a.qba\\x";
    EXPECT_EQ(NameRefusal("out/__a.qba/", "x", relative), FailureReason::PathTooLong);
}

// The window's summary names an entry inside the destination, "\\" throughout, long ones cut in
// the middle, never inside a double-byte character.
TEST(OutputPaths, SummaryPathIsRelativeAndCutInTheMiddle)
{
    RecordingFileSystem singleByte;
    RecordingFileSystem shiftJis;
    shiftJis.shiftJis = true;
    const std::string d = "C:\\Games\\";
    const struct {
        std::string where;
        std::size_t longest;
        bool dbcs;
        std::string expected;
    } cases[] = {
        {d + "__game.qba/sound\\x.wav", 60, false, "__game.qba\\sound\\x.wav"},
        {d + "__a.qba/0123456789", 13, false, "__a.q...56789"},       // 5 + "..." + 5 of 18 characters
        {d + "__a.qba/0123456789", 18, false, "__a.qba\\0123456789"}, // exactly the most: whole
        {"D:\\elsewhere.qba, entry 3", 60, false, "D:\\elsewhere.qba, entry 3"},
        // 0x95 0x5C is one character: the cut falls before or after it, never between its bytes.
        {d + "\x95\\\x95\\\x95\\\x95\\\x95\\\x95\\", 5, true, "\x95\\...\x95\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SummaryPath(c.where, d, c.longest, c.dbcs ? shiftJis : singleByte), c.expected) << c.where;
}

// The platform's own file system: Windows refuses these names with their reasons (a long path no
// longer reads as one that leads outside); POSIX writes them.
TEST(OutputPathsOnDisk, NamesWindowsTreatsSpeciallyOnThisPlatform)
{
    const test::TempFolder temp("qba-names-");
    auto files = MakePlatformFileSystem();
    const std::string o = ArchiveOutputFolder(WithTrailingBackslash(temp.Path().string(), *files), "a.qba");
    const std::string tooLong(300, 'n');
#ifdef _WIN32
    const std::optional<FailureReason> colon = FailureReason::NameHasColon;
    const std::optional<FailureReason> device = FailureReason::NotDiskFile;
    const std::optional<FailureReason> length = FailureReason::PathTooLong;
#else
    const std::optional<FailureReason> colon, device, length;
#endif
    EXPECT_EQ(NameRefusal(o, "a:b", *files), colon);
    EXPECT_EQ(NameRefusal(o, "sub/COM1.txt", *files), device);
    EXPECT_EQ(NameRefusal(o, tooLong, *files), length);
    EXPECT_EQ(NameRefusal(o, "sub/plain.txt", *files), std::nullopt);
}

TEST(OutputPathsOnDisk, NoStoredNameWritesOutsideTheOutputFolder)
{
    const test::TempFolder temp("qba-paths-");
    const fs::path& root = temp.Path();
    // O lies deeper than any row climbs, so an escape stays inside the root and is seen.
    fs::create_directories(root / "r1" / "r2" / "r3" / "dest");
    const struct {
        const char* name;
        Expect expect;
    } cases[] = {
        {"..", Expect::Leaves},
        {"../x", Expect::Leaves},
        {"..\\x", Expect::Leaves},
        {"a/../x", Expect::Leaves}, // stays inside, but a ".." is never written
        {"a\\..\\..\\x", Expect::Leaves},
        {"a/../../x", Expect::Leaves},
        {"a/b/../../../x", Expect::Leaves},
        {"a/..", Expect::Leaves},
        {"../__a.qba2/x", Expect::Leaves}, // a sibling whose name starts like O's
        // Windows drops trailing dots and spaces, so these may act as ".." there.
        {".../x", Expect::Leaves},
        {"...\\__a.qba2\\x", Expect::Leaves},
        {"a/.../x", Expect::Leaves},
        {".. /x", Expect::Leaves},
        {"...", Expect::Leaves},
        {".. ", Expect::Leaves},
        {"a/. ./x", Expect::Leaves},
        {"x./y", Expect::Stays},
        {"...x/y", Expect::Stays},
        {". /y", Expect::Leaves}, // may act as "."; Wine lists it as "."
        {" /y", Expect::Leaves},
        {"./y", Expect::Stays},
        {"/x", Expect::Stays}, // appended to O: a doubled separator
        {"\\x", Expect::Stays},
        {"\\\\srv\\share\\x", Expect::Stays},
        {"//x", Expect::Stays},
        {"C:x", Expect::EitherWay}, // a drive letter in the middle of a path
        {"C:\\x", Expect::EitherWay},
        {"C:/x", Expect::EitherWay},
        {"NUL", Expect::EitherWay}, // a device on Windows
        {"a/./b", Expect::Stays},
        {".", Expect::Stays},
        {"", Expect::Stays},
        {"plain.txt", Expect::Stays},
    };

    auto files = MakePlatformFileSystem();
    std::vector<std::string> written;
    const std::string dest = (root / "r1" / "r2" / "r3" / "dest").string();
    const std::string o = ArchiveOutputFolder(WithTrailingBackslash(dest, *files), "a.qba");
    const fs::path oOnDisk = root / "r1" / "r2" / "r3" / "dest" / "__a.qba";
    // The run's form of the test, which resolves the folder once, must agree on every row, for
    // this O and for the same O named relative to the working folder (through "..").
    OutputFolderCheck check(o, *files);
    const std::string relative = ArchiveOutputFolder(
        WithTrailingBackslash(fs::relative(root / "r1" / "r2" / "r3" / "dest").string(), *files), "a.qba");
    OutputFolderCheck relativeCheck(relative, *files);
    for (const auto& c : cases) {
        const bool leaves = LeavesOutputFolder(o, c.name, *files);
        if (c.expect != Expect::EitherWay) {
            EXPECT_EQ(leaves, c.expect == Expect::Leaves) << "name \"" << c.name << "\"";
        }
        EXPECT_EQ(check.Leaves(c.name), leaves) << "name \"" << c.name << "\"";
        EXPECT_EQ(relativeCheck.Leaves(c.name), LeavesOutputFolder(relative, c.name, *files))
            << relative << " name \"" << c.name << "\"";
        if (leaves)
            continue;
        const std::string path = EntryOutputPath(o, c.name);
        std::unique_ptr<WritableFile> file;
        if (files->OpenOutputTree(o, {})->Create(c.name, file) == CreateOutcome::Created)
            file->Write("x", 1);
        written.push_back(path);
    }

    // Everything must be O, below O, or a folder on the way to O. What lies below O is not
    // walked: it is inside whatever its names are, and Wine lists some odd names (a folder "C:")
    // under a form that leads back into O when opened.
    const fs::path oNormal = oOnDisk.lexically_normal();
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator();
         ++entry) {
        const fs::path here = entry->path().lexically_normal();
        if (IsWithin(here, oNormal)) {
            entry.disable_recursion_pending();
            continue;
        }
        EXPECT_TRUE(entry->is_directory() && IsWithin(oNormal, here))
            << "written outside the output folder: " << entry->path();
    }
    EXPECT_TRUE(fs::exists(oOnDisk / "plain.txt"));

    // Removed by the names they were made with: Wine's wide listing of a name such as "C:"
    // does not lead back to it, so the temporary folder's own clean-up would circle there.
    for (auto path = written.rbegin(); path != written.rend(); ++path) {
        std::remove(path->c_str());
        for (std::size_t end = path->find_last_of("\\/"); end > o.size() - 1 && end != std::string::npos;
             end = path->find_last_of("\\/", end - 1))
            RemoveFolder(path->substr(0, end));
    }
}

} // namespace
} // namespace qba
