#include "cli/StandardInput.h"

#include <windows.h>

#include <vector>

#include "cli/Interrupt.h"
#include "cli/win32/Console.h"
#include "platform/win32/Win32FileSystem.h"

namespace qba::cli {

namespace {

// The copy of a pipe, deleted by the system when its last handle closes, however the program
// ends (a third Ctrl+C, a closed console, a kill): it is read through this same handle, as no
// other open of its name may be made.
HANDLE MakeCopy(std::string& error)
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"qba", 0, name) == 0) {
        error = "cannot make a temporary copy of standard input";
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE copy = CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (copy == INVALID_HANDLE_VALUE) {
        DeleteFileW(name); // GetTempFileNameW made it
        error = "cannot make a temporary copy of standard input";
    }
    return copy;
}

bool CopyInto(HANDLE copy, std::string& error)
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (Interrupted()) {
            error = "interrupted while reading standard input";
            return false;
        }
        DWORD got = 0;
        // A Ctrl+C while this waits for the pipe ends the program: the copy goes with it.
        EndAtOnceOnInterrupt(true);
        const BOOL read = ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
        const DWORD readError = GetLastError();
        EndAtOnceOnInterrupt(false);
        if (!read) {
            // A pipe whose writer has gone reports ERROR_BROKEN_PIPE: that is its end.
            if (readError == ERROR_BROKEN_PIPE || readError == ERROR_HANDLE_EOF)
                return true;
            error = "cannot read standard input";
            return false;
        }
        if (got == 0)
            return true;
        DWORD put = 0;
        if (!WriteFile(copy, buffer.data(), got, &put, nullptr) || put != got) {
            error = "no room for a temporary copy of standard input";
            return false;
        }
    }
}

} // namespace

StandardInputArchive::~StandardInputArchive()
{
    if (copy_ != nullptr)
        CloseHandle(copy_);
}

bool StandardInputArchive::IsRegularFile()
{
    return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_DISK;
}

// A file given with "<" is read through the handle inherited, from where its offset stands; a
// pipe is copied first.
bool StandardInputArchive::Prepare(FileSystem& fileSystem, std::string& path, std::string& error)
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE source = in;
    std::uint64_t start = 0;
    if (IsRegularFile()) {
        LARGE_INTEGER none{}, at{};
        if (SetFilePointerEx(in, none, &at, FILE_CURRENT) && at.QuadPart > 0)
            start = static_cast<std::uint64_t>(at.QuadPart);
    } else {
        copy_ = MakeCopy(error);
        if (copy_ == INVALID_HANDLE_VALUE) {
            copy_ = nullptr;
            return false;
        }
        if (!CopyInto(copy_, error))
            return false;
        source = copy_;
    }
    if (!ReadStandardInputThrough(fileSystem, source, start)) {
        error = "standard input cannot be read here";
        return false;
    }
    path = kStandardInputPath;
    return true;
}

} // namespace qba::cli
