#pragma once

#include <cstdint>
#include <vector>

#include "BenchSupport.h"

// The transfer halves that the in-process peers run on their links: receiving an upload (or a
// raw byte stream) with a checksum of every byte, and pushing a download from memory or from the
// generated pattern. Each runs on the peer's thread.

namespace linkwell::bench {

// The data type of the benchmark's transfers.
inline constexpr int32_t BenchDataType = 7;

// Receives one upload: answers an offer with an acceptance, then parses data blocks (header line,
// size line, raw bytes) until Expected bytes have arrived; with Verify it checksums the bytes too.
TPeerResult ReceiveUpload(TLink& Link, int64_t Expected, bool Verify = true);

// Reads Expected raw bytes and checksums them.
TPeerResult ReceiveRaw(TLink& Link, int64_t Expected);

// Pushes Payload as transfer ID in blocks of BlockBytes (the first with the full header); each
// block's header line, size line and bytes go out in one write.
TPeerResult PushDownload(TLink& Link, const std::vector<uint8_t>& Payload, int32_t ID, int BlockBytes);

// The same for Size bytes of the pattern (FillPattern with Seed), generated block by block so
// that no more than one block is ever held.
TPeerResult PushGenerated(TLink& Link, int64_t Size, uint64_t Seed, int32_t ID, int BlockBytes);

// Offers transfer ID (Size bytes) and waits for the client's acceptance; raises on anything else.
void OfferAndAwaitAcceptance(TLink& Link, int32_t ID, int64_t Size);

} // namespace linkwell::bench
