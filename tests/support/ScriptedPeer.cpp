/*
 * A test scripts one side of a TCP or TLS conversation here while a thread inside the peer does
 * the socket work. Calls on the test thread put bytes and wishes (shut down, close, reset) into
 * the current connection's record under FLock and wake the I/O thread. That thread polls, accepts,
 * shakes hands, writes and reads without blocking, then signals FChanged so that waiting calls
 * look at their condition again. Accept must succeed before the calls that send or read have a
 * connection to work on; it takes clients in the order they arrived. Waits on the test thread's
 * side are bounded, and what went wrong is mostly kept as text for LastError.
 */
#include "support/ScriptedPeer.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "net/SocketUtil.h"
#include "support/PortableSocket.h"

// TLS is served with OpenSSL, which the Windows build does not have: there the peer speaks plain
// TCP only.
#ifndef _WIN32
#define LINKWELL_PEER_TLS 1
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/TestCerts.h"
#else
// Stand-ins so that the TLS branches below compile; with FContext never set they never run.
using SSL = void;
inline void SSL_free(SSL*) {}
#endif

namespace linkwell::test {

using detail::ErrnoText;
#ifdef LINKWELL_PEER_TLS
using detail::OpenSSLErrorText;
#endif

// One client connection, shared by both threads under FLock. FConnections owns it until the peer
// is destroyed, even after its socket is closed, so the pointers that the test thread holds across
// a wait stay valid and bytes already received can still be read.
struct TScriptedPeer::TConnection {
    enum class TState : uint8_t { Handshaking, Ready, Failed, Closed };

    TSocket Fd = NoSocket;
    SSL* Ssl = nullptr;
    // Plain TCP connections start out Ready; Run switches a TLS connection to Handshaking before
    // it is first serviced.
    TState State = TState::Ready;
    // Bytes received (decrypted under TLS) that the test has not taken yet.
    std::string Inbound;
    // Bytes the test queued that the socket has not taken yet. Service erases them from the front
    // as they go out.
    std::string Outbound;
    bool Reading = true;
    bool PeerClosed = false;  // the client closed or reset its side
    bool WantWrite = false;   // the last TLS operation waits for the socket to take bytes
    bool WriteFailed = false; // a write failed; Outbound was dropped
    // The Wanted flags are set by the test thread and carried out by Service; ShutdownDone reports
    // back that the half-close was sent.
    bool ShutdownWanted = false;
    bool ShutdownDone = false;
    bool CloseWanted = false;
    bool ResetWanted = false;
    std::string Error;

    ~TConnection() { CloseNow(); }

    // May be called repeatedly: each handle is cleared once released. A Failed state is kept,
    // because Accept needs it to tell a failed handshake from a connection that was merely closed.
    void CloseNow() {
        if (Ssl) {
            SSL_free(Ssl);
            Ssl = nullptr;
        }
        if (Fd != NoSocket) {
            CloseSocket(Fd);
            Fd = NoSocket;
        }
        if (State != TState::Failed)
            State = TState::Closed;
    }

    // Failed is set after CloseNow, which would otherwise leave Closed in its place.
    void Fail(std::string Why) {
        Error = std::move(Why);
        CloseNow();
        State = TState::Failed;
    }
};

#ifdef LINKWELL_PEER_TLS
namespace {

std::string ReadableTLSError(SSL* Ssl, int Result, const char* Stage) {
    // SSL_get_error looks at OpenSSL's error queue, so it is asked before the queue is turned into
    // text.
    const int Code = SSL_get_error(Ssl, Result);
    std::string Queue = OpenSSLErrorText();
    if (!Queue.empty())
        return std::string(Stage) + ": " + Queue;
    // Callers set errno to 0 before the TLS call, so a value other than 0 belongs to that call.
    // Zero here means the stream ended without a system error, which is reported as a close by the
    // client.
    if (Code == SSL_ERROR_SYSCALL)
        return std::string(Stage) + ": " + (errno ? ErrnoText(errno) : std::string("connection closed by the client"));
    if (Code == SSL_ERROR_ZERO_RETURN)
        return std::string(Stage) + ": the client closed the TLS session";
    return std::string(Stage) + ": SSL error " + std::to_string(Code);
}

} // namespace
#endif

// Sets up the TLS context, then the listener on a port the system picks, then the wake signal, and
// starts the thread last because Run uses all three. Raises std::runtime_error when a step fails;
// by then no thread is running.
TScriptedPeer::TScriptedPeer(TPeerOptions Options) : FOptions(std::move(Options)) {
    if (FOptions.TLS != TPeerTLS::Off) {
#ifndef LINKWELL_PEER_TLS
        throw std::runtime_error("Scripted peer: TLS needs OpenSSL, which this build does not have");
#else
        const TTestCerts& Certs = TestCerts();
        // Certificate and key fall back to the test's own files separately. When only one is given
        // and the two do not belong together, the key check below refuses the pair.
        const std::string Cert = FOptions.CertFile.empty() ? Certs.ServerCert : FOptions.CertFile;
        const std::string Key = FOptions.KeyFile.empty() ? Certs.ServerKey : FOptions.KeyFile;
        SSL_CTX* Context = SSL_CTX_new(TLS_server_method());
        if (!Context)
            throw std::runtime_error("Scripted peer: SSL_CTX_new failed: " + OpenSSLErrorText());
        FContext = Context;
        if (FOptions.TLS == TPeerTLS::LegacyOnly) {
            // Allow the old versions at all on a system whose default security level forbids them.
            SSL_CTX_set_security_level(Context, 0);
            SSL_CTX_set_cipher_list(Context, "DEFAULT:@SECLEVEL=0");
            // Only TLS 1.0 and 1.1 are offered, so a client that insists on 1.2 or later fails the
            // handshake, and Accept reports that.
            SSL_CTX_set_min_proto_version(Context, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(Context, TLS1_1_VERSION);
        } else {
            SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
        }
        if (SSL_CTX_use_certificate_chain_file(Context, Cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(Context, Key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(Context) != 1) {
            const std::string Why = OpenSSLErrorText();
            SSL_CTX_free(Context);
            throw std::runtime_error("Scripted peer: cannot load \"" + Cert + "\" / \"" + Key + "\": " + Why);
        }
#endif
    }

    const int Family = FOptions.IPv6 ? AF_INET6 : AF_INET;
    FListener = OpenStreamSocket(Family);
    if (FListener == NoSocket)
        throw std::runtime_error("Scripted peer: socket failed: " + ErrnoText(SocketError()));
    // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname then
    // overwrites the address with the real port.
    sockaddr_storage Address{};
    TSockLen Length = 0;
    if (FOptions.IPv6) {
        auto* In6 = reinterpret_cast<sockaddr_in6*>(&Address);
        In6->sin6_family = AF_INET6;
        In6->sin6_addr = in6addr_loopback;
        Length = sizeof(sockaddr_in6);
    } else {
        auto* In4 = reinterpret_cast<sockaddr_in*>(&Address);
        In4->sin_family = AF_INET;
        In4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Length = sizeof(sockaddr_in);
    }
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&Address), Length) != 0 || ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        // Read before the clean-up, since closing the socket may change the last error. The
        // destructor does not run when a constructor throws, so listener and context are released
        // by hand.
        const int Error = SocketError();
        CloseSocket(FListener);
        FreeContext();
        throw std::runtime_error("Scripted peer: cannot listen on loopback: " + ErrnoText(Error));
    }
    FPort = ntohs(FOptions.IPv6 ? reinterpret_cast<sockaddr_in6*>(&Address)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&Address)->sin_port);
    try {
        FWake = std::make_unique<TWakeSignal>();
    } catch (const std::exception& Error) {
        CloseSocket(FListener);
        FreeContext();
        throw std::runtime_error(std::string("Scripted peer: ") + Error.what());
    }
    FThread = std::thread([this] { Run(); });
}

TScriptedPeer::~TScriptedPeer() {
    {
        // Set under the lock and followed by a wake: the thread either sees FStop before it polls
        // or is brought out of a poll that has no time-out.
        std::lock_guard Guard(FLock);
        FStop = true;
    }
    WakeIOThread();
    // The thread must be gone before the connections, the listener and the context it works with
    // are released.
    FThread.join();
    FConnections.clear();
    if (FListener != NoSocket)
        CloseSocket(FListener);
    FreeContext();
}

void TScriptedPeer::FreeContext() {
#ifdef LINKWELL_PEER_TLS
    // SSL_CTX_free accepts null, so this also serves a peer without TLS.
    SSL_CTX_free(static_cast<SSL_CTX*>(FContext));
#endif
    FContext = nullptr;
}

std::string TScriptedPeer::Host() const {
    return FOptions.IPv6 ? "::1" : "127.0.0.1";
}

uint16_t TScriptedPeer::Port() const {
    return FPort;
}

void TScriptedPeer::WakeIOThread() {
    FWake->Wake();
}

// Guard must hold FLock; it is released while waiting and held again whenever Ready runs. A
// negative time-out counts as 0, so the condition is checked without waiting. The result is
// Ready's last answer, so a condition that holds just at the deadline still counts.
bool TScriptedPeer::WaitFor(std::unique_lock<std::mutex>& Guard, int TimeoutMs, const auto& Ready) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    return FChanged.wait_until(Guard, Deadline, Ready);
}

// Call with FLock held. Null before the first successful Accept and after an Accept that met a
// failed handshake.
TScriptedPeer::TConnection* TScriptedPeer::Current() const {
    return FCurrent;
}

// ---- the I/O thread -------------------------------------------------------------------------

void TScriptedPeer::Run() {
    using TState = TConnection::TState;
    std::vector<TPollFd> Polled;
    std::vector<TConnection*> Polling;
    // Held throughout except during the poll, so the test thread sees connections only between
    // passes, never halfway through one.
    std::unique_lock Guard(FLock);
    for (;;) {
        if (FStop)
            return;
        // The listener is closed by this thread, between polls, so it never disappears under a
        // poll in progress. StopListening waits for the notification.
        if (!FListening && FListener != NoSocket) {
            CloseSocket(FListener);
            FListener = NoSocket;
            FChanged.notify_all();
        }

        Polled.clear();
        Polling.clear();
        Polled.push_back({FWake->Handle(), POLLIN, 0});
        if (FListener != NoSocket)
            Polled.push_back({FListener, POLLIN, 0});
        for (auto& Connection : FConnections) {
            if (Connection->Fd == NoSocket)
                continue;
            short Events = 0;
            // After the client closed, POLLIN is no longer asked for: the end of the stream stays
            // readable and would make every poll return at once. While Reading is off, arriving
            // bytes stay in the system's buffers until the client can send no more.
            if (Connection->State == TState::Handshaking || (Connection->Reading && !Connection->PeerClosed))
                Events |= POLLIN;
            if (!Connection->Outbound.empty() || Connection->WantWrite)
                Events |= POLLOUT;
            // Nothing to wait for: leave it out, or a reset socket would report POLLERR forever.
            if (Events == 0)
                continue;
            Polled.push_back({Connection->Fd, Events, 0});
            Polling.push_back(Connection.get());
        }
        // Unlocked so that the test thread can queue work meanwhile. The poll has no time-out, so
        // a request made now is noticed only because its caller wakes this thread.
        Guard.unlock();
        PollSockets(Polled.data(), Polled.size(), -1);
        Guard.lock();
        if (FStop)
            return;

        // Requests are stored under FLock before their wake is sent, so whatever the cleared
        // signal announced is already visible to the pass below.
        FWake->Clear();

        if (FListener != NoSocket) {
            // Takes every waiting client; the listener is non-blocking, so the loop ends when none
            // is left.
            for (;;) {
                const TSocket Fd = AcceptSocket(FListener);
                if (Fd == NoSocket)
                    break;
                SetNoDelay(Fd);
                auto Connection = std::make_unique<TConnection>();
                Connection->Fd = Fd;
                // Counted before any handshake, so AcceptedCount includes clients whose handshake
                // fails later and those that Accept has not handed out yet.
                ++FAccepted;
#ifdef LINKWELL_PEER_TLS
                if (FContext) {
                    Connection->Ssl = SSL_new(static_cast<SSL_CTX*>(FContext));
                    BIO* Bio = detail::NewNoSignalSocketBio(Fd);
                    // The same BIO serves reading and writing; the SSL object takes it over, and
                    // SSL_free releases it.
                    SSL_set_bio(Connection->Ssl, Bio, Bio);
                    SSL_set_accept_state(Connection->Ssl);
                    Connection->State = TState::Handshaking;
                }
#endif
                FConnections.push_back(std::move(Connection));
            }
        }

        // Every connection is serviced, not just those the poll reported: a wish such as
        // CloseWanted comes with no socket event, and a client accepted just now can begin its
        // handshake. The sockets do not block, so a needless visit costs little.
        for (auto& Connection : FConnections)
            Service(*Connection);
        FChanged.notify_all();
    }
}

// Runs on the I/O thread with FLock held. The order matters: a reset overrides everything, nothing
// else happens before the handshake is done, and shutting down or closing waits until the queued
// bytes are out.
void TScriptedPeer::Service(TConnection& C) {
    if (C.Fd == NoSocket)
        return;
    if (C.ResetWanted) {
        ResetOnClose(C.Fd);
        C.CloseNow();
        return;
    }
#ifdef LINKWELL_PEER_TLS
    using TState = TConnection::TState;
    if (C.State == TState::Handshaking) {
        // A leftover entry in the error queue or an old errno would be blamed on this call by
        // SSL_get_error and ReadableTLSError, so both are cleared before it.
        ERR_clear_error();
        errno = 0;
        const int Result = SSL_do_handshake(C.Ssl);
        if (Result != 1) {
            const int Code = SSL_get_error(C.Ssl, Result);
            // Not a failure: the handshake goes on when the socket is ready again. POLLIN is asked
            // for anyway in this state; WantWrite adds POLLOUT.
            if (Code == SSL_ERROR_WANT_READ || Code == SSL_ERROR_WANT_WRITE) {
                C.WantWrite = Code == SSL_ERROR_WANT_WRITE;
                return;
            }
            C.Fail(ReadableTLSError(C.Ssl, Result, "TLS handshake failed"));
            return;
        }
        C.WantWrite = false;
        C.State = TState::Ready;
    }
#endif

    // Writes first, so a queued reply goes out before a close is noticed.
    C.WantWrite = false;
    while (!C.Outbound.empty() && !C.WriteFailed) {
        std::size_t Done = 0;
#ifdef LINKWELL_PEER_TLS
        if (C.Ssl) {
            ERR_clear_error();
            errno = 0;
            const int Result = SSL_write_ex(C.Ssl, C.Outbound.data(), C.Outbound.size(), &Done) == 1 ? 1 : 0;
            if (!Result) {
                const int Code = SSL_get_error(C.Ssl, 0);
                if (Code == SSL_ERROR_WANT_WRITE || Code == SSL_ERROR_WANT_READ) {
                    C.WantWrite = Code == SSL_ERROR_WANT_WRITE;
                    break;
                }
                C.WriteFailed = true;
                C.Error = ReadableTLSError(C.Ssl, 0, "write failed");
                break;
            }
        } else
#endif
        {
            const auto Sent = SendSome(C.Fd, C.Outbound.data(), C.Outbound.size());
            // A send may take only part of the queue: if 65536 of 100000 bytes go out, 34464 stay
            // and the loop tries again. Once the socket would block, the rest waits for POLLOUT.
            if (Sent < 0) {
                const int Error = SocketError();
                if (WouldBlock(Error))
                    break;
                C.WriteFailed = true;
                C.Error = "write failed: " + ErrnoText(Error);
                break;
            }
            Done = static_cast<std::size_t>(Sent);
        }
        C.Outbound.erase(0, Done);
    }
    // Dropping the queue makes the connection count as flushed, so a requested close can still go
    // through; PeerClosed ends reading and releases the calls that wait for more input.
    if (C.WriteFailed) {
        C.Outbound.clear();
        C.PeerClosed = true;
    }

    const bool Flushed = C.Outbound.empty();
    if (C.Reading && !C.PeerClosed)
        Drain(C);

    // Closes the sending direction only; reading goes on, so the client can still answer. Under
    // TLS the close_notify goes out ahead of the FIN.
    if (Flushed && C.ShutdownWanted && !C.ShutdownDone) {
#ifdef LINKWELL_PEER_TLS
        if (C.Ssl) {
            ERR_clear_error();
            SSL_shutdown(C.Ssl); // sends close_notify; the answer is not awaited
        }
#endif
        ShutdownSend(C.Fd);
        C.ShutdownDone = true;
    }
    if (Flushed && C.CloseWanted) {
        // Take in what the client already sent, so that closing does not turn into a reset
        // (a close with unread received bytes sends RST, which may destroy data in flight).
        if (!C.PeerClosed)
            Drain(C);
#ifdef LINKWELL_PEER_TLS
        // After Shutdown the close_notify has already been sent and the sending side is closed, so
        // it is not tried again.
        if (C.Ssl && !C.ShutdownDone) {
            ERR_clear_error();
            SSL_shutdown(C.Ssl);
        }
#endif
        C.CloseNow();
    }
}

// Reads until nothing more is available. Under TLS that is required: decrypted bytes may wait
// inside the SSL object, where a poll of the socket does not see them.
void TScriptedPeer::Drain(TConnection& C) {
    char Buffer[65536];
    for (;;) {
        std::size_t Received = 0;
#ifdef LINKWELL_PEER_TLS
        if (C.Ssl) {
            ERR_clear_error();
            errno = 0;
            if (SSL_read_ex(C.Ssl, Buffer, sizeof Buffer, &Received) != 1) {
                const int Code = SSL_get_error(C.Ssl, 0);
                if (Code == SSL_ERROR_WANT_READ)
                    return;
                if (Code == SSL_ERROR_WANT_WRITE) {
                    C.WantWrite = true;
                    return;
                }
                // SSL_ERROR_ZERO_RETURN is an orderly close_notify and leaves Error as it was; any
                // other end of the stream records its reason.
                if (Code != SSL_ERROR_ZERO_RETURN)
                    C.Error = ReadableTLSError(C.Ssl, 0, "read ended");
                C.PeerClosed = true;
                return;
            }
        } else
#endif
        {
            const auto Result = ReceiveSome(C.Fd, Buffer, sizeof Buffer);
            if (Result < 0) {
                const int Error = SocketError();
                if (WouldBlock(Error))
                    return;
                C.Error = "read ended: " + ErrnoText(Error);
                C.PeerClosed = true;
                return;
            }
            if (Result == 0) {
                C.PeerClosed = true;
                return;
            }
            Received = static_cast<std::size_t>(Result);
        }
        C.Inbound.append(Buffer, Received);
    }
}

// ---- the test thread's side -----------------------------------------------------------------

bool TScriptedPeer::Accept(int TimeoutMs) {
    using TState = TConnection::TState;
    std::unique_lock Guard(FLock);
    // Clients are handed out strictly in order of arrival, so one still shaking hands holds back a
    // later one that is ready. A time-out leaves the current connection in place.
    const bool Arrived = WaitFor(Guard, TimeoutMs, [this] {
        return FNextToAccept < FConnections.size() && FConnections[FNextToAccept]->State != TState::Handshaking;
    });
    if (!Arrived) {
        FLastError = "no client connected within " + std::to_string(TimeoutMs) + " ms";
        return false;
    }
    // The previous connection is closed by the I/O thread once its queue is flushed; this call
    // does not wait for that.
    if (FCurrent && FCurrent->Fd != NoSocket)
        FCurrent->CloseWanted = true;
    TConnection* Next = FConnections[FNextToAccept++].get();
    // The failed client is used up: with two clients of which the first fails, this call returns
    // false and the next one can return the second.
    if (Next->State == TState::Failed) {
        FLastError = Next->Error;
        FCurrent = nullptr;
        WakeIOThread();
        return false;
    }
    FCurrent = Next;
    WakeIOThread();
    return true;
}

std::string TScriptedPeer::LastError() const {
    std::lock_guard Guard(FLock);
    return FLastError;
}

std::size_t TScriptedPeer::AcceptedCount() const {
    std::lock_guard Guard(FLock);
    return FAccepted;
}

void TScriptedPeer::SendRaw(std::string_view Bytes) {
    {
        std::lock_guard Guard(FLock);
        TConnection* C = Current();
        if (!C) {
            ADD_FAILURE() << "Scripted peer: send without an accepted connection";
            return;
        }
        // A requested close counts as closed already. ADD_FAILURE marks the test as failed but
        // lets it run on.
        if (C->Fd == NoSocket || C->CloseWanted) {
            ADD_FAILURE() << "Scripted peer: send on a closed connection";
            return;
        }
        C->Outbound.append(Bytes);
    }
    // The bytes are only queued here; Flush tells whether the socket took them.
    WakeIOThread();
}

void TScriptedPeer::SendLine(std::string_view Text) {
    std::string Line(Text);
    Line += "\r\n";
    SendRaw(Line);
}

bool TScriptedPeer::Flush(int TimeoutMs) {
    std::unique_lock Guard(FLock);
    TConnection* C = Current();
    if (!C)
        return false;
    // Done means that the system's socket took the bytes, not that the client has read them.
    const bool Done = WaitFor(Guard, TimeoutMs, [C] {
        return (C->Outbound.empty() && !C->WantWrite) || C->WriteFailed || C->Fd == NoSocket;
    });
    if (!Done)
        FLastError = "the client did not take the queued bytes within " + std::to_string(TimeoutMs) + " ms";
    else if (C->WriteFailed)
        FLastError = C->Error;
    // A failed write also empties Outbound, so an empty queue alone does not prove success.
    return Done && !C->WriteFailed && C->Outbound.empty();
}

std::optional<std::string> TScriptedPeer::ReadLine(int TimeoutMs) {
    std::unique_lock Guard(FLock);
    TConnection* C = Current();
    if (!C) {
        FLastError = "no accepted connection";
        return std::nullopt;
    }
    const bool Ready = WaitFor(Guard, TimeoutMs, [C] {
        return C->Inbound.find('\n') != std::string::npos || C->PeerClosed || C->Fd == NoSocket;
    });
    // The buffer decides, not Ready: a whole line that arrived before the client closed is still
    // returned. Without one, the partial text stays buffered for ReadRaw or TakeReceived.
    const std::size_t End = C->Inbound.find('\n');
    if (End == std::string::npos) {
        FLastError = Ready ? "the connection closed before a whole line arrived"
                           : "no whole line within " + std::to_string(TimeoutMs) + " ms";
        if (!C->Inbound.empty())
            FLastError += " (buffered: \"" + C->Inbound.substr(0, 200) + "\")";
        return std::nullopt;
    }
    // With "abc\r\nde" buffered, End is 4: "abc\r" is cut out, the newline is erased with it, "de"
    // stays for the next call and the result is "abc".
    std::string Line = C->Inbound.substr(0, End);
    C->Inbound.erase(0, End + 1);
    if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
    return Line;
}

::testing::AssertionResult TScriptedPeer::ExpectLine(std::string_view Expected, int TimeoutMs) {
    // The line is consumed even when it differs from Expected. ReadLine has released FLock by the
    // time LastError takes it; the two must not overlap, as the mutex is not recursive.
    std::optional<std::string> Line = ReadLine(TimeoutMs);
    if (!Line)
        return ::testing::AssertionFailure() << "expected the line \"" << Expected << "\", but " << LastError();
    if (*Line != Expected)
        return ::testing::AssertionFailure() << "expected the line \"" << Expected << "\", got \"" << *Line << "\"";
    return ::testing::AssertionSuccess();
}

std::optional<std::string> TScriptedPeer::ReadRaw(std::size_t Count, int TimeoutMs) {
    std::unique_lock Guard(FLock);
    TConnection* C = Current();
    if (!C) {
        FLastError = "no accepted connection";
        return std::nullopt;
    }
    const bool Ready = WaitFor(Guard, TimeoutMs,
                               [C, Count] { return C->Inbound.size() >= Count || C->PeerClosed || C->Fd == NoSocket; });
    // All or nothing: with 4 of 10 bytes buffered the call fails and the 4 stay for a later read.
    // A Count of 0 succeeds at once with an empty string.
    if (C->Inbound.size() < Count) {
        FLastError = std::string(Ready ? "the connection closed" : "time-out") + " after " +
                     std::to_string(C->Inbound.size()) + " of " + std::to_string(Count) + " bytes";
        return std::nullopt;
    }
    std::string Bytes = C->Inbound.substr(0, Count);
    C->Inbound.erase(0, Count);
    return Bytes;
}

// Takes what the I/O thread has read so far, without waiting for more.
std::string TScriptedPeer::TakeReceived() {
    std::lock_guard Guard(FLock);
    TConnection* C = Current();
    if (!C)
        return {};
    return std::exchange(C->Inbound, {});
}

bool TScriptedPeer::WaitClientClosed(int TimeoutMs) {
    std::unique_lock Guard(FLock);
    TConnection* C = Current();
    if (!C)
        return false;
    // A close is noticed by reading or by a failed write, so while StopReading is in effect a
    // client that merely closes may go unnoticed.
    return WaitFor(Guard, TimeoutMs, [C] { return C->PeerClosed; });
}

bool TScriptedPeer::ClientClosed() const {
    std::lock_guard Guard(FLock);
    TConnection* C = Current();
    return C && C->PeerClosed;
}

// Bytes already in Inbound can still be taken; only reading from the socket pauses.
void TScriptedPeer::StopReading() {
    std::lock_guard Guard(FLock);
    if (TConnection* C = Current())
        C->Reading = false;
    // The receive buffer keeps its size: shrinking it would clamp the connection's window for
    // good, so that after ResumeReading what the client queued meanwhile would only trickle in.
    WakeIOThread();
}

void TScriptedPeer::ResumeReading() {
    std::lock_guard Guard(FLock);
    if (TConnection* C = Current())
        C->Reading = true;
    // Needed because the running poll was set up without POLLIN for this connection and would not
    // notice the bytes that are waiting.
    WakeIOThread();
}

// Sends the queued bytes first, then ends the sending direction. After a time-out the wish stays
// set, so the shutdown still happens if the queue drains later.
void TScriptedPeer::Shutdown(int TimeoutMs) {
    std::unique_lock Guard(FLock);
    TConnection* C = Current();
    if (!C || C->Fd == NoSocket)
        return;
    C->ShutdownWanted = true;
    WakeIOThread();
    if (!WaitFor(Guard, TimeoutMs, [C] { return C->ShutdownDone || C->Fd == NoSocket; }))
        ADD_FAILURE() << "Scripted peer: shutdown not done within " << TimeoutMs << " ms (client not reading?)";
}

void TScriptedPeer::Close(int TimeoutMs) {
    std::unique_lock Guard(FLock);
    TConnection* C = Current();
    if (!C || C->Fd == NoSocket)
        return;
    C->CloseWanted = true;
    WakeIOThread();
    if (WaitFor(Guard, TimeoutMs, [C] { return C->Fd == NoSocket; }))
        return;
    // The client does not take the queued bytes: drop them and close anyway.
    C->Outbound.clear();
    C->WantWrite = false;
    WakeIOThread();
    // With the queue empty the next pass counts as flushed and closes the socket. Both waits
    // together can take twice TimeoutMs, for example 2 s for 1000.
    WaitFor(Guard, TimeoutMs, [C] { return C->Fd == NoSocket; });
}

void TScriptedPeer::Reset() {
    std::unique_lock Guard(FLock);
    TConnection* C = Current();
    if (!C || C->Fd == NoSocket)
        return;
    // Service looks at this wish before anything else, so neither queued output nor unread input
    // delays the reset.
    C->ResetWanted = true;
    C->Outbound.clear();
    WakeIOThread();
    WaitFor(Guard, PeerDefaultTimeoutMs, [C] { return C->Fd == NoSocket; });
}

// Waits until the listener is really closed, so that a later connection attempt finds nobody
// listening. Clients already taken in stay and can still be handed out by Accept.
void TScriptedPeer::StopListening() {
    std::unique_lock Guard(FLock);
    FListening = false;
    WakeIOThread();
    WaitFor(Guard, PeerDefaultTimeoutMs, [this] { return FListener == NoSocket; });
}

} // namespace linkwell::test
