#define FUSE_USE_VERSION 35
#include "mount/WritableServer.h"

#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mount/FuseSession.h"
#include "names/NameRules.h"

namespace qba {

namespace {

// Every change goes through this server, and so through the kernel, which keeps its caches of
// names and attributes up to date by itself.
constexpr double kForever = 365.0 * 24 * 3600;
constexpr blksize_t kPreferredRead = 1 << 20;
constexpr std::size_t kCopyPiece = 1 << 20;
// The name through which `qba unmount` finds the overlay folder of a mount (on its root only).
constexpr const char* kOverlayAttribute = "user.qba.overlay";

struct Node {
    std::string name;
    std::uint32_t parent = 0;
    bool folder = false;
    bool lower = false;   // in the archive's tree as the journal leaves it: its removal is a record
    bool upper = false;   // a file whose bytes are its copy in tree/
    bool linked = true;   // in the tree (the kernel may still hold a node that left it)
    bool copying = false; // its copy to tree/ is being made
    std::uint32_t dataOffset = 0; // an archive file's bytes
    std::uint32_t dataSize = 0;
    std::uint64_t size = 0;
    struct timespec modified {};
    std::map<std::string, std::uint32_t> children;
    std::uint32_t subfolders = 0;
    std::unordered_map<std::string, std::uint32_t> windowsKeys; // how many children have each key
};

struct State {
    const WritableArchive* archive = nullptr;
    std::mutex mutex;
    std::condition_variable copied;
    std::deque<Node> nodes; // by inode number - 1; never shrinks, so references stay valid
    int treeFd = -1;
    int tempFd = -1;
    int journalFd = -1;
    std::atomic<std::uint64_t> temps{0};
};

// A folder's listing as it was when the folder was opened.
struct Listing {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
};

State& StateOf(fuse_req_t req)
{
    return *static_cast<State*>(fuse_req_userdata(req));
}

std::string WindowsKey(const std::string& name)
{
    NameLimits limits;
    limits.windowsNames = true;
    return SameFileKey(name, limits);
}

// The node of an inode number, or null for one that names none.
Node* NodeOf(State& state, fuse_ino_t ino)
{
    if (ino < FUSE_ROOT_ID || ino - FUSE_ROOT_ID >= state.nodes.size())
        return nullptr;
    return &state.nodes[ino - FUSE_ROOT_ID];
}

std::string PathOf(const State& state, std::uint32_t id)
{
    std::vector<const std::string*> names;
    for (; id != 0; id = state.nodes[id].parent)
        names.push_back(&state.nodes[id].name);
    std::string path;
    for (auto at = names.rbegin(); at != names.rend(); ++at)
        path += (path.empty() ? "" : "/") + **at;
    return path;
}

std::string Below(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

void Link(State& state, std::uint32_t parent, const std::string& name, std::uint32_t id)
{
    Node& folder = state.nodes[parent];
    folder.children[name] = id;
    folder.subfolders += state.nodes[id].folder ? 1 : 0;
    ++folder.windowsKeys[WindowsKey(name)];
    state.nodes[id].name = name;
    state.nodes[id].parent = parent;
    state.nodes[id].linked = true;
}

void Unlink(State& state, std::uint32_t id)
{
    Node& node = state.nodes[id];
    Node& folder = state.nodes[node.parent];
    folder.children.erase(node.name);
    folder.subfolders -= node.folder ? 1 : 0;
    const auto key = folder.windowsKeys.find(WindowsKey(node.name));
    if (key != folder.windowsKeys.end() && --key->second == 0)
        folder.windowsKeys.erase(key);
    node.linked = false;
}

std::uint32_t AddNode(State& state, std::uint32_t parent, const std::string& name, bool folder)
{
    const auto id = static_cast<std::uint32_t>(state.nodes.size());
    state.nodes.emplace_back();
    state.nodes.back().folder = folder;
    clock_gettime(CLOCK_REALTIME, &state.nodes.back().modified);
    Link(state, parent, name, id);
    return id;
}

// The folders on the way to `path` in tree/, made where missing.
int MakeUpperFolders(const State& state, const std::string& path)
{
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (mkdirat(state.treeFd, path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    return 0;
}

// Appends a record to the journal: written before the call that made the change returns.
int Record(State& state, const OverlayRecord& record)
{
    const std::string text = FormatOverlayRecord(record);
    const ssize_t wrote = write(state.journalFd, text.data(), text.size());
    if (wrote == static_cast<ssize_t>(text.size()))
        return 0;
    return wrote < 0 ? errno : EIO;
}

// Why a name cannot be made in `folder` (beside `except`, which it replaces), or 0.
int NameProblem(State& state, std::uint32_t folder, const std::string& name, std::optional<std::uint32_t> except)
{
    if (name.size() > NAME_MAX)
        return ENAMETOOLONG;
    if (name.find('\\') != std::string::npos || IsDotsAndSpaces(name))
        return EINVAL;
    if (const int error = state.archive->nameError ? state.archive->nameError(Below(PathOf(state, folder), name))
                                                   : 0)
        return error;
    if (!state.archive->windowsPairs) {
        const Node& at = state.nodes[folder];
        const auto found = at.windowsKeys.find(WindowsKey(name));
        std::uint32_t others = found == at.windowsKeys.end() ? 0 : found->second;
        if (const auto same = at.children.find(name); same != at.children.end())
            --others; // the name itself, which is replaced
        else if (except && state.nodes[*except].parent == folder &&
                 WindowsKey(state.nodes[*except].name) == WindowsKey(name))
            --others; // a rename to another spelling of its own name
        if (others > 0)
            return EEXIST;
    }
    return 0;
}

void Attributes(const State& state, std::uint32_t id, struct stat& st)
{
    std::memset(&st, 0, sizeof st);
    const Node& node = state.nodes[id];
    st.st_ino = id + FUSE_ROOT_ID;
    if (node.folder) {
        st.st_mode = S_IFDIR | state.archive->folderMode;
        st.st_nlink = 2 + node.subfolders;
    } else {
        st.st_mode = S_IFREG | state.archive->fileMode;
        st.st_nlink = node.linked ? 1 : 0;
        st.st_size = static_cast<off_t>(node.size);
        st.st_blocks = (static_cast<blkcnt_t>(node.size) + 511) / 512;
    }
    st.st_blksize = kPreferredRead;
    st.st_uid = state.archive->uid;
    st.st_gid = state.archive->gid;
    st.st_atim = st.st_ctim = state.archive->time;
    st.st_mtim = node.lower && !node.upper && node.modified.tv_sec == 0 ? state.archive->time : node.modified;
}

void ReplyEntry(fuse_req_t req, const State& state, std::uint32_t id)
{
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ino = id + FUSE_ROOT_ID;
    entry.attr_timeout = kForever;
    entry.entry_timeout = kForever;
    Attributes(state, id, entry.attr);
    fuse_reply_entry(req, &entry);
}

// Reads an archive file's bytes as extraction writes them: zeros past the archive's end at mount;
// EIO where the archive is shorter now.
ssize_t ReadArchived(const State& state, const Node& node, char* into, std::size_t size, std::uint64_t offset)
{
    if (offset >= node.dataSize)
        return 0;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, node.dataSize - offset));
    const std::uint64_t begin = std::uint64_t{node.dataOffset} + offset;
    const std::uint64_t inFile =
        begin >= state.archive->sizeAtMount ? 0 : std::min<std::uint64_t>(length, state.archive->sizeAtMount - begin);
    std::size_t done = 0;
    while (done < inFile) {
        const ssize_t got = pread(state.archive->fd, into + done, inFile - done, static_cast<off_t>(begin + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -EIO;
        done += static_cast<std::size_t>(got);
    }
    std::memset(into + inFile, 0, length - inFile);
    return static_cast<ssize_t>(length);
}

// Makes the file's copy in tree/ (empty with `empty`), through tmp/ and a rename so that a copy
// cut short is never taken for the file. Called and returns with the lock held; the copy itself
// is made without it.
int EnsureUpper(State& state, std::unique_lock<std::mutex>& lock, std::uint32_t id, bool empty)
{
    Node& node = state.nodes[id];
    state.copied.wait(lock, [&] { return !node.copying; });
    if (node.upper)
        return 0;
    if (!node.linked)
        return ENOENT;
    node.copying = true;
    const Node data = node;
    lock.unlock();
    const std::string temp = std::to_string(getpid()) + "-" + std::to_string(++state.temps);
    int error = 0;
    const int fd = openat(state.tempFd, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
    } else {
        const std::size_t size = empty ? 0 : data.dataSize;
        std::unique_ptr<char[]> buffer(new char[std::min<std::size_t>(std::max<std::size_t>(size, 1), kCopyPiece)]);
        for (std::uint64_t at = 0; at < size && error == 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, size - at));
            const ssize_t got = ReadArchived(state, data, buffer.get(), piece, at);
            if (got <= 0) {
                error = EIO;
                break;
            }
            for (ssize_t written = 0; written < got && error == 0;) {
                const ssize_t wrote = pwrite(fd, buffer.get() + written, static_cast<std::size_t>(got - written),
                                             static_cast<off_t>(at) + written);
                if (wrote < 0 && errno != EINTR)
                    error = errno;
                else if (wrote > 0)
                    written += wrote;
            }
            at += static_cast<std::uint64_t>(got);
        }
        if (close(fd) != 0 && error == 0)
            error = errno;
    }
    lock.lock();
    node.copying = false;
    state.copied.notify_all();
    if (error == 0 && !node.linked)
        error = ENOENT;
    if (error == 0) {
        const std::string path = PathOf(state, id);
        error = MakeUpperFolders(state, path);
        if (error == 0 && renameat(state.tempFd, temp.c_str(), state.treeFd, path.c_str()) != 0)
            error = errno;
    }
    if (error != 0) {
        unlinkat(state.tempFd, temp.c_str(), 0);
        return error;
    }
    node.upper = true;
    node.size = empty ? 0 : data.dataSize;
    clock_gettime(CLOCK_REALTIME, &node.modified);
    return 0;
}

// An open file: its copy's descriptor, or none while it reads the archive.
struct Handle {
    int fd = -1;
};

Handle* HandleOf(const fuse_file_info* fi)
{
    return reinterpret_cast<Handle*>(static_cast<std::uintptr_t>(fi->fh));
}

void Init(void*, struct fuse_conn_info* conn)
{
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    // Writes reach the server one call each, so that each is in the overlay when it returns.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

// The folder node `ino`, or null with the reply sent.
Node* FolderOf(fuse_req_t req, State& state, fuse_ino_t ino)
{
    Node* folder = NodeOf(state, ino);
    if (!folder || !folder->linked || !folder->folder) {
        fuse_reply_err(req, folder && folder->linked ? ENOTDIR : ENOENT);
        return nullptr;
    }
    return folder;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    State& state = StateOf(req);
    std::lock_guard<std::mutex> lock(state.mutex);
    Node* folder = FolderOf(req, state, parent);
    if (!folder)
        return;
    const auto found = folder->children.find(name);
    if (found == folder->children.end()) {
        fuse_entry_param entry;
        std::memset(&entry, 0, sizeof entry);
        entry.entry_timeout = kForever;
        fuse_reply_entry(req, &entry);
        return;
    }
    ReplyEntry(req, state, found->second);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*)
{
    State& state = StateOf(req);
    std::lock_guard<std::mutex> lock(state.mutex);
    Node* node = NodeOf(state, ino);
    if (!node) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    Attributes(state, static_cast<std::uint32_t>(ino - FUSE_ROOT_ID), st);
    fuse_reply_attr(req, &st, kForever);
}

// Modes are accepted and not kept (the archive has none); an owner other than the mount's is
// refused; a size is set on the file's copy; times are kept while mounted.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, struct fuse_file_info* fi)
{
    State& state = StateOf(req);
    std::unique_lock<std::mutex> lock(state.mutex);
    Node* node = NodeOf(state, ino);
    if (!node) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const auto id = static_cast<std::uint32_t>(ino - FUSE_ROOT_ID);
    if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != state.archive->uid) ||
        ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != state.archive->gid)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    if ((toSet & FUSE_SET_ATTR_SIZE) && node->folder) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
        const auto size = static_cast<std::uint64_t>(attr->st_size);
        if (const int error = EnsureUpper(state, lock, id, size == 0)) {
            fuse_reply_err(req, error);
            return;
        }
        const Handle* handle = fi ? HandleOf(fi) : nullptr;
        int fd = handle && handle->fd >= 0 ? handle->fd : -1;
        const bool own = fd < 0;
        if (own)
            fd = openat(state.treeFd, PathOf(state, id).c_str(), O_WRONLY | O_CLOEXEC);
        const int result = fd < 0 ? -1 : ftruncate(fd, static_cast<off_t>(size));
        const int error = fd < 0 || result != 0 ? errno : 0;
        if (own && fd >= 0)
            close(fd);
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        node->size = size;
        clock_gettime(CLOCK_REALTIME, &node->modified);
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW)
        clock_gettime(CLOCK_REALTIME, &node->modified);
    else if (toSet & FUSE_SET_ATTR_MTIME)
        node->modified = attr->st_mtim;
    struct stat st;
    Attributes(state, id, st);
    fuse_reply_attr(req, &st, kForever);
}

void OpenFolder(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    State& state = StateOf(req);
    std::lock_guard<std::mutex> lock(state.mutex);
    Node* folder = FolderOf(req, state, ino);
    if (!folder)
        return;
    auto listing = std::make_unique<Listing>();
    const auto id = static_cast<std::uint32_t>(ino - FUSE_ROOT_ID);
    listing->entries.emplace_back(".", id);
    listing->entries.emplace_back("..", folder->parent);
    for (const auto& [name, child] : folder->children)
        listing->entries.emplace_back(name, child);
    fi->fh = reinterpret_cast<std::uintptr_t>(listing.release());
    fuse_reply_open(req, fi);
}

void ReleaseFolder(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi)
{
    delete reinterpret_cast<Listing*>(static_cast<std::uintptr_t>(fi->fh));
    fuse_reply_err(req, 0);
}

void ReadFolder(fuse_req_t req, size_t size, off_t offset, struct fuse_file_info* fi, bool plus)
{
    State& state = StateOf(req);
    const Listing& listing = *reinterpret_cast<Listing*>(static_cast<std::uintptr_t>(fi->fh));
    std::lock_guard<std::mutex> lock(state.mutex);
    std::unique_ptr<char[]> buffer(new char[size]);
    std::size_t used = 0;
    for (auto position = static_cast<std::size_t>(std::max<off_t>(offset, 0)); position < listing.entries.size();
         ++position) {
        const auto& [name, id] = listing.entries[position];
        const auto next = static_cast<off_t>(position + 1);
        std::size_t length;
        if (plus) {
            fuse_entry_param entry;
            std::memset(&entry, 0, sizeof entry);
            Attributes(state, id, entry.attr);
            if (position >= 2 && state.nodes[id].linked) {
                entry.ino = id + FUSE_ROOT_ID;
                entry.attr_timeout = kForever;
                entry.entry_timeout = kForever;
            }
            length = fuse_add_direntry_plus(req, buffer.get() + used, size - used, name.c_str(), &entry, next);
        } else {
            struct stat st;
            Attributes(state, id, st);
            length = fuse_add_direntry(req, buffer.get() + used, size - used, name.c_str(), &st, next);
        }
        if (length > size - used)
            break;
        // A name that another program removed since the folder was opened is left out.
        if (position >= 2 && !state.nodes[id].linked)
            continue;
        used += length;
    }
    fuse_reply_buf(req, buffer.get(), used);
}

void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* fi)
{
    ReadFolder(req, size, offset, fi, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* fi)
{
    ReadFolder(req, size, offset, fi, true);
}

// Opens the copy of a file in tree/ for the handle.
int OpenUpper(State& state, std::uint32_t id, int flags, Handle& handle)
{
    const int access = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
    handle.fd = openat(state.treeFd, PathOf(state, id).c_str(), access | O_CLOEXEC);
    return handle.fd < 0 ? errno : 0;
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    State& state = StateOf(req);
    std::unique_lock<std::mutex> lock(state.mutex);
    Node* node = NodeOf(state, ino);
    if (!node || !node->linked) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (node->folder) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const auto id = static_cast<std::uint32_t>(ino - FUSE_ROOT_ID);
    const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC);
    auto handle = std::make_unique<Handle>();
    if (writes) {
        if (const int error = EnsureUpper(state, lock, id, (fi->flags & O_TRUNC) != 0)) {
            fuse_reply_err(req, error);
            return;
        }
    }
    if (node->upper) {
        if (const int error = OpenUpper(state, id, fi->flags, *handle)) {
            fuse_reply_err(req, error);
            return;
        }
        if ((fi->flags & O_TRUNC) && node->size != 0) {
            if (ftruncate(handle->fd, 0) != 0) {
                const int error = errno;
                close(handle->fd);
                fuse_reply_err(req, error);
                return;
            }
            node->size = 0;
            clock_gettime(CLOCK_REALTIME, &node->modified);
        }
    }
    fi->keep_cache = 1;
    fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
    if (fuse_reply_open(req, fi) != 0) {
        Handle* lost = HandleOf(fi);
        if (lost->fd >= 0)
            close(lost->fd);
        delete lost;
    }
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    State& state = StateOf(req);
    const Handle* handle = HandleOf(fi);
    std::unique_ptr<char[]> buffer(new char[std::max<std::size_t>(size, 1)]);
    ssize_t got;
    if (handle->fd >= 0) {
        do
            got = pread(handle->fd, buffer.get(), size, offset);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            got = -errno;
    } else {
        Node data;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            const Node* node = NodeOf(state, ino);
            if (!node) {
                fuse_reply_err(req, ENOENT);
                return;
            }
            data.dataOffset = node->dataOffset;
            data.dataSize = node->dataSize;
        }
        // Wholly inside the archive as it is now: handed to the kernel from its descriptor (spliced
        // where it can), as the read-only mount does; else read here, zeros past its end at mount.
        const auto at = static_cast<std::uint64_t>(std::max<off_t>(offset, 0));
        if (at >= data.dataSize) {
            fuse_reply_buf(req, nullptr, 0);
            return;
        }
        const std::uint64_t length = std::min<std::uint64_t>(size, data.dataSize - at);
        const std::uint64_t begin = std::uint64_t{data.dataOffset} + at;
        struct stat now;
        if (begin + length <= state.archive->sizeAtMount && fstat(state.archive->fd, &now) == 0 &&
            static_cast<std::uint64_t>(now.st_size) >= begin + length) {
            fuse_bufvec vector = FUSE_BUFVEC_INIT(static_cast<std::size_t>(length));
            vector.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
            vector.buf[0].fd = state.archive->fd;
            vector.buf[0].pos = static_cast<off_t>(begin);
            fuse_reply_data(req, &vector, static_cast<fuse_buf_copy_flags>(0));
            return;
        }
        got = ReadArchived(state, data, buffer.get(), size, at);
    }
    if (got < 0)
        fuse_reply_err(req, static_cast<int>(-got));
    else
        fuse_reply_buf(req, buffer.get(), static_cast<std::size_t>(got));
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, struct fuse_file_info* fi)
{
    State& state = StateOf(req);
    const Handle* handle = HandleOf(fi);
    if (handle->fd < 0) {
        fuse_reply_err(req, EBADF);
        return;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = pwrite(handle->fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (done == 0) {
                fuse_reply_err(req, wrote < 0 ? errno : EIO);
                return;
            }
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (Node* node = NodeOf(state, ino)) {
            node->size = std::max<std::uint64_t>(node->size, static_cast<std::uint64_t>(offset) + done);
            clock_gettime(CLOCK_REALTIME, &node->modified);
        }
    }
    fuse_reply_write(req, done);
}

void Release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi)
{
    Handle* handle = HandleOf(fi);
    if (handle->fd >= 0)
        close(handle->fd);
    delete handle;
    fuse_reply_err(req, 0);
}

// fsync of a file flushes its copy; the journal and the rest are flushed as a whole at the commit.
void Fsync(fuse_req_t req, fuse_ino_t, int dataOnly, struct fuse_file_info* fi)
{
    const Handle* handle = HandleOf(fi);
    const int result = handle->fd < 0 ? 0 : dataOnly ? fdatasync(handle->fd) : fsync(handle->fd);
    fuse_reply_err(req, result == 0 ? 0 : errno);
}

// A new file: made empty in tree/ at its path.
int MakeFile(State& state, std::uint32_t folder, const std::string& name, int flags, Handle* handle,
             std::uint32_t& made)
{
    if (state.nodes[folder].children.count(name))
        return EEXIST;
    if (const int error = NameProblem(state, folder, name, std::nullopt))
        return error;
    const std::string path = Below(PathOf(state, folder), name);
    if (const int error = MakeUpperFolders(state, path))
        return error;
    const int access = handle && (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
    const int fd = openat(state.treeFd, path.c_str(), O_CREAT | O_TRUNC | access | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    if (handle)
        handle->fd = fd;
    else
        close(fd);
    made = AddNode(state, folder, name, false);
    state.nodes[made].upper = true;
    return 0;
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, struct fuse_file_info* fi)
{
    State& state = StateOf(req);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!FolderOf(req, state, parent))
        return;
    auto handle = std::make_unique<Handle>();
    std::uint32_t made = 0;
    if (const int error =
            MakeFile(state, static_cast<std::uint32_t>(parent - FUSE_ROOT_ID), name, fi->flags, handle.get(), made)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ino = made + FUSE_ROOT_ID;
    entry.attr_timeout = kForever;
    entry.entry_timeout = kForever;
    Attributes(state, made, entry.attr);
    fi->keep_cache = 1;
    fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
    if (fuse_reply_create(req, &entry, fi) != 0) {
        Handle* lost = HandleOf(fi);
        close(lost->fd);
        delete lost;
    }
}

// Only regular files: the archive holds no devices, FIFOs or sockets.
void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t)
{
    State& state = StateOf(req);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!FolderOf(req, state, parent))
        return;
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    std::uint32_t made = 0;
    if (const int error = MakeFile(state, static_cast<std::uint32_t>(parent - FUSE_ROOT_ID), name, 0, nullptr, made)) {
        fuse_reply_err(req, error);
        return;
    }
    ReplyEntry(req, state, made);
}

void MakeFolder(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t)
{
    State& state = StateOf(req);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!FolderOf(req, state, parent))
        return;
    const auto folder = static_cast<std::uint32_t>(parent - FUSE_ROOT_ID);
    int error = state.nodes[folder].children.count(name) ? EEXIST : NameProblem(state, folder, name, std::nullopt);
    const std::string path = Below(PathOf(state, folder), name);
    if (error == 0)
        error = MakeUpperFolders(state, path);
    if (error == 0 && mkdirat(state.treeFd, path.c_str(), 0700) != 0 && errno != EEXIST)
        error = errno;
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    ReplyEntry(req, state, AddNode(state, folder, name, true));
}

// Removes a file or an empty folder: its copy from tree/, and a whiteout for what the archive
// holds.
void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder)
{
    State& state = StateOf(req);
    std::lock_guard<std::mutex> lock(state.mutex);
    Node* at = FolderOf(req, state, parent);
    if (!at)
        return;
    const auto found = at->children.find(name);
    if (found == at->children.end()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const std::uint32_t id = found->second;
    Node& node = state.nodes[id];
    if (node.folder != folder) {
        fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
        return;
    }
    if (folder && !node.children.empty()) {
        fuse_reply_err(req, ENOTEMPTY);
        return;
    }
    const std::string path = PathOf(state, id);
    if ((folder || node.upper) && unlinkat(state.treeFd, path.c_str(), folder ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
        fuse_reply_err(req, errno);
        return;
    }
    if (node.lower)
        if (const int error = Record(state, {OverlayRecord::Kind::Whiteout, path, {}})) {
            fuse_reply_err(req, error);
            return;
        }
    Unlink(state, id);
    fuse_reply_err(req, 0);
}

void RemoveFile(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    Remove(req, parent, name, false);
}

void RemoveFolder(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    Remove(req, parent, name, true);
}

// A rename moves the node as the kernel moves it. Over a file of the archive, the node takes
// that file's place: the entry keeps its name and words and takes the moved file's bytes (as an
// editor's save through a temporary file means); the moved file's own entry, if any, goes.
void Rename(fuse_req_t req, fuse_ino_t fromParent, const char* fromName, fuse_ino_t toParent, const char* toName,
            unsigned flags)
{
    State& state = StateOf(req);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (flags & RENAME_EXCHANGE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (!FolderOf(req, state, fromParent) || !FolderOf(req, state, toParent))
        return;
    const auto source = static_cast<std::uint32_t>(fromParent - FUSE_ROOT_ID);
    const auto target = static_cast<std::uint32_t>(toParent - FUSE_ROOT_ID);
    const auto moving = state.nodes[source].children.find(fromName);
    if (moving == state.nodes[source].children.end()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const std::uint32_t id = moving->second;
    std::optional<std::uint32_t> replaced;
    if (const auto there = state.nodes[target].children.find(toName); there != state.nodes[target].children.end())
        replaced = there->second;
    if (replaced == id) {
        fuse_reply_err(req, 0);
        return;
    }
    int error = 0;
    if (replaced && (flags & RENAME_NOREPLACE))
        error = EEXIST;
    else if (replaced && state.nodes[*replaced].folder != state.nodes[id].folder)
        error = state.nodes[id].folder ? ENOTDIR : EISDIR;
    else if (replaced && state.nodes[*replaced].folder && !state.nodes[*replaced].children.empty())
        error = ENOTEMPTY;
    if (error == 0 && state.nodes[id].folder)
        for (std::uint32_t up = target;; up = state.nodes[up].parent) {
            if (up == id) {
                error = EINVAL; // into itself
                break;
            }
            if (up == 0)
                break;
        }
    if (error == 0)
        error = NameProblem(state, target, toName, id);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    const bool takesEntry = replaced && !state.nodes[id].folder && state.nodes[*replaced].lower;
    if (takesEntry) {
        // The entry's new bytes: the moved file's, as a copy in tree/.
        if ((error = EnsureUpper(state, lock, id, false)) != 0) {
            fuse_reply_err(req, error);
            return;
        }
        // The lock was let go for the copy: the names may have changed meanwhile.
        if (!state.nodes[id].linked || state.nodes[target].children.count(toName) == 0 ||
            state.nodes[target].children.at(toName) != *replaced ||
            state.nodes[source].children.count(fromName) == 0) {
            fuse_reply_err(req, EAGAIN);
            return;
        }
    }
    const std::string fromPath = PathOf(state, id);
    const std::string toPath = Below(PathOf(state, target), toName);
    Node& node = state.nodes[id];
    // tree/ first: what it holds is what the mount shows.
    if (replaced && state.nodes[*replaced].folder)
        unlinkat(state.treeFd, toPath.c_str(), AT_REMOVEDIR);
    else if (replaced && state.nodes[*replaced].upper && !node.upper)
        unlinkat(state.treeFd, toPath.c_str(), 0);
    if (node.upper || node.folder) {
        error = MakeUpperFolders(state, toPath);
        if (error == 0 && renameat(state.treeFd, fromPath.c_str(), state.treeFd, toPath.c_str()) != 0 &&
            (node.upper || errno != ENOENT))
            error = errno;
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
    }
    if (takesEntry) {
        if (node.lower)
            error = Record(state, {OverlayRecord::Kind::Whiteout, fromPath, {}});
        node.lower = true;
    } else {
        if (replaced && state.nodes[*replaced].lower)
            error = Record(state, {OverlayRecord::Kind::Whiteout, toPath, {}});
        if (error == 0 && node.lower) {
            error = Record(state, {OverlayRecord::Kind::Rename, fromPath, toPath});
            // The folders on the way hold an archive's file now.
            for (std::uint32_t up = target; up != 0; up = state.nodes[up].parent)
                state.nodes[up].lower = true;
        }
    }
    if (error != 0) {
        // The journal could not take the change: tree/ goes back as it was.
        if (node.upper || node.folder)
            renameat(state.treeFd, toPath.c_str(), state.treeFd, fromPath.c_str());
        fuse_reply_err(req, error);
        return;
    }
    if (replaced)
        Unlink(state, *replaced);
    Unlink(state, id);
    Link(state, target, toName, id);
    fuse_reply_err(req, 0);
}

void Refused(fuse_req_t req)
{
    fuse_reply_err(req, EPERM);
}

void GetAttribute(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size)
{
    State& state = StateOf(req);
    if (ino != FUSE_ROOT_ID || std::strcmp(name, kOverlayAttribute) != 0) {
        fuse_reply_err(req, ENOTSUP);
        return;
    }
    const std::string& value = state.archive->overlay;
    if (size == 0)
        fuse_reply_xattr(req, value.size());
    else if (size < value.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, value.data(), value.size());
}

void StatFs(fuse_req_t req, fuse_ino_t)
{
    State& state = StateOf(req);
    struct statvfs st;
    if (fstatvfs(state.treeFd, &st) != 0)
        std::memset(&st, 0, sizeof st);
    st.f_namemax = NAME_MAX;
    st.f_flag &= ~static_cast<unsigned long>(ST_RDONLY);
    fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops Operations()
{
    fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = Init;
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.opendir = OpenFolder;
    ops.releasedir = ReleaseFolder;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.create = Create;
    ops.mknod = MakeNode;
    ops.mkdir = MakeFolder;
    ops.unlink = RemoveFile;
    ops.rmdir = RemoveFolder;
    ops.rename = Rename;
    ops.statfs = StatFs;
    ops.getxattr = GetAttribute;
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { Refused(req); };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { Refused(req); };
    ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
        fuse_reply_err(req, ENOTSUP);
    };
    ops.listxattr = [](fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOTSUP); };
    ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); };
    ops.fallocate = [](fuse_req_t req, fuse_ino_t, int, off_t, off_t, struct fuse_file_info*) {
        fuse_reply_err(req, EOPNOTSUPP);
    };
    return ops;
}

// The tree at mount: the archive's files and folders as the journal leaves them, then what tree/
// holds (the files' copies, new files and folders), walked below `fd`.
void AddUpper(State& state, int fd, std::uint32_t folder)
{
    DIR* listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue;
        const auto found = state.nodes[folder].children.find(name);
        std::uint32_t id;
        if (found != state.nodes[folder].children.end()) {
            id = found->second;
            if (state.nodes[id].folder != S_ISDIR(st.st_mode))
                continue;
        } else {
            id = AddNode(state, folder, name, S_ISDIR(st.st_mode));
        }
        Node& node = state.nodes[id];
        if (S_ISDIR(st.st_mode)) {
            const int below = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (below >= 0)
                AddUpper(state, below, id);
        } else {
            node.upper = true;
            node.size = static_cast<std::uint64_t>(st.st_size);
            node.modified = st.st_mtim;
        }
    }
    closedir(listing);
}

void BuildTree(State& state)
{
    state.nodes.emplace_back();
    state.nodes.back().folder = true;
    state.nodes.back().lower = true;
    std::unordered_map<std::string, std::uint32_t> byPath{{"", 0}};
    for (const auto& [path, entry] : state.archive->lower) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
        const auto parent = byPath.find(folder);
        if (parent == byPath.end())
            continue;
        const std::uint32_t id =
            AddNode(state, parent->second, slash == std::string::npos ? path : path.substr(slash + 1), !entry);
        Node& node = state.nodes[id];
        node.lower = true;
        node.modified = {};
        if (entry && *entry < state.archive->records->size()) {
            const EntryRecord& record = (*state.archive->records)[*entry];
            node.dataOffset = record.offset;
            node.dataSize = record.size;
            node.size = record.size;
        }
        byPath.emplace(path, id);
    }
    const int top = dup(state.treeFd);
    if (top >= 0)
        AddUpper(state, top, 0);
}

} // namespace

std::vector<OverlayFile> MountedFiles(const MountTree& tree)
{
    std::vector<std::string> paths(tree.Count());
    std::vector<OverlayFile> files;
    // A node's parent comes before it: the tree adds the folders on a name's way first.
    for (std::uint32_t node = 1; node < tree.Count(); ++node) {
        const std::string& folder = paths[tree.At(node).parent];
        paths[node] = (folder.empty() ? "" : folder + "/") + std::string(tree.NameOf(node));
        if (!tree.At(node).folder && tree.At(node).entry != MountTree::kNone)
            files.push_back({paths[node], tree.At(node).entry});
    }
    return files;
}

ServeOutcome ServeWritable(const WritableArchive& archive, const ServeSettings& settings,
                           const std::function<void()>& mounted)
{
    State state;
    state.archive = &archive;
    const std::string tree = archive.overlay + "/" + kOverlayTree;
    const std::string temp = archive.overlay + "/" + kOverlayTemp;
    const std::string journal = archive.overlay + "/" + kOverlayJournal;
    state.treeFd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.tempFd = open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.journalFd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ServeOutcome outcome = ServeOutcome::Failed;
    if (state.treeFd >= 0 && state.tempFd >= 0 && state.journalFd >= 0) {
        BuildTree(state);
        const fuse_lowlevel_ops ops = Operations();
        outcome = RunFuseSession(ops, &state, SessionArguments(settings.options, true), settings, mounted);
    }
    for (const int fd : {state.treeFd, state.tempFd, state.journalFd})
        if (fd >= 0)
            close(fd);
    return outcome;
}

} // namespace qba
