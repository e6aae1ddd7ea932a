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

# Libraries only from MinGW's tree, never the machine's own. CMake packages and headers from both:
# the header-only libraries Debian installs for the machine (nlohmann-json, CLI11) serve Windows
# as they are, and a program using Linkwell finds the unpacked zip through CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH /usr/${LINKWELL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# The compiler's run-times (libstdc++, libgcc) and winpthreads are linked into each program and
# into the DLL (-static), so nothing needs libstdc++-6.dll, libgcc_s_seh-1.dll or
# libwinpthread-1.dll beside it (Wine has none of them). Every module has its own copy; they all
# allocate from the system's C run-time (msvcrt.dll), so memory, strings and exceptions pass
# between the DLL and a program built with the same compiler.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests (and gtest_discover_tests, which lists a test program's tests by running it) run their
# programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
