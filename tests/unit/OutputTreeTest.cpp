// The output trees' rules, one table run against the in-memory tree of the tests and the
// platform's tree on a temporary folder alike: links, devices, the archive itself, "..", what is
// already at a name under each OnExisting rule. Then the platform's tree alone: hard links, a
// discarded file, several threads at once. Links are made with the platform's own calls
// (CreateSymbolicLinkW under Windows and Wine), and every case is checked outside the tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/FileSystem.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/TempFolder.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qba {
namespace {

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

enum class Link { Symbolic, Hard };

// Makes `at` lead to `target`; false where the platform cannot make it here.
bool MakeLink(const fs::path& target, const fs::path& at, Link kind, bool folder)
{
#ifdef _WIN32
    if (kind == Link::Hard)
        return CreateHardLinkW(at.wstring().c_str(), target.wstring().c_str(), nullptr) != FALSE;
    // Looked up by name: the headers of an XP target do not declare it.
    using CreateLink = BOOLEAN(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
    const auto create = reinterpret_cast<CreateLink>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateSymbolicLinkW")));
    constexpr DWORD kDirectory = 0x1;    // SYMBOLIC_LINK_FLAG_DIRECTORY
    constexpr DWORD kUnprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!create)
        return false;
    const DWORD flags = folder ? kDirectory : 0;
    if (!create(at.wstring().c_str(), target.wstring().c_str(), flags | kUnprivileged) &&
        !create(at.wstring().c_str(), target.wstring().c_str(), flags))
        return false;
    // Wine 8 reports success and makes nothing; the folder entry shows whether a link is there,
    // dangling or not.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(at.wstring().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
#else
    (void)folder;
    return kind == Link::Hard ? link(target.c_str(), at.c_str()) == 0
                              : symlink(target.c_str(), at.c_str()) == 0;
#endif
}

// A plain file of its own: no link, one name.
bool IsPlainFile(const fs::path& path)
{
    std::error_code error;
    return !fs::is_symlink(path, error) && fs::is_regular_file(path, error) &&
           fs::hard_link_count(path, error) == 1;
}

// One place for a tree and what lies around it: the output folder's parent "out" and a folder
// "victim" beside it that no case may touch. Paths are relative to the place, with "/".
class Place {
public:
    virtual ~Place() = default;
    virtual FileSystem& Files() = 0;
    virtual std::string Folder(const std::string& relative) = 0; // for OpenOutputTree
    virtual void PutFile(const std::string& relative, const std::string& bytes) = 0;
    virtual void PutFolder(const std::string& relative) = 0;
    // A link at `relative` to victim/target.txt (or to victim/ itself); false: none here.
    virtual bool PutLink(const std::string& relative, bool toFolder) = 0;
    // A device or FIFO in `folder`; its name, or nothing where none can be made here.
    virtual std::optional<std::string> PutDevice(const std::string& folder) = 0;
    virtual std::optional<std::string> Read(const std::string& relative) = 0;
    virtual bool IsFolder(const std::string& relative) = 0;
    virtual bool IsLink(const std::string& relative) = 0;
    virtual bool Exists(const std::string& relative) = 0;
    // Opens victim/archive.qba, a file whose time is a day before everything else or a day after.
    virtual std::unique_ptr<ReadableFile> Archive(const std::string& relative, bool older) = 0;
};

class MemoryPlace : public Place {
public:
    MemoryPlace() { memory_.SetNow(kNow); }
    FileSystem& Files() override { return memory_; }
    std::string Folder(const std::string& relative) override { return Path(relative) + "/"; }
    void PutFile(const std::string& relative, const std::string& bytes) override
    {
        memory_.AddFile(Path(relative), bytes);
        memory_.SetModifiedTime(Path(relative), kNow);
    }
    void PutFolder(const std::string& relative) override { memory_.AddFolder(Path(relative)); }
    bool PutLink(const std::string& relative, bool) override
    {
        memory_.AddLink(Path(relative));
        memory_.SetModifiedTime(Path(relative), kNow);
        return true;
    }
    std::optional<std::string> PutDevice(const std::string&) override
    {
        memory_.AddDeviceName("NUL");
        return "NUL";
    }
    std::optional<std::string> Read(const std::string& relative) override
    {
        return memory_.Contents(Path(relative));
    }
    bool IsFolder(const std::string& relative) override { return memory_.HasFolder(Path(relative)); }
    bool IsLink(const std::string& relative) override { return memory_.HasLink(Path(relative)); }
    bool Exists(const std::string& relative) override
    {
        return IsFolder(relative) || IsLink(relative) || memory_.HasFile(Path(relative));
    }
    std::unique_ptr<ReadableFile> Archive(const std::string& relative, bool older) override
    {
        memory_.SetModifiedTime(Path(relative), older ? kNow - kDay : kNow + kDay);
        return memory_.OpenForReading(Path(relative));
    }

private:
    static constexpr std::int64_t kNow = 1'000'000;
    static constexpr std::int64_t kDay = 86'400;
    static std::string Path(const std::string& relative) { return "C:/place/" + relative; }
    test::MemoryFileSystem memory_;
};

class DiskPlace : public Place {
public:
    FileSystem& Files() override { return *files_; }
    std::string Folder(const std::string& relative) override
    {
        return (temp_.Path() / relative).string() + "/";
    }
    void PutFile(const std::string& relative, const std::string& bytes) override
    {
        fs::create_directories((temp_.Path() / relative).parent_path());
        Put(temp_.Path() / relative, bytes);
    }
    void PutFolder(const std::string& relative) override { fs::create_directories(temp_.Path() / relative); }
    bool PutLink(const std::string& relative, bool toFolder) override
    {
        fs::create_directories((temp_.Path() / relative).parent_path());
        const fs::path target = toFolder ? temp_.Path() / "victim" : temp_.Path() / "victim" / "target.txt";
        return MakeLink(target, temp_.Path() / relative, Link::Symbolic, toFolder);
    }
    std::optional<std::string> PutDevice(const std::string& folder) override
    {
        fs::create_directories(temp_.Path() / folder);
#ifdef _WIN32
        return "NUL";
#else
        if (mkfifo((temp_.Path() / folder / "fifo").c_str(), 0666) != 0)
            return std::nullopt;
        return "fifo";
#endif
    }
    std::optional<std::string> Read(const std::string& relative) override
    {
        if (!fs::is_regular_file(temp_.Path() / relative))
            return std::nullopt;
        return Slurp(temp_.Path() / relative);
    }
    bool IsFolder(const std::string& relative) override
    {
        std::error_code error;
        return !fs::is_symlink(temp_.Path() / relative, error) &&
               fs::is_directory(temp_.Path() / relative, error);
    }
    bool IsLink(const std::string& relative) override
    {
        std::error_code error;
        return fs::is_symlink(temp_.Path() / relative, error);
    }
    bool Exists(const std::string& relative) override
    {
        std::error_code error;
        return fs::exists(fs::symlink_status(temp_.Path() / relative, error));
    }
    std::unique_ptr<ReadableFile> Archive(const std::string& relative, bool older) override
    {
        const fs::path path = temp_.Path() / relative;
        fs::last_write_time(path, fs::file_time_type::clock::now() + (older ? -24h : 24h));
        return files_->OpenForReading(path.string());
    }

private:
    test::TempFolder temp_{"qba-trees-"};
    std::unique_ptr<FileSystem> files_ = MakePlatformFileSystem();
};

enum class Before {
    Nothing,
    File,
    Folder,
    LinkToFile,
    LinkToFolderOnTheWay,
    LinkAsOutputFolder,
    Device,
    Archive
};

TEST(OutputTrees, EveryTreeKeepsTheSameRules)
{
    const std::string archiveAt = "out/__game.qba/game.qba";
    struct Case {
        const char* what;
        Before before;
        const char* name; // below out/__game.qba/
        OnExisting existing;
        bool archiveOlder; // the archive's time: a day before what is on disk, or a day after
        CreateOutcome expected;
        const char* left; // what out/__game.qba/<name> holds afterwards; null: as the setup left it
    };
    const auto K = OnExisting::KeepOld;
    const auto N = OnExisting::KeepNewer;
    const auto R = OnExisting::Replace;
    const Case cases[] = {
        {"fresh name", Before::Nothing, "d/e/a.txt", R, true, CreateOutcome::Created, "new"},
        {"fresh name, keep old", Before::Nothing, "a.txt", K, true, CreateOutcome::Created, "new"},
        {"file replaced", Before::File, "a.txt", R, true, CreateOutcome::Created, "new"},
        {"file kept by keep old", Before::File, "a.txt", K, true, CreateOutcome::Kept, "old"},
        {"file newer than the archive kept", Before::File, "a.txt", N, true, CreateOutcome::Kept, "old"},
        {"file older than the archive replaced", Before::File, "a.txt", N, false, CreateOutcome::Created,
         "new"},
        {"folder at the name", Before::Folder, "a.txt", R, true, CreateOutcome::Failed, nullptr},
        {"folder at the name, keep old", Before::Folder, "a.txt", K, true, CreateOutcome::Failed, nullptr},
        {"folder at the name, keep newer", Before::Folder, "a.txt", N, true, CreateOutcome::Failed, nullptr},
        {"link at the name replaced", Before::LinkToFile, "a.txt", R, true, CreateOutcome::Created, "new"},
        {"link at the name kept by keep old", Before::LinkToFile, "a.txt", K, true, CreateOutcome::Kept,
         nullptr},
        {"link newer than the archive kept", Before::LinkToFile, "a.txt", N, true, CreateOutcome::Kept,
         nullptr},
        {"link older than the archive replaced", Before::LinkToFile, "a.txt", N, false,
         CreateOutcome::Created, "new"},
        {"link on the way", Before::LinkToFolderOnTheWay, "sub/a.txt", R, true, CreateOutcome::LinkInTheWay,
         nullptr},
        {"link on the way, keep old", Before::LinkToFolderOnTheWay, "sub/a.txt", K, true,
         CreateOutcome::LinkInTheWay, nullptr},
        {"link on the way, keep newer", Before::LinkToFolderOnTheWay, "sub/a.txt", N, true,
         CreateOutcome::LinkInTheWay, nullptr},
        {"output folder a link, keep old", Before::LinkAsOutputFolder, "a.txt", K, true,
         CreateOutcome::LinkInTheWay, nullptr},
        {"device", Before::Device, "", R, true, CreateOutcome::NotDiskFile, nullptr},
        {"the archive itself", Before::Archive, "game.qba", R, true, CreateOutcome::IsTheArchive, "archive"},
        {"the archive itself, keep old", Before::Archive, "game.qba", K, true, CreateOutcome::Kept,
         "archive"},
        {"the archive itself, keep newer", Before::Archive, "game.qba", N, true, CreateOutcome::IsTheArchive,
         "archive"},
        {"walks up", Before::Nothing, "../up.txt", R, true, CreateOutcome::Failed, nullptr},
        {"walks up inside", Before::Nothing, "a\\..\\..\\up.txt", K, true, CreateOutcome::Failed, nullptr},
    };
    for (const bool memory : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(memory ? "memory: " : "disk: ") + c.what);
            std::unique_ptr<Place> place;
            if (memory)
                place = std::make_unique<MemoryPlace>();
            else
                place = std::make_unique<DiskPlace>();
            place->PutFile("victim/target.txt", "precious");
            place->PutFile("victim/archive.qba", "elsewhere");
            place->PutFolder("out");
            std::string name = c.name;
            const std::string at = "out/__game.qba/" + name;
            bool made = true;
            switch (c.before) {
            case Before::Nothing:
                break;
            case Before::File:
                place->PutFile(at, "old");
                break;
            case Before::Folder:
                place->PutFolder(at);
                break;
            case Before::LinkToFile:
                made = place->PutLink(at, false);
                break;
            case Before::LinkToFolderOnTheWay:
                made = place->PutLink("out/__game.qba/sub", true);
                break;
            case Before::LinkAsOutputFolder:
                made = place->PutLink("out/__game.qba", true);
                break;
            case Before::Device:
                if (const auto device = place->PutDevice("out/__game.qba"))
                    name = *device;
                else
                    made = false;
                break;
            case Before::Archive:
                place->PutFile(archiveAt, "archive");
                break;
            }
            if (!made)
                continue; // Wine 8 makes no symbolic links; the command tests show those there
            const auto archive = place->Archive(
                c.before == Before::Archive ? archiveAt : "victim/archive.qba", c.archiveOlder);
            ASSERT_TRUE(archive);
            OutputTreeRules rules;
            rules.archive = archive->Identity();
            rules.existing = c.existing;
            rules.archiveTime = archive->ModifiedTime();
            const auto tree = place->Files().OpenOutputTree(place->Folder("out/__game.qba"), rules);
            std::unique_ptr<WritableFile> file;
            const CreateOutcome outcome = tree->Create(name, file);
            EXPECT_EQ(outcome, c.expected);
            EXPECT_EQ(outcome == CreateOutcome::Created, file != nullptr);
            if (file) {
                EXPECT_EQ(file->Write("new", 3), 3u);
            }
            file.reset();

            if (c.left) {
                EXPECT_EQ(place->Read("out/__game.qba/" + name), c.left);
            }
            if (c.before == Before::Folder) {
                EXPECT_TRUE(place->IsFolder(at));
            }
            if (c.before == Before::LinkToFile && c.expected == CreateOutcome::Kept) {
                EXPECT_TRUE(place->IsLink(at));
            }
            if (c.before == Before::LinkToFile && c.expected == CreateOutcome::Created) {
                EXPECT_FALSE(place->IsLink(at));
            }
            EXPECT_EQ(place->Read("victim/target.txt"), "precious");
            EXPECT_FALSE(place->Exists("victim/a.txt"));
            EXPECT_FALSE(place->Exists("out/up.txt"));
            EXPECT_FALSE(place->Exists("up.txt"));
        }
    }
}

class OutputTreeTest : public ::testing::Test {
protected:
    std::unique_ptr<OutputTree> Tree(std::optional<FileIdentity> archive = std::nullopt)
    {
        OutputTreeRules rules;
        rules.archive = archive;
        auto tree = files_->OpenOutputTree((out_ / "__game.qba").string() + "/", rules);
        EXPECT_TRUE(tree) << "the platform's file system has an output tree";
        return tree;
    }

    CreateOutcome Write(OutputTree& tree, const std::string& name, const std::string& bytes)
    {
        std::unique_ptr<WritableFile> file;
        const CreateOutcome outcome = tree.Create(name, file);
        if (outcome == CreateOutcome::Created) {
            EXPECT_EQ(file->Write(bytes.data(), bytes.size()), bytes.size());
        }
        return outcome;
    }

    test::TempFolder temp_{"qba-tree-"};
    fs::path out_ = temp_.Path() / "out";
    fs::path victim_ = temp_.Path() / "victim";
    std::unique_ptr<FileSystem> files_ = MakePlatformFileSystem();
};

TEST_F(OutputTreeTest, LinksInTheWayAreNotFollowed)
{
    struct Case {
        const char* what;
        const char* name;   // the entry's name below the output folder
        const char* link;   // below out/, made a link
        const char* target; // below victim/; empty: victim/ itself
        Link kind;
        CreateOutcome expected;
    };
    const Case cases[] = {
        {"per-archive folder", "a.txt", "__game.qba", "", Link::Symbolic, CreateOutcome::LinkInTheWay},
        {"inner folder", "sub\\a.txt", "__game.qba/sub", "", Link::Symbolic, CreateOutcome::LinkInTheWay},
        {"final name, symbolic link", "a.txt", "__game.qba/a.txt", "target.txt", Link::Symbolic,
         CreateOutcome::Created},
        {"final name, dangling link", "a.txt", "__game.qba/a.txt", "missing.txt", Link::Symbolic,
         CreateOutcome::Created},
        {"final name, hard link", "a.txt", "__game.qba/a.txt", "target.txt", Link::Hard,
         CreateOutcome::Created},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        fs::remove_all(victim_);
        fs::create_directories(victim_);
        Put(victim_ / "target.txt", "precious");
        fs::create_directories((out_ / c.link).parent_path());
        const bool folder = std::string(c.target).empty();
        if (!MakeLink(victim_ / c.target, out_ / c.link, c.kind, folder)) {
            // Wine 8 makes no symbolic links; the command's own tests show the folder cases
            // there with links made by the host.
#ifdef _WIN32
            continue;
#else
            ADD_FAILURE() << "cannot make the link here";
            continue;
#endif
        }
        auto tree = Tree();
        ASSERT_TRUE(tree);
        EXPECT_EQ(Write(*tree, c.name, "new data"), c.expected);

        EXPECT_EQ(Slurp(victim_ / "target.txt"), "precious");
        EXPECT_FALSE(fs::exists(victim_ / "a.txt"));
        EXPECT_FALSE(fs::exists(victim_ / "missing.txt"));
        if (c.expected == CreateOutcome::Created) {
            EXPECT_TRUE(IsPlainFile(out_ / c.link));
            EXPECT_EQ(Slurp(out_ / c.link), "new data");
        }
    }
}

TEST_F(OutputTreeTest, NeverWalksUpOutOfItsFolder)
{
    auto tree = Tree();
    ASSERT_TRUE(tree);
    for (const char* name : {"../up.txt", "a/../../up.txt", "a\\..\\..\\up.txt", ".."}) {
        std::unique_ptr<WritableFile> file;
        EXPECT_NE(tree->Create(name, file), CreateOutcome::Created) << name;
    }
    EXPECT_FALSE(fs::exists(out_ / "up.txt"));
    EXPECT_FALSE(fs::exists(temp_.Path() / "up.txt"));
}

TEST_F(OutputTreeTest, TheArchiveBeingReadIsLeftAsItIs)
{
    fs::create_directories(out_ / "__game.qba");
    const fs::path archivePath = out_ / "__game.qba" / "game.qba";
    Put(archivePath, "archive bytes");
    const auto archive = files_->OpenForReading(archivePath.string());
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->Identity());

    auto tree = Tree(archive->Identity());
    ASSERT_TRUE(tree);
    EXPECT_EQ(Write(*tree, "game.qba", "overwrite"), CreateOutcome::IsTheArchive);
    EXPECT_EQ(Slurp(archivePath), "archive bytes");
    EXPECT_EQ(Write(*tree, "other.txt", "fine"), CreateOutcome::Created);
}

TEST_F(OutputTreeTest, DiscardDeletesOnlyTheFileItMade)
{
    auto tree = Tree();
    ASSERT_TRUE(tree);
    std::unique_ptr<WritableFile> file;
    ASSERT_EQ(tree->Create("dir/part.bin", file), CreateOutcome::Created);
    file->Write("half", 4);
    EXPECT_TRUE(file->Discard());
    EXPECT_FALSE(fs::exists(out_ / "__game.qba/dir/part.bin"));
    EXPECT_TRUE(fs::is_directory(out_ / "__game.qba/dir"));

#ifndef _WIN32
    // Another file has taken the name since (Windows refuses to delete a file open for writing,
    // so this can happen on POSIX only): it stays.
    ASSERT_EQ(tree->Create("dir/again.bin", file), CreateOutcome::Created);
    fs::remove(out_ / "__game.qba/dir/again.bin");
    Put(out_ / "__game.qba/dir/again.bin", "someone else's");
    EXPECT_FALSE(file->Discard());
    EXPECT_EQ(Slurp(out_ / "__game.qba/dir/again.bin"), "someone else's");
#endif
}

// Thread t's file i: every thread walks the same folders, in another order.
std::string ThreadFileName(int t, int i)
{
    std::string name = "d";
    name += std::to_string((i + t) % 7);
    name += "/e";
    name += std::to_string(i % 3);
    name += "/f";
    name += std::to_string(t);
    name += "_";
    name += std::to_string(i);
    return name;
}

TEST_F(OutputTreeTest, ThreadsCreateFilesAtOnce)
{
    auto tree = Tree();
    ASSERT_TRUE(tree);
    constexpr int kThreads = 8;
    constexpr int kFiles = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = ThreadFileName(t, i);
                std::unique_ptr<WritableFile> file;
                if (tree->Create(name, file) != CreateOutcome::Created) {
                    ADD_FAILURE() << name;
                    continue;
                }
                file->Write(name.data(), name.size());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = ThreadFileName(t, i);
            ASSERT_EQ(Slurp(out_ / "__game.qba" / name), name);
        }
    }
}

} // namespace
} // namespace qba
