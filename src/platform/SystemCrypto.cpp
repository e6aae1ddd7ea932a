/*
 * Computes SHA-256 piece by piece and fills buffers with random bytes, with one implementation
 * over CNG for Windows and one over OpenSSL elsewhere. A digest's whole state is one native handle
 * in TState, and a null handle means failed or finished. The constructor opens the handle without
 * throwing, Update feeds it, and Finish consumes it. A failure in Update or Finish frees the
 * handle and nulls it, so later calls see the null and report failure themselves.
 */
#include "platform/SystemCrypto.h"

#include <climits>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

#include "platform/win32/Win32.h"
#else
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "PosixCalls.h"
#endif

#include "linkwell/platform/Errors.h"

namespace linkwell::platform_detail {

#ifdef _WIN32

struct TSha256Stream::TState {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_HASH_HANDLE Hash = nullptr;
    // The hash goes before the provider that created it. The null checks let a state that was only
    // partly opened be destroyed too.
    ~TState() {
        if (Hash != nullptr)
            ::BCryptDestroyHash(Hash);
        if (Algorithm != nullptr)
            ::BCryptCloseAlgorithmProvider(Algorithm, 0);
    }
};

TSha256Stream::TSha256Stream() : FState(std::make_unique<TState>()) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&FState->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        // Hash is still null here, so Update returns false and Finish returns nothing.
        FState->Algorithm = nullptr;
        return;
    }
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(FState->Algorithm, &FState->Hash, nullptr, 0, nullptr, 0, 0)))
        FState->Hash = nullptr;
}

bool TSha256Stream::Update(const void* Data, std::size_t Count) {
    if (FState->Hash == nullptr)
        return false;
    // BCryptHashData takes at most ULONG bytes a call.
    auto* Bytes = static_cast<const uint8_t*>(Data);
    while (Count > 0) {
        // With a 32-bit ULONG, 5000000000 bytes go in as 4294967295 and then 705032705.
        const ULONG Step = Count > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(Count);
        if (!BCRYPT_SUCCESS(::BCryptHashData(FState->Hash, const_cast<PUCHAR>(Bytes), Step, 0))) {
            ::BCryptDestroyHash(FState->Hash);
            FState->Hash = nullptr;
            return false;
        }
        Bytes += Step;
        Count -= Step;
    }
    return true;
}

std::optional<std::vector<uint8_t>> TSha256Stream::Finish() {
    if (FState->Hash == nullptr)
        return std::nullopt;
    std::vector<uint8_t> Value(32);
    const bool Done = BCRYPT_SUCCESS(::BCryptFinishHash(FState->Hash, Value.data(), 32, 0));
    ::BCryptDestroyHash(FState->Hash);
    // Without the null, the destructor would destroy the same hash again.
    FState->Hash = nullptr;
    if (!Done)
        return std::nullopt;
    return Value;
}

void FillSecureRandom(uint8_t* Buffer, std::size_t Count) {
    win32::FillSystemRandom(Buffer, Count);
}

#else

struct TSha256Stream::TState {
    EVP_MD_CTX* Context = nullptr;
    // EVP_MD_CTX_free accepts null, so a failed or finished digest needs no check.
    ~TState() { EVP_MD_CTX_free(Context); }
};

TSha256Stream::TSha256Stream() : FState(std::make_unique<TState>()) {
    FState->Context = EVP_MD_CTX_new();
    if (FState->Context != nullptr && EVP_DigestInit_ex(FState->Context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(FState->Context);
        FState->Context = nullptr;
    }
}

bool TSha256Stream::Update(const void* Data, std::size_t Count) {
    if (FState->Context == nullptr)
        return false;
    if (EVP_DigestUpdate(FState->Context, Data, Count) != 1) {
        EVP_MD_CTX_free(FState->Context);
        FState->Context = nullptr;
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> TSha256Stream::Finish() {
    if (FState->Context == nullptr)
        return std::nullopt;
    // Sized for the largest digest OpenSSL can write, then cut to the 32 bytes reported in Length.
    std::vector<uint8_t> Value(EVP_MAX_MD_SIZE);
    unsigned int Length = 0;
    const bool Done = EVP_DigestFinal_ex(FState->Context, Value.data(), &Length) == 1 && Length == 32;
    EVP_MD_CTX_free(FState->Context);
    FState->Context = nullptr;
    if (!Done)
        return std::nullopt;
    Value.resize(Length);
    return Value;
}

void FillSecureRandom(uint8_t* Buffer, std::size_t Count) {
    // Without the system's source (a kernel too old, a sandbox that forbids it), OpenSSL's
    // generator fills the whole buffer.
    if (!posix::FillRandom(Buffer, Count) && RAND_bytes(Buffer, static_cast<int>(Count)) != 1)
        throw ELinkwellError("No cryptographic random source is available");
}

#endif

// Defaulted here because unique_ptr needs the complete TState to delete it, and the header only
// declares that type.
TSha256Stream::~TSha256Stream() = default;

} // namespace linkwell::platform_detail
