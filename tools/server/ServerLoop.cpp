#include <malloc.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "PosixCalls.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Errors.h"
#include "server/LogFormat.h"
#include "server/Server.h"
#include "server/ServerImpl.h"
#include "server/ServiceNotify.h"

// The top of the server and the implementation of server/Server.h: setup, the poll loop that
// calls down into connections, login, chat, relay and presence, the timers, and the public class
// TLinkwellServer around it.

namespace linkwell::server {

namespace {

using namespace std::chrono_literals;
namespace protocol = linkwell::protocol;

constexpr auto CloseLinger = 5s;
constexpr auto HousekeepingPeriod = 1s;
constexpr auto ThrottleExpiryPeriod = 10s;
constexpr std::string_view LoginRejectedLine = "530 Login rejected";

// The OpenSSL error behind a failed set-up call, for its message.
std::string OpenSSLErrorText() {
    std::string Text = TakeOpenSSLError();
    return Text.empty() ? "unknown error" : Text;
}

// The TLS files are read by the server itself (only a regular file, at most this much of it) and
// parsed from memory: a FIFO put at one of the paths would otherwise hold OpenSSL's file reader
// (its open waits for a writer), and with it the loop, without end on a reload; and what the
// server holds while it parses stays bounded whatever is at the path.
constexpr std::size_t MaxTLSFileBytes = 4 * 1024 * 1024;

std::string ReadTLSFile(const std::string& Path, const std::string& What) {
    try {
        return ReadRegularFile(Path, What, MaxTLSFileBytes);
    } catch (const EAccountsError& Error) {
        throw ESocketError(Error.what());
    }
}

using TBio = std::unique_ptr<BIO, decltype(&BIO_free)>;

TBio MemoryBio(const std::string& Bytes) {
    return TBio(BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size())), &BIO_free);
}

// After the last PEM object of a buffer OpenSSL reports "no start line": the end of the data,
// not a fault. True when that (or nothing) is the error left, which is then cleared.
bool OnlyEndOfData() {
    unsigned long Error = ERR_peek_last_error();
    if (Error == 0 || (ERR_GET_LIB(Error) == ERR_LIB_PEM && ERR_GET_REASON(Error) == PEM_R_NO_START_LINE)) {
        ERR_clear_error();
        return true;
    }
    return false;
}

// The first certificate of Pem as the server's, the others as its chain.
bool UseCertificateChain(SSL_CTX* Context, const std::string& Pem) {
    TBio Bio = MemoryBio(Pem);
    pem_password_cb* Callback = SSL_CTX_get_default_passwd_cb(Context);
    void* Data = SSL_CTX_get_default_passwd_cb_userdata(Context);
    X509* Leaf = Bio ? PEM_read_bio_X509_AUX(Bio.get(), nullptr, Callback, Data) : nullptr;
    if (Leaf == nullptr) {
        return false;
    }
    int Used = SSL_CTX_use_certificate(Context, Leaf);
    X509_free(Leaf);
    if (Used != 1 || SSL_CTX_clear_chain_certs(Context) != 1) {
        return false;
    }
    while (X509* Next = PEM_read_bio_X509(Bio.get(), nullptr, Callback, Data)) {
        if (SSL_CTX_add0_chain_cert(Context, Next) != 1) {
            X509_free(Next);
            return false;
        }
    }
    return OnlyEndOfData();
}

bool UsePrivateKey(SSL_CTX* Context, const std::string& Pem) {
    TBio Bio = MemoryBio(Pem);
    EVP_PKEY* Key = Bio ? PEM_read_bio_PrivateKey(Bio.get(), nullptr, SSL_CTX_get_default_passwd_cb(Context),
                                                  SSL_CTX_get_default_passwd_cb_userdata(Context))
                        : nullptr;
    if (Key == nullptr) {
        return false;
    }
    int Used = SSL_CTX_use_PrivateKey(Context, Key);
    EVP_PKEY_free(Key);
    return Used == 1;
}

// The certificates (and revocation lists) of Pem trusted for client certificates, their subjects
// offered to the client to choose its certificate by. Certificates: how many there were, or -1
// when the data is not PEM.
int UseClientCAs(SSL_CTX* Context, const std::string& Pem) {
    TBio Bio = MemoryBio(Pem);
    STACK_OF(X509_INFO)* Infos = Bio ? PEM_X509_INFO_read_bio(Bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (Infos == nullptr) {
        return -1;
    }
    X509_STORE* Store = SSL_CTX_get_cert_store(Context);
    int Certificates = 0;
    bool Ok = true;
    for (int I = 0; I < sk_X509_INFO_num(Infos) && Ok; ++I) {
        X509_INFO* Info = sk_X509_INFO_value(Infos, I);
        if (Info->x509 != nullptr) {
            Ok = X509_STORE_add_cert(Store, Info->x509) == 1 && SSL_CTX_add_client_CA(Context, Info->x509) == 1;
            ++Certificates;
        }
        if (Ok && Info->crl != nullptr) {
            Ok = X509_STORE_add_crl(Store, Info->crl) == 1;
        }
    }
    sk_X509_INFO_pop_free(Infos, X509_INFO_free);
    return Ok ? Certificates : -1;
}

// Free heap beyond this is handed back to the system at the next housekeeping.
constexpr std::size_t FreedHeapKept = 1 << 20;
// The shortest time between two hand-backs at the end of bursts.
constexpr auto HeapTrimSpacing = 100ms;

// A burst (client lists to a thousand clients at once, relayed blocks) leaves the heap's freed
// pages resident: the allocator keeps them for later and, between live blocks, cannot give them
// back by itself. Once more than FreedHeapKept lies free, the whole free pages go back to the
// system, so that what the server holds follows what it uses.
// Under a sanitizer the heap is the sanitizer's own: glibc's arena calls would set up a second,
// unused heap beside it (seen: glibc's arena bookkeeping failing an assertion at thread exit).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LINKWELL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LINKWELL_SANITIZER_HEAP 1
#endif
#endif

void GiveBackFreedHeap() {
#if defined(__GLIBC__) && !defined(LINKWELL_SANITIZER_HEAP)
    if (static_cast<std::size_t>(::mallinfo2().fordblks) > FreedHeapKept)
        ::malloc_trim(0);
#endif
}

} // namespace

void TLinkwellServer::TImpl::Log(const std::string& Text) const {
    if (Options.Quiet) {
        return;
    }
    if (Options.OnLog) {
        Options.OnLog(Text);
        return;
    }
    if (Options.LogJson) {
        std::fprintf(stderr, "%s\n", JsonLogLine(IsoTimeUTC(true), Text).c_str());
        return;
    }
    std::fprintf(stderr, "%s %s\n", IsoTimeUTC(true).c_str(), Text.c_str());
}

// Builds a label such as "#7 ADDRESS login/user"; the names appear once the user name is set.
// Client is dereferenced unchecked, so it must exist before a connection is logged.
std::string TLinkwellServer::TImpl::Who(const TServerConnection& Connection) {
    std::string Text = "#" + std::to_string(Connection.Serial) + " " + Connection.Client->IPAddress;
    if (!Connection.Client->UserName.empty()) {
        Text += " " + ForLog(Connection.Client->LoginName, 40) + "/" + ForLog(Connection.Client->UserName, 40);
    }
    return Text;
}

void TLinkwellServer::TImpl::Open() {
    if (Opened) {
        return;
    }
    // A TLS write to a peer that is gone raises SIGPIPE; plain writes avoid it per call.
    std::signal(SIGPIPE, SIG_IGN);
    if (Options.TLSCertFile.empty() != Options.TLSKeyFile.empty()) {
        throw ESocketError("TLS needs both a certificate file and a key file");
    }
    if (!Options.TLSClientCAFile.empty() && Options.TLSCertFile.empty()) {
        throw ESocketError("Client certificates need TLS: a certificate file and a key file");
    }
    if (Options.MaxTransferBytes < 0 || Options.MaxTransferBytes > INT32_MAX) {
        throw ESocketError("The transfer limit " + std::to_string(Options.MaxTransferBytes) +
                           " lies outside 0 .. 2147483647");
    }
    CheckLoginTools();
    if (!Options.TLSCertFile.empty()) {
        OpenTLS();
    }
    Network = Options.RedisAddress.empty() ? MakeLocalNetwork(*this) : MakeRedisNetwork(*this, Options);

    sockaddr_storage Bound{};
    int Fd = OpenListeningSocket(Options.ListenAddress, Options.Port, Bound);
    BoundPort = ntohs(Bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(Bound).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(Bound).sin_port);
    BoundAddress = AddressText(Bound);
    Listener = Fd;
    try {
        OpenMetrics();
        OpenControl();
    } catch (...) {
        Control.reset();
        MetricsHttp.reset();
        ::close(Listener);
        Listener = -1;
        throw;
    }
    Opened = true;
    Log("listening on " + BoundAddress + " port " + std::to_string(BoundPort) +
        (TLSContext != nullptr ? " (TLS)" : " (plain TCP)"));
}

void TLinkwellServer::TImpl::OpenMetrics() {
    MetricsNode = Options.NodeName;
    if (MetricsNode.empty()) {
        char Host[256] = {};
        ::gethostname(Host, sizeof Host - 1);
        MetricsNode = Host;
    }
    SetGauge(Metrics.RedisConfigured, Options.RedisAddress.empty() ? 0 : 1);
    if (Options.MetricsListen.empty()) {
        return;
    }
    std::string Host;
    uint16_t Port = 0;
    if (!SplitHostPort(Options.MetricsListen, Host, Port)) {
        throw ESocketError("The metrics address \"" + Options.MetricsListen +
                           "\" is not HOST:PORT with a numeric host (IPv6 in brackets)");
    }
    MetricsHttp = std::make_unique<TMetricsEndpoint>(Host, Port, [this](const std::string& Path) { return ServeHttp(Path); });
    MetricsHttp->Open();
    Log("metrics on " + MetricsHttp->Address() + " port " + std::to_string(MetricsHttp->Port()));
}

void TLinkwellServer::TImpl::OpenControl() {
    if (Options.ControlSocket.empty()) {
        return;
    }
    Control = std::make_unique<TControlEndpoint>(Options.ControlSocket,
                                                 [this](const std::string& Command) { return ServeControl(Command); });
    Control->Open();
    Log("control socket at " + ForLog(Options.ControlSocket, 200));
}

// One command of the control socket; the answer starts with "ok", "failed" or "error".
std::string TLinkwellServer::TImpl::ServeControl(const std::string& Command) {
    if (Command == "reload") {
        TReloadOutcome Outcome = Reload();
        return (Outcome.Ok ? "ok " : "failed ") + Outcome.Text;
    }
    return "error unknown command \"" + ForLog(Command, 40) + "\" (known: reload)";
}

// READY=1 to the service manager once the server listens and, with Redis, is linked to it (and
// the loop runs, so a client that connects now is served).
void TLinkwellServer::TImpl::TellReadyOnce() {
    if (ToldReady || Listener < 0 || !Network->Linked()) {
        return;
    }
    ToldReady = true;
    if (Options.NotifyServiceManager) {
        NotifyService("READY=1\nSTATUS=listening on " + BoundAddress + " port " + std::to_string(BoundPort));
    }
}

// /metrics: everything counted; /healthz: the loop answers; /readyz: listening and, with Redis,
// linked to it.
THttpResponse TLinkwellServer::TImpl::ServeHttp(const std::string& Path) {
    if (Path == "/metrics") {
        PublishCounts();
        PublishListCounts();
        return {200, "text/plain; version=0.0.4; charset=utf-8", FormatExposition(MetricFamilies(Metrics, MetricsNode))};
    }
    if (Path == "/healthz") {
        return {200, "text/plain; charset=utf-8", "ok\n"};
    }
    if (Path == "/readyz") {
        if (Listener < 0) {
            return {503, "text/plain; charset=utf-8", "not listening\n"};
        }
        if (!Network->Linked()) {
            return {503, "text/plain; charset=utf-8", "not linked to redis\n"};
        }
        return {200, "text/plain; charset=utf-8", "ready\n"};
    }
    return {404, "text/plain; charset=utf-8", "not found\n"};
}

void TLinkwellServer::TImpl::OpenTLS() {
    TLSContext = MakeTLSContext();
}

SSL_CTX* TLinkwellServer::TImpl::MakeTLSContext() const {
    // Read before anything is made: a file that cannot be read fails here, with its path.
    const std::string CertPem = ReadTLSFile(Options.TLSCertFile, "TLS certificate");
    std::string KeyPem = ReadTLSFile(Options.TLSKeyFile, "TLS key");
    const std::string ClientCAPem =
        Options.TLSClientCAFile.empty() ? std::string() : ReadTLSFile(Options.TLSClientCAFile, "TLS client CA file");
    struct TWipe {
        std::string& Secret;
        ~TWipe() { OPENSSL_cleanse(Secret.data(), Secret.size()); }
    } WipeKey{KeyPem};
    ERR_clear_error();
    SSL_CTX* Context = SSL_CTX_new(TLS_server_method());
    if (Context == nullptr) {
        throw ESocketError("Cannot create the TLS context: " + OpenSSLErrorText());
    }
    auto Fail = [&](const std::string& What) {
        std::string Text = What + ": " + OpenSSLErrorText();
        SSL_CTX_free(Context);
        throw ESocketError(Text);
    };
    if (SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION) != 1) {
        Fail("Cannot require TLS 1.2");
    }
    if (!UseCertificateChain(Context, CertPem)) {
        Fail("Cannot load the TLS certificate \"" + Options.TLSCertFile + "\"");
    }
    if (!UsePrivateKey(Context, KeyPem)) {
        Fail("Cannot load the TLS key \"" + Options.TLSKeyFile + "\"");
    }
    if (SSL_CTX_check_private_key(Context) != 1) {
        Fail("The TLS key \"" + Options.TLSKeyFile + "\" does not match the certificate \"" + Options.TLSCertFile +
             "\"");
    }
    if (!Options.TLSClientCAFile.empty()) {
        // Client certificates: required, and verified against these CAs only (not the system's
        // store), whose names are offered to the client to choose its certificate by.
        int Certificates = UseClientCAs(Context, ClientCAPem);
        if (Certificates < 0) {
            Fail("Cannot load the TLS client CA file \"" + Options.TLSClientCAFile + "\"");
        }
        if (Certificates == 0) {
            Fail("The TLS client CA file \"" + Options.TLSClientCAFile + "\" holds no certificate");
        }
        SSL_CTX_set_verify(Context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(Context, SSL_OP_NO_RENEGOTIATION);
    return Context;
}

// Reads the accounts file and the TLS certificate and key again. Each part that fails keeps what
// it had and says why; connections stay as they are (a TLS session keeps the context it began
// with: OpenSSL counts its references).
TLinkwellServer::TImpl::TReloadOutcome TLinkwellServer::TImpl::Reload() {
    // Before READY=1 the manager is still waiting for the start; it is told only of reloads after.
    bool Tell = ToldReady && Options.NotifyServiceManager;
    if (Tell) {
        NotifyService(ReloadingState());
    }
    std::vector<std::string> Failures;
    std::vector<std::string> Done;
    if (!Options.AccountsFile.empty()) {
        try {
            TAccounts Fresh = TAccounts::LoadFile(Options.AccountsFile);
            Accounts = std::move(Fresh);
            Done.push_back("accounts (" + std::to_string(Accounts.Count()) + ")");
        } catch (const std::exception& Error) {
            Failures.push_back(std::string("accounts kept: ") + Error.what());
        }
    }
    if (TLSContext != nullptr) {
        try {
            SSL_CTX* Fresh = MakeTLSContext();
            SSL_CTX_free(TLSContext);
            TLSContext = Fresh;
            Done.push_back("TLS certificate and key");
        } catch (const std::exception& Error) {
            Failures.push_back(std::string("TLS certificate and key kept: ") + Error.what());
        }
    }
    std::string Text;
    for (const std::string& Part : Done) {
        Text += (Text.empty() ? "" : ", ") + Part;
    }
    TReloadOutcome Outcome;
    if (Failures.empty()) {
        Bump(Metrics.Reloads);
        Outcome = {true, "reloaded: " + (Text.empty() ? std::string("nothing to reload") : Text)};
    } else {
        Bump(Metrics.ReloadFailures);
        std::string Why;
        for (const std::string& Failure : Failures) {
            Why += (Why.empty() ? "" : "; ") + Failure;
        }
        Outcome = {false, "reload failed: " + Why + (Text.empty() ? std::string() : " (reloaded: " + Text + ")")};
    }
    Log(Outcome.Text);
    if (Tell) {
        // A failed reload keeps the old settings: the server serves on, so it is ready again.
        // Control characters replaced: a line break (a file name may hold one) would make the
        // rest of the text an assignment of its own.
        NotifyService("READY=1\nSTATUS=" + ForLog(Outcome.Text, 200));
    }
    return Outcome;
}

void TLinkwellServer::TImpl::Run() {
    Open();
    auto Now = TClock::now();
    NextPing = Now + Options.PingInterval;
    NextHousekeeping = Now + std::min<TClock::duration>(HousekeepingPeriod, Options.PingInterval);
    std::vector<pollfd> Fds;
    std::vector<TServerConnection*> FdOwners;
    while (!Owner.FStopRequested.load()) {
        TellReadyOnce();
        Fds.clear();
        FdOwners.clear();
        Fds.push_back({Owner.FWakeRead, POLLIN, 0});
        bool ListenerPolled = TClock::now() >= AcceptPausedUntil;
        if (ListenerPolled) {
            Fds.push_back({Listener, POLLIN, 0});
        }
        std::size_t First = Fds.size();
        bool Immediate = ListsPending;
        for (auto& [Serial, Connection] : Connections) {
            short Events = POLLIN;
            // Writable is also the signal to produce the next blocks of a transfer.
            bool Writing =
                Connection->Phase != TPhase::Handshake && (Connection->Queued() > 0 || HasBlocksToSend(*Connection));
            if (Writing || Connection->Channel->WantsWritable()) {
                Events |= POLLOUT;
            }
            Fds.push_back({Connection->Channel->Socket(), Events, 0});
            FdOwners.push_back(Connection.get());
            Immediate = Immediate || Connection->ReadAgain;
        }
        std::size_t FirstNetwork = Fds.size();
        Network->AddPollFds(Fds);
        std::size_t FirstMetrics = Fds.size();
        if (MetricsHttp) {
            MetricsHttp->AddPollFds(Fds);
        }
        std::size_t FirstControl = Fds.size();
        if (Control) {
            Control->AddPollFds(Fds);
        }

        int Timeout = Immediate ? 0 : TimeoutUntilNextEvent(ListenerPolled);
        NextPaceDue = TClock::time_point::max(); // set again by the pumps that wait for their pace
        // About to wait after output buffers were given back (the end of a burst): the freed
        // heap goes back to the system now rather than at the next housekeeping, at most every
        // HeapTrimSpacing.
        if (Timeout != 0 && HeapFreed && TClock::now() - LastHeapTrim >= HeapTrimSpacing) {
            HeapFreed = false;
            LastHeapTrim = TClock::now();
            GiveBackFreedHeap();
        }
        int Ready = ::poll(Fds.data(), Fds.size(), Timeout);
        if (Ready < 0 && errno != EINTR) {
            Log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (Ready > 0 && (Fds[0].revents & POLLIN) != 0) {
            char Drain[64];
            while (::read(Owner.FWakeRead, Drain, sizeof Drain) > 0) {
            }
        }
        if (Owner.FStopRequested.load()) {
            break;
        }
        if (Owner.FReloadRequested.exchange(false)) {
            Reload();
        }
        if (ListenerPolled && Ready > 0 && Fds[1].revents != 0) {
            AcceptNew();
        }
        if (Ready > 0) {
            Network->Handle(Fds.data() + FirstNetwork, FirstMetrics - FirstNetwork);
        }
        if (Ready > 0 && MetricsHttp) {
            MetricsHttp->Handle(Fds.data() + FirstMetrics, FirstControl - FirstMetrics);
        }
        if (Ready > 0 && Control) {
            Control->Handle(Fds.data() + FirstControl, Fds.size() - FirstControl);
        }
        for (std::size_t I = First; I < FirstNetwork; ++I) {
            TServerConnection& Connection = *FdOwners[I - First];
            short Revents = Ready > 0 ? Fds[I].revents : 0;
            if (Revents == 0 && !Connection.ReadAgain) {
                continue;
            }
            if (Connection.Phase == TPhase::Handshake) {
                HandleReadable(Connection);
                continue;
            }
            if ((Revents & (POLLIN | POLLERR | POLLHUP)) != 0 || Connection.ReadAgain) {
                HandleReadable(Connection);
            }
            if ((Revents & POLLOUT) != 0 && Connection.Channel->WantsWritable()) {
                // A TLS read that had to send first (a key update) waits for this.
                HandleReadable(Connection);
            }
            if ((Revents & POLLOUT) != 0 && !Connection.Dead) {
                Flush(Connection);
            }
        }

        Now = TClock::now();
        ReleaseVerdicts(Now);
        if (Now >= NextHousekeeping) {
            Housekeeping(Now);
            NextHousekeeping = Now + std::min<TClock::duration>(HousekeepingPeriod, Options.PingInterval);
        }
        if (Now >= NextPing) {
            Probe();
            NextPing = Now + Options.PingInterval;
        }
        Network->Tick(Now);
        if (MetricsHttp) {
            MetricsHttp->Tick(Now);
        }
        if (Control) {
            Control->Tick(Now);
        }
        Sweep();
        SettleLiveUploads();
        SendClientLists(Now);
        for (auto& [Serial, Connection] : Connections) {
            PumpAndFlush(*Connection);
        }
        Sweep();
        PublishListCounts();
    }
    if (Options.NotifyServiceManager) {
        NotifyService("STOPPING=1");
    }
    Log("shutting down; closing " + std::to_string(Connections.size()) + " connection(s)");
    Network->Shutdown();
    MetricsHttp.reset();
    Control.reset();
    Connections.clear();
    LiveUploads.clear();
    HandshakesInProgress = 0;
    HeldVerdicts.clear();
    LoggedInCount = 0;
    ListBytes = 0;
    PublishCounts();
    ::close(Listener);
    Listener = -1;
    Opened = false;
}

int TLinkwellServer::TImpl::TimeoutUntilNextEvent(bool ListenerPolled) const {
    auto Now = TClock::now();
    auto Next = std::min({NextPing, NextHousekeeping, NextListDue, NextPaceDue, Network->Due(),
                          MetricsHttp ? MetricsHttp->Due() : TClock::time_point::max(),
                          Control ? Control->Due() : TClock::time_point::max(),
                          HeldVerdicts.empty() ? TClock::time_point::max() : HeldVerdicts.begin()->first});
    if (!ListenerPolled) {
        Next = std::min(Next, AcceptPausedUntil);
    }
    if (Next <= Now) {
        return 0;
    }
    auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Next - Now).count() + 1;
    return static_cast<int>(std::min<int64_t>(Ms, 60000));
}

void TLinkwellServer::TImpl::PublishCounts() {
    Owner.FConnectionCount.store(Connections.size());
    Owner.FLoggedInCount.store(LoggedInCount);
    SetGauge(Metrics.ConnectionsOpen, Connections.size());
    SetGauge(Metrics.LoggedIn, LoggedInCount);
    SetGauge(Metrics.HandshakesInProgress, HandshakesInProgress);
}

void TLinkwellServer::TImpl::PublishListCounts() {
    std::size_t InFlight = 0;
    for (const auto& [Serial, Connection] : Connections) {
        InFlight += Connection->ClientListID != 0 ? 1 : 0;
    }
    Owner.FClientListsInFlight.store(InFlight);
    Owner.FClientListBytesHeld.store(static_cast<std::size_t>(ListHeld.Held()));
    SetGauge(Metrics.HeldSpooledBytes, static_cast<uint64_t>(Held.Spooled()));
    SetGauge(Metrics.HeldMemoryBytes, static_cast<uint64_t>(Held.Held() - Held.Spooled()));
    if (Network) {
        SetGauge(Metrics.RedisLinked, !Options.RedisAddress.empty() && Network->Linked() ? 1 : 0);
        SetGauge(Metrics.NodesSeen, Network->NodesSeen());
    }
}

// Sends the keep-alive probe; a client that left the previous one unanswered is dropped.
void TLinkwellServer::TImpl::Probe() {
    for (auto& [Serial, Connection] : Connections) {
        if (!Connection->LoggedIn()) {
            continue;
        }
        if (Connection->AwaitingPong) {
            Bump(Metrics.KeepAliveTimeouts);
            Drop(*Connection, "no answer to the keep-alive probe");
            continue;
        }
        QueueLine(*Connection, protocol::Ping);
        Connection->AwaitingPong = true;
    }
}

// Sends the held verdicts of failed logins that are due (the poll's time-out ends at the first).
void TLinkwellServer::TImpl::ReleaseVerdicts(TClock::time_point Now) {
    while (!HeldVerdicts.empty() && HeldVerdicts.begin()->first <= Now) {
        uint64_t Serial = HeldVerdicts.begin()->second;
        HeldVerdicts.erase(HeldVerdicts.begin());
        auto It = Connections.find(Serial);
        if (It == Connections.end() || It->second->Dead || !It->second->VerdictHeld) {
            continue;
        }
        TServerConnection& Connection = *It->second;
        Connection.VerdictHeld = false;
        Connection.PhaseSince = Now;
        QueueLine(Connection, LoginRejectedLine);
    }
}

// Drops connections that take too long to log in or to close, and transfers left waiting.
void TLinkwellServer::TImpl::Housekeeping(TClock::time_point Now) {
    if (Now >= NextThrottleExpiry) {
        Throttle.Expire(Now);
        NextThrottleExpiry = Now + ThrottleExpiryPeriod;
    }
    ExpireKept(Now);
    GiveBackFreedHeap();
    for (auto& [Serial, Connection] : Connections) {
        if (Connection->Dead) {
            continue;
        }
        switch (Connection->Phase) {
        case TPhase::Handshake:
            if (Connection->Channel->IsTLS() && Now - Connection->PhaseSince > Options.HandshakeTimeout) {
                Drop(*Connection, "TLS handshake not finished in time");
                break;
            }
            [[fallthrough]];
        case TPhase::LoginName:
        case TPhase::Answer:
        case TPhase::UserName:
        case TPhase::ClaimingName:
            if (Now - Connection->PhaseSince > Options.LoginTimeout) {
                Drop(*Connection, "did not log in in time");
            }
            break;
        case TPhase::Closing:
            if (Connection->VerdictHeld) {
                break; // ReleaseVerdicts sends it; the linger starts then
            }
            if (Now - Connection->PhaseSince > CloseLinger) {
                Drop(*Connection, "closed after the login was refused");
            }
            break;
        case TPhase::LoggedIn:
            ExpireTransfers(*Connection, Now);
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------

TLinkwellServer::TLinkwellServer(TServerOptions Options, TAccounts Accounts)
    : FImpl(std::make_unique<TImpl>(*this, std::move(Options), std::move(Accounts))) {
    int Fds[2];
    if (posix::MakePipe(Fds, true) != 0) {
        throw ESocketError(std::string("Cannot create the wake-up pipe: ") + std::strerror(errno));
    }
    FWakeRead = Fds[0];
    FWakeWrite = Fds[1];
}

TLinkwellServer::~TLinkwellServer() {
    // The implementation holds a reference to this object, so it goes while the descriptors and
    // atomics still exist.
    FImpl.reset();
    ::close(FWakeRead);
    ::close(FWakeWrite);
}

void TLinkwellServer::Open() {
    FImpl->Open();
}

const std::string& TLinkwellServer::ListenAddress() const {
    return FImpl->BoundAddress;
}

// Is 0 until Open has succeeded, and keeps its last value after Run ends.
uint16_t TLinkwellServer::Port() const {
    return FImpl->BoundPort;
}

void TLinkwellServer::Run() {
    FRunning.store(true);
    try {
        FImpl->Run();
    } catch (...) {
        FRunning.store(false);
        throw;
    }
    FRunning.store(false);
}

void TLinkwellServer::Reload() noexcept {
    int SavedErrno = errno;
    FReloadRequested.store(true);
    char Byte = 1;
    [[maybe_unused]] ssize_t Ignored = ::write(FWakeWrite, &Byte, 1);
    errno = SavedErrno;
}

void TLinkwellServer::Stop() noexcept {
    // A signal handler can interrupt code that is about to read errno, so its value is restored at
    // the end.
    int SavedErrno = errno;
    FStopRequested.store(true);
    char Byte = 1;
    // A full pipe already holds a wake-up; the result does not matter.
    [[maybe_unused]] ssize_t Ignored = ::write(FWakeWrite, &Byte, 1);
    errno = SavedErrno;
}

const TServerMetrics& TLinkwellServer::Metrics() const {
    return FImpl->Metrics;
}

std::size_t TLinkwellServer::HandshakesInProgress() const {
    return static_cast<std::size_t>(Read(FImpl->Metrics.HandshakesInProgress));
}

uint16_t TLinkwellServer::MetricsPort() const {
    return FImpl->MetricsHttp ? FImpl->MetricsHttp->Port() : 0;
}

// Returns 0 if the limit cannot be read, and the unchanged soft limit if raising it fails.
std::size_t RaiseOpenFileLimit() {
    rlimit Limit{};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
        return 0;
    }
    // An unlimited hard limit is replaced by a finite request: a soft limit of 1024 then becomes
    // 1048576, while a hard limit of 4096 gives 4096.
    rlim_t Wanted = Limit.rlim_max == RLIM_INFINITY ? 1048576 : Limit.rlim_max;
    if (Limit.rlim_cur < Wanted) {
        rlimit Raised = Limit;
        Raised.rlim_cur = Wanted;
        if (::setrlimit(RLIMIT_NOFILE, &Raised) == 0) {
            Limit = Raised;
        }
    }
    return static_cast<std::size_t>(Limit.rlim_cur);
}

} // namespace linkwell::server
