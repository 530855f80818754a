// The file system over kernel32's ANSI calls, or its wide calls for UTF-8 paths (the command line).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "interfaces/FileSystem.h"
#include "names/NameRules.h"
#include "platform/win32/NtFiles.h"
#include "platform/win32/Utf16.h"
#include "platform/win32/Win32FileSystem.h"

namespace qba {

namespace {

// The full form of a path as GetFullPathNameW resolves it; the path itself when it cannot.
std::wstring FullWidePath(const std::wstring& path)
{
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0)
            return path;
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(length);
    }
}

} // namespace

// The most UTF-16 units of a path that the wide calls take, less its longest prefix.
constexpr std::size_t kLongestWidePath = 32767 - 1 - 8;

std::wstring LongPathOf(const std::wstring& path)
{
    std::wstring given = path;
    for (wchar_t& c : given)
        if (c == L'/')
            c = L'\\';
    // Already a path of the system's own namespaces (\\?\, \\.\ for devices): as it is.
    if (given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0 || given.rfind(L"\\??\\", 0) == 0)
        return given;
    if (given.empty())
        return given;
    // Resolved as the system resolves a path without the prefix ("." and ".." of the user's own
    // path, the current folder, trailing dots and spaces); a device name comes back as \\.\NAME.
    const std::wstring full = FullWidePath(given);
    if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0)
        return full;
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return L"\\\\?\\" + full;
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
        return L"\\\\?\\UNC\\" + full.substr(2);
    return full;
}

namespace {

using win32::CodePage;
using win32::Conversion;

// One entry of a folder's search, its name in the file system's encoding.
struct FoundName {
    std::string name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    DWORD reparseTag = 0; // WIN32_FIND_DATA's dwReserved0 for a reparse point
};

// The path calls of one encoding of paths: the window's take the ANSI code page through the ANSI
// calls; the command line's take UTF-8 through the wide calls, so that any file name can be
// given and made. A file system is given its table when it is made.
struct PathCalls {
    CodePage codePage; // of the paths, and of the system's messages as this file system gives them
    HANDLE (*createFile)(const std::string& path, DWORD access, DWORD share, DWORD creation, DWORD flags);
    BOOL (*createDirectory)(const std::string& path);
    BOOL (*deleteFile)(const std::string& path);
    BOOL (*removeDirectory)(const std::string& path);
    DWORD (*attributes)(const std::string& path);
    BOOL (*attributeData)(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data);
    BOOL (*moveReplacing)(const std::string& from, const std::string& to, DWORD flags);
    BOOL(*diskFreeSpace)
    (const std::string& root, DWORD& sectorsPerCluster, DWORD& bytesPerSector, DWORD& freeClusters);
    std::optional<std::string> (*volumeRoot)(const std::string& full);
    std::optional<std::string> (*fullPath)(const std::string& path);
    // FindFirstFile and FindNextFile: INVALID_HANDLE_VALUE when nothing is found.
    HANDLE (*findFirst)(const std::string& pattern, FoundName& found);
    bool (*findNext)(HANDLE search, FoundName& found);
    // Whether a byte begins a double-byte character; UTF-8 has none that a separator could follow.
    bool (*leadByte)(unsigned char byte);
};

std::uint64_t SizeOf(DWORD high, DWORD low)
{
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// --- The ANSI calls: the path is passed as it is. ---

HANDLE AnsiCreateFile(const std::string& path, DWORD access, DWORD share, DWORD creation, DWORD flags)
{
    return CreateFileA(path.c_str(), access, share, nullptr, creation, flags, nullptr);
}
BOOL AnsiCreateDirectory(const std::string& path)
{
    return CreateDirectoryA(path.c_str(), nullptr);
}
BOOL AnsiDeleteFile(const std::string& path)
{
    return DeleteFileA(path.c_str());
}
BOOL AnsiRemoveDirectory(const std::string& path)
{
    return RemoveDirectoryA(path.c_str());
}
DWORD AnsiAttributes(const std::string& path)
{
    return GetFileAttributesA(path.c_str());
}
BOOL AnsiAttributeData(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
}
BOOL AnsiMoveReplacing(const std::string& from, const std::string& to, DWORD flags)
{
    return MoveFileExA(from.c_str(), to.c_str(), flags);
}
BOOL AnsiDiskFreeSpace(const std::string& root, DWORD& sectorsPerCluster, DWORD& bytesPerSector,
                       DWORD& freeClusters)
{
    DWORD totalClusters = 0;
    return GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                             &totalClusters);
}
std::optional<std::string> AnsiVolumeRoot(const std::string& full)
{
    std::vector<char> root(std::max<std::size_t>(full.size() + 2, MAX_PATH + 1));
    if (!GetVolumePathNameA(full.c_str(), root.data(), static_cast<DWORD>(root.size())) || !root[0])
        return std::nullopt;
    return std::string(root.data());
}
std::optional<std::string> AnsiFullPath(const std::string& path)
{
    std::vector<char> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length =
            GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size())
            return std::string(buffer.data(), length);
        // Too small: the length asked for includes the terminating NUL.
        buffer.resize(length);
    }
}
void AnsiFound(const WIN32_FIND_DATAA& data, FoundName& found)
{
    found = {data.cFileName, data.dwFileAttributes, SizeOf(data.nFileSizeHigh, data.nFileSizeLow),
             (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0};
}
HANDLE AnsiFindFirst(const std::string& pattern, FoundName& found)
{
    WIN32_FIND_DATAA data;
    const HANDLE search = FindFirstFileA(pattern.c_str(), &data);
    if (search != INVALID_HANDLE_VALUE)
        AnsiFound(data, found);
    return search;
}
bool AnsiFindNext(HANDLE search, FoundName& found)
{
    WIN32_FIND_DATAA data;
    if (!FindNextFileA(search, &data))
        return false;
    AnsiFound(data, found);
    return true;
}
bool AnsiLeadByte(unsigned char byte)
{
    return IsDBCSLeadByte(byte) != FALSE;
}

constexpr PathCalls kAnsiCalls = {
    win32::kAnsiCodePage, AnsiCreateFile,    AnsiCreateDirectory, AnsiDeleteFile,    AnsiRemoveDirectory,
    AnsiAttributes,       AnsiAttributeData, AnsiMoveReplacing,   AnsiDiskFreeSpace, AnsiVolumeRoot,
    AnsiFullPath,         AnsiFindFirst,     AnsiFindNext,        AnsiLeadByte,
};

// --- The wide calls: the path is UTF-8. ---

std::wstring WidePath(const std::string& path)
{
    return LongPathOf(win32::Utf8ToWide(path));
}
HANDLE WideCreateFile(const std::string& path, DWORD access, DWORD share, DWORD creation, DWORD flags)
{
    return CreateFileW(WidePath(path).c_str(), access, share, nullptr, creation, flags, nullptr);
}
BOOL WideCreateDirectory(const std::string& path)
{
    return CreateDirectoryW(WidePath(path).c_str(), nullptr);
}
BOOL WideDeleteFile(const std::string& path)
{
    return DeleteFileW(WidePath(path).c_str());
}
BOOL WideRemoveDirectory(const std::string& path)
{
    return RemoveDirectoryW(WidePath(path).c_str());
}
DWORD WideAttributes(const std::string& path)
{
    return GetFileAttributesW(WidePath(path).c_str());
}
BOOL WideAttributeData(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data);
}
BOOL WideMoveReplacing(const std::string& from, const std::string& to, DWORD flags)
{
    return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), flags);
}
BOOL WideDiskFreeSpace(const std::string& root, DWORD& sectorsPerCluster, DWORD& bytesPerSector,
                       DWORD& freeClusters)
{
    DWORD totalClusters = 0;
    return GetDiskFreeSpaceW(WidePath(root).c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                             &totalClusters);
}
std::optional<std::string> WideVolumeRoot(const std::string& full)
{
    // A full path already; the root found is shown to the user as the system names it.
    const std::wstring wide = win32::Utf8ToWide(full);
    std::vector<wchar_t> root(std::max<std::size_t>(wide.size() + 2, MAX_PATH + 1));
    if (!GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size())) || !root[0])
        return std::nullopt;
    return win32::WideToUtf8(root.data());
}
std::optional<std::string> WideFullPath(const std::string& path)
{
    const std::wstring wide = win32::Utf8ToWide(path);
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length =
            GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size())
            return win32::WideToUtf8(std::wstring_view(buffer.data(), length));
        buffer.resize(length);
    }
}
void WideFound(const WIN32_FIND_DATAW& data, FoundName& found)
{
    found = {win32::WideToUtf8(data.cFileName), data.dwFileAttributes,
             SizeOf(data.nFileSizeHigh, data.nFileSizeLow),
             (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0};
}
HANDLE WideFindFirst(const std::string& pattern, FoundName& found)
{
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(WidePath(pattern).c_str(), &data);
    if (search != INVALID_HANDLE_VALUE)
        WideFound(data, found);
    return search;
}
bool WideFindNext(HANDLE search, FoundName& found)
{
    WIN32_FIND_DATAW data;
    if (!FindNextFileW(search, &data))
        return false;
    WideFound(data, found);
    return true;
}
bool NoLeadByte(unsigned char)
{
    return false;
}

constexpr PathCalls kWideCalls = {
    win32::kUtf8,   WideCreateFile,    WideCreateDirectory, WideDeleteFile,    WideRemoveDirectory,
    WideAttributes, WideAttributeData, WideMoveReplacing,   WideDiskFreeSpace, WideVolumeRoot,
    WideFullPath,   WideFindFirst,     WideFindNext,        NoLeadByte,
};

// One search of FindFirstFile and FindNextFile.
class PathSearch {
public:
    PathSearch(const PathCalls& calls, const std::string& pattern)
        : calls_(calls), search_(calls.findFirst(pattern, found_))
    {}
    ~PathSearch()
    {
        if (Found())
            FindClose(search_);
    }
    PathSearch(const PathSearch&) = delete;
    PathSearch& operator=(const PathSearch&) = delete;
    bool Found() const { return search_ != INVALID_HANDLE_VALUE; }
    bool Next() { return calls_.findNext(search_, found_); }
    const FoundName& Entry() const { return found_; }

private:
    const PathCalls& calls_;
    FoundName found_;
    HANDLE search_;
};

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
    void Reset(HANDLE handle = nullptr)
    {
        if (Valid())
            CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileIdentity> IdentityOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    return IdentityOf(info);
}

// `handle`, opened as `name` in `folder` without following a reparse point, with `info` its
// information: where it is a reparse point that is no link (a cloud file or folder, a deduplicated
// or compressed file), it is closed and the name opened again through the filter that stands for
// it, as the file or folder it stands for, and kept only when that is the same file (`info` then
// the new handle's). Anything else is left as it is.
DWORD OpenedAsItStandsFor(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG options,
                          Handle& handle, BY_HANDLE_FILE_INFORMATION& info)
{
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return ERROR_SUCCESS;
    const FileIdentity first = IdentityOf(info);
    handle.Reset(); // its sharing would refuse the second open
    HANDLE opened = nullptr;
    const DWORD error = win32::OpenIn(folder, name, access, share, win32::kOpen, options, opened);
    if (error != ERROR_SUCCESS)
        return error;
    handle.Reset(opened);
    if (!GetFileInformationByHandle(handle.Get(), &info))
        return GetLastError();
    // Another file took the name meanwhile, or a link did and was followed.
    if (IdentityOf(info) != first)
        return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// The last write of an open file or reparse point, in FILETIME's 100-nanosecond ticks.
std::int64_t WriteTimeOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                     info.ftLastWriteTime.dwLowDateTime);
}

std::optional<std::int64_t> WriteTimeOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info))
        return WriteTimeOf(info);
    // Wine's handle of a file handed over on standard input answers only this.
    FILETIME written;
    if (!GetFileTime(handle, nullptr, nullptr, &written))
        return std::nullopt;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                     written.dwLowDateTime);
}

// One critical section: the shipped programs use GCC's win32 thread model, which has no
// std::mutex.
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() { EnterCriticalSection(&section_); }
    void Leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class Locked {
public:
    explicit Locked(CriticalSection& section) : section_(section) { section_.Enter(); }
    ~Locked() { section_.Leave(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CriticalSection& section_;
};

// The archive's lock: one byte far past any archive's data, since a lock of LockFileEx keeps
// others from reading the bytes it covers. Asked again every few milliseconds while another
// holds it, so that the wait has an end.
LockResult TakeArchiveLock(HANDLE handle, bool exclusive, std::uint32_t waitMilliseconds)
{
    constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 62;
    constexpr DWORD kStep = 10;
    for (std::uint32_t waited = 0;;) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(kLockOffset);
        where.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
        const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        if (LockFileEx(handle, flags, 0, 1, 0, &where))
            return LockResult::Locked;
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return LockResult::Unsupported;
        if (waited >= waitMilliseconds)
            return LockResult::Busy;
        Sleep(kStep);
        waited += kStep;
    }
}

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;

// The size and the last write time; the record's change time is not asked (FAT keeps none).
std::optional<FileState> StateOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    return FileState{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, WriteTimeOf(info), 0};
}

class Win32ReadableFile : public ReadableFile {
public:
    // The file's bytes from `start` on; `size` counts those.
    Win32ReadableFile(HANDLE handle, std::uint64_t size, std::uint64_t start = 0)
        : handle_(handle), size_(size), start_(start), identity_(IdentityOf(handle)),
          modified_(WriteTimeOf(handle)), opened_(StateOf(handle))
    {}

    std::uint64_t Size() const override { return size_; }
    std::optional<FileIdentity> Identity() const override { return identity_; }
    std::optional<std::int64_t> ModifiedTime() const override { return modified_; }
    LockResult LockShared(std::uint32_t wait) override
    {
        return start_ == 0 ? TakeArchiveLock(handle_.Get(), false, wait) : LockResult::Unsupported;
    }
    std::optional<FileState> OpenedState() const override { return opened_; }
    std::optional<FileState> StateNow() const override { return StateOf(handle_.Get()); }

private:
    // The read names its offset in an OVERLAPPED record rather than moving the file pointer
    // first, so that several threads may read the same handle at once (parallel writers).
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        if (offset > static_cast<std::uint64_t>(INT64_MAX) - start_)
            return 0;
        offset += start_;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(handle_.Get(), buffer, static_cast<DWORD>(std::min(size, kMaxPiece)), &got, &where))
            return 0;
        return got;
    }

    Handle handle_;
    std::uint64_t size_;
    std::uint64_t start_;
    std::optional<FileIdentity> identity_;
    std::optional<std::int64_t> modified_;
    std::optional<FileState> opened_;
};

// An output file, opened with DELETE so that Discard removes this very file, whatever its name
// reaches by then.
class Win32WritableFile : public WritableFile {
public:
    // `volume`: the serial number of the volume it lies on, where the caller knows it.
    explicit Win32WritableFile(HANDLE handle, std::optional<std::uint64_t> volume = std::nullopt)
        : handle_(handle), volume_(volume)
    {}

    std::size_t Write(const void* data, std::size_t size) override
    {
        const auto* in = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        noRoom_ = false;
        while (done < size) {
            const std::size_t piece = std::min(size - done, kMaxPiece);
            DWORD put = 0;
            if (!WriteFile(handle_.Get(), in + done, static_cast<DWORD>(piece), &put, nullptr) || put == 0) {
                const DWORD error = GetLastError();
                noRoom_ = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
                break;
            }
            done += put;
        }
        return done;
    }

    bool NoRoom() const override { return noRoom_; }

    bool Flush() override { return FlushFileBuffers(handle_.Get()) != FALSE; }

    std::optional<FileIdentity> Identity() const override
    {
        if (volume_)
            if (const auto index = win32::IndexOf(handle_.Get()))
                return FileIdentity{*volume_, *index};
        return IdentityOf(handle_.Get());
    }

    bool Discard() override
    {
        if (!handle_.Valid())
            return false;
        const bool removed = win32::DeleteWhenClosed(handle_.Get());
        CloseHandle(handle_.Release());
        return removed;
    }

    // For a file made marked for deletion: the mark undone and the file renamed by its handle to
    // `path` (the system's form of a full path), which must not exist. Marked again on failure.
    DWORD KeepAs(const std::wstring& path)
    {
        if (!win32::DeleteWhenClosed(handle_.Get(), false))
            return ERROR_ACCESS_DENIED;
        const DWORD error = win32::RenameByHandle(handle_.Get(), path);
        if (error != ERROR_SUCCESS)
            win32::DeleteWhenClosed(handle_.Get());
        return error;
    }

private:
    bool noRoom_ = false; // the last Write met a full disk
    Handle handle_;
    std::optional<std::uint64_t> volume_;
};

// Whether the byte begins a double-byte character. The lead bytes of every double-byte code page
// lie at 0x81 and above (GetCPInfo's LeadByte ranges), so the system is asked about those only.
bool BeginsDoubleByte(const PathCalls& calls, char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 && calls.leadByte(byte);
}

// The positions of the separators of an ANSI path, walked by character: in a double-byte code
// page the second byte of a character may be 0x5C and is no separator.
std::vector<std::size_t> SeparatorPositions(const PathCalls& calls, const std::string& path)
{
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i]))
            positions.push_back(i);
        else if (BeginsDoubleByte(calls, path[i]) && i + 1 < path.size())
            ++i;
    }
    return positions;
}

// Where the last component of a path begins: after its last separator or ":".
std::size_t NameStart(const PathCalls& calls, const std::string& path)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i]) || path[i] == ':')
            start = i + 1;
        else if (BeginsDoubleByte(calls, path[i]) && i + 1 < path.size())
            ++i;
    }
    return start;
}

// The path without the separators it ends with (one character is always kept).
std::string WithoutTrailingSeparators(const PathCalls& calls, std::string path)
{
    const std::vector<std::size_t> separators = SeparatorPositions(calls, path);
    for (auto at = separators.rbegin(); at != separators.rend() && *at + 1 == path.size() && path.size() > 1;
         ++at)
        path.pop_back();
    return path;
}

// The system's message for an error code, without its line end and final full stop, so that it
// reads as the end of one line of ours.
std::string SystemMessage(const PathCalls& calls, DWORD code)
{
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text ? std::string(text, length) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    // In the ANSI code page; the paths' own encoding from here on.
    if (calls.codePage != win32::kAnsiCodePage)
        message = *win32::FromUtf16(*win32::ToUtf16(message, win32::kAnsiCodePage, Conversion::Lenient),
                                    calls.codePage, Conversion::Lenient);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message;
}

// IsDotsAndSpaces of a component in UTF-16.
bool IsDotsAndSpacesOnly(std::wstring_view component)
{
    if (component.empty() || (component.size() == 1 && component[0] == L'.'))
        return false;
    for (const wchar_t c : component)
        if (c != L'.' && c != L' ')
            return false;
    return true;
}

// IsReservedDeviceName of a component in UTF-16; converted only when it holds more than ASCII.
bool IsDeviceName(std::wstring_view component)
{
    std::string ascii;
    ascii.reserve(component.size());
    for (const wchar_t c : component) {
        if (c >= 0x80)
            return IsReservedDeviceName(win32::WideToUtf8(component));
        ascii += static_cast<char>(c);
    }
    return IsReservedDeviceName(ascii);
}

// Whether GetFullPathName gives the path back as it is, so that it need not be asked: a full path
// of a drive whose letter is a capital (Wine gives it so) and whose every component normalisation
// keeps: not empty (no doubled or trailing separator), no "/", not "." or ".." or other dots and
// spaces only, no trailing dot or space (those are removed), no ":" (a stream), no device name
// (that resolves to \\.\NAME), nothing below 0x20 nor a wildcard. The text must convert to
// UTF-16 and back unchanged (the calls convert): ASCII in the ANSI code page, where two forms of
// a double-byte character may come back as one; well-formed UTF-8 in the other. The ANSI call
// takes at most MAX_PATH characters.
bool ResolvesToItself(const PathCalls& calls, const std::string& path)
{
    const bool ansi = calls.codePage != win32::kUtf8;
    if (path.size() < 4 || path[0] < 'A' || path[0] > 'Z' || path[1] != ':' || path[2] != '\\' ||
        path.size() >= (ansi ? MAX_PATH - 1 : kLongestWidePath))
        return false;
    if (ansi ? std::any_of(path.begin(), path.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
             : !win32::IsWellFormedUtf8(path))
        return false;
    std::size_t begin = 3;
    for (std::size_t end = begin; end <= path.size(); ++end) {
        if (end < path.size()) {
            const char c = path[end];
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            switch (c) {
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                return false;
            case '\\':
                break;
            default:
                continue;
            }
        }
        // One component, ended by a separator or by the path's end: no dots and spaces only
        // either, as it ends in neither.
        const std::string_view component = std::string_view(path).substr(begin, end - begin);
        begin = end + 1;
        if (component.empty() || component.back() == '.' || component.back() == ' ' ||
            IsReservedDeviceName(component))
            return false;
    }
    return true;
}

// Why this thread's last creation below an output tree failed.
thread_local DWORD lastTreeError = 0;

// A folder of the tree, open for as long as the tree or a file being made in it needs it.
struct OpenFolder {
    explicit OpenFolder(HANDLE opened) : handle(opened) {}
    Handle handle;
    std::uint64_t volume = 0; // its volume's serial number
    // Whether it is a disk file's (GetFileType). A file created in it by NtCreateFile relative to
    // its handle is made by the folder's own file system on the folder's volume, so it is a disk
    // file too when this is; only in another folder is each new file asked.
    bool disk = false;
};
using FolderRef = std::shared_ptr<OpenFolder>;

// The per-archive output folder's tree. Every folder below the user's is opened relative to the
// handle of the one above it (NtCreateFile's RootDirectory) and checked before anything is made
// in it: the handle is no reparse point, and the name lists in its folder as a folder of that
// same file index, not as a link (Wine follows a link even when told to open the link itself,
// so the listing settles it there). What is made in a folder is made through its handle, so a
// folder renamed or swapped for a link meanwhile cannot send a file elsewhere. The folders
// opened are kept (at most kMostFolders handles) so that a file in a folder seen before costs
// one NtCreateFile; one critical section guards them.
class Win32OutputTree : public OutputTree {
public:
    Win32OutputTree(const PathCalls& calls, std::string outputFolder, const OutputTreeRules& rules)
        : calls_(calls), outputFolder_(std::move(outputFolder)), archive_(rules.archive),
          existing_(rules.existing), archiveTime_(rules.archiveTime)
    {}

    CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file) override
    {
        CreateOutcome outcome = CreateOnce(name, file);
        if (outcome == CreateOutcome::Failed) {
            // A folder opened for an earlier entry may have been removed since: open every
            // folder again before giving up.
            Forget();
            SetLastError(0);
            outcome = CreateOnce(name, file);
            if (outcome == CreateOutcome::Failed)
                lastTreeError = GetLastError();
        }
        return outcome;
    }

    void MakeFolders(const std::string& name) override
    {
        std::vector<std::wstring> parts;
        if (!Parts(name, parts))
            return;
        parts.pop_back();
        FolderRef folder;
        (void)FolderOf(parts, folder);
    }

    std::string LastErrorText() const override
    {
        return lastTreeError != 0 ? SystemMessage(calls_, lastTreeError) : std::string();
    }

private:
    static constexpr std::size_t kMostFolders = 4096;
    static constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    static constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    // The name's components in UTF-16, as the wide calls would take them by path: empty folders
    // and "." dropped, trailing dots and spaces removed; the last, the file's, is there even when
    // empty (a name that ends with a separator). False for a name that walks up or that does not
    // convert. Converted whole, once: no character of the paths' code page holds a separator
    // (SeparatorPositions), so the name's pieces convert to the pieces of its conversion.
    bool Parts(const std::string& name, std::vector<std::wstring>& parts) const
    {
        std::optional<std::wstring> wide = win32::ToUtf16(name, calls_.codePage);
        if (!wide)
            return false;
        std::size_t begin = 0;
        for (std::size_t end = 0; end <= wide->size(); ++end) {
            if (end < wide->size() && (*wide)[end] != L'\\' && (*wide)[end] != L'/')
                continue;
            std::wstring_view part = std::wstring_view(*wide).substr(begin, end - begin);
            begin = end + 1;
            // ".." or what reads as ".." to Windows: the callers refuse those before, and the
            // tree never walks up out of its folder either.
            if (IsDotsAndSpacesOnly(part))
                return false;
            while (!part.empty() && (part.back() == L'.' || part.back() == L' '))
                part.remove_suffix(1);
            const bool last = end == wide->size();
            if (part.empty() && !last)
                continue;
            parts.emplace_back(part);
        }
        return true;
    }

    CreateOutcome CreateOnce(const std::string& name, std::unique_ptr<WritableFile>& file)
    {
        std::vector<std::wstring> parts;
        if (!Parts(name, parts)) {
            SetLastError(ERROR_INVALID_NAME);
            return CreateOutcome::Failed;
        }
        const std::wstring leaf = std::move(parts.back());
        parts.pop_back();
        FolderRef folder;
        const CreateOutcome outcome = FolderOf(parts, folder);
        if (outcome != CreateOutcome::Created)
            return outcome;
        if (leaf.empty()) {
            SetLastError(ERROR_INVALID_NAME);
            return CreateOutcome::Failed;
        }
        return CreateIn(*folder, leaf, file);
    }

    // The folder that holds the per-archive folder: the user's choice, made where missing and
    // opened by its path, links followed.
    CreateOutcome UsersFolder(FolderRef& folder)
    {
        const std::string folderItself = WithoutTrailingSeparators(calls_, outputFolder_);
        const std::vector<std::size_t> separators = SeparatorPositions(calls_, folderItself);
        for (const std::size_t i : separators)
            if (i > 0 && folderItself[i - 1] != ':')
                (void)calls_.createDirectory(folderItself.substr(0, i + 1));
        const std::string parent = separators.empty() ? "." : folderItself.substr(0, separators.back() + 1);
        Handle handle(
            calls_.createFile(parent, kFolderAccess, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
        if (!handle.Valid())
            return CreateOutcome::Failed;
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(handle.Get(), &info))
            return CreateOutcome::Failed;
        folder = std::make_shared<OpenFolder>(handle.Release());
        folder->volume = info.dwVolumeSerialNumber;
        return CreateOutcome::Created;
    }

    // The open folder at `parts` below the per-archive folder (that folder itself for none),
    // each folder on the way made where missing.
    CreateOutcome FolderOf(const std::vector<std::wstring>& parts, FolderRef& folder)
    {
        std::wstring key;
        FolderRef at = Cached(key);
        if (!at) {
            FolderRef users;
            const CreateOutcome outcome = UsersFolder(users);
            if (outcome != CreateOutcome::Created)
                return outcome;
            std::vector<std::wstring> top;
            const std::string folderItself = WithoutTrailingSeparators(calls_, outputFolder_);
            if (!Parts(folderItself.substr(NameStart(calls_, folderItself)), top) || top.size() != 1 ||
                top[0].empty()) {
                SetLastError(ERROR_INVALID_NAME);
                return CreateOutcome::Failed;
            }
            const CreateOutcome opened = OpenChild(*users, top[0], at);
            if (opened != CreateOutcome::Created)
                return opened;
            Keep(key, at);
        }
        for (const std::wstring& part : parts) {
            key += part;
            key += L'\\';
            if (FolderRef seen = Cached(key)) {
                at = std::move(seen);
                continue;
            }
            FolderRef child;
            const CreateOutcome opened = OpenChild(*at, part, child);
            if (opened != CreateOutcome::Created)
                return opened;
            Keep(key, child);
            at = std::move(child);
        }
        folder = std::move(at);
        return CreateOutcome::Created;
    }

    // Opens, or makes and opens, the folder `name` in `parent`, and checks that it is a folder of
    // its own there.
    static CreateOutcome OpenChild(const OpenFolder& parent, const std::wstring& name, FolderRef& child)
    {
        if (IsDeviceName(name)) {
            SetLastError(ERROR_INVALID_NAME);
            return CreateOutcome::Failed;
        }
        for (int attempt = 0; attempt < 4; ++attempt) {
            HANDLE opened = nullptr;
            DWORD error =
                win32::OpenIn(parent.handle.Get(), name, kFolderAccess, kShareAll, win32::kOpen,
                              win32::kFolder | win32::kReparsePointItself | win32::kBackupIntent, opened);
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                error = win32::OpenIn(parent.handle.Get(), name, kFolderAccess, kShareAll, win32::kCreate,
                                      win32::kFolder | win32::kBackupIntent, opened);
                if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                    const auto listed = win32::LookIn(parent.handle.Get(), name);
                    if (listed && listed->IsLink())
                        return CreateOutcome::LinkInTheWay;
                    continue; // made meanwhile
                }
            }
            if (error != ERROR_SUCCESS) {
                const auto listed = win32::LookIn(parent.handle.Get(), name);
                if (listed && listed->IsLink())
                    return CreateOutcome::LinkInTheWay;
                // A file in the way: say so, whatever the open's own code.
                SetLastError(listed && !(listed->attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS
                                                                                        : error);
                return CreateOutcome::Failed;
            }
            Handle handle(opened);
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(handle.Get(), &info))
                return CreateOutcome::Failed;
            if (win32::HandleIsLink(handle.Get(), info.dwFileAttributes))
                return CreateOutcome::LinkInTheWay;
            const auto listed = win32::LookIn(parent.handle.Get(), name);
            if (!listed)
                continue; // gone meanwhile
            if (listed->IsLink())
                return CreateOutcome::LinkInTheWay;
            // A folder that stands for itself through a filter (a cloud folder): as the filter
            // shows it.
            const DWORD again = OpenedAsItStandsFor(parent.handle.Get(), name, kFolderAccess, kShareAll,
                                                    win32::kFolder | win32::kBackupIntent, handle, info);
            if (again != ERROR_SUCCESS) {
                SetLastError(again);
                return CreateOutcome::Failed;
            }
            if (listed->index != 0 && listed->index != SizeOf(info.nFileIndexHigh, info.nFileIndexLow))
                continue; // the name reached another folder than the one opened: swapped meanwhile
            child = std::make_shared<OpenFolder>(handle.Release());
            child->volume = info.dwVolumeSerialNumber;
            child->disk = GetFileType(child->handle.Get()) == FILE_TYPE_DISK;
            return CreateOutcome::Created;
        }
        // Swapped at every look: something replaces the folder as it is opened.
        return CreateOutcome::LinkInTheWay;
    }

    // A fresh name costs one NtCreateFile; only an existing one takes the slower path.
    CreateOutcome CreateIn(const OpenFolder& folder, const std::wstring& name,
                           std::unique_ptr<WritableFile>& file)
    {
        // Reached by path, these open a device; made in a folder, they would be files that no
        // program can open by name.
        if (IsDeviceName(name))
            return CreateOutcome::NotDiskFile;
        constexpr ACCESS_MASK kFileAccess = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
        for (int attempt = 0; attempt < 4; ++attempt) {
            HANDLE opened = nullptr;
            const DWORD error = win32::OpenIn(folder.handle.Get(), name, kFileAccess, FILE_SHARE_READ,
                                              win32::kCreate, win32::kNotFolder, opened);
            if (error == ERROR_SUCCESS)
                return Created(opened, file, folder);
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                SetLastError(error);
                return CreateOutcome::Failed;
            }
            const auto listed = win32::LookIn(folder.handle.Get(), name);
            if (!listed)
                continue; // gone meanwhile
            const bool link = listed->IsLink();
            if ((listed->attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
                SetLastError(error);
                return CreateOutcome::Failed;
            }
            // The exclusive create found something: under KeepOld it stays, whatever it is.
            if (existing_ == OnExisting::KeepOld)
                return CreateOutcome::Kept;
            if (link) {
                // Never written through: the link itself goes (unless its own time keeps it), a
                // new file takes the name.
                if (existing_ == OnExisting::KeepNewer && LinkIsNewer(folder, name))
                    return CreateOutcome::Kept;
                if (!RemoveIn(folder, name))
                    return CreateOutcome::Failed;
                continue;
            }
            // Asked before opening for writing, which the archive's own sharing would refuse.
            if (archive_ && archive_->volume == folder.volume && archive_->index == listed->index)
                return CreateOutcome::IsTheArchive;
            const DWORD openError =
                win32::OpenIn(folder.handle.Get(), name, kFileAccess, FILE_SHARE_READ, win32::kOpen,
                              win32::kNotFolder | win32::kReparsePointItself, opened);
            if (openError != ERROR_SUCCESS) {
                // A read-only file is still kept by its time, read without writing.
                if (existing_ == OnExisting::KeepNewer && LinkIsNewer(folder, name))
                    return CreateOutcome::Kept;
                SetLastError(openError);
                return CreateOutcome::Failed;
            }
            Handle existing(opened);
            if (GetFileType(existing.Get()) != FILE_TYPE_DISK)
                return CreateOutcome::NotDiskFile;
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(existing.Get(), &info))
                return CreateOutcome::Failed;
            // Decided on what this handle opened.
            if (existing_ == OnExisting::KeepNewer && Newer(WriteTimeOf(info)))
                return CreateOutcome::Kept;
            if (win32::HandleIsLink(existing.Get(), info.dwFileAttributes) || info.nNumberOfLinks > 1) {
                // A link made meanwhile, or one name of a file that has others: that name goes.
                if (!win32::DeleteWhenClosed(existing.Get()))
                    return CreateOutcome::Failed;
                continue;
            }
            if (archive_ && IdentityOf(info) == *archive_)
                return CreateOutcome::IsTheArchive;
            if (listed->index != 0 && listed->index != SizeOf(info.nFileIndexHigh, info.nFileIndexLow))
                continue; // replaced meanwhile
            const DWORD again = OpenedAsItStandsFor(folder.handle.Get(), name, kFileAccess, FILE_SHARE_READ,
                                                    win32::kNotFolder, existing, info);
            if (again != ERROR_SUCCESS) {
                SetLastError(again);
                return CreateOutcome::Failed;
            }
            if (SetFilePointer(existing.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                !SetEndOfFile(existing.Get()))
                return CreateOutcome::Failed;
            return Created(existing.Release(), file, folder, true);
        }
        return CreateOutcome::Failed;
    }

    bool Newer(std::optional<std::int64_t> time) const
    {
        return time && archiveTime_ && *time > *archiveTime_;
    }

    // Whether what is at `name` itself (a link not followed) is newer than the archive.
    bool LinkIsNewer(const OpenFolder& folder, const std::wstring& name) const
    {
        HANDLE opened = nullptr;
        if (win32::OpenIn(folder.handle.Get(), name, FILE_READ_ATTRIBUTES, kShareAll, win32::kOpen,
                          win32::kReparsePointItself | win32::kBackupIntent, opened) != ERROR_SUCCESS)
            return false;
        Handle itself(opened);
        return Newer(WriteTimeOf(itself.Get()));
    }

    // Removes the link at `name` itself, never what it leads to.
    static bool RemoveIn(const OpenFolder& folder, const std::wstring& name)
    {
        HANDLE opened = nullptr;
        const DWORD error =
            win32::OpenIn(folder.handle.Get(), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, win32::kOpen,
                          win32::kReparsePointItself | win32::kBackupIntent, opened);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return false;
        }
        Handle link(opened);
        return win32::DeleteWhenClosed(link.Get());
    }

    // A file opened or made in `folder`, so on its volume. `disk`: the caller found it a disk
    // file's already; a new one in a disk file's folder is one too (OpenFolder::disk).
    static CreateOutcome Created(HANDLE opened, std::unique_ptr<WritableFile>& file, const OpenFolder& folder,
                                 bool disk = false)
    {
        Handle handle(opened);
        if (!disk && !folder.disk && GetFileType(handle.Get()) != FILE_TYPE_DISK)
            return CreateOutcome::NotDiskFile;
        file = std::make_unique<Win32WritableFile>(handle.Release(), folder.volume);
        return CreateOutcome::Created;
    }

    FolderRef Cached(const std::wstring& key)
    {
        Locked locked(section_);
        const auto found = folders_.find(key);
        return found == folders_.end() ? nullptr : found->second;
    }

    void Keep(const std::wstring& key, const FolderRef& folder)
    {
        Locked locked(section_);
        if (folders_.size() >= kMostFolders)
            folders_.clear();
        folders_.emplace(key, folder);
    }

    void Forget()
    {
        Locked locked(section_);
        folders_.clear();
    }

    const PathCalls& calls_;
    const std::string outputFolder_;
    const std::optional<FileIdentity> archive_;
    const OnExisting existing_;
    const std::optional<std::int64_t> archiveTime_;
    CriticalSection section_;
    // By the folder's parts below the per-archive folder, each with its "\"; "" is that folder.
    std::unordered_map<std::wstring, FolderRef> folders_;
};

// Reparse points (symbolic links, junctions, mount points) count as links: a walk of a tree
// never follows one.
EntryKind KindOfAttributes(DWORD attributes, DWORD reparseTag)
{
    if (win32::IsLink(attributes, reparseTag))
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::Other;
    return EntryKind::File;
}

constexpr ACCESS_MASK kSourceFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG kShareEverything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A folder of a tree being read, reached one name at a time relative to its handle, never
// through a reparse point. As in the output tree, a folder opened is checked both by its handle
// and by its own folder's listing (Wine follows a link even when told to open the link itself);
// a file is checked by its handle, and the caller compares its identity with the listing's.
class Win32SourceFolder : public SourceFolder {
public:
    Win32SourceFolder(const PathCalls& calls, HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info)
        : calls_(calls), handle_(handle), identity_(IdentityOf(info))
    {}

    std::optional<FileIdentity> Identity() const override { return identity_; }

    std::optional<std::vector<SourceEntry>> List() override
    {
        const auto listed = win32::ListIn(handle_.Get());
        if (!listed) {
            Note(GetLastError());
            return std::nullopt;
        }
        std::vector<SourceEntry> entries;
        for (const win32::ListedEntry& entry : *listed) {
            if (entry.name == L"." || entry.name == L"..")
                continue;
            // A name that the paths' encoding cannot hold could only be reached as another.
            const auto name = win32::FromUtf16(entry.name, calls_.codePage);
            if (!name)
                continue;
            SourceEntry found;
            found.name = *name;
            found.kind = KindOfAttributes(entry.attributes, entry.reparseTag);
            found.size = found.kind == EntryKind::File ? entry.size : 0;
            if (entry.index != 0)
                found.identity = FileIdentity{identity_.volume, entry.index};
            entries.push_back(std::move(found));
        }
        return entries;
    }

    std::unique_ptr<SourceFolder> OpenFolder(const std::string& name) override
    {
        const auto wide = win32::ToUtf16(name, calls_.codePage);
        if (!wide)
            return Refused(ERROR_INVALID_NAME);
        HANDLE opened = nullptr;
        const DWORD error =
            win32::OpenIn(handle_.Get(), *wide, kSourceFolderAccess, kShareEverything, win32::kOpen,
                          win32::kFolder | win32::kReparsePointItself | win32::kBackupIntent, opened);
        if (error != ERROR_SUCCESS)
            return Refused(error);
        Handle folder(opened);
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(folder.Get(), &info))
            return Refused(GetLastError());
        const auto listed = win32::LookIn(handle_.Get(), *wide);
        if (win32::HandleIsLink(folder.Get(), info.dwFileAttributes) || !listed || listed->IsLink()) {
            lastError_ = "a link, not followed";
            return nullptr;
        }
        if (listed->index != 0 && listed->index != SizeOf(info.nFileIndexHigh, info.nFileIndexLow)) {
            lastError_ = "changed while it was opened";
            return nullptr;
        }
        return std::make_unique<Win32SourceFolder>(calls_, folder.Release(), info);
    }

    std::unique_ptr<ReadableFile> OpenFile(const std::string& name) override
    {
        const auto wide = win32::ToUtf16(name, calls_.codePage);
        if (!wide) {
            Note(ERROR_INVALID_NAME);
            return nullptr;
        }
        HANDLE opened = nullptr;
        const DWORD error =
            win32::OpenIn(handle_.Get(), *wide, GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                          win32::kOpen, win32::kNotFolder | win32::kReparsePointItself, opened);
        if (error != ERROR_SUCCESS) {
            // Access denied, a sharing violation: a file that may not be read, not a change.
            foundOther_ = error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
                          error != ERROR_LOCK_VIOLATION;
            Note(error);
            return nullptr;
        }
        foundOther_ = true;
        Handle file(opened);
        BY_HANDLE_FILE_INFORMATION info;
        LARGE_INTEGER size;
        if (!GetFileInformationByHandle(file.Get(), &info) || !GetFileSizeEx(file.Get(), &size)) {
            Note(GetLastError());
            return nullptr;
        }
        if (win32::HandleIsLink(file.Get(), info.dwFileAttributes)) {
            lastError_ = "a link, not followed";
            return nullptr;
        }
        // A file that a filter stands for (a cloud file, a deduplicated one): read through it.
        if (const DWORD again = OpenedAsItStandsFor(handle_.Get(), *wide, GENERIC_READ | FILE_READ_ATTRIBUTES,
                                                    FILE_SHARE_READ, win32::kNotFolder, file, info);
            again != ERROR_SUCCESS) {
            Note(again);
            return nullptr;
        }
        if (!GetFileSizeEx(file.Get(), &size)) {
            Note(GetLastError());
            return nullptr;
        }
        if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
            lastError_ = "not a disk file";
            return nullptr;
        }
        return std::make_unique<Win32ReadableFile>(file.Release(), static_cast<std::uint64_t>(size.QuadPart));
    }

    bool LastFoundOther() const override { return foundOther_; }
    std::string LastErrorText() const override { return lastError_; }

private:
    void Note(DWORD error) { lastError_ = SystemMessage(calls_, error); }

    std::unique_ptr<SourceFolder> Refused(DWORD error)
    {
        Note(error);
        return nullptr;
    }

    const PathCalls& calls_;
    Handle handle_;
    FileIdentity identity_;
    std::string lastError_;
    bool foundOther_ = true;
};

// The archive opened for an update in place.
class Win32UpdatableFile : public UpdatableFile {
public:
    Win32UpdatableFile(HANDLE handle, std::uint64_t size, const PathCalls& calls)
        : handle_(handle), size_(size), identity_(IdentityOf(handle)), modified_(WriteTimeOf(handle)),
          calls_(calls)
    {}

    std::uint64_t Size() const override { return size_; }
    std::optional<FileIdentity> Identity() const override { return identity_; }
    std::optional<std::int64_t> ModifiedTime() const override { return modified_; }
    LockResult LockShared(std::uint32_t wait) override { return TakeArchiveLock(handle_.Get(), false, wait); }
    LockResult LockExclusive(std::uint32_t wait) override { return TakeArchiveLock(handle_.Get(), true, wait); }

    std::size_t WriteAt(std::uint64_t offset, const void* data, std::size_t size) override
    {
        const auto* in = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        while (done < size) {
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(offset + done);
            where.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
            DWORD put = 0;
            if (!WriteFile(handle_.Get(), in + done, static_cast<DWORD>(std::min(size - done, kMaxPiece)), &put,
                           &where) ||
                put == 0) {
                Remember();
                break;
            }
            done += put;
        }
        size_ = std::max(size_, offset + done);
        return done;
    }

    bool SetSize(std::uint64_t size) override
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFilePointerEx(handle_.Get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_.Get()))
            return Remember();
        size_ = size;
        return true;
    }

    bool Flush() override { return FlushFileBuffers(handle_.Get()) != FALSE || Remember(); }

    std::optional<std::int64_t> PreciseModifiedTime() override
    {
        FILETIME written;
        if (!GetFileTime(handle_.Get(), nullptr, nullptr, &written)) {
            Remember();
            return std::nullopt;
        }
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                         written.dwLowDateTime);
    }

    bool SetPreciseModifiedTime(std::int64_t time) override
    {
        FILETIME written;
        written.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(time));
        written.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(time) >> 32);
        return SetFileTime(handle_.Get(), nullptr, nullptr, &written) != FALSE || Remember();
    }

    std::string LastErrorText() const override { return lastError_; }

private:
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(handle_.Get(), buffer, static_cast<DWORD>(std::min(size, kMaxPiece)), &got, &where))
            return 0;
        return got;
    }

    bool Remember()
    {
        lastError_ = SystemMessage(calls_, GetLastError());
        return false;
    }

    Handle handle_;
    std::uint64_t size_;
    std::optional<FileIdentity> identity_;
    std::optional<std::int64_t> modified_;
    const PathCalls& calls_;
    std::string lastError_;
};

class Win32FileSystem : public FileSystem {
public:
    explicit Win32FileSystem(const PathCalls& calls) : calls_(calls) {}

    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        if (IsStandardInput(path))
            return OpenStandardInput();
        std::uint64_t size = 0;
        Handle handle(OpenDiskFile(path, GENERIC_READ, size));
        if (!handle.Valid())
            return nullptr;
        return std::make_unique<Win32ReadableFile>(handle.Release(), size);
    }

    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
        if (IsStandardInput(path)) {
            const auto file = OpenStandardInput();
            return file ? std::optional<std::uint64_t>(file->Size()) : std::nullopt;
        }
        // FindFirstFileA takes a pattern; "*.qba" would report whichever file it met first.
        if (path.find_first_of("*?") != std::string::npos)
            return std::nullopt;
        const PathSearch search(calls_, path);
        if (!search.Found())
            return std::nullopt;
        return search.Entry().size;
    }

    // The root of the volume that holds the destination: a folder where another volume is
    // mounted, or a network share (\\server\share\), has a root of its own that its first three
    // characters do not name. The destination need not exist yet. The full path first: a command
    // line may give a relative one, for which the call would name the boot volume. When the call
    // fails (Wine's does for a share it cannot reach), the share's root or the drive part.
    std::string FreeSpaceRoot(const std::string& destination) override
    {
        const std::string full = ResolvePath(destination).value_or(destination);
        if (const auto root = calls_.volumeRoot(full))
            return *root;
        const std::vector<std::size_t> separators = SeparatorPositions(calls_, full);
        const bool share = separators.size() >= 3 && separators[0] == 0 && separators[1] == 1 &&
                           full.compare(0, 4, "\\\\?\\") != 0 && full.compare(0, 4, "\\\\.\\") != 0;
        if (share)
            return separators.size() >= 4 ? full.substr(0, separators[3] + 1) : full + '\\';
        return full.substr(0, 3);
    }

    std::optional<FreeSpace> QueryFreeSpace(const std::string& root) override
    {
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0;
        if (!calls_.diskFreeSpace(root, sectorsPerCluster, bytesPerSector, freeClusters))
            return std::nullopt;
        FreeSpace space;
        space.sectorsPerCluster = sectorsPerCluster;
        space.bytesPerSector = bytesPerSector;
        space.freeClusters = freeClusters;
        return space;
    }

    std::unique_ptr<OutputTree> OpenOutputTree(const std::string& outputFolder,
                                               const OutputTreeRules& rules) override
    {
        return std::make_unique<Win32OutputTree>(calls_, outputFolder, rules);
    }

    std::optional<std::string> ResolvePath(const std::string& path) override
    {
        if (ResolvesToItself(calls_, path))
            return path;
        std::optional<std::string> full = calls_.fullPath(path);
        if (full && full->rfind("\\\\.\\", 0) == 0)
            return ResolvedBesideDevice(path, std::move(*full));
        return full;
    }

    bool IsLeadByte(unsigned char byte) const override { return calls_.leadByte(byte); }

private:
    // The system resolved `path` to a device (\\.\NAME). Where the names' one list says that its
    // last component is no device (Wine takes "CONOUT$.txt" for the console), the path is its
    // folder resolved and the name in it as Windows writes it, as the output trees create it.
    std::optional<std::string> ResolvedBesideDevice(const std::string& path, std::string device)
    {
        const std::size_t start = NameStart(calls_, path);
        const std::string name = path.substr(start);
        const auto wide = win32::ToUtf16(name, calls_.codePage);
        if (!wide || IsDeviceName(*wide))
            return device;
        const std::optional<std::string> folder = calls_.fullPath(start == 0 ? "." : path.substr(0, start));
        if (!folder || folder->rfind("\\\\.\\", 0) == 0)
            return device;
        std::string resolved = *folder;
        if (WithoutTrailingSeparators(calls_, resolved) == resolved)
            resolved += '\\';
        return resolved + WithoutTrailingDotsAndSpaces(name);
    }

public:

    // The ANSI calls take MAX_PATH characters with the terminating NUL; CreateDirectoryA leaves
    // room for an 8.3 name in a folder's (MAX_PATH - 12, the NUL included).
    NameLimits Limits() const override
    {
        // The wide calls count UTF-16 units and take paths of up to 32767 of them with the long
        // path prefix (LongPathOf), which needs at most 8 of those (for a share); a component is
        // 255 units either way.
        if (calls_.codePage == win32::kUtf8)
            return {true, kLongestWidePath, kLongestWidePath, 255, true, win32::UpperCaseAsNtfs};
        return {true, MAX_PATH - 1, MAX_PATH - 13, 255, false};
    }

    // --- Writing an archive ---

    std::optional<std::vector<FolderEntry>> ListFolder(const std::string& path) override
    {
        std::string pattern = path;
        if (!pattern.empty() && WithoutTrailingSeparators(calls_, pattern) == pattern)
            pattern += '\\';
        pattern += '*';
        PathSearch search(calls_, pattern);
        if (!search.Found()) {
            NoteLastError();
            return std::nullopt;
        }
        std::vector<FolderEntry> entries;
        do {
            const std::string& name = search.Entry().name;
            if (name == "." || name == "..")
                continue;
            const EntryKind kind = KindOfAttributes(search.Entry().attributes, search.Entry().reparseTag);
            entries.push_back({name, kind, kind == EntryKind::File ? search.Entry().size : 0});
        } while (search.Next());
        const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
        if (!complete)
            NoteLastError();
        if (!complete)
            return std::nullopt;
        return entries;
    }

    bool OpensSourceFolders() const override { return win32::RelativeOpensWork(); }

    std::unique_ptr<SourceFolder> OpenSourceFolder(const std::string& path) override
    {
        Handle folder(calls_.createFile(path, kSourceFolderAccess, kShareEverything, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS));
        BY_HANDLE_FILE_INFORMATION info;
        if (!folder.Valid() || !GetFileInformationByHandle(folder.Get(), &info)) {
            NoteLastError();
            return nullptr;
        }
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            lastError_ = SystemMessage(calls_, ERROR_DIRECTORY);
            return nullptr;
        }
        return std::make_unique<Win32SourceFolder>(calls_, folder.Release(), info);
    }

    std::optional<FolderEntry> LookUpEntry(const std::string& path) override
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!calls_.attributeData(path, data))
            return std::nullopt;
        // The attributes give no tag: a reparse point's is asked of its folder's listing.
        DWORD tag = 0;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && path.find_first_of("*?") == std::string::npos) {
            const PathSearch search(calls_, path);
            if (search.Found())
                tag = search.Entry().reparseTag;
        }
        const EntryKind kind = KindOfAttributes(data.dwFileAttributes, tag);
        return FolderEntry{path.substr(NameStart(calls_, path)), kind,
                           kind == EntryKind::File ? SizeOf(data.nFileSizeHigh, data.nFileSizeLow) : 0};
    }

    std::unique_ptr<WritableFile> CreateNewFile(const std::string& path) override
    {
        Handle handle(calls_.createFile(path, GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
        if (!handle.Valid()) {
            NoteLastError();
            return nullptr;
        }
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK) {
            lastError_ = "not a disk file";
            return nullptr;
        }
        return std::make_unique<Win32WritableFile>(handle.Release());
    }

    // A new file beside `beside` under a name of its own, marked for deletion at once, so that a
    // process killed before NameFile leaves nothing (the system deletes it with the last handle).
    // The wide calls only: the window writes no archives.
    std::unique_ptr<WritableFile> CreateUnnamedFile(const std::string& beside) override
    {
        if (calls_.codePage != win32::kUtf8 || !win32::RelativeOpensWork())
            return nullptr;
        std::random_device random;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::string name = beside + ".tmp" + std::to_string(random() % 1000000000u);
            Handle handle(calls_.createFile(name, GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
            if (!handle.Valid()) {
                if (GetLastError() == ERROR_FILE_EXISTS)
                    continue;
                return nullptr;
            }
            if (GetFileType(handle.Get()) != FILE_TYPE_DISK || !win32::DeleteWhenClosed(handle.Get())) {
                win32::DeleteWhenClosed(handle.Get());
                return nullptr;
            }
            return std::make_unique<Win32WritableFile>(handle.Release());
        }
        return nullptr;
    }

    bool NameFile(WritableFile& file, const std::string& path) override
    {
        auto* marked = dynamic_cast<Win32WritableFile*>(&file);
        if (!marked)
            return false;
        // \\?\C:\... and \\?\UNC\... are \??\C:\... and \??\UNC\... to the system.
        std::wstring full = LongPathOf(win32::Utf8ToWide(path));
        if (full.rfind(L"\\\\?\\", 0) != 0) {
            lastError_ = SystemMessage(calls_, ERROR_INVALID_NAME);
            return false;
        }
        full[1] = L'?';
        const DWORD error = marked->KeepAs(full);
        if (error != ERROR_SUCCESS)
            lastError_ = SystemMessage(calls_, error);
        return error == ERROR_SUCCESS;
    }

    // MOVEFILE_REPLACE_EXISTING replaces the target in one step within a volume;
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
    bool RenameOver(const std::string& from, const std::string& to) override
    {
        if (calls_.moveReplacing(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        NoteLastError();
        return false;
    }

    bool RemoveFile(const std::string& path) override { return calls_.deleteFile(path) != FALSE; }

    // Readers share reading only, so while the archive is open here nobody opens it to read, and
    // while another reads it this open fails (the update then takes the copy).
    std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override
    {
        std::uint64_t size = 0;
        Handle handle(OpenDiskFile(path, GENERIC_READ | GENERIC_WRITE, size));
        if (!handle.Valid())
            return nullptr;
        return std::make_unique<Win32UpdatableFile>(handle.Release(), size, calls_);
    }

    // NTFS logs the changes of a folder's names itself; where the system can flush a folder
    // (opened with backup semantics) it is asked to, and its refusal (FAT, older systems) is no
    // failure.
    bool FlushFolderOf(const std::string& path) override
    {
        const std::string folder = path.substr(0, NameStart(calls_, path));
        Handle handle(calls_.createFile(folder.empty() ? std::string(".") : folder, GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS));
        if (handle.Valid())
            FlushFileBuffers(handle.Get());
        return true;
    }

    // The read-only attribute, then the file's own permissions (an ACL that denies writing):
    // opened for writing with everything shared, so that another program's open does not count.
    bool MayWrite(const std::string& path) override
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (calls_.attributeData(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
            return false;
        Handle handle(calls_.createFile(path, GENERIC_WRITE, kShareEverything, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
        return handle.Valid() || GetLastError() != ERROR_ACCESS_DENIED;
    }

    std::string LastErrorText() const override { return lastError_; }

    void ReadStandardInputThrough(HANDLE handle, std::uint64_t start)
    {
        standardInput_ = handle;
        standardInputStart_ = start;
    }

private:
    void NoteLastError() { lastError_ = SystemMessage(calls_, GetLastError()); }

    // An existing disk file opened with `access`, others sharing only its reading, and its size;
    // an invalid handle with lastError_ set when it is not one.
    HANDLE OpenDiskFile(const std::string& path, DWORD access, std::uint64_t& size)
    {
        Handle handle(calls_.createFile(path, access, FILE_SHARE_READ, OPEN_EXISTING, 0));
        LARGE_INTEGER length;
        if (!handle.Valid()) {
            NoteLastError();
            return INVALID_HANDLE_VALUE;
        }
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK) {
            lastError_ = "not a disk file";
            return INVALID_HANDLE_VALUE;
        }
        if (!GetFileSizeEx(handle.Get(), &length)) {
            NoteLastError();
            return INVALID_HANDLE_VALUE;
        }
        size = static_cast<std::uint64_t>(length.QuadPart);
        return handle.Release();
    }

    bool IsStandardInput(const std::string& path) const
    {
        return standardInput_ != nullptr && path == kStandardInputPath;
    }

    // A handle of its own for each reader, of the same open file.
    std::unique_ptr<ReadableFile> OpenStandardInput()
    {
        HANDLE copy = nullptr;
        LARGE_INTEGER size;
        if (!DuplicateHandle(GetCurrentProcess(), standardInput_, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            NoteLastError();
            return nullptr;
        }
        Handle handle(copy);
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK || !GetFileSizeEx(handle.Get(), &size)) {
            lastError_ = "not a disk file";
            return nullptr;
        }
        const auto whole = static_cast<std::uint64_t>(size.QuadPart);
        const std::uint64_t left = whole > standardInputStart_ ? whole - standardInputStart_ : 0;
        return std::make_unique<Win32ReadableFile>(handle.Release(), left, standardInputStart_);
    }

    const PathCalls& calls_;
    std::string lastError_;
    HANDLE standardInput_ = nullptr; // the caller's, read at kStandardInputPath
    std::uint64_t standardInputStart_ = 0;
};

} // namespace

std::unique_ptr<FileSystem> MakePlatformFileSystem()
{
    return std::make_unique<Win32FileSystem>(kAnsiCalls);
}

std::unique_ptr<ReadableFile> ReadableFileOfHandle(void* handle)
{
    Handle owned(handle);
    LARGE_INTEGER size;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &size))
        return nullptr;
    return std::make_unique<Win32ReadableFile>(owned.Release(), static_cast<std::uint64_t>(size.QuadPart));
}

std::unique_ptr<FileSystem> MakeUtf8FileSystem()
{
    return std::make_unique<Win32FileSystem>(kWideCalls);
}

bool ReadStandardInputThrough(FileSystem& fileSystem, void* handle, std::uint64_t start)
{
    auto* win32 = dynamic_cast<Win32FileSystem*>(&fileSystem);
    if (!win32)
        return false;
    win32->ReadStandardInputThrough(handle, start);
    return true;
}

} // namespace qba
