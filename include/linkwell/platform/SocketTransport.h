#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "linkwell/platform/TCPClient.h"
#include "linkwell/platform/Transport.h"

// The socket implementations of ITransport (plain TCP, and TLS over TCP with OpenSSL) and the
// wake/abort signal that lets another thread end their waits.

namespace linkwell {

// An eventfd and an abort flag. Every wait of a socket transport polls the signal's descriptor
// beside the socket, so Wake() ends a read wait early and Abort() makes the current and every
// later blocking call (connect, TLS handshake, read, write) fail with EAbortedError. Shared
// (std::shared_ptr) between the owner of a connection and its transport; Wake and Abort are safe
// from any thread.
class TWakeSignal {
public:
    // Raises ESocketError when the eventfd cannot be made.
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    void Wake() noexcept;
    // Permanent: there is no way back from an abort.
    void Abort() noexcept;
    bool Aborted() const noexcept { return FAborted.load(std::memory_order_acquire); }
    // Raises EAbortedError when aborted.
    void ThrowIfAborted() const;
    // The descriptor to poll for POLLIN.
    int Handle() const noexcept { return FHandle; }
    // Drops pending wakes (an abort stays).
    void Clear() noexcept;

private:
    int FHandle = -1;
    std::atomic<bool> FAborted{false};
};

// Resolves Host (IPv4 and IPv6, every address in turn), connects without blocking the signal
// out, and with TLS.Enabled runs the TLS handshake (TLS 1.2 or newer; the server certificate
// verified against the system's trusted certificates plus TLS.CAFile, and against Host as a
// name or an IP address). Raises ESocketError saying what failed (an empty host, port 0, name
// resolution, every address refused, the TLS verification result), EAbortedError when Signal
// is aborted before or during the attempt. A null Signal gets a fresh one.
std::unique_ptr<ITransport> ConnectTransport(const std::string& Host, uint16_t Port, const TTLSSettings& TLS,
                                             std::shared_ptr<TWakeSignal> Signal);

// A plain transport over an already connected stream socket (for example one end of a
// socketpair in a test). Takes ownership of Fd and makes it non-blocking.
std::unique_ptr<ITransport> AdoptSocket(int Fd, std::shared_ptr<TWakeSignal> Signal = nullptr);

} // namespace linkwell
