// The file system over kernel32's ANSI calls, or its wide calls for UTF-8 paths (the command line).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "interfaces/FileSystem.h"
#include "platform/win32/Utf16.h"
#include "platform/win32/Win32FileSystem.h"

namespace qba {

namespace {

using win32::CodePage;
using win32::Conversion;

// One entry of a folder's search, its name in the file system's encoding.
struct FoundName {
    std::string name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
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
    BOOL (*diskFreeSpace)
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
    found = {data.cFileName, data.dwFileAttributes, SizeOf(data.nFileSizeHigh, data.nFileSizeLow)};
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
    return win32::Utf8ToWide(path);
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
    const std::wstring wide = WidePath(full);
    std::vector<wchar_t> root(std::max<std::size_t>(wide.size() + 2, MAX_PATH + 1));
    if (!GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size())) || !root[0])
        return std::nullopt;
    return win32::WideToUtf8(root.data());
}
std::optional<std::string> WideFullPath(const std::string& path)
{
    const std::wstring wide = WidePath(path);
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
             SizeOf(data.nFileSizeHigh, data.nFileSizeLow)};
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

// The file or folder a name reaches itself, a link not followed; nothing when it cannot be
// opened.
std::optional<FileIdentity> IdentityAt(const PathCalls& calls, const std::string& path)
{
    Handle handle(calls.createFile(path, FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    return handle.Valid() ? IdentityOf(handle.Get()) : std::nullopt;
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

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;

class Win32ReadableFile : public ReadableFile {
public:
    Win32ReadableFile(HANDLE handle, std::uint64_t size)
        : handle_(handle), size_(size), identity_(IdentityOf(handle))
    {}

    std::uint64_t Size() const override { return size_; }
    std::optional<FileIdentity> Identity() const override { return identity_; }

private:
    // The read names its offset in an OVERLAPPED record rather than moving the file pointer
    // first, so that several threads may read the same handle at once (parallel writers).
    std::size_t ReadSome(std::uint64_t offset, void* buffer, std::size_t size) override
    {
        if (offset > static_cast<std::uint64_t>(INT64_MAX))
            return 0;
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
    std::optional<FileIdentity> identity_;
};

// An output file and the name it was created under, for Discard.
class Win32WritableFile : public WritableFile {
public:
    Win32WritableFile(const PathCalls& calls, HANDLE handle, std::string path)
        : calls_(calls), handle_(handle), path_(std::move(path))
    {}

    std::size_t Write(const void* data, std::size_t size) override
    {
        const auto* in = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t piece = std::min(size - done, kMaxPiece);
            DWORD put = 0;
            if (!WriteFile(handle_.Get(), in + done, static_cast<DWORD>(piece), &put, nullptr) || put == 0)
                break;
            done += put;
        }
        return done;
    }

    bool Flush() override { return FlushFileBuffers(handle_.Get()) != FALSE; }

    // Deletes the file only while its name still reaches it: the handle is closed first, since
    // a file open without FILE_SHARE_DELETE cannot be deleted.
    bool Discard() override
    {
        if (!handle_.Valid())
            return false;
        const std::optional<FileIdentity> mine = IdentityOf(handle_.Get());
        CloseHandle(handle_.Release());
        return mine && IdentityAt(calls_, path_) == mine && calls_.deleteFile(path_) != FALSE;
    }

private:
    const PathCalls& calls_;
    Handle handle_;
    std::string path_;
};

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

// The positions of the separators of an ANSI path, walked by character: in a double-byte code
// page the second byte of a character may be 0x5C and is no separator.
std::vector<std::size_t> SeparatorPositions(const PathCalls& calls, const std::string& path)
{
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i]))
            positions.push_back(i);
        else if (calls.leadByte(static_cast<unsigned char>(path[i])) && i + 1 < path.size())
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
        else if (calls.leadByte(static_cast<unsigned char>(path[i])) && i + 1 < path.size())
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

// Why this thread's last creation below an output tree failed.
thread_local DWORD lastTreeError = 0;

// The per-archive output folder's tree over the ANSI calls. Win32 has no open relative to a
// folder handle, so every folder on the way is looked at once by name after it is made: one
// that is a reparse point (a symbolic link, a junction, a mount point) ends the entry. The
// folders seen are kept (their names, while they take less than kSeenBytes), so a file in a
// folder seen before costs one CreateFileA. One critical section guards them.
class Win32OutputTree : public OutputTree {
public:
    Win32OutputTree(const PathCalls& calls, std::string outputFolder, std::optional<FileIdentity> archive)
        : calls_(calls), outputFolder_(std::move(outputFolder)), archive_(archive)
    {}

    CreateOutcome Create(const std::string& name, std::unique_ptr<WritableFile>& file) override
    {
        CreateOutcome outcome = CreateOnce(name, file);
        if (outcome == CreateOutcome::Failed) {
            // A folder seen for an earlier entry may have been removed since: make and look at
            // every folder again before giving up.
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
        if (!WalksUp(name))
            (void)MakeFoldersOnce(outputFolder_ + name);
    }

    std::string LastErrorText() const override
    {
        return lastTreeError != 0 ? SystemMessage(calls_, lastTreeError) : std::string();
    }

private:
    static constexpr std::size_t kSeenBytes = 4u << 20;

    // Whether a part of the name is "..", or reads as ".." to Windows (dots and spaces only, as
    // "..." or ".. "): the callers refuse those before, and the tree never walks up out of its
    // folder either.
    static bool WalksUp(const std::string& name)
    {
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= name.size(); ++i) {
            if (i < name.size() && !IsSeparator(name[i]))
                continue;
            const std::string part = name.substr(begin, i - begin);
            begin = i + 1;
            if (part.empty() || part == "." || part.find_first_not_of(". ") != std::string::npos)
                continue;
            return true;
        }
        return false;
    }

    CreateOutcome CreateOnce(const std::string& name, std::unique_ptr<WritableFile>& file)
    {
        if (WalksUp(name))
            return CreateOutcome::Failed;
        const std::string path = outputFolder_ + name;
        const CreateOutcome folders = MakeFoldersOnce(path);
        if (folders != CreateOutcome::Created)
            return folders;
        return CreateIn(path, file);
    }

    // The folders on the way to `path`: Created when every one is there and may be written in.
    CreateOutcome MakeFoldersOnce(const std::string& path)
    {
        // Every prefix that ends at a separator, shortest first, as the folders are made by
        // path; those up to the output folder's parent are the user's and are only made.
        const std::string folderItself = WithoutTrailingSeparators(calls_, outputFolder_);
        const std::vector<std::size_t> folderSeparators = SeparatorPositions(calls_, folderItself);
        const std::size_t begin = folderSeparators.empty() ? 0 : folderSeparators.back() + 1;
        for (const std::size_t i : SeparatorPositions(calls_, path)) {
            const std::string folder = path.substr(0, i + 1);
            if (Seen(folder))
                continue;
            const BOOL made = calls_.createDirectory(folder);
            if (i < begin) {
                // The user's folders: made, and not looked at; asked for once per tree, as
                // before (a file that then cannot be created makes the tree ask again).
                (void)made;
                Remember(folder);
                continue;
            }
            const CreateOutcome outcome = CheckFolder(folder);
            if (outcome != CreateOutcome::Created)
                return outcome;
            Remember(folder);
        }
        return CreateOutcome::Created;
    }

    // A folder on the way below the destination: a folder of its own, no reparse point.
    CreateOutcome CheckFolder(const std::string& path)
    {
        // Without its separator: the attributes are then those of the name itself.
        const std::string folder = WithoutTrailingSeparators(calls_, path);
        const DWORD attributes = calls_.attributes(folder);
        if (attributes == kNoAttributes)
            return CreateOutcome::Failed;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // A file in the way: say so, rather than leave whatever error came last (which
            // depends on which folders were asked for before).
            SetLastError(ERROR_ALREADY_EXISTS);
            return CreateOutcome::Failed;
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return CreateOutcome::LinkInTheWay;
        return CreateOutcome::Created;
    }

    // A fresh name costs one CreateFileA; only an existing one takes the slower path.
    CreateOutcome CreateIn(const std::string& path, std::unique_ptr<WritableFile>& file)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            Handle fresh(
                calls_.createFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
            if (fresh.Valid())
                return Created(fresh, path, file);
            const DWORD error = GetLastError();
            const DWORD attributes = calls_.attributes(path);
            if (attributes == kNoAttributes) {
                if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                    continue; // gone meanwhile
                // Device names (NUL, COM1, ...) may refuse CREATE_NEW; they open as they are.
                Handle device(calls_.createFile(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL));
                if (device.Valid() && GetFileType(device.Get()) != FILE_TYPE_DISK)
                    return CreateOutcome::NotDiskFile;
                return CreateOutcome::Failed;
            }
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // Never written through: the link itself goes, a new file takes the name.
                const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? calls_.removeDirectory(path)
                                                                             : calls_.deleteFile(path);
                if (!removed)
                    return CreateOutcome::Failed;
                continue;
            }
            if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                return CreateOutcome::Failed;
            // Asked before opening for writing, which the archive's own sharing would refuse.
            if (archive_ && IdentityAt(calls_, path) == archive_)
                return CreateOutcome::IsTheArchive;
            Handle existing(calls_.createFile(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                              FILE_FLAG_OPEN_REPARSE_POINT));
            if (!existing.Valid())
                return CreateOutcome::Failed;
            if (GetFileType(existing.Get()) != FILE_TYPE_DISK)
                return CreateOutcome::NotDiskFile;
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(existing.Get(), &info))
                return CreateOutcome::Failed;
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1) {
                // A link made meanwhile, or one name of a file that has others: that name goes.
                CloseHandle(existing.Release());
                if (!calls_.deleteFile(path))
                    return CreateOutcome::Failed;
                continue;
            }
            if (archive_ && IdentityOf(info) == *archive_)
                return CreateOutcome::IsTheArchive;
            if (SetFilePointer(existing.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                !SetEndOfFile(existing.Get()))
                return CreateOutcome::Failed;
            return Created(existing, path, file);
        }
        return CreateOutcome::Failed;
    }

    CreateOutcome Created(Handle& handle, const std::string& path, std::unique_ptr<WritableFile>& file)
    {
        // NUL, COM1, CON and the like open as devices; writing an entry there would report
        // success while nothing is kept.
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK)
            return CreateOutcome::NotDiskFile;
        file = std::make_unique<Win32WritableFile>(calls_, handle.Release(), path);
        return CreateOutcome::Created;
    }

    bool Seen(const std::string& folder)
    {
        Locked locked(section_);
        return seen_.count(folder) != 0;
    }

    void Forget()
    {
        Locked locked(section_);
        seen_.clear();
        seenBytes_ = 0;
    }

    void Remember(const std::string& folder)
    {
        Locked locked(section_);
        if (seenBytes_ > kSeenBytes) {
            seen_.clear();
            seenBytes_ = 0;
        }
        if (seen_.insert(folder).second)
            seenBytes_ += folder.size();
    }

    const PathCalls& calls_;
    const std::string outputFolder_;
    const std::optional<FileIdentity> archive_;
    CriticalSection section_;
    std::unordered_set<std::string> seen_;
    std::size_t seenBytes_ = 0;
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

class Win32FileSystem : public FileSystem {
public:
    explicit Win32FileSystem(const PathCalls& calls) : calls_(calls) {}

    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override
    {
        Handle handle(calls_.createFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
        LARGE_INTEGER size;
        if (!handle.Valid()) {
            NoteLastError();
            return nullptr;
        }
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK) {
            lastError_ = "not a disk file";
            return nullptr;
        }
        if (!GetFileSizeEx(handle.Get(), &size)) {
            NoteLastError();
            return nullptr;
        }
        return std::make_unique<Win32ReadableFile>(handle.Release(),
                                                   static_cast<std::uint64_t>(size.QuadPart));
    }

    std::optional<std::uint64_t> LookUpFileSize(const std::string& path) override
    {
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

    bool CreateFolder(const std::string& path) override { return calls_.createDirectory(path) != FALSE; }

    CreateOutcome CreateOutputFile(const std::string& path, std::unique_ptr<WritableFile>& file) override
    {
        Handle handle(
            calls_.createFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
        if (!handle.Valid()) {
            NoteLastError();
            return CreateOutcome::Failed;
        }
        // NUL, COM1, CON and the like open as devices; writing an entry there would report
        // success while nothing is kept.
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK)
            return CreateOutcome::NotDiskFile;
        file = std::make_unique<Win32WritableFile>(calls_, handle.Release(), path);
        return CreateOutcome::Created;
    }

    std::unique_ptr<OutputTree> OpenOutputTree(const std::string& outputFolder,
                                               std::optional<FileIdentity> archive) override
    {
        return std::make_unique<Win32OutputTree>(calls_, outputFolder, archive);
    }

    std::optional<std::string> ResolvePath(const std::string& path) override { return calls_.fullPath(path); }

    bool IsLeadByte(unsigned char byte) const override { return calls_.leadByte(byte); }

    // The ANSI calls take MAX_PATH characters with the terminating NUL; CreateDirectoryA leaves
    // room for an 8.3 name in a folder's (MAX_PATH - 12, the NUL included).
    // The wide calls count UTF-16 units, not the UTF-8 bytes of these paths: there the system's
    // own refusal ("the file name is too long") says it.
    NameLimits Limits() const override
    {
        if (calls_.codePage == win32::kUtf8)
            return {true, 0, 0};
        return {true, MAX_PATH - 1, MAX_PATH - 13};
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
            const EntryKind kind = KindOfAttributes(search.Entry().attributes);
            entries.push_back({name, kind, kind == EntryKind::File ? search.Entry().size : 0});
        } while (search.Next());
        const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
        if (!complete)
            NoteLastError();
        if (!complete)
            return std::nullopt;
        return entries;
    }

    std::optional<FolderEntry> LookUpEntry(const std::string& path) override
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!calls_.attributeData(path, data))
            return std::nullopt;
        const EntryKind kind = KindOfAttributes(data.dwFileAttributes);
        return FolderEntry{path.substr(NameStart(calls_, path)), kind,
                           kind == EntryKind::File ? SizeOf(data.nFileSizeHigh, data.nFileSizeLow) : 0};
    }

    std::unique_ptr<WritableFile> CreateNewFile(const std::string& path) override
    {
        Handle handle(calls_.createFile(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
        if (!handle.Valid()) {
            NoteLastError();
            return nullptr;
        }
        if (GetFileType(handle.Get()) != FILE_TYPE_DISK) {
            lastError_ = "not a disk file";
            return nullptr;
        }
        return std::make_unique<Win32WritableFile>(calls_, handle.Release(), path);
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

    std::string LastErrorText() const override { return lastError_; }

private:
    void NoteLastError() { lastError_ = SystemMessage(calls_, GetLastError()); }

    const PathCalls& calls_;
    std::string lastError_;
};

} // namespace

std::unique_ptr<FileSystem> MakePlatformFileSystem()
{
    return std::make_unique<Win32FileSystem>(kAnsiCalls);
}

std::unique_ptr<FileSystem> MakeUtf8FileSystem()
{
    return std::make_unique<Win32FileSystem>(kWideCalls);
}

} // namespace qba
