#pragma once

#include <cstddef>
#include <string>

#include "linkwell/platform/Stream.h"

// What the streams' system parts (mapping large storage, opening files; in Stream.cpp for POSIX,
// win32/Stream.cpp for Windows) share with the portable part of Stream.cpp.

namespace linkwell::detail {

// The system's page size.
std::size_t SystemPageSize();
// Bytes rounded up to whole pages.
std::size_t MappedBytes(std::size_t Bytes);
// Counts Length bytes of large storage about to be mapped, or raises std::bad_alloc (counting
// nothing) when they would pass the limit. Counted before the mapping, so that storage mapped at
// the same time on other threads never passes the limit together.
void CountLargeStorage(std::size_t Length);
// Takes back what CountLargeStorage counted, once the storage is freed or its mapping failed.
void UncountLargeStorage(std::size_t Length) noexcept;

// Raises EFCreateError (CreateNew) or EFOpenError naming FileName, ending with the system's
// Reason as a sentence.
[[noreturn]] void RaiseOpenError(TFileOpenMode Mode, const std::string& FileName, const std::string& Reason);

} // namespace linkwell::detail
