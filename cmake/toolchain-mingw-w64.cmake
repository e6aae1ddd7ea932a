# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix, the
# variant with std::thread on winpthreads). Programs are linked with the C++ and GCC run-times and
# winpthreads inside them, so a test program or linkwell-cli.exe runs with no MinGW DLL beside it,
# and run under Wine through scripts/wine-run (one Wine prefix per build folder).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LINKWELL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LINKWELL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LINKWELL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LINKWELL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LINKWELL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Headers: the MinGW ones first, and the header-only libraries Debian installs under /usr/include
# (nlohmann-json, CLI11) found through their CMake packages, which CMAKE_FIND_ROOT_PATH would hide.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# The run-times linked in: -static-libgcc -static-libstdc++ for the compiler's own, and -static
# for winpthreads (libwinpthread-1.dll is otherwise needed at run time, and Wine does not have it).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")

# Tests (and gtest_discover_tests, which lists a test program's tests by running it) run their
# programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
