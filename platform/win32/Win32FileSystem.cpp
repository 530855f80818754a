// The file system over kernel32's ANSI calls.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <vector>

#include "interfaces/FileSystem.h"

namespace qba {

namespace {

// Owns one kernel handle. CreateFileA fails with INVALID_HANDLE_VALUE, other calls with NULL;
// both mean empty here.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (Valid())
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }
    HANDLE Release()
    {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_;
};

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;

class Win32ReadableFile : public ReadableFile {
public:
    Win32ReadableFile(HANDLE handle, std::uint64_t size) : handle_(handle), size_(size) {}

    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(offset);
        if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
            !SetFilePointerEx(handle_.Get(), position, nullptr, FILE_BEGIN))
            return 0;
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t piece = std::min(size - done, kMaxPiece);
            DWORD got = 0;
            if (!ReadFile(handle_.Get(), out + done, static_cast<DWORD>(piece), &got, nullptr) ||
                got == 0)
                break;
            done += got;
        }
        return done;
    }

    std::uint64_t Size() const override { return size_; }

private:
    Handle handle_;
    std::uint64_t size_;
};

class Win32WritableFile : public WritableFile {
public:
    explicit Win32WritableFile(HANDLE handle) : handle_(handle) {}

    std::size_t Write(const void* data, std::size_t size) override
    {
        const auto* in = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t piece = std::min(size - done, kMaxPiece);
            DWORD put = 0;
            if (!WriteFile(handle_.Get(), in + done, static_cast<DWORD>(piece), &put, nullptr) ||
                put == 0)
                break;
            done += put;
        }
        return done;
    }

    bool Flush() override { return FlushFileBuffers(handle_.Get()) != FALSE; }

private:
    Handle handle_;
};

// Reparse points (symbolic links, junctions, mount points) count as links: a walk of a tree
// never follows one.
EntryKind KindOfAttributes(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::Other;
    return EntryKind::File;
}

std::uint64_t SizeOf(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

class Win32FileSystem : public FileSystem {
public:
    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        Handle handle(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
        LARGE_INTEGER size;
        if (!handle.Valid() || GetFileType(handle.Get()) != FILE_TYPE_DISK ||
            !GetFileSizeEx(handle.Get(), &size))
            return nullptr;
        return std::make_unique<Win32ReadableFile>(handle.Release(),
                                                   static_cast<std::uint64_t>(size.QuadPart));
    }

    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        // FindFirstFileA takes a pattern; "*.qba" would report whichever file it met first.
        if (path.find_first_of("*?") != std::string::npos)
            return std::nullopt;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(path.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return std::nullopt;
        FindClose(search);
        return (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }

    std::optional<FreeSpace> QueryFreeSpace(const std::string& root) override
    {
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
        if (!GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                               &totalClusters))
            return std::nullopt;
        FreeSpace space;
        space.sectorsPerCluster = sectorsPerCluster;
        space.bytesPerSector = bytesPerSector;
        space.freeClusters = freeClusters;
        return space;
    }

    bool CreateFolder(const std::string& path) override
    {
        return CreateDirectoryA(path.c_str(), nullptr) != FALSE;
    }

    CreateOutcome CreateOutputFile(const std::string& path,
                                   std::unique_ptr<WritableFile>& file) override
    {
        Handle handle(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!handle.Valid())
            return CreateOutcome::Failed;
        // NUL, COM1, CON and the like open as devices; writing an entry there would report
        // success while nothing is kept.
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK)
            return CreateOutcome::NotDiskFile;
        file = std::make_unique<Win32WritableFile>(handle.Release());
        return CreateOutcome::Created;
    }

    std::optional<std::string> ResolvePath(const std::string& path) override
    {
        std::vector<char> buffer(MAX_PATH + 1);
        for (;;) {
            const DWORD length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()),
                                                  buffer.data(), nullptr);
            if (length == 0)
                return std::nullopt;
            if (length < buffer.size())
                return std::string(buffer.data(), length);
            // Too small: the length asked for includes the terminating NUL.
            buffer.resize(length);
        }
    }

    bool IsLeadByte(unsigned char byte) const override { return IsDBCSLeadByte(byte) != FALSE; }

    // --- Writing an archive ---

    std::optional<std::vector<FolderEntry>> ListFolder(const std::string& path) override
    {
        std::string pattern = path;
        if (!pattern.empty() && !IsSeparator(pattern.back()))
            pattern += '\\';
        pattern += '*';
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return std::nullopt;
        std::vector<FolderEntry> entries;
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            const EntryKind kind = KindOfAttributes(found.dwFileAttributes);
            entries.push_back({name, kind,
                               kind == EntryKind::File ? SizeOf(found.nFileSizeHigh, found.nFileSizeLow) : 0});
        } while (FindNextFileA(search, &found));
        const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
        FindClose(search);
        if (!complete)
            return std::nullopt;
        return entries;
    }

    std::optional<FolderEntry> LookUpEntry(const std::string& path) override
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
            return std::nullopt;
        const EntryKind kind = KindOfAttributes(data.dwFileAttributes);
        const auto cut = path.find_last_of("\\/:");
        return FolderEntry{cut == std::string::npos ? path : path.substr(cut + 1), kind,
                           kind == EntryKind::File ? SizeOf(data.nFileSizeHigh, data.nFileSizeLow) : 0};
    }

    std::unique_ptr<WritableFile> CreateNewFile(const std::string& path) override
    {
        Handle handle(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!handle.Valid() || GetFileType(handle.Get()) != FILE_TYPE_DISK)
            return nullptr;
        return std::make_unique<Win32WritableFile>(handle.Release());
    }

    // MOVEFILE_REPLACE_EXISTING replaces the target in one step within a volume;
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
    bool ReplaceFile(const std::string& from, const std::string& to) override
    {
        return MoveFileExA(from.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
    }

    bool RemoveFile(const std::string& path) override { return DeleteFileA(path.c_str()) != FALSE; }
};

} // namespace

std::unique_ptr<FileSystem> MakePlatformFileSystem() { return std::make_unique<Win32FileSystem>(); }

} // namespace qba
