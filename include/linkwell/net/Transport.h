#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "linkwell/platform/Object.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @class linkwell::ITransport
/// The byte channel under a connection: plain TCP or TLS over TCP, behind one small interface so
/// that the line framing above it does not know which one it has. Tests and fuzzers can supply
/// an in-memory implementation.

namespace linkwell {

/// One part of a batched write (ITransport::WritePieces): lines and the raw bytes behind them.
struct TWritePiece {
    const void* Head = nullptr; ///< the lines, written first
    std::size_t HeadCount = 0;  ///< bytes at Head
    const void* Body = nullptr; ///< the raw bytes behind them
    std::size_t BodyCount = 0;  ///< bytes at Body
};

class ITransport {
public:
    virtual ~ITransport() = default;

    /// Reads up to Count bytes. Waits at most TimeoutMs milliseconds for the first byte
    /// (-1: no limit, 0: no wait). Returns the number of bytes read, 0 when the wait ran out, and
    /// raises EConnectionClosedError when the peer closed the connection and nothing is left,
    /// EAbortedError when Abort() was called, ESocketError on other failures. A call to Wake()
    /// ends a wait early with 0.
    virtual std::size_t ReadSome(void* Buffer, std::size_t Count, int TimeoutMs) = 0;
    /// Reads like ReadSome into Buffer (up to Count bytes, the same waits and errors); bytes that
    /// arrived right behind those may also be placed in the same read, up to ExtraCount of them,
    /// into Extra. Buffer is filled up to Count before any byte goes to Extra; returns the bytes
    /// placed in all. A raw block is received this way straight into its destination, with the
    /// lines that follow it going to the line buffer. This default reads into Buffer only.
    virtual std::size_t ReadSomeScattered(void* Buffer, std::size_t Count, void* Extra, std::size_t ExtraCount,
                                          int TimeoutMs) {
        (void)Extra;
        (void)ExtraCount;
        return ReadSome(Buffer, Count, TimeoutMs);
    }
    /// Waits at most TimeoutMs milliseconds (-1: no limit) until bytes can be read, without reading
    /// them; false when the wait ran out or Wake() ended it. For a caller that has just found
    /// nothing to read: waiting first saves the read that would only find nothing again. The
    /// same errors as ReadSome. This default answers true at once (the read then waits itself).
    virtual bool WaitReadable(int TimeoutMs) {
        (void)TimeoutMs;
        return true;
    }
    /// Writes all Count bytes (blocking; raises EAbortedError / ESocketError /
    /// EConnectionClosedError).
    virtual void WriteAll(const void* Buffer, std::size_t Count) = 0;
    /// Writes Head followed by Body as one write, like WriteAll of the two joined. A channel that
    /// can gather (plain TCP) hands both to the kernel without copying them first; this default
    /// joins them in a buffer.
    virtual void WriteGathered(const void* Head, std::size_t HeadCount, const void* Body, std::size_t BodyCount) {
        /// Not value-initialised: every byte is written below.
        const auto Joined = std::make_unique_for_overwrite<char[]>(HeadCount + BodyCount);
        if (HeadCount > 0)
            std::memcpy(Joined.get(), Head, HeadCount);
        if (BodyCount > 0)
            std::memcpy(Joined.get() + HeadCount, Body, BodyCount);
        WriteAll(Joined.get(), HeadCount + BodyCount);
    }
    /// True when bytes can be read without waiting (including bytes already decrypted inside a
    /// TLS layer).
    virtual bool Readable() = 0;
    /// Closes the channel (idempotent).
    virtual void Close() = 0;
    /// True until Close() (or a failure that closed the channel).
    virtual bool IsOpen() const = 0;
    /// Safe from any thread: ends a current wait of ReadSome early (it returns 0).
    virtual void Wake() noexcept = 0;
    /// Safe from any thread: makes every current and later blocking call fail with EAbortedError.
    virtual void Abort() noexcept = 0;
    /// The size the socket send buffer should have (SO_SNDBUF); no-op where it does not apply.
    virtual void SetSendBufferSize(int Bytes) = 0;
    /// The peer's address as text ("127.0.0.1", "::1"), empty where it does not apply.
    virtual std::string PeerAddress() const = 0;
    /// Writes like WriteGathered, for a caller that writes again at once (the next block of an
    /// upload). A channel that frames what it sends (TLS records) may keep back the end that does
    /// not fill a frame and send it in front of the next write, or before any wait for the peer
    /// (a read or WaitReadable that has to wait), so that frames stay full; Close drops what was
    /// kept. The caller's last write of a unit it reports as sent must be a plain write. This
    /// default is WriteGathered.
    virtual void WriteGatheredMore(const void* Head, std::size_t HeadCount, const void* Body, std::size_t BodyCount) {
        WriteGathered(Head, HeadCount, Body, BodyCount);
    }
    /// Writes the pieces in order, like WriteGathered of each; with MoreFollows the last one as
    /// WriteGatheredMore. A channel that can gather (plain TCP) hands them all to the kernel at
    /// once. This default writes them one by one, every piece but the last with WriteGatheredMore.
    virtual void WritePieces(std::span<const TWritePiece> Pieces, bool MoreFollows) {
        for (std::size_t I = 0; I < Pieces.size(); ++I) {
            const TWritePiece& Piece = Pieces[I];
            if (MoreFollows || I + 1 < Pieces.size())
                WriteGatheredMore(Piece.Head, Piece.HeadCount, Piece.Body, Piece.BodyCount);
            else
                WriteGathered(Piece.Head, Piece.HeadCount, Piece.Body, Piece.BodyCount);
        }
    }
};

} // namespace linkwell

LINKWELL_PUBLIC_END
