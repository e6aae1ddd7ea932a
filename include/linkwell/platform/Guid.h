#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

// TGUID: a 16-byte identity with the usual braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". The first three groups are a 32-bit and two 16-bit
// numbers, the last two groups are the remaining eight bytes in order.

namespace linkwell {

struct TGUID {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    std::array<uint8_t, 8> D4{};

    friend bool operator==(const TGUID&, const TGUID&) = default;
    bool IsEmpty() const { return *this == TGUID{}; }
};

// A new random GUID (version 4 layout) from a cryptographic source.
TGUID NewGUID();
// The braced text form in upper case (38 characters).
std::string GUIDToString(const TGUID& Guid);
// Parses the braced text form, hex digits in either case. Raises EConvertError naming the text
// when it is not exactly a braced GUID.
TGUID StringToGUID(std::string_view Text);
// The same without raising: false when Text is not a braced GUID.
bool TryStringToGUID(std::string_view Text, TGUID& Guid);

struct TGUIDHash {
    std::size_t operator()(const TGUID& Guid) const noexcept;
};

} // namespace linkwell

template <>
struct std::hash<linkwell::TGUID> : linkwell::TGUIDHash {};

LINKWELL_PUBLIC_END
