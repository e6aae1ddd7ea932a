#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace linkwell::test {

// The SHA-256 of Bytes in lower-case hexadecimal, to check payloads end to end.
inline std::string Sha256(std::string_view Bytes) {
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Length, EVP_sha256(), nullptr);
    std::string Hex;
    for (unsigned int I = 0; I < Length; ++I) {
        static constexpr char Digits[] = "0123456789abcdef";
        Hex += Digits[Digest[I] >> 4];
        Hex += Digits[Digest[I] & 0x0F];
    }
    return Hex;
}

} // namespace linkwell::test
