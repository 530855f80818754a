#include "platform/win32/DllSearchOrder.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace qba::win32 {

namespace {

// LOAD_LIBRARY_SEARCH_SYSTEM32, as the update that brings the call defines it.
constexpr DWORD kSearchSystem32 = 0x00000800;

using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
using SetDllDirectoryCall = BOOL(WINAPI*)(LPCWSTR);

template <typename Call>
Call Kernel32Call(const char* name)
{
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    return kernel32 ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)))
                    : nullptr;
}

} // namespace

void RestrictDllSearch()
{
    if (auto setDefault = Kernel32Call<SetDefaultDllDirectoriesCall>("SetDefaultDllDirectories"))
        if (setDefault(kSearchSystem32))
            return;
    if (auto setDirectory = Kernel32Call<SetDllDirectoryCall>("SetDllDirectoryW"))
        setDirectory(L"");
}

} // namespace qba::win32
