// Stored names on POSIX: iconv from the archive's code page to the locale's encoding.
#include "cli/NameCodec.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <vector>

namespace qba::cli {

namespace {

// One iconv conversion, strict: any byte without a form in the target fails the whole name.
class Iconv {
public:
    Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv()
    {
        if (Valid())
            iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::optional<std::string> Convert(const std::string& text)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out(text.size() * 4 + 16, '\0');
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        char* to = out.data();
        std::size_t toLeft = out.size();
        while (inLeft > 0) {
            if (iconv(cd_, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1))
                continue;
            if (errno != E2BIG)
                return std::nullopt;
            const std::size_t used = out.size() - toLeft;
            out.resize(out.size() * 2);
            to = out.data() + used;
            toLeft = out.size() - used;
        }
        if (iconv(cd_, nullptr, nullptr, &to, &toLeft) == static_cast<std::size_t>(-1))
            return std::nullopt;
        out.resize(out.size() - toLeft);
        return out;
    }

private:
    iconv_t cd_;
};

// The locale's encoding; the plain C locale counts as UTF-8, since its ASCII would refuse every
// name with an accent.
std::string LocaleEncoding()
{
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
        std::strcmp(codeset, "ASCII") == 0)
        return "UTF-8";
    return codeset;
}

// The names under which iconv may know a Windows code page, most likely first: glibc knows most
// as CPnnn (the EBCDIC pages with three digits, CP037), some only as IBMnnn or WINDOWS-nnnn, and
// the ISO, KOI8, EUC, Mac and Unicode pages by their own names.
std::vector<std::string> IconvNames(int codePage)
{
    static const struct {
        int codePage;
        const char* name;
    } named[] = {
        {65001, "UTF-8"},       {65000, "UTF-7"},        {1200, "UTF-16LE"},     {1201, "UTF-16BE"},
        {12000, "UTF-32LE"},    {12001, "UTF-32BE"},     {20127, "ASCII"},       {20866, "KOI8-R"},
        {21866, "KOI8-U"},      {20932, "EUC-JP"},       {51932, "EUC-JP"},      {51949, "EUC-KR"},
        {51936, "EUC-CN"},      {20936, "GB2312"},       {54936, "GB18030"},     {50220, "ISO-2022-JP"},
        {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP"},  {50225, "ISO-2022-KR"}, {1361, "JOHAB"},
        {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"}, {10017, "MAC-UK"},      {10029, "MAC-CENTRALEUROPE"},
        {10079, "MAC-IS"},      {28591, "ISO-8859-1"},   {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
        {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},   {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
        {28598, "ISO-8859-8"},  {38598, "ISO-8859-8"},   {28599, "ISO-8859-9"},  {28600, "ISO-8859-10"},
        {28601, "ISO-8859-11"}, {28603, "ISO-8859-13"},  {28604, "ISO-8859-14"}, {28605, "ISO-8859-15"},
        {28606, "ISO-8859-16"}, {20269, "ISO_6937"},     {20924, "IBM1047"},
    };
    std::vector<std::string> names;
    for (const auto& entry : named)
        if (entry.codePage == codePage)
            names.push_back(entry.name);
    const std::string digits = std::to_string(codePage);
    names.push_back("CP" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits);
    names.push_back("CP" + digits);
    names.push_back("IBM" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits);
    names.push_back("WINDOWS-" + digits);
    // The EBCDIC pages 20273 to 20871 are IBM273 to IBM871 with 20000 added.
    if (codePage > 20000 && codePage < 21000)
        names.push_back("IBM" + std::to_string(codePage - 20000));
    return names;
}

class IconvNameCodec : public NameCodec {
public:
    explicit IconvNameCodec(const std::string& iconvName)
        : toOutput_(LocaleEncoding(), iconvName), toUtf8_("UTF-8", iconvName),
          toStored_(iconvName, LocaleEncoding())
    {
        if (!Valid())
            return;
        std::string ascii;
        for (char c = 1; c < 0x7F; ++c)
            ascii.push_back(c);
        asciiUnchanged_ = toOutput_.Convert(ascii) == ascii && toUtf8_.Convert(ascii) == ascii;
    }

    bool Valid() const { return toOutput_.Valid() && toUtf8_.Valid() && toStored_.Valid(); }

    // A NUL byte would cut the path short at the system call, so such a name has no form.
    std::optional<std::string> ToOutput(const std::string& stored) override
    {
        if (stored.find('\0') != std::string::npos)
            return std::nullopt;
        if (IsPlainAscii(stored))
            return stored;
        return toOutput_.Convert(stored);
    }
    std::optional<std::string> ToUtf8(const std::string& stored) override
    {
        if (IsPlainAscii(stored))
            return stored;
        return toUtf8_.Convert(stored);
    }
    std::optional<std::string> ToStored(const std::string& local) override
    {
        if (local.find('\0') != std::string::npos)
            return std::nullopt;
        if (IsPlainAscii(local))
            return local;
        return toStored_.Convert(local);
    }
    std::optional<std::string> LocalToUtf8(const std::string& text) override
    {
        bool ascii = true;
        for (char c : text)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii || !localToUtf8_.Valid())
            return text;
        return localToUtf8_.Convert(text);
    }
    bool Converts() const override { return true; }

private:
    // Most stored names are plain ASCII, which most code pages and locales share: such a name
    // needs no iconv call (a few percent of extracting 20,000 small files).
    bool IsPlainAscii(const std::string& text) const
    {
        if (!asciiUnchanged_)
            return false;
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x7F || c == '\0')
                return false;
        return true;
    }

    Iconv toOutput_;
    Iconv toUtf8_;
    Iconv toStored_;
    Iconv localToUtf8_{"UTF-8", LocaleEncoding()};
    bool asciiUnchanged_ = false; // false for EBCDIC code pages and the like
};

bool localeIsUtf8 = true;

} // namespace

std::unique_ptr<NameCodec> MakeNameCodec(int codePage, std::string& error)
{
    if (codePage > 0) {
        for (const auto& name : IconvNames(codePage)) {
            auto codec = std::make_unique<IconvNameCodec>(name);
            if (codec->Valid())
                return codec;
        }
    }
    error = "code page " + std::to_string(codePage) + " is not known to iconv under any of its names";
    return nullptr;
}

bool OffersCodePage()
{
    return true;
}

void InitConsole()
{
    std::setlocale(LC_ALL, "");
    localeIsUtf8 = LocaleEncoding() == "UTF-8";
}

bool TerminalIsUtf8()
{
    return localeIsUtf8;
}

bool TerminalReadsC1Bytes()
{
    return true;
}

int DefaultCodePage()
{
    return 1252;
}

std::string DefaultCodePageNote()
{
    return {};
}

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    return {argv, argv + argc};
}

void ExpandArchiveWildcards(std::vector<std::string>&) {}

bool SomeArchivePatternMatchedNothing()
{
    return false;
}

} // namespace qba::cli
