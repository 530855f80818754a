#define FUSE_USE_VERSION 35
#include "mount/FuseServer.h"

#include <fuse_lowlevel.h>
#include <fuse_opt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mount/FuseSession.h"

namespace qba {

namespace {

// Nothing under a mount changes while it is mounted: the kernel may keep names and attributes.
constexpr double kForever = 365.0 * 24 * 3600;
// The read size that st_blksize suggests to programs (cat, cp, tar read this much at a time).
constexpr blksize_t kPreferredRead = 1 << 20;

// The server's state: what it serves, and what the connection said at init.
struct Served : ServedArchive {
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
        st.st_mode = S_IFDIR | served.folderMode;
        st.st_nlink = 2 + n.subfolders;
    } else {
        st.st_mode = S_IFREG | served.fileMode;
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

} // namespace

ServeOutcome ServeArchive(const ServedArchive& archive, const ServeSettings& settings,
                          const std::function<void()>& mounted)
{
    Served served;
    static_cast<ServedArchive&>(served) = archive;
    const std::vector<std::string> arguments = SessionArguments(settings.options, false);
    served.maxRead = MaxReadOption(arguments);
    const fuse_lowlevel_ops ops = Operations();
    return RunFuseSession(ops, &served, arguments, settings, mounted);
}


} // namespace qba
