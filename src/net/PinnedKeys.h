#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/net/TLSSettings.h"

// The pinned public keys of a TLS setting, read once and matched against the key a server shows.
// Pure: both TLS paths (OpenSSL and the system's on Windows) take the digest of the server's key
// from their own certificate code and ask this class whether it is pinned. Internal to the
// library and its tests; not installed.

namespace linkwell::detail {

// SHA-256 of a certificate's DER SubjectPublicKeyInfo.
using TKeyDigest = std::array<unsigned char, 32>;

// Standard base64 with padding (the alphabet of RFC 4648).
std::string Base64(const unsigned char* Bytes, std::size_t Count);
inline std::string Base64(std::string_view Data) {
    return Base64(reinterpret_cast<const unsigned char*>(Data.data()), Data.size());
}

// The base64 text of a pin ("sha256/" optional) as the digest it names; false when it is not the
// canonical base64 of 32 bytes.
bool ParsePin(std::string_view Text, TKeyDigest& Digest);

class TPinnedKeys {
public:
    // Raises ESocketError for settings that cannot work: a malformed pin, PinOnly without a pin.
    explicit TPinnedKeys(const TTLSSettings& TLS);

    bool Empty() const { return FPins.empty(); }
    // Whether a pinned key alone identifies the server (the chain's verdict does not count).
    bool PinOnly() const { return FPinOnly; }
    // Why a server whose key has the digest Seen is refused: empty when Seen is pinned (or
    // nothing is), otherwise a text naming the key seen and every pinned one.
    std::string Mismatch(const TKeyDigest& Seen) const;

private:
    std::vector<TKeyDigest> FPins;
    std::string FPinTexts; // every pin in its canonical spelling, for Mismatch
    bool FPinOnly = false;
};

} // namespace linkwell::detail
