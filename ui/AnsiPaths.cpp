#include "ui/AnsiPaths.h"

#include <vector>

#include "platform/win32/Utf16.h"

namespace qba::ui {

namespace {

std::optional<std::string> ExactAnsi(const std::wstring& text)
{
    return qba::win32::FromUtf16(text, qba::win32::kAnsiCodePage, qba::win32::Conversion::Exact);
}

template <typename Text>
Text Joined(const Text& folder, const Text& name)
{
    using Char = typename Text::value_type;
    if (folder.empty() || folder.back() == Char('\\'))
        return folder + name;
    return folder + Char('\\') + name;
}

} // namespace

std::wstring JoinedPath(const std::wstring& folder, const std::wstring& name)
{
    return Joined(folder, name);
}

std::string JoinedPath(const std::string& folder, const std::string& name)
{
    return Joined(folder, name);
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
