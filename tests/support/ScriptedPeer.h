#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/NativeSocket.h"
#include "net/SocketTransport.h"

// A scripted server for tests: listens on loopback at an ephemeral port, plain or TLS, and is
// driven step by step from the test's own thread ("accept, send this line, expect that line,
// send these raw bytes, close").
//
// How it works: a background I/O thread accepts connections (running the TLS handshake when TLS
// is on), reads whatever each client sends into an inbound buffer and writes whatever the test
// queued. The test's calls only touch those buffers under a lock, so they never block on the
// socket: SendLine/SendRaw return at once even when the client is on the same thread and not
// reading yet, and every wait (Accept, ReadLine, ExpectLine, ReadRaw, Flush, WaitClientClosed,
// Close) is bounded by a time limit so that a failing test fails instead of hanging.
//
// One connection is "current": the one the last Accept() returned. Connections that arrive
// before Accept() is called wait (already accepted and handshaken) in arrival order. Accept()
// closes the previous current connection.
//
// Example (a plain login exchange against a client under test):
//
//     linkwell::test::TScriptedPeer Peer;           // 127.0.0.1, plain TCP
//     StartClient(Peer.Host(), Peer.Port());         // the code under test connects
//     ASSERT_TRUE(Peer.Accept());
//     Peer.SendLine("Welcome");
//     Peer.SendLine("511 Login name?");
//     EXPECT_TRUE(Peer.ExpectLine("alice"));
//     Peer.Close();                                  // or Shutdown(), or just destroy the peer
//
// Thread use: construct, drive and destroy the peer from one test thread; the I/O thread is
// internal. Not copyable.

namespace linkwell::test {

// The bound of every wait when the caller gives none.
inline constexpr int PeerDefaultTimeoutMs = 10000;

enum class TPeerTLS : uint8_t {
    Off,        // plain TCP
    On,         // TLS 1.2 or 1.3
    LegacyOnly, // TLS 1.0 and 1.1 only, security level 0 (a client requiring TLS 1.2 must refuse it)
};

struct TPeerOptions {
    TPeerTLS TLS = TPeerTLS::Off;
    // PEM certificate and key served in the TLS modes; empty: TestCerts().ServerCert/ServerKey
    // (signed by the test CA, names 127.0.0.1, ::1 and localhost).
    std::string CertFile;
    std::string KeyFile;
    // Listen on ::1 instead of 127.0.0.1.
    bool IPv6 = false;
};

class TScriptedPeer {
public:
    // Binds and listens; raises std::runtime_error when that fails.
    explicit TScriptedPeer(TPeerOptions Options = {});
    // Closes every connection and the listener, and stops the I/O thread.
    ~TScriptedPeer();
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;

    // "127.0.0.1" (or "::1" with IPv6) and the ephemeral port.
    std::string Host() const;
    uint16_t Port() const;

    // Waits for the next client connection (with TLS: its finished handshake) and makes it the
    // current one. False on time-out or when the TLS handshake failed; LastError() says why.
    bool Accept(int TimeoutMs = PeerDefaultTimeoutMs);
    // Why the last failing call failed (time-out, TLS handshake error text, closed connection).
    std::string LastError() const;
    // Number of connections accepted so far (including failed handshakes).
    std::size_t AcceptedCount() const;

    // Queue bytes for the current client and return at once; the I/O thread writes them in order.
    // A failed write (the client reset the connection) is reported by Flush, and by LastError.
    // Without a current connection these add a test failure.
    void SendLine(std::string_view Text); // Text + CR LF
    void SendRaw(std::string_view Bytes);
    // Waits until every queued byte has been handed to the kernel (on loopback: has reached the
    // client's receive buffer). False on time-out or write error.
    bool Flush(int TimeoutMs = PeerDefaultTimeoutMs);

    // The next line from the client: the bytes up to LF, without the LF and one CR before it
    // (no decoding, no stripping). nullopt when no whole line arrives in time or the client
    // closed first (LastError() says which); a partial line stays buffered.
    std::optional<std::string> ReadLine(int TimeoutMs = PeerDefaultTimeoutMs);
    // ReadLine compared with Expected; the failure message shows what came instead.
    ::testing::AssertionResult ExpectLine(std::string_view Expected, int TimeoutMs = PeerDefaultTimeoutMs);
    // Exactly Count raw bytes from the client, or nullopt (time-out / closed; nothing consumed).
    std::optional<std::string> ReadRaw(std::size_t Count, int TimeoutMs = PeerDefaultTimeoutMs);
    // Every byte received from the client and not read yet (consumed).
    std::string TakeReceived();

    // True once the client has closed its side (end of stream or reset) within TimeoutMs. Bytes
    // that arrived before the close stay readable. Needs reading on (see StopReading).
    bool WaitClientClosed(int TimeoutMs = PeerDefaultTimeoutMs);
    // The same without waiting.
    bool ClientClosed() const;

    // Stops (Resume: restarts) taking bytes from the socket, so that the kernel buffers fill and
    // the client's writes block; used to test a client stuck in a write.
    void StopReading();
    void ResumeReading();

    // Sends what is queued, then ends the sending direction (TLS: close_notify, then FIN); the
    // peer can still read. Waits (bounded) until done.
    void Shutdown(int TimeoutMs = PeerDefaultTimeoutMs);
    // Sends what is queued (bounded), then closes the current connection. Waits until closed.
    void Close(int TimeoutMs = PeerDefaultTimeoutMs);
    // Closes the current connection at once with a reset (RST), dropping anything queued.
    void Reset();

    // Stops listening: later connection attempts are refused.
    void StopListening();

private:
    struct TConnection;
    void Run();
    void Service(TConnection& Connection); // I/O thread, FLock held
    void Drain(TConnection& Connection);   // I/O thread, FLock held
    void WakeIOThread();
    bool WaitFor(std::unique_lock<std::mutex>& Guard, int TimeoutMs, const auto& Ready);
    TConnection* Current() const; // call with FLock held
    void FreeContext();

    TPeerOptions FOptions;
    detail::TNativeSocket FListener = detail::InvalidNativeSocket;
    std::unique_ptr<TWakeSignal> FWake; // wakes the I/O thread's poll
    uint16_t FPort = 0;
    void* FContext = nullptr; // SSL_CTX*, owned

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::unique_ptr<TConnection>> FConnections; // under FLock; owned
    std::size_t FNextToAccept = 0;                          // index into FConnections
    TConnection* FCurrent = nullptr;
    std::size_t FAccepted = 0;
    bool FStop = false;
    bool FListening = true;
    std::string FLastError;
    std::thread FThread;
};

} // namespace linkwell::test
