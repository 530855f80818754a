#include "platform/win32/NtFiles.h"

#include <winternl.h>

#include <algorithm>
#include <vector>

namespace qba::win32 {

namespace {

using CreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using QueryDirectoryCall = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                            ULONG, BOOLEAN, PUNICODE_STRING, BOOLEAN);
using SetInformationCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using QueryInformationCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);

constexpr ULONG kIdBothDirectoryInformation = 37;
constexpr ULONG kDispositionInformation = 13;
constexpr ULONG kInternalInformation = 6;
constexpr ULONG kAttributeTagInformation = 35;

struct Calls {
    CreateFileCall createFile = nullptr;
    QueryDirectoryCall queryDirectory = nullptr;
    SetInformationCall setInformation = nullptr;
    QueryInformationCall queryInformation = nullptr;
    StatusToErrorCall statusToError = nullptr;
};

template <typename Call>
Call Find(HMODULE ntdll, const char* name)
{
    return ntdll ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

const Calls& Nt()
{
    static const Calls calls = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        Calls found;
        found.createFile = Find<CreateFileCall>(ntdll, "NtCreateFile");
        found.queryDirectory = Find<QueryDirectoryCall>(ntdll, "NtQueryDirectoryFile");
        found.setInformation = Find<SetInformationCall>(ntdll, "NtSetInformationFile");
        found.queryInformation = Find<QueryInformationCall>(ntdll, "NtQueryInformationFile");
        found.statusToError = Find<StatusToErrorCall>(ntdll, "RtlNtStatusToDosError");
        return found;
    }();
    return calls;
}

DWORD ErrorOf(NTSTATUS status)
{
    return status >= 0 ? ERROR_SUCCESS : static_cast<DWORD>(Nt().statusToError(status));
}

UNICODE_STRING Counted(std::wstring_view text)
{
    UNICODE_STRING counted;
    counted.Buffer = const_cast<PWSTR>(text.data());
    counted.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    counted.MaximumLength = counted.Length;
    return counted;
}

} // namespace

bool RelativeOpensWork()
{
    const Calls& calls = Nt();
    return calls.createFile && calls.queryDirectory && calls.setInformation && calls.statusToError;
}

DWORD OpenIn(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
             ULONG options, HANDLE& opened)
{
    opened = nullptr;
    if (!RelativeOpensWork())
        return ERROR_CALL_NOT_IMPLEMENTED;
    // A name of more than 32767 characters, or one that holds a separator, is no component.
    if (name.size() > 32767 || name.find(L'\\') != std::wstring_view::npos)
        return ERROR_INVALID_NAME;
    UNICODE_STRING counted = Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE handle = nullptr;
    const NTSTATUS result =
        Nt().createFile(&handle, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                        share, disposition, options | kSynchronous, nullptr, 0);
    if (result < 0)
        return ErrorOf(result);
    opened = handle;
    return ERROR_SUCCESS;
}

std::optional<ListedName> LookIn(HANDLE folder, std::wstring_view name)
{
    // The name is a pattern to the query: one with a wildcard cannot be asked for.
    if (name.empty() || name.find_first_of(L"*?<>\"") != std::wstring_view::npos)
        return std::nullopt;
    // A pattern is taken by the first query of a handle only: a handle of the folder's own.
    HANDLE listing = nullptr;
    if (OpenIn(folder, std::wstring_view(), FILE_LIST_DIRECTORY,
               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kOpen, kFolder,
               listing) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<LONGLONG> buffer((sizeof(IdBothDirectoryRecord) + 2 * 32768 + 7) / 8);
    UNICODE_STRING pattern = Counted(name);
    IO_STATUS_BLOCK status;
    const NTSTATUS result = Nt().queryDirectory(listing, nullptr, nullptr, nullptr, &status, buffer.data(),
                                                static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)),
                                                kIdBothDirectoryInformation, TRUE, &pattern, TRUE);
    CloseHandle(listing);
    if (result < 0)
        return std::nullopt;
    const auto* record = reinterpret_cast<const IdBothDirectoryRecord*>(buffer.data());
    return ListedName{record->fileAttributes, static_cast<std::uint64_t>(record->fileId.QuadPart),
                      (record->fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? record->eaSize : 0};
}

std::optional<std::vector<ListedEntry>> ListIn(HANDLE folder)
{
    HANDLE listing = nullptr;
    if (OpenIn(folder, std::wstring_view(), FILE_LIST_DIRECTORY,
               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kOpen, kFolder,
               listing) != ERROR_SUCCESS)
        return std::nullopt;
    constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
    std::vector<LONGLONG> buffer(64 * 1024 / 8);
    std::vector<ListedEntry> entries;
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        IO_STATUS_BLOCK status;
        const NTSTATUS result = Nt().queryDirectory(listing, nullptr, nullptr, nullptr, &status,
                                                    buffer.data(), static_cast<ULONG>(buffer.size() * 8),
                                                    kIdBothDirectoryInformation, FALSE, nullptr, restart);
        if (result == kNoMoreFiles)
            break;
        if (result < 0) {
            CloseHandle(listing);
            SetLastError(ErrorOf(result));
            return std::nullopt;
        }
        ReadListing(reinterpret_cast<const unsigned char*>(buffer.data()), entries);
    }
    CloseHandle(listing);
    return entries;
}

void ReadListing(const unsigned char* bytes, std::vector<ListedEntry>& into)
{
    for (ULONG at = 0;;) {
        const auto* record = reinterpret_cast<const IdBothDirectoryRecord*>(bytes + at);
        const bool reparse = (record->fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        into.push_back({std::wstring(record->fileName, record->fileNameLength / sizeof(WCHAR)),
                        record->fileAttributes, static_cast<std::uint64_t>(record->endOfFile.QuadPart),
                        static_cast<std::uint64_t>(record->fileId.QuadPart), reparse ? record->eaSize : 0});
        if (record->nextEntryOffset == 0)
            break;
        at += record->nextEntryOffset;
    }
}

bool HandleIsLink(HANDLE handle, DWORD attributes)
{
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    struct {
        ULONG attributes;
        ULONG reparseTag;
    } tag{};
    IO_STATUS_BLOCK status;
    if (!Nt().queryInformation ||
        Nt().queryInformation(handle, &status, &tag, sizeof tag, kAttributeTagInformation) < 0)
        return true;
    return IsLink(tag.attributes, tag.reparseTag);
}

std::optional<std::uint64_t> IndexOf(HANDLE handle)
{
    if (!Nt().queryInformation)
        return std::nullopt;
    LARGE_INTEGER index;
    IO_STATUS_BLOCK status;
    if (Nt().queryInformation(handle, &status, &index, sizeof index, kInternalInformation) < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(index.QuadPart);
}

bool DeleteWhenClosed(HANDLE handle, bool remove)
{
    BOOLEAN disposition = remove ? TRUE : FALSE;
    IO_STATUS_BLOCK status;
    return Nt().setInformation(handle, &status, &disposition, sizeof disposition, kDispositionInformation) >= 0;
}

DWORD RenameByHandle(HANDLE handle, std::wstring_view path)
{
    // FILE_RENAME_INFORMATION: ReplaceIfExists, RootDirectory, FileNameLength, FileName.
    struct RenameRecord {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    constexpr ULONG kRenameInformation = 10;
    if (path.size() > 32767)
        return ERROR_FILENAME_EXCED_RANGE;
    std::vector<unsigned char> buffer(sizeof(RenameRecord) + path.size() * sizeof(WCHAR));
    auto* record = reinterpret_cast<RenameRecord*>(buffer.data());
    record->replaceIfExists = FALSE;
    record->rootDirectory = nullptr;
    record->fileNameLength = static_cast<ULONG>(path.size() * sizeof(WCHAR));
    std::copy(path.begin(), path.end(), record->fileName);
    IO_STATUS_BLOCK status;
    return ErrorOf(Nt().setInformation(handle, &status, record, static_cast<ULONG>(buffer.size()),
                                       kRenameInformation));
}

} // namespace qba::win32
