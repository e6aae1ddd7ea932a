#pragma once

// Digests over data handed over piece by piece, and cryptographic random bytes, from the
// system's crypto: OpenSSL on POSIX systems, CNG on Windows. Internal to the library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace linkwell::platform_detail {

/// SHA-256 of the bytes given to Update, in order. Once a step fails every later step fails too,
/// so a caller checks only the outcome of Finish.
class TSha256Stream {
public:
    TSha256Stream();
    ~TSha256Stream();
    TSha256Stream(const TSha256Stream&) = delete;
    TSha256Stream& operator=(const TSha256Stream&) = delete;

    /// Adds Count bytes at Data; false when the digest cannot go on.
    bool Update(const void* Data, std::size_t Count);
    /// The 32 bytes of the digest, or nothing when a step failed; ends the stream.
    std::optional<std::vector<uint8_t>> Finish();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

/// Fills Count bytes at Buffer from the system's cryptographic generator; raises ELinkwellError
/// when no such source is available.
void FillSecureRandom(uint8_t* Buffer, std::size_t Count);

} // namespace linkwell::platform_detail
