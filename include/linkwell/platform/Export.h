#pragma once

// What the public headers declare keeps default visibility; the shared library is built with
// hidden visibility, so it exports the public interface and nothing of its inner parts. Each
// public header wraps its declarations (not the headers it includes) in these two marks.
#define LINKWELL_PUBLIC_BEGIN _Pragma("GCC visibility push(default)")
#define LINKWELL_PUBLIC_END _Pragma("GCC visibility pop")
