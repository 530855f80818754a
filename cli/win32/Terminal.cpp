#include "cli/Terminal.h"

#include "cli/StandardStreams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/win32/Console.h"
#include "platform/win32/Utf16.h"

namespace qba::cli {

namespace {

bool IsConsole(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// ENABLE_VIRTUAL_TERMINAL_PROCESSING, which the headers give only for Windows 10's version.
constexpr DWORD kVirtualTerminal = 0x0004;
constexpr char kEraseToEndOfLine[] = "\033[K";

bool WriteConsoleText(HANDLE console, const std::wstring& text)
{
    for (std::size_t done = 0; done < text.size();) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
        if (!WriteConsoleW(console, text.data() + done, piece, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

// Erases from the cursor to the end of its line with spaces, and puts the cursor back.
void EraseToEndOfLine(HANDLE console)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info))
        return;
    const SHORT width = info.dwSize.X;
    if (info.dwCursorPosition.X >= width)
        return;
    // One short of the last column: writing there would move the cursor to the next line.
    const std::wstring spaces(static_cast<std::size_t>(width - 1 - info.dwCursorPosition.X), L' ');
    WriteConsoleText(console, spaces);
    SetConsoleCursorPosition(console, info.dwCursorPosition);
}

// The console's mode before this program changed it (one console: standard output and error
// share it when both are the console), put back at exit.
HANDLE changedConsole = nullptr;
DWORD originalMode = 0;

bool TurnOnVirtualTerminal(HANDLE console, DWORD mode)
{
    if (!SetConsoleMode(console, mode | kVirtualTerminal))
        return false;
    if (!changedConsole) {
        changedConsole = console;
        originalMode = mode;
        std::atexit(RestoreConsoleMode);
    }
    return true;
}

bool WriteToConsole(HANDLE console, const std::string& text)
{
    DWORD mode = 0;
    GetConsoleMode(console, &mode);
    const bool virtualTerminal = (mode & kVirtualTerminal) != 0 || TurnOnVirtualTerminal(console, mode);
    if (virtualTerminal)
        return WriteConsoleText(console, win32::Utf8ToWide(text));
    bool ok = true;
    for (std::size_t start = 0;;) {
        const std::size_t erase = text.find(kEraseToEndOfLine, start);
        ok = WriteConsoleText(console,
                              win32::Utf8ToWide(std::string_view(text).substr(start, erase - start))) &&
             ok;
        if (erase == std::string::npos)
            return ok;
        EraseToEndOfLine(console);
        start = erase + sizeof kEraseToEndOfLine - 1;
    }
}

} // namespace

void RestoreConsoleMode()
{
    if (changedConsole)
        SetConsoleMode(changedConsole, originalMode);
}

bool StderrIsTerminal()
{
    return IsConsole(STD_ERROR_HANDLE);
}

bool StdoutIsTerminal()
{
    return IsConsole(STD_OUTPUT_HANDLE);
}

bool StdinIsTerminal()
{
    return IsConsole(STD_INPUT_HANDLE);
}

namespace {

// Whether the standard handle is a pipe; asked once per stream.
bool IsPipe(DWORD which)
{
    static const bool out = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE;
    static const bool err = GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_PIPE;
    return which == STD_OUTPUT_HANDLE ? out : err;
}

} // namespace

// Every text of the command line is UTF-8 here (cli/win32/NameCodec.cpp), so `utf8` says only
// which texts are messages and lines (not UTF-8 already) and which are JSON.
bool WriteStreamText(std::FILE* stream, const std::string& text, bool utf8)
{
    if (text.empty())
        return true;
    const DWORD which = stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    if (IsConsole(which)) {
        // What the C library holds must reach the console first.
        std::fflush(stream);
        return WriteToConsole(GetStdHandle(which), text);
    }
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size()) {
        // The C library buffers a pipe until its buffer is full (_IOLBF is _IOFBF to it): a
        // message or a line reaches a program reading the pipe as it is written, JSON in bulk.
        if (!utf8 && text.back() == '\n' && IsPipe(which) && std::fflush(stream) != 0) {
            if (stream == stdout)
                NoteStandardOutputFailure();
            return false;
        }
        return true;
    }
    if (stream == stdout)
        NoteStandardOutputFailure();
    return false;
}

void SetStdoutBinary()
{
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void SetStdinBinary()
{
    _setmode(_fileno(stdin), _O_BINARY);
}

} // namespace qba::cli
