// TLS over a connected TCP socket with the system's Schannel: the Windows twin of
// net/TLSTransport.cpp. Schannel runs the handshake and the record layer with manual validation,
// and the server's certificate is then verified by TSchannelTrust with the OpenSSL path's rules,
// before a byte of the session is sent. The socket stays non-blocking and every wait goes through
// WaitSocket, so the handshake, reads and writes can all be woken or aborted.

#include "net/NativeSocket.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#define SECURITY_WIN32
// The newer credentials (SCH_CREDENTIALS, which TLS 1.3 needs) are declared with this.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include "linkwell/platform/Errors.h"
#include "net/SocketChannel.h"
#include "net/SocketUtil.h"
#include "net/win32/SchannelTrust.h"

namespace linkwell::detail {
namespace {

// What a handshake may hold unread: the server's certificate message can span many records, but a
// server that sends more than this is not sending a certificate.
constexpr std::size_t MaxHandshakeBytes = std::size_t(1) << 20;

constexpr unsigned long RequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                       ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

std::wstring WideText(const std::string& Text) {
    if (Text.empty())
        return {};
    const int Count = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring Out(static_cast<std::size_t>(Count > 0 ? Count : 0), L'\0');
    if (Count > 0)
        MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Out.data(), Count);
    return Out;
}

// Words of our own for the results a TLS session commonly ends with, where the system has none
// (Wine's has none at all).
const char* KnownStatusText(SECURITY_STATUS Status) {
    switch (Status) {
    case SEC_E_INTERNAL_ERROR:
        return "the TLS layer failed (often: the peer ended the handshake with an alert)";
    case SEC_E_ILLEGAL_MESSAGE:
        return "the peer sent a message that breaks the TLS protocol, or an alert";
    case SEC_E_ALGORITHM_MISMATCH:
        return "no protocol version or cipher in common with the peer";
    case SEC_E_UNSUPPORTED_FUNCTION:
        return "the protocol version the peer asks for is not allowed";
    case SEC_E_MESSAGE_ALTERED:
        return "a record failed its integrity check";
    case SEC_E_DECRYPT_FAILURE:
        return "a record could not be decrypted";
    case SEC_E_CERT_UNKNOWN:
    case SEC_E_CERT_EXPIRED:
    case SEC_E_UNTRUSTED_ROOT:
        return "a certificate was refused";
    case SEC_E_NO_CREDENTIALS:
        return "no credentials";
    default:
        return nullptr;
    }
}

std::string StatusText(SECURITY_STATUS Status) {
    char Buffer[512] = {};
    const DWORD Length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(Status), 0, Buffer, sizeof Buffer, nullptr);
    std::string Text(Buffer, Length);
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' ' || Text.back() == '.'))
        Text.pop_back();
    char Hex[32];
    std::snprintf(Hex, sizeof Hex, "SECURITY_STATUS 0x%08lX", static_cast<unsigned long>(Status));
    if (Text.empty())
        if (const char* Known = KnownStatusText(Status))
            Text = Known;
    return Text.empty() ? std::string(Hex) : Text + " (" + Hex + ")";
}

bool IsIPAddress(const std::string& Host) {
    in6_addr Buffer{};
    return InetPtonA(AF_INET, Host.c_str(), &Buffer) == 1 || InetPtonA(AF_INET6, Host.c_str(), &Buffer) == 1;
}

// Owns a credentials handle.
struct TCredentials {
    CredHandle Handle{};
    bool Valid = false;
    TCredentials() = default;
    TCredentials(const TCredentials&) = delete;
    TCredentials& operator=(const TCredentials&) = delete;
    ~TCredentials() {
        if (Valid)
            FreeCredentialsHandle(&Handle);
    }
};

// Owns a security context.
struct TSecurityContext {
    CtxtHandle Handle{};
    bool Valid = false;
    TSecurityContext() = default;
    TSecurityContext(const TSecurityContext&) = delete;
    TSecurityContext& operator=(const TSecurityContext&) = delete;
    ~TSecurityContext() {
        if (Valid)
            DeleteSecurityContext(&Handle);
    }
};

// A buffer Schannel allocated (ISC_REQ_ALLOCATE_MEMORY).
struct TContextBuffer {
    void* Data = nullptr;
    ~TContextBuffer() {
        if (Data)
            FreeContextBuffer(Data);
    }
};

// Client credentials that allow TLS 1.2 and later only, with manual validation (the check is
// ours) and no certificate chosen by the system. The newer form of the credentials first; an older
// Schannel that does not know it takes the classic one.
void AcquireCredentials(TCredentials& Credentials, PCCERT_CONTEXT ClientCert) {
    PCCERT_CONTEXT Certs[1] = {ClientCert};
    const DWORD Flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS Parameters{};
    Parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS Modern{};
    Modern.dwVersion = SCH_CREDENTIALS_VERSION;
    Modern.dwFlags = Flags;
    Modern.cCreds = ClientCert ? 1 : 0;
    Modern.paCred = ClientCert ? Certs : nullptr;
    Modern.cTlsParameters = 1;
    Modern.pTlsParameters = &Parameters;
    TimeStamp Expiry{};
    SECURITY_STATUS Status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &Modern,
                                  nullptr, nullptr, &Credentials.Handle, &Expiry);
    if (Status != SEC_E_OK) {
        SCHANNEL_CRED Classic{};
        Classic.dwVersion = SCHANNEL_CRED_VERSION;
        Classic.dwFlags = Flags;
        Classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        Classic.cCreds = ClientCert ? 1 : 0;
        Classic.paCred = ClientCert ? Certs : nullptr;
        Status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                           &Classic, nullptr, nullptr, &Credentials.Handle, &Expiry);
    }
    if (Status != SEC_E_OK)
        throw ESocketError("Cannot set up TLS: Schannel refused the credentials: " + StatusText(Status));
    Credentials.Valid = true;
}

// TLS transport: one Schannel context over its own socket. Used by the connection's owner
// thread; Wake and Abort from any thread (they only touch the signal).
class TSchannelTransport final : public ITransport {
public:
    TSchannelTransport(TSocketHandle Socket, std::shared_ptr<TWakeSignal> Signal, std::string Where)
        : FSocket(std::move(Socket)), FSignal(std::move(Signal)), FWhere(std::move(Where)) {}
    ~TSchannelTransport() override { Close(); }

    // The handshake, then the verification of the server. Raises ESocketError (or EAbortedError,
    // ETimeoutError from the waits).
    void Handshake(const TTLSSettings& TLS, const std::string& Name) {
        FTrust = std::make_unique<TSchannelTrust>(TLS, Name);
        FClient = std::make_unique<TClientCredential>(TLS);
        AcquireCredentials(FCredentials, FClient->Certificate());
        // The name goes out as SNI, never an address.
        FTarget = IsIPAddress(Name) ? std::wstring() : WideText(Name);
        RunHandshake(true);

        SecPkgContext_ConnectionInfo Connection{};
        if (QueryContextAttributesW(&FContext.Handle, SECPKG_ATTR_CONNECTION_INFO, &Connection) == SEC_E_OK &&
            (Connection.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)
            Fail("TLS handshake with " + FWhere + " failed: the server chose a protocol older than TLS 1.2");
        VerifyServer();
        if (QueryContextAttributesW(&FContext.Handle, SECPKG_ATTR_STREAM_SIZES, &FSizes) != SEC_E_OK)
            Fail("TLS handshake with " + FWhere + " failed: no record sizes");
        FOpen = true;
    }

    std::size_t ReadSome(void* Buffer, std::size_t Count, int TimeoutMs) override {
        CheckOpen();
        if (Count == 0)
            return 0;
        const TDeadline Deadline(TimeoutMs);
        for (;;) {
            FSignal->ThrowIfAborted();
            if (TakePlain(Buffer, Count, Count))
                return Count;
            if (DecryptBuffered())
                continue;
            // A read that would wait: the peer needs more ciphertext first.
            if (ReceiveSome(RecordLimit()))
                continue;
            if (TimeoutMs == 0)
                return 0;
            const TWaitResult Waited = TimeoutMs < 0
                                           ? detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, true, false)
                                           : WaitSocket(FSocket.Get(), POLLIN, Deadline, *FSignal, true);
            if (Waited != TWaitResult::Ready)
                return 0;
        }
    }

    void WriteAll(const void* Buffer, std::size_t Count) override {
        CheckOpen();
        const char* Next = static_cast<const char*>(Buffer);
        while (Count > 0) {
            FSignal->ThrowIfAborted();
            const std::size_t Step = std::min<std::size_t>(Count, FSizes.cbMaximumMessage);
            FRecord.resize(FSizes.cbHeader + Step + FSizes.cbTrailer);
            std::memcpy(FRecord.data() + FSizes.cbHeader, Next, Step);
            SecBuffer Buffers[4] = {
                {FSizes.cbHeader, SECBUFFER_STREAM_HEADER, FRecord.data()},
                {static_cast<unsigned long>(Step), SECBUFFER_DATA, FRecord.data() + FSizes.cbHeader},
                {FSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, FRecord.data() + FSizes.cbHeader + Step},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc Description{SECBUFFER_VERSION, 4, Buffers};
            const SECURITY_STATUS Status = EncryptMessage(&FContext.Handle, 0, &Description, 0);
            if (Status != SEC_E_OK) {
                FBroken = true;
                throw ESocketError("Writing to the TLS connection failed: " + StatusText(Status));
            }
            SendRaw(FRecord.data(), Buffers[0].cbBuffer + Buffers[1].cbBuffer + Buffers[2].cbBuffer, true);
            Next += Step;
            Count -= Step;
        }
    }

    bool WaitReadable(int TimeoutMs) override {
        CheckOpen();
        FSignal->ThrowIfAborted();
        if (PlainWaiting())
            return true;
        if (TimeoutMs < 0)
            return detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, true, false) == TWaitResult::Ready;
        return WaitSocket(FSocket.Get(), POLLIN, TDeadline(TimeoutMs), *FSignal, true) == TWaitResult::Ready;
    }

    bool Readable() override {
        if (!FOpen)
            return false;
        try {
            if (PlainWaiting())
                return true;
        } catch (const std::exception&) {
            return true; // the read that follows reports it
        }
        fd_set Read;
        FD_ZERO(&Read);
        FD_SET(FSocket.Get(), &Read);
        timeval None{};
        return ::select(0, &Read, nullptr, nullptr, &None) > 0;
    }

    void Close() override {
        if (!FContext.Valid && !FSocket.Valid())
            return;
        if (FOpen && !FBroken)
            SayGoodbye();
        FOpen = false;
        if (FContext.Valid) {
            DeleteSecurityContext(&FContext.Handle);
            FContext.Valid = false;
        }
        FSocket.Close();
        FPlain.clear();
        FPlainAt = 0;
        FIn.clear();
    }

    bool IsOpen() const override { return FOpen; }
    void Wake() noexcept override { FSignal->Wake(); }
    void Abort() noexcept override { FSignal->Abort(); }
    void SetSendBufferSize(int Bytes) override { FSocket.SetSendBufferSize(Bytes); }
    std::string PeerAddress() const override { return FSocket.PeerAddress(); }

private:
    void CheckOpen() const {
        if (!FOpen)
            throw EConnectionClosedError("The connection is closed.");
    }

    // Said first when a handshake fails after the server asked for a client certificate that this
    // side does not have: Schannel's own result does not tell that this side is at fault.
    std::string WithHint(const std::string& Why) const {
        if (FAskedForCertificate && !FClient->Certificate())
            return "the server requires a client certificate (" + Why + ")";
        return Why;
    }

    // Verifies the certificate the server presented, unless it is the one already verified.
    void VerifyServer() {
        PCCERT_CONTEXT Server = nullptr;
        const SECURITY_STATUS Got = QueryContextAttributesW(&FContext.Handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &Server);
        if (Got != SEC_E_OK || !Server)
            Fail("TLS handshake with " + FWhere + " failed: the server sent no certificate (" + StatusText(Got) + ")");
        const TCert Held(Server);
        const std::vector<unsigned char> Encoded(Server->pbCertEncoded, Server->pbCertEncoded + Server->cbCertEncoded);
        if (Encoded == FVerified)
            return;
        const std::string Reason = FTrust->Verify(Server);
        if (!Reason.empty())
            Fail("TLS certificate of " + FWhere + " rejected: " + Reason);
        FVerified = Encoded;
    }

    [[noreturn]] void Fail(const std::string& Message) {
        FBroken = true;
        throw ESocketError(Message);
    }

    // The handshake's steps until Schannel reports it done. First: the context does not exist yet
    // (the client's first message is made from nothing). Also runs again when the server starts
    // another handshake step inside the session (TLS 1.3 messages after the handshake), with the
    // bytes already buffered.
    void RunHandshake(bool First) {
        bool NeedInput = !First && FIn.empty();
        bool Fresh = First;
        int Unanswered = 0; // requests for a client certificate in a row
        for (;;) {
            FSignal->ThrowIfAborted();
            if (NeedInput) {
                if (!ReceiveSome(MaxHandshakeBytes)) {
                    // The first handshake is bounded by the connect's handshake deadline; one
                    // inside the session by the read's stall limit, like any read.
                    if (First)
                        WaitSocket(FSocket.Get(), POLLIN, TDeadline(-1), *FSignal, false);
                    else
                        detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, false, false);
                    continue;
                }
                NeedInput = false;
            }
            SecBuffer In[2] = {{static_cast<unsigned long>(FIn.size()), SECBUFFER_TOKEN, FIn.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc InDescription{SECBUFFER_VERSION, 2, In};
            SecBuffer Out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
            SecBufferDesc OutDescription{SECBUFFER_VERSION, 2, Out};
            unsigned long Attributes = 0;
            const SECURITY_STATUS Status = InitializeSecurityContextW(
                &FCredentials.Handle, Fresh ? nullptr : &FContext.Handle, FTarget.empty() ? nullptr : FTarget.data(),
                RequestFlags, 0, 0, Fresh ? nullptr : &InDescription, 0, Fresh ? &FContext.Handle : nullptr,
                &OutDescription, &Attributes, nullptr);
            const TContextBuffer Token{Out[0].pvBuffer};
            const TContextBuffer Alert{Out[1].pvBuffer};
            if (Fresh) {
                if (FAILED(Status))
                    Fail("Cannot start the TLS handshake with " + FWhere + ": " + StatusText(Status));
                FContext.Valid = true;
            }
            if (Status == SEC_E_INCOMPLETE_MESSAGE) {
                NeedInput = true;
                continue;
            }
            // What Schannel has to say goes out first, also the alert of a failure.
            if (Out[0].cbBuffer > 0 && Out[0].pvBuffer)
                SendRaw(static_cast<const char*>(Out[0].pvBuffer), Out[0].cbBuffer, false);
            if (FAILED(Status))
                Fail("TLS handshake with " + FWhere + " failed: " + WithHint(StatusText(Status)));
            if (!Fresh) {
                // What Schannel did not take is the start of the next message (or of the session).
                const std::size_t Left = In[1].BufferType == SECBUFFER_EXTRA ? In[1].cbBuffer : 0;
                FIn.erase(FIn.begin(),
                          FIn.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(Left, FIn.size())));
            }
            Fresh = false;
            if (Status == SEC_E_OK)
                return;
            if (Status == SEC_I_INCOMPLETE_CREDENTIALS) {
                FAskedForCertificate = true;
                // Asked for a client certificate: go on with what the credentials have. Schannel
                // takes no input for this answer, so a loop of them would never wait: bounded.
                if (++Unanswered > 4)
                    Fail("TLS handshake with " + FWhere + " failed: Schannel keeps asking for a client certificate");
                continue;
            }
            Unanswered = 0;
            if (Status != SEC_I_CONTINUE_NEEDED)
                Fail("TLS handshake with " + FWhere + " failed: " + StatusText(Status));
            NeedInput = FIn.empty();
        }
    }

    // Whether decrypted bytes wait, decrypting what is buffered first: a receive may have taken
    // more than one record off the socket, and those wait here, not in the socket.
    bool PlainWaiting() {
        while (FPlainAt >= FPlain.size() && DecryptBuffered()) {
        }
        return FPlainAt < FPlain.size();
    }

    // Moves up to Count decrypted bytes into Buffer; Count becomes the number moved. False when
    // none is waiting.
    bool TakePlain(void* Buffer, std::size_t Wanted, std::size_t& Count) {
        if (FPlainAt >= FPlain.size())
            return false;
        Count = std::min(Wanted, FPlain.size() - FPlainAt);
        std::memcpy(Buffer, FPlain.data() + FPlainAt, Count);
        FPlainAt += Count;
        if (FPlainAt == FPlain.size()) {
            FPlain.clear();
            FPlainAt = 0;
        }
        return true;
    }

    // Decrypts one record of the buffered ciphertext into FPlain. False when no whole record is
    // buffered. Raises EConnectionClosedError at the peer's close_notify.
    bool DecryptBuffered() {
        if (FPeerClosed)
            throw EConnectionClosedError("The connection was closed by the peer.");
        if (FIn.empty())
            return false;
        SecBuffer Buffers[4] = {{static_cast<unsigned long>(FIn.size()), SECBUFFER_DATA, FIn.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc Description{SECBUFFER_VERSION, 4, Buffers};
        const SECURITY_STATUS Status = DecryptMessage(&FContext.Handle, &Description, 0, nullptr);
        if (Status == SEC_E_INCOMPLETE_MESSAGE)
            return false;
        if (Status == SEC_I_CONTEXT_EXPIRED) {
            FBroken = true; // the peer said goodbye; nothing more may be sent
            FPeerClosed = true;
            FIn.clear();
            throw EConnectionClosedError("The connection was closed by the peer.");
        }
        if (Status != SEC_E_OK && Status != SEC_I_RENEGOTIATE) {
            FBroken = true;
            throw ESocketError("Reading from the TLS connection failed: " + StatusText(Status));
        }
        std::vector<char> Plain;
        std::size_t Extra = 0;
        for (const SecBuffer& Buffer : Buffers) {
            if (Buffer.BufferType == SECBUFFER_DATA && Buffer.cbBuffer > 0)
                Plain.assign(static_cast<const char*>(Buffer.pvBuffer),
                             static_cast<const char*>(Buffer.pvBuffer) + Buffer.cbBuffer);
            else if (Buffer.BufferType == SECBUFFER_EXTRA)
                Extra = Buffer.cbBuffer;
        }
        FPlain.insert(FPlain.end(), Plain.begin(), Plain.end());
        FIn.erase(FIn.begin(), FIn.end() - static_cast<std::ptrdiff_t>(std::min(Extra, FIn.size())));
        if (Status == SEC_I_RENEGOTIATE) {
            // Handshake messages inside the session (TLS 1.3 tickets and key updates, a TLS 1.2
            // renegotiation): a certificate the server presents anew is verified like the first.
            RunHandshake(false);
            VerifyServer();
        }
        return true;
    }

    // What FIn may hold in the session: one record whole, with room for the next to begin.
    std::size_t RecordLimit() const { return FSizes.cbHeader + FSizes.cbMaximumMessage + FSizes.cbTrailer + 16384; }

    // Appends what the socket has to FIn (which may hold Limit bytes) without waiting; false when
    // nothing came. Raises EConnectionClosedError when the peer closed the connection.
    bool ReceiveSome(std::size_t Limit) {
        if (FIn.size() >= Limit) {
            FBroken = true;
            throw ESocketError(FOpen ? "Reading from the TLS connection failed: a record larger than TLS allows"
                                     : "TLS handshake with " + FWhere +
                                           " failed: the server sent more than a handshake can hold");
        }
        const std::size_t Old = FIn.size();
        const std::size_t Room = std::min<std::size_t>(Limit - Old, 65536);
        FIn.resize(Old + Room);
        const int Got = ::recv(FSocket.Get(), FIn.data() + Old, static_cast<int>(Room), 0);
        if (Got > 0) {
            FIn.resize(Old + static_cast<std::size_t>(Got));
            return true;
        }
        FIn.resize(Old);
        const int Error = Got == 0 ? 0 : ::WSAGetLastError();
        if (Got < 0 && (Error == WSAEWOULDBLOCK || Error == WSAEINTR))
            return false;
        FBroken = true;
        const std::string Why = Got == 0 ? std::string("the connection was closed by the peer") : ErrnoText(Error);
        // A handshake cut short is a failed handshake, as on the OpenSSL path.
        if (!FOpen)
            throw ESocketError("TLS handshake with " + FWhere + " failed: " + Why);
        if (Got == 0)
            throw EConnectionClosedError("The connection was closed by the peer.");
        if (ClosedByPeer(Error))
            throw EConnectionClosedError("The connection was closed by the peer: " + Why);
        throw ESocketError("Reading from the TLS connection failed: " + Why);
    }

    // Sends Count bytes whole, waiting while the socket takes none. Write: a stall is a write's.
    void SendRaw(const char* Next, std::size_t Count, bool Write) {
        while (Count > 0) {
            FSignal->ThrowIfAborted();
            const int Sent = ::send(FSocket.Get(), Next, static_cast<int>(std::min<std::size_t>(Count, 1 << 30)), 0);
            if (Sent > 0) {
                Next += Sent;
                Count -= static_cast<std::size_t>(Sent);
                continue;
            }
            const int Error = ::WSAGetLastError();
            if (Error == WSAEINTR)
                continue;
            if (Error != WSAEWOULDBLOCK) {
                FBroken = true;
                if (ClosedByPeer(Error))
                    throw EConnectionClosedError("The connection was closed by the peer while writing: " +
                                                 ErrnoText(Error));
                throw ESocketError("Writing to the TLS connection failed: " + ErrnoText(Error));
            }
            if (Write)
                detail::WaitUnbounded(FSocket.Get(), POLLOUT, *FSignal, false, true);
            else
                WaitSocket(FSocket.Get(), POLLOUT, TDeadline(-1), *FSignal, false);
        }
    }

    // One non-blocking attempt to send close_notify; the answer is not awaited.
    void SayGoodbye() {
        DWORD Type = SCHANNEL_SHUTDOWN;
        SecBuffer Control{sizeof Type, SECBUFFER_TOKEN, &Type};
        SecBufferDesc ControlDescription{SECBUFFER_VERSION, 1, &Control};
        if (ApplyControlToken(&FContext.Handle, &ControlDescription) != SEC_E_OK)
            return;
        SecBuffer Out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc OutDescription{SECBUFFER_VERSION, 1, &Out};
        unsigned long Attributes = 0;
        const SECURITY_STATUS Status = InitializeSecurityContextW(
            &FCredentials.Handle, &FContext.Handle, FTarget.empty() ? nullptr : FTarget.data(), RequestFlags, 0, 0,
            nullptr, 0, nullptr, &OutDescription, &Attributes, nullptr);
        TContextBuffer Token{Out.pvBuffer};
        if (!FAILED(Status) && Out.pvBuffer && Out.cbBuffer > 0)
            ::send(FSocket.Get(), static_cast<const char*>(Out.pvBuffer), static_cast<int>(Out.cbBuffer), 0);
    }

    TSocketHandle FSocket;
    std::shared_ptr<TWakeSignal> FSignal;
    std::string FWhere; // host:port, for messages
    std::unique_ptr<TSchannelTrust> FTrust;
    std::unique_ptr<TClientCredential> FClient; // kept while the credentials may use its key
    TCredentials FCredentials;
    TSecurityContext FContext;
    std::wstring FTarget;
    SecPkgContext_StreamSizes FSizes{};
    bool FOpen = false;                // the handshake and the verification succeeded, Close not yet called
    bool FBroken = false;              // a fatal TLS error happened or the peer said goodbye: no close_notify
    bool FPeerClosed = false;          // the peer's close_notify arrived: every later read ends
    bool FAskedForCertificate = false; // the server asked for a client certificate
    std::vector<char> FIn;             // ciphertext received and not yet decrypted
    std::vector<char> FPlain;          // decrypted bytes not yet read, from FPlainAt
    std::size_t FPlainAt = 0;
    std::vector<char> FRecord;            // the record being encrypted
    std::vector<unsigned char> FVerified; // the server certificate that passed the verification
};

} // namespace

std::unique_ptr<ITransport> StartTLS(TSocketHandle Socket, const std::string& Host, uint16_t Port,
                                     const TTLSSettings& TLS, std::shared_ptr<TWakeSignal> Signal) {
    // The name the certificate must carry: the one the application expects, else the host dialled.
    const std::string& Name = TLS.ServerName.empty() ? Host : TLS.ServerName;
    if (const std::string Fault = TLSNameFault(Name); !Fault.empty())
        throw ESocketError("Cannot set up TLS for the host \"" + TLSNameText(Name) + "\": " + Fault);
    auto Transport =
        std::make_unique<TSchannelTransport>(std::move(Socket), std::move(Signal), HostPortText(Host, Port));
    Transport->Handshake(TLS, Name);
    return Transport;
}

} // namespace linkwell::detail
