// Stored names on Windows: converted from their code page (by default the ANSI code page, as the
// window reads them) to UTF-8, the encoding of every text of the command line here; its file
// system takes UTF-8 paths through the wide calls, and its output is UTF-16 on a console and UTF-8
// elsewhere. The arguments are read as UTF-16 and turned into UTF-8 too.
#include "cli/NameCodec.h"

#include "names/NamePattern.h"

#include "cli/Commands.h"
#include "cli/Output.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "names/NameRules.h"
#include "platform/win32/Utf16.h"

namespace qba::cli {

namespace {

using win32::FromUtf16;
using win32::ToUtf16;

std::optional<std::string> Convert(const std::string& text, UINT from, UINT to)
{
    const auto wide = ToUtf16(text, from);
    if (!wide)
        return std::nullopt;
    return FromUtf16(*wide, to);
}

class CodePageNameCodec : public NameCodec {
public:
    explicit CodePageNameCodec(UINT codePage) : codePage_(codePage) {}

    std::optional<std::string> ToOutput(const std::string& stored) override
    {
        return Convert(stored, codePage_, CP_UTF8);
    }
    std::optional<std::string> ToUtf8(const std::string& stored) override { return ToOutput(stored); }
    std::optional<std::string> ToStored(const std::string& local) override
    {
        return Convert(local, CP_UTF8, codePage_);
    }
    // Paths and system messages are UTF-8 already.
    std::optional<std::string> LocalToUtf8(const std::string& text) override
    {
        if (!ToUtf16(text, CP_UTF8))
            return std::nullopt;
        return text;
    }
    bool Converts() const override { return true; }

private:
    UINT codePage_;
};

} // namespace

std::unique_ptr<NameCodec> MakeNameCodec(int codePage, std::string& error)
{
    CPINFO info;
    if (codePage <= 0 || codePage == CP_UTF7 || !IsValidCodePage(static_cast<UINT>(codePage)) ||
        !GetCPInfo(static_cast<UINT>(codePage), &info)) {
        error = "code page " + std::to_string(codePage) + " is not known to this system";
        return nullptr;
    }
    return std::make_unique<CodePageNameCodec>(static_cast<UINT>(codePage));
}

bool OffersCodePage()
{
    return true;
}

int DefaultCodePage()
{
    return static_cast<int>(win32::LegacyAnsiCodePage());
}

std::string DefaultCodePageNote()
{
    if (GetACP() != CP_UTF8)
        return {};
    const win32::ChosenCodePage& chosen = win32::LegacyAnsiCodePageChoice();
    return "stored names are read in code page " + std::to_string(chosen.codePage) + ", " + chosen.source +
           " (--codepage N chooses another)";
}

void InitConsole() {}

bool TerminalIsUtf8()
{
    return true;
}

bool TerminalReadsC1Bytes()
{
    return false;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (!wide) {
        arguments.assign(argv, argv + argc);
        return arguments;
    }
    for (int i = 0; i < count; ++i)
        arguments.push_back(FromUtf16(wide[i], CP_UTF8, win32::Conversion::Lenient).value_or(std::string()));
    LocalFree(wide);
    return arguments;
}

namespace {

bool patternMatchedNothing = false;

} // namespace

bool SomeArchivePatternMatchedNothing()
{
    return patternMatchedNothing;
}

// cmd.exe passes "*.qba" as it is: the files it matches, in name order. A pattern that matches
// nothing is said and dropped, and fails the run.
void ExpandArchiveWildcards(std::vector<std::string>& archives)
{
    std::vector<std::string> expanded;
    for (const std::string& archive : archives) {
        const std::size_t nameStart =
            archive.find_last_of("\\/:") == std::string::npos ? 0 : archive.find_last_of("\\/:") + 1;
        if (archive.find_first_of("*?", nameStart) == std::string::npos || archive == "-") {
            expanded.push_back(archive);
            continue;
        }
        const auto pattern = ToUtf16(archive, CP_UTF8);
        std::vector<std::string> matches;
        WIN32_FIND_DATAW found;
        HANDLE search = pattern ? FindFirstFileW(pattern->c_str(), &found) : INVALID_HANDLE_VALUE;
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    continue;
                // The search matches 8.3 names too: "*.qba" finds "backup.qbak" by "BACKUP~1.QBA".
                const auto name = FromUtf16(found.cFileName, CP_UTF8);
                // A name that ends in a dot or a space is opened by its path as the name without
                // them ("b.qba." as "b.qba"): another file, or none.
                if (name && WithoutTrailingDotsAndSpaces(*name) == *name &&
                    PatternMatches(archive.substr(nameStart), *name, true))
                    matches.push_back(archive.substr(0, nameStart) + *name);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        if (matches.empty()) {
            WriteErr("qba: no file matches " + Quoted(archive) + "\n");
            patternMatchedNothing = true;
            continue;
        }
        std::sort(matches.begin(), matches.end());
        expanded.insert(expanded.end(), matches.begin(), matches.end());
    }
    archives = std::move(expanded);
}

} // namespace qba::cli
