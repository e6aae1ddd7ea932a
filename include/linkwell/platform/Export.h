#pragma once

// What the public headers declare keeps default visibility; the shared library is built with
// hidden visibility, so it exports the public interface and nothing of its inner parts. Each
// public header wraps its declarations (not the headers it includes) in these two marks.
//
// On Windows the DLL exports its functions through the export list the build makes from its
// objects (CMake's WINDOWS_EXPORT_ALL_SYMBOLS), for MinGW and MSVC alike, and the marks are empty.
// A program calls them through the import library with no __declspec(dllimport) in the headers:
// that is needed only for data, and the public interface declares none (no global or static
// data member), which must stay so.
#if defined(_WIN32)
#define LINKWELL_PUBLIC_BEGIN
#define LINKWELL_PUBLIC_END
#else
#define LINKWELL_PUBLIC_BEGIN _Pragma("GCC visibility push(default)")
#define LINKWELL_PUBLIC_END _Pragma("GCC visibility pop")
#endif
