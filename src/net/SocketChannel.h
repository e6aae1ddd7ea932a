#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/NativeSocket.h"
#include "net/SocketTransport.h"

// Pieces shared by the plain and the TLS transport: an owned socket descriptor, a deadline, and
// the poll that waits for the socket and the wake signal together.

namespace linkwell::detail {

// Owns a socket descriptor; closes it on destruction.
class TSocketHandle {
public:
    TSocketHandle() = default;
    explicit TSocketHandle(TNativeSocket Fd) : FFd(Fd) {}
    ~TSocketHandle() { Close(); }
    TSocketHandle(TSocketHandle&& Other) noexcept : FFd(Other.Release()) {}
    TSocketHandle& operator=(TSocketHandle&& Other) noexcept;
    TSocketHandle(const TSocketHandle&) = delete;
    TSocketHandle& operator=(const TSocketHandle&) = delete;

    TNativeSocket Get() const { return FFd; }
    // True while it holds a socket (Get() is not InvalidNativeSocket).
    bool Valid() const { return FFd != InvalidNativeSocket; }
    TNativeSocket Release() {
        const TNativeSocket Fd = FFd;
        FFd = InvalidNativeSocket;
        return Fd;
    }
    void Close();
    // SO_SNDBUF; nothing when closed or Bytes is not positive.
    void SetSendBufferSize(int Bytes) const;
    // The peer's address as text; empty when closed or unknown.
    std::string PeerAddress() const;

private:
    TNativeSocket FFd = InvalidNativeSocket;
};

// A time limit in milliseconds: -1 none, 0 no wait, else the remaining part of it.
class TDeadline {
public:
    explicit TDeadline(int TimeoutMs);
    int RemainingMs() const;

private:
    int FTimeoutMs;
    std::chrono::steady_clock::time_point FEnd;
};

enum class TWaitResult : uint8_t { Ready, TimedOut, Woken };

// Waits until Fd reports one of Events (or an error/hang-up, which the next I/O call reports),
// the deadline passes, or the signal fires. Raises EAbortedError on abort. A wake returns Woken
// when WakeEnds is true and is otherwise dropped (writes and connects keep waiting).
// A step deadline set on the signal bounds the wait too, and raises ETimeoutError once passed.
TWaitResult WaitSocket(TNativeSocket Fd, short Events, const TDeadline& Deadline, TWakeSignal& Signal, bool WakeEnds);
// The wait of a read or, with Write, of a write that has no time limit of its own: bounded by the
// signal's read or write stall limit, if set, and raising ETimeoutError when it runs out with no
// byte able to move. Otherwise like WaitSocket without a deadline.
TWaitResult WaitUnbounded(TNativeSocket Fd, short Events, TWakeSignal& Signal, bool WakeEnds, bool Write);

// ECONNRESET, EPIPE and the like (their Winsock codes on Windows): the peer ended the connection.
bool ClosedByPeer(int Error);

// Why Name cannot be the name a TLS server's certificate is checked against (and sent as SNI), or
// empty when it can. A name that begins with a dot would have the OpenSSL library accept any name
// below it, and one with a NUL would be checked only as far as the NUL there; one with characters
// past ASCII matches no certificate's name (those carry the xn-- form) and would go out as SNI
// raw from OpenSSL but converted by Schannel. All are refused on every platform before the
// handshake.
inline std::string TLSNameFault(const std::string& Name) {
    if (!Name.empty() && Name.front() == '.')
        return "it is no host name (it begins with a dot)";
    if (Name.find('\0') != std::string::npos)
        return "it is no host name (it holds a NUL)";
    for (const char C : Name)
        if (static_cast<unsigned char>(C) >= 0x80)
            return "it is no host name (it holds characters past ASCII: give an internationalised name in its "
                   "xn-- form)";
    return {};
}

// Name as an error message shows it: a NUL as "\0", so that the text does not end there.
inline std::string TLSNameText(const std::string& Name) {
    std::string Text;
    for (const char C : Name)
        Text += C == '\0' ? std::string("\\0") : std::string(1, C);
    return Text;
}

// The handshake and the TLS transport over a connected socket; raises ESocketError or
// EAbortedError (the socket is then closed).
std::unique_ptr<ITransport> StartTLS(TSocketHandle Socket, const std::string& Host, uint16_t Port,
                                     const TTLSSettings& TLS, std::shared_ptr<TWakeSignal> Signal);

} // namespace linkwell::detail
