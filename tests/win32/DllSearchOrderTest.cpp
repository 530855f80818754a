// The exes' narrowed DLL search, in a process of its own (the setting is the process's): a DLL by
// name in the current folder or beside the exe is found before and not after; the system's are.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/win32/DllSearchOrder.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

fs::path ExeFolder()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

bool Loads(const std::string& name)
{
    HMODULE module = LoadLibraryA(name.c_str());
    if (module == nullptr)
        return false;
    FreeLibrary(module);
    return true;
}

TEST(DllSearchOrder, PlantedDllsAreNoLongerFoundAndTheSystemsAre)
{
    const fs::path probe = ExeFolder() / "PlantedDll.dll";
    ASSERT_TRUE(fs::exists(probe));
    qba::test::TempFolder current{"qba-dll-"};
    ASSERT_TRUE(SetCurrentDirectoryA(current.Path().string().c_str()));
    const std::string id = std::to_string(GetCurrentProcessId());
    // Each name once before and once after: a module already loaded would be found by name.
    const std::string inCurrentBefore = "qba-current-before-" + id + ".dll";
    const std::string inCurrentAfter = "qba-current-after-" + id + ".dll";
    const std::string besideExe = "qba-beside-" + id + ".dll";
    for (const std::string& name : {inCurrentBefore, inCurrentAfter})
        fs::copy_file(probe, current.Path() / name);
    fs::copy_file(probe, ExeFolder() / besideExe);
    struct Remove {
        fs::path path;
        ~Remove()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove{ExeFolder() / besideExe};

    ASSERT_TRUE(Loads(inCurrentBefore)) << "the probe does not load at all";
    qba::win32::RestrictDllSearch();
    EXPECT_FALSE(Loads(inCurrentAfter)) << "a DLL in the current folder is still found";
    // The exe's own folder leaves the search only where SetDefaultDllDirectories exists.
    if (GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories"))
        EXPECT_FALSE(Loads(besideExe)) << "a DLL beside the exe is still found";
    EXPECT_TRUE(Loads("shell32.dll"));
    EXPECT_TRUE(Loads("comdlg32.dll"));
}

} // namespace
