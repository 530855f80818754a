// Not a test: one run of the window program as the end-to-end tests drive it, for
// bench/win32-calls.sh, which counts the program's calls under Wine's relay log. The archive is
// picked in the open-file dialog, Extract pressed, the box that ends the run answered, the window
// closed. Only the program is logged: its environment's WINEDEBUG is QBA_PROGRAM_WINEDEBUG's value.
//   WindowRun.exe PROGRAM.exe FOLDER\ ARCHIVE-NAME
// Prints the text of the box that ended the run; exits 1 when a step did not happen in time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/E2eHarness.h"
#include "tests/e2e/UserActions.h"

using namespace e2e;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: WindowRun.exe PROGRAM.exe FOLDER\\ ARCHIVE-NAME\n");
        return 2;
    }
    const char* logged = std::getenv("QBA_PROGRAM_WINEDEBUG");
    SetEnvironmentVariableA("WINEDEBUG", logged ? logged : "-all");
    // Every step is slow under the relay log.
    const Milliseconds slow{600000};
    RunningProgram program(argv[1]);
    HWND window = program.WaitForMainWindow(slow);
    if (window == nullptr || !WaitUntil([&] { return Children(window).size() >= 18; }, slow)) {
        std::fprintf(stderr, "WindowRun: no main window\n");
        return 1;
    }
    const MainWindowView main(window);
    // The archive's full path typed into the dialog: no navigation to wait for.
    const std::string name = argv[3];
    PressButton(main.window, kArchivePickerButtonId);
    HWND dialog = program.WaitForBox(kOpenDialogTitle, slow);
    if (dialog == nullptr) {
        std::fprintf(stderr, "WindowRun: no open-file dialog\n");
        return 1;
    }
    TypeFileName(dialog, std::string(argv[2]) + name);
    PressButton(dialog, IDOK);
    if (!WaitUntil([&] { return main.Archives() == std::vector<std::string>{name}; }, slow)) {
        std::fprintf(stderr, "WindowRun: the archive was not picked\n");
        return 1;
    }
    // What the dialog left for the window to do is done before the run, not counted in it: a
    // moment idle in its own message loop.
    Sleep(2000);
    PressButton(main.window, kExtractButtonId);
    HWND box = WaitForDialogOf(program, main.window, slow);
    if (box == nullptr || !WaitUntil([&] { return GetDlgItem(box, kBoxTextId) != nullptr; }, slow)) {
        std::fprintf(stderr, "WindowRun: no box at the end of the run\n");
        return 1;
    }
    std::printf("%s\n", BoxText(box).c_str());
    PressButton(box, IDOK);
    WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, slow);
    PostMessageA(main.window, WM_CLOSE, 0, 0);
    if (!program.WaitForExit(slow)) {
        std::fprintf(stderr, "WindowRun: the program did not end\n");
        return 1;
    }
    return 0;
}
