// The file system over POSIX calls, for the native tests and the Linux command line.
//
// Paths arrive as the Windows side would build them, with "\" and "/" mixed; every "\" becomes
// "/" before a path reaches the disk, so a stored TEXT\MENU.TXT lands in a folder TEXT rather
// than in a file whose name holds a backslash.
#include "platform/posix/PosixFileSystem.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <string_view>

namespace qba {

namespace {

std::string OnDisk(std::string path)
{
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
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

private:
    int fd_;
};

// O_NONBLOCK only so that opening a FIFO cannot wait for its other end; files proper ignore it,
// but it is cleared again so that nothing later depends on it.
bool ClearNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

class PosixReadableFile : public ReadableFile {
public:
    PosixReadableFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            const std::uint64_t at = offset + done;
            if (at < offset || at > static_cast<std::uint64_t>(LLONG_MAX))
                break;
            const ssize_t got = pread(fd_.Get(), out + done, size - done, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

    std::uint64_t Size() const override { return size_; }

private:
    Descriptor fd_;
    std::uint64_t size_;
};

class PosixWritableFile : public WritableFile {
public:
    explicit PosixWritableFile(int fd) : fd_(fd) {}

    std::size_t Write(const void* data, std::size_t size) override
    {
        const auto* in = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t put = write(fd_.Get(), in + done, size - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                break;
            done += static_cast<std::size_t>(put);
        }
        return done;
    }

private:
    Descriptor fd_;
};

class PosixFileSystem : public FileSystem {
public:
    explicit PosixFileSystem(LeadBytePredicate isLeadByte) : isLeadByte_(std::move(isLeadByte)) {}

    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        Descriptor fd(open(OnDisk(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        // Only regular files: Windows refuses to open a folder this way, and a device or a FIFO
        // is no archive.
        if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !ClearNonBlocking(fd.Get()))
            return nullptr;
        return std::make_unique<PosixReadableFile>(fd.Release(),
                                                   static_cast<std::uint64_t>(st.st_size));
    }

    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        struct stat st {};
        // As on Windows, where the look-up takes a pattern and a wildcard names no one file.
        if (path.find_first_of("*?") != std::string::npos || stat(OnDisk(path).c_str(), &st) != 0)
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
    std::optional<FreeSpace> QueryFreeSpace(const std::string& root) override
    {
        struct statvfs vfs {};
        if (statvfs(OnDisk(root).c_str(), &vfs) != 0)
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

    bool CreateFolder(const std::string& path) override
    {
        return mkdir(OnDisk(path).c_str(), 0777) == 0;
    }

    CreateOutcome CreateOutputFile(const std::string& path,
                                   std::unique_ptr<WritableFile>& file) override
    {
        const int fd = open(OnDisk(path).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0)
            // A FIFO that nobody reads refuses a non-blocking writer this way.
            return errno == ENXIO ? CreateOutcome::NotDiskFile : CreateOutcome::Failed;
        Descriptor owned(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0)
            return CreateOutcome::Failed;
        if (!S_ISREG(st.st_mode))
            return CreateOutcome::NotDiskFile;
        if (!ClearNonBlocking(fd))
            return CreateOutcome::Failed;
        file = std::make_unique<PosixWritableFile>(owned.Release());
        return CreateOutcome::Created;
    }

    // Lexical, like GetFullPathNameA: made absolute from the working folder, "." and empty
    // components dropped, ".." takes back one component (none above the root). Nothing need
    // exist. A trailing separator is kept, as Windows keeps it.
    std::optional<std::string> ResolvePath(const std::string& path) override
    {
        std::string full = OnDisk(path);
        if (full.empty() || full.front() != '/') {
            // A working folder longer than PATH_MAX resolves nothing, so its entries are refused.
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd))
                return std::nullopt;
            full = std::string(cwd) + "/" + full;
        }
        std::string resolved;
        resolved.reserve(full.size());
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= full.size(); ++i) {
            if (i < full.size() && full[i] != '/')
                continue;
            const std::string_view part(full.data() + begin, i - begin);
            begin = i + 1;
            if (part.empty() || part == ".")
                continue;
            if (part == "..")
                resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
            else
                resolved.append("/").append(part);
        }
        if (resolved.empty() || full.back() == '/')
            resolved += "/";
        return resolved;
    }

    bool IsLeadByte(unsigned char byte) const override { return isLeadByte_ && isLeadByte_(byte); }

private:
    LeadBytePredicate isLeadByte_;
};

} // namespace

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

std::unique_ptr<FileSystem> MakePosixFileSystem(LeadBytePredicate isLeadByte)
{
    return std::make_unique<PosixFileSystem>(std::move(isLeadByte));
}

std::unique_ptr<FileSystem> MakePlatformFileSystem() { return MakePosixFileSystem(); }

} // namespace qba
