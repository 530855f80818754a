// The command line's platform part on Windows: names stay in the ANSI code page as the window
// uses them; Ctrl+C through the console's control handler.
#include "cli/Console.h"

#include <windows.h>

#include <atomic>

#include "extract/FreeSpaceCheck.h"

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

    bool Converts() const override { return false; }
};

std::atomic<bool> interrupted{false};

// Runs on a thread of its own. The first Ctrl+C asks the run to stop; a second one falls through
// to the default handler, which ends the process.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupted.exchange(true)) return FALSE;
    static const char note[] = "\nqba: stopping after the current file (Ctrl+C again to stop at once)\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), note, sizeof note - 1, &written, nullptr);
    return TRUE;
}

} // namespace

std::unique_ptr<NameCodec> MakeNameCodec(int, std::string&) { return std::make_unique<AnsiNameCodec>(); }

bool OffersCodePage() { return false; }

void InitConsole() {}

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool Interrupted() { return interrupted.load(); }

bool StderrIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string DisplayPath(const std::string& path) { return path; }

bool TerminalIsUtf8() { return false; }

std::optional<FreeSpace> DestinationFreeSpace(const std::string& destination, FileSystem& fileSystem,
                                              std::string& asked) {
    // The window's fields always hold full paths; a command line may give a relative one, whose
    // first three characters would name no root.
    asked = FreeSpaceRoot(fileSystem.ResolvePath(destination).value_or(destination));
    return fileSystem.QueryFreeSpace(asked);
}

} // namespace qba::cli
