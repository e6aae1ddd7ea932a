// Connecting over every address of a host (staggered attempts, families, the error that names
// each address) and through real proxies started by the tests: tinyproxy (HTTP CONNECT) and
// danted (SOCKS5), plus a small in-test SOCKS5 peer for user/password authentication.

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "linkwell/net/Network.h"
#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Errors.h"
#include "support/ProxyUnderTest.h"
#include "support/ScriptedPeer.h"
#include "support/TestCerts.h"
#include "PosixCalls.h"

namespace linkwell {
namespace {

using test::TPeerOptions;
using test::TProxyUnderTest;
using test::TScriptedPeer;

// Generous: the tests wait for events, never for a time.
constexpr uint32_t Deadline = 30000;

// A listening socket of the test on Address:Port (Port 0: any), IPv6 sockets IPv6 only. With
// Silent, its accept queue is filled by connections nobody accepts, so the kernel drops further
// SYNs and a connect to it neither succeeds nor fails: a host that does not answer.
class TListener {
public:
    TListener(const std::string& Address, uint16_t Port, bool Silent = false) {
        sockaddr_storage Storage{};
        socklen_t Length = 0;
        const bool V6 = Address.find(':') != std::string::npos;
        if (V6) {
            auto& In = reinterpret_cast<sockaddr_in6&>(Storage);
            In.sin6_family = AF_INET6;
            In.sin6_port = htons(Port);
            inet_pton(AF_INET6, Address.c_str(), &In.sin6_addr);
            Length = sizeof In;
        } else {
            auto& In = reinterpret_cast<sockaddr_in&>(Storage);
            In.sin_family = AF_INET;
            In.sin_port = htons(Port);
            inet_pton(AF_INET, Address.c_str(), &In.sin_addr);
            Length = sizeof In;
        }
        FFd = posix::OpenSocket(Storage.ss_family, SOCK_STREAM, 0, false);
        const int One = 1;
        if (V6)
            ::setsockopt(FFd, IPPROTO_IPV6, IPV6_V6ONLY, &One, sizeof One);
        if (::bind(FFd, reinterpret_cast<sockaddr*>(&Storage), Length) != 0 || ::listen(FFd, Silent ? 0 : 16) != 0)
            return;
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Storage), &Length);
        FPort = ntohs(V6 ? reinterpret_cast<sockaddr_in6&>(Storage).sin6_port
                         : reinterpret_cast<sockaddr_in&>(Storage).sin_port);
        for (int Filler = 0; Silent && Filler < 4; ++Filler) {
            const int Fd = posix::OpenSocket(Storage.ss_family, SOCK_STREAM, 0, Filler > 0);
            ::connect(Fd, reinterpret_cast<sockaddr*>(&Storage), Length);
            FFillers.push_back(Fd);
        }
    }
    ~TListener() {
        for (const int Fd : FFillers)
            ::close(Fd);
        ::close(FFd);
    }
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    // 0 when binding failed.
    uint16_t Port() const { return FPort; }
    int Fd() const { return FFd; }

private:
    int FFd = -1;
    uint16_t FPort = 0;
    std::vector<int> FFillers;
};

bool IPv6LoopbackUsable() {
    static const bool Usable = TListener("::1", 0).Port() != 0;
    return Usable;
}

#define REQUIRE_IPV6()                                                                                                 \
    if (!IPv6LoopbackUsable()) {                                                                                       \
        GTEST_SKIP() << "::1 cannot be bound on this machine (no IPv6 loopback)";                                      \
    }                                                                                                                  \
    static_assert(true)

TResolveFunction Addresses(std::vector<std::string> List) {
    return [List = std::move(List)](const std::string&) { return List; };
}

TEST(AddressTest, IPv6LiteralInBracketsOrNotAndIPv4Literal) {
    REQUIRE_IPV6();
    for (const bool IPv6 : {false, true}) {
        TPeerOptions Options;
        Options.IPv6 = IPv6;
        TScriptedPeer Peer(Options);
        for (const std::string& Host : IPv6 ? std::vector<std::string>{"::1", "[::1]"} : std::vector<std::string>{"127.0.0.1"}) {
            TTCPClient Client;
            Client.Host = Host;
            Client.Port = Peer.Port();
            Client.Connect();
            ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
            EXPECT_EQ(IPv6 ? "::1" : "127.0.0.1", Client.PeerAddress()) << Host;
            Client.WriteLn(Host);
            EXPECT_TRUE(Peer.ExpectLine(Host));
        }
    }
}

// A name with an address where nothing listens and one where the server does: the connection is
// made to the second, one attempt at a time or staggered.
TEST(AddressTest, RefusedAddressFallsBackToTheLiveOne) {
    REQUIRE_IPV6();
    TScriptedPeer Peer;
    for (const uint32_t DelayMs : {0u, 250u}) {
        TTCPClient Client;
        Client.Host = "twofold.test";
        Client.Port = Peer.Port();
        Client.ConnectTimeoutMs = Deadline;
        Client.Network.AttemptDelayMs = DelayMs;
        Client.Network.Resolver = Addresses({"::1", "127.0.0.1"});
        Client.Connect();
        ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
        EXPECT_EQ("127.0.0.1", Client.PeerAddress()) << "delay " << DelayMs;
    }
}

// An IPv6 address that does not answer at all: with staggered attempts the IPv4 one is tried
// after the delay and wins, well within the deadline; one at a time, the deadline ends it.
TEST(AddressTest, SilentIPv6AddressIsOvertakenByIPv4) {
    REQUIRE_IPV6();
    TScriptedPeer Peer;
    TListener Silent("::1", Peer.Port(), true);
    if (Silent.Port() == 0)
        GTEST_SKIP() << "[::1]:" << Peer.Port() << " is in use";
    TTCPClient Client;
    Client.Host = "twofold.test";
    Client.Port = Peer.Port();
    Client.ConnectTimeoutMs = Deadline;
    Client.Network.AttemptDelayMs = 250;
    Client.Network.Resolver = Addresses({"127.0.0.1", "::1"}); // staggering puts IPv6 first
    Client.Connect();
    ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
    EXPECT_EQ("127.0.0.1", Client.PeerAddress());
    Client.Disconnect();

    Client.ConnectTimeoutMs = 300;
    Client.Network.AttemptDelayMs = 0;
    Client.Network.Resolver = Addresses({"::1", "127.0.0.1"});
    EXPECT_THROW(Client.Connect(), ETimeoutError);
}

// Both families listen on the same port: the order and the family filter decide the address.
TEST(AddressTest, OrderAndFamilyChooseTheAddress) {
    REQUIRE_IPV6();
    TScriptedPeer Peer;
    TListener V6("::1", Peer.Port());
    if (V6.Port() == 0)
        GTEST_SKIP() << "[::1]:" << Peer.Port() << " is in use";
    struct TCase {
        uint32_t DelayMs;
        TAddressFamily Family;
        const char* Expected;
    };
    for (const TCase& Case : {TCase{0, TAddressFamily::Any, "127.0.0.1"},  // the resolver's order
                              TCase{250, TAddressFamily::Any, "::1"},      // IPv6 first
                              TCase{250, TAddressFamily::IPv4Only, "127.0.0.1"},
                              TCase{0, TAddressFamily::IPv6Only, "::1"}}) {
        TTCPClient Client;
        Client.Host = "twofold.test";
        Client.Port = Peer.Port();
        Client.ConnectTimeoutMs = Deadline;
        Client.Network.AttemptDelayMs = Case.DelayMs;
        Client.Network.Family = Case.Family;
        Client.Network.Resolver = Addresses({"127.0.0.1", "::1"});
        Client.Connect();
        EXPECT_EQ(Case.Expected, Client.PeerAddress()) << "delay " << Case.DelayMs;
        if (Client.PeerAddress() == "127.0.0.1") {
            ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
        }
    }
}

TEST(AddressTest, EveryAddressFailingNamesEachAndWhy) {
    REQUIRE_IPV6();
    const uint16_t Closed = test::FreeLoopbackPort();
    for (const uint32_t DelayMs : {0u, 250u}) {
        TTCPClient Client;
        Client.Host = "twofold.test";
        Client.Port = Closed;
        Client.ConnectTimeoutMs = Deadline;
        Client.Network.AttemptDelayMs = DelayMs;
        Client.Network.Resolver = Addresses({"::1", "127.0.0.1"});
        try {
            Client.Connect();
            ADD_FAILURE() << "connected to a closed port";
        } catch (const ESocketError& Error) {
            const std::string Text = Error.what();
            EXPECT_NE(std::string::npos, Text.find("twofold.test:" + std::to_string(Closed))) << Text;
            EXPECT_NE(std::string::npos, Text.find("::1: Connection refused")) << Text;
            EXPECT_NE(std::string::npos, Text.find("127.0.0.1: Connection refused")) << Text;
        }
    }
    TTCPClient Client;
    Client.Host = "twofold.test";
    Client.Port = Closed;
    Client.Network.Family = TAddressFamily::IPv6Only;
    Client.Network.Resolver = Addresses({"127.0.0.1"});
    EXPECT_THROW(Client.Connect(), ESocketError);
    Client.Network.Resolver = Addresses({});
    EXPECT_THROW(Client.Connect(), ESocketError);
}

// ---- Proxies ----------------------------------------------------------------------------------

// Connects Client, then checks that lines pass both ways between it and Peer.
void ExpectTunnel(TTCPClient& Client, TScriptedPeer& Peer) {
    Client.Connect();
    ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
    Peer.SendLine("Welcome");
    EXPECT_EQ("Welcome", Client.ReadLnWait(static_cast<int>(Deadline)));
    Client.WriteLn("hello through the tunnel");
    EXPECT_TRUE(Peer.ExpectLine("hello through the tunnel"));
}

// The error of a connect that must fail; empty (and a test failure) when it succeeds.
std::string ConnectError(TTCPClient& Client) {
    try {
        Client.Connect();
    } catch (const ESocketError& Error) {
        return Error.what();
    }
    ADD_FAILURE() << "the connect succeeded";
    return {};
}

TProxySettings Proxy(TProxyKind Kind, uint16_t Port, std::string UserName = {}, std::string Password = {}) {
    return TProxySettings{Kind, "127.0.0.1", Port, std::move(UserName), std::move(Password)};
}

TEST(HttpProxyTest, TunnelsWithAndWithoutCredentials) {
    TScriptedPeer Peer;
    const std::string Allow = "Allow 127.0.0.1\nConnectPort " + std::to_string(Peer.Port()) + "\n";
    TProxyUnderTest Open(TProxyUnderTest::TKind::Tinyproxy, Allow);
    TProxyUnderTest Guarded(TProxyUnderTest::TKind::Tinyproxy, Allow + "BasicAuth alice s3cret\n");
    struct TCase {
        const TProxyUnderTest* Server;
        const char* User;
        const char* Password;
        const char* Refusal; // empty: the tunnel opens
    };
    for (const TCase& Case : {TCase{&Open, "", "", ""}, TCase{&Guarded, "alice", "s3cret", ""},
                              TCase{&Guarded, "alice", "wrong-pass", "the proxy answered \"401"},
                              TCase{&Guarded, "", "", "the proxy answered \"407"}}) {
        TTCPClient Client;
        Client.Host = "127.0.0.1";
        Client.Port = Peer.Port();
        Client.ConnectTimeoutMs = Deadline;
        Client.Network.Proxy = Proxy(TProxyKind::HTTP, Case.Server->Port(), Case.User, Case.Password);
        if (*Case.Refusal == '\0') {
            ExpectTunnel(Client, Peer);
            continue;
        }
        const std::string Error = ConnectError(Client);
        EXPECT_NE(std::string::npos, Error.find(Case.Refusal)) << Error;
        EXPECT_NE(std::string::npos, Error.find("127.0.0.1:" + std::to_string(Case.Server->Port()))) << Error;
        EXPECT_EQ(std::string::npos, Error.find("wrong-pass")) << "the error shows the password: " << Error;
    }
}

TEST(HttpProxyTest, RefusedPortAndDeadProxyAreClearErrors) {
    TScriptedPeer Peer;
    TProxyUnderTest Strict(TProxyUnderTest::TKind::Tinyproxy,
                           "Allow 127.0.0.1\nConnectPort " + std::to_string(Peer.Port() == 1 ? 2 : 1) + "\n");
    TTCPClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = Peer.Port();
    Client.ConnectTimeoutMs = Deadline;
    Client.Network.Proxy = Proxy(TProxyKind::HTTP, Strict.Port(), "alice", "s3cret");
    std::string Error = ConnectError(Client);
    EXPECT_NE(std::string::npos, Error.find("through the proxy http://alice@127.0.0.1:")) << Error;
    EXPECT_NE(std::string::npos, Error.find("the proxy answered \"403")) << Error;
    EXPECT_EQ(std::string::npos, Error.find("s3cret")) << Error;

    Client.Network.Proxy.Port = test::FreeLoopbackPort();
    Error = ConnectError(Client);
    EXPECT_NE(std::string::npos, Error.find("the proxy http://alice@127.0.0.1:")) << Error;
    EXPECT_NE(std::string::npos, Error.find("Connection refused")) << Error;
}

// TLS runs end to end through the tunnel and verifies the server named by Host, not the proxy.
TEST(HttpProxyTest, TLSThroughTheTunnelVerifiesTheServer) {
    for (const bool RightName : {true, false}) {
        TPeerOptions Options;
        Options.TLS = test::TPeerTLS::On;
        if (!RightName) {
            Options.CertFile = test::TestCerts().WrongHostCert;
            Options.KeyFile = test::TestCerts().WrongHostKey;
        }
        TScriptedPeer Peer(Options);
        TProxyUnderTest Tinyproxy(TProxyUnderTest::TKind::Tinyproxy,
                                  "Allow 127.0.0.1\nConnectPort " + std::to_string(Peer.Port()) + "\n");
        TTCPClient Client;
        Client.Host = "127.0.0.1";
        Client.Port = Peer.Port();
        Client.ConnectTimeoutMs = Deadline;
        Client.HandshakeTimeoutMs = Deadline;
        Client.TLS.Enabled = true;
        Client.TLS.CAFile = test::TestCerts().CAFile;
        Client.Network.Proxy = Proxy(TProxyKind::HTTP, Tinyproxy.Port());
        if (RightName)
            ExpectTunnel(Client, Peer);
        else
            EXPECT_FALSE(ConnectError(Client).empty());
    }
}

TEST(Socks5ProxyTest, DantedTunnelsByNameAndByAddressAndRefusesByRule) {
    TScriptedPeer Peer;
    TProxyUnderTest Danted(TProxyUnderTest::TKind::Danted,
                           "socksmethod: none\nclientmethod: none\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = 1 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
    // "localhost" goes to the proxy as a name; danted resolves it.
    for (const char* Host : {"localhost", "127.0.0.1"}) {
        TTCPClient Client;
        Client.Host = Host;
        Client.Port = Peer.Port();
        Client.ConnectTimeoutMs = Deadline;
        Client.Network.Proxy = Proxy(TProxyKind::SOCKS5, Danted.Port());
        ExpectTunnel(Client, Peer);
    }
    TTCPClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = 1;
    Client.ConnectTimeoutMs = Deadline;
    Client.Network.Proxy = Proxy(TProxyKind::SOCKS5, Danted.Port());
    const std::string Error = ConnectError(Client);
    EXPECT_NE(std::string::npos, Error.find("not allowed by ruleset")) << Error << "\n" << Danted.Output();
}

// A SOCKS5 proxy of the test's own, for user/password authentication (danted checks those
// against the system's users, which a test must not touch). It serves one client: checks the
// credentials, records the connect request, and answers it together with the first line of the
// tunnel in one write, so a client that read past the answer would lose that line.
class TSocksPeer {
public:
    TSocksPeer(std::string UserName, std::string Password)
        : FUserName(std::move(UserName)), FPassword(std::move(Password)), FListener("127.0.0.1", 0) {
        FThread = std::thread([this] { Serve(); });
    }
    // A peer never connected to stops waiting: shutting the listener down wakes its poll.
    ~TSocksPeer() {
        ::shutdown(FListener.Fd(), SHUT_RDWR);
        Finish();
    }
    TSocksPeer(const TSocksPeer&) = delete;
    TSocksPeer& operator=(const TSocksPeer&) = delete;

    uint16_t Port() const { return FListener.Port(); }
    // Waits until the client is served (or the peer gave up on it).
    void Finish() {
        if (FThread.joinable())
            FThread.join();
        if (FClient >= 0)
            ::close(FClient);
        FClient = -1;
    }
    // After Finish: "name:port" of the connect request, and the line sent through the tunnel.
    const std::string& Request() const { return FRequest; }
    const std::string& TunnelLine() const { return FLine; }

private:
    bool ReadExactly(std::string& Into, std::size_t Count) {
        Into.clear();
        char Byte = 0;
        while (Into.size() < Count && ::recv(FClient, &Byte, 1, 0) == 1)
            Into += Byte;
        return Into.size() == Count;
    }
    void Send(std::string_view Bytes) { posix::SendNoSignal(FClient, Bytes.data(), Bytes.size()); }

    void Serve() {
        pollfd Polled{FListener.Fd(), POLLIN, 0};
        if (::poll(&Polled, 1, static_cast<int>(Deadline)) != 1)
            return;
        FClient = posix::AcceptSocket(FListener.Fd(), nullptr, nullptr, false);
        if (FClient < 0)
            return;
        timeval Limit{static_cast<time_t>(Deadline / 1000), 0};
        ::setsockopt(FClient, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
        std::string In;
        if (!ReadExactly(In, 4) || In != std::string("\x05\x02\x00\x02", 4))
            return;
        Send(std::string("\x05\x02", 2));
        std::string User;
        std::string Password;
        if (!ReadExactly(In, 2) || !ReadExactly(User, static_cast<uint8_t>(In[1])) || !ReadExactly(In, 1) ||
            !ReadExactly(Password, static_cast<uint8_t>(In[0])))
            return;
        if (User != FUserName || Password != FPassword) {
            Send(std::string("\x01\x01", 2));
            return;
        }
        Send(std::string("\x01\x00", 2));
        std::string Head;
        std::string Name;
        std::string Port;
        if (!ReadExactly(Head, 5) || Head[3] != 3 || !ReadExactly(Name, static_cast<uint8_t>(Head[4])) ||
            !ReadExactly(Port, 2))
            return;
        FRequest = Name + ":" + std::to_string(static_cast<uint8_t>(Port[0]) * 256 + static_cast<uint8_t>(Port[1]));
        Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\xd2", 10) + "Welcome\r\n");
        char Byte = 0;
        while (::recv(FClient, &Byte, 1, 0) == 1 && Byte != '\n')
            FLine += Byte;
        if (!FLine.empty() && FLine.back() == '\r')
            FLine.pop_back();
    }

    std::string FUserName;
    std::string FPassword;
    TListener FListener;
    int FClient = -1;
    std::string FRequest;
    std::string FLine;
    std::thread FThread;
};

// The host name goes to the proxy unresolved (".test" names resolve nowhere), with the
// credentials; the line the proxy sent right behind its answer reaches the client.
TEST(Socks5ProxyTest, UserPasswordAndRemoteNameResolution) {
    for (const bool RightPassword : {true, false}) {
        TSocksPeer Socks("alice", "s3cret");
        TTCPClient Client;
        Client.Host = "chat.test";
        Client.Port = 7000;
        Client.ConnectTimeoutMs = Deadline;
        Client.Network.Proxy = Proxy(TProxyKind::SOCKS5, Socks.Port(), "alice", RightPassword ? "s3cret" : "wrong-pass");
        if (RightPassword) {
            Client.Connect();
            EXPECT_EQ("Welcome", Client.ReadLnWait(static_cast<int>(Deadline)));
            Client.WriteLn("hello");
            Socks.Finish();
            EXPECT_EQ("chat.test:7000", Socks.Request());
            EXPECT_EQ("hello", Socks.TunnelLine());
        } else {
            const std::string Error = ConnectError(Client);
            EXPECT_NE(std::string::npos, Error.find("refused the user name and password")) << Error;
            EXPECT_NE(std::string::npos, Error.find("socks5://alice@127.0.0.1:")) << Error;
            EXPECT_EQ(std::string::npos, Error.find("wrong-pass")) << Error;
        }
    }
}

// The environment is read only when asked, and no_proxy sends a host direct.
TEST(Socks5ProxyTest, ProxyFromTheEnvironmentOnlyWhenAsked) {
    struct TCase {
        bool FromEnvironment;
        const char* NoProxy;
        bool ThroughProxy;
    };
    for (const TCase& Case : {TCase{false, "", false}, TCase{true, "", true}, TCase{true, "example.org, localhost", false}}) {
        TScriptedPeer Peer;
        TSocksPeer Socks("alice", "s3cret");
        ::setenv("all_proxy", ("socks5://alice:s3cret@127.0.0.1:" + std::to_string(Socks.Port())).c_str(), 1);
        ::setenv("no_proxy", Case.NoProxy, 1);
        TTCPClient Client;
        Client.Host = "localhost";
        Client.Port = Peer.Port();
        Client.ConnectTimeoutMs = Deadline;
        Client.Network.ProxyFromEnvironment = Case.FromEnvironment;
        Client.Connect();
        ::unsetenv("all_proxy");
        ::unsetenv("no_proxy");
        if (Case.ThroughProxy) {
            EXPECT_EQ("Welcome", Client.ReadLnWait(static_cast<int>(Deadline)));
            Client.Disconnect();
            Socks.Finish();
            EXPECT_EQ("localhost:" + std::to_string(Peer.Port()), Socks.Request());
        } else {
            EXPECT_TRUE(Peer.Accept()) << Peer.LastError();
            Client.Disconnect();
        }
    }
}

} // namespace
} // namespace linkwell
