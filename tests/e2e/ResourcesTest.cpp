// The executable file itself: a 32-bit GUI program that needs no DLL beyond Windows' own, with
// its icon group, logo bitmap, manifest and version block.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/e2e/E2eHarness.h"

using namespace e2e;

namespace {

#pragma pack(push, 2)
struct IconGroupEntry {
    BYTE width, height, colourCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInResource;
    WORD id;
};
struct IconGroupHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An exe mapped as an image but not run: its sections are where the headers say.
class MappedExe {
public:
    explicit MappedExe(const std::string& path)
        : image(LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES))
    {}
    ~MappedExe()
    {
        if (image)
            FreeLibrary(image);
    }
    MappedExe(const MappedExe&) = delete;
    MappedExe& operator=(const MappedExe&) = delete;

    std::string Resource(LPCSTR name, LPCSTR type) const
    {
        HRSRC found = image ? FindResourceA(image, name, type) : nullptr;
        if (!found)
            return {};
        const char* data = static_cast<const char*>(LockResource(LoadResource(image, found)));
        return std::string(data, SizeofResource(image, found));
    }

    HMODULE image;
};

class ExecutableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(exe.image, nullptr) << ProductPath(); }

    const BYTE* Base() const { return reinterpret_cast<const BYTE*>(exe.image); }
    const IMAGE_NT_HEADERS32* Headers() const
    {
        return reinterpret_cast<const IMAGE_NT_HEADERS32*>(
            Base() + reinterpret_cast<const IMAGE_DOS_HEADER*>(Base())->e_lfanew);
    }
    std::string Resource(LPCSTR name, LPCSTR type) const { return exe.Resource(name, type); }

    MappedExe exe{ProductPath()};
};

TEST_F(ExecutableTest, IsA32BitGuiProgramThatImportsOnlySystemLibraries)
{
    EXPECT_EQ(Headers()->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(Headers()->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_EQ(Headers()->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    const IMAGE_DATA_DIRECTORY& imports =
        Headers()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(imports.VirtualAddress, 0u);
    const std::vector<std::string> system = {"kernel32.dll", "user32.dll",  "gdi32.dll",   "comctl32.dll",
                                             "comdlg32.dll", "shell32.dll", "ole32.dll",   "msvcrt.dll",
                                             "advapi32.dll", "shlwapi.dll", "oleaut32.dll"};
    std::vector<std::string> names;
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Base() + imports.VirtualAddress);
         entry->Name; ++entry)
        names.push_back(Lower(reinterpret_cast<const char*>(Base() + entry->Name)));
    EXPECT_NE(std::find(names.begin(), names.end(), "comctl32.dll"), names.end());
    for (const std::string& name : names)
        EXPECT_NE(std::find(system.begin(), system.end(), name), system.end()) << "needs " << name;
}

TEST_F(ExecutableTest, IconGroupHoldsFourImagesAt16And32InBothDepths)
{
    const std::string group = Resource("APPICON", RT_GROUP_ICON);
    ASSERT_GE(group.size(), sizeof(IconGroupHeader));
    const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
    ASSERT_EQ(header->count, 4);
    ASSERT_GE(group.size(), sizeof(IconGroupHeader) + 4 * sizeof(IconGroupEntry));
    std::vector<std::pair<int, int>> images; // (size, bits per pixel)
    const auto* entries = reinterpret_cast<const IconGroupEntry*>(group.data() + sizeof(IconGroupHeader));
    for (int i = 0; i < header->count; ++i) {
        EXPECT_EQ(entries[i].width, entries[i].height);
        images.emplace_back(entries[i].width, entries[i].bitCount);
        // Each image is there and is a bitmap of the size and depth its entry says.
        const std::string image = Resource(MAKEINTRESOURCEA(entries[i].id), RT_ICON);
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        const auto* bitmap = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
        EXPECT_EQ(bitmap->biWidth, entries[i].width);
        EXPECT_EQ(bitmap->biHeight, 2 * entries[i].height) << "colour bits and mask";
        EXPECT_EQ(bitmap->biBitCount, entries[i].bitCount);
    }
    std::sort(images.begin(), images.end());
    EXPECT_EQ(images, (std::vector<std::pair<int, int>>{{16, 4}, {16, 8}, {32, 4}, {32, 8}}));
}

TEST_F(ExecutableTest, LogoIsA72By26BitmapWithAPaletteOf256)
{
    const std::string logo = Resource("PWRLOGO", RT_BITMAP);
    ASSERT_GE(logo.size(), sizeof(BITMAPINFOHEADER));
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(logo.data());
    EXPECT_EQ(header->biWidth, 72);
    EXPECT_EQ(header->biHeight, 26);
    EXPECT_EQ(header->biBitCount, 8);
    EXPECT_TRUE(header->biClrUsed == 0 || header->biClrUsed == 256);
    EXPECT_EQ(logo.size(), sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD) + 72 * 26);
}

TEST_F(ExecutableTest, ManifestAsksForCommonControlsSixForX86)
{
    const std::string manifest = Resource(MAKEINTRESOURCEA(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    const std::size_t dependency = manifest.find("name=\"Microsoft.Windows.Common-Controls\"");
    ASSERT_NE(dependency, std::string::npos);
    const std::string identity = manifest.substr(
        manifest.rfind('<', dependency), manifest.find("/>", dependency) - manifest.rfind('<', dependency));
    EXPECT_NE(identity.find("version=\"6.0.0.0\""), std::string::npos) << identity;
    EXPECT_NE(identity.find("processorArchitecture=\"x86\""), std::string::npos) << identity;
}

// Both exes run with the user's own rights (no VirtualStore redirection of their writes) and say
// which systems they were made for. Only the window asks for GDI scaling, and neither claims DPI
// awareness: the window's layout is fixed in pixels.
TEST(Manifest, AsksForTheUsersRightsAndNamesVistaToElevenAsSupported)
{
    const std::vector<std::string> supported = {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"};
    for (const auto& [path, window] : {std::pair{ProductPath(), true}, std::pair{CliPath(), false}}) {
        SCOPED_TRACE(path);
        MappedExe exe(path);
        ASSERT_NE(exe.image, nullptr);
        const std::string manifest = exe.Resource(MAKEINTRESOURCEA(1), RT_MANIFEST);
        ASSERT_FALSE(manifest.empty());
        const std::size_t trust = manifest.find("<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">");
        const std::size_t level =
            manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>");
        EXPECT_NE(trust, std::string::npos);
        EXPECT_NE(level, std::string::npos);
        EXPECT_LT(trust, level);
        const std::size_t compatibility =
            manifest.find("<compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">");
        ASSERT_NE(compatibility, std::string::npos);
        for (const std::string& id : supported)
            EXPECT_NE(manifest.find("<supportedOS Id=\"" + id + "\"/>", compatibility), std::string::npos)
                << id;
        const std::string gdiScaling =
            "<gdiScaling xmlns=\"http://schemas.microsoft.com/SMI/2017/WindowsSettings\">true</gdiScaling>";
        EXPECT_EQ(manifest.find(gdiScaling) != std::string::npos, window);
        EXPECT_EQ(Lower(manifest).find("dpiaware"), std::string::npos);
    }
}

// The file's version block; empty when it has none.
std::vector<char> VersionBlockOf(const std::string& path)
{
    DWORD ignored = 0;
    std::vector<char> block(GetFileVersionInfoSizeA(path.c_str(), &ignored));
    if (!block.empty() &&
        !GetFileVersionInfoA(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()))
        block.clear();
    return block;
}

TEST(VersionBlock, CommandLineHasOneOfItsOwn)
{
    std::vector<char> block = VersionBlockOf(CliPath());
    ASSERT_FALSE(block.empty()) << CliPath();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    char* name = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                               reinterpret_cast<void**>(&name), &length));
    EXPECT_STREQ(name, "qba.exe");
}

TEST(VersionBlock, SaysVersionOneUsEnglishAndTheDescription)
{
    std::vector<char> block = VersionBlockOf(ProductPath());
    ASSERT_FALSE(block.empty());

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1252);

    const auto text = [&](const char* name) {
        char* value = nullptr;
        UINT valueLength = 0;
        const std::string key = std::string("\\StringFileInfo\\040904E4\\") + name;
        if (!VerQueryValueA(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &valueLength))
            return std::string("(none)");
        return std::string(value);
    };
    EXPECT_EQ(text("FileDescription"), "Torvane QBA Archives Extractor");
    EXPECT_EQ(text("ProductVersion"), "1.0");
    EXPECT_EQ(text("FileVersion"), "1.0.0.0");
}

} // namespace
