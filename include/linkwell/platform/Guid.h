#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @class linkwell::TGUID
/// A 16-byte identity with the usual braced text form
/// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". The first three groups are a 32-bit and two 16-bit
/// numbers, the last two groups are the remaining eight bytes in order.

namespace linkwell {

struct TGUID {
    uint32_t D1 = 0;            ///< The first group: a 32-bit number.
    uint16_t D2 = 0;            ///< The second group: a 16-bit number.
    uint16_t D3 = 0;            ///< The third group: a 16-bit number.
    std::array<uint8_t, 8> D4{}; ///< The last two groups: eight bytes in order.

    /// Equal when all sixteen bytes are.
    friend bool operator==(const TGUID&, const TGUID&) = default;
    /// True for the all-zero GUID (the value of a TGUID not yet assigned).
    bool IsEmpty() const { return *this == TGUID{}; }
};

/// A new random GUID (version 4 layout) from a cryptographic source.
TGUID NewGUID();
/// The braced text form in upper case (38 characters).
std::string GUIDToString(const TGUID& Guid);
/// Parses the braced text form, hex digits in either case. Raises EConvertError naming the text
/// when it is not exactly a braced GUID.
TGUID StringToGUID(std::string_view Text);
/// The same without raising: false when Text is not a braced GUID.
bool TryStringToGUID(std::string_view Text, TGUID& Guid);

/// Hashes a TGUID for unordered containers (std::hash<TGUID> is the same).
struct TGUIDHash {
    /// A hash of all sixteen bytes.
    std::size_t operator()(const TGUID& Guid) const noexcept;
};

} // namespace linkwell

/// @cond
template <>
struct std::hash<linkwell::TGUID> : linkwell::TGUIDHash {};
/// @endcond

LINKWELL_PUBLIC_END
