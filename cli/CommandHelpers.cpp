#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <vector>

#include "cli/Commands.h"
#include "cli/NameCodec.h"
#include "cli/Output.h"
#include "names/NameRules.h"
#include "platform/Sha256Digest.h"

namespace qba::cli {

std::string Quoted(const std::string& path)
{
    std::string quoted(1, '\'');
    quoted += Printable(path);
    quoted += '\'';
    return quoted;
}

std::string ShellWord(const std::string& word)
{
    const std::string shown = Printable(word);
#ifdef _WIN32
    const char* const special = " \t&|<>^()%!,;=\"";
    if (!shown.empty() && shown.find_first_of(special) == std::string::npos)
        return shown;
    return "\"" + shown + "\"";
#else
    const bool plain = !shown.empty() && std::all_of(shown.begin(), shown.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("_./:=@%+,-").find(c) != std::string_view::npos ||
               static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain)
        return shown;
    std::string quoted = "'";
    for (char c : shown)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}

void ReportError(const std::string& path, const std::string& reason)
{
    WriteErr("qba: " + Quoted(path) + ": " + reason + "\n");
}

void ReportWarning(const std::string& text)
{
    WriteErr("qba: warning: " + text + "\n");
}

namespace {

void AppendEscaped(std::string& out, unsigned char c)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
}

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there starts none.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

// The code point of the valid sequence of `length` bytes at `at`.
std::uint32_t CodePoint(const std::string& text, std::size_t at, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 1)
        return byte(0);
    std::uint32_t value = byte(0) & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (byte(i) & 0x3F);
    return value;
}

// DEL, the C1 controls, the bidirectional marks, embeddings, overrides and isolates, and the line
// and paragraph separators. The joiners and the other format characters that real names hold are
// shown as they are.
bool IsHiddenControl(std::uint32_t codePoint)
{
    return (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x061C || codePoint == 0x200E ||
           codePoint == 0x200F || (codePoint >= 0x2028 && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void AppendCodePoint(std::string& out, std::uint32_t codePoint)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(codePoint));
    out += escaped;
}

} // namespace

std::string Printable(const std::string& text)
{
    const bool utf8 = TerminalIsUtf8();
    const bool c1Bytes = !utf8 && TerminalReadsC1Bytes();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8 ? Utf8SequenceLength(text, i) : 1;
        if (c < 0x20 || c == 0x7F || length == 0 || (c1Bytes && c >= 0x80 && c <= 0x9F)) {
            AppendEscaped(out, c);
            ++i;
        } else if (length > 1 && IsHiddenControl(CodePoint(text, i, length))) {
            AppendCodePoint(out, CodePoint(text, i, length));
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

bool IsValidUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string JsonString(const std::string& utf8)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t length = std::max<std::size_t>(Utf8SequenceLength(utf8, i), 1);
        const std::uint32_t codePoint = CodePoint(utf8, i, length);
        if (codePoint == '"' || codePoint == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(codePoint));
        } else if (codePoint < 0x20 || IsHiddenControl(codePoint)) {
            AppendCodePoint(out, codePoint);
        } else {
            out.append(utf8, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string ShownName(const std::string& stored, NameCodec& codec)
{
    if (auto converted = codec.ToOutput(stored))
        return Printable(*converted);
    std::string out;
    for (unsigned char c : stored) {
        if (c < 0x20 || c >= 0x7F)
            AppendEscaped(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string SelectionName(const std::string& stored, NameCodec& codec)
{
    if (auto converted = codec.ToOutput(stored))
        return *converted;
    return stored;
}

namespace {

std::string standardInputPath;

} // namespace

void SetStandardInputPath(const std::string& path)
{
    standardInputPath = path;
}

std::string PathToOpen(const std::string& archive)
{
    return archive == "-" ? standardInputPath : archive;
}

std::optional<std::string> ReadArchiveTables(ArchiveReader& reader, const std::string& archive,
                                             FileSystem& fileSystem)
{
    if (!reader.Open(PathToOpen(archive))) {
        if (!reader.OpenProblem().empty())
            return reader.OpenProblem();
        const std::string why = fileSystem.LastErrorText();
        return why.empty() ? std::string(kCannotOpen) : std::string(kCannotOpen) + ": " + why;
    }
    if (reader.ReadHeader() && reader.ReadNames() && reader.ReadEntryTable())
        return std::nullopt;
    return RefusalText(*reader.Refusal());
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The text when it is valid UTF-8 (JSON takes nothing else), else nothing.
std::optional<std::string> ValidUtf8(std::optional<std::string> text)
{
    if (text && !IsValidUtf8(*text))
        text.reset();
    return text;
}

// A text as a JSON member: the string when it converts to UTF-8, else null with its bytes in
// hex beside it, so that a script still has it exactly.
std::string JsonText(const char* key, const std::string& bytes, const std::optional<std::string>& utf8)
{
    std::string member = JsonString(key);
    if (utf8)
        return member.append(": ").append(JsonString(*utf8));
    return member.append(": null, ")
        .append(JsonString(std::string(key) + "Hex"))
        .append(": \"")
        .append(Hex(bytes))
        .append("\"");
}

std::string Size(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string Count(std::uint64_t number)
{
    const std::string digits = std::to_string(number);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

void ReportAmplification(const std::string& archive, std::uint64_t bytes, std::uint64_t archiveSize,
                         const char* verb)
{
    // Four times the archive, and enough to notice: many small entries take more room than
    // bytes, which is no sign of shared data.
    constexpr std::uint64_t kFarAbove = 4;
    constexpr std::uint64_t kNoticeable = std::uint64_t{64} << 20;
    if (bytes > kFarAbove * archiveSize && bytes > kNoticeable)
        ReportError(archive, std::string("entries share data or lie past the end of the archive: ") + Size(bytes) +
                                 " to " + verb + " from " + Size(archiveSize));
}

bool ReportEntriesNamedAsArchives(const std::vector<std::string>& archives, const char* command,
                                  NameCodec& codec, FileSystem& fileSystem)
{
    bool found = false;
    for (std::size_t i = 1; i < archives.size(); ++i) {
        const std::string& given = archives[i];
        if (given == "-" || fileSystem.LookUpEntry(PathToOpen(given)))
            continue;
        for (std::size_t k = 0; k < i; ++k) {
            ArchiveReader reader(fileSystem);
            if (archives[k] == given || ReadArchiveTables(reader, archives[k], fileSystem))
                continue;
            const bool matches =
                std::any_of(reader.Records().begin(), reader.Records().end(), [&](const auto& record) {
                    const std::string* name = reader.NameOf(record);
                    return name && PatternMatches(given, SelectionName(*name, codec), codec.Converts());
                });
            if (!matches)
                continue;
            ReportError(given, std::string("no such file; it names an entry of ") + Quoted(archives[k]) +
                                   ", and every name after the command is an archive: `qba " + command + " " +
                                   ShellWord(archives[k]) + " --include " + ShellWord(given) +
                                   "` selects it");
            found = true;
            break;
        }
    }
    return found;
}

bool ReportUnmatched(const NameFilter& filter)
{
    const auto unmatched = filter.Unmatched();
    for (const auto& pattern : unmatched)
        WriteErr("qba: no entry matches " + Quoted(pattern) + "\n");
    return !unmatched.empty();
}

} // namespace qba::cli
