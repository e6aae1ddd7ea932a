#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "linkwell/net/Network.h"
#include "linkwell/net/TLSSettings.h"
#include "linkwell/net/Transport.h"
#include "net/NativeSocket.h"
#ifndef _WIN32
#include "PosixCalls.h"
#endif

/// The socket implementations of ITransport (plain TCP, and TLS over TCP with OpenSSL) and the
/// wake/abort signal that lets another thread end their waits and bounds them in time.
/// Internal to the library and its tests; not installed.

namespace linkwell {

/// A wake-up descriptor (an eventfd, or a pipe where there is none; on Windows a connected pair of
/// loopback sockets) and an abort flag. Every wait of a socket transport polls the signal's descriptor
/// beside the socket, so Wake() ends a read wait early and Abort() makes the current and every
/// later blocking call (connect, TLS handshake, read, write) fail with EAbortedError. Shared
/// (std::shared_ptr) between the owner of a connection and its transport; Wake and Abort are safe
/// from any thread.
///
/// The signal also carries the time limits of the waits (none by default): a step deadline (an
/// instant by which the current step, such as the connect or the login, must be done; every wait
/// raises ETimeoutError once it has passed) and a stall limit (how long one wait of a read or a
/// write without a limit of its own may last with no byte moving). Both are set and read only by
/// the thread that owns the connection and runs its waits.
class TWakeSignal {
public:
    /// Raises ESocketError when the wake-up descriptor cannot be made.
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    /// Any thread: ends the current wait early (the next one when none is under way).
    void Wake() noexcept;
    /// Permanent: there is no way back from an abort.
    void Abort() noexcept;
    /// True once Abort() was called.
    bool Aborted() const noexcept { return FAborted.load(std::memory_order_acquire); }
    /// Raises EAbortedError when aborted.
    void ThrowIfAborted() const;
    /// The descriptor (on Windows the socket) to poll for POLLIN.
#ifdef _WIN32
    detail::TNativeSocket Handle() const noexcept {
        return FHandle;
    }
#else
    int Handle() const noexcept {
        return FFds.Read;
    }
#endif
    /// Drops pending wakes (an abort stays).
    void Clear() noexcept;

    /// Owner thread: every wait from now on ends with ETimeoutError("What took longer than
    /// TimeoutMs ms.") (with What and TimeoutMs filled in) once TimeoutMs have passed; 0 sets no deadline. ClearStepDeadline lifts it.
    void SetStepDeadline(uint32_t TimeoutMs, std::string What);
    /// Lifts the step deadline.
    void ClearStepDeadline() noexcept;
    /// Raises the ETimeoutError when a step deadline is set and has passed.
    void ThrowIfPastDeadline() const;
    /// TimeoutMs (-1: none) shortened to what is left of the step deadline, if one is set.
    int LimitWait(int TimeoutMs) const;
    /// Owner thread: the stall limits in milliseconds (0: none) of one wait of a read, and of a
    /// write, that has no limit of its own.
    void SetReadStallLimit(uint32_t Ms) noexcept { FReadStallMs = Ms; }
    /// The read stall limit (see SetReadStallLimit).
    uint32_t ReadStallLimit() const noexcept { return FReadStallMs; }
    /// Sets the write stall limit (see SetReadStallLimit).
    void SetWriteStallLimit(uint32_t Ms) noexcept { FWriteStallMs = Ms; }
    /// The write stall limit.
    uint32_t WriteStallLimit() const noexcept { return FWriteStallMs; }

private:
#ifdef _WIN32
    detail::TNativeSocket FHandle = detail::InvalidNativeSocket;
    detail::TNativeSocket FRaise = detail::InvalidNativeSocket; ///< the pair's end that Wake writes to
    /// Wakes since the last Clear: only the first sends a byte, so that the pair holds one byte
    /// however often it is raised (a drain could not keep up with bytes still on the way).
    std::atomic<uint64_t> FPending{0};
#else
    posix::TWakeFds FFds;
#endif
    std::atomic<bool> FAborted{false};
    bool FHasDeadline = false;
    std::chrono::steady_clock::time_point FDeadline{};
    uint32_t FDeadlineMs = 0;
    std::string FDeadlineWhat;
    uint32_t FReadStallMs = 0;
    uint32_t FWriteStallMs = 0;
};

/// Time limits of a connection attempt, in milliseconds; 0 means no limit (the default).
/// ConnectMs bounds the name resolution and the TCP connect together (every address tried) and,
/// through a proxy, the handshake with the proxy as well; HandshakeMs the TLS handshake after it.
struct TConnectTimeouts {
    uint32_t ConnectMs = 0;   ///< the name resolution, the TCP connect and a proxy's handshake together
    uint32_t HandshakeMs = 0; ///< the TLS handshake
};

/// Resolves Host (IPv4 and IPv6, every address in turn), connects without blocking the signal
/// out, and with TLS.Enabled runs the TLS handshake (TLS 1.2 or newer; the server certificate
/// verified against the system's trusted certificates plus TLS.CAFile, and against Host as a
/// name or an IP address). Raises ESocketError saying what failed (an empty host, port 0, name
/// resolution, every address refused, the TLS verification result), EAbortedError when Signal
/// is aborted before or during the attempt, ETimeoutError when a limit of Timeouts runs out. A
/// null Signal gets a fresh one. A host that is not a numeric address is resolved on a helper
/// thread of its own while this one waits on the signal, so an abort ends the attempt at once even
/// while the system's resolver is still busy (the helper then finishes alone and its answer is
/// dropped).
///
/// Network chooses the address families, the staggering of the attempts over several addresses
/// (see TNetworkSettings) and a proxy. When every address fails, the error names each address
/// tried and why. Through a proxy, the proxy is what is resolved and connected to; the handshake
/// with it (within ConnectMs) opens a tunnel to Host:Port, with the host name sent to the proxy as
/// it is, and TLS then runs end to end through the tunnel, verified against Host. A refusal raises
/// ESocketError naming the proxy (never its password) and its answer.
std::unique_ptr<ITransport> ConnectTransport(const std::string& Host, uint16_t Port, const TTLSSettings& TLS,
                                             std::shared_ptr<TWakeSignal> Signal,
                                             const TConnectTimeouts& Timeouts = {},
                                             const TNetworkSettings& Network = {});

/// A plain transport over an already connected stream socket (for example one end of a
/// socketpair in a test). Takes ownership of Fd and makes it non-blocking.
std::unique_ptr<ITransport> AdoptSocket(detail::TNativeSocket Fd, std::shared_ptr<TWakeSignal> Signal = nullptr);

} // namespace linkwell
