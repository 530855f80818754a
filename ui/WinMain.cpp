// The program's entry: it takes no arguments; everything happens in RunProgram.
#include <windows.h>

#include "ui/Program.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    return qba::ui::RunProgram(instance);
}
