// The file system as the portable core sees it: the few operations that reading an archive,
// forming output paths and running an extraction need. The core never includes a platform
// header; platform/win32 and platform/posix implement this interface.
//
// Paths are 8-bit texts in the system's ANSI code page, passed through unchanged. Both "\" and
// "/" separate folders; the POSIX implementation turns every "\" into "/" before it touches the
// disk, so a stored "\" never ends up inside a file name there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qba {

// An archive opened for reading: others may read it meanwhile, nobody may write it.
// Closed by the destructor.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    // Reads up to `size` bytes from the absolute `offset` (64-bit: no signed 32-bit seek).
    // Returns the number of bytes delivered; fewer than `size` only where the file ends
    // or a read fails. Never reads past `size`.
    virtual std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
    // The file's length in bytes, as it was when it was opened.
    virtual std::uint64_t Size() const = 0;
};

// An output file, created or emptied. Closed by the destructor.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Appends `size` bytes; returns how many the system accepted.
    virtual std::size_t Write(const void* data, std::size_t size) = 0;
};

// The drive's free space as the system reports it (GetDiskFreeSpaceA's four numbers less the total).
struct FreeSpace {
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t freeClusters = 0;
};

enum class CreateOutcome {
    Created,     // a disk file, open for writing, emptied if it existed
    Failed,      // nothing could be created (read-only file, folder in the way, full disk, ...)
    NotDiskFile, // the name opened a device (NUL, COM1, ...); it was closed without writing
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Opens an existing disk file for shared reading; null when it cannot be opened, and for a
    // folder or a device.
    virtual std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) = 0;

    // Looks a file up by name; its full size (0 for a folder), or nothing when it does not exist
    // or the name holds a wildcard.
    virtual std::optional<std::uint64_t> LookUpFileSize(const std::string& path) = 0;

    // Free space of the drive whose root is given (such as "C:\"; on POSIX any path on the file
    // system); nothing when the query fails.
    virtual std::optional<FreeSpace> QueryFreeSpace(const std::string& root) = 0;

    // Creates one folder; false when it was not created (also when it exists already).
    virtual bool CreateFolder(const std::string& path) = 0;

    // Creates or replaces a file for writing; `file` receives it when the outcome is Created.
    virtual CreateOutcome CreateOutputFile(const std::string& path,
                                           std::unique_ptr<WritableFile>& file) = 0;

    // The absolute, normalised form of a path as the platform resolves it (GetFullPathNameA on
    // Windows); nothing when it cannot be resolved (for instance too long for the buffer).
    virtual std::optional<std::string> ResolvePath(const std::string& path) = 0;

    // Whether a byte is the lead byte of a double-byte character in the active code page.
    virtual bool IsLeadByte(unsigned char byte) const = 0;
};

// The file system of the platform this program was built for.
std::unique_ptr<FileSystem> MakePlatformFileSystem();

} // namespace qba
