#include "linkwell/engine/HashFunctions.h"

#include <mutex>

// Windows takes the digests from the system (win32/HashFunctions.cpp); this file gives it only
// the 7-bit rule.
#ifndef _WIN32
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Text.h"

namespace linkwell {

#ifndef _WIN32
namespace {

// The fetched SHA-512 implementation once a load has succeeded (null before). A failed load is
// not remembered, so the next call tries again. Guarded by LoadLock; never freed (process-wide).
std::mutex LoadLock;
EVP_MD* SHA512Digest = nullptr;

std::string DigestHex(const EVP_MD* Digest, const std::string& Bytes) {
    unsigned char Value[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    if (EVP_Digest(Bytes.data(), Bytes.size(), Value, &Length, Digest, nullptr) != 1)
        return {};
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Hex(static_cast<std::size_t>(Length) * 2, '0');
    for (unsigned int I = 0; I < Length; ++I) {
        Hex[2 * I] = Digits[Value[I] >> 4];
        Hex[2 * I + 1] = Digits[Value[I] & 0x0F];
    }
    return Hex;
}

// MD5 of the login answer is a checksum the protocol prescribes, not a security choice, so it
// must be computable whatever the process's OpenSSL configuration leaves out (a FIPS-only set-up
// has no MD5 in the default library context). Taken from the default context when that offers
// it; otherwise from a library context of our own with OpenSSL's "default" provider loaded
// explicitly (a new context does not read the process's configuration). Null only when even that
// fails. The result, and the private context behind it, are kept for the life of the process.
// Called once, from the initialisation of HashMD5Hex's static.
OSSL_LIB_CTX* PrivateMD5Context = nullptr;

EVP_MD* FetchMD5() {
    ERR_set_mark();
    if (EVP_MD* Digest = EVP_MD_fetch(nullptr, "MD5", nullptr)) {
        ERR_pop_to_mark();
        return Digest;
    }
    EVP_MD* Digest = nullptr;
    if (OSSL_LIB_CTX* Private = OSSL_LIB_CTX_new()) {
        if (OSSL_PROVIDER_load(Private, "default") != nullptr)
            Digest = EVP_MD_fetch(Private, "MD5", nullptr);
        if (Digest != nullptr)
            PrivateMD5Context = Private;
        else
            OSSL_LIB_CTX_free(Private); // also unloads the provider
    }
    // The failed attempts leave nothing on this thread's error queue for later OpenSSL calls to
    // misreport.
    ERR_pop_to_mark();
    return Digest;
}

} // namespace
#endif

std::string SevenBitBytes(const std::string& Text) {
    const std::u16string Units = Utf8ToUtf16(Text);
    std::string Bytes(Units.size(), '?');
    for (std::size_t I = 0; I < Units.size(); ++I) {
        if (Units[I] < 128)
            Bytes[I] = static_cast<char>(Units[I]);
    }
    return Bytes;
}

#ifndef _WIN32
bool LoadOpenSSLOnce() {
    std::lock_guard Guard(LoadLock);
    if (SHA512Digest)
        return true;
    if (OPENSSL_init_crypto(0, nullptr) != 1)
        return false;
    SHA512Digest = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return SHA512Digest != nullptr;
}

std::string HashSHA512Hex(const std::string& Text) {
    if (!LoadOpenSSLOnce())
        return {};
    const EVP_MD* Digest = nullptr;
    {
        std::lock_guard Guard(LoadLock);
        Digest = SHA512Digest;
    }
    return DigestHex(Digest, SevenBitBytes(Text));
}

std::string HashMD5Hex(const std::string& Text) {
    static EVP_MD* MD5Digest = FetchMD5();
    if (!MD5Digest)
        throw ELinkwellError("MD5 is not available from OpenSSL, not even from its default provider.");
    std::string Hex = DigestHex(MD5Digest, SevenBitBytes(Text));
    if (Hex.empty())
        throw ELinkwellError("Computing the MD5 digest failed.");
    return Hex;
}
#endif

} // namespace linkwell
