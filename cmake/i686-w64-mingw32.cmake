# Cross build for 32-bit Windows with Debian's mingw-w64.
# QBA_THREAD_MODEL picks the compiler's thread model. The default, posix, is for the tests:
# GoogleTest and the tests need std::mutex and std::thread, which GCC 12's win32 model lacks;
# -static links winpthreads in. winpthreads imports GetTickCount64, which Windows XP lacks, so the
# exes that ship are built again with the win32 model (see QBA_SHIPPED in the top CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QBA_THREAD_MODEL posix CACHE STRING "Thread model of the mingw-w64 compiler: posix or win32")
set_property(CACHE QBA_THREAD_MODEL PROPERTY STRINGS posix win32)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QBA_THREAD_MODEL)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-${QBA_THREAD_MODEL})
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-${QBA_THREAD_MODEL})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
