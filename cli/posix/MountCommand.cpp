// qba mount: the command's checks and messages; the tree is planned by the extraction run itself
// (MountTree), so that the mount holds exactly what qba extract writes, and then served by the
// FUSE server (mount/FuseServer).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>
#include <poll.h>
#include <sys/wait.h>
#include <spawn.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <unordered_map>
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
#include "mount/WritableServer.h"
#include "names/NameRules.h"
#include "pack/MountOverlay.h"
#include "archive/ArchiveWriter.h"
#include "cli/Interrupt.h"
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


// -o's options that set what the tree shows (the owner and the permissions), taken out of the
// options handed to FUSE, which does not know them: uid=, gid=, umask=, fmask=, dmask=.
struct ShownModes {
    uid_t uid = getuid();
    gid_t gid = getgid();
    mode_t fileMode = 0644;
    mode_t folderMode = 0755;
};

std::optional<std::string> TakeModeOptions(std::vector<std::string>& options, ShownModes& modes)
{
    std::optional<mode_t> umask, fmask, dmask;
    std::vector<std::string> kept;
    for (const auto& list : options) {
        std::string rest;
        for (std::size_t begin = 0; begin <= list.size();) {
            const std::size_t end = std::min(list.find(',', begin), list.size());
            const std::string option = list.substr(begin, end - begin);
            begin = end + 1;
            const std::size_t equals = option.find('=');
            const std::string key = option.substr(0, equals);
            if (equals == std::string::npos ||
                (key != "uid" && key != "gid" && key != "umask" && key != "fmask" && key != "dmask")) {
                if (!option.empty())
                    rest += (rest.empty() ? "" : ",") + option;
                continue;
            }
            const std::string value = option.substr(equals + 1);
            const bool octal = key != "uid" && key != "gid";
            char* end_ = nullptr;
            errno = 0;
            const unsigned long number = std::strtoul(value.c_str(), &end_, octal ? 8 : 10);
            if (value.empty() || *end_ != '\0' || errno != 0 || (octal && number > 0777))
                return "-o " + option + ": " + (octal ? "an octal mask of at most 0777" : "a number") +
                       " is needed";
            if (key == "uid")
                modes.uid = static_cast<uid_t>(number);
            else if (key == "gid")
                modes.gid = static_cast<gid_t>(number);
            else
                (key == "umask" ? umask : key == "fmask" ? fmask : dmask) = static_cast<mode_t>(number);
        }
        if (!rest.empty())
            kept.push_back(rest);
    }
    options = kept;
    modes.fileMode = 0666 & ~fmask.value_or(umask.value_or(0022));
    modes.folderMode = 0777 & ~dmask.value_or(umask.value_or(0022));
    return std::nullopt;
}

std::string FolderOfPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The overlay folder of an archive: the one given, or ".NAME-overlay" beside it.
std::string OverlayFolder(const std::string& archive, const std::string& given)
{
    if (!given.empty())
        return given;
    const std::size_t slash = archive.rfind('/');
    const std::string name = slash == std::string::npos ? archive : archive.substr(slash + 1);
    return (slash == std::string::npos ? std::string() : archive.substr(0, slash + 1)) + "." + name + "-overlay";
}

std::string Absolute(const std::string& path)
{
    if (!path.empty() && path.front() == '/')
        return path;
    const std::unique_ptr<char, decltype(&std::free)> here(getcwd(nullptr, 0), &std::free);
    return here ? std::string(here.get()) + "/" + path : path;
}

OverlayBase BaseOf(const std::string& archive, const struct stat& st)
{
    OverlayBase base;
    base.archive = archive;
    base.size = static_cast<std::uint64_t>(st.st_size);
    base.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    base.device = static_cast<std::uint64_t>(st.st_dev);
    base.inode = static_cast<std::uint64_t>(st.st_ino);
    return base;
}

std::optional<std::string> ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteWhole(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && wrote;
}

// Why the archive is not the one the overlay was made for, or nothing.
std::optional<std::string> ChangedSince(const std::string& overlay, const struct stat& st)
{
    const auto text = ReadWhole(overlay + "/" + kOverlayInfo);
    const auto base = text ? ParseOverlayBase(*text) : std::nullopt;
    if (!base)
        return "it is not an overlay folder of qba mount (no readable " + std::string(kOverlayInfo) + " in it)";
    OverlayBase now = BaseOf(base->archive, st);
    if (!(now == *base))
        return "the archive has changed since this overlay was made (its size, time or identity differ), "
               "so its changes may undo another's";
    return std::nullopt;
}

// The paths of the files below tree/, and its new empty folders are no changes to an archive.
std::vector<std::string> WrittenFiles(const std::string& overlay)
{
    std::vector<std::string> files;
    const std::string root = overlay + "/" + kOverlayTree;
    std::error_code error;
    for (auto at = std::filesystem::recursive_directory_iterator(root, error);
         !error && at != std::filesystem::recursive_directory_iterator(); at.increment(error)) {
        if (at->is_regular_file(error) && !at->is_symlink(error))
            files.push_back(at->path().string().substr(root.size() + 1));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// What the overlay comes to for update, with the leftovers of editors and systems among the new
// files set apart (unless kept).
struct OverlayPlan {
    std::vector<OverlayFile> base;
    OverlayNodes replayed;
    OverlayChanges changes;
    std::vector<std::string> leftovers;
};

OverlayPlan PlanOverlay(std::vector<OverlayFile> base, const std::string& overlay, bool keepLeftovers)
{
    OverlayPlan plan;
    plan.base = std::move(base);
    const auto journal = ReadWhole(overlay + "/" + kOverlayJournal).value_or("");
    plan.replayed = ReplayOverlay(plan.base, ParseOverlayJournal(journal));
    std::vector<std::string> written = WrittenFiles(overlay);
    std::set<std::string> basePaths;
    for (const auto& file : plan.base)
        basePaths.insert(file.path);
    std::vector<std::string> taken;
    for (auto& path : written) {
        const auto there = plan.replayed.find(path);
        const bool anEntrys = basePaths.count(path) || (there != plan.replayed.end() && there->second);
        if (!keepLeftovers && !anEntrys && LeftoverPattern(path))
            plan.leftovers.push_back(std::move(path));
        else
            taken.push_back(std::move(path));
    }
    plan.changes = ChangesOf(plan.base, plan.replayed, taken);
    return plan;
}

// The overlay's changes, a line each: "R old -> new", "D name", "M name", "A name".
void ShowChanges(const OverlayPlan& plan)
{
    std::unordered_map<std::size_t, std::string> pathOf;
    for (const auto& file : plan.base)
        pathOf.emplace(file.entry, file.path);
    for (const auto& [entry, path] : plan.changes.renamed)
        WriteOut("R " + Printable(pathOf[entry]) + " -> " + Printable(path) + "\n");
    for (std::size_t entry : plan.changes.removed)
        WriteOut("D " + Printable(pathOf[entry]) + "\n");
    std::set<std::string> entryPaths;
    for (const auto& [path, entry] : plan.replayed)
        if (entry)
            entryPaths.insert(path);
    for (const auto& file : plan.base)
        entryPaths.insert(file.path);
    for (const auto& path : plan.changes.files)
        WriteOut((entryPaths.count(path) ? "M " : "A ") + Printable(path) + "\n");
    for (const auto& path : plan.leftovers)
        WriteOut("A " + Printable(path) + " (a leftover: not committed)\n");
}

std::string HowToApply(const std::string& archive, const std::string& overlay, bool defaultOverlay)
{
    const std::string with = defaultOverlay ? "" : " --overlay " + ShellWord(overlay);
    return "the changes are kept in " + Quoted(overlay) + ": `qba mount --commit" + with + " " +
           ShellWord(archive) + "` applies them, `qba mount --discard" + with + " " + ShellWord(archive) +
           "` drops them";
}

// Applies the overlay to the archive as one update, then removes the overlay; the status.
int CommitOverlay(const std::string& archive, const std::string& overlay, bool defaultOverlay,
                  OverlayPlan& plan, const MountRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    struct stat st;
    if (stat(archive.c_str(), &st) != 0) {
        ReportError(archive, std::string(kCannotOpen) + ": " + std::strerror(errno) + "; " +
                                 HowToApply(archive, overlay, defaultOverlay));
        return kExitFailed;
    }
    if (const auto changed = ChangedSince(overlay, st)) {
        ReportError(archive, "not updated: " + *changed + "; " + HowToApply(archive, overlay, defaultOverlay));
        return kExitFailed;
    }
    if (!plan.leftovers.empty())
        ReportWarning(Count(plan.leftovers.size()) + " leftover file" + (plan.leftovers.size() == 1 ? "" : "s") +
                      " of editors or the system not committed (--keep-leftovers commits them), such as " +
                      Quoted(plan.leftovers.front()));
    // Removing most of an archive is more often a slip (rm -r of the wrong folder) than meant.
    if (!request.force && plan.changes.removed.size() * 2 > plan.base.size()) {
        ReportError(archive, "not updated: the changes remove " + Count(plan.changes.removed.size()) + " of its " +
                                 Count(plan.base.size()) + " files (--force commits them all the same); " +
                                 HowToApply(archive, overlay, defaultOverlay));
        return kExitFailed;
    }
    int status = kExitOk;
    if (plan.changes.Empty()) {
        WriteErr("qba: " + Quoted(archive) + ": nothing changed; the archive is as it was\n");
    } else {
        // The overlay reaches the disk as a whole before the archive is replaced by what it holds.
        const int folder = open(overlay.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            syncfs(folder);
            close(folder);
        }
        UpdateRequest update;
        update.archive = archive;
        update.folder = overlay + "/" + kOverlayTree;
        update.files = plan.changes.files;
        update.removedEntries = plan.changes.removed;
        update.renamedEntries = plan.changes.renamed;
        update.choices.force = request.force;
        status = RunUpdate(update, codec, fileSystem);
    }
    if (status != kExitOk) {
        ReportError(archive, "not updated: " + HowToApply(archive, overlay, defaultOverlay));
        return status;
    }
    std::error_code error;
    std::filesystem::remove_all(overlay, error);
    if (error)
        ReportWarning("the overlay " + Quoted(overlay) + " could not be removed: " + error.message());
    return kExitOk;
}

// Runs `work` with stderr going to the overlay's log as well: the report is copied to the
// status file, after "exit N", and to `terminal` when there is one. The status.
int Logged(const std::string& overlay, bool terminal, const std::function<int()>& work)
{
    const std::string log = overlay + "/" + kOverlayLog;
    // Opened first: a commit removes the overlay folder.
    const int statusFd = open((overlay + "/" + kOverlayStatus).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int logFd = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd >= 0)
        dup2(logFd, STDERR_FILENO);
    const int status = work();
    FlushErr();
    std::string text;
    if (logFd >= 0) {
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t got = pread(logFd, buffer, sizeof buffer, at);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
        close(logFd);
    }
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (terminal && !text.empty()) {
        WriteErr(text);
        FlushErr();
    }
    // The status file is written in place: `qba unmount` holds it open and reads it even once
    // the overlay folder is gone.
    if (statusFd >= 0) {
        const std::string line = "exit " + std::to_string(status) + "\n" + text;
        [[maybe_unused]] const ssize_t wrote = write(statusFd, line.data(), line.size());
        close(statusFd);
    }
    return status;
}

// The pid of a server that serves this overlay now (its status names it and it is this program),
// or nothing: two servers, or a commit beside a server, would each take the other's changes for
// their own.
std::optional<long> LiveServer(const std::string& overlay)
{
    const auto status = ReadWhole(overlay + "/" + kOverlayStatus);
    if (!status || status->rfind("pid ", 0) != 0 || status->find("\nexit ") != std::string::npos)
        return std::nullopt;
    const long pid = std::atol(status->c_str() + 4);
    std::error_code error;
    const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || pid == getpid())
        return std::nullopt;
    const auto ours = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || theirs != ours)
        return std::nullopt;
    return pid;
}

std::string ServedBy(long pid)
{
    return "a writable mount of this archive is being served from its overlay (pid " + std::to_string(pid) +
           "): unmount it first (qba unmount MOUNTPOINT)";
}

// Makes the overlay folder (0700, with tree/ and tmp/ and the archive's info), or checks that a
// left one was made for this archive as it is. What is wrong, or nothing.
std::optional<std::string> PrepareOverlay(const std::string& overlay, const OverlayBase& base)
{
    struct stat st;
    if (stat(overlay.c_str(), &st) == 0) {
        struct stat archive;
        if (stat(base.archive.c_str(), &archive) != 0)
            return std::string(std::strerror(errno));
        if (const auto server = LiveServer(overlay))
            return ServedBy(*server);
        if (const auto changed = ChangedSince(overlay, archive))
            return "a left overlay cannot be mounted: " + *changed +
                   "; commit it (qba mount --commit) or discard it (qba mount --discard) first";
    } else if (mkdir(overlay.c_str(), 0700) != 0 ||
               !WriteWhole(overlay + "/" + kOverlayInfo, FormatOverlayBase(base))) {
        return "cannot make the overlay folder: " + std::string(std::strerror(errno));
    }
    for (const char* below : {kOverlayTree, kOverlayTemp})
        if (mkdir((overlay + "/" + below).c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot make the overlay folder: " + std::string(std::strerror(errno));
    // Copies that a killed server left unfinished are no part of the changes.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(overlay + "/" + kOverlayTemp, error))
        std::filesystem::remove_all(entry.path(), error);
    return std::nullopt;
}

// Whether two names of one folder of the tree would be one file on Windows.
bool HoldsWindowsPairs(const OverlayNodes& nodes)
{
    NameLimits limits;
    limits.windowsNames = true;
    std::set<std::string> keys;
    for (const auto& [path, entry] : nodes) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
        if (!keys.insert(folder + '\0' + SameFileKey(path.substr(slash + 1), limits)).second)
            return true;
    }
    return false;
}

// The errno for a name made in the mount that cannot be stored as pack would store it, or 0.
int StoredNameError(const std::string& path, NameCodec& codec)
{
    std::string withSeparator = path;
    std::replace(withSeparator.begin(), withSeparator.end(), '/', '\\');
    const auto stored = codec.ToStored(withSeparator);
    if (!stored)
        return EINVAL;
    if (stored->size() > kMaxNameLength)
        return ENAMETOOLONG;
    const auto back = codec.Converts() ? codec.ToOutput(*stored) : stored;
    return back && *back == withSeparator ? 0 : EINVAL;
}
} // namespace

namespace {

// Opens the archive for reading: a regular file, not blocking on a FIFO. -1 with the reason said.
int OpenArchive(const std::string& archive, struct stat& st)
{
    const int fd = open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string reason;
    if (fd < 0 || fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        reason = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        reason = std::strerror(errno);
    if (reason.empty())
        return fd;
    ReportError(archive, std::string(kCannotOpen) + ": " + reason);
    if (fd >= 0)
        close(fd);
    return -1;
}

// --commit and --discard: a left overlay applied, or removed after saying what it held.
int RunLeftOverlay(MountRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    const std::string overlay = Absolute(OverlayFolder(request.archive, request.overlay));
    struct stat st;
    if (stat(overlay.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ReportError(overlay, "no overlay here: nothing to " + std::string(request.commit ? "commit" : "discard"));
        return kExitFailed;
    }
    if (const auto server = LiveServer(overlay)) {
        ReportError(request.archive, "nothing done: " + ServedBy(*server));
        return kExitFailed;
    }
    const int fd = OpenArchive(request.archive, st);
    if (fd < 0)
        return kExitFailed;
    request.mountPoint = overlay + "/" + kOverlayTree;
    const std::unique_ptr<MountTree> tree = PlanTree(request, codec, fileSystem, fd);
    close(fd);
    if (!tree)
        return kExitFailed;
    OverlayPlan plan = PlanOverlay(MountedFiles(*tree), overlay, request.keepLeftovers || request.discard);
    if (request.discard) {
        ShowChanges(plan);
        std::fflush(stdout);
        std::error_code error;
        std::filesystem::remove_all(overlay, error);
        if (error) {
            ReportError(overlay, "cannot remove it: " + error.message());
            return kExitFailed;
        }
        WriteErr("qba: " + Quoted(overlay) + ": discarded; the archive is as it was\n");
        return kExitOk;
    }
    InstallInterruptHandler();
    return CommitOverlay(request.archive, overlay, request.overlay.empty(), plan, request, codec, fileSystem);
}

} // namespace

int RunOverlayDiff(const std::string& archive, const std::string& overlay, NameCodec& codec,
                   FileSystem& fileSystem)
{
    MountRequest request;
    request.archive = archive;
    request.mountPoint = overlay + "/" + kOverlayTree;
    struct stat st;
    if (stat(overlay.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ReportError(overlay, "not an overlay folder");
        return 2;
    }
    const int fd = OpenArchive(archive, st);
    if (fd < 0)
        return 2;
    if (const auto changed = ChangedSince(overlay, st)) {
        close(fd);
        ReportError(overlay, *changed);
        return 2;
    }
    const std::unique_ptr<MountTree> tree = PlanTree(request, codec, fileSystem, fd);
    close(fd);
    if (!tree)
        return 2;
    const OverlayPlan plan = PlanOverlay(MountedFiles(*tree), Absolute(overlay), false);
    ShowChanges(plan);
    return plan.changes.Empty() && plan.leftovers.empty() ? kExitOk : kExitFailed;
}

int RunUnmount(const std::string& mountPoint)
{
    // The server names its overlay folder, whose status file names the server.
    char overlay[PATH_MAX + 1];
    const ssize_t length = getxattr(mountPoint.c_str(), "user.qba.overlay", overlay, PATH_MAX);
    const bool writable = length > 0;
    int statusFd = -1;
    int server = -1;
    if (writable) {
        const std::string status = std::string(overlay, static_cast<std::size_t>(length)) + "/" + kOverlayStatus;
        statusFd = open(status.c_str(), O_RDONLY | O_CLOEXEC);
        char text[64] = {};
        if (statusFd >= 0 && pread(statusFd, text, sizeof text - 1, 0) > 4 && std::strncmp(text, "pid ", 4) == 0)
            server = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(std::atol(text + 4)), 0));
    }
    const char* argv[] = {"fusermount3", "-u", mountPoint.c_str(), nullptr};
    pid_t child = -1;
    int wait = 0;
    if (posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0 ||
        waitpid(child, &wait, 0) != child || !WIFEXITED(wait) || WEXITSTATUS(wait) != 0) {
        ReportError(DisplayPath(mountPoint), "not unmounted (see above)");
        for (const int fd : {statusFd, server})
            if (fd >= 0)
                close(fd);
        return kExitFailed;
    }
    if (!writable)
        return kExitOk; // a read-only mount has nothing to commit
    if (server < 0) {
        ReportError(DisplayPath(mountPoint), "unmounted, but its server cannot be waited for; its overlay is " +
                                                 Quoted(std::string(overlay, static_cast<std::size_t>(length))));
        if (statusFd >= 0)
            close(statusFd);
        return kExitFailed;
    }
    // The server commits once unmounted, then ends: its end is waited for, not polled.
    pollfd ended{server, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {}
    close(server);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t got = pread(statusFd, buffer, sizeof buffer, at);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    close(statusFd);
    const std::size_t exit = text.find("\nexit ");
    if (exit == std::string::npos) {
        ReportError(DisplayPath(mountPoint),
                    "its server ended without a commit; the changes are kept in " +
                        Quoted(std::string(overlay, static_cast<std::size_t>(length))) +
                        " (qba mount --commit applies them)");
        return kExitFailed;
    }
    const int status = std::atoi(text.c_str() + exit + 6);
    const std::size_t report = text.find('\n', exit + 1);
    if (report != std::string::npos)
        WriteErr(text.substr(report + 1));
    return status == kExitOk ? kExitOk : kExitFailed;
}

int RunMount(MountRequest& request, NameCodec& codec, FileSystem& fileSystem)
{
    if (request.commit || request.discard)
        return RunLeftOverlay(request, codec, fileSystem);
    ShownModes modes;
    if (const auto problem = TakeModeOptions(request.options, modes)) {
        ReportError(DisplayPath(request.mountPoint), "not mounted: " + *problem);
        return kExitFailed;
    }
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
    struct stat st;
    const int fd = OpenArchive(archive, st);
    if (fd < 0)
        return kExitFailed;
    // A writable mount is committed by update, which replaces the archive in its folder.
    const std::string absolute = Absolute(archive);
    const std::string overlay = Absolute(OverlayFolder(archive, request.overlay));
    if (request.write) {
        const char* refused = access(archive.c_str(), W_OK) != 0 ? "the archive is read-only to this user"
                              : access(FolderOfPath(absolute).c_str(), W_OK | X_OK) != 0
                                  ? "the archive's folder is read-only to this user (update replaces the archive there)"
                                  : nullptr;
        std::optional<std::string> problem;
        if (refused)
            problem = std::string(refused);
        else
            problem = PrepareOverlay(overlay, BaseOf(absolute, st));
        if (problem) {
            ReportError(archive, "not mounted: " + *problem);
            close(fd);
            return kExitFailed;
        }
    }
    ServedArchive served;
    served.fd = fd;
    served.sizeAtMount = static_cast<std::uint64_t>(st.st_size);
    served.time = st.st_mtim;
    served.uid = modes.uid;
    served.gid = modes.gid;
    served.fileMode = modes.fileMode;
    served.folderMode = modes.folderMode;

    const std::unique_ptr<MountTree> tree = PlanTree(request, codec, fileSystem, fd);
    if (!tree) {
        close(fd);
        return kExitFailed;
    }
    WritableArchive writable;
    std::vector<EntryRecord> records;
    std::vector<OverlayFile> base;
    if (request.write) {
        {
            ArchiveReader reader(fileSystem);
            if (const auto problem = ReadArchiveTables(reader, archive, fileSystem)) {
                ReportError(archive, *problem);
                close(fd);
                return kExitFailed;
            }
            records = reader.Records();
        }
        base = MountedFiles(*tree);
        const auto journal = ReadWhole(overlay + "/" + kOverlayJournal).value_or("");
        writable.fd = fd;
        writable.sizeAtMount = served.sizeAtMount;
        writable.time = served.time;
        writable.uid = served.uid;
        writable.gid = served.gid;
        writable.fileMode = served.fileMode;
        writable.folderMode = served.folderMode;
        writable.records = &records;
        writable.lower = ReplayOverlay(base, ParseOverlayJournal(journal));
        writable.overlay = overlay;
        writable.windowsPairs = HoldsWindowsPairs(writable.lower);
        writable.nameError = [&codec](const std::string& path) { return StoredNameError(path, codec); };
    }
    // What the plan freed goes back to the system before the server starts.
    malloc_trim(0);
    served.tree = tree.get();
    ServeSettings settings;
    settings.mountPoint = mountPoint.get();
    settings.foreground = request.foreground;
    settings.options = request.options;
    if (request.write)
        settings.started = [&overlay] {
            WriteWhole(overlay + "/" + kOverlayStatus, "pid " + std::to_string(getpid()) + "\n");
        };
    const ServeOutcome outcome = request.write ? ServeWritable(writable, settings, [] { FlushErr(); })
                                               : ServeArchive(served, settings, [] { FlushErr(); });
    close(fd);
    const char* problem = nullptr;
    switch (outcome) {
    case ServeOutcome::Unmounted:
        if (!request.write)
            return kExitOk;
        // Unmounted: the changes become one update. A second signal now stops it as it stops update.
        InstallInterruptHandler();
        return Logged(overlay, request.foreground, [&] {
            OverlayPlan plan = PlanOverlay(base, overlay, request.keepLeftovers);
            return CommitOverlay(absolute, overlay, request.overlay.empty(), plan, request, codec, fileSystem);
        });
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
