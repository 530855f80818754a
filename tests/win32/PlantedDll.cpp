// A DLL that a test puts where the system must no longer look for one.
#include <windows.h>

extern "C" __declspec(dllexport) int PlantedDllAnswer()
{
    return 42;
}
