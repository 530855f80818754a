// qba mount on libfuse 3's low-level interface. The archive is opened once; its tree is planned
// by the extraction run itself (MountTree), so that the mount holds exactly what qba extract
// writes; then every read is a read of the archive at the entry's offset, handed to the kernel
// by splice where it can, and the page cache is kept between opens.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <fuse_opt.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include "cli/posix/MountTree.h"
#include "extract/Extractor.h"
#include "platform/posix/PosixFileSystem.h"

namespace qba::cli {

namespace {

// Nothing under a mount changes while it is mounted: the kernel may keep names and attributes.
constexpr double kForever = 365.0 * 24 * 3600;
// The read size that st_blksize suggests to programs (cat, cp, tar read this much at a time).
constexpr blksize_t kPreferredRead = 1 << 20;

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

// What the server needs: the tree, the archive and the attributes every node shares.
struct Served {
    const MountTree* tree = nullptr;
    int fd = -1;
    std::uint64_t sizeAtMount = 0; // data past it reads as zeros, as extraction writes it
    struct timespec time {};
    uid_t uid = 0;
    gid_t gid = 0;
    // The kernel opens files and folders itself, keeping their cache, once the first open says
    // ENOSYS: no OPEN and RELEASE round trips per file. Set at init, before any other request.
    bool kernelOpens = false;
    bool kernelOpensFolders = false;
    // The -o max_read given, which the connection must be told again at init (0: none).
    unsigned maxRead = 0;
};

// Zeros for data past the archive's end, handed out in pieces of this size.
constexpr std::size_t kZeroPiece = 1 << 20;
const char* Zeros()
{
    static const std::unique_ptr<char[]> zeros(new char[kZeroPiece]());
    return zeros.get();
}

Served& ServedOf(fuse_req_t req)
{
    return *static_cast<Served*>(fuse_req_userdata(req));
}

// The node of an inode number (node + 1, so that the root is FUSE_ROOT_ID), or kNone.
std::uint32_t NodeOf(const Served& served, fuse_ino_t ino)
{
    if (ino < FUSE_ROOT_ID || ino - FUSE_ROOT_ID >= served.tree->Count())
        return MountTree::kNone;
    return static_cast<std::uint32_t>(ino - FUSE_ROOT_ID);
}

void Attributes(const Served& served, std::uint32_t node, struct stat& st)
{
    std::memset(&st, 0, sizeof st);
    const MountTree::Node& n = served.tree->At(node);
    st.st_ino = node + FUSE_ROOT_ID;
    if (n.folder) {
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 2 + n.subfolders;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = n.size;
        st.st_blocks = (static_cast<blkcnt_t>(n.size) + 511) / 512;
    }
    st.st_blksize = kPreferredRead;
    st.st_uid = served.uid;
    st.st_gid = served.gid;
    st.st_atim = st.st_mtim = st.st_ctim = served.time;
}

void Entry(const Served& served, std::uint32_t node, fuse_entry_param& entry)
{
    std::memset(&entry, 0, sizeof entry);
    entry.ino = node + FUSE_ROOT_ID;
    entry.attr_timeout = kForever;
    entry.entry_timeout = kForever;
    Attributes(served, node, entry.attr);
}

void Init(void* userdata, struct fuse_conn_info* conn)
{
    Served& served = *static_cast<Served*>(userdata);
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    conn->max_read = served.maxRead;
    served.kernelOpens = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
    served.kernelOpensFolders = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const Served& served = ServedOf(req);
    const std::uint32_t folder = NodeOf(served, parent);
    if (folder == MountTree::kNone || !served.tree->At(folder).folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const std::uint32_t node = served.tree->Find(folder, name);
    fuse_entry_param entry;
    if (node == MountTree::kNone) {
        // A name that is not there stays absent: the kernel may remember that too.
        std::memset(&entry, 0, sizeof entry);
        entry.entry_timeout = kForever;
        fuse_reply_entry(req, &entry);
        return;
    }
    Entry(served, node, entry);
    fuse_reply_entry(req, &entry);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*)
{
    const Served& served = ServedOf(req);
    const std::uint32_t node = NodeOf(served, ino);
    if (node == MountTree::kNone) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    Attributes(served, node, st);
    fuse_reply_attr(req, &st, kForever);
}

void OpenFolder(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    const Served& served = ServedOf(req);
    const std::uint32_t node = NodeOf(served, ino);
    if (node == MountTree::kNone || !served.tree->At(node).folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (served.kernelOpensFolders) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// A folder's listing from `offset` on: "." and "..", then its children; each entry's offset is
// the position of the next.
void ReadFolder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus)
{
    const Served& served = ServedOf(req);
    const std::uint32_t folder = NodeOf(served, ino);
    if (folder == MountTree::kNone || !served.tree->At(folder).folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const MountTree& tree = *served.tree;
    const MountTree::Node& at = tree.At(folder);
    std::unique_ptr<char[]> buffer(new char[size]);
    std::size_t used = 0;
    std::string name;
    for (auto position = static_cast<std::uint64_t>(std::max<off_t>(offset, 0));
         position < std::uint64_t{at.childCount} + 2; ++position) {
        std::uint32_t node;
        if (position < 2) {
            name.assign(position == 0 ? 1 : 2, '.');
            node = position == 0 ? folder : at.parent;
        } else {
            node = tree.Child(folder, static_cast<std::uint32_t>(position - 2));
            name.assign(tree.NameOf(node));
        }
        const auto next = static_cast<off_t>(position + 1);
        std::size_t length;
        if (plus) {
            fuse_entry_param entry;
            Entry(served, node, entry);
            if (position < 2)
                entry.ino = 0; // "." and ".." are not looked up through a listing
            length =
                fuse_add_direntry_plus(req, buffer.get() + used, size - used, name.c_str(), &entry, next);
        } else {
            struct stat st;
            Attributes(served, node, st);
            length = fuse_add_direntry(req, buffer.get() + used, size - used, name.c_str(), &st, next);
        }
        if (length > size - used)
            break;
        used += length;
    }
    fuse_reply_buf(req, buffer.get(), used);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*)
{
    ReadFolder(req, ino, size, offset, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*)
{
    ReadFolder(req, ino, size, offset, true);
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    const Served& served = ServedOf(req);
    const std::uint32_t node = NodeOf(served, ino);
    if (node == MountTree::kNone) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (served.tree->At(node).folder) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // The mount is read-only, so the kernel refuses these before; this holds all the same.
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (served.kernelOpens) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// A read of an entry: its bytes straight from the archive (the kernel splices them from the
// archive's descriptor where it can), zeros for what lies past the archive's end as it was at
// mount, end of file at the entry's size. An archive truncated since gives EIO for reads that
// reach past its new end, never bytes that are not the archive's.
void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*)
{
    const Served& served = ServedOf(req);
    const std::uint32_t node = NodeOf(served, ino);
    if (node == MountTree::kNone || served.tree->At(node).folder) {
        fuse_reply_err(req, node == MountTree::kNone ? ENOENT : EISDIR);
        return;
    }
    const MountTree::Node& file = served.tree->At(node);
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= file.size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    const std::uint64_t length =
        std::min<std::uint64_t>(size, file.size - static_cast<std::uint64_t>(offset));
    const std::uint64_t begin = std::uint64_t{file.offset} + static_cast<std::uint64_t>(offset);
    const std::uint64_t end = begin + length;
    const std::uint64_t inFileEnd = std::min(end, std::max(begin, served.sizeAtMount));
    if (inFileEnd > begin) {
        struct stat now;
        if (fstat(served.fd, &now) != 0 || static_cast<std::uint64_t>(now.st_size) < inFileEnd) {
            fuse_reply_err(req, EIO);
            return;
        }
    }
    const std::uint64_t zeros = end - inFileEnd;
    const std::size_t pieces = (inFileEnd > begin ? 1 : 0) + (zeros + kZeroPiece - 1) / kZeroPiece;
    const std::size_t bytes = sizeof(fuse_bufvec) + (pieces > 0 ? pieces - 1 : 0) * sizeof(fuse_buf);
    std::unique_ptr<char[]> storage(new char[bytes]());
    auto* vector = reinterpret_cast<fuse_bufvec*>(storage.get());
    vector->count = pieces;
    std::size_t k = 0;
    if (inFileEnd > begin) {
        fuse_buf& piece = vector->buf[k++];
        piece.size = static_cast<std::size_t>(inFileEnd - begin);
        piece.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
        piece.fd = served.fd;
        piece.pos = static_cast<off_t>(begin);
    }
    for (std::uint64_t left = zeros; left > 0; left -= std::min<std::uint64_t>(left, kZeroPiece)) {
        fuse_buf& piece = vector->buf[k++];
        piece.size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeroPiece));
        piece.mem = const_cast<char*>(Zeros());
    }
    fuse_reply_data(req, vector, static_cast<fuse_buf_copy_flags>(0));
}

void StatFs(fuse_req_t req, fuse_ino_t)
{
    const Served& served = ServedOf(req);
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks = (served.sizeAtMount + 4095) / 4096;
    st.f_files = served.tree->Count();
    st.f_namemax = NAME_MAX;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

// Every call that would change something: the mount is read-only, whatever its options say.
void ReadOnly(fuse_req_t req)
{
    fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops Operations()
{
    fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = Init;
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.opendir = OpenFolder;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.read = Read;
    ops.statfs = StatFs;
    ops.setattr = [](fuse_req_t req, fuse_ino_t, struct stat*, int, struct fuse_file_info*) {
        ReadOnly(req);
    };
    ops.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { ReadOnly(req); };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t, const char*, mode_t) { ReadOnly(req); };
    ops.unlink = [](fuse_req_t req, fuse_ino_t, const char*) { ReadOnly(req); };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t, const char*) { ReadOnly(req); };
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { ReadOnly(req); };
    ops.rename = [](fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) {
        ReadOnly(req);
    };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { ReadOnly(req); };
    ops.create = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, struct fuse_file_info*) {
        ReadOnly(req);
    };
    ops.write = [](fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, struct fuse_file_info*) {
        ReadOnly(req);
    };
    ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { ReadOnly(req); };
    ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { ReadOnly(req); };
    ops.fallocate = [](fuse_req_t req, fuse_ino_t, int, off_t, off_t, struct fuse_file_info*) {
        ReadOnly(req);
    };
    ops.copy_file_range = [](fuse_req_t req, fuse_ino_t, off_t, struct fuse_file_info*, fuse_ino_t, off_t,
                             struct fuse_file_info*, size_t, int) { ReadOnly(req); };
    return ops;
}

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

// The max_read among the session's options, read as libfuse reads it (the last one counts).
unsigned MaxReadOption(const std::vector<std::string>& arguments)
{
    std::vector<char*> pointers;
    for (const auto& argument : arguments)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    unsigned maxRead = 0;
    const fuse_opt options[] = {{"max_read=%u", 0, 0}, FUSE_OPT_END};
    fuse_opt_parse(&args, &maxRead, options, nullptr);
    fuse_opt_free_args(&args);
    return maxRead;
}

// Serves the first request, the kernel's INIT, here: false when the session ended on it (libfuse
// has said why), so that the command reports a mount only once it answers.
bool Initialise(fuse_session* session)
{
    fuse_buf buffer{};
    int received;
    do
        received = fuse_session_receive_buf(session, &buffer);
    while (received == -EINTR);
    if (received > 0)
        fuse_session_process_buf(session, &buffer);
    std::free(buffer.mem);
    return received > 0 && !fuse_session_exited(session);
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

// The session's arguments: the mount's own options, then the user's, then "ro" once more, so
// that no option given makes the mount writable.
std::vector<std::string> SessionArguments(const MountRequest& request)
{
    std::vector<std::string> arguments{"qba", "-o", "ro,default_permissions,fsname=qba,subtype=qba"};
    for (const auto& option : request.options) {
        arguments.push_back("-o");
        arguments.push_back(option);
    }
    arguments.push_back("-o");
    arguments.push_back("ro");
    return arguments;
}

// `mountPoint`: the absolute path, which the server still finds once it has left the folder that
// the command started in.
int Serve(const MountRequest& request, const std::string& mountPoint, Served& served)
{
    std::vector<std::string> arguments = SessionArguments(request);
    served.maxRead = MaxReadOption(arguments);
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    // The session's option parse may copy the arguments into memory of libfuse's own.
    struct ArgsFreed {
        fuse_args& args;
        ~ArgsFreed() { fuse_opt_free_args(&args); }
    } argsFreed{args};
    const fuse_lowlevel_ops ops = Operations();
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &served);
    if (!session) {
        // libfuse has said which option it does not take.
        ReportError(DisplayPath(request.mountPoint), "not mounted: FUSE refused the options");
        return kExitFailed;
    }
    if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
        fuse_session_destroy(session);
        ReportError(DisplayPath(request.mountPoint), "not mounted: FUSE could not mount it (see above)");
        return kExitFailed;
    }
    if (!Initialise(session)) {
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        ReportError(DisplayPath(request.mountPoint), "not mounted: FUSE could not start it (see above)");
        return kExitFailed;
    }
    FlushErr();
    // Mounted: in the background, the command returns now and the server goes on.
    if (fuse_daemonize(request.foreground ? 1 : 0) != 0) {
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        return kExitFailed;
    }
    int status = kExitOk;
    if (fuse_set_signal_handlers(session) != 0) {
        status = kExitFailed;
    } else {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 16;
        if (fuse_session_loop_mt(session, &config) < 0)
            status = kExitFailed;
        fuse_remove_signal_handlers(session);
    }
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return status;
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
    Served served;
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
    const int status = Serve(request, mountPoint.get(), served);
    close(fd);
    return status;
}

} // namespace qba::cli
