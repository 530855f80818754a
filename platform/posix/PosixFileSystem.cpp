// The file system over POSIX calls, for the native tests and the Linux command line.
//
// Paths arrive as the Windows side would build them, with "\" and "/" mixed; every "\" becomes
// "/" before a path reaches the disk, so a stored TEXT\MENU.TXT lands in a folder TEXT rather
// than in a file whose name holds a backslash.
#include "platform/posix/PosixFileSystem.h"
#include "platform/linux/UringBatch.h"
#include "paths/NameSplit.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <ctime>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>

namespace qba {

namespace {

std::string OnDisk(const std::string& path)
{
    return WithForwardSlashes(path);
}

// Owns one descriptor; -1 is empty.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A folder's descriptor, shared by the tree's cache and the files created in the folder, so
// that a file can still be deleted relative to it after the cache has let it go.
using SharedFolder = std::shared_ptr<const Descriptor>;

FileIdentity IdentityOf(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// O_NONBLOCK only so that opening a FIFO cannot wait for its other end; files proper ignore it,
// but it is cleared again so that nothing later depends on it.
bool ClearNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

// The archive's lock: an open file description's lock (OFD) on the whole file, so that it goes
// with the descriptor and not with the process, and two opens in one process conflict as two
// programs do. Where there are no such locks, none is taken.
// Asked again every few milliseconds while another holds it, rather than waiting in the call,
// so that the wait has an end.
LockResult TakeLock(int fd, short type, std::uint32_t waitMilliseconds)
{
#ifdef F_OFD_SETLK
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    constexpr std::uint32_t kStep = 10;
    for (std::uint32_t waited = 0;;) {
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
            return LockResult::Locked;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return LockResult::Unsupported;
        if (waited >= waitMilliseconds)
            return LockResult::Busy;
        const struct timespec step {0, kStep * 1000000L};
        nanosleep(&step, nullptr);
        waited += kStep;
    }
#else
    (void)fd;
    (void)type;
    (void)waitMilliseconds;
    return LockResult::Unsupported;
#endif
}

class PosixReadableFile : public ReadableFile {
public:
    // The file is the bytes of `fd` from `start` on.
    PosixReadableFile(int fd, std::uint64_t size, const struct stat& st, std::uint64_t start = 0)
        : fd_(fd), size_(size), identity_(IdentityOf(st)), modified_(static_cast<std::int64_t>(st.st_mtime)),
          start_(start), opened_(StateOf(st))
    {}

    std::uint64_t Size() const override { return size_; }
    std::optional<FileIdentity> Identity() const override { return identity_; }
    // For a copy by the system: the descriptor, and where the file's bytes begin in it.
    int Handle() const { return fd_.Get(); }
    std::uint64_t Start() const { return start_; }
    std::optional<std::int64_t> ModifiedTime() const override { return modified_; }
    LockResult LockShared(std::uint32_t wait) override
    {
        return start_ == 0 ? TakeLock(fd_.Get(), F_RDLCK, wait) : LockResult::Unsupported;
    }
    std::optional<FileState> OpenedState() const override { return opened_; }
    std::optional<FileState> StateNow() const override
    {
        struct stat st {};
        if (fstat(fd_.Get(), &st) != 0)
            return std::nullopt;
        return StateOf(st);
    }

private:
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        if (offset > static_cast<std::uint64_t>(LLONG_MAX) - start_)
            return 0;
        for (;;) {
            const ssize_t got = pread(fd_.Get(), buffer, size, static_cast<off_t>(start_ + offset));
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 ? 0 : static_cast<std::size_t>(got);
        }
    }

    static FileState StateOf(const struct stat& st)
    {
        const auto nanoseconds = [](const timespec& time) {
            return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
        };
        return {static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    }

    Descriptor fd_;
    std::uint64_t size_;
    FileIdentity identity_;
    std::int64_t modified_;
    std::uint64_t start_;
    FileState opened_;
};

// The archive opened for an update in place.
class PosixUpdatableFile : public UpdatableFile {
public:
    PosixUpdatableFile(int fd, const struct stat& st)
        : fd_(fd), size_(static_cast<std::uint64_t>(st.st_size)), identity_(IdentityOf(st)),
          modified_(static_cast<std::int64_t>(st.st_mtime))
    {}

    std::uint64_t Size() const override { return size_; }
    std::optional<FileIdentity> Identity() const override { return identity_; }
    std::optional<std::int64_t> ModifiedTime() const override { return modified_; }
    LockResult LockShared(std::uint32_t wait) override { return TakeLock(fd_.Get(), F_RDLCK, wait); }
    LockResult LockExclusive(std::uint32_t wait) override { return TakeLock(fd_.Get(), F_WRLCK, wait); }

    std::size_t WriteAt(std::uint64_t offset, const void* data, std::size_t size) override
    {
        const auto* in = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t put = pwrite(fd_.Get(), in + done, size - done, static_cast<off_t>(offset + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                Remember(put < 0 ? errno : ENOSPC);
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        if (offset + done > size_)
            size_ = offset + done;
        return done;
    }

    bool SetSize(std::uint64_t size) override
    {
        if (ftruncate(fd_.Get(), static_cast<off_t>(size)) != 0)
            return Remember(errno);
        size_ = size;
        return true;
    }

    bool Flush() override { return fsync(fd_.Get()) == 0 || Remember(errno); }

    std::optional<std::int64_t> PreciseModifiedTime() override
    {
        struct stat st {};
        if (fstat(fd_.Get(), &st) != 0) {
            Remember(errno);
            return std::nullopt;
        }
        return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }

    bool SetPreciseModifiedTime(std::int64_t time) override
    {
        struct timespec times[2] {};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(time / 1000000000);
        times[1].tv_nsec = static_cast<long>(time % 1000000000);
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1000000000;
            --times[1].tv_sec;
        }
        return futimens(fd_.Get(), times) == 0 || Remember(errno);
    }

    std::string LastErrorText() const override { return lastError_; }

private:
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        for (;;) {
            const ssize_t got = pread(fd_.Get(), buffer, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 ? 0 : static_cast<std::size_t>(got);
        }
    }

    bool Remember(int error)
    {
        lastError_ = std::strerror(error);
        return false;
    }

    Descriptor fd_;
    std::uint64_t size_;
    FileIdentity identity_;
    std::int64_t modified_;
    std::string lastError_;
};

#ifdef __linux__
// Starts the disk's write-back of a file's bytes on a thread of its own, so that the thread that
// writes them does not wait for the submission; ended, and waited for, before the file is
// flushed or closed. Without a thread, the write-back is started where it is asked for.
class WriteBehindThread {
public:
    explicit WriteBehindThread(int fd) : fd_(fd) {}
    ~WriteBehindThread() { Stop(); }
    WriteBehindThread(const WriteBehindThread&) = delete;
    WriteBehindThread& operator=(const WriteBehindThread&) = delete;

    // The write-back of the bytes before `end` is to start.
    void StartUpTo(std::uint64_t end)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wanted_ = end;
        }
        if (!thread_.joinable() && !alone_) {
            try {
                thread_ = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                alone_ = true;
            }
        }
        if (alone_)
            StartWanted();
        else
            wake_.notify_one();
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || wanted_ > started_; });
            // What is still to start when the file is flushed, the flush writes itself.
            if (stopping_)
                return;
            lock.unlock();
            StartWanted();
            lock.lock();
        }
    }

    void StartWanted()
    {
        std::uint64_t from = 0, to = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            from = started_;
            to = wanted_;
            started_ = to;
        }
        if (to > from)
            sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                            SYNC_FILE_RANGE_WRITE);
    }

    int fd_;
    std::mutex mutex_; // wanted_, started_, stopping_
    std::condition_variable wake_;
    std::thread thread_;
    bool alone_ = false; // no thread could be had
    std::uint64_t wanted_ = 0;
    std::uint64_t started_ = 0;
    bool stopping_ = false;
};
#endif

// An output file and where it was made: `name` in the folder `folder` (the working folder
// when that is null), so that Discard can delete it by that name without following a link.
class PosixWritableFile : public WritableFile {
public:
    PosixWritableFile(int fd, SharedFolder folder, std::string name)
        : fd_(fd), folder_(std::move(folder)), name_(std::move(name))
    {}

    std::size_t Write(const void* data, std::size_t size) override
    {
        const auto* in = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        noRoom_ = false;
        while (done < size) {
            const ssize_t put = write(fd_.Get(), in + done, size - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                noRoom_ = put < 0 && (errno == ENOSPC || errno == EDQUOT);
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        StartWriteBack(done);
        return done;
    }

    bool NoRoom() const override { return noRoom_; }

    // A file that will be flushed whole (an archive being written) starts the disk's write-back
    // of each few MiB as soon as they are written, on a thread of its own, so that the flush at
    // the end does not wait for all of it at once.
    void WriteBehind()
    {
#ifdef __linux__
        behind_ = std::make_unique<WriteBehindThread>(fd_.Get());
#endif
    }

    bool Discard() override
    {
        StopWriteBehind();
        if (name_.empty()) {
            // A file without a name goes with its descriptor.
            fd_.Reset();
            return true;
        }
        const int at = folder_ ? folder_->Get() : AT_FDCWD;
        struct stat mine {
        }, there{};
        const bool ours = fd_.Get() >= 0 && fstat(fd_.Get(), &mine) == 0 &&
                          fstatat(at, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                          IdentityOf(mine) == IdentityOf(there);
        fd_.Reset();
        return ours && unlinkat(at, name_.c_str(), 0) == 0;
    }

    bool Flush() override
    {
        StopWriteBehind();
        return fsync(fd_.Get()) == 0;
    }

    int Handle() const { return fd_.Get(); }
    // A file made without a name has the one given to it now.
    void Named(std::string name) { name_ = std::move(name); }

    std::optional<std::uint64_t> CopyFrom(ReadableFile& source, std::uint64_t offset, std::uint64_t size) override
    {
#ifdef __linux__
        const auto* from = dynamic_cast<PosixReadableFile*>(&source);
        if (!from || unableToCopy_)
            return std::nullopt;
        auto at = static_cast<off64_t>(from->Start() + offset);
        std::uint64_t done = 0;
        while (done < size) {
            const ssize_t put = copy_file_range(from->Handle(), &at, fd_.Get(), nullptr,
                                                static_cast<std::size_t>(size - done), 0);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && done == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                                         errno == EOPNOTSUPP || errno == EBADF)) {
                // Not between these two: never asked again for this file.
                unableToCopy_ = true;
                return std::nullopt;
            }
            if (put <= 0)
                break;
            done += static_cast<std::uint64_t>(put);
        }
        StartWriteBack(static_cast<std::size_t>(done));
        return done;
#else
        (void)source;
        (void)offset;
        (void)size;
        return std::nullopt;
#endif
    }

private:
    bool noRoom_ = false; // the last Write met a full disk or quota
    static constexpr std::uint64_t kWriteBackStep = 8 << 20;

    void StartWriteBack(std::size_t written)
    {
#ifdef __linux__
        if (!behind_)
            return;
        written_ += written;
        if (written_ - started_ < kWriteBackStep)
            return;
        behind_->StartUpTo(written_);
        started_ = written_;
#else
        (void)written;
#endif
    }

    void StopWriteBehind()
    {
#ifdef __linux__
        behind_.reset();
#endif
    }

    Descriptor fd_;
    SharedFolder folder_;
    std::string name_;
    bool unableToCopy_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
#ifdef __linux__
    // Ends before fd_ is closed.
    std::unique_ptr<WriteBehindThread> behind_;
#endif
};

// Opens the folder `name` in the folder `at`, creating it when it is missing, without
// following a link; -1 with `failure` set when that cannot be done.
int OpenFolderBelow(int at, const std::string& name, CreateOutcome& failure)
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(at, name.c_str(), kFlags);
    int error = errno;
    if (fd < 0 && errno == ENOENT) {
        // The folder could not be made: its reason (permission, read-only, full), not the
        // "no such folder" of the open after it.
        const int made = mkdirat(at, name.c_str(), 0777);
        const int makeError = errno;
        fd = openat(at, name.c_str(), kFlags);
        error = made != 0 && makeError != EEXIST && fd < 0 && errno == ENOENT ? makeError : errno;
    }
    if (fd >= 0)
        return fd;
    struct stat st {};
    failure = fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                  ? CreateOutcome::LinkInTheWay
                  : CreateOutcome::Failed;
    errno = error;
    return -1;
}

// The folders below a per-archive output folder, opened relative to one another by
// descriptor, so that no link below the output folder is followed and a file in a folder
// opened before costs one openat. The cache holds at most kCachedFolders descriptors under
// names no longer than PATH_MAX, least recently used first out; one mutex guards it and the
// output folder's own descriptor, and the system calls on the way run outside it.
// Why this thread's last creation below an output tree failed (the trees of parallel writers
// share nothing else).
thread_local int lastCreateErrno = 0;

class PosixOutputTree : public OutputTree {
public:
    PosixOutputTree(std::string outputFolder, const OutputTreeRules& rules)
        : outputFolder_(std::move(outputFolder)), archive_(rules.archive), existing_(rules.existing),
          archiveTime_(rules.archiveTime)
    {
        std::string folder = outputFolder_;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        const std::size_t slash = folder.rfind('/');
        parent_ = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
        leaf_ = slash == std::string::npos ? folder : folder.substr(slash + 1);
    }

    CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file) override
    {
        // A path-based call fails for such a length; so does this, before anything is made.
        if (outputFolder_.size() + name.size() >= PATH_MAX) {
            lastCreateErrno = ENAMETOOLONG;
            return CreateOutcome::Failed;
        }
        std::string key;
        std::string leaf;
        if (!SplitStoredName(name, key, leaf))
            return CreateOutcome::Failed;
        CreateOutcome outcome = CreateBelow(key, leaf, file);
        if (outcome == CreateOutcome::Failed) {
            // A folder opened for an earlier entry may have been removed since: walk again
            // from the output folder's parent before giving up.
            Forget();
            errno = 0;
            outcome = CreateBelow(key, leaf, file);
            if (outcome == CreateOutcome::Failed)
                lastCreateErrno = errno;
        }
        return outcome;
    }

    void MakeFolders(const std::string& name) override
    {
        if (outputFolder_.size() + name.size() >= PATH_MAX)
            return;
        std::string key;
        std::string leaf;
        if (!SplitStoredName(name, key, leaf))
            return;
        CreateOutcome ignored = CreateOutcome::Failed;
        Folder(key, ignored);
    }

    std::string LastErrorText() const override
    {
        return lastCreateErrno != 0 ? std::strerror(lastCreateErrno) : std::string();
    }

    bool CreateNew(NewFile* files, std::size_t count) override
    {
        if (!uring::Available())
            return false;
        // The folders are the cache's, held while the ring works; a name the tree would refuse
        // or whose folder is not there is left for Create.
        std::vector<uring::NewFile> batch;
        std::vector<SharedFolder> folders;
        std::vector<std::string> leaves;
        std::vector<std::size_t> of;
        batch.reserve(count);
        folders.reserve(count);
        leaves.reserve(count);
        of.reserve(count);
        std::string key;
        for (std::size_t i = 0; i < count; ++i) {
            files[i].result = NewFile::Result::NotTried;
            key.clear();
            std::string leaf;
            if (outputFolder_.size() + files[i].name->size() >= PATH_MAX ||
                !SplitStoredName(*files[i].name, key, leaf) || leaf.empty())
                continue;
            CreateOutcome ignored = CreateOutcome::Failed;
            SharedFolder folder = Folder(key, ignored);
            if (!folder)
                continue;
            folders.push_back(std::move(folder));
            leaves.push_back(std::move(leaf));
            of.push_back(i);
        }
        for (std::size_t k = 0; k < of.size(); ++k) {
            uring::NewFile file;
            file.folder = folders[k]->Get();
            file.leaf = leaves[k].c_str();
            file.data = files[of[k]].data;
            file.size = files[of[k]].size;
            batch.push_back(file);
        }
        if (!uring::CreateAll(batch.data(), batch.size()))
            return true; // every file NotTried: Create takes them as it takes any
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const uring::NewFile& done = batch[k];
            NewFile& file = files[of[k]];
            if (done.error != 0)
                continue;
            file.result = NewFile::Result::Created;
            if (done.fd < 0)
                continue;
            // The ring's write fell short: the rest as Create's file writes it, after the part
            // written (the ring wrote at an offset and left the file's position at 0), and the
            // file removed as it removes one that could not be written whole.
            PosixWritableFile rest(done.fd, folders[k], leaves[k]);
            const auto* data = static_cast<const unsigned char*>(file.data);
            if (lseek(done.fd, static_cast<off_t>(done.written), SEEK_SET) < 0 ||
                rest.Write(data + done.written, file.size - done.written) != file.size - done.written) {
                file.noRoom = rest.NoRoom();
                rest.Discard();
                file.result = NewFile::Result::WriteFailed;
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kCachedFolders = 128;

    CreateOutcome CreateBelow(const std::string& key, const std::string& leaf,
                              std::unique_ptr<WritableFile>& file)
    {
        CreateOutcome failure = CreateOutcome::Failed;
        const SharedFolder folder = Folder(key, failure);
        if (!folder)
            return failure;
        if (leaf.empty()) {
            errno = 0; // no system call failed: no system text (not one left from an earlier call)
            return CreateOutcome::Failed;
        }
        return CreateIn(folder, leaf, file);
    }

    void Forget()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        top_.reset();
        index_.clear();
        recent_.clear();
    }

    // The output folder itself: the folders up to its parent made and followed as the user
    // named them, the output folder made and opened without following a link.
    SharedFolder Top(CreateOutcome& failure)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (top_)
            return top_;
        int makeError = 0;
        for (std::size_t i = parent_.find('/', 1); i != std::string::npos; i = parent_.find('/', i + 1))
            if (mkdir(parent_.substr(0, i + 1).c_str(), 0777) != 0 && errno != EEXIST && makeError == 0)
                makeError = errno; // the first folder that could not be made is the cause
        Descriptor parent(open(parent_.empty() ? "." : parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.Get() < 0) {
            // A folder on the way that could not be made says why, rather than its absence.
            if (errno == ENOENT && makeError != 0)
                errno = makeError;
            return nullptr;
        }
        const int fd = OpenFolderBelow(parent.Get(), leaf_, failure);
        if (fd < 0)
            return nullptr;
        top_ = std::make_shared<const Descriptor>(fd);
        return top_;
    }

    // The folder `key` below the output folder ("a/b", empty for the folder itself), walked
    // down from the nearest folder the cache holds.
    SharedFolder Folder(const std::string& key, CreateOutcome& failure)
    {
        if (key.empty())
            return Top(failure);
        SharedFolder at;
        std::size_t start = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (SharedFolder hit = Find(key))
                return hit;
            for (std::size_t end = key.rfind('/'); end != std::string::npos && end > 0;
                 end = key.rfind('/', end - 1)) {
                if ((at = Find(key.substr(0, end)))) {
                    start = end + 1;
                    break;
                }
            }
        }
        if (!at && !(at = Top(failure)))
            return nullptr;
        while (start <= key.size()) {
            std::size_t end = key.find('/', start);
            if (end == std::string::npos)
                end = key.size();
            const int fd = OpenFolderBelow(at->Get(), key.substr(start, end - start), failure);
            if (fd < 0)
                return nullptr;
            at = std::make_shared<const Descriptor>(fd);
            Remember(key.substr(0, end), at);
            start = end + 1;
        }
        return at;
    }

    // Creates the file `leaf` in `folder`: a fresh name costs one openat; only an existing
    // name takes the slower path. The exclusive create comes first whatever the rule, so that a
    // file that appears at the name at any moment is found by the steps after it, never
    // truncated unseen.
    CreateOutcome CreateIn(const SharedFolder& folder, const std::string& leaf,
                           std::unique_ptr<WritableFile>& file)
    {
        const int at = folder->Get();
        // A name that changes under our hands is looked at again, a few times.
        for (int attempt = 0; attempt < 4; ++attempt) {
            const int fresh =
                openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fresh >= 0) {
                file = std::make_unique<PosixWritableFile>(fresh, folder, leaf);
                return CreateOutcome::Created;
            }
            if (errno != EEXIST)
                return CreateOutcome::Failed;
            struct stat st {};
            if (fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR; // the reason to give, rather than the EEXIST of the first try
                return CreateOutcome::Failed;
            }
            if (existing_ == OnExisting::KeepOld)
                return CreateOutcome::Kept;
            if (S_ISLNK(st.st_mode)) {
                // Never written through: the link goes (unless its own time keeps it), and a new
                // file takes the name.
                if (existing_ == OnExisting::KeepNewer && Newer(st))
                    return CreateOutcome::Kept;
                if (!RemoveIfStill(at, leaf, st))
                    return CreateOutcome::Failed;
                continue;
            }
            Descriptor fd(openat(at, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (fd.Get() < 0) {
                if (errno == ELOOP || errno == ENOENT)
                    continue;
                // What cannot be opened for writing (a FIFO that nobody reads, a read-only file)
                // is still kept by its time, as the name showed it without following a link.
                if (existing_ == OnExisting::KeepNewer && Newer(st))
                    return CreateOutcome::Kept;
                return errno == ENXIO ? CreateOutcome::NotDiskFile : CreateOutcome::Failed;
            }
            // From here on every decision is on what this descriptor opened.
            struct stat now {};
            if (fstat(fd.Get(), &now) != 0)
                return CreateOutcome::Failed;
            if (existing_ == OnExisting::KeepNewer && Newer(now))
                return CreateOutcome::Kept;
            if (!S_ISREG(now.st_mode))
                return CreateOutcome::NotDiskFile;
            if (now.st_nlink > 1) {
                // This one name of a shared file goes, and a new file takes it: the other names
                // keep their bytes.
                if (!RemoveIfStill(at, leaf, now))
                    return CreateOutcome::Failed;
                continue;
            }
            if (archive_ && IdentityOf(now) == *archive_)
                return CreateOutcome::IsTheArchive;
            // One name, but was it this one? Another program may have moved a file onto the
            // name between the open and the fstat, and the file opened may then be known by
            // its other names only, outside the tree: it is written through only while the name
            // still holds it.
            struct stat there {};
            if (fstatat(at, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                IdentityOf(there) != IdentityOf(now))
                continue;
            if (ftruncate(fd.Get(), 0) != 0 || !ClearNonBlocking(fd.Get()))
                return CreateOutcome::Failed;
            file = std::make_unique<PosixWritableFile>(fd.Release(), folder, leaf);
            return CreateOutcome::Created;
        }
        return CreateOutcome::Failed;
    }

    // Takes the name `leaf` away only while it still holds what was decided on: what is there is
    // first moved aside under a name of our own and looked at, and put back where another
    // program has put something else at the name since the decision (a newer file moved onto
    // it must stay), for the loop above to decide on again. False, with errno, where it fails.
    bool RemoveIfStill(int at, const std::string& leaf, const struct stat& decided)
    {
#ifdef __linux__
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::string aside = ".qba-aside-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
            if (renameat2(at, leaf.c_str(), at, aside.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == EEXIST)
                    continue; // that private name is taken: another one
                if (errno == ENOENT)
                    return true; // gone already
                if (errno != EINVAL && errno != ENOSYS)
                    return false;
                break; // a file system without RENAME_NOREPLACE: removed by name
            }
            struct stat moved {};
            if (fstatat(at, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                IdentityOf(moved) == IdentityOf(decided))
                return unlinkat(at, aside.c_str(), 0) == 0;
            if (renameat2(at, aside.c_str(), at, leaf.c_str(), RENAME_NOREPLACE) == 0)
                return true;
            // A third file took the name meanwhile: the one moved aside keeps its bytes under
            // the private name, and this entry fails.
            errno = EEXIST;
            return false;
        }
#endif
        return unlinkat(at, leaf.c_str(), 0) == 0;
    }

    // Whether what is at a name is newer than the archive, for KeepNewer.
    bool Newer(const struct stat& st) const
    {
        return archiveTime_ && static_cast<std::int64_t>(st.st_mtime) > *archiveTime_;
    }

    // Under the mutex.
    SharedFolder Find(const std::string& key)
    {
        const auto found = index_.find(key);
        if (found == index_.end())
            return nullptr;
        recent_.splice(recent_.begin(), recent_, found->second);
        return found->second->second;
    }

    void Remember(const std::string& key, const SharedFolder& folder)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index_.count(key) != 0)
            return;
        recent_.emplace_front(key, folder);
        index_.emplace(key, recent_.begin());
        if (recent_.size() > kCachedFolders) {
            index_.erase(recent_.back().first);
            recent_.pop_back();
        }
    }

    const std::string outputFolder_;
    const std::optional<FileIdentity> archive_;
    const OnExisting existing_;
    const std::optional<std::int64_t> archiveTime_;
    std::string parent_; // the folder that holds the output folder, with its "/"; empty: "."
    std::string leaf_;   // the output folder's own name
    std::mutex mutex_;
    SharedFolder top_;
    using Recent = std::list<std::pair<std::string, SharedFolder>>;
    Recent recent_;
    std::unordered_map<std::string, Recent::iterator> index_;
};

EntryKind KindOfMode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Other;
}

FolderEntry EntryOf(std::string name, const struct stat& st)
{
    const EntryKind kind = KindOfMode(st.st_mode);
    return {std::move(name), kind, kind == EntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0};
}

// The entries of the open folder `fd`, which is taken over and closed; each looked at relative to
// it without following a link, so that what is listed is what lies there even if the folder's
// path changes meanwhile. Nothing, with `error` set, when it cannot be read whole.
std::optional<std::vector<SourceEntry>> ListOpenFolder(int fd, int& error)
{
    DIR* folder = fdopendir(fd);
    if (!folder) {
        error = errno;
        close(fd);
        return std::nullopt;
    }
    std::vector<SourceEntry> entries;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry) {
            failed = errno != 0;
            error = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since readdir named it: the folder changed as it was read; it is listed as
            // it is now.
            if (errno == ENOENT)
                continue;
            error = errno;
            failed = true;
            break;
        }
        entries.push_back({EntryOf(std::string(name), st), IdentityOf(st)});
    }
    closedir(folder);
    if (failed)
        return std::nullopt;
    return entries;
}

// A regular file opened for reading from `fd` (taken over); null with `error` set for anything
// else. O_NONBLOCK of the open is cleared.
std::unique_ptr<ReadableFile> ReadableOf(int fd, int& error, const char*& notRegular, std::uint64_t start = 0)
{
    Descriptor owned(fd);
    struct stat st {};
    if (owned.Get() < 0 || fstat(owned.Get(), &st) != 0) {
        error = errno;
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        notRegular = "not a regular file";
        return nullptr;
    }
    if (!ClearNonBlocking(owned.Get())) {
        error = errno;
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return std::make_unique<PosixReadableFile>(owned.Release(), size > start ? size - start : 0, st, start);
}

// A folder of a tree being read, by its descriptor: everything below is opened relative to it
// with O_NOFOLLOW, so a name swapped for a link is refused (ELOOP, or ENOTDIR for a folder).
class PosixSourceFolder : public SourceFolder {
public:
    PosixSourceFolder(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}

    std::optional<FileIdentity> Identity() const override { return identity_; }

    std::optional<std::vector<SourceEntry>> List() override
    {
        // A descriptor of its own: the listing closes what it reads, and the folder stays open.
        const int fd = openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            Note(errno);
            return std::nullopt;
        }
        int error = 0;
        auto entries = ListOpenFolder(fd, error);
        if (!entries)
            Note(error);
        return entries;
    }

    std::unique_ptr<SourceFolder> OpenFolder(const std::string& name) override
    {
        Descriptor fd(openat(fd_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
            Note(errno == ELOOP ? ENOTDIR : errno);
            return nullptr;
        }
        return std::make_unique<PosixSourceFolder>(fd.Release(), IdentityOf(st));
    }

    std::unique_ptr<ReadableFile> OpenFile(const std::string& name) override
    {
        // O_NONBLOCK only so that a FIFO put in the file's place cannot hold the open.
        const int fd = openat(fd_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            foundOther_ = errno == ELOOP || errno == ENOENT || errno == ENOTDIR || errno == ENXIO;
            lastError_ = errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno);
            return nullptr;
        }
        int error = 0;
        const char* notRegular = nullptr;
        auto file = ReadableOf(fd, error, notRegular);
        if (!file) {
            foundOther_ = notRegular != nullptr;
            lastError_ = notRegular ? notRegular : std::strerror(error);
        }
        return file;
    }

    bool LastFoundOther() const override { return foundOther_; }
    std::string LastErrorText() const override { return lastError_; }

private:
    void Note(int error) { lastError_ = std::strerror(error); }

    Descriptor fd_;
    FileIdentity identity_;
    std::string lastError_;
    bool foundOther_ = false;
};

// The folder part of a path, for syncing the folder after a rename; "." for a bare name.
std::string FolderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

class PosixFileSystem : public FileSystem {
public:
    PosixFileSystem(LeadBytePredicate isLeadByte, bool literalBackslashes)
        : isLeadByte_(std::move(isLeadByte)), literalBackslashes_(literalBackslashes)
    {}

    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        // Only regular files: Windows refuses to open a folder this way, and a device or a FIFO
        // is no archive.
        int error = 0;
        const char* notRegular = nullptr;
        std::unique_ptr<ReadableFile> file;
        if (IsStandardInput(path))
            // A descriptor of its own for each reader; pread leaves the shared offset alone.
            file =
                ReadableOf(fcntl(standardInput_, F_DUPFD_CLOEXEC, 0), error, notRegular, standardInputStart_);
        else
            file = ReadableOf(open(UserPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), error,
                              notRegular);
        if (!file)
            lastError_ = notRegular ? notRegular : std::strerror(error);
        return file;
    }

    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        struct stat st {};
        // As on Windows, where the look-up takes a pattern and a wildcard names no one file.
        if (IsStandardInput(path)) {
            if (fstat(standardInput_, &st) != 0)
                return std::nullopt;
            const auto size = static_cast<std::uint64_t>(st.st_size);
            return S_ISREG(st.st_mode) && size > standardInputStart_ ? size - standardInputStart_ : 0;
        }
        if (path.find_first_of("*?") != std::string::npos || stat(UserPath(path).c_str(), &st) != 0)
            return std::nullopt;
        // A folder's directory entry has no size on Windows; the same here.
        if (!S_ISREG(st.st_mode))
            return 0;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Any path on the file system will do, not only a root. The free blocks are reported as
    // clusters of one or more blocks: as many blocks per cluster (a power of two) as it takes to
    // bring the count within 32 bits, rounded down, so that sectors per cluster times bytes per
    // sector times free clusters never claims more than is free.
    // The folders of a destination may not exist yet (they are made while extracting), so walk
    // up to the nearest one that the system can measure.
    std::string FreeSpaceRoot(const std::string& destination) override
    {
        std::string folder = UserPath(destination);
        for (;;) {
            const std::string asked = folder.empty() ? "." : folder;
            struct statvfs vfs {};
            if (statvfs(asked.c_str(), &vfs) == 0 || folder.empty() || folder == "/" || folder == ".")
                return asked;
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            const auto slash = folder.find_last_of('/');
            folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
        }
    }

    std::optional<FreeSpace> QueryFreeSpace(const std::string& root) override
    {
        struct statvfs vfs {};
        if (statvfs(UserPath(root).c_str(), &vfs) != 0)
            return std::nullopt;
        const std::uint64_t blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
        std::uint64_t blocksPerCluster = 1;
        std::uint64_t clusters = vfs.f_bavail;
        while (clusters > UINT32_MAX) {
            blocksPerCluster *= 2;
            clusters = vfs.f_bavail / blocksPerCluster;
        }
        if (blockSize == 0 || blockSize > UINT32_MAX)
            return std::nullopt;
        FreeSpace space;
        space.sectorsPerCluster = static_cast<std::uint32_t>(blocksPerCluster);
        space.bytesPerSector = static_cast<std::uint32_t>(blockSize);
        space.freeClusters = static_cast<std::uint32_t>(clusters);
        return space;
    }

    std::unique_ptr<OutputTree> OpenOutputTree(const std::string& outputFolder,
                                               const OutputTreeRules& rules) override
    {
        return std::make_unique<PosixOutputTree>(UserPath(outputFolder), rules);
    }

    std::string LastErrorText() const override { return lastError_; }

    // Lexical, like GetFullPathNameA: made absolute from the working folder, "." and empty
    // components dropped, ".." takes back one component (none above the root). Nothing need
    // exist. A trailing separator is kept, as Windows keeps it.
    std::optional<std::string> ResolvePath(const std::string& path) override
    {
        std::string full = UserPath(path);
        if (full.empty() || full.front() != '/') {
            // A working folder longer than PATH_MAX resolves nothing, so its entries are refused.
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd))
                return std::nullopt;
            full = std::string(cwd) + "/" + full;
        }
        // Resolved in place: the form written so far, full[0, end), is never longer than the
        // text read, since every component read follows a "/" (the path is absolute).
        const bool trailing = full.back() == '/';
        std::size_t end = 0;
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= full.size(); ++i) {
            if (i < full.size() && full[i] != '/')
                continue;
            const std::size_t length = i - begin;
            const std::size_t from = begin;
            begin = i + 1;
            if (length == 0 || (length == 1 && full[from] == '.'))
                continue;
            if (length == 2 && full[from] == '.' && full[from + 1] == '.') {
                const std::size_t last = std::string_view(full.data(), end).rfind('/');
                end = last == std::string_view::npos ? 0 : last;
                continue;
            }
            full[end++] = '/';
            std::memmove(&full[end], &full[from], length); // left, or where it is
            end += length;
        }
        full.resize(end);
        if (full.empty() || trailing)
            full += '/';
        return full;
    }

    bool IsLeadByte(unsigned char byte) const override { return isLeadByte_ && isLeadByte_(byte); }

    // PATH_MAX and NAME_MAX count bytes; PATH_MAX the terminating NUL too.
    NameLimits Limits() const override { return {false, PATH_MAX - 1, PATH_MAX - 1, NAME_MAX, false}; }

    void ReadStandardInputThrough(int descriptor, std::uint64_t start)
    {
        standardInput_ = descriptor;
        standardInputStart_ = start;
    }

    // --- Writing an archive ---

    std::optional<std::vector<FolderEntry>> ListFolder(const std::string& path) override
    {
        const int fd = open(UserPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            Failed(errno);
            return std::nullopt;
        }
        int error = 0;
        auto entries = ListOpenFolder(fd, error);
        if (!entries) {
            Failed(error);
            return std::nullopt;
        }
        return std::vector<FolderEntry>(entries->begin(), entries->end());
    }

    bool OpensSourceFolders() const override { return true; }

    std::unique_ptr<SourceFolder> OpenSourceFolder(const std::string& path) override
    {
        Descriptor fd(open(UserPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0)
            return Failed(errno);
        return std::make_unique<PosixSourceFolder>(fd.Release(), IdentityOf(st));
    }

    std::optional<FolderEntry> LookUpEntry(const std::string& path) override
    {
        struct stat st {};
        const std::string onDisk = UserPath(path);
        if (lstat(onDisk.c_str(), &st) != 0)
            return std::nullopt;
        return EntryOf(onDisk.substr(onDisk.find_last_of('/') + 1), st);
    }

    std::unique_ptr<WritableFile> CreateNewFile(const std::string& path) override
    {
        // Only its owner can read it while it is written: it may become a file of narrower
        // permissions than the usual ones (RenameOver gives it its final mode).
        const int fd =
            open(UserPath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return Failed(errno);
        struct stat st {};
        if (fstat(fd, &st) == 0) {
            std::lock_guard<std::mutex> lock(createdMutex_);
            created_[UserPath(path)] = IdentityOf(st);
        }
        auto file = std::make_unique<PosixWritableFile>(fd, nullptr, UserPath(path));
        file->WriteBehind();
        return file;
    }

    std::unique_ptr<WritableFile> CreateUnnamedFile(const std::string& beside) override
    {
#if defined(__linux__) && defined(O_TMPFILE)
        const int fd = open(FolderOf(UserPath(beside)).c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        if (fd < 0)
            return Failed(errno);
        // NameFile links it through /proc (linkat with AT_EMPTY_PATH would need a capability):
        // without /proc the file could not be named, so the caller makes a named one instead.
        struct stat mine {}, there{};
        if (fstat(fd, &mine) != 0 || stat(ProcPath(fd).c_str(), &there) != 0 || IdentityOf(mine) != IdentityOf(there)) {
            close(fd);
            return nullptr;
        }
        auto file = std::make_unique<PosixWritableFile>(fd, nullptr, std::string());
        file->WriteBehind();
        return file;
#else
        (void)beside;
        return nullptr;
#endif
    }

    bool NameFile(WritableFile& file, const std::string& path) override
    {
        auto* posix = dynamic_cast<PosixWritableFile*>(&file);
        struct stat st {};
        if (!posix || fstat(posix->Handle(), &st) != 0)
            return false;
        if (linkat(AT_FDCWD, ProcPath(posix->Handle()).c_str(), AT_FDCWD, UserPath(path).c_str(),
                   AT_SYMLINK_FOLLOW) != 0) {
            Failed(errno);
            return false;
        }
        posix->Named(UserPath(path));
        std::lock_guard<std::mutex> lock(createdMutex_);
        created_[UserPath(path)] = IdentityOf(st);
        return true;
    }

    // rename() replaces the target in one step; the folder is synced afterwards so that the new
    // name survives a crash as well as the data does.
    bool RenameOver(const std::string& from, const std::string& to) override
    {
        const std::string source = UserPath(from), target = UserPath(to);
        std::optional<FileIdentity> made;
        {
            std::lock_guard<std::mutex> lock(createdMutex_);
            if (const auto found = created_.find(source); found != created_.end()) {
                made = found->second;
                created_.erase(found);
            }
        }
        // The mode is given through a descriptor, and only to the file that CreateNewFile made
        // (a regular file of one name otherwise): another program that may write in the folder
        // could have put a link or another file at the name meanwhile.
        Descriptor file(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat mine {};
        if (file.Get() < 0 || fstat(file.Get(), &mine) != 0 || !S_ISREG(mine.st_mode) ||
            (made ? IdentityOf(mine) != *made : mine.st_nlink != 1)) {
            lastError_ = "another file took the temporary file's name";
            return false;
        }
        // The replaced file's mode, and its owner and group where we may give them; a new file
        // the usual mode that the umask leaves.
        struct stat old {};
        if (lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            if (fchown(file.Get(), old.st_uid, old.st_gid) != 0)
                (void)!fchown(file.Get(), static_cast<uid_t>(-1), old.st_gid);
            fchmod(file.Get(), old.st_mode & 07777);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(file.Get(), 0666 & ~mask);
        }
        if (rename(source.c_str(), target.c_str()) != 0) {
            Failed(errno);
            return false;
        }
        Descriptor folder(open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Get() >= 0)
            fsync(folder.Get());
        return true;
    }

    bool MayWrite(const std::string& path) override
    {
        if (access(UserPath(path).c_str(), W_OK) == 0)
            return true;
        return errno != EACCES && errno != EPERM && errno != EROFS;
    }

    bool RemoveFile(const std::string& path) override
    {
        {
            std::lock_guard<std::mutex> lock(createdMutex_);
            created_.erase(UserPath(path));
        }
        return unlink(UserPath(path).c_str()) == 0;
    }

    std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override
    {
        Descriptor fd(open(UserPath(path).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0)
            return Failed(errno);
        if (!S_ISREG(st.st_mode)) {
            lastError_ = "not a regular file";
            return nullptr;
        }
        if (!ClearNonBlocking(fd.Get()))
            return Failed(errno);
        return std::make_unique<PosixUpdatableFile>(fd.Release(), st);
    }

    bool FlushFolderOf(const std::string& path) override
    {
        Descriptor folder(open(FolderOf(UserPath(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Get() < 0 || fsync(folder.Get()) != 0) {
            Failed(errno);
            return false;
        }
        return true;
    }

private:
    // A path that names a place the user chose or the system listed (not a stored name): with
    // literal backslashes a "\\" in it is part of a name, as POSIX has it.
    std::string UserPath(const std::string& path) const { return literalBackslashes_ ? path : OnDisk(path); }

    std::nullptr_t Failed(int error)
    {
        lastError_ = std::strerror(error);
        return nullptr;
    }

    static std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

    bool IsStandardInput(const std::string& path) const
    {
        return standardInput_ >= 0 && path == kStandardInputPath;
    }

    LeadBytePredicate isLeadByte_;
    bool literalBackslashes_;
    std::string lastError_;
    int standardInput_ = -1;
    std::uint64_t standardInputStart_ = 0;
    std::mutex createdMutex_;
    std::unordered_map<std::string, FileIdentity> created_; // CreateNewFile's files, until RenameOver
};

} // namespace

std::unique_ptr<ReadableFile> ReadableFileOf(int fd)
{
    Descriptor owned(fd);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return nullptr;
    return std::make_unique<PosixReadableFile>(owned.Release(), static_cast<std::uint64_t>(st.st_size), st);
}

LeadBytePredicate LeadBytesOfCodePage(unsigned codePage)
{
    switch (codePage) {
    case 932:
        return [](unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); };
    case 936:
    case 949:
    case 950:
        return [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
    default:
        return {};
    }
}

std::unique_ptr<FileSystem> MakePosixFileSystem(LeadBytePredicate isLeadByte, bool literalBackslashes)
{
    return std::make_unique<PosixFileSystem>(std::move(isLeadByte), literalBackslashes);
}

bool ReadStandardInputThrough(FileSystem& fileSystem, int descriptor, std::uint64_t start)
{
    auto* posix = dynamic_cast<PosixFileSystem*>(&fileSystem);
    if (!posix)
        return false;
    posix->ReadStandardInputThrough(descriptor, start);
    return true;
}

std::unique_ptr<FileSystem> MakePlatformFileSystem()
{
    return MakePosixFileSystem();
}

} // namespace qba
