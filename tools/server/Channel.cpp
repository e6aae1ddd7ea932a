/*
 * Moves bytes over one client socket, plain or through TLS, and reduces the outcome of each call
 * to a TIOResult. A channel without an SSL_CTX counts as past its handshake from the start;
 * otherwise Handshake is repeated until it gives Done, before Read and Write carry data. Failed
 * TLS calls go through TLSResult, which keeps FWantsWrite and FLastError up to date. ShutdownWrite
 * ends the sending direction, and the destructor releases the session and the socket.
 */
#include "server/Channel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "PosixCalls.h"

namespace linkwell::server {

// Returns the oldest queued error and drops the rest, so nothing stale reaches the next TLS call.
// The text is empty when the queue was empty, which TLSResult uses to recognise a plain
// disconnect.
std::string TakeOpenSSLError() {
    unsigned long Code = ERR_get_error();
    std::string Text;
    if (Code != 0) {
        char Buffer[256];
        ERR_error_string_n(Code, Buffer, sizeof Buffer);
        Text = Buffer;
    }
    ERR_clear_error();
    return Text;
}

// The channel takes over Socket and closes it in its destructor.
TServerChannel::TServerChannel(int Socket, SSL_CTX* Context) : FSocket(Socket) {
    if (Context == nullptr) {
        FHandshakeDone = true;
        return;
    }
    FSSL = SSL_new(Context);
    if (FSSL == nullptr || SSL_set_fd(FSSL, FSocket) != 1) {
        FLastError = "cannot create TLS session: " + TakeOpenSSLError();
        // Handshake() reports the failure.
        return;
    }
    // Sets the server side of the handshake; SSL_do_handshake needs to know which side it plays.
    SSL_set_accept_state(FSSL);
}

TServerChannel::~TServerChannel() {
    // SSL_set_fd does not hand the socket over to the session, so SSL_free leaves it open and it
    // is closed separately below.
    if (FSSL != nullptr) {
        SSL_free(FSSL);
        FSSL = nullptr;
    }
    if (FSocket >= 0) {
        ::close(FSocket);
        FSocket = -1;
    }
}

// Must follow the failed call before anything else touches the OpenSSL error queue or errno, since
// SSL_get_error looks at both the return value and the queue. FWantsWrite records which readiness
// to wait for, and that need not match the call: a TLS read can be waiting to write.
TIOResult TServerChannel::TLSResult(int Ret, const char* What) {
    int Error = SSL_get_error(FSSL, Ret);
    switch (Error) {
    case SSL_ERROR_WANT_READ:
        FWantsWrite = false;
        return TIOResult::WouldBlock;
    case SSL_ERROR_WANT_WRITE:
        FWantsWrite = true;
        return TIOResult::WouldBlock;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return TIOResult::Closed;
    case SSL_ERROR_SYSCALL: {
        // Copied before the error queue is read, as later calls may change errno.
        int SavedErrno = errno;
        std::string Detail = TakeOpenSSLError();
        if (Detail.empty() && (SavedErrno == 0 || SavedErrno == ECONNRESET || SavedErrno == EPIPE)) {
            // End of stream without close_notify, or a reset: the peer is gone.
            FLastError = std::string(What) + ": connection closed by peer";
            return TIOResult::Closed;
        }
        FLastError = std::string(What) + ": " + (Detail.empty() ? std::strerror(SavedErrno) : Detail);
        return TIOResult::Failed;
    }
    default:
        FLastError = std::string(What) + ": " + TakeOpenSSLError();
        return TIOResult::Failed;
    }
}

// Called again after each WouldBlock. Error is set only together with Failed.
TIOResult TServerChannel::Handshake(std::string& Error) {
    if (FHandshakeDone) {
        return TIOResult::Done;
    }
    if (FSSL == nullptr) {
        Error = FLastError;
        return TIOResult::Failed;
    }
    ERR_clear_error();
    int Ret = SSL_do_handshake(FSSL);
    if (Ret == 1) {
        FHandshakeDone = true;
        FWantsWrite = false;
        return TIOResult::Done;
    }
    // Why a client certificate was refused, read before TLSResult drains the error queue.
    std::string CertificateFault;
    // Peeking leaves the entry queued for TLSResult. With an empty queue Last is 0, the library
    // test fails, and the verify result is consulted instead.
    const unsigned long Last = ERR_peek_last_error();
    if (ERR_GET_LIB(Last) == ERR_LIB_SSL && ERR_GET_REASON(Last) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        CertificateFault = "the client sent no certificate, and one is required";
    } else if (long Verified = SSL_get_verify_result(FSSL); Verified != X509_V_OK) {
        CertificateFault = std::string("client certificate rejected: ") + X509_verify_cert_error_string(Verified);
    }
    TIOResult Result = TLSResult(Ret, "TLS handshake");
    // The fault is used only when the handshake really failed; on WouldBlock it is dropped.
    if (Result == TIOResult::Failed && !CertificateFault.empty()) {
        Error = CertificateFault + " (" + FLastError + ")";
        return Result;
    }
    // Turned into Failed, so a caller sees only Done, WouldBlock or Failed from a handshake.
    if (Result == TIOResult::Closed) {
        Error = "connection closed during the TLS handshake";
        return TIOResult::Failed;
    }
    if (Result == TIOResult::Failed) {
        Error = FLastError;
    }
    return Result;
}

// Count must be above 0: on a plain socket a recv of zero bytes returns 0, which is taken as the
// end of the stream. Got is above 0 only with Done.
TIOResult TServerChannel::Read(char* Buffer, std::size_t Count, std::size_t& Got) {
    Got = 0;
    if (FSSL == nullptr) {
        for (;;) {
            ssize_t N = ::recv(FSocket, Buffer, Count, 0);
            if (N > 0) {
                Got = static_cast<std::size_t>(N);
                return TIOResult::Done;
            }
            if (N == 0) {
                return TIOResult::Closed;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return TIOResult::WouldBlock;
            }
            if (errno == ECONNRESET) {
                FLastError = "connection reset by peer";
                return TIOResult::Closed;
            }
            FLastError = std::string("read: ") + std::strerror(errno);
            return TIOResult::Failed;
        }
    }
    // An entry left by an earlier call would make SSL_get_error report a failure that this read
    // did not have.
    ERR_clear_error();
    std::size_t N = 0;
    int Ret = SSL_read_ex(FSSL, Buffer, Count, &N);
    if (Ret == 1) {
        Got = N;
        FWantsWrite = false;
        return TIOResult::Done;
    }
    // The _ex calls return 0 on failure, so 0 is the value SSL_get_error needs.
    return TLSResult(0, "TLS read");
}

TIOResult TServerChannel::Write(const char* Buffer, std::size_t Count, std::size_t& Written) {
    Written = 0;
    // Nothing was sent, so the answer is not Done; Done means that at least one byte was taken.
    if (Count == 0) {
        return TIOResult::WouldBlock;
    }
    if (FSSL == nullptr) {
        for (;;) {
            ssize_t N = posix::SendNoSignal(FSocket, Buffer, Count);
            if (N > 0) {
                // May be less than Count: if 5000 of 8000 bytes fit, Written is 5000 and the
                // caller still has 3000 to send.
                Written = static_cast<std::size_t>(N);
                return TIOResult::Done;
            }
            if (N < 0 && errno == EINTR) {
                continue;
            }
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return TIOResult::WouldBlock;
            }
            if (N < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                FLastError = "connection closed by peer";
                return TIOResult::Closed;
            }
            FLastError = std::string("write: ") + std::strerror(errno);
            return TIOResult::Failed;
        }
    }
    ERR_clear_error();
    std::size_t N = 0;
    int Ret = SSL_write_ex(FSSL, Buffer, Count, &N);
    if (Ret == 1) {
        Written = N;
        FWantsWrite = false;
        return TIOResult::Done;
    }
    // After WouldBlock OpenSSL expects the write to be repeated with the same data, because part
    // of the record may already be under way.
    return TLSResult(0, "TLS write");
}

// Tells of bytes already decrypted inside the session, which poll() on the socket cannot show. If
// a record of 16384 bytes is read with a buffer of 4096, 12288 remain here, and waiting for the
// socket first could stall.
bool TServerChannel::HasBufferedInput() const {
    return FSSL != nullptr && FHandshakeDone && SSL_pending(FSSL) > 0;
}

// Closes only the sending direction, so input can still be read. The close_notify has to go out
// before shutdown(), after which the socket sends nothing more. Further calls do nothing.
void TServerChannel::ShutdownWrite() {
    if (FWriteShut) {
        return;
    }
    FWriteShut = true;
    if (FSSL != nullptr && FHandshakeDone) {
        // Best effort: a close_notify that does not fit into the socket now is not retried.
        ERR_clear_error();
        SSL_shutdown(FSSL);
        ERR_clear_error();
    }
    ::shutdown(FSocket, SHUT_WR);
}

} // namespace linkwell::server
