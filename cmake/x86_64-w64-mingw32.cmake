# Cross build for 64-bit Windows (qba64.dll and its tests) with Debian's mingw-w64.
# Only the library and its tests are built for it; Debian's wine runs the 64-bit test exe where
# wine64 is installed. The posix thread model, as for the 32-bit tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QBA_THREAD_MODEL posix CACHE STRING "Thread model of the mingw-w64 compiler: posix or win32")
set_property(CACHE QBA_THREAD_MODEL PROPERTY STRINGS posix win32)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QBA_THREAD_MODEL)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-${QBA_THREAD_MODEL})
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-${QBA_THREAD_MODEL})
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
