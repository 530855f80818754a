#include "platform/win32/Utf16.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <type_traits>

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

// The converted text in one call where it fits a guess of its size, first in a buffer on the stack
// so that a short result takes no more memory than its own; sized by a call of its own only when
// it does not fit. `convert` is the system's call with the output buffer and its size; it
// returns 0 when it fails (the size call is that with no buffer).
template <typename Out, typename Convert>
std::optional<Out> Converted(std::size_t guess, Convert convert)
{
    using Unit = typename Out::value_type;
    constexpr std::size_t kOnStack = 256;
    Unit local[kOnStack];
    Out heap;
    if (guess <= INT_MAX) {
        Unit* buffer = local;
        if (guess > kOnStack) {
            heap.assign(guess, Unit());
            buffer = heap.data();
        }
        const int done = convert(buffer, static_cast<int>(guess));
        if (done > 0 && buffer == local)
            return Out(buffer, static_cast<std::size_t>(done));
        if (done > 0) {
            heap.resize(static_cast<std::size_t>(done));
            return heap;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return std::nullopt;
    }
    const int size = convert(nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    Out out(static_cast<std::size_t>(size), Unit());
    if (convert(out.data(), size) != size)
        return std::nullopt;
    return out;
}

// The ANSI code page as a number: fixed for the process's life.
CodePage ActualCodePage(CodePage codePage)
{
    static const CodePage ansi = GetACP();
    return codePage == kAnsiCodePage ? ansi : codePage;
}

// Calls `put` with each code point of well-formed UTF-8 (no overlong form, no surrogate, nothing
// past U+10FFFF); false, midway, at the first byte that is not.
template <typename Put>
bool ForEachCodePoint(std::string_view text, Put put)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            put(byte);
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0, least = 0;
        if ((byte & 0xE0) == 0xC0)
            length = 2, code = byte & 0x1Fu, least = 0x80;
        else if ((byte & 0xF0) == 0xE0)
            length = 3, code = byte & 0x0Fu, least = 0x800;
        else if ((byte & 0xF8) == 0xF0)
            length = 4, code = byte & 0x07u, least = 0x10000;
        else
            return false;
        if (length > text.size() - i)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        put(code);
        i += length;
    }
    return true;
}

// Well-formed UTF-8 in UTF-16, decoded here: every version of the system converts it to these
// very units (they differ only in what they make of malformed input). Nothing when malformed.
std::optional<std::wstring> DecodedUtf8(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    const bool wellFormed = ForEachCodePoint(text, [&](std::uint32_t code) {
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (code >> 10));
            out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code);
        }
    });
    if (!wellFormed)
        return std::nullopt;
    return out;
}

// UTF-16 without a lone surrogate in UTF-8, encoded here, as the system encodes it; nothing
// when it holds a lone surrogate (which the versions of the system treat differently).
std::optional<std::string> EncodedUtf8(std::wstring_view text)
{
    std::size_t size = 0;
    for (const wchar_t unit : text)
        size += unit < 0x80 ? 1 : unit < 0x800 ? 2 : (unit >= 0xD800 && unit <= 0xDFFF) ? 2 : 3;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDFFF) {
            if (code >= 0xDC00 || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(text[++i]) - 0xDC00);
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

template <typename View>
bool IsAscii(View text)
{
    for (const auto unit : text)
        if (static_cast<std::make_unsigned_t<decltype(unit)>>(unit) >= 0x80)
            return false;
    return true;
}

// Whether the system converts every byte below 0x80 of the code page to the unit of the same
// value and back, exactly; asked once per code page. Then a text of such bytes converts as it
// is: none of them leads a double-byte character or combines with another. Not for the code
// pages that take no flags, where some of those bytes shift to another character set.
bool MapsAsciiAsItself(CodePage actual)
{
    if (TakesNoFlags(actual))
        return false;
    const auto ask = [actual] {
        for (int byte = 0; byte < 0x80; ++byte) {
            const char narrow = static_cast<char>(byte);
            wchar_t wide = 0;
            if (MultiByteToWideChar(actual, MB_ERR_INVALID_CHARS, &narrow, 1, &wide, 1) != 1 || wide != byte)
                return false;
            char back = 0;
            BOOL used = FALSE;
            if (WideCharToMultiByte(actual, WC_NO_BEST_FIT_CHARS, &wide, 1, &back, 1, nullptr, &used) != 1 ||
                used || back != narrow)
                return false;
        }
        return true;
    };
    // The few code pages of one process (the ANSI one, the stored names'), each slot its number
    // and answer once asked; when every slot is taken the question is asked again.
    static std::atomic<std::uint64_t> known[4];
    for (auto& slot : known) {
        std::uint64_t seen = slot.load(std::memory_order_acquire);
        if (seen == 0) {
            const bool answer = ask();
            const std::uint64_t mine =
                (std::uint64_t{actual} << 1) | (answer ? 1 : 0) | (std::uint64_t{1} << 40);
            if (slot.compare_exchange_strong(seen, mine, std::memory_order_acq_rel))
                return answer;
        }
        if (static_cast<CodePage>((seen >> 1) & 0xFFFFFFFFu) == actual)
            return (seen & 1) != 0;
    }
    return ask();
}

// The conversion where no call is needed: UTF-8 by hand where it is well formed, ASCII where the
// code page maps it as itself. Nothing when the system must be asked.
template <typename Out, typename View, typename ByHand>
std::optional<Out> Unasked(View text, CodePage actual, ByHand byHand)
{
    if (actual == kUtf8)
        return byHand(text);
    if (IsAscii(text) && MapsAsciiAsItself(actual))
        return Out(text.begin(), text.end());
    return std::nullopt;
}

} // namespace

bool IsWellFormedUtf8(std::string_view text)
{
    return ForEachCodePoint(text, [](std::uint32_t) {});
}

std::optional<std::wstring> ToUtf16(std::string_view text, CodePage codePage, Conversion conversion)
{
    if (text.empty())
        return std::wstring();
    if (auto unasked = Unasked<std::wstring>(text, ActualCodePage(codePage), DecodedUtf8))
        return unasked;
    const DWORD flags = conversion == Conversion::Exact && !TakesNoFlags(codePage) ? MB_ERR_INVALID_CHARS : 0;
    if (text.size() > INT_MAX)
        return conversion == Conversion::Exact ? std::nullopt : std::optional<std::wstring>(std::wstring());
    const int length = static_cast<int>(text.size());
    // No byte gives more than one UTF-16 unit in the code pages of names (a four-byte UTF-8 or
    // GB18030 sequence gives two).
    auto out = Converted<std::wstring>(text.size(), [&](wchar_t* buffer, int size) {
        return MultiByteToWideChar(codePage, flags, text.data(), length, buffer, size);
    });
    if (!out && conversion == Conversion::Lenient)
        return std::wstring();
    return out;
}

std::optional<std::string> FromUtf16(std::wstring_view text, CodePage codePage, Conversion conversion)
{
    if (text.empty())
        return std::string();
    const CodePage actual = ActualCodePage(codePage);
    if (auto unasked = Unasked<std::string>(text, actual, EncodedUtf8))
        return unasked;
    // The used-default flag and WC_NO_BEST_FIT_CHARS are for the ANSI code pages only: Windows
    // refuses both with UTF-8 (Wine does not), also when UTF-8 is the ANSI code page itself.
    const bool exact = conversion == Conversion::Exact && actual != kUtf8 && !TakesNoFlags(actual);
    const DWORD flags = exact ? WC_NO_BEST_FIT_CHARS : 0;
    if (text.size() > INT_MAX)
        return conversion == Conversion::Exact ? std::nullopt : std::optional<std::string>(std::string());
    const int length = static_cast<int>(text.size());
    BOOL defaulted = FALSE;
    // Three bytes a unit: UTF-8's most, and more than a double-byte code page needs.
    auto out = Converted<std::string>(3 * text.size(), [&](char* buffer, int size) {
        BOOL used = FALSE;
        const int bytes = WideCharToMultiByte(codePage, flags, text.data(), length, buffer, size, nullptr,
                                              exact ? &used : nullptr);
        if (bytes > 0 && used)
            defaulted = TRUE;
        return bytes;
    });
    if (defaulted)
        out.reset();
    if (!out && conversion == Conversion::Lenient)
        return std::string();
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

namespace {

// A code page number as GetLocaleInfo gives it, in decimal digits; 0 for none.
CodePage NumberOf(const std::optional<std::wstring>& text)
{
    if (!text || text->empty())
        return 0;
    CodePage number = 0;
    for (const wchar_t digit : *text) {
        if (digit == L'\0')
            break;
        if (digit < L'0' || digit > L'9' || number > 100000)
            return 0;
        number = number * 10 + static_cast<CodePage>(digit - L'0');
    }
    return number;
}

// The code page that programs that are not Unicode had on a system of this language before UTF-8
// could be the system's: the Windows code page of its script.
CodePage CodePageOfLanguage(unsigned short language)
{
    const unsigned primary = PRIMARYLANGID(language);
    const unsigned sub = SUBLANGID(language);
    switch (primary) {
    case LANG_JAPANESE:
        return 932;
    case LANG_CHINESE:
        return sub == SUBLANG_CHINESE_TRADITIONAL || sub == SUBLANG_CHINESE_HONGKONG || sub == SUBLANG_CHINESE_MACAU
                   ? 950
                   : 936;
    case LANG_KOREAN:
        return 949;
    case LANG_THAI:
        return 874;
    case LANG_VIETNAMESE:
        return 1258;
    case LANG_RUSSIAN:
    case LANG_UKRAINIAN:
    case LANG_BELARUSIAN:
    case LANG_BULGARIAN:
    case LANG_MACEDONIAN:
    case LANG_KAZAK:
    case LANG_KYRGYZ:
    case LANG_TATAR:
    case LANG_MONGOLIAN:
        return 1251;
    case LANG_SERBIAN: // shares its number with Croatian and Bosnian
        return sub == SUBLANG_SERBIAN_CYRILLIC ? 1251 : 1250;
    case LANG_POLISH:
    case LANG_CZECH:
    case LANG_SLOVAK:
    case LANG_HUNGARIAN:
    case LANG_SLOVENIAN:
    case LANG_ROMANIAN:
    case LANG_ALBANIAN:
        return 1250;
    case LANG_GREEK:
        return 1253;
    case LANG_TURKISH:
    case LANG_AZERI:
    case LANG_UZBEK:
        return 1254;
    case LANG_HEBREW:
        return 1255;
    case LANG_ARABIC:
    case LANG_FARSI:
    case LANG_URDU:
        return 1256;
    case LANG_ESTONIAN:
    case LANG_LATVIAN:
    case LANG_LITHUANIAN:
        return 1257;
    default:
        return 1252;
    }
}

// LOCALE_IUSEUTF8LEGACYACP (winnls.h of Windows 10 SDKs; not in every header set).
constexpr LCTYPE kUseUtf8LegacyAcp = 0x00000666;

} // namespace

ChosenCodePage ChooseLegacyAnsiCodePage(const LegacyCodePageAnswers& answers)
{
    if (answers.active != kUtf8)
        return {answers.active, "the system's code page"};
    // 0 to 3 name the system's own pages (CP_ACP, CP_OEMCP, ...), 65000 is UTF-7.
    const auto usable = [](CodePage page) { return page > 3 && page != kUtf8 && page != 65000; };
    if (const CodePage legacy = NumberOf(answers.utf8LegacyAcp); usable(legacy))
        return {legacy, "the legacy code page of the system's locale, as the system code page is UTF-8"};
    if (const CodePage legacy = NumberOf(answers.defaultAnsi); usable(legacy))
        return {legacy, "the code page of the system's locale, as the system code page is UTF-8"};
    return {CodePageOfLanguage(answers.systemLanguage),
            "the code page of the system's language, as the system code page is UTF-8"};
}

LegacyCodePageAnswers SystemLegacyCodePageAnswers()
{
    LegacyCodePageAnswers answers;
    answers.active = GetACP();
    if (answers.active != kUtf8)
        return answers;
    const auto asked = [](auto&& call) -> std::optional<std::wstring> {
        wchar_t number[16] = {};
        if (call(number, 16) <= 0)
            return std::nullopt;
        return std::wstring(number);
    };
    // GetLocaleInfoEx is Vista's and later: looked up, so that the exe still loads on XP. Only
    // Windows 10 and later know the legacy code page's own field; others fail the call.
    using LocaleInfoExCall = int(WINAPI*)(LPCWSTR, LCTYPE, LPWSTR, int);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto localeInfoEx = kernel ? reinterpret_cast<LocaleInfoExCall>(
                                           reinterpret_cast<void*>(GetProcAddress(kernel, "GetLocaleInfoEx")))
                                     : nullptr;
    if (localeInfoEx)
        answers.utf8LegacyAcp = asked([&](wchar_t* out, int size) {
            return localeInfoEx(L"!x-sys-default-locale", kUseUtf8LegacyAcp, out, size);
        });
    answers.defaultAnsi = asked([](wchar_t* out, int size) {
        return GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, out, size);
    });
    answers.systemLanguage = GetSystemDefaultLangID();
    return answers;
}

const ChosenCodePage& LegacyAnsiCodePageChoice()
{
    static const ChosenCodePage chosen = ChooseLegacyAnsiCodePage(SystemLegacyCodePageAnswers());
    return chosen;
}

CodePage LegacyAnsiCodePage()
{
    return LegacyAnsiCodePageChoice().codePage;
}

} // namespace qba::win32
