// qba mount through the real binary on real mounts: the mounted tree is the tree qba extract
// writes, reads give the archive's bytes from any number of threads, nothing can be written, and
// the signals and errors leave no mount behind. A machine that cannot mount (no /dev/fuse, no
// fusermount3, a build without libfuse, mounting not permitted) skips these tests and says why.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "tests/cli/QbaProcess.h"
#include "tests/fixtures/FixtureSet.h"

extern char** environ;

namespace qba::test {

namespace {

// Whether `path` is a mount point now, as /proc/self/mountinfo lists them (its fifth field).
bool IsMounted(const fs::path& path)
{
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = fs::absolute(path).lexically_normal().string();
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {}
        // Spaces, tabs, newlines and backslashes are written as octal escapes ("\040").
        std::string path;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                path += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += field[i];
            }
        }
        if (path == wanted)
            return true;
    }
    return false;
}

// The options that /proc/self/mountinfo lists for a mount point ("ro,user_id=0,..."), or "".
std::string SuperOptions(const fs::path& path)
{
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = " " + fs::absolute(path).lexically_normal().string() + " ";
    for (std::string line; std::getline(in, line);) {
        const std::size_t dash = line.find(" - ");
        if (line.find(wanted) == std::string::npos || dash == std::string::npos)
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source, options;
        rest >> type >> source >> options;
        return options;
    }
    return "";
}

// Runs a program quietly; its exit status.
int RunQuietly(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int wait = 0;
    waitpid(pid, &wait, 0);
    return StatusOf(wait);
}

void Unmount(const fs::path& mountPoint)
{
    // Asked even when the mount is not seen, so that no mount is left behind by a fault here.
    RunQuietly({"fusermount3", "-u", mountPoint.string()});
    for (int i = 0; i < 50 && IsMounted(mountPoint); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RunQuietly({"fusermount3", "-u", mountPoint.string()});
    }
    if (IsMounted(mountPoint))
        RunQuietly({"fusermount3", "-u", "-z", mountPoint.string()});
}

// The background server of the mount that `qba mount ARCHIVE MOUNTPOINT` started, or -1.
pid_t ServerOf(const std::string& archive, const std::string& mountPoint)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::vector<std::string> args;
        std::string text;
        try {
            text = ReadAll(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue; // the process ended while the folder was listed
        }
        std::istringstream cmdline(text);
        for (std::string arg; std::getline(cmdline, arg, '\0');)
            args.push_back(arg);
        if (args.size() == 4 && args[1] == "mount" && args[2] == archive && args[3] == mountPoint)
            return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

// Whether a process has ended (a zombie that nobody reaps has ended too).
bool Ended(pid_t pid)
{
    std::istringstream stat(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
    std::string number, name, state;
    // The name, in parentheses, holds no space here ("(qba)").
    return !(stat >> number >> name >> state) || state == "Z";
}

// What a tree holds: each path below the root, its kind ('d', 'f' or 'o'), and a file's bytes.
using Snapshot = std::map<std::string, std::pair<char, std::string>>;

Snapshot Take(const fs::path& root)
{
    Snapshot tree;
    if (!fs::exists(root))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).generic_string();
        const auto status = entry.symlink_status();
        if (fs::is_directory(status))
            tree[path] = {'d', {}};
        else if (fs::is_regular_file(status))
            tree[path] = {'f', ReadAll(entry.path())};
        else
            tree[path] = {'o', {}};
    }
    return tree;
}

// The differences, one line each, for a readable failure.
std::vector<std::string> Differences(const Snapshot& extracted, const Snapshot& mounted)
{
    std::vector<std::string> lines;
    for (const auto& [path, what] : extracted) {
        const auto found = mounted.find(path);
        if (found == mounted.end())
            lines.push_back("not mounted: " + path);
        else if (found->second.first != what.first)
            lines.push_back("another kind: " + path);
        else if (found->second.second != what.second)
            lines.push_back("other bytes: " + path + " (" + std::to_string(what.second.size()) +
                            " extracted, " + std::to_string(found->second.second.size()) + " mounted)");
    }
    for (const auto& [path, what] : mounted)
        if (extracted.count(path) == 0)
            lines.push_back("only mounted: " + path);
    return lines;
}

// The messages about entries, with the folder they name (the extraction's or the mount's)
// written as "<>/", less the count that ends an extraction with failures.
std::vector<std::string> EntryMessages(const std::string& err, const std::string& folder)
{
    std::vector<std::string> lines;
    for (std::string line : Lines(err)) {
        if (line.find("files could not be extracted") != std::string::npos)
            continue;
        for (std::size_t at; (at = line.find(folder)) != std::string::npos;)
            line.replace(at, folder.size(), "<>/");
        lines.push_back(line);
    }
    return lines;
}

// An archive of random names and records: both separators, mixed case, duplicates, "..", ".",
// names extraction refuses or cannot convert, empty entries, shared ranges, data past the end,
// names without a record and records without a name.
std::string RandomArchive(unsigned seed)
{
    std::mt19937 random(seed);
    const std::vector<std::string> parts{"a",
                                         "A",
                                         "b",
                                         "B",
                                         "dir",
                                         "Dir",
                                         "x.txt",
                                         "X.TXT",
                                         "..",
                                         ".",
                                         "...",
                                         "",
                                         "\xE9t\xE9",
                                         "\x81",
                                         "CON",
                                         "a b",
                                         std::string(300, 'L')};
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    ArchiveBuilder builder;
    std::vector<std::string> names;
    const std::size_t count = 5 + pick(40);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        if (!names.empty() && pick(5) == 0) {
            name = names[pick(names.size())]; // a duplicate, or a case variant of one
            if (pick(2) == 0)
                for (char& c : name)
                    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        } else {
            if (pick(10) == 0)
                name += pick(2) ? "/" : "\\";
            const std::size_t depth = 1 + pick(3);
            for (std::size_t d = 0; d < depth; ++d) {
                if (d > 0)
                    name += pick(2) ? "/" : "\\";
                name += parts[pick(parts.size())];
            }
            if (pick(12) == 0)
                name += "/";
        }
        names.push_back(name);
        builder.Name(name);
    }
    for (std::size_t i = 0; i < count; ++i)
        builder.Raw({0, 0, 0, 0, static_cast<std::uint32_t>(pick(12) == 0 ? count + pick(3) : pick(count))});
    std::string blob(1 + pick(200000), '\0');
    for (char& c : blob)
        c = static_cast<char>(random());
    const std::size_t start = builder.TablesEnd();
    for (std::size_t i = 0; i < count; ++i) {
        RawRecord& record = builder.Fields(i);
        switch (pick(6)) {
        case 0: // empty
            record.offset = static_cast<std::uint32_t>(start);
            break;
        case 1: // past the end, wholly or in part
            record.offset = static_cast<std::uint32_t>(start + blob.size() -
                                                       pick(std::min<std::size_t>(blob.size(), 100)));
            record.size = static_cast<std::uint32_t>(1 + pick(5000));
            break;
        case 2: // the same range as the one before
            if (i > 0) {
                record.offset = builder.Fields(i - 1).offset;
                record.size = builder.Fields(i - 1).size;
                break;
            }
            [[fallthrough]];
        default: {
            const std::size_t from = pick(blob.size());
            record.offset = static_cast<std::uint32_t>(start + from);
            record.size = static_cast<std::uint32_t>(pick(blob.size() - from + 1));
        }
        }
    }
    builder.Place(start, blob);
    return builder.Bytes();
}

class Mount : public QbaCommand {
protected:
    void TearDown() override
    {
        for (const auto& mountPoint : mountPoints_)
            Unmount(mountPoint);
    }

    // Why nothing can be mounted here, or nothing: found once, by mounting a small archive.
    static std::optional<std::string> CannotMount(const Mount& test)
    {
        static std::optional<std::optional<std::string>> reason;
        if (reason)
            return *reason;
        reason.emplace();
        if (access("/dev/fuse", F_OK) != 0) {
            *reason = "this machine has no /dev/fuse";
            return *reason;
        }
        ArchiveBuilder builder;
        builder.File("a", "x");
        const std::string archive = test.Archive("probe.qba", builder.Bytes());
        const fs::path mountPoint = test.Temp() / "probe";
        fs::create_directories(mountPoint);
        const Result result = test.Run({"mount", archive, mountPoint.string()});
        Unmount(mountPoint);
        // Only what the machine lacks skips; any other failure is the test's to show.
        for (const char* lack : {"no FUSE support", "fusermount3': not found", "Operation not permitted",
                                 "Permission denied", "/dev/fuse"})
            if (result.status != 0 && result.err.find(lack) != std::string::npos)
                *reason = "cannot mount here: " + result.err;
        return *reason;
    }

    // Mounts the archive on a fresh folder below the temporary one (unmounted at the end).
    Result MountOn(const std::string& archive, const fs::path& mountPoint,
                   std::vector<std::string> options = {})
    {
        fs::create_directories(mountPoint);
        mountPoints_.push_back(mountPoint);
        std::vector<std::string> args{"mount"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(archive);
        args.push_back(mountPoint.string());
        return Run(args);
    }

    // Mounts and extracts the archive with the same options; the two trees and the messages
    // about entries must agree.
    void ExpectMountedAsExtracted(const std::string& name, const std::string& bytes,
                                  const std::vector<std::string>& options = {})
    {
        SCOPED_TRACE(name);
        const std::string archive = Archive("archives/" + name, bytes);
        const fs::path out = Temp() / ("out-" + name);
        std::vector<std::string> extract{"extract", "-o", out.string()};
        extract.insert(extract.end(), options.begin(), options.end());
        extract.push_back(archive);
        const Result extracted = Run(extract);
        const fs::path mountPoint = Temp() / ("mnt-" + name);
        const Result mounted = MountOn(archive, mountPoint, options);
        if (extracted.err.find("not a supported QBA archive") != std::string::npos) {
            EXPECT_EQ(mounted.status, 1);
            EXPECT_FALSE(IsMounted(mountPoint));
            return;
        }
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        ASSERT_TRUE(IsMounted(mountPoint));
        EXPECT_EQ(Differences(Take(out / ("__" + name)), Take(mountPoint)), std::vector<std::string>{});
        EXPECT_EQ(EntryMessages(mounted.err, mountPoint.string() + "/"),
                  EntryMessages(extracted.err, (out / ("__" + name)).string() + "/"));
        // The root holds the entries: qba diff (which selects nothing) finds the mount as it finds
        // extraction's folder, and equal to the archive: what extraction writes no file for is
        // said, not a difference.
        if (!options.empty()) {
            Unmount(mountPoint);
            return;
        }
        const Result diffMounted = Run({"diff", archive, mountPoint.string()});
        EXPECT_EQ(diffMounted.status, 0) << diffMounted.out << diffMounted.err;
        if (fs::exists(out / ("__" + name))) {
            const Result diffExtracted = Run({"diff", archive, (out / ("__" + name)).string()});
            EXPECT_EQ(diffMounted.status, diffExtracted.status);
            EXPECT_EQ(diffMounted.out, diffExtracted.out);
        }
        Unmount(mountPoint);
    }

    std::vector<fs::path> mountPoints_;
};

#define SKIP_UNLESS_MOUNTING_WORKS()                                                                         \
    SKIP_ON_WINDOWS_EXE("qba.exe has no mount");                                                             \
    if (const auto why = CannotMount(*this))                                                                 \
    GTEST_SKIP() << *why

} // namespace

TEST_F(Mount, FixturesMountAsTheyExtract)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    for (const auto& fixture : StandardFixtures())
        ExpectMountedAsExtracted(fixture.expect.archive, fixture.bytes);
}

TEST_F(Mount, RandomArchivesMountAsTheyExtract)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    for (unsigned seed = 1; seed <= 25; ++seed)
        ExpectMountedAsExtracted("random" + std::to_string(seed) + ".qba", RandomArchive(seed));
}

// A file and a folder of one name in both orders, names that differ only in case, the selection
// and the code page: the same as extract with the same options.
TEST_F(Mount, ConflictsSelectionAndCodePageAsExtract)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder fileFirst;
    fileFirst.File("a", "file");
    fileFirst.File("a\\b", "below");
    fileFirst.File("c/d", "below");
    fileFirst.File("c", "file");
    fileFirst.File("Name", "1");
    fileFirst.File("NAME", "2");
    fileFirst.File("name", "3");
    fileFirst.File("Name", "4");
    fileFirst.File("caf\xE9\\\x9C.txt", "cp1252 or 437");
    ExpectMountedAsExtracted("conflicts.qba", fileFirst.Bytes());
    const struct {
        std::string name;
        std::vector<std::string> options;
    } cases[] = {
        {"include.qba", {"--include", "c/*"}},
        {"exclude.qba", {"--exclude", "name"}},
        {"codepage.qba", {"--codepage", "437"}},
    };
    for (const auto& with : cases)
        ExpectMountedAsExtracted(with.name, fileFirst.Bytes(), with.options);
}

// Both mounts show editable modes (0644, 0755), or what -o umask=, fmask=, dmask= leave; a
// read-only mount refuses the writes all the same.
TEST_F(Mount, FilesAndFoldersShowEditableModesOwnedByTheUserDatedAsTheArchive)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("dir\\file.txt", "data");
    const std::string archive = Archive("modes.qba", builder.Bytes());
    struct stat archiveStat {};
    ASSERT_EQ(stat(archive.c_str(), &archiveStat), 0);
    const struct {
        std::vector<std::string> options;
        mode_t folder;
        mode_t file;
    } cases[] = {{{}, 0755, 0644},
                 {{"--write"}, 0755, 0644},
                 {{"-o", "umask=027"}, 0750, 0640},
                 {{"--write", "-o", "fmask=0111,dmask=0"}, 0777, 0666}};
    int round = 0;
    for (const auto& with : cases) {
        const fs::path mountPoint = Temp() / ("mnt" + std::to_string(round++));
        ASSERT_EQ(MountOn(archive, mountPoint, with.options).status, 0);
        const struct {
            fs::path path;
            mode_t mode;
        } expected[] = {{mountPoint, S_IFDIR | with.folder},
                        {mountPoint / "dir", S_IFDIR | with.folder},
                        {mountPoint / "dir/file.txt", S_IFREG | with.file}};
        for (const auto& node : expected) {
            SCOPED_TRACE(node.path);
            struct stat st {};
            ASSERT_EQ(stat(node.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, node.mode);
            EXPECT_EQ(st.st_uid, getuid());
            EXPECT_EQ(st.st_gid, getgid());
            EXPECT_EQ(st.st_mtime, archiveStat.st_mtime);
        }
        if (with.options.empty() || with.options.front() != "--write") {
            errno = 0;
            EXPECT_LT(open((mountPoint / "dir/file.txt").c_str(), O_WRONLY), 0);
            EXPECT_EQ(errno, EROFS);
        }
        ASSERT_EQ(Run({"unmount", mountPoint.string()}).status, 0);
    }
}

TEST_F(Mount, EveryWriteLikeCallFailsWithErofsAndChangesNothing)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("dir\\file.txt", "data");
    builder.File("empty\\", "");
    const std::string archive = Archive("ro.qba", builder.Bytes());
    const fs::path mountPoint = Temp() / "mnt";
    // Read-only whatever the options say.
    ASSERT_EQ(MountOn(archive, mountPoint, {"-o", "rw"}).status, 0);
    const Snapshot before = Take(mountPoint);
    const std::string file = (mountPoint / "dir/file.txt").string();
    const std::string folder = (mountPoint / "dir").string();
    const std::string fresh = (mountPoint / "fresh").string();
    const timespec times[2] = {{0, 0}, {0, 0}};
    const struct {
        const char* call;
        std::function<int()> run;
    } calls[] = {
        {"open for writing", [&] { return open(file.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return open(file.c_str(), O_RDWR); }},
        {"create", [&] { return open(fresh.c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return mkdir(fresh.c_str(), 0755); }},
        {"mknod", [&] { return mknod(fresh.c_str(), S_IFIFO | 0644, 0); }},
        {"rename", [&] { return rename(file.c_str(), fresh.c_str()); }},
        {"unlink", [&] { return unlink(file.c_str()); }},
        {"rmdir", [&] { return rmdir((mountPoint / "empty").c_str()); }},
        {"link", [&] { return link(file.c_str(), fresh.c_str()); }},
        {"symlink", [&] { return symlink("file.txt", fresh.c_str()); }},
        {"chmod", [&] { return chmod(file.c_str(), 0644); }},
        {"chown", [&] { return chown(file.c_str(), getuid(), getgid()); }},
        {"truncate", [&] { return truncate(file.c_str(), 0); }},
        {"utimensat", [&] { return utimensat(AT_FDCWD, file.c_str(), times, 0); }},
        {"setxattr", [&] { return setxattr(file.c_str(), "user.qba", "x", 1, 0); }},
        {"removexattr", [&] { return removexattr(folder.c_str(), "user.qba"); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.call);
        errno = 0;
        const int result = call.run();
        if (result >= 0 && std::string(call.call).rfind("open", 0) == 0)
            close(result);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EROFS) << std::strerror(errno);
    }
    EXPECT_EQ(Differences(before, Take(mountPoint)), std::vector<std::string>{});
}

// Eight threads read random ranges of random entries at once, through separate descriptors:
// each gets the archive's bytes (zeros past its end), and end of file at the entry's size.
TEST_F(Mount, ParallelReadersGetTheArchivesBytes)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    std::mt19937 random(7);
    ArchiveBuilder builder;
    std::vector<std::string> contents;
    std::vector<fs::path> paths;
    for (int i = 0; i < 40; ++i) {
        std::string data(random() % (3u << 20), '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        contents.push_back(data);
        char name[16];
        std::snprintf(name, sizeof name, i % 2 ? "f%d/x" : "f%d\\y", i);
        builder.File(name, data);
        std::snprintf(name, sizeof name, i % 2 ? "f%d/x" : "f%d/y", i);
        paths.push_back(name);
    }
    paths.push_back("past-end");
    // The last entry runs 1 MiB past the archive's end: zeros there.
    const std::size_t last = builder.Raw({0, 0, 0, 0, builder.Name("past-end")});
    std::string bytes = builder.Bytes();
    const std::size_t tail = 1 << 20;
    builder.Fields(last).offset = static_cast<std::uint32_t>(bytes.size() - tail);
    builder.Fields(last).size = static_cast<std::uint32_t>(2 * tail);
    bytes = builder.Bytes();
    contents.push_back(bytes.substr(bytes.size() - tail) + std::string(tail, '\0'));
    const std::string archive = Archive("parallel.qba", bytes);
    // Also with a small read size, which FUSE and the server must agree on.
    for (const std::string maxRead : {"", "max_read=65536"}) {
        SCOPED_TRACE(maxRead);
        const fs::path mountPoint = Temp() / ("mnt" + maxRead);
        const Result mounted =
            MountOn(archive, mountPoint,
                    maxRead.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-o", maxRead});
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        const auto pathOf = [&](std::size_t i) { return mountPoint / paths[i]; };

        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (unsigned t = 0; t < 8; ++t) {
            readers.emplace_back([&, t] {
                std::mt19937 mine(100 + t);
                std::string buffer;
                for (int k = 0; k < 300; ++k) {
                    const std::size_t i = mine() % contents.size();
                    const std::string& expected = contents[i];
                    const int fd = open(pathOf(i).c_str(), O_RDONLY);
                    if (fd < 0) {
                        ++wrong;
                        continue;
                    }
                    // Some reads start at or past the end, or run over it.
                    const std::size_t from = mine() % (expected.size() + 4096);
                    const std::size_t length = 1 + mine() % (1 << 20);
                    buffer.assign(length, '\x55');
                    const ssize_t got = pread(fd, buffer.data(), length, static_cast<off_t>(from));
                    const std::size_t want =
                        from >= expected.size() ? 0 : std::min(length, expected.size() - from);
                    if (got != static_cast<ssize_t>(want) ||
                        buffer.compare(0, want, expected, std::min(from, expected.size()), want) != 0)
                        ++wrong;
                    close(fd);
                }
            });
        }
        for (auto& reader : readers)
            reader.join();
        EXPECT_EQ(wrong.load(), 0);
        // A whole entry read through, as cat reads it.
        EXPECT_TRUE(ReadAll(pathOf(contents.size() - 1)) == contents.back());
    }
}

// The archive is the file opened at mount: a rename over it changes nothing; truncated in place,
// reads past its new end fail with EIO rather than give other bytes.
TEST_F(Mount, ReplacedArchiveIsStillReadAndTruncatedOneGivesEio)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    std::string data(4 << 20, '\0');
    std::mt19937 random(3);
    for (char& c : data)
        c = static_cast<char>(random());
    ArchiveBuilder builder;
    builder.File("big", data);
    const std::string archive = Archive("kept.qba", builder.Bytes());
    const fs::path first = Temp() / "first";
    ASSERT_EQ(MountOn(archive, first).status, 0);
    ArchiveBuilder other;
    other.File("big", "other");
    fs::rename(Archive("other.qba", other.Bytes()), archive);
    EXPECT_EQ(ReadAll(first / "big"), data);

    const std::string truncated = Archive("truncated.qba", builder.Bytes());
    const fs::path second = Temp() / "second";
    ASSERT_EQ(MountOn(truncated, second).status, 0);
    ASSERT_EQ(truncate(truncated.c_str(), static_cast<off_t>(builder.TablesEnd() + (1 << 20))), 0);
    const int fd = open((second / "big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), static_cast<ssize_t>(sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), data.substr(0, sizeof buffer));
    errno = 0;
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 3 << 20), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
}

// In the foreground, each of Ctrl+C, SIGTERM and SIGHUP unmounts and ends with status 0.
TEST_F(Mount, ForegroundUnmountsOnEachStopSignal)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("a", "x");
    const std::string archive = Archive("fg.qba", builder.Bytes());
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Named relative to the folder qba starts in, which the server leaves.
        const std::string name = "fg" + std::to_string(signal);
        const fs::path mountPoint = Temp() / name;
        fs::create_directories(mountPoint);
        mountPoints_.push_back(mountPoint);
        const TempFolder scratch("qba-mount-fg-");
        const Child child({"mount", "-f", archive, name}, Temp(), scratch.Path());
        for (int i = 0; i < 100 && !IsMounted(mountPoint); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(IsMounted(mountPoint));
        EXPECT_EQ(ReadAll(mountPoint / "a"), "x");
        child.Signal(signal);
        const Result result = child.Wait();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(IsMounted(mountPoint));
    }
}

// In the background too, SIGTERM unmounts (the mount point named relative to where qba started);
// a server killed outright leaves a mount that fusermount3 -u clears.
TEST_F(Mount, BackgroundServerUnmountsOnSigtermAndAKilledOnesMountIsCleared)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("a", "x");
    const std::string archive = Archive("bg.qba", builder.Bytes());
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        const std::string name = "bg" + std::to_string(signal);
        const fs::path mountPoint = Temp() / name;
        fs::create_directories(mountPoint);
        mountPoints_.push_back(mountPoint);
        const Result mounted = RunIn(Temp(), {"mount", archive, name});
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        EXPECT_EQ(ReadAll(mountPoint / "a"), "x");
        const pid_t server = ServerOf(archive, name);
        ASSERT_GT(server, 0);
        kill(server, signal);
        for (int i = 0; i < 100 && !Ended(server); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(Ended(server));
        if (signal == SIGTERM) {
            EXPECT_FALSE(IsMounted(mountPoint));
            continue;
        }
        // A name the kernel has not seen yet is asked of the server, which is gone.
        struct stat st {};
        EXPECT_EQ(stat((mountPoint / "b").c_str(), &st), -1);
        // Which of the two depends on how far the kernel had got with the dead connection.
        EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED) << std::strerror(errno);
        const Result again = RunIn(Temp(), {"mount", archive, name});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, "qba: '" + name + "': the mount point is a mount whose server has ended: " +
                                 "'fusermount3 -u " + name + "' clears it\n");
        EXPECT_EQ(RunQuietly({"fusermount3", "-u", mountPoint.string()}), 0);
        EXPECT_FALSE(IsMounted(mountPoint));
    }
}

// Each error is one message naming its path, exit status 1, and nothing mounted.
TEST_F(Mount, ErrorsExitOneBeforeMountingAnything)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("a", "x");
    const std::string archive = Archive("good.qba", builder.Bytes());
    const std::string notArchive = Archive("bad.qba", ArchiveBuilder().Counts(1, 2).Bytes());
    const fs::path empty = Temp() / "empty";
    fs::create_directories(empty);
    const fs::path full = Temp() / "full";
    fs::create_directories(full);
    WriteBytesToFile((full / "there").string(), "x");
    const std::string file = Archive("plain-file", "x");
    const std::string missing = (Temp() / "missing").string();
    // A /dev/fuse that is no device (a file bound over it, which needs root).
    const std::string notDevice = Archive("not-a-device", "");
    const struct {
        std::vector<std::string> args;
        std::string message;
        Streams streams;
    } cases[] = {
        {{archive, missing}, "qba: '" + missing + "': the mount point does not exist", {}},
        {{archive, file}, "qba: '" + file + "': the mount point is not a folder", {}},
        {{archive, full.string()}, "qba: '" + full.string() + "': the mount point is not empty", {}},
        {{missing, empty.string()}, "qba: '" + missing + "': cannot open the file: No such file", {}},
        {{notArchive, empty.string()}, "qba: '" + notArchive + "': not a supported QBA archive", {}},
        {{"--include", "nothing", archive, empty.string()}, "qba: no entry matches 'nothing'", {}},
        {{archive, empty.string()},
         "qba: 'fusermount3': not found",
         {.environment = {{"PATH", (Temp() / "no-programs").string()}}}},
        {{archive, empty.string()}, "qba: '/dev/fuse': this system has no FUSE", {.fuseDevice = notDevice}},
    };
    for (const auto& error : cases) {
        SCOPED_TRACE(error.message);
        std::vector<std::string> args{"mount"};
        args.insert(args.end(), error.args.begin(), error.args.end());
        const Result result = RunIn(Temp(), args, error.streams);
        if (result.status == 124 && error.streams.fuseDevice) {
            std::cout << "not tried: no mount namespace of its own here\n";
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind(error.message, 0), 0u) << result.err;
        EXPECT_FALSE(IsMounted(empty));
        EXPECT_FALSE(IsMounted(full));
    }
    // --nonempty mounts over what the folder holds.
    const Result result = MountOn(archive, full, {"--nonempty"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadAll(full / "a"), "x");
}

// -o reaches FUSE: an option it does not know mounts nothing, and allow_other (which FUSE allows
// a user only where /etc/fuse.conf says so) is an option of the mount.
TEST_F(Mount, OptionsArePassedToFuse)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("a", "x");
    const std::string archive = Archive("options.qba", builder.Bytes());
    const fs::path refused = Temp() / "refused";
    const Result unknown = MountOn(archive, refused, {"-o", "no_such_option"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no_such_option"), std::string::npos) << unknown.err;
    EXPECT_FALSE(IsMounted(refused));
    if (getuid() != 0)
        GTEST_SKIP() << "allow_other needs root here";
    const fs::path shared = Temp() / "shared";
    ASSERT_EQ(MountOn(archive, shared, {"-o", "allow_other"}).status, 0);
    const std::string options = SuperOptions(shared);
    EXPECT_NE(("," + options + ",").find(",allow_other,"), std::string::npos) << options;
    EXPECT_EQ(SuperOptions(shared).rfind("ro,", 0), 0u) << options;
}

namespace {

// Runs a shell script with D set to a folder; its exit status.
int Script(const std::string& script, const fs::path& folder, const fs::path& cwd)
{
    return RunQuietly({"sh", "-c", "cd '" + cwd.string() + "' && D='" + folder.string() + "' && " + script});
}

// Each entry of `qba list --json` as "name firstWord secondWord", in table order.
std::vector<std::string> EntriesWithWords(const std::string& json)
{
    std::vector<std::string> entries;
    for (const auto& line : Lines(json)) {
        const auto field = [&line](const std::string& key) {
            const std::size_t at = line.find("\"" + key + "\": ");
            if (at == std::string::npos)
                return std::string();
            const std::size_t begin = at + key.size() + 4;
            const std::size_t end = line.find_first_of(",}", begin);
            return line.substr(begin, end - begin);
        };
        if (line.find("\"entry\":") != std::string::npos)
            entries.push_back(field("name") + " " + field("firstWord") + " " + field("secondWord"));
    }
    return entries;
}

bool HasTool(const std::string& tool)
{
    return RunQuietly({"sh", "-c", "command -v " + tool}) == 0;
}

// An archive to edit: words on its entries, a folder of 1,000 files, one to remove.
std::string EditableArchive()
{
    ArchiveBuilder builder;
    builder.Record(builder.Name("TEXT\\MENU.TXT"), "hello menu\n", 7, 8);
    builder.Record(builder.Name("TEXT\\B.TXT"), "b text\n", 1, 2);
    builder.Record(builder.Name("KEEP\\k.txt"), "kept\n", 3, 4);
    builder.Record(builder.Name("DATA\\big.bin"), std::string(300000, 'x'), 5, 6);
    for (int i = 0; i < 1000; ++i)
        builder.Record(builder.Name("OLD\\f" + std::to_string(i)), "file " + std::to_string(i) + "\n", 100, 200);
    builder.Record(builder.Name("GONE\\x"), "x\n", 9, 9);
    builder.Record(builder.Name("GONE\\y"), "y\n", 9, 9);
    return builder.Bytes();
}

// What a modder does, as programs do it, below $D.
const char* const kEdits =
    "vim -u NONE -i NONE -N -e -s -c '%s/hello/HELLO/' -c wq \"$D/TEXT/MENU.TXT\" && "
    "sed -i s/b/B/ \"$D/TEXT/B.TXT\" && "
    "python3 -c 'import os,sys; d=sys.argv[1]; open(d+\"/TEXT/new.tmp\",\"w\").write(\"py\\n\"); "
    "os.replace(d+\"/TEXT/new.tmp\", d+\"/KEEP/k.txt\")' \"$D\" && "
    "mv \"$D/OLD\" \"$D/NEWNAME\" && "
    "rm -r \"$D/GONE\" && "
    "mkdir -p \"$D/MADE/deep\" && cp \"$D/TEXT/B.TXT\" \"$D/MADE/deep/copy.txt\" && "
    "mv \"$D/MADE/deep/copy.txt\" \"$D/MADE/moved.txt\" && "
    "truncate -s 1000 \"$D/DATA/big.bin\" && "
    "touch \"$D/TEXT/MENU.TXT\" && chmod 600 \"$D/TEXT/B.TXT\" && "
    "rsync -r sync/ \"$D/SYNCED/\" && "
    "echo swap > \"$D/TEXT/.MENU.TXT.swp\"";

} // namespace

// The programs' edits through a writable mount, then `qba unmount`: one update whose archive
// holds the edited tree, with the entries' words and places kept through the rename of a folder
// (one record in the overlay for its 1,000 files), and the leftover left out.
TEST_F(Mount, ProgramsEditAWritableMountAndTheUnmountCommitsOneUpdate)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    if (!HasTool("vim") || !HasTool("rsync"))
        GTEST_SKIP() << "vim and rsync are needed (scripts/setup.sh installs them)";
    const std::string archive = Archive("edit.qba", EditableArchive());
    fs::create_directories(Temp() / "sync/sub");
    std::ofstream(Temp() / "sync/one.txt") << "one\n";
    std::ofstream(Temp() / "sync/sub/two.txt") << "two\n";
    const fs::path out = Temp() / "out";
    ASSERT_EQ(Run({"extract", "-o", out.string(), archive}).status, 0);
    const fs::path edited = out / "__edit.qba";
    ASSERT_EQ(Script(kEdits, edited, Temp()), 0);
    fs::remove(edited / "TEXT/.MENU.TXT.swp");
    const std::string before = Run({"list", "--json", archive}).out;

    const fs::path mountPoint = Temp() / "mnt";
    ASSERT_EQ(MountOn(archive, mountPoint, {"--write"}).status, 0);
    ASSERT_EQ(Script(kEdits, mountPoint, Temp()), 0);
    const fs::path overlay = Temp() / ".edit.qba-overlay";
    const std::string journal = ReadAll(overlay / "journal");
    EXPECT_EQ(journal.find(std::string("ROLD\0NEWNAME\0", 13)) != std::string::npos, true);
    EXPECT_LT(journal.size(), 200u) << "the folder's rename is one record, not one per file";
    EXPECT_EQ(Differences(Take(edited), Take(mountPoint)),
              std::vector<std::string>{"only mounted: TEXT/.MENU.TXT.swp"});
    const Result diffOverlay = Run({"diff", archive, "--overlay", overlay.string()});
    EXPECT_EQ(diffOverlay.status, 1);
    EXPECT_NE(diffOverlay.out.find("R OLD/f0 -> NEWNAME/f0\n"), std::string::npos) << diffOverlay.out;
    EXPECT_NE(diffOverlay.out.find("D GONE/x\n"), std::string::npos) << diffOverlay.out;

    const Result unmounted = Run({"unmount", mountPoint.string()});
    ASSERT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_NE(unmounted.err.find("1 leftover file"), std::string::npos) << unmounted.err;
    EXPECT_NE(unmounted.err.find(" added, 2 dropped, "), std::string::npos) << unmounted.err;
    EXPECT_FALSE(IsMounted(mountPoint));
    EXPECT_FALSE(fs::exists(overlay));
    // The archive holds the edited tree but for the empty folder, which no archive holds.
    const Result diff = Run({"diff", archive, edited.string()});
    EXPECT_EQ(diff.status, 1) << diff.out << diff.err;
    EXPECT_EQ(diff.out, "? MADE/deep/ (an empty folder, which extraction never makes)\n");

    // The entries kept are where they were, with their words; the renamed ones too.
    std::vector<std::string> expected;
    for (std::string entry : EntriesWithWords(before)) {
        if (entry.rfind("\"GONE", 0) == 0)
            continue;
        if (entry.rfind("\"OLD\\\\", 0) == 0)
            entry.replace(1, 3, "NEWNAME");
        expected.push_back(entry);
    }
    std::vector<std::string> after = EntriesWithWords(Run({"list", "--json", archive}).out);
    ASSERT_GE(after.size(), expected.size());
    after.resize(expected.size());
    EXPECT_EQ(after, expected);
}

// The server's pid, from the status file of its overlay.
pid_t ServerPid(const fs::path& overlay)
{
    const std::string status = ReadAll(overlay / "status");
    return status.rfind("pid ", 0) == 0 ? static_cast<pid_t>(std::stol(status.substr(4))) : -1;
}

void KillServer(const fs::path& overlay, const fs::path& mountPoint)
{
    const pid_t server = ServerPid(overlay);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    for (int i = 0; i < 250 && !Ended(server); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Unmount(mountPoint);
}

// A server killed with SIGKILL after the edits: the archive is as it was, and the overlay it left
// commits (with --commit, or by a writable mount that shows it and is then unmounted) to the very
// archive that a clean unmount of the same edits writes.
TEST_F(Mount, KilledServersOverlayCommitsAsACleanUnmountWould)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    const std::string bytes = EditableArchive();
    const char* const edits = "echo new > \"$D/TEXT/MENU.TXT\" && mv \"$D/OLD\" \"$D/RENAMED\" && "
                              "rm \"$D/GONE/x\" && echo added > \"$D/TEXT/added.txt\" && "
                              "dd if=/dev/zero of=\"$D/DATA/big.bin\" bs=1000 seek=100 count=1 conv=notrunc 2>/dev/null";
    const std::string clean = Archive("clean.qba", bytes);
    const fs::path mountPoint = Temp() / "clean";
    ASSERT_EQ(MountOn(clean, mountPoint, {"--write"}).status, 0);
    ASSERT_EQ(Script(edits, mountPoint, Temp()), 0);
    ASSERT_EQ(Run({"unmount", mountPoint.string()}).status, 0);
    ASSERT_NE(ReadAll(clean), bytes);

    for (const bool remount : {false, true}) {
        SCOPED_TRACE(remount ? "remounted" : "--commit");
        const std::string name = remount ? "remounted.qba" : "committed.qba";
        const std::string killed = Archive(name, bytes);
        const fs::path overlay = Temp() / ("." + name + "-overlay");
        const fs::path first = Temp() / ("first-" + name);
        ASSERT_EQ(MountOn(killed, first, {"--write"}).status, 0);
        ASSERT_EQ(Script(edits, first, Temp()), 0);
        KillServer(overlay, first);
        EXPECT_EQ(ReadAll(killed), bytes);
        if (remount) {
            const fs::path again = Temp() / ("again-" + name);
            ASSERT_EQ(MountOn(killed, again, {"--write"}).status, 0);
            EXPECT_EQ(ReadAll(again / "TEXT/MENU.TXT"), "new\n");
            EXPECT_TRUE(fs::exists(again / "RENAMED/f999"));
            EXPECT_FALSE(fs::exists(again / "OLD"));
            const Result unmounted = Run({"unmount", again.string()});
            ASSERT_EQ(unmounted.status, 0) << unmounted.err;
        } else {
            const Result commit = Run({"mount", "--commit", killed});
            ASSERT_EQ(commit.status, 0) << commit.err;
        }
        EXPECT_FALSE(fs::exists(overlay));
        EXPECT_EQ(ReadAll(killed), ReadAll(clean));
    }
}

// The commit is update: byte for byte the archive that `qba update` makes of the same edits.
TEST_F(Mount, CommitIsTheUpdateOfTheSameEdits)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    if (!HasTool("vim"))
        GTEST_SKIP() << "vim is needed (scripts/setup.sh installs it)";
    const std::string bytes = EditableArchive();
    const char* const edits =
        "vim -u NONE -i NONE -N -e -s -c '%s/hello/HELLO/' -c wq \"$D/TEXT/MENU.TXT\" && "
        "sed -i s/b/B/ \"$D/TEXT/B.TXT\" && "
        "python3 -c 'import os,sys; d=sys.argv[1]; open(d+\"/t.tmp\",\"w\").write(\"py\\n\"); "
        "os.replace(d+\"/t.tmp\", d+\"/KEEP/k.txt\")' \"$D\" && "
        "rm -r \"$D/GONE\" && truncate -s 1000 \"$D/DATA/big.bin\" && "
        "mkdir -p \"$D/MADE\" && cp \"$D/TEXT/B.TXT\" \"$D/MADE/copy.txt\" && echo z > \"$D/MADE/z.txt\"";
    const std::string updated = Archive("updated.qba", bytes);
    const fs::path out = Temp() / "out";
    ASSERT_EQ(Run({"extract", "-o", out.string(), updated}).status, 0);
    const fs::path edited = out / "__updated.qba";
    ASSERT_EQ(Script(edits, edited, Temp()), 0);
    const Result update = Run({"update", updated, "-C", edited.string(), "TEXT", "KEEP", "DATA", "MADE",
                               "--remove", "GONE/*"});
    ASSERT_EQ(update.status, 0) << update.err;

    const std::string committed = Archive("committed.qba", bytes);
    const fs::path mountPoint = Temp() / "mnt";
    ASSERT_EQ(MountOn(committed, mountPoint, {"--write"}).status, 0);
    ASSERT_EQ(Script(edits, mountPoint, Temp()), 0);
    const Result unmounted = Run({"unmount", mountPoint.string()});
    ASSERT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(ReadAll(committed), ReadAll(updated));
}

// A server killed while it copies a large file of the archive for its first write: the copy
// never counts, and the overlay applies with the changes made before.
TEST_F(Mount, KillDuringACopyLeavesAnOverlayThatApplies)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("small.txt", "small");
    builder.File("large.bin", std::string(std::size_t{256} << 20, 'L'));
    const std::string archive = Archive("large.qba", builder.Bytes());
    const fs::path overlay = Temp() / ".large.qba-overlay";
    const fs::path mountPoint = Temp() / "mnt";
    ASSERT_EQ(MountOn(archive, mountPoint, {"--write"}).status, 0);
    std::ofstream(mountPoint / "small.txt") << "edited";
    // The first write of the large file copies it; the server dies while the copy is under way.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = open((mountPoint / "large.bin").c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, "W", 1) == 1 ? 0 : 1);
    }
    bool sawCopy = false;
    for (int i = 0; i < 5000 && !sawCopy; ++i) {
        std::error_code error;
        sawCopy = !fs::is_empty(overlay / "tmp", error) && !error;
        if (!sawCopy)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    KillServer(overlay, mountPoint);
    int wait = 0;
    waitpid(writer, &wait, 0);
    EXPECT_TRUE(sawCopy);
    EXPECT_FALSE(fs::exists(overlay / "tree/large.bin"));
    const Result commit = Run({"mount", "--commit", archive});
    ASSERT_EQ(commit.status, 0) << commit.err;
    const fs::path out = Temp() / "out";
    ASSERT_EQ(Run({"extract", "-o", out.string(), archive}).status, 0);
    EXPECT_EQ(ReadAll(out / "__large.qba/small.txt"), "edited");
    EXPECT_EQ(fs::file_size(out / "__large.qba/large.bin"), std::uintmax_t{256} << 20);
}

// A commit that the disk cannot hold writes nothing and keeps the overlay, which applies once
// there is room.
TEST_F(Mount, FullDiskAtTheCommitLosesNothing)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path small = Temp() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    ArchiveBuilder builder;
    builder.File("a.txt", "a");
    const std::string bytes = builder.Bytes();
    const std::string archive = (small / "full.qba").string();
    std::ofstream(archive, std::ios::binary) << bytes;
    const fs::path overlay = Temp() / "overlay";
    const fs::path mountPoint = Temp() / "mnt";
    const Result mounted = MountOn(archive, mountPoint, {"--write", "--overlay", overlay.string()});
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    std::ofstream(mountPoint / "big.bin") << std::string(3 << 20, 'B');
    const Result unmounted = Run({"unmount", mountPoint.string()});
    const std::string after = ReadAll(archive);
    umount(small.c_str());
    EXPECT_EQ(unmounted.status, 1);
    EXPECT_NE(unmounted.err.find("--overlay"), std::string::npos) << unmounted.err;
    EXPECT_EQ(after, bytes);
    EXPECT_EQ(fs::file_size(overlay / "tree/big.bin"), std::uintmax_t{3} << 20);
}

// Ctrl+C on `qba mount -f --write` unmounts and commits; a second one stops the commit as it
// stops update: the old archive and the overlay, or the new archive, never half of one.
TEST_F(Mount, SecondSignalDuringTheCommitStopsItAsUpdate)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("a.txt", "a");
    const std::string bytes = builder.Bytes();
    const std::string archive = Archive("int.qba", bytes);
    const fs::path mountPoint = Temp() / "mnt";
    fs::create_directories(mountPoint);
    mountPoints_.push_back(mountPoint);
    const TempFolder scratch("qba-mount-int-");
    const Child child({"mount", "-f", "--write", archive, mountPoint.string()}, Temp(), scratch.Path());
    for (int i = 0; i < 100 && !IsMounted(mountPoint); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(IsMounted(mountPoint));
    std::ofstream(mountPoint / "big.bin") << std::string(std::size_t{128} << 20, 'B');
    child.Signal(SIGINT);
    EXPECT_TRUE(AwaitTemporaryArchive(child, Temp(), "int.qba.tmp", 1u << 20));
    child.Signal(SIGINT);
    const Result result = child.Wait();
    EXPECT_FALSE(IsMounted(mountPoint));
    const fs::path overlay = Temp() / ".int.qba-overlay";
    if (ReadAll(archive) == bytes) {
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find("qba mount --commit"), std::string::npos) << result.err;
        EXPECT_EQ(fs::file_size(overlay / "tree/big.bin"), std::uintmax_t{128} << 20);
    } else {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(Run({"list", archive}).out.find("big.bin"), std::string::npos);
        EXPECT_FALSE(fs::exists(overlay));
    }
}

// Removing most of the archive is refused unless forced, and the overlay kept; several programs
// write and read at once.
TEST_F(Mount, ConcurrentWritersAndTheGuardAgainstRemovingMostOfTheArchive)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    for (int i = 0; i < 10; ++i)
        builder.File("old/f" + std::to_string(i), "old " + std::to_string(i));
    const std::string bytes = builder.Bytes();
    const std::string archive = Archive("many.qba", bytes);
    const fs::path mountPoint = Temp() / "mnt";
    ASSERT_EQ(MountOn(archive, mountPoint, {"--write"}).status, 0);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            const fs::path folder = mountPoint / ("t" + std::to_string(t));
            std::error_code error;
            fs::create_directories(folder, error);
            for (int i = 0; i < 40; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                const fs::path file = folder / text;
                std::ofstream(file) << text;
                if (ReadAll(file) != text ||
                    ReadAll(mountPoint / ("old/f" + std::to_string(i % 10))).rfind("old ", 0) != 0)
                    ++failures;
            }
        });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    fs::remove_all(mountPoint / "old");
    const Result refused = Run({"unmount", mountPoint.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("remove 10 of its 10 files (--force"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadAll(archive), bytes);
    const Result forced = Run({"mount", "--commit", "--force", archive});
    ASSERT_EQ(forced.status, 0) << forced.err;
    const Result listed = Run({"list", archive});
    EXPECT_EQ(Lines(listed.out).size(), 8u * 40) << listed.out;
    EXPECT_EQ(listed.out.find("old"), std::string::npos);
}

// The archive replaced by another program while mounted: the commit refuses and keeps the
// overlay, which --discard then removes; a remount refuses it meanwhile.
TEST_F(Mount, ArchiveChangedWhileMountedIsNotUpdatedAndTheOverlayIsKept)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("a.txt", "a");
    const std::string archive = Archive("changed.qba", builder.Bytes());
    ArchiveBuilder other;
    other.File("other.txt", "someone else's");
    const fs::path mountPoint = Temp() / "mnt";
    ASSERT_EQ(MountOn(archive, mountPoint, {"--write"}).status, 0);
    std::ofstream(mountPoint / "a.txt") << "mine";
    // While it is served, its overlay is nobody else's to mount, commit or discard.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"mount", "--write", archive, (Temp() / "second").string()}, {"mount", "--commit", archive},
             {"mount", "--discard", archive}}) {
        fs::create_directories(Temp() / "second");
        const Result refused = Run(args);
        EXPECT_EQ(refused.status, 1) << args[1];
        EXPECT_NE(refused.err.find("unmount it first"), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(IsMounted(Temp() / "second"));
    Archive("replacement.qba", other.Bytes());
    fs::rename(Temp() / "replacement.qba", archive);
    const Result unmounted = Run({"unmount", mountPoint.string()});
    EXPECT_EQ(unmounted.status, 1);
    EXPECT_NE(unmounted.err.find("has changed since"), std::string::npos) << unmounted.err;
    EXPECT_NE(unmounted.err.find("qba mount --commit"), std::string::npos) << unmounted.err;
    EXPECT_EQ(ReadAll(archive), other.Bytes());
    const fs::path overlay = Temp() / ".changed.qba-overlay";
    EXPECT_EQ(ReadAll(overlay / "tree/a.txt"), "mine");
    const Result remount = MountOn(archive, Temp() / "again", {"--write"});
    EXPECT_EQ(remount.status, 1);
    EXPECT_NE(remount.err.find("commit it"), std::string::npos) << remount.err;
    const Result discard = Run({"mount", "--discard", archive});
    EXPECT_EQ(discard.status, 0) << discard.err;
    EXPECT_FALSE(fs::exists(overlay));
}

// What the archive cannot hold is refused when it is made, with the system's reason.
TEST_F(Mount, WritableMountRefusesWhatTheArchiveCannotHoldWhenItIsMade)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    ArchiveBuilder builder;
    builder.File("NAME.TXT", "n");
    const std::string archive = Archive("names.qba", builder.Bytes());
    const fs::path mnt = Temp() / "mnt";
    ASSERT_EQ(MountOn(archive, mnt, {"--write"}).status, 0);
    const auto made = [](const fs::path& path) {
        errno = 0;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            close(fd);
        return fd >= 0 ? 0 : errno;
    };
    const struct {
        const char* what;
        int error;
        int expected;
    } cases[] = {
        {"a name outside the code page", made(mnt / "\xE6\x97\xA5\xE6\x9C\xAC.txt"), EINVAL},
        {"dots only", made(mnt / "..."), EINVAL},
        {"one file on Windows with another", made(mnt / "name.txt"), EEXIST},
        {"a folder of that name", mkdir((mnt / "Name.Txt").c_str(), 0755) == 0 ? 0 : errno, EEXIST},
        {"a symbolic link", symlink("NAME.TXT", (mnt / "link").c_str()) == 0 ? 0 : errno, EPERM},
        {"a hard link", link((mnt / "NAME.TXT").c_str(), (mnt / "hard").c_str()) == 0 ? 0 : errno, EPERM},
        {"a FIFO", mkfifo((mnt / "fifo").c_str(), 0644) == 0 ? 0 : errno, EPERM},
        {"an xattr", setxattr((mnt / "NAME.TXT").c_str(), "user.x", "1", 1, 0) == 0 ? 0 : errno, ENOTSUP},
        {"a plain new name", made(mnt / "fine.txt"), 0},
    };
    for (const auto& with : cases)
        EXPECT_EQ(with.error, with.expected) << with.what;
    ASSERT_EQ(Run({"unmount", mnt.string()}).status, 0);
    EXPECT_NE(Run({"list", archive}).out.find("fine.txt"), std::string::npos);
}

// A read-only archive is not mounted writable.
TEST_F(Mount, ReadOnlyArchiveIsNotMountedWritable)
{
    SKIP_UNLESS_MOUNTING_WORKS();
    if (getuid() == 0)
        GTEST_SKIP() << "root may write any file";
    ArchiveBuilder builder;
    builder.File("a", "x");
    const std::string archive = Archive("ro.qba", builder.Bytes());
    fs::permissions(archive, fs::perms::owner_read);
    const Result mounted = MountOn(archive, Temp() / "mnt", {"--write"});
    EXPECT_EQ(mounted.status, 1);
    EXPECT_NE(mounted.err.find("read-only"), std::string::npos) << mounted.err;
}

// qba.exe (run with QBA_TEST_EXE) has no mount, and says so in its help and when asked.
TEST_F(Mount, WindowsExeSaysMountIsLinuxOnly)
{
    if (!kWindowsExe)
        GTEST_SKIP() << "for qba.exe";
    const Result help = Run({"--help"});
    EXPECT_NE(help.out.find("qba mount, which shows an archive as a folder, is Linux only."),
              std::string::npos)
        << help.out;
    const Result mount = Run({"mount", "a.qba", "folder"});
    EXPECT_EQ(mount.status, 2);
    EXPECT_EQ(mount.err.rfind("qba: mount: qba.exe has no mount, which is Linux only", 0), 0u) << mount.err;
}

} // namespace qba::test
