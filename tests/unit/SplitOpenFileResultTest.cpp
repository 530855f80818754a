// The parse of the open-file dialog's result: every shape the dialog delivers, and buffers it
// never delivers, which must still be parsed without a read outside them.
#include <gtest/gtest.h>

#include <vector>

#include "pickers/SplitOpenFileResult.h"

namespace qba {
namespace {

// A zero-filled buffer of the dialog's size holding `content` (NUL bytes written as '\0').
std::vector<char> DialogBuffer(const std::string& content)
{
    std::vector<char> buffer(kOpenFileBufferSize, 0);
    std::copy(content.begin(), content.end(), buffer.begin());
    return buffer;
}

using namespace std::string_literals;

TEST(SplitOpenFileResult, ResultsOfTheDialog)
{
    const struct {
        std::string content;
        const char* folder;
        std::vector<std::string> names;
    } cases[] = {
        {"C:\\Games\\Data\\Config.qba\0"s, "C:\\Games\\Data\\", {"Config.qba"}},
        {"C:\\Games\\Data\0A.qba\0B.qba\0C.qba\0\0"s, "C:\\Games\\Data\\", {"A.qba", "B.qba", "C.qba"}},
        {"C:\\X.qba\0"s, "C:\\", {"X.qba"}},
        // A drive root: the join doubles its backslash, which is reduced again.
        {"C:\\\0X.qba\0Y.qba\0\0"s, "C:\\", {"X.qba", "Y.qba"}},
        {"C:\\d\0a\0b\0\0"s, "C:\\d\\", {"a", "b"}}, // names of one character
        // A network path keeps its leading double backslash.
        {"\\\\nas\\games\\a.qba\0"s, "\\\\nas\\games\\", {"a.qba"}},
        {"\\\\nas\\games\0a.qba\0b.qba\0\0"s, "\\\\nas\\games\\", {"a.qba", "b.qba"}},
        {"D:\\My Games\0first file.qba\0x.y.qba\0\0"s, "D:\\My Games\\", {"first file.qba", "x.y.qba"}},
    };
    for (const auto& c : cases) {
        auto buffer = DialogBuffer(c.content);
        const OpenFileSelection result = SplitOpenFileResult(buffer.data());
        EXPECT_EQ(result.folder, c.folder) << c.content;
        EXPECT_EQ(result.names, c.names) << c.content;
    }
}

// The lead bytes of code page 932 (Shift-JIS), as IsDBCSLeadByte gives them there.
bool ShiftJisLeadByte(unsigned char b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// In Shift-JIS 0x95 0x5C is one character, whose second byte is the code of "\".
TEST(SplitOpenFileResult, DoubleByteCharactersEndingIn5CAreNoBackslash)
{
    const struct {
        std::string content;
        const char* folder;
        std::vector<std::string> names;
    } cases[] = {
        {"C:\\Games\\\x95\\.qba\0"s, "C:\\Games\\", {"\x95\\.qba"}},
        {"C:\\\x95\\\\a.qba\0"s, "C:\\\x95\\\\", {"a.qba"}},
        // A multiple selection in a folder whose name ends in that character: the join's "\" is
        // the last one, and the folder keeps both of its last 0x5C bytes.
        {"C:\\\x95\\\0a.qba\0b.qba\0\0"s, "C:\\\x95\\\\", {"a.qba", "b.qba"}},
        {"C:\\\0\x95\\.qba\0b.qba\0\0"s, "C:\\", {"\x95\\.qba", "b.qba"}},
    };
    for (const auto& c : cases) {
        auto buffer = DialogBuffer(c.content);
        const OpenFileSelection result = SplitOpenFileResult(buffer.data(), buffer.size(), ShiftJisLeadByte);
        EXPECT_EQ(result.folder, c.folder) << c.content;
        EXPECT_EQ(result.names, c.names) << c.content;
    }
    // Without the lead-byte test the same bytes split as a single-byte page would.
    auto buffer = DialogBuffer("C:\\Games\\\x95\\.qba\0"s);
    EXPECT_EQ(SplitOpenFileResult(buffer.data()).folder, "C:\\Games\\\x95\\");
}

TEST(SplitOpenFileResult, SelectionThatFillsTheWholeBuffer)
{
    // The largest result the dialog can return: its final NUL is the buffer's last byte.
    std::string content = "C:\\F\0"s;
    std::vector<std::string> names;
    while (content.size() + 16 <= kOpenFileBufferSize) {
        std::string name = std::to_string(100000 + names.size());
        name += ".qbaa";
        names.push_back(name);
        content += names.back() + '\0';
    }
    const std::string last(kOpenFileBufferSize - content.size() - 2, 'z');
    names.push_back(last);
    content += last + '\0' + '\0';
    ASSERT_EQ(content.size(), kOpenFileBufferSize);
    auto buffer = DialogBuffer(content);
    const OpenFileSelection result = SplitOpenFileResult(buffer.data());
    EXPECT_EQ(result.folder, "C:\\F\\");
    EXPECT_EQ(result.names, names);
}

// Buffers exactly as large as their content, so that a read past the end is a read outside the
// allocation (the sanitized build reports it).
TEST(SplitOpenFileResult, BufferWithoutDoubleNulStaysInside)
{
    const struct {
        std::string content;
        const char* folder;
        std::vector<std::string> names;
    } cases[] = {
        // No NUL at all: the last text is cut off by the buffer's end and is not a name.
        {"C:\\Data\\a.qba"s, "C:\\Data\\", {}},
        // Single NULs only, the last byte not zero.
        {"C:\\d\0a\0b"s, "C:\\d\\", {"a"}},
        // Ends in one NUL: that NUL ends the result.
        {"C:\\d\0a\0b\0"s, "C:\\d\\", {"a", "b"}},
        {"x"s, "x", {}},
        {""s, "", {}},
    };
    for (const auto& c : cases) {
        std::vector<char> exact(c.content.begin(), c.content.end());
        const OpenFileSelection result = SplitOpenFileResult(exact.data(), exact.size());
        EXPECT_EQ(result.folder, c.folder) << c.content;
        EXPECT_EQ(result.names, c.names) << c.content;
    }
}

} // namespace
} // namespace qba
