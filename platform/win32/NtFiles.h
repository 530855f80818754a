// Opening and creating files relative to an open folder, through ntdll's NtCreateFile with a
// RootDirectory (Windows NT and later, XP included). The calls are looked up by name, as
// kernel32 documents none of them.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qba::win32 {

// NtCreateFile's dispositions and options (wdm.h).
constexpr ULONG kOpen = 1;                 // FILE_OPEN
constexpr ULONG kCreate = 2;               // FILE_CREATE
constexpr ULONG kFolder = 0x00000001;      // FILE_DIRECTORY_FILE
constexpr ULONG kSynchronous = 0x00000020; // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNotFolder = 0x00000040;   // FILE_NON_DIRECTORY_FILE
constexpr ULONG kBackupIntent = 0x00004000;
constexpr ULONG kReparsePointItself = 0x00200000; // FILE_OPEN_REPARSE_POINT

// Whether ntdll offers the calls below.
bool RelativeOpensWork();

// Opens or creates `name`, one component, in the folder `folder`; the system's error code
// (ERROR_FILE_EXISTS for a name that is taken, ...) when it cannot. The handle is synchronous.
DWORD OpenIn(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
             ULONG options, HANDLE& opened);

// Whether a reparse point of this tag is a link: only name surrogates are (symbolic links,
// junctions and mount points; IsReparseTagNameSurrogate). Every other tag (cloud files,
// deduplication, WOF compression, ...) is the file or folder that it stands for.
constexpr bool IsLinkTag(ULONG tag)
{
    return (tag & 0x20000000) != 0;
}

// Whether what has these attributes and this reparse tag is a link. No tag is 0: a reparse point
// whose tag is not known counts as a link.
constexpr bool IsLink(DWORD attributes, ULONG tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == 0 || IsLinkTag(tag));
}

// What the folder lists under `name`, a link not followed: its attributes, its reparse tag (the
// listing's EaSize field holds it for a reparse point) and file index. Nothing when it lists no
// such name. The index is what the folder's file system gives; a reparse point's may be its
// target's.
struct ListedName {
    DWORD attributes = 0;
    std::uint64_t index = 0;
    ULONG reparseTag = 0;
    bool IsLink() const { return win32::IsLink(attributes, reparseTag); }
};
std::optional<ListedName> LookIn(HANDLE folder, std::wstring_view name);

// Every name that the folder lists (with "." and ".."), links not followed; nothing when it
// cannot be read.
struct ListedEntry {
    std::wstring name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    std::uint64_t index = 0;
    ULONG reparseTag = 0;
};
std::optional<std::vector<ListedEntry>> ListIn(HANDLE folder);

// One record of a folder's listing as NtQueryDirectoryFile gives it
// (FileIdBothDirectoryInformation, XP and later), for ReadListing.
struct IdBothDirectoryRecord {
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime, endOfFile, allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;
    ULONG eaSize; // a reparse point's tag
    CCHAR shortNameLength;
    WCHAR shortName[12];
    LARGE_INTEGER fileId;
    WCHAR fileName[1];
};

// The entries of one buffer of such records, appended to `into`.
void ReadListing(const unsigned char* bytes, std::vector<ListedEntry>& into);

// Whether the file or folder open as `handle` is a link: its attributes and reparse tag asked of
// the handle itself (FileAttributeTagInformation, XP and later); a handle that cannot say counts
// as a link when its attributes name a reparse point.
bool HandleIsLink(HANDLE handle, DWORD attributes);

// The file index of the file open as `handle` (FileInternalInformation: the index that
// GetFileInformationByHandle gives, in one query of the system rather than two); nothing when
// it cannot be asked.
std::optional<std::uint64_t> IndexOf(HANDLE handle);

// Deletes the file or folder open as `handle` (opened with DELETE) when it is closed; with
// `remove` false, undoes that mark (FileDispositionInformation, which XP has and a process killed
// meanwhile leaves to the system: the file goes with the last handle).
bool DeleteWhenClosed(HANDLE handle, bool remove = true);

// Renames the file open as `handle` (opened with DELETE) to `path`, a full path in the form of
// the system's own namespace (\??\C:\...), in its volume; never over a file there.
DWORD RenameByHandle(HANDLE handle, std::wstring_view path);

} // namespace qba::win32
