// What the Win32 file systems work out without asking the system, against the system's own answer:
// text conversions (UTF-8 by hand, ASCII where a code page maps it as itself, one call with a
// guessed size), the full form of a path that the system would give back unchanged, and the
// identity of a file made.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/FileSystem.h"
#include "platform/win32/NtFiles.h"
#include "platform/win32/Utf16.h"
#include "platform/win32/Win32FileSystem.h"
#include "tests/support/TempFolder.h"

namespace {

using qba::win32::Conversion;

// The conversions as the system makes them, sized by a call of their own.
std::optional<std::wstring> SystemToUtf16(const std::string& text, UINT codePage, DWORD flags)
{
    const int size =
        MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::optional<std::string> SystemFromUtf16(const std::wstring& text, UINT codePage, DWORD flags, bool exact)
{
    BOOL defaulted = FALSE;
    const int size = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr,
                                         0, nullptr, exact ? &defaulted : nullptr);
    if (size <= 0 || defaulted)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

bool CodePageKnown(UINT codePage)
{
    CPINFO info;
    return IsValidCodePage(codePage) && GetCPInfo(codePage, &info);
}

TEST(Win32Answers, TextConvertsAsTheSystemConvertsIt)
{
    const std::string longAscii(600, 'a');
    std::string longUtf8;
    for (int i = 0; i < 300; ++i)
        longUtf8 += "\xE8\xA1\xA8\xF0\x9F\x98\x80"; // U+8868, U+1F600
    const struct {
        UINT codePage;
        bool takesNoFlags;
        std::vector<std::string> texts;
    } cases[] = {
        {CP_UTF8,
         false,
         {"d1\\f1.bin", "caf\xC3\xA9", "\xF0\x9F\x98\x80", longUtf8, longAscii,
          // malformed: an overlong slash, an encoded surrogate, a cut sequence, a stray byte
          "a\xC0\xAF", "\xED\xA0\x80", "x\xE8\xA1", "\x80z", "\xF4\x90\x80\x80"}},
        {1252, false, {"d1\\f1.bin", "caf\xE9", longAscii}},
        {932, false, {"readme.txt", "\x95\x5C\\x", "a\x81", longAscii}},
        {54936, true, {"plain", "\x81\x30\x81\x30"}},
        {50220, true, {"plain", "\x1B$B0!\x1B(B"}}, // shifted: ASCII bytes that are no ASCII
    };
    for (const auto& c : cases) {
        if (!CodePageKnown(c.codePage))
            continue;
        const DWORD exactFlags = c.takesNoFlags ? 0 : MB_ERR_INVALID_CHARS;
        for (const std::string& text : c.texts) {
            const auto exact = SystemToUtf16(text, c.codePage, exactFlags);
            EXPECT_EQ(qba::win32::ToUtf16(text, c.codePage), exact)
                << c.codePage << " " << text.substr(0, 20);
            EXPECT_EQ(qba::win32::ToUtf16(text, c.codePage, Conversion::Lenient),
                      SystemToUtf16(text, c.codePage, 0).value_or(L""))
                << c.codePage << " " << text.substr(0, 20);
            if (!exact)
                continue;
            const bool checked = !c.takesNoFlags && c.codePage != CP_UTF8;
            EXPECT_EQ(qba::win32::FromUtf16(*exact, c.codePage),
                      SystemFromUtf16(*exact, c.codePage, checked ? WC_NO_BEST_FIT_CHARS : 0, checked))
                << c.codePage << " " << text.substr(0, 20);
        }
    }
    // Back from UTF-16 that no text above gives: lone surrogates, a unit that a double-byte page
    // lacks, one that takes GB18030 four bytes (more than the size guessed).
    const struct {
        UINT codePage;
        std::wstring text;
    } back[] = {
        {CP_UTF8, L"a\xD800"}, {CP_UTF8, L"\xDC00z"}, {CP_UTF8, std::wstring(400, L'\xD83D')},
        {932, L"\x00E9"},      {1252, L"\x0100"},     {54936, L"\x0080\x0080"},
    };
    for (const auto& c : back) {
        if (!CodePageKnown(c.codePage))
            continue;
        const bool checked = c.codePage == 932 || c.codePage == 1252;
        EXPECT_EQ(qba::win32::FromUtf16(c.text, c.codePage),
                  SystemFromUtf16(c.text, c.codePage, checked ? WC_NO_BEST_FIT_CHARS : 0, checked))
            << c.codePage;
        EXPECT_EQ(qba::win32::FromUtf16(c.text, c.codePage, Conversion::Lenient),
                  SystemFromUtf16(c.text, c.codePage, 0, false).value_or(""))
            << c.codePage;
    }
}

// Paths that ResolvePath may give back as they are and paths that the system changes, in both
// file systems: the answer is the system's either way.
// Stored names' default code page where the system's is UTF-8: the locale's legacy field where the
// system has it (Windows 10 and later), else the locale's ANSI code page, else the language's; never
// UTF-8, and never 1252 on a system whose language is not Western. Wine has no UTF-8 system code
// page: these are the answers that the choice rests on, made up.
TEST(Win32Answers, TheLegacyCodePageOfAUtf8System)
{
    using qba::win32::ChooseLegacyAnsiCodePage;
    using qba::win32::LegacyCodePageAnswers;
    const auto japanese = static_cast<unsigned short>(MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT));
    const struct {
        const char* what;
        LegacyCodePageAnswers answers;
        unsigned expected;
    } cases[] = {
        {"not UTF-8: the system's own", {1251, L"1252", L"1252", japanese}, 1251},
        {"the legacy field", {65001, L"932", L"65001", japanese}, 932},
        {"no legacy field (before Windows 10)", {65001, std::nullopt, L"1250", japanese}, 1250},
        {"both say UTF-8: the language's", {65001, L"65001", L"65001", japanese}, 932},
        {"nothing answers: Russian", {65001, std::nullopt, std::nullopt, MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT)}, 1251},
        {"Taiwan", {65001, std::nullopt, L"0", MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL)}, 950},
        {"China", {65001, std::nullopt, L"", MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)}, 936},
        {"Korea", {65001, std::nullopt, std::nullopt, MAKELANGID(LANG_KOREAN, SUBLANG_DEFAULT)}, 949},
        {"German: Western", {65001, std::nullopt, std::nullopt, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT)}, 1252},
        {"a field that is no number", {65001, L"9x", L"1253", japanese}, 1253},
    };
    for (const auto& c : cases) {
        const auto chosen = ChooseLegacyAnsiCodePage(c.answers);
        EXPECT_EQ(chosen.codePage, c.expected) << c.what;
        EXPECT_NE(std::string(chosen.source), "") << c.what;
    }
    // This system: Wine's code page is the locale's, never UTF-8 here.
    EXPECT_EQ(qba::win32::LegacyAnsiCodePage(), GetACP());
}

// Only name surrogates are links: symbolic links, junctions and mount points. Cloud files
// (OneDrive), deduplicated and compressed files and app execution aliases are what they stand
// for. Wine makes none of the others, so the tag is read from a made-up listing, as the folder's
// query gives it: the EaSize field of a reparse point holds its tag.
TEST(Win32Answers, OnlyNameSurrogatesAreLinks)
{
    using qba::win32::IdBothDirectoryRecord;
    const struct {
        const char* name;
        DWORD attributes;
        ULONG tag;
        bool link;
    } cases[] = {
        {"symlink", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, true},
        {"junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_MOUNT_POINT, true},
        {"wsl-symlink", FILE_ATTRIBUTE_REPARSE_POINT, 0xA000001D, true},
        {"onedrive-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_CLOUD, false},
        {"onedrive-file", FILE_ATTRIBUTE_REPARSE_POINT, 0x9000601A, false}, // IO_REPARSE_TAG_CLOUD_6
        {"dedup", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP, false},
        {"wof", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_WOF, false},
        {"alias", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_APPEXECLINK, false},
        {"no-tag", FILE_ATTRIBUTE_REPARSE_POINT, 0, true},      // unknown: as a link
        {"plain", FILE_ATTRIBUTE_ARCHIVE, 0xA000000C, false}, // no reparse point: EaSize is no tag
    };
    // One record per case, each at an 8-byte boundary, as the system lays them out.
    std::vector<LONGLONG> buffer(4096);
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto* record = reinterpret_cast<IdBothDirectoryRecord*>(bytes + at);
        const std::wstring name(cases[i].name, cases[i].name + std::strlen(cases[i].name));
        record->fileAttributes = cases[i].attributes;
        record->eaSize = cases[i].tag;
        record->fileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
        std::memcpy(record->fileName, name.data(), record->fileNameLength);
        const std::size_t size = (offsetof(IdBothDirectoryRecord, fileName) + record->fileNameLength + 7) / 8 * 8;
        record->nextEntryOffset = i + 1 < std::size(cases) ? static_cast<ULONG>(size) : 0;
        at += size;
    }
    std::vector<qba::win32::ListedEntry> entries;
    qba::win32::ReadListing(bytes, entries);
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(entries[i].name, std::wstring(cases[i].name, cases[i].name + std::strlen(cases[i].name)));
        EXPECT_EQ(qba::win32::IsLink(entries[i].attributes, entries[i].reparseTag), cases[i].link)
            << cases[i].name;
    }
}

TEST(Win32Answers, FullPathsAreWhatTheSystemMakesOfThem)
{
    const std::string deep(300, 'd');
    const std::vector<std::string> paths = {
        "C:\\games\\out\\__a.qba\\d1\\f1.bin",
        "C:\\a\\b.",
        "C:\\a\\b ",
        "C:\\a. \\b",
        "C:\\a\\...\\b",
        "C:\\a\\. .\\b",
        "C:\\a\\.\\b",
        "C:\\a\\..\\b",
        "C:\\a\\\\b",
        "C:\\a/b",
        "c:\\a\\b",
        "C:\\a:b",
        "C:\\a\\b\\",
        "C:\\a\\NUL",
        "C:\\a\\nul.txt",
        "C:\\a\\COM1\\b",
        "C:\\a\\Lpt9 .log",
        "C:\\a\\CONIN$",
        "C:\\a\\COM\xC2\xB9",
        "C:\\a\\caf\xC3\xA9",
        "C:\\a\\caf\xE9",
        "C:\\a\\\xED\xA0\x80",
        "C:\\a\\x\ty",
        "C:\\" + deep + "\\f",
    };
    const auto ansi = qba::MakePlatformFileSystem();
    const auto wide = qba::MakeUtf8FileSystem();
    for (const std::string& path : paths) {
        std::optional<std::string> fromAnsi;
        const DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
        std::vector<char> buffer(size + 1);
        const DWORD length = size > 0 ? GetFullPathNameA(path.c_str(), size + 1, buffer.data(), nullptr) : 0;
        if (length > 0 && length <= size)
            fromAnsi = std::string(buffer.data(), length);
        EXPECT_EQ(ansi->ResolvePath(path), fromAnsi) << path;

        const std::wstring given = qba::win32::Utf8ToWide(path);
        std::vector<wchar_t> wideBuffer(40000);
        const DWORD wideLength = GetFullPathNameW(given.c_str(), static_cast<DWORD>(wideBuffer.size()),
                                                  wideBuffer.data(), nullptr);
        const auto fromWide =
            wideLength > 0
                ? std::optional<std::string>(qba::win32::WideToUtf8({wideBuffer.data(), wideLength}))
                : std::nullopt;
        EXPECT_EQ(wide->ResolvePath(path), fromWide) << path;
    }
}

// The identity of a file made in an output tree comes from its folder's volume and one query of
// the file: it is the identity that the file has when opened again by its path.
TEST(Win32Answers, AFileMadeIsTheFileItsPathOpens)
{
    const qba::test::TempFolder temp{"qba-answers-"};
    const std::unique_ptr<qba::FileSystem> systems[] = {qba::MakePlatformFileSystem(),
                                                        qba::MakeUtf8FileSystem()};
    for (const auto& files : systems) {
        const std::string folder = temp / (files == systems[0] ? "ansi" : "wide") + "\\";
        auto tree = files->OpenOutputTree(folder, {});
        for (const std::string name : {"new.bin", "sub\\new.bin"}) {
            std::unique_ptr<qba::WritableFile> file;
            ASSERT_EQ(tree->Create(name, file), qba::CreateOutcome::Created) << name;
            const auto made = file->Identity();
            file.reset();
            const auto opened = files->OpenForReading(folder + name);
            ASSERT_TRUE(made && opened && opened->Identity()) << name;
            EXPECT_EQ(*made, *opened->Identity()) << name;
        }
    }
}

} // namespace
#endif
