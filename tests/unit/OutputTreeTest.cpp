// The platform's output tree on a temporary folder: links already in the destination are never
// written through, the archive being read is never replaced, a discarded file is gone, and
// several threads may create files at once. Links are made with the platform's own calls
// (CreateSymbolicLinkW under Windows and Wine), and every case is checked outside the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/FileSystem.h"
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

class OutputTreeTest : public ::testing::Test {
protected:
    std::unique_ptr<OutputTree> Tree(std::optional<FileIdentity> archive = std::nullopt)
    {
        auto tree = files_->OpenOutputTree((out_ / "__game.qba").string() + "/", archive);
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
