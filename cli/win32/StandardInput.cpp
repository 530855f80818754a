#include "cli/StandardInput.h"

#include <windows.h>

#include <vector>

#include "cli/Interrupt.h"
#include "platform/win32/Utf16.h"

namespace qba::cli {

StandardInputArchive::~StandardInputArchive()
{
    if (!removeLater_.empty())
        DeleteFileW(win32::Utf8ToWide(removeLater_).c_str());
}

// Standard input is always copied here: a handle that was redirected from a file has no path
// that Windows XP can tell.
bool StandardInputArchive::IsRegularFile()
{
    return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_DISK;
}

bool StandardInputArchive::Prepare(FileSystem&, std::string& path, std::string& error)
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"qba", 0, name) == 0) {
        error = "cannot make a temporary copy of standard input";
        return false;
    }
    removeLater_ = win32::WideToUtf8(name);
    HANDLE out =
        CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        error = "cannot make a temporary copy of standard input";
        return false;
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        if (Interrupted()) {
            error = "interrupted while reading standard input";
            ok = false;
            break;
        }
        DWORD got = 0;
        if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            // A pipe whose writer has gone reports ERROR_BROKEN_PIPE: that is its end.
            if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF)
                break;
            error = "cannot read standard input";
            ok = false;
            break;
        }
        if (got == 0)
            break;
        DWORD put = 0;
        if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
            error = "no room for a temporary copy of standard input";
            ok = false;
            break;
        }
    }
    CloseHandle(out);
    if (ok)
        path = removeLater_;
    return ok;
}

} // namespace qba::cli
