#pragma once

#include <cstddef>

// Accounting of large storage (see detail::AllocateLarge in linkwell/platform/Stream.h): what the
// streams of the process hold mapped right now, and a bound on it. Internal to the library and
// its tests; not installed.

namespace linkwell::detail {

// Bytes of large storage mapped now, by every stream of the process together.
std::size_t LargeStorageMapped() noexcept;

// The most large storage may map at once, all streams together. A mapping that would pass it is
// refused as one the system refuses (std::bad_alloc), so the behaviour under an address-space
// limit or strict overcommit can be reproduced on any machine. SIZE_MAX (the default): only the
// system's own limits apply.
void SetLargeStorageLimit(std::size_t Bytes) noexcept;

} // namespace linkwell::detail
