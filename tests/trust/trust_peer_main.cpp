// The native side of the trust conformance test: makes the run's certificates, runs one TLS
// server on loopback for each kind of certificate or protocol (OpenSSL, in threads), writes the
// manifest the test reads (TrustManifest.h), runs the test command given after "--" with
// LINKWELL_TRUST_CASES naming the manifest, and ends with the command's exit status once every
// server has stopped. The same program serves the test built for Linux (OpenSSL inside) and the
// one cross-built for Windows (Schannel inside, run under Wine), so both meet the same servers.
//   linkwell-trust-peer -- COMMAND [ARGUMENTS...]
// The command is killed after CommandLimit; every connection's waits are bounded by the socket
// time-outs below, so the program always ends.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/TestCerts.h"

extern char** environ;

namespace {

using linkwell::test::ChainCerts;
using linkwell::test::TestCerts;

constexpr auto CommandLimit = std::chrono::minutes(4);
constexpr int ConnectionTimeoutSeconds = 30;

struct TServerPlan {
    std::string Name;
    std::string CertFile; // the chain to send, the server's own certificate first
    std::string KeyFile;
    int MinVersion = TLS1_2_VERSION;
    int MaxVersion = 0;            // 0: the newest
    std::string ClientCAFile = {}; // set: a client certificate signed by it is required
    std::string ShownFile = {};    // set: the chain a verification hook is shown, when not CertFile's
};

struct TServer {
    TServerPlan Plan;
    SSL_CTX* Context = nullptr;
    int Listener = -1;
    uint16_t Port = 0;
};

[[noreturn]] void Die(const std::string& What) {
    char Buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), Buffer, sizeof Buffer);
    std::fprintf(stderr, "linkwell-trust-peer: %s: %s (%s)\n", What.c_str(), Buffer, std::strerror(errno));
    std::exit(2);
}

std::string NameText(const X509_NAME* Name) {
    BIO* Memory = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(Memory, Name, 0, XN_FLAG_RFC2253);
    char* Data = nullptr;
    const long Length = BIO_get_mem_data(Memory, &Data);
    std::string Text(Data, Length > 0 ? static_cast<std::size_t>(Length) : 0);
    BIO_free(Memory);
    return Text;
}

long long Seconds(const ASN1_TIME* Time) {
    std::tm Parts{};
    if (ASN1_TIME_to_tm(Time, &Parts) != 1)
        Die("a certificate date");
    return static_cast<long long>(timegm(&Parts));
}

std::string KeyDigest(X509* Cert) {
    unsigned char* Der = nullptr;
    const int Length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(Cert), &Der);
    unsigned char Digest[32];
    EVP_Digest(Der, static_cast<std::size_t>(Length), Digest, nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(Der);
    unsigned char Text[45] = {};
    EVP_EncodeBlock(Text, Digest, sizeof Digest);
    return reinterpret_cast<const char*>(Text);
}

// The manifest's cert lines of the chain in File, in file order.
std::string ChainLines(const std::string& Server, const std::string& File) {
    FILE* In = std::fopen(File.c_str(), "r");
    if (!In)
        Die("open " + File);
    std::string Lines;
    while (X509* Cert = PEM_read_X509(In, nullptr, nullptr, nullptr)) {
        Lines += "cert\t" + Server + "\t" + NameText(X509_get_subject_name(Cert)) + "\t" +
                 NameText(X509_get_issuer_name(Cert)) + "\t" + std::to_string(Seconds(X509_get0_notBefore(Cert))) +
                 "\t" + std::to_string(Seconds(X509_get0_notAfter(Cert))) + "\t" + KeyDigest(Cert) + "\n";
        X509_free(Cert);
    }
    ERR_clear_error(); // the end of the file
    std::fclose(In);
    return Lines;
}

void StartServer(TServer& Server) {
    const TServerPlan& Plan = Server.Plan;
    Server.Context = SSL_CTX_new(TLS_server_method());
    if (!Server.Context)
        Die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(Server.Context, Plan.MinVersion);
    SSL_CTX_set_max_proto_version(Server.Context, Plan.MaxVersion);
    if (Plan.MinVersion < TLS1_2_VERSION)
        SSL_CTX_set_security_level(Server.Context, 0); // lets the old protocols be offered at all
    if (SSL_CTX_use_certificate_chain_file(Server.Context, Plan.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(Server.Context, Plan.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        Die("the certificate of " + Plan.Name);
    if (!Plan.ClientCAFile.empty()) {
        if (SSL_CTX_load_verify_locations(Server.Context, Plan.ClientCAFile.c_str(), nullptr) != 1)
            Die("the client CA of " + Plan.Name);
        SSL_CTX_set_client_CA_list(Server.Context, SSL_load_client_CA_file(Plan.ClientCAFile.c_str()));
        SSL_CTX_set_verify(Server.Context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    Server.Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (Server.Listener < 0 || ::bind(Server.Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::listen(Server.Listener, 16) != 0 ||
        ::getsockname(Server.Listener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        Die("listen for " + Plan.Name);
    Server.Port = ntohs(Address.sin_port);
}

// One connection: the handshake, then "hello client=<common name of the client's certificate, or
// none> sni=<the server name the client sent, or none>" so that the test sees the session work,
// which certificate arrived and which name was asked for, then sends back
// every line it receives until the client closes.
void Serve(const TServer& Server, int Socket) {
    timeval Limit{ConnectionTimeoutSeconds, 0};
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    ::setsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    // The greeting goes out behind the handshake's last message without waiting for its ACK.
    const int One = 1;
    ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    SSL* Session = SSL_new(Server.Context);
    SSL_set_fd(Session, Socket);
    if (SSL_accept(Session) == 1) {
        std::string Client = "none";
        if (X509* Peer = SSL_get_peer_certificate(Session)) {
            char Name[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(Peer), NID_commonName, Name, sizeof Name);
            Client = Name;
            X509_free(Peer);
        }
        const char* Sni = SSL_get_servername(Session, TLSEXT_NAMETYPE_host_name);
        const std::string Line = "hello client=" + Client + " sni=" + (Sni ? Sni : "none") + "\n";
        if (SSL_write(Session, Line.data(), static_cast<int>(Line.size())) > 0) {
            // Whole lines at once (up to a bound), so that many records reach the client together.
            constexpr std::size_t MaxHeld = std::size_t(1) << 20;
            std::string Held;
            char Buffer[16384];
            for (int Got = 0; (Got = SSL_read(Session, Buffer, sizeof Buffer)) > 0;) {
                Held.append(Buffer, static_cast<std::size_t>(Got));
                const std::size_t End = Held.size() >= MaxHeld ? Held.size() : Held.rfind('\n') + 1;
                if (End == 0)
                    continue;
                if (SSL_write(Session, Held.data(), static_cast<int>(End)) <= 0)
                    break;
                Held.erase(0, End);
            }
        }
        SSL_shutdown(Session);
    } else {
        char Reason[256] = {};
        ERR_error_string_n(ERR_get_error(), Reason, sizeof Reason);
        std::fprintf(stderr, "linkwell-trust-peer: %s: handshake refused: %s\n", Server.Plan.Name.c_str(), Reason);
    }
    ERR_clear_error();
    SSL_free(Session);
    ::close(Socket);
}

} // namespace

int main(int argc, char** argv) {
    int First = 1;
    if (First < argc && std::strcmp(argv[First], "--") == 0)
        ++First;
    if (First >= argc) {
        std::fprintf(stderr, "usage: linkwell-trust-peer -- COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const auto& Certs = TestCerts();
    const auto& Chains = ChainCerts();
    // A chain far larger than any handshake needs: the server's certificate and then 4000 copies
    // of the intermediate (about 2 MB).
    const std::string Flood = Certs.Dir + "/flood.pem";
    {
        std::ifstream LeafIn(Chains.ChainFile);
        const std::string Chain((std::istreambuf_iterator<char>(LeafIn)), std::istreambuf_iterator<char>());
        std::ifstream IntermediateIn(Chains.IntermediateCert);
        const std::string Intermediate((std::istreambuf_iterator<char>(IntermediateIn)),
                                       std::istreambuf_iterator<char>());
        std::ofstream Out(Flood);
        Out << Chain;
        for (int I = 0; I < 4000; ++I)
            Out << Intermediate;
    }
    std::vector<TServer> Servers;
    for (TServerPlan Plan : std::initializer_list<TServerPlan>{
             {"trusted", Certs.ServerCert, Certs.ServerKey},
             {"wrong-host", Certs.WrongHostCert, Certs.WrongHostKey},
             {"expired", Certs.ExpiredCert, Certs.ExpiredKey},
             {"self-signed", Certs.SelfSignedCert, Certs.SelfSignedKey},
             {"unknown-ca-other-name", Certs.UnknownCAOtherNameCert, Certs.UnknownCAOtherNameKey},
             {"self-signed-other-name", Certs.SelfSignedOtherNameCert, Certs.SelfSignedOtherNameKey},
             {"expired-other-name", Certs.ExpiredOtherNameCert, Certs.ExpiredOtherNameKey},
             {"intermediate", Chains.ChainFile, Chains.ChainKey},
             {"wildcard", Chains.WildcardCert, Chains.WildcardKey},
             {"stray-in-chain", Chains.StrayChainFile, Chains.ChainKey, TLS1_2_VERSION, 0, {},
              Chains.StrayChainShownFile},
             {"edge-names", Chains.EdgeNamesCert, Chains.EdgeNamesKey},
             {"non-ascii-name", Chains.NonASCIINameCert, Chains.NonASCIINameKey},
             {"forged", Chains.ForgedCert, Chains.ForgedKey},
             {"client-purpose", Chains.RSAClientCert, Chains.RSAClientKey},
             {"short-signature", Chains.ShortSignatureCert, Chains.ShortSignatureKey},
             {"unknown-critical", Chains.UnknownCriticalCert, Chains.UnknownCriticalKey},
             {"client-type", Chains.ClientTypeCert, Chains.ClientTypeKey},
             {"outside-constraints", Chains.OutsideConstraintsFile, Chains.OutsideConstraintsKey},
             {"not-yet-valid", Chains.NotYetValidCert, Chains.NotYetValidKey},
             {"odd-name", Chains.OddNameCert, Chains.OddNameKey},
             {"under-expired-ca", Chains.UnderExpiredCACert, Chains.UnderExpiredCAKey},
             {"path-too-long", Chains.TooDeepFile, Chains.TooDeepKey},
             {"certificate-flood", Flood, Chains.ChainKey},
             {"non-ca-issuer", Chains.NonCAIssuedFile, Chains.NonCAIssuedKey},
             {"client-auth", Certs.ServerCert, Certs.ServerKey, TLS1_2_VERSION, 0, Certs.CAFile},
             {"client-auth-other-ca", Certs.ServerCert, Certs.ServerKey, TLS1_2_VERSION, 0, Certs.OtherCAFile},
             {"tls11-only", Certs.ServerCert, Certs.ServerKey, TLS1_VERSION, TLS1_1_VERSION},
         }) {
        Servers.push_back({std::move(Plan)});
        StartServer(Servers.back());
    }

    const std::string ManifestPath = Certs.Dir + "/manifest.tsv";
    {
        std::ofstream Out(ManifestPath);
        for (const TServer& Server : Servers)
            Out << "server\t" << Server.Plan.Name << "\t" << Server.Port << "\n"
                << (Server.Plan.CertFile == Flood
                        ? std::string()
                        : ChainLines(Server.Plan.Name,
                                     Server.Plan.ShownFile.empty() ? Server.Plan.CertFile : Server.Plan.ShownFile));
        const std::pair<const char*, std::string> Files[] = {
            {"ca", Certs.CAFile},
            {"other-ca", Certs.OtherCAFile},
            {"client-cert", Certs.ClientCert},
            {"client-key", Certs.ClientKey},
            {"rsa-client-cert", Chains.RSAClientCert},
            {"rsa-client-key", Chains.RSAClientKey},
            {"intermediate", Chains.IntermediateCert},
            {"self-signed-cert", Certs.SelfSignedCert},
            {"server-cert", Certs.ServerCert},
            {"intermediate-only", Chains.IntermediateCert},
            {"expired-ca", Chains.ExpiredCAFile},
        };
        for (const auto& [Name, Path] : Files)
            Out << "file\t" << Name << "\t" << Path << "\n";
        // A CA file whose one certificate is not base64.
        const std::string Garbled = Certs.Dir + "/garbled-ca.pem";
        std::ofstream(Garbled) << "-----BEGIN CERTIFICATE-----\n%%%% not base64 %%%%\n-----END CERTIFICATE-----\n";
        Out << "file\tgarbled-ca\t" << Garbled << "\n";
        if (!Out)
            Die("write " + ManifestPath);
    }

    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::vector<std::thread> Connections;
    std::thread Acceptor([&] {
        std::vector<pollfd> Polled;
        for (const TServer& Server : Servers)
            Polled.push_back({Server.Listener, POLLIN, 0});
        while (!Stop.load()) {
            if (::poll(Polled.data(), Polled.size(), 100) <= 0)
                continue;
            for (std::size_t I = 0; I < Polled.size(); ++I) {
                if (!(Polled[I].revents & POLLIN))
                    continue;
                const int Socket = ::accept4(Polled[I].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (Socket < 0)
                    continue;
                std::lock_guard Guard(Lock);
                Connections.emplace_back(Serve, std::cref(Servers[I]), Socket);
            }
        }
    });

    ::setenv("LINKWELL_TRUST_CASES", ManifestPath.c_str(), 1);
    pid_t Child = 0;
    int Status = 0;
    int Result = 1;
    if (posix_spawnp(&Child, argv[First], nullptr, nullptr, argv + First, environ) != 0) {
        std::fprintf(stderr, "linkwell-trust-peer: cannot run %s: %s\n", argv[First], std::strerror(errno));
    } else {
        const auto End = std::chrono::steady_clock::now() + CommandLimit;
        for (;;) {
            const pid_t Done = ::waitpid(Child, &Status, WNOHANG);
            if (Done == Child) {
                Result = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
                break;
            }
            if (std::chrono::steady_clock::now() > End) {
                std::fprintf(stderr, "linkwell-trust-peer: %s ran too long; killed\n", argv[First]);
                ::kill(Child, SIGKILL);
                ::waitpid(Child, &Status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    Stop.store(true);
    Acceptor.join();
    for (std::thread& Connection : Connections)
        Connection.join();
    for (TServer& Server : Servers) {
        ::close(Server.Listener);
        SSL_CTX_free(Server.Context);
    }
    return Result;
}
