#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/net/Network.h"
#include "linkwell/net/TLSSettings.h"
#include "linkwell/net/Transport.h"
#include "linkwell/platform/Object.h"
#include "linkwell/platform/Stream.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @class linkwell::TTCPClient
/// The client connection that the connection thread owns: connect (plain or TLS), line framing on
/// top of an ITransport, raw block reads and writes, and the connected test. Used by one thread,
/// except Abort() and Wake(), which any thread may call.

namespace linkwell {

class TTCPClient : public TObject {
public:
    static constexpr std::size_t DefaultMaxLineLength = 16384; ///< MaxLineLength's default, in bytes

    TTCPClient();
    ~TTCPClient() override;
    TTCPClient(const TTCPClient&) = delete;
    TTCPClient& operator=(const TTCPClient&) = delete;

    std::string Host;  ///< the server's name or address
    uint16_t Port = 0; ///< the server's port
    TTLSSettings TLS;  ///< TLS on or off, and what to trust
    /// Time limits of Connect in milliseconds, 0 for none: ConnectTimeoutMs for the name
    /// resolution, the TCP connect and, through a proxy, the handshake with the proxy together;
    /// HandshakeTimeoutMs for the TLS handshake.
    /// @{
    uint32_t ConnectTimeoutMs = 0;
    uint32_t HandshakeTimeoutMs = 0;
    /// @}
    /// Address families, staggered attempts over several addresses, and a proxy (see
    /// TNetworkSettings); the defaults connect as always.
    TNetworkSettings Network;

    /// Connection-opened notification: raised on the calling thread as the last step of Connect.
    /// An error it raises closes the connection (without the closed notification) and leaves
    /// Connect with the same error.
    std::function<void()> OnConnected;
    /// Connection-closed notification: raised by Disconnect when the connection was open.
    std::function<void()> OnDisconnected;

    /// Resolves Host (IPv4 and IPv6), connects, runs the TLS handshake when enabled (certificate
    /// and host name verified), then raises OnConnected. Raises ESocketError with a clear message
    /// on failure (TLS failures name the verification result), EAbortedError after Abort().
    void Connect();
    /// Takes over an already connected channel (tests, fuzzers); raises no notification.
    void Attach(std::unique_ptr<ITransport> Transport);

    /// Takes in whatever has arrived without waiting. True while the connection is open, and
    /// while received bytes wait unread; false once the peer has closed and nothing is left, in
    /// which case the local side is closed without the closed notification. Also false (and
    /// closed the same way) after a reset, a socket error or Abort(). A look that found nothing to
    /// read less than 50 us ago (a read without waiting, or a read's wait for bytes that ran out
    /// or that Wake() ended) stands in for the look at the socket (unless bytes were read since);
    /// the same holds for ReadLnWait(0). So a busy loop that tests and reads without
    /// waiting looks at the socket at most once per 50 us.
    bool Connected();
    /// Closes the connection and raises OnDisconnected when it was open; else does nothing.
    void Disconnect();

    /// Writes the UTF-8 text followed by CR LF in one write.
    void WriteLn(std::string_view Text);
    /// Writes exactly Count bytes read from Stream at its position (which advances), as one
    /// buffered write. Count 0 writes nothing. Raises EReadError when the stream runs short.
    void WriteStream(TStream& Stream, int64_t Count);
    /// Writes Head followed by BodyCount bytes of Body as one write (nothing when both are empty):
    /// lines and raw bytes that the caller holds, handed over without being copied first where the
    /// channel can gather them (plain TCP).
    /// MoreFollows: the caller writes again at once (not the last block of an upload), so a TLS
    /// channel may keep back a part-filled record for the next write (ITransport::WriteGatheredMore).
    void WriteBytes(std::string_view Head, const void* Body, std::size_t BodyCount, bool MoreFollows = false);
    /// Writes the pieces in order (each a head of lines and the bytes behind it), on plain TCP as
    /// one write, without copying them first; MoreFollows as for WriteBytes.
    void WritePieces(std::span<const TWritePiece> Pieces, bool MoreFollows = false);

    /// Reads a line without a time limit: the bytes up to LF, without the LF and one CR before
    /// it, with invalid UTF-8 replaced by U+FFFD. Raises ELineTooLongError ("Max line length
    /// exceeded.") for more than MaxLineLength bytes before the LF; the rest of that line is then
    /// skipped through its LF so the next read starts on the next line. Raises
    /// EConnectionClosedError when the peer closes before a whole line is there; an unfinished
    /// line at the close can never complete and is dropped.
    std::string ReadLn();
    /// The same, but waits at most TimeoutMs milliseconds (0: no wait) for a whole line and
    /// returns the empty string when none is complete; partial bytes stay buffered.
    std::string ReadLnWait(int TimeoutMs);
    /// True when a whole line is buffered, or a buffered over-long line makes the next read
    /// fail at once (no read from the socket).
    bool HasBufferedLine() const;

    /// Reads exactly Count raw bytes and writes them to Stream at its position, in bounded
    /// chunks (never allocates Count up front). A memory stream positioned at its end receives
    /// the bytes not buffered yet straight into its storage; the same read takes up to 224 KiB of
    /// what follows (the next lines and, in a stream of blocks, the next blocks) into the
    /// connection's buffer, from where the next blocks are copied. Raises
    /// EConnectionClosedError when the peer closes first. Like every read, it begins after the
    /// rest of a line refused as too long.
    void ReadStream(TStream& Stream, int64_t Count);
    /// Reads and drops exactly Count raw bytes.
    void Discard(int64_t Count);

    /// The number of bytes the connection hands over in one piece (the login sets it to the packet
    /// size); kept and applied again by a later Connect. The socket send buffer (SO_SNDBUF) is made
    /// to hold SendBufferPieces such pieces, so that a piece can be handed over while the previous
    /// ones are still on their way: with room for only one or two, a fast sender waits for the
    /// reader after every block. The buffer stays bounded, so a peer that stops reading still
    /// stops the writes soon.
    static constexpr int SendBufferPieces = 4;
    /// Sets the number of bytes handed over in one piece (see above).
    void SetSendBufferSize(int Bytes);
    /// The number of bytes handed over in one piece; 0 when never set.
    int SendBufferSize() const;
    std::size_t MaxLineLength = DefaultMaxLineLength; ///< the longest line ReadLn accepts, in bytes

    /// Time limits of the owner's blocking calls (all off by default). A step deadline bounds every
    /// read, write and wait from now until ClearStepDeadline (the login exchange uses it); once it
    /// has passed they raise ETimeoutError("What took longer than TimeoutMs ms.") (filled in). The stall
    /// limits bound one wait of a read (ReadLn, raw reads) or of a write that found the peer not
    /// taking bytes; 0 means none. Owner thread only; they stay set across connections.
    /// @{
    void SetStepDeadline(uint32_t TimeoutMs, std::string What);
    void ClearStepDeadline() noexcept;
    void SetReadStallLimit(uint32_t Ms) noexcept;
    void SetWriteStallLimit(uint32_t Ms) noexcept;
    /// @}
    /// What went over this client's connections since it was made, readable from any thread while
    /// the owner thread reads and writes: bytes in and out (raw, as the transport handed them
    /// over; TLS records count their plain text), lines read (ReadLn, ReadLnWait) and lines written
    /// (WriteLn, and every line in the head of WriteBytes), and when the last byte came (empty
    /// before the first). Counted after each read and each completed write.
    struct TTraffic {
        uint64_t BytesIn = 0;                                          ///< bytes read
        uint64_t BytesOut = 0;                                         ///< bytes written
        uint64_t LinesIn = 0;                                          ///< lines read
        uint64_t LinesOut = 0;                                         ///< lines written
        std::optional<std::chrono::steady_clock::time_point> LastByte; ///< when the last byte came
    };
    /// The figures so far; any thread.
    TTraffic Traffic() const noexcept;
    /// When a byte last came from the peer (or the connection opened), on the monotonic clock.
    std::chrono::steady_clock::time_point LastReceived() const;

    /// Any thread: ends the current ReadLnWait early (it returns ""). A wake with no wait under
    /// way ends the next one at once. ReadLn, which has no time limit, keeps waiting.
    void Wake() noexcept;
    /// Any thread: aborts the current and every later blocking operation (EAbortedError).
    void Abort() noexcept;

    /// The address of the connected peer as text (empty when not connected).
    std::string PeerAddress() const;

private:
    struct TState;
    /// ReadStream and Discard: moves Count raw bytes to Sink, buffered bytes first. With Direct (a
    /// memory stream at its end, the same one Sink writes to), bytes not yet buffered are received
    /// straight into Direct's storage instead.
    void TransferRaw(int64_t Count, const std::function<void(const char*, std::size_t)>& Sink,
                     TMemoryStream* Direct = nullptr);

    std::unique_ptr<TState> FState;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
