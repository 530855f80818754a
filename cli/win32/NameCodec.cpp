// Stored names on Windows: they stay in the ANSI code page, as the window uses them.
#include "cli/NameCodec.h"

#include <windows.h>

namespace qba::cli {

namespace {

class AnsiNameCodec : public NameCodec {
public:
    std::optional<std::string> ToOutput(const std::string& stored) override { return stored; }

    std::optional<std::string> ToUtf8(const std::string& stored) override {
        if (stored.empty()) return stored;
        const int length = static_cast<int>(stored.size());
        const int wide = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, stored.data(), length, nullptr, 0);
        if (wide <= 0) return std::nullopt;
        std::wstring utf16(static_cast<std::size_t>(wide), L'\0');
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, stored.data(), length, utf16.data(), wide);
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0) return std::nullopt;
        std::string out(static_cast<std::size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, out.data(), bytes, nullptr, nullptr);
        return out;
    }

    // The ANSI calls spell a character that the code page lacks as "?", which no Windows name
    // holds: such a name has no form in the code page.
    std::optional<std::string> ToStored(const std::string& local) override {
        if (local.find('?') != std::string::npos) return std::nullopt;
        return local;
    }

    // Paths and system messages are in the ANSI code page, as the names are.
    std::optional<std::string> LocalToUtf8(const std::string& text) override { return ToUtf8(text); }

    bool Converts() const override { return false; }
};

} // namespace

std::unique_ptr<NameCodec> MakeNameCodec(int, std::string&) { return std::make_unique<AnsiNameCodec>(); }

bool OffersCodePage() { return false; }

void InitConsole() {}

bool TerminalIsUtf8() { return false; }

bool TerminalReadsC1Bytes() { return false; }

} // namespace qba::cli
