// Connecting over every address of a host (staggered attempts, families, the error that names
// each address) and through real proxies started by the tests: tinyproxy (HTTP CONNECT) and
// danted (SOCKS5), plus a small in-test SOCKS5 peer for user/password authentication.

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Network.h"
#include "linkwell/platform/TCPClient.h"
#include "support/ProxyUnderTest.h"
#include "support/ScriptedPeer.h"
#include "support/TestCerts.h"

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
        FFd = ::socket(Storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int One = 1;
        if (V6)
            ::setsockopt(FFd, IPPROTO_IPV6, IPV6_V6ONLY, &One, sizeof One);
        if (::bind(FFd, reinterpret_cast<sockaddr*>(&Storage), Length) != 0 || ::listen(FFd, Silent ? 0 : 16) != 0)
            return;
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Storage), &Length);
        FPort = ntohs(V6 ? reinterpret_cast<sockaddr_in6&>(Storage).sin6_port
                         : reinterpret_cast<sockaddr_in&>(Storage).sin_port);
        for (int Filler = 0; Silent && Filler < 4; ++Filler) {
            const int Fd = ::socket(Storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (Filler > 0 ? SOCK_NONBLOCK : 0), 0);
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

} // namespace
} // namespace linkwell
