// qba mount: the command's checks and messages; the tree is planned by the extraction run itself
// (MountTree), so that the mount holds exactly what qba extract writes, and then served by the
// FUSE server (mount/FuseServer).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "archive/ArchiveRefusal.h"
#include "cli/Commands.h"
#include "cli/ConsoleProgress.h"
#include "cli/MountCommand.h"
#include "cli/Output.h"
#include "cli/PathDisplay.h"
#include "extract/Extractor.h"
#include "mount/FuseServer.h"
#include "mount/MountTree.h"
#include "platform/posix/PosixFileSystem.h"

namespace qba::cli {

namespace {

// The tree of the plan, owned by the mount; the run holds it only while it plans.
class TreeView : public OutputTree {
public:
    explicit TreeView(MountTree& tree) : tree_(tree) {}
    CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file) override
    {
        return tree_.Create(name, file);
    }
    void MakeFolders(const std::string& name) override { tree_.MakeFolders(name); }
    std::string LastErrorText() const override { return tree_.LastErrorText(); }

private:
    MountTree& tree_;
};

// The file system that the plan runs over: the archive is the one open file, the output tree is
// the mount's, and nothing can be created on disk. Names are resolved and checked as the
// command line's file system does it.
class PlanningFileSystem : public FileSystem {
public:
    PlanningFileSystem(FileSystem& real, const std::string& archive, int fd, MountTree& tree)
        : real_(real), archive_(archive), fd_(fd), tree_(tree)
    {
        // Asked for every byte of every name: once here instead.
        for (unsigned byte = 0; byte < 256; ++byte)
            leadBytes_[byte] = real.IsLeadByte(static_cast<unsigned char>(byte));
    }

    // The archive is the file the mount opened (the same open file, not a second open of the name).
    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        if (path != archive_)
            return nullptr;
        return ReadableFileOf(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    }
    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        return real_.LookUpFileSize(path);
    }
    std::string FreeSpaceRoot(const std::string& destination) override
    {
        return real_.FreeSpaceRoot(destination);
    }
    std::optional<FreeSpace> QueryFreeSpace(const std::string&) override { return std::nullopt; }
    std::unique_ptr<OutputTree> OpenOutputTree(const std::string&, const OutputTreeRules&) override
    {
        return std::make_unique<TreeView>(tree_);
    }
    std::optional<std::string> ResolvePath(const std::string& path) override
    {
        return real_.ResolvePath(path);
    }
    bool IsLeadByte(unsigned char byte) const override { return leadBytes_[byte]; }
    NameLimits Limits() const override { return real_.Limits(); }
    std::string LastErrorText() const override { return {}; }

private:
    FileSystem& real_;
    std::string archive_;
    int fd_;
    MountTree& tree_;
    bool leadBytes_[256] = {};
};

// The run's report, and each entry handed to the tree as the run finishes with it.
class PlanProgress : public ConsoleProgress {
public:
    explicit PlanProgress(MountTree& tree) : ConsoleProgress(1, 0, 1, {}), tree_(tree) {}
    void EntryDone(std::uint32_t index, std::uint32_t count, std::uint32_t delivered) override
    {
        ConsoleProgress::EntryDone(index, count, delivered);
        tree_.TakeEntry(index);
    }

private:
    MountTree& tree_;
};

// Whether a program is on PATH (an empty part of it is the current folder).
bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    if (!path)
        return false;
    const std::string_view folders = path;
    for (std::size_t begin = 0;;) {
        const std::size_t end = std::min(folders.find(':', begin), folders.size());
        const std::string_view folder = folders.substr(begin, end - begin);
        const std::string candidate =
            (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        if (end == folders.size())
            return false;
        begin = end + 1;
    }
}

// Why the mount point cannot take the mount, or nothing.
std::optional<std::string> MountPointProblem(const std::string& mountPoint, bool nonempty)
{
    struct stat st;
    // The mount of a server that was killed: nothing answers for it until it is unmounted.
    const auto failure = [&mountPoint](const char* what) {
        if (errno == ENOTCONN || errno == ECONNABORTED)
            return std::string("the mount point is a mount whose server has ended: 'fusermount3 -u ") +
                   DisplayPath(mountPoint) + "' clears it";
        return std::string(what) + std::strerror(errno);
    };
    if (stat(mountPoint.c_str(), &st) != 0)
        return errno == ENOENT ? std::string("the mount point does not exist")
                               : failure("cannot look at the mount point: ");
    if (!S_ISDIR(st.st_mode))
        return std::string("the mount point is not a folder");
    if (nonempty)
        return std::nullopt;
    DIR* folder = opendir(mountPoint.c_str());
    if (!folder)
        return failure("cannot read the mount point: ");
    bool empty = true;
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(folder);
    if (!empty)
        return std::string("the mount point is not empty (--nonempty mounts over what it holds)");
    return std::nullopt;
}

// The tree that extraction would write, planned by the extraction run over the open archive;
// what extraction would refuse or report is said on stderr. Null when the archive cannot be
// read or a pattern matched nothing (said too).
std::unique_ptr<MountTree> PlanTree(MountRequest& request, NameCodec& codec, FileSystem& fileSystem, int fd)
{
    const std::string& archive = request.archive;
    const std::string outputFolder =
        request.mountPoint.back() != '/' ? request.mountPoint + "/" : request.mountPoint;
    auto tree = std::make_unique<MountTree>(outputFolder.size());
    PlanningFileSystem planning(fileSystem, archive, fd, *tree);
    // The records, for each file's data; the names are the run's to read.
    std::vector<EntryRecord> records;
    {
        ArchiveReader reader(planning);
        if (const auto problem = ReadArchiveTables(reader, archive, planning)) {
            ReportError(archive, *problem);
            return nullptr;
        }
        records = reader.Records();
    }
    ExtractOptions options;
    if (codec.Converts())
        options.convertName = [&codec](const std::string& stored) { return codec.ToOutput(stored); };
    if (!request.filter.Empty())
        options.select = [&request](const std::string& name) { return request.filter.Select(name); };
    options.withoutData = true;
    PlanProgress progress(*tree);
    Extractor extractor(planning);
    const ArchiveResult result = extractor.ExtractArchive(archive, outputFolder, progress, options);
    progress.FlushRepeats();
    if (result.status != ArchiveStatus::Extracted) {
        ReportError(archive, result.refusal ? RefusalText(*result.refusal) : std::string(kCannotOpen));
        return nullptr;
    }
    if (ReportUnmatched(request.filter))
        return nullptr;
    tree->Finish(records);
    return tree;
}

} // namespace

int RunMount(MountRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    struct stat device;
    const bool present = stat("/dev/fuse", &device) == 0;
    if (!present || !S_ISCHR(device.st_mode)) {
        ReportError("/dev/fuse", std::string("this system has no FUSE (") +
                                     (present ? "not a device; " : "") +
                                     "load the kernel's fuse module: modprobe fuse)");
        return kExitFailed;
    }
    // libfuse opens the device as this user before it would ask fusermount3.
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        ReportError("/dev/fuse", std::string(std::strerror(errno)) + ": this user may not use FUSE here");
        return kExitFailed;
    }
    if (!OnPath("fusermount3")) {
        ReportError("fusermount3",
                    "not found, which mounts and unmounts FUSE file systems: install the package "
                    "fuse3 (apt install fuse3)");
        return kExitFailed;
    }
    if (const auto problem = MountPointProblem(request.mountPoint, request.nonempty)) {
        ReportError(DisplayPath(request.mountPoint), *problem);
        return kExitFailed;
    }
    const std::unique_ptr<char, decltype(&std::free)> mountPoint(
        realpath(request.mountPoint.c_str(), nullptr), &std::free);
    if (!mountPoint) {
        ReportError(DisplayPath(request.mountPoint),
                    std::string("cannot look at the mount point: ") + std::strerror(errno));
        return kExitFailed;
    }

    // The archive: opened once, planned and served from this descriptor.
    const std::string& archive = request.archive;
    // Not blocking on a FIFO; only a regular file is an archive, as for the other commands.
    const int fd = open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    std::string reason;
    if (fd < 0 || fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        reason = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        reason = std::strerror(errno);
    if (!reason.empty()) {
        ReportError(archive, std::string(kCannotOpen) + ": " + reason);
        if (fd >= 0)
            close(fd);
        return kExitFailed;
    }
    ServedArchive served;
    served.fd = fd;
    served.sizeAtMount = static_cast<std::uint64_t>(st.st_size);
    served.time = st.st_mtim;
    served.uid = getuid();
    served.gid = getgid();

    const std::unique_ptr<MountTree> tree = PlanTree(request, codec, fileSystem, fd);
    if (!tree) {
        close(fd);
        return kExitFailed;
    }
    // What the plan freed goes back to the system before the server starts.
    malloc_trim(0);
    served.tree = tree.get();
    ServeSettings settings;
    settings.mountPoint = mountPoint.get();
    settings.foreground = request.foreground;
    settings.options = request.options;
    const ServeOutcome outcome = ServeArchive(served, settings, [] { FlushErr(); });
    close(fd);
    const char* problem = nullptr;
    switch (outcome) {
    case ServeOutcome::Unmounted:
        return kExitOk;
    case ServeOutcome::OptionsRefused:
        problem = "not mounted: FUSE refused the options";
        break;
    case ServeOutcome::NotMounted:
        problem = "not mounted: FUSE could not mount it (see above)";
        break;
    case ServeOutcome::NotStarted:
        problem = "not mounted: FUSE could not start it (see above)";
        break;
    case ServeOutcome::Failed:
        return kExitFailed;
    }
    ReportError(DisplayPath(request.mountPoint), problem);
    return kExitFailed;
}

} // namespace qba
