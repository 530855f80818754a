#include "ui/AnsiPaths.h"

#include <vector>

#include "platform/win32/Utf16.h"

namespace qba::ui {

namespace {

std::optional<std::string> ExactAnsi(const std::wstring& text)
{
    return qba::win32::FromUtf16(text, qba::win32::kAnsiCodePage, qba::win32::Conversion::Exact);
}

std::wstring Joined(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty() || folder.back() == L'\\')
        return folder + name;
    return folder + L'\\' + name;
}

} // namespace

std::wstring JoinedPath(const std::wstring& folder, const std::wstring& name)
{
    return Joined(folder, name);
}

bool SystemLeadByte(unsigned char byte)
{
    return IsDBCSLeadByte(byte) != FALSE;
}

std::string JoinedPath(const std::string& folder, const std::string& name, bool (*leadByte)(unsigned char))
{
    // Walked by character from the start: the last byte may be the second half of a double-byte
    // character (0x95 0x5C, 0x83 0x5C in code page 932), which is no separator.
    bool endsWithSeparator = false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        const auto byte = static_cast<unsigned char>(folder[i]);
        endsWithSeparator = byte == '\\';
        if (byte >= 0x80 && leadByte(byte) && i + 1 < folder.size())
            ++i;
    }
    if (folder.empty() || endsWithSeparator)
        return folder + name;
    return folder + '\\' + name;
}

std::optional<std::wstring> SystemShortPath(const std::wstring& path)
{
    const DWORD needed = GetShortPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0)
        return std::nullopt;
    std::vector<wchar_t> buffer(needed, L'\0');
    const DWORD length = GetShortPathNameW(path.c_str(), buffer.data(), needed);
    if (length == 0 || length >= needed)
        return std::nullopt;
    return std::wstring(buffer.data(), length);
}

std::optional<std::string> AnsiFormOfPath(const std::wstring& path, const ShortPathLookup& shortPath)
{
    if (auto exact = ExactAnsi(path))
        return exact;
    const auto alias = shortPath(path);
    if (!alias)
        return std::nullopt;
    return ExactAnsi(*alias);
}

std::optional<std::string> AnsiFormOfName(const std::wstring& folder, const std::wstring& name,
                                          const ShortPathLookup& shortPath)
{
    if (auto exact = ExactAnsi(name))
        return exact;
    const auto alias = shortPath(Joined(folder, name));
    if (!alias)
        return std::nullopt;
    const std::size_t last = alias->find_last_of(L'\\');
    return ExactAnsi(last == std::wstring::npos ? *alias : alias->substr(last + 1));
}

std::wstring NameCannotBeUsedText(const std::wstring& path)
{
    return L"The name of \"" + path +
           L"\" cannot be used by this program: it has characters that the system's code page for "
           L"programs that are not Unicode lacks, and the drive keeps no short name for it.";
}

void ShowNameCannotBeUsed(HWND owner, const std::wstring& path)
{
    // The one box in UTF-16: an ANSI box would show the very neighbour that is refused.
    MessageBoxW(owner, NameCannotBeUsedText(path).c_str(), L"Error", MB_OK | MB_ICONERROR);
}

} // namespace qba::ui
