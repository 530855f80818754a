// The real file system of this platform, on a temporary folder: large offsets and sizes through
// sparse files, short reads, replacing, refusals, devices, free space and path resolution.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <utility>
#include <vector>

#include "interfaces/FileSystem.h"
#include "tests/support/TempFolder.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include "platform/posix/PosixFileSystem.h"
#endif

namespace fs = std::filesystem;

namespace qba {
namespace {

constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

using Pieces = std::vector<std::pair<std::uint64_t, std::string>>;

// Writes each piece at its offset into a new file; the gaps stay holes where the file system
// keeps files sparse, so files of several GiB cost nothing.
void WriteSparse(const std::string& path, const Pieces& pieces)
{
#ifdef _WIN32
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    for (const auto& [offset, bytes] : pieces) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD put = 0;
        ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
        ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
        ASSERT_EQ(put, bytes.size());
    }
    CloseHandle(file);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : pieces)
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    close(fd);
#endif
}

#ifdef _WIN32
bool RunningUnderWine()
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}
#else
// Root writes files whatever their mode says; the immutable flag holds even for root.
bool SetImmutable(const std::string& path, bool on)
{
#ifdef __linux__
    const int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return done;
#else
    (void)path;
    (void)on;
    return false;
#endif
}
#endif

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileSystemTest : public ::testing::Test {
protected:
    // Creates `name` below the folder "o" of the temporary folder, through an output tree: the
    // only way the file system creates files for entries.
    CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file)
    {
        return files->OpenOutputTree(temp / "o" + "/", {})->Create(name, file);
    }

    test::TempFolder temp{"qba-fs-"};
    std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
};

TEST_F(FileSystemTest, ReadsAtOffsetsBeyondTwoAndFourGiB)
{
    const std::string path = temp / "big.qba";
    WriteSparse(path, {{0, "head"}, {k2GiB + 5, "past2G"}, {k4GiB + 7, "past4G"}});
    auto file = files->OpenForReading(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Size(), k4GiB + 7 + 6);

    const struct {
        std::uint64_t offset;
        std::string expected;
    } cases[] = {
        {0, std::string("head\0\0", 6)}, // a hole reads as zeros
        {k2GiB + 5, "past2G"},           {k2GiB + 4, std::string("\0past2", 6)},
        {k4GiB + 7, "past4G"},           {k4GiB + 10, "t4G"}, // short: the file ends after three bytes
    };
    for (const auto& c : cases) {
        std::string buffer(6, '#');
        const std::size_t got = file->ReadAt(c.offset, buffer.data(), buffer.size());
        EXPECT_EQ(buffer.substr(0, got), c.expected) << "at " << c.offset;
    }
    EXPECT_EQ(files->LookUpFileSize(path), k4GiB + 13) << "the size's high part counts too";
}

TEST_F(FileSystemTest, ShortReadsAtTheEnd)
{
    const std::string path = temp / "small.qba";
    WriteSparse(path, {{0, "0123456789"}});
    auto file = files->OpenForReading(path);
    ASSERT_TRUE(file);
    char buffer[16] = {};
    EXPECT_EQ(file->ReadAt(6, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(file->ReadAt(10, buffer, sizeof buffer), 0u);
    EXPECT_EQ(file->ReadAt(k4GiB, buffer, sizeof buffer), 0u);
    EXPECT_EQ(file->ReadAt(~std::uint64_t{0} - 2, buffer, sizeof buffer), 0u);
    EXPECT_EQ(file->ReadAt(3, buffer, 0), 0u);
}

TEST_F(FileSystemTest, MissingFilesAndFoldersAreNoArchives)
{
    EXPECT_FALSE(files->OpenForReading(temp / "missing.qba"));
    EXPECT_FALSE(files->LookUpFileSize(temp / "missing.qba"));
    WriteSparse(temp / "a.qba", {{0, "abc"}});
    EXPECT_FALSE(files->LookUpFileSize(temp / "*.qba")) << "a pattern names no one file";
    EXPECT_EQ(files->LookUpFileSize(temp.Path().string()), 0u) << "a folder's entry has no size";
    EXPECT_FALSE(files->OpenForReading(temp.Path().string())) << "a folder";
}

TEST_F(FileSystemTest, CreatesAndReplacesFiles)
{
    const std::string path = temp / "o/out.txt";
    for (const std::string text : {"first, longer content", "second"}) {
        std::unique_ptr<WritableFile> file;
        ASSERT_EQ(Create("out.txt", file), CreateOutcome::Created);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->Write(text.data(), text.size()), text.size());
        file.reset();
        EXPECT_EQ(ReadWhole(path), text) << "an existing file is emptied first";
    }
    std::unique_ptr<WritableFile> empty;
    ASSERT_EQ(Create("empty", empty), CreateOutcome::Created);
    empty.reset();
    EXPECT_EQ(files->LookUpFileSize(temp / "o/empty"), 0u);
}

TEST_F(FileSystemTest, WritesLargeBuffersWhole)
{
    std::string data(3 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    std::unique_ptr<WritableFile> file;
    ASSERT_EQ(Create("large", file), CreateOutcome::Created);
    EXPECT_EQ(file->Write(data.data(), data.size()), data.size());
    file.reset();
    EXPECT_EQ(ReadWhole(temp / "o/large"), data);
}

TEST_F(FileSystemTest, ReadOnlyFileIsNotReplaced)
{
    fs::create_directories(temp.Path() / "o");
    const std::string path = temp / "o/locked.txt";
    WriteSparse(path, {{0, "keep"}});
    std::unique_ptr<WritableFile> file;
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    const CreateOutcome outcome = Create("locked.txt", file);
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (outcome == CreateOutcome::Created && RunningUnderWine())
        GTEST_SKIP() << "Wine keeps the read-only attribute as the Unix mode, which root ignores";
#else
    if (geteuid() != 0)
        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    else if (!SetImmutable(path, true))
        GTEST_SKIP() << "root may write a read-only file, and this file system has no immutable flag";
    const CreateOutcome outcome = Create("locked.txt", file);
    SetImmutable(path, false);
#endif
    EXPECT_EQ(outcome, CreateOutcome::Failed);
    EXPECT_FALSE(file);
    EXPECT_EQ(ReadWhole(path), "keep");
}

TEST_F(FileSystemTest, FolderInTheWayOfAFileAndFileInTheWayOfAFolder)
{
    fs::create_directories(temp.Path() / "o" / "dir");
    WriteSparse(temp / "o/file", {{0, "file"}});
    std::unique_ptr<WritableFile> file;
    EXPECT_EQ(Create("dir", file), CreateOutcome::Failed);
    EXPECT_EQ(Create("dir/", file), CreateOutcome::Failed);
    EXPECT_EQ(Create("file/f", file), CreateOutcome::Failed);
    EXPECT_FALSE(file);
    EXPECT_TRUE(fs::is_directory(temp / "o/dir"));
    EXPECT_EQ(ReadWhole(temp / "o/file"), "file");
}

TEST_F(FileSystemTest, MakesTheFoldersOnTheWay)
{
    std::unique_ptr<WritableFile> file;
    EXPECT_EQ(Create("a/b/f", file), CreateOutcome::Created);
    EXPECT_EQ(Create("a\\c\\f", file), CreateOutcome::Created);
    EXPECT_TRUE(fs::is_directory(temp.Path() / "o" / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(temp.Path() / "o" / "a" / "c")) << "\"\\\" separates folders";
}

TEST_F(FileSystemTest, DevicesAreNotDiskFiles)
{
#ifdef _WIN32
    const std::vector<std::string> devices = {"NUL", temp / "NUL"};
    const std::string inTree = "NUL";
#else
    fs::create_directories(temp.Path() / "o");
    const std::string fifo = temp / "o/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // A FIFO without a reader must not make the open wait.
    const std::vector<std::string> devices = {"/dev/null", fifo};
    const std::string inTree = "fifo";
#endif
    std::unique_ptr<WritableFile> file;
    EXPECT_EQ(Create(inTree, file), CreateOutcome::NotDiskFile);
    EXPECT_FALSE(file);
    for (const std::string& device : devices)
        EXPECT_FALSE(files->OpenForReading(device)) << device;
}

// Where a destination's free space is measured, for the window and the command line alike: on
// Windows the root of the volume of its full path, on POSIX the nearest folder that exists.
TEST_F(FileSystemTest, FreeSpaceRootIsTheDriveRootOrTheNearestExistingFolder)
{
    const std::string folder = temp.Path().string();
    fs::create_directories(temp.Path() / "made");
#ifdef _WIN32
    const std::string drive = folder.substr(0, 3);
    const std::string currentDrive = fs::current_path().string().substr(0, 3);
    const std::pair<std::string, std::string> cases[] = {
        {folder + "\\made\\", drive},
        {folder + "\\not\\made\\yet\\", drive},
        {"Q:\\x\\", "Q:\\"},
        {"relative\\out\\", currentDrive},
        {"\\\\server\\share\\games\\out\\", "\\\\server\\share\\"}, // a share is a volume of its own
        {"\\\\server\\share", "\\\\server\\share\\"},
    };
#else
    const std::pair<std::string, std::string> cases[] = {
        {folder + "/made/", folder + "/made/"},
        {folder + "/made/not/made/yet/", folder + "/made/"},
        {folder + "/made\\not\\yet", folder + "/made/"},
        {"/", "/"},
        {"", "."},
        {"not-made-here/deeper/", "."},
    };
#endif
    for (const auto& [destination, root] : cases)
        EXPECT_EQ(files->FreeSpaceRoot(destination), root) << destination;
}

TEST_F(FileSystemTest, FreeSpaceOfTheTemporaryFolder)
{
    const std::string folder = temp.Path().string();
#ifdef _WIN32
    const std::string root = folder.substr(0, 3);
    // Wine answers for any folder; Windows wants the root.
    if (!RunningUnderWine()) {
        EXPECT_FALSE(files->QueryFreeSpace(folder)) << "not a root";
    }
#else
    const std::string root = folder; // any folder of the file system will do
    EXPECT_FALSE(files->QueryFreeSpace(temp / "missing"));
#endif
    const auto space = files->QueryFreeSpace(root);
    ASSERT_TRUE(space) << root;
    EXPECT_GT(space->sectorsPerCluster, 0u);
    EXPECT_GT(space->bytesPerSector, 0u);
    const std::uint64_t cluster = std::uint64_t{space->sectorsPerCluster} * space->bytesPerSector;
    const std::uint64_t reported = cluster * space->freeClusters;
    const std::uintmax_t available = fs::space(temp.Path()).available;
    // Others write to the same disk meanwhile; the figures must still agree closely.
    const std::uint64_t slack = std::max<std::uint64_t>(available / 100, std::uint64_t{64} << 20);
    EXPECT_LE(reported, available + slack);
    EXPECT_GE(reported + slack + cluster, std::min<std::uint64_t>(available, cluster * 0xFFFFFFFFull));
}

TEST_F(FileSystemTest, ResolvesPathsLexically)
{
#ifdef _WIN32
    const struct {
        std::string path, expected;
    } cases[] = {
        {"C:\\a\\b\\..\\c", "C:\\a\\c"},
        {"C:\\a\\.\\b\\", "C:\\a\\b\\"},
        {"C:/a/b/", "C:\\a\\b\\"},
        {"C:\\..\\x", "C:\\x"},
        {"C:\\Out\\__a.qba/TEXT\\MENU.TXT", "C:\\Out\\__a.qba\\TEXT\\MENU.TXT"},
        // Devices by the names' one list; other names are files even where the system's own
        // resolution takes them for devices (Wine: "CONOUT$.txt" as the console).
        {"C:\\Out\\COM1.txt", "\\\\.\\COM1"},
        {"C:\\Out\\CONOUT$", "\\\\.\\CONOUT$"},
        {"C:\\Out\\CONOUT$.txt", "C:\\Out\\CONOUT$.txt"},
        {"C:\\Out\\a\\conin$.log. ", "C:\\Out\\a\\conin$.log"},
        {"C:\\Out\\CLOCK$", "C:\\Out\\CLOCK$"},
    };
#else
    const std::string cwd = fs::current_path().string();
    const struct {
        std::string path, expected;
    } cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a//b/./c/", "/a/b/c/"},
        {"/a\\b\\..\\c", "/a/c"},
        {"/../x", "/x"},
        {"/..", "/"},
        {"/a/b/..", "/a"},
        {"x/y", cwd + "/x/y"},
        {"", cwd + "/"},
        {"/missing/never/made/", "/missing/never/made/"},
    };
#endif
    for (const auto& c : cases)
        EXPECT_EQ(files->ResolvePath(c.path), c.expected) << c.path;
}

TEST_F(FileSystemTest, NoLeadBytesInASingleBytePage)
{
    for (unsigned b = 0; b < 256; ++b)
        ASSERT_FALSE(files->IsLeadByte(static_cast<unsigned char>(b))) << b;
}

// What writing an archive needs: a folder listed as it is (a link is named, never followed),
// a new file that must not exist yet, flushed, renamed over the old one in one step.
TEST_F(FileSystemTest, ListsAFolderAsItIsAndReplacesAFileInOneStep)
{
    const std::string tree = temp / "tree";
    ASSERT_TRUE(fs::create_directories(temp.Path() / "tree" / "sub"));
    WriteSparse(temp / "tree/a.txt", {{0, "hello"}});
    std::map<std::string, std::pair<EntryKind, std::uint64_t>> expected{{"a.txt", {EntryKind::File, 5}},
                                                                        {"sub", {EntryKind::Folder, 0}}};
#ifndef _WIN32
    ASSERT_EQ(symlink("sub", (temp / "tree/link").c_str()), 0);
    ASSERT_EQ(mkfifo((temp / "tree/fifo").c_str(), 0600), 0);
    expected["link"] = {EntryKind::Link, 0};
    expected["fifo"] = {EntryKind::Other, 0};
    EXPECT_EQ(files->LookUpEntry(temp / "tree/link")->kind, EntryKind::Link);
#endif
    const auto listed = files->ListFolder(tree);
    ASSERT_TRUE(listed);
    std::map<std::string, std::pair<EntryKind, std::uint64_t>> got;
    for (const auto& entry : *listed)
        got[entry.name] = {entry.kind, entry.size};
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(files->ListFolder(temp / "missing"));
    const auto file = files->LookUpEntry(temp / "tree/a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, EntryKind::File);
    EXPECT_EQ(file->size, 5u);
    EXPECT_FALSE(files->LookUpEntry(temp / "tree/missing.txt"));

    WriteSparse(temp / "old.qba", {{0, "old"}});
    auto created = files->CreateNewFile(temp / "new.qba");
    ASSERT_TRUE(created);
    EXPECT_FALSE(files->CreateNewFile(temp / "new.qba")) << "the name exists now";
    EXPECT_FALSE(files->CreateNewFile(temp / "old.qba"));
    ASSERT_EQ(created->Write("new", 3), 3u);
    EXPECT_TRUE(created->Flush());
    created.reset();
    ASSERT_TRUE(files->RenameOver(temp / "new.qba", temp / "old.qba"));
    EXPECT_EQ(ReadWhole(temp / "old.qba"), "new");
    EXPECT_FALSE(files->LookUpEntry(temp / "new.qba"));
    EXPECT_TRUE(files->RemoveFile(temp / "old.qba"));
    EXPECT_FALSE(files->RemoveFile(temp / "old.qba"));
}

// A tree opened for reading is walked by the folders opened, never by a path again: what lies
// below is what the folder holds, a link in it is never followed (neither as a folder nor as a
// file), and each entry's identity is that of what opening it gives.
TEST_F(FileSystemTest, SourceFoldersReachOnlyWhatLiesBelowThem)
{
    if (!files->OpensSourceFolders())
        GTEST_SKIP() << "this file system reads trees by path";
    ASSERT_TRUE(fs::create_directories(temp.Path() / "top" / "sub"));
    ASSERT_TRUE(fs::create_directories(temp.Path() / "outside"));
    WriteSparse(temp / "top/sub/f.txt", {{0, "inside"}});
    WriteSparse(temp / "outside/f.txt", {{0, "OUTSIDE"}});
    const auto top = files->OpenSourceFolder(temp / "top");
    ASSERT_TRUE(top);
    EXPECT_FALSE(files->OpenSourceFolder(temp / "missing"));
    EXPECT_FALSE(top->OpenFolder("missing"));
    EXPECT_FALSE(top->OpenFile("sub")) << "a folder is not a file";

    auto listed = top->List();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "sub");
    EXPECT_EQ((*listed)[0].kind, EntryKind::Folder);
    const auto sub = top->OpenFolder("sub");
    ASSERT_TRUE(sub);
    if ((*listed)[0].identity && sub->Identity()) {
        EXPECT_EQ(*(*listed)[0].identity, *sub->Identity());
    }
    const auto inSub = sub->List();
    ASSERT_TRUE(inSub);
    ASSERT_EQ(inSub->size(), 1u);
    EXPECT_EQ((*inSub)[0].size, 6u);
    const auto file = sub->OpenFile("f.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Size(), 6u);
    if ((*inSub)[0].identity && file->Identity()) {
        EXPECT_EQ(*(*inSub)[0].identity, *file->Identity());
    }

#ifndef _WIN32
    // Swapped for links to the outside while open: the open folder still holds what it held,
    // and the links are refused by name.
    ASSERT_EQ(rename((temp / "top/sub").c_str(), (temp / "top/moved").c_str()), 0);
    ASSERT_EQ(symlink((temp / "outside").c_str(), (temp / "top/sub").c_str()), 0);
    ASSERT_EQ(symlink((temp / "outside/f.txt").c_str(), (temp / "top/link.txt").c_str()), 0);
    EXPECT_FALSE(top->OpenFolder("sub"));
    EXPECT_FALSE(top->OpenFile("link.txt"));
    EXPECT_FALSE(top->OpenFile("sub"));
    const auto again = sub->OpenFile("f.txt");
    ASSERT_TRUE(again);
    std::string bytes(6, '\0');
    EXPECT_EQ(again->ReadAt(0, bytes.data(), bytes.size()), 6u);
    EXPECT_EQ(bytes, "inside");
    listed = top->List();
    ASSERT_TRUE(listed);
    std::map<std::string, EntryKind> kinds;
    for (const auto& entry : *listed)
        kinds[entry.name] = entry.kind;
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{
                         {"link.txt", EntryKind::Link}, {"moved", EntryKind::Folder}, {"sub", EntryKind::Link}}));
#endif
}

#ifdef _WIN32
TEST_F(FileSystemTest, AnOpenArchiveCanBeReadButNotReplaced)
{
    fs::create_directories(temp.Path() / "o");
    const std::string path = temp / "o/open.qba";
    WriteSparse(path, {{0, "data"}});
    auto reading = files->OpenForReading(path);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(files->OpenForReading(path)) << "a second reader";
    std::unique_ptr<WritableFile> file;
    EXPECT_EQ(Create("open.qba", file), CreateOutcome::Failed);
    EXPECT_EQ(ReadWhole(path), "data");
}
#else
TEST_F(FileSystemTest, BackslashesBecomeFolderSeparators)
{
    fs::create_directories(temp.Path() / "TEXT");
    std::unique_ptr<WritableFile> file;
    ASSERT_EQ(files->OpenOutputTree(temp / "", {})->Create("TEXT\\MENU.TXT", file), CreateOutcome::Created);
    file->Write("menu", 4);
    file.reset();
    EXPECT_EQ(ReadWhole((temp.Path() / "TEXT" / "MENU.TXT").string()), "menu");
    EXPECT_EQ(files->LookUpFileSize(temp / "TEXT\\MENU.TXT"), 4u);
    EXPECT_TRUE(files->OpenForReading(temp / "TEXT\\MENU.TXT"));
}

TEST(PosixFileSystem, LeadBytesOfDoubleBytePages)
{
    const struct {
        unsigned codePage;
        unsigned char byte;
        bool lead;
    } cases[] = {
        {932, 0x81, true}, {932, 0x9F, true}, {932, 0xA0, false},  {932, 0xDF, false},
        {932, 0xE0, true}, {932, 0xFC, true}, {932, 0xFD, false},  {932, 0x5C, false},
        {936, 0x81, true}, {936, 0xFE, true}, {936, 0x80, false},  {936, 0xFF, false},
        {949, 0xB0, true}, {950, 0xA4, true}, {1252, 0x81, false}, {1252, 0xE0, false},
    };
    for (const auto& c : cases) {
        const auto files = MakePosixFileSystem(LeadBytesOfCodePage(c.codePage));
        EXPECT_EQ(files->IsLeadByte(c.byte), c.lead) << c.codePage << " " << int{c.byte};
    }
}
#endif

} // namespace
} // namespace qba
