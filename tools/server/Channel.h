#pragma once

#include <cstddef>
#include <string>

// The byte channel of one accepted connection, plain TCP or TLS over TCP, always non-blocking.
// The server's event loop asks it to read and write whatever the socket allows at the moment and
// learns from it which readiness to wait for next. Owned by the connection; used only on the
// server's thread.

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace linkwell::server {

// The first queued OpenSSL error as text ("" when none), and the queue emptied: the loop serves
// many sessions on one thread, so an error must never linger into another session's call.
std::string TakeOpenSSLError();

enum class TIOResult {
    Done,       // the operation moved bytes (or finished the handshake)
    WouldBlock, // nothing possible now; wait for readiness
    Closed,     // the peer closed the connection in an orderly way
    Failed,     // a socket or TLS error; the connection is unusable
};

class TServerChannel {
public:
    // Takes ownership of Socket (non-blocking). Context null: plain TCP; otherwise the server's
    // TLS context, from which a TLS session in the server role is made.
    TServerChannel(int Socket, SSL_CTX* Context);
    ~TServerChannel();
    TServerChannel(const TServerChannel&) = delete;
    TServerChannel& operator=(const TServerChannel&) = delete;

    int Socket() const { return FSocket; }
    bool IsTLS() const { return FSSL != nullptr; }

    // Advances the TLS handshake (plain: Done at once). Error receives the reason on Failed.
    TIOResult Handshake(std::string& Error);
    bool HandshakeDone() const { return FHandshakeDone; }

    // Reads up to Count bytes into Buffer; Got receives the count (only on Done, then > 0).
    TIOResult Read(char* Buffer, std::size_t Count, std::size_t& Got);
    // Writes up to Count bytes; Written receives the count (only on Done, then > 0). With TLS a
    // call after WouldBlock must offer the same bytes again (more may follow them).
    TIOResult Write(const char* Buffer, std::size_t Count, std::size_t& Written);
    // Bytes already decrypted and waiting inside the TLS layer (the socket may not be readable).
    bool HasBufferedInput() const;
    // Whether the last TLS operation waits for the socket to become writable.
    bool WantsWritable() const { return FWantsWrite; }

    // Ends the sending direction (TLS: close_notify first, then FIN); reading goes on.
    void ShutdownWrite();
    // The description of the last socket error, for the log.
    const std::string& LastError() const { return FLastError; }

private:
    TIOResult TLSResult(int Ret, const char* What);

    int FSocket = -1;
    SSL* FSSL = nullptr;
    bool FHandshakeDone = false;
    bool FWantsWrite = false;
    bool FWriteShut = false;
    std::string FLastError;
};

} // namespace linkwell::server
