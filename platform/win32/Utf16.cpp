#include "platform/win32/Utf16.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace qba::win32 {

namespace {

// The code pages whose conversions take no flags but 0 (MultiByteToWideChar's and
// WideCharToMultiByte's documentation); UTF-8 takes only the invalid-characters flag.
bool TakesNoFlags(CodePage codePage)
{
    switch (codePage) {
    case 42:
    case 50220:
    case 50221:
    case 50222:
    case 50225:
    case 50227:
    case 50229:
    case 52936:
    case 54936:
    case 65000:
        return true;
    default:
        return codePage >= 57002 && codePage <= 57011;
    }
}

} // namespace

std::optional<std::wstring> ToUtf16(std::string_view text, CodePage codePage, Conversion conversion)
{
    if (text.empty())
        return std::wstring();
    const DWORD flags = conversion == Conversion::Exact && !TakesNoFlags(codePage) ? MB_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(codePage, flags, text.data(), length, nullptr, 0);
    if (wide <= 0)
        return conversion == Conversion::Exact ? std::nullopt : std::optional<std::wstring>(std::wstring());
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(codePage, flags, text.data(), length, out.data(), wide);
    return out;
}

std::optional<std::string> FromUtf16(std::wstring_view text, CodePage codePage, Conversion conversion)
{
    if (text.empty())
        return std::string();
    // The used-default flag and WC_NO_BEST_FIT_CHARS are for the ANSI code pages only: Windows
    // refuses both with UTF-8 (Wine does not), also when UTF-8 is the ANSI code page itself.
    const CodePage actual = codePage == kAnsiCodePage ? GetACP() : codePage;
    const bool exact = conversion == Conversion::Exact && actual != kUtf8 && !TakesNoFlags(actual);
    const DWORD flags = exact ? WC_NO_BEST_FIT_CHARS : 0;
    BOOL defaulted = FALSE;
    BOOL* asked = exact ? &defaulted : nullptr;
    const int length = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, nullptr, asked);
    if (bytes <= 0 || defaulted)
        return conversion == Conversion::Exact ? std::nullopt : std::optional<std::string>(std::string());
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(codePage, flags, text.data(), length, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring Utf8ToWide(std::string_view text)
{
    return *ToUtf16(text, kUtf8, Conversion::Lenient);
}

std::string WideToUtf8(std::wstring_view text)
{
    return *FromUtf16(text, kUtf8, Conversion::Lenient);
}

std::string UpperCaseAsNtfs(const std::string& name)
{
    const auto wide = ToUtf16(name, kUtf8);
    if (!wide || wide->empty())
        return name;
    // LOCALE_INVARIANT (0x7F) is XP's and later; the mapping is the simple one, unit by unit.
    constexpr LCID kInvariant = 0x007F;
    std::wstring upper(wide->size(), L'\0');
    const int length = LCMapStringW(kInvariant, LCMAP_UPPERCASE, wide->data(), static_cast<int>(wide->size()),
                                    upper.data(), static_cast<int>(upper.size()));
    if (length != static_cast<int>(wide->size()))
        return name;
    return FromUtf16(upper, kUtf8).value_or(name);
}

CodePage LegacyAnsiCodePage()
{
    const UINT active = GetACP();
    if (active != CP_UTF8)
        return active;
    wchar_t number[8] = {};
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, number, 8) > 0) {
        CodePage legacy = 0;
        for (const wchar_t* digit = number; *digit >= L'0' && *digit <= L'9'; ++digit)
            legacy = legacy * 10 + static_cast<CodePage>(*digit - L'0');
        if (legacy != 0 && legacy != CP_UTF8)
            return static_cast<CodePage>(legacy);
    }
    return 1252;
}

} // namespace qba::win32
