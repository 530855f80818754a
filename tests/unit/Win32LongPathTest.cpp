// The exact paths that qba.exe's wide calls are given: the \\?\ form turns off Windows' own
// handling of a path, so the program forms it after the same rules. Wine takes long paths
// without the prefix, so only these tests show that it is there.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "platform/win32/Win32FileSystem.h"

namespace {

std::wstring CurrentFolder()
{
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, buffer);
    std::wstring folder(buffer, length);
    if (folder.back() != L'\\')
        folder += L'\\';
    return folder;
}

TEST(Win32LongPath, FullPathsTakeThePrefixAfterWindowsOwnResolution)
{
    const std::wstring deep(300, L'd');
    const struct {
        std::wstring given;
        std::wstring formed;
    } cases[] = {
        {L"C:\\games\\a.qba", L"\\\\?\\C:\\games\\a.qba"},
        {L"C:/games/sub/a.qba", L"\\\\?\\C:\\games\\sub\\a.qba"},
        {L"C:\\games\\old\\..\\.\\a.qba", L"\\\\?\\C:\\games\\a.qba"}, // the user's own "." and ".."
        {L"C:\\games\\a.qba. .", L"\\\\?\\C:\\games\\a.qba"},           // as Windows drops them
        {L"\\\\server\\share\\a.qba", L"\\\\?\\UNC\\server\\share\\a.qba"},
        {L"//server/share/x/a.qba", L"\\\\?\\UNC\\server\\share\\x\\a.qba"},
        {L"C:\\" + deep + L"\\a.qba", L"\\\\?\\C:\\" + deep + L"\\a.qba"}, // past MAX_PATH
        {L"\\\\?\\C:\\odd. \\a.qba", L"\\\\?\\C:\\odd. \\a.qba"},          // prefixed already: as it is
        {L"\\\\.\\NUL", L"\\\\.\\NUL"},
        {L"NUL", L"\\\\.\\NUL"}, // a device stays one
        {L"sub\\a.qba", L"\\\\?\\" + CurrentFolder() + L"sub\\a.qba"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qba::LongPathOf(c.given), c.formed);
}

} // namespace
#endif
