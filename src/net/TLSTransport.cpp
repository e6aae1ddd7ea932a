#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "PosixCalls.h"
#include "linkwell/platform/Errors.h"
#include "net/SocketChannel.h"
#include "net/SocketUtil.h"
#include "net/TLSTrust.h"

// TLS over a connected TCP socket with OpenSSL 3. The socket stays non-blocking and every wait
// goes through WaitSocket, so the handshake, reads and writes can all be woken or aborted.

namespace linkwell::detail {
namespace {

struct TContextDeleter {
    void operator()(SSL_CTX* Context) const { SSL_CTX_free(Context); }
};
struct TSessionDeleter {
    void operator()(SSL* Session) const { SSL_free(Session); }
};
using TContext = std::unique_ptr<SSL_CTX, TContextDeleter>;
using TSession = std::unique_ptr<SSL, TSessionDeleter>;

bool IsIPAddress(const std::string& Host) {
    in6_addr Buffer{};
    return inet_pton(AF_INET, Host.c_str(), &Buffer) == 1 || inet_pton(AF_INET6, Host.c_str(), &Buffer) == 1;
}

// The reason of a failed TLS call whose SSL_get_error was Code, with errno as it was then.
std::string FailureText(int Code, int SavedErrno) {
    // An alert about the client certificate says so first: the library's text alone ("tlsv13
    // alert certificate required") does not tell that this side is at fault.
    const std::string Hint = ClientCertificateAlertHint();
    std::string Queue = OpenSSLErrorText();
    if (!Queue.empty())
        return Hint.empty() ? Queue : Hint + " (" + Queue + ")";
    if (Code == SSL_ERROR_SYSCALL)
        return SavedErrno ? ErrnoText(SavedErrno) : std::string("the connection was closed by the peer");
    if (Code == SSL_ERROR_ZERO_RETURN)
        return "the peer closed the TLS session";
    return "TLS error " + std::to_string(Code);
}

// TLS transport: one SSL session over its own socket. Used by the connection's owner thread;
// Wake and Abort from any thread (they only touch the signal).
class TTLSTransport final : public ITransport {
public:
    TTLSTransport(TSocketHandle Socket, std::unique_ptr<TTrustCheck> Trust, TSession Session,
                  std::shared_ptr<TWakeSignal> Signal)
        : FSocket(std::move(Socket)), FTrust(std::move(Trust)), FSession(std::move(Session)),
          FSignal(std::move(Signal)) {}
    ~TTLSTransport() override { Close(); }

    // Fills Buffer as ReadSome does; when that filled it and more is already decrypted, some of
    // the rest goes to Extra without touching the socket.
    std::size_t ReadSomeScattered(void* Buffer, std::size_t Count, void* Extra, std::size_t ExtraCount,
                                  int TimeoutMs) override {
        const std::size_t Received = ReadSome(Buffer, Count, TimeoutMs);
        if (Count == 0 || Received < Count || Extra == nullptr || ExtraCount == 0)
            return Received;
        const int Pending = SSL_pending(FSession.get());
        if (Pending <= 0)
            return Received;
        std::size_t More = 0;
        ERR_clear_error();
        if (SSL_read_ex(FSession.get(), Extra, std::min(ExtraCount, static_cast<std::size_t>(Pending)), &More) != 1) {
            ERR_clear_error();
            More = 0; // the pending bytes stay for the next read, which reports any failure
        }
        return Received + More;
    }

    std::size_t ReadSome(void* Buffer, std::size_t Count, int TimeoutMs) override {
        CheckOpen();
        if (Count == 0)
            return 0;
        const TDeadline Deadline(TimeoutMs);
        for (;;) {
            FSignal->ThrowIfAborted();
            ERR_clear_error();
            errno = 0;
            std::size_t Received = 0;
            if (SSL_read_ex(FSession.get(), Buffer, Count, &Received) == 1)
                return Received;
            const int SavedErrno = errno;
            const int Code = SSL_get_error(FSession.get(), 0);
            short Events = 0;
            if (Code == SSL_ERROR_WANT_READ) {
                Events = POLLIN;
            } else if (Code == SSL_ERROR_WANT_WRITE) {
                Events = POLLOUT;
            } else if (Code == SSL_ERROR_ZERO_RETURN) {
                throw EConnectionClosedError("The connection was closed by the peer.");
            } else if (Code == SSL_ERROR_SYSCALL && (SavedErrno == 0 || ClosedByPeer(SavedErrno))) {
                FBroken = true;
                throw EConnectionClosedError("The connection was closed by the peer: " + FailureText(Code, SavedErrno));
            } else {
                FBroken = true;
                throw ESocketError("Reading from the TLS connection failed: " + FailureText(Code, SavedErrno));
            }
            if (TimeoutMs == 0)
                return 0;
            SendKeptBack();
            // A socket that is readable may carry only TLS housekeeping (a session ticket); the
            // loop then asks again for the rest of the time.
            const TWaitResult Waited = TimeoutMs < 0
                                           ? detail::WaitUnbounded(FSocket.Get(), Events, *FSignal, true, false)
                                           : WaitSocket(FSocket.Get(), Events, Deadline, *FSignal, true);
            if (Waited != TWaitResult::Ready)
                return 0;
        }
    }

    void WriteGathered(const void* Head, std::size_t HeadCount, const void* Body, std::size_t BodyCount) override {
        WriteJoined(static_cast<const char*>(Head), HeadCount, static_cast<const char*>(Body), BodyCount, false);
    }

    void WriteGatheredMore(const void* Head, std::size_t HeadCount, const void* Body, std::size_t BodyCount) override {
        WriteJoined(static_cast<const char*>(Head), HeadCount, static_cast<const char*>(Body), BodyCount, true);
    }

    void WriteAll(const void* Buffer, std::size_t Count) override {
        WriteJoined(nullptr, 0, static_cast<const char*>(Buffer), Count, false);
    }

    bool WaitReadable(int TimeoutMs) override {
        CheckOpen();
        FSignal->ThrowIfAborted();
        if (SSL_pending(FSession.get()) > 0)
            return true;
        if (TimeoutMs != 0)
            SendKeptBack();
        if (TimeoutMs < 0)
            return detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, true, false) == TWaitResult::Ready;
        return WaitSocket(FSocket.Get(), POLLIN, TDeadline(TimeoutMs), *FSignal, true) == TWaitResult::Ready;
    }

    bool Readable() override {
        if (!FSession)
            return false;
        if (SSL_pending(FSession.get()) > 0)
            return true;
        pollfd Polled{FSocket.Get(), POLLIN, 0};
        return ::poll(&Polled, 1, 0) > 0;
    }

    void Close() override {
        if (!FSession)
            return;
        if (!FBroken) {
            // One non-blocking attempt to say goodbye (close_notify); the answer is not awaited.
            ERR_clear_error();
            SSL_shutdown(FSession.get());
            ERR_clear_error();
        }
        FSession.reset();
        FSocket.Close();
        FKeptBack.clear();
    }

    bool IsOpen() const override { return FSession != nullptr; }
    void Wake() noexcept override { FSignal->Wake(); }
    void Abort() noexcept override { FSignal->Abort(); }

    void SetSendBufferSize(int Bytes) override { FSocket.SetSendBufferSize(Bytes); }
    std::string PeerAddress() const override { return FSocket.PeerAddress(); }

private:
    void CheckOpen() const {
        if (!FSession)
            throw EConnectionClosedError("The connection is closed.");
    }

    // TLS sends records of at most RecordBytes. What is written goes out behind the bytes kept
    // back by an earlier WriteGatheredMore; those, the head and as much of the body as fills the
    // record are joined in a kept buffer, and the rest of the body goes straight from where it
    // is. With KeepBack, the end of the body that would make a part-filled record is kept back
    // (copied) for the next write instead: an upload's blocks are a little larger than a whole
    // number of records (the header lines), and sending each block's end in a record of its own
    // costs a record, and a write, per block. Of the body, at most a record's worth is copied at
    // its start and at most one at its end; heads are lines, and are copied whole.
    void WriteJoined(const char* Head, std::size_t HeadCount, const char* Body, std::size_t BodyCount, bool KeepBack) {
        if (FKeptBack.empty() && HeadCount == 0 && !KeepBack) {
            SendRecords(Body, BodyCount);
            return;
        }
        FJoined.assign(FKeptBack.begin(), FKeptBack.end());
        FKeptBack.clear();
        FJoined.insert(FJoined.end(), Head, Head + HeadCount);
        std::size_t Used = 0;
        if (FJoined.size() % RecordBytes != 0) {
            Used = std::min(BodyCount, RecordBytes - FJoined.size() % RecordBytes);
            FJoined.insert(FJoined.end(), Body, Body + Used);
        }
        const std::size_t Rest = BodyCount - Used;
        if (KeepBack && Rest == 0) {
            // Everything is joined: its part-filled last record waits.
            const std::size_t Keep = FJoined.size() % RecordBytes;
            SendRecords(FJoined.data(), FJoined.size() - Keep);
            FKeptBack.assign(FJoined.end() - static_cast<std::ptrdiff_t>(Keep), FJoined.end());
            return;
        }
        const std::size_t Keep = KeepBack ? Rest % RecordBytes : 0;
        SendRecords(FJoined.data(), FJoined.size());
        SendRecords(Body + Used, Rest - Keep);
        FKeptBack.assign(Body + BodyCount - Keep, Body + BodyCount);
    }

    // Sends what an earlier WriteGatheredMore kept back: before a wait for the peer, which may
    // be waiting for exactly those bytes.
    void SendKeptBack() {
        if (FKeptBack.empty())
            return;
        FJoined.swap(FKeptBack);
        FKeptBack.clear();
        SendRecords(FJoined.data(), FJoined.size());
    }

    void SendRecords(const char* Next, std::size_t Count) {
        if (Count == 0)
            return;
        CheckOpen();
        while (Count > 0) {
            FSignal->ThrowIfAborted();
            ERR_clear_error();
            errno = 0;
            std::size_t Sent = 0;
            if (SSL_write_ex(FSession.get(), Next, Count, &Sent) == 1) {
                Next += Sent;
                Count -= Sent;
                continue;
            }
            const int SavedErrno = errno;
            const int Code = SSL_get_error(FSession.get(), 0);
            // A write that waits for the peer, in either direction, counts as a write's stall.
            if (Code == SSL_ERROR_WANT_WRITE) {
                detail::WaitUnbounded(FSocket.Get(), POLLOUT, *FSignal, false, true);
            } else if (Code == SSL_ERROR_WANT_READ) {
                detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, false, true);
            } else {
                FBroken = true;
                if (Code == SSL_ERROR_ZERO_RETURN || (Code == SSL_ERROR_SYSCALL && ClosedByPeer(SavedErrno)))
                    throw EConnectionClosedError("The connection was closed by the peer while writing: " +
                                                 FailureText(Code, SavedErrno));
                throw ESocketError("Writing to the TLS connection failed: " + FailureText(Code, SavedErrno));
            }
        }
    }

    static constexpr std::size_t RecordBytes = 16384;

    TSocketHandle FSocket;
    // The session's trust check, when it has one: kept as long as the session, which may verify
    // a certificate again (a renegotiation) and finds the check through its pointer.
    std::unique_ptr<TTrustCheck> FTrust;
    TSession FSession;
    std::shared_ptr<TWakeSignal> FSignal;
    bool FBroken = false; // a fatal TLS error happened: no close_notify may be sent
    std::vector<char> FJoined;   // the first record of a write, joined
    std::vector<char> FKeptBack; // the end of a WriteGatheredMore, sent in front of what follows
};

TContext MakeClientContext(const TTLSSettings& TLS) {
    TContext Context(SSL_CTX_new(TLS_client_method()));
    if (!Context)
        throw ESocketError("Cannot set up TLS: " + OpenSSLErrorText());
    // TLS 1.0 and 1.1 are broken and disabled by current systems; 1.2 is the floor.
    SSL_CTX_set_min_proto_version(Context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(Context.get(), SSL_VERIFY_PEER, nullptr);
    // Pins and the verification hook of a session; a session without them is verified as usual.
    InstallTrustCallback(Context.get());
    // A peer that drops TCP without close_notify ends the stream like a clean close; the line
    // framing above notices a cut line or block by itself.
    SSL_CTX_set_options(Context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(Context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A CA file's certificates are the only trusted roots when it is set (an application that
    // names its own CA trusts no other); without one, the system's store.
    if (TLS.CAFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(Context.get()) != 1)
            ERR_clear_error();
    } else if (SSL_CTX_load_verify_locations(Context.get(), TLS.CAFile.c_str(), nullptr) != 1) {
        throw ESocketError("Cannot load the TLS CA file \"" + TLS.CAFile + "\": " + OpenSSLErrorText());
    }
    return Context;
}

// What identifies the content of a CA file without reading it: a file replaced or rewritten gets
// another inode, size or modification time.
struct TFileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    int64_t ModifiedNs = 0;
    bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOf(const std::string& Path) {
    struct stat Info {};
    if (Path.empty() || ::stat(Path.c_str(), &Info) != 0)
        return {}; // no file: loading it fails, and nothing is kept for it
    return {Info.st_dev, Info.st_ino, Info.st_size, posix::ModifiedNanoseconds(Info)};
}

// What a context's trusted roots come from: the CA file when one is set, else the system's store
// as OpenSSL finds it (its default file and directory, which SSL_CERT_FILE and SSL_CERT_DIR
// replace), each with the stamp of what it names now.
struct TRootsSource {
    std::string File;
    std::string Directory; // the system's store only
    TFileStamp FileStamp;
    TFileStamp DirectoryStamp;
    bool operator==(const TRootsSource&) const = default;
};

TRootsSource RootsSourceOf(const TTLSSettings& TLS) {
    TRootsSource Source;
    if (!TLS.CAFile.empty()) {
        Source.File = TLS.CAFile;
    } else {
        const char* File = std::getenv(X509_get_default_cert_file_env());
        const char* Directory = std::getenv(X509_get_default_cert_dir_env());
        Source.File = File ? File : X509_get_default_cert_file();
        Source.Directory = Directory ? Directory : X509_get_default_cert_dir();
        Source.DirectoryStamp = StampOf(Source.Directory);
    }
    Source.FileStamp = StampOf(Source.File);
    return Source;
}

// Building a client context loads the system's whole trusted store, tens of milliseconds of work,
// so contexts are built once per source of roots and shared by every connection that uses the
// same one (a context is safe to share once configured). A CA file or system store that changed
// on disk, or the environment naming another store, gets a new context. Each caller receives its
// own reference, so a context dropped from the cache lives on in the sessions still using it.
TContext SharedClientContext(const TTLSSettings& TLS) {
    struct TEntry {
        TRootsSource Source;
        TContext Context;
    };
    static std::mutex Lock;
    static std::vector<TEntry> Cache; // a few CA files at most; the oldest goes first
    constexpr std::size_t CacheSize = 8;

    const TRootsSource Source = RootsSourceOf(TLS);
    const auto Reference = [](const TContext& Context) {
        SSL_CTX_up_ref(Context.get());
        return TContext(Context.get());
    };
    {
        std::lock_guard Guard(Lock);
        for (const TEntry& Entry : Cache)
            if (Entry.Source == Source)
                return Reference(Entry.Context);
    }
    TContext Built = MakeClientContext(TLS); // outside the lock: other connections need not wait
    std::lock_guard Guard(Lock);
    std::erase_if(Cache, [&](const TEntry& Entry) {
        return Entry.Source.File == Source.File && Entry.Source.Directory == Source.Directory;
    });
    if (Cache.size() >= CacheSize)
        Cache.erase(Cache.begin());
    Cache.push_back({Source, Reference(Built)});
    return Built;
}

} // namespace

std::unique_ptr<ITransport> StartTLS(TSocketHandle Socket, const std::string& Host, uint16_t Port,
                                     const TTLSSettings& TLS, std::shared_ptr<TWakeSignal> Signal) {
    ERR_clear_error();
    // The name the certificate must carry: the one the application expects, else the host dialled.
    const std::string& Name = TLS.ServerName.empty() ? Host : TLS.ServerName;
    if (const std::string Fault = TLSNameFault(Name); !Fault.empty())
        throw ESocketError("Cannot set up TLS for the host \"" + TLSNameText(Name) + "\": " + Fault);
    auto Trust = std::make_unique<TTrustCheck>(TLS, Name);
    TContext Context = SharedClientContext(TLS);
    TSession Session(SSL_new(Context.get()));
    if (!Session)
        throw ESocketError("Cannot set up TLS: " + OpenSSLErrorText());
    if (Trust->Needed())
        Trust->Attach(Session.get());
    else
        Trust.reset();
    UseClientCertificate(Session.get(), TLS);
    BIO* Bio = NewNoSignalSocketBio(Socket.Get());
    if (!Bio)
        throw ESocketError("Cannot set up TLS: " + OpenSSLErrorText());
    SSL_set_bio(Session.get(), Bio, Bio);

    // The certificate must name the host we asked for: an IP address is matched against the
    // certificate's IP entries, a name against its DNS entries (and sent as SNI).
    if (IsIPAddress(Name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Session.get()), Name.c_str()) != 1)
            throw ESocketError("Cannot set up TLS for the address \"" + Name + "\": " + OpenSSLErrorText());
    } else {
        SSL_set_hostflags(Session.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(Session.get(), Name.c_str()) != 1 ||
            SSL_set1_host(Session.get(), Name.c_str()) != 1)
            throw ESocketError("Cannot set up TLS for the host \"" + Name + "\": " + OpenSSLErrorText());
    }
    SSL_set_connect_state(Session.get());

    const TDeadline NoLimit(-1);
    for (;;) {
        Signal->ThrowIfAborted();
        ERR_clear_error();
        errno = 0;
        const int Result = SSL_connect(Session.get());
        if (Result == 1)
            break;
        const int SavedErrno = errno;
        const int Code = SSL_get_error(Session.get(), Result);
        if (Code == SSL_ERROR_WANT_READ) {
            WaitSocket(Socket.Get(), POLLIN, NoLimit, *Signal, false);
            continue;
        }
        if (Code == SSL_ERROR_WANT_WRITE) {
            WaitSocket(Socket.Get(), POLLOUT, NoLimit, *Signal, false);
            continue;
        }
        const long Verified = SSL_get_verify_result(Session.get());
        const std::string Where = HostPortText(Host, Port);
        if (Trust && !Trust->Reason().empty()) {
            ERR_clear_error();
            throw ESocketError("TLS certificate of " + Where + " rejected: " + Trust->Reason());
        }
        if (Verified != X509_V_OK) {
            ERR_clear_error();
            std::string Why = X509_verify_cert_error_string(Verified);
            if (Verified == X509_V_ERR_HOSTNAME_MISMATCH || Verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
                Why += " (expected \"" + Name + "\")";
            throw ESocketError("TLS certificate of " + Where + " rejected: " + Why);
        }
        throw ESocketError("TLS handshake with " + Where + " failed: " + FailureText(Code, SavedErrno));
    }
    return std::make_unique<TTLSTransport>(std::move(Socket), std::move(Trust), std::move(Session), std::move(Signal));
}

} // namespace linkwell::detail
