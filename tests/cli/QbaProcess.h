// Starts the real qba binary as a child process in a folder of its own and collects what it
// prints and its exit status; the fixture that the command tests share.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ArchiveBuilder.h"
#include "tests/support/TempFolder.h"

namespace qba::test {

namespace fs = std::filesystem;

struct Result {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

inline std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline int StatusOf(int wait)
{
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
}

// QBA_TEST_EXE=path/qba.exe (with QBA_TEST_LAUNCHER=wine) runs these tests on the Windows
// build; the cases that only POSIX has (code pages, signals, terminals, mounts) skip then.
inline const char* const kWindowsExe = std::getenv("QBA_TEST_EXE");

// The child's side of a start: its folder, a UTF-8 locale, then qba with these arguments.
[[noreturn]] inline void ExecQba(const std::vector<std::string>& args, const fs::path& cwd)
{
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<char*> argv;
    const char* launcher = std::getenv("QBA_TEST_LAUNCHER");
    if (kWindowsExe && launcher)
        argv.push_back(const_cast<char*>(launcher));
    argv.push_back(const_cast<char*>(kWindowsExe ? kWindowsExe : QBA_EXE));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// In a child before it starts qba: the system calls pass through this seccomp filter from now on
// (exit status 125 when it cannot be had).
template <std::size_t N>
inline void Filter(sock_filter (&filter)[N])
{
    sock_fprog program{static_cast<unsigned short>(N), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(125);
}

// In a child before it starts qba: io_uring_setup fails with EPERM from now on, as where a
// container's seccomp profile forbids it.
inline void ForbidIoUring()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    Filter(filter);
}

// In a child before it starts qba: no file can be made without a name (open with O_TMPFILE fails
// with EOPNOTSUPP), as on a file system that does not offer it.
inline void RefuseUnnamedFiles()
{
    constexpr std::uint32_t kUnnamed = 020000000; // __O_TMPFILE, the bit that O_TMPFILE adds
    const auto flagsOf = [](int argument) -> sock_filter {
        return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument));
    };
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        flagsOf(2),
        BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
        flagsOf(1),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    Filter(filter);
}

// In a child before it starts qba: the file `device` stands at /dev/fuse, in a mount namespace of
// the child's own (which needs root). Exit status 124 when that cannot be had.
inline void ReplaceFuseDevice(const fs::path& device)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(device.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) != 0)
        _exit(124);
}

// Windows writes "\r\n" to a file; the checks read lines.
inline std::string WithoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// How a path below an output folder appears in a message: POSIX shows "/" for "\".
inline std::string ShownPath(std::string path)
{
    if (!kWindowsExe)
        std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

#define SKIP_ON_WINDOWS_EXE(why)                                                                             \
    if (kWindowsExe)                                                                                         \
    GTEST_SKIP() << why

// Where a child's standard streams lead, beyond the defaults (input inherited, output to files).
struct Streams {
    std::optional<fs::path> inputFile = std::nullopt; // standard input read from this file
    std::optional<std::string> piped = std::nullopt;  // or these bytes through a pipe
    std::optional<fs::path> outputTo = std::nullopt;  // standard output to this file (such as /dev/full)
    std::optional<fs::path> errorTo = std::nullopt;   // standard error to this file (such as a FIFO)
    std::vector<std::pair<std::string, std::string>> environment = {}; // set in the child
    bool withoutIoUring = false;                       // the child may not set up an io_uring (ForbidIoUring)
    bool withoutUnnamedFiles = false;                  // nor make a file without a name (RefuseUnnamedFiles)
    bool unprivileged = false;                         // run by "nobody" where the test runs as root
    std::optional<fs::path> fuseDevice = std::nullopt; // the child's /dev/fuse (ReplaceFuseDevice)
    std::optional<std::pair<uid_t, gid_t>> user = std::nullopt; // the child runs as this user (needs root)
};

// A started qba whose output goes to files in `scratch`.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& scratch,
          const Streams& streams = {})
        : outPath_(scratch / "stdout.txt"), errPath_(scratch / "stderr.txt")
    {
        int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (streams.outputTo) {
            close(out);
            out = open(streams.outputTo->c_str(), O_WRONLY);
        }
        const int err = streams.errorTo ? open(streams.errorTo->c_str(), O_WRONLY)
                                        : open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = streams.inputFile ? open(streams.inputFile->c_str(), O_RDONLY) : -1;
        int pipeEnds[2] = {-1, -1};
        if (streams.piped && pipe(pipeEnds) == 0)
            in = pipeEnds[0];
        pid_ = fork();
        if (pid_ == 0) {
            if (in >= 0)
                dup2(in, STDIN_FILENO);
            if (pipeEnds[1] >= 0)
                close(pipeEnds[1]);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            for (const auto& [name, value] : streams.environment)
                setenv(name.c_str(), value.c_str(), 1);
            if (streams.withoutIoUring)
                ForbidIoUring();
            if (streams.withoutUnnamedFiles)
                RefuseUnnamedFiles();
            // Root reads a file of mode 000; nobody does not.
            if (streams.unprivileged && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(123);
            if (streams.fuseDevice)
                ReplaceFuseDevice(*streams.fuseDevice);
            if (streams.user && (setgroups(0, nullptr) != 0 || setgid(streams.user->second) != 0 ||
                                 setuid(streams.user->first) != 0))
                _exit(123);
            ExecQba(args, cwd);
        }
        if (in >= 0)
            close(in);
        if (pipeEnds[1] >= 0) {
            // The child may stop reading early; a write to a pipe nobody reads must not end us.
            signal(SIGPIPE, SIG_IGN);
            for (std::size_t done = 0; done < streams.piped->size();) {
                const ssize_t put =
                    write(pipeEnds[1], streams.piped->data() + done, streams.piped->size() - done);
                if (put <= 0)
                    break;
                done += static_cast<std::size_t>(put);
            }
            close(pipeEnds[1]);
        }
        if (out >= 0)
            close(out);
        close(err);
    }

    void Signal(int number) const { kill(pid_, number); }
    pid_t Pid() const { return pid_; }

    // Whether it has not ended yet (it is not waited for).
    bool Running() const
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    Result Wait() const
    {
        int wait = 0;
        waitpid(pid_, &wait, 0);
        return {StatusOf(wait), WithoutCarriageReturns(ReadAll(outPath_)),
                WithoutCarriageReturns(ReadAll(errPath_))};
    }

private:
    fs::path outPath_;
    fs::path errPath_;
    pid_t pid_ = -1;
};

// The temporary archive that `child` writes in `folder`, as a path that stat reads: the file there
// whose name begins with `start`, or, while it has no name (a file made with O_TMPFILE), the
// child's descriptor of it; nothing while there is neither.
inline std::optional<fs::path> TemporaryArchive(const Child& child, const fs::path& folder, const std::string& start)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind(start, 0) == 0)
            return entry.path();
    const std::string within = fs::canonical(folder, error).string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child.Pid()) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind(within, 0) == 0 && target.find('/', within.size()) == std::string::npos &&
            target.size() > within.size() + 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0)
            return entry.path();
    }
    return std::nullopt;
}

// Polls until `child` writes a temporary archive of at least `bytes` in `folder` (see
// TemporaryArchive), for at most 20 s; the archive's path, or nothing when none came.
inline std::optional<fs::path> AwaitTemporaryArchive(const Child& child, const fs::path& folder,
                                                     const std::string& start, std::uintmax_t bytes = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (const auto found = TemporaryArchive(child, folder, start); found && fs::file_size(*found, error) >= bytes && !error)
            return found;
        usleep(100);
    }
    return std::nullopt;
}

// Runs qba on a pseudo-terminal, as a user at a terminal would; its exit status and all it
// showed there (stdout and stderr together). -1 when no terminal could be had.
inline std::pair<int, std::string> RunOnTerminal(const std::vector<std::string>& args, const fs::path& cwd)
{
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        return {-1, ""};
    if (pid == 0)
        ExecQba(args, cwd);
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<std::size_t>(got));
    int wait = 0;
    waitpid(pid, &wait, 0);
    close(terminal);
    return {StatusOf(wait), shown};
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::set<std::string> FilesBelow(const fs::path& root)
{
    std::set<std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), root).generic_string());
    return files;
}

// Writes a file, with the folders on its way.
inline void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    WriteBytesToFile(path.string(), bytes);
}

// Whether a folder holds anything whose name begins so (a temporary file left behind).
inline bool HoldsNameStartingWith(const fs::path& folder, const std::string& start)
{
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(start, 0) == 0)
            return true;
    return false;
}

// Writes its first and its last MiB again, in place: the same size, other bytes.
inline void RewriteEnds(const fs::path& file)
{
    const std::string bytes(1 << 20, 'x');
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<off_t>(fs::file_size(file));
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), size - (1 << 20)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class QbaCommand : public ::testing::Test {
protected:
    Result Run(const std::vector<std::string>& args) const { return RunIn(temp_.Path(), args); }
    Result RunIn(const fs::path& cwd, const std::vector<std::string>& args, const Streams& streams = {}) const
    {
        return Child(args, cwd, scratch_, streams).Wait();
    }

    // Writes an archive into the temporary folder and returns its path.
    std::string Archive(const std::string& name, const std::string& bytes) const
    {
        const fs::path path = temp_.Path() / name;
        fs::create_directories(path.parent_path());
        WriteBytesToFile(path.string(), bytes);
        return path.string();
    }

    fs::path Temp() const { return temp_.Path(); }

private:
    TempFolder temp_{"qba-cli-test-"};
    TempFolder scratchFolder_{"qba-cli-out-"};
    fs::path scratch_ = scratchFolder_.Path();
};

} // namespace qba::test
