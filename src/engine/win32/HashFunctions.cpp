// The login digests on Windows, from the system (CNG); ../HashFunctions.cpp gives the 7-bit rule.

#include "linkwell/engine/HashFunctions.h"

#include "linkwell/platform/Errors.h"
#include "platform/win32/Win32.h"

namespace linkwell {

namespace {

std::optional<std::string> DigestHex(win32::TDigestKind Kind, const std::string& Bytes) {
    const auto Value = win32::Digest(Kind, Bytes.data(), Bytes.size());
    if (!Value)
        return std::nullopt;
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Hex(Value->size() * 2, '0');
    for (std::size_t I = 0; I < Value->size(); ++I) {
        Hex[2 * I] = Digits[(*Value)[I] >> 4];
        Hex[2 * I + 1] = Digits[(*Value)[I] & 0x0F];
    }
    return Hex;
}

} // namespace

// There is no OpenSSL on Windows: the name stays for the same interface on every platform and
// reports whether the system provides SHA-512.
bool LoadOpenSSLOnce() {
    return win32::Digest(win32::TDigestKind::SHA512, "", 0).has_value();
}

std::string HashSHA512Hex(const std::string& Text) {
    return DigestHex(win32::TDigestKind::SHA512, SevenBitBytes(Text)).value_or(std::string());
}

std::string HashMD5Hex(const std::string& Text) {
    auto Hex = DigestHex(win32::TDigestKind::MD5, SevenBitBytes(Text));
    if (!Hex)
        throw ELinkwellError("MD5 is not available from the system's cryptography (CNG).");
    return *Hex;
}

} // namespace linkwell
