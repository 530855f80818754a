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

// What the folder lists under `name`, a link not followed: its attributes and file index.
// Nothing when it lists no such name. The index is what the folder's file system gives; a
// reparse point's may be its target's.
struct ListedName {
    DWORD attributes = 0;
    std::uint64_t index = 0;
};
std::optional<ListedName> LookIn(HANDLE folder, std::wstring_view name);

// Every name that the folder lists (with "." and ".."), links not followed; nothing when it
// cannot be read.
struct ListedEntry {
    std::wstring name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    std::uint64_t index = 0;
};
std::optional<std::vector<ListedEntry>> ListIn(HANDLE folder);

// The file index of the file open as `handle` (FileInternalInformation: the index that
// GetFileInformationByHandle gives, in one query of the system rather than two); nothing when
// it cannot be asked.
std::optional<std::uint64_t> IndexOf(HANDLE handle);

// Deletes the file or folder open as `handle` (opened with DELETE) when it is closed.
bool DeleteWhenClosed(HANDLE handle);

} // namespace qba::win32
