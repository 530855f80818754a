// Stored names as the command line writes and shows them, and the encoding its output is read
// in. One implementation for POSIX (cli/posix) and one for Windows (cli/win32).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qba::cli {

// Stored names are 8-bit text in a Windows code page. They are converted for the files written
// and for display: on POSIX to the locale's encoding, on Windows to UTF-8, which qba.exe hands to
// the wide calls (the window alone uses them unchanged, through the ANSI calls).
class NameCodec {
public:
    virtual ~NameCodec() = default;
    // The name as it is written to disk and shown; nothing when it has no form there.
    virtual std::optional<std::string> ToOutput(const std::string& stored) = 0;
    // The name in UTF-8, for JSON; nothing when it cannot be converted.
    virtual std::optional<std::string> ToUtf8(const std::string& stored) = 0;
    // A name of this system (a file found on disk) as it is stored, in the code page: the reverse
    // of ToOutput; nothing when it has no form there.
    virtual std::optional<std::string> ToStored(const std::string& local) = 0;
    // A text of this system (a path from the command line, a system message) in UTF-8, for
    // JSON; nothing when it cannot be converted.
    virtual std::optional<std::string> LocalToUtf8(const std::string& text) = 0;
    // Whether ToOutput can ever change a name (it does not on Windows).
    virtual bool Converts() const = 0;
};

// The codec for a Windows code page number; null with `error` set when the code page is unknown.
std::unique_ptr<NameCodec> MakeNameCodec(int codePage, std::string& error);

// Whether --codepage means anything on this platform.
bool OffersCodePage();

// Sets up the locale for the codec and the console for our output.
void InitConsole();

// Whether output is read as UTF-8 (a UTF-8 locale on POSIX; always on Windows, where the
// command line's texts are UTF-8 and a console is written in UTF-16).
bool TerminalIsUtf8();

// The code page that --codepage takes by default: 1252 on POSIX, the ANSI code page on Windows
// (as the window reads names).
int DefaultCodePage();

// Why DefaultCodePage is what it is, where that is not plain (Windows whose system code page is
// UTF-8: which legacy page was taken, and from what); empty elsewhere. Said by -v.
std::string DefaultCodePageNote();

// The program's arguments in the encoding of its texts: argv on POSIX; on Windows the UTF-16
// command line in UTF-8, so that any file name can be given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Archive arguments with "*" or "?" in their file name part, replaced by the files they match (on
// Windows, whose shell does not expand them; on POSIX the shell has).
void ExpandArchiveWildcards(std::vector<std::string>& archives);

// Whether ExpandArchiveWildcards met a pattern that matched no file (it said so): the run fails.
bool SomeArchivePatternMatchedNothing();

// Whether the single bytes 0x80 to 0x9F are control characters where output is read in bytes
// (the ISO 8859 locales on POSIX; on Windows they are letters of the ANSI code page).
bool TerminalReadsC1Bytes();

} // namespace qba::cli
