// Stored names on POSIX: iconv from the archive's code page to the locale's encoding.
#include "cli/NameCodec.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace qba::cli {

namespace {

// One iconv conversion, strict: any byte without a form in the target fails the whole name.
class Iconv {
public:
    Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv() {
        if (Valid()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::optional<std::string> Convert(const std::string& text) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out(text.size() * 4 + 16, '\0');
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        char* to = out.data();
        std::size_t toLeft = out.size();
        while (inLeft > 0) {
            if (iconv(cd_, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1)) continue;
            if (errno != E2BIG) return std::nullopt;
            const std::size_t used = out.size() - toLeft;
            out.resize(out.size() * 2);
            to = out.data() + used;
            toLeft = out.size() - used;
        }
        if (iconv(cd_, nullptr, nullptr, &to, &toLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
        out.resize(out.size() - toLeft);
        return out;
    }

private:
    iconv_t cd_;
};

// The locale's encoding; the plain C locale counts as UTF-8, since its ASCII would refuse every
// name with an accent.
std::string LocaleEncoding() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
        std::strcmp(codeset, "ASCII") == 0)
        return "UTF-8";
    return codeset;
}

// iconv names the EBCDIC pages with three digits (CP037).
std::string IconvName(int codePage) {
    if (codePage == 65001) return "UTF-8";
    const std::string digits = std::to_string(codePage);
    return "CP" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

class IconvNameCodec : public NameCodec {
public:
    explicit IconvNameCodec(int codePage)
        : toOutput_(LocaleEncoding(), IconvName(codePage)), toUtf8_("UTF-8", IconvName(codePage)),
          toStored_(IconvName(codePage), LocaleEncoding()) {
        if (!Valid()) return;
        std::string ascii;
        for (char c = 1; c < 0x7F; ++c) ascii.push_back(c);
        asciiUnchanged_ = toOutput_.Convert(ascii) == ascii && toUtf8_.Convert(ascii) == ascii;
    }

    bool Valid() const { return toOutput_.Valid() && toUtf8_.Valid() && toStored_.Valid(); }

    // A NUL byte would cut the path short at the system call, so such a name has no form.
    std::optional<std::string> ToOutput(const std::string& stored) override {
        if (stored.find('\0') != std::string::npos) return std::nullopt;
        if (IsPlainAscii(stored)) return stored;
        return toOutput_.Convert(stored);
    }
    std::optional<std::string> ToUtf8(const std::string& stored) override {
        if (IsPlainAscii(stored)) return stored;
        return toUtf8_.Convert(stored);
    }
    std::optional<std::string> ToStored(const std::string& local) override {
        if (local.find('\0') != std::string::npos) return std::nullopt;
        if (IsPlainAscii(local)) return local;
        return toStored_.Convert(local);
    }
    bool Converts() const override { return true; }

private:
    // Most stored names are plain ASCII, which most code pages and locales share: such a name
    // needs no iconv call (a few percent of extracting 20,000 small files).
    bool IsPlainAscii(const std::string& text) const {
        if (!asciiUnchanged_) return false;
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x7F || c == '\0') return false;
        return true;
    }

    Iconv toOutput_;
    Iconv toUtf8_;
    Iconv toStored_;
    bool asciiUnchanged_ = false; // false for EBCDIC code pages and the like
};

bool localeIsUtf8 = true;

} // namespace

std::unique_ptr<NameCodec> MakeNameCodec(int codePage, std::string& error) {
    auto codec = std::make_unique<IconvNameCodec>(codePage);
    if (!codec->Valid()) {
        error = "code page " + std::to_string(codePage) + " is not known to iconv";
        return nullptr;
    }
    return codec;
}

bool OffersCodePage() { return true; }

void InitConsole() {
    std::setlocale(LC_ALL, "");
    localeIsUtf8 = LocaleEncoding() == "UTF-8";
}

bool TerminalIsUtf8() { return localeIsUtf8; }

bool TerminalReadsC1Bytes() { return true; }

} // namespace qba::cli
