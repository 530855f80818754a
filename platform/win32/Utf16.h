// Text between an 8-bit encoding (a code page, UTF-8 among them) and UTF-16, the form of the
// system's wide calls: the one place that converts, for the file system, the command line and
// the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qba::win32 {

// The code page of the 8-bit texts: a number of Windows' (CP_ACP is 0, CP_UTF8 is 65001).
using CodePage = unsigned int;
constexpr CodePage kAnsiCodePage = 0;
constexpr CodePage kUtf8 = 65001;

// Exact: nothing when a byte sequence has no character in the code page, or a character no form
// in it (never the default character or a best-fit neighbour in its place). Lenient: such text
// is converted as the system does by default, for texts that are only shown.
enum class Conversion { Exact, Lenient };

std::optional<std::wstring> ToUtf16(std::string_view text, CodePage codePage,
                                    Conversion conversion = Conversion::Exact);
std::optional<std::string> FromUtf16(std::wstring_view text, CodePage codePage,
                                     Conversion conversion = Conversion::Exact);

// Whether the text is well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
// Such a text converts to UTF-16 and back unchanged.
bool IsWellFormedUtf8(std::string_view text);

// UTF-8, the encoding of the command line's texts, and UTF-16; leniently.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// A UTF-8 name in capitals as NTFS compares names: each UTF-16 unit by its simple upper-case
// form (LCMapStringW with the invariant locale, on XP too; no "SS" for "ß"). As it is when it
// does not convert.
std::string UpperCaseAsNtfs(const std::string& name);

// The ANSI code page that stored names are read in by default: the system's, or, where that is
// UTF-8 (the "Beta: UTF-8" option of Windows 10 and 11), the legacy one that the system would
// have had (932 on a Japanese system, 1251 on a Russian one), never UTF-8 itself.
CodePage LegacyAnsiCodePage();

// The choice made, and in what words it is explained (for a -v line).
struct ChosenCodePage {
    CodePage codePage = 0;
    const char* source = "";
};
const ChosenCodePage& LegacyAnsiCodePageChoice();

// What the choice rests on: GetACP; where that is UTF-8, GetLocaleInfoEx's
// LOCALE_IUSEUTF8LEGACYACP for the system locale (Windows 10 and later; nothing where the system
// lacks the call or the field), GetLocaleInfoW's LOCALE_IDEFAULTANSICODEPAGE (which says 65001 on
// such a system) and the system's language, the last resort.
struct LegacyCodePageAnswers {
    CodePage active = 0;
    std::optional<std::wstring> utf8LegacyAcp;
    std::optional<std::wstring> defaultAnsi;
    unsigned short systemLanguage = 0;
};
LegacyCodePageAnswers SystemLegacyCodePageAnswers();
ChosenCodePage ChooseLegacyAnsiCodePage(const LegacyCodePageAnswers& answers);

} // namespace qba::win32
