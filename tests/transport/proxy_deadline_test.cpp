// ConnectTimeoutMs bounds the handshake with a proxy too, not only the name resolution and the TCP
// connect: a proxy that takes the connection and never answers ends the attempt at the deadline
// with an error that names the proxy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "linkwell/net/Network.h"
#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Errors.h"
#include "PosixCalls.h"

namespace linkwell {
namespace {

// A listening socket on 127.0.0.1 that never accepts: the system completes the TCP connect from
// its queue, and nothing is ever read or answered.
class TMuteProxy {
public:
    TMuteProxy() {
        FFd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof Address;
        if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&Address), Length) != 0 || ::listen(FFd, 8) != 0 ||
            ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
            return;
        FPort = ntohs(Address.sin_port);
    }
    ~TMuteProxy() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TMuteProxy(const TMuteProxy&) = delete;
    TMuteProxy& operator=(const TMuteProxy&) = delete;
    uint16_t Port() const { return FPort; }

private:
    int FFd = -1;
    uint16_t FPort = 0;
};

TEST(ProxyDeadlineTest, ConnectTimeoutEndsAHandshakeTheProxyNeverAnswers) {
    for (const TProxyKind Kind : {TProxyKind::HTTP, TProxyKind::SOCKS5}) {
        SCOPED_TRACE(Kind == TProxyKind::HTTP ? "HTTP" : "SOCKS5");
        TMuteProxy Proxy;
        ASSERT_NE(Proxy.Port(), 0);
        TTCPClient Client;
        Client.Host = "chat.example";
        Client.Port = 2013;
        Client.ConnectTimeoutMs = 300;
        Client.Network.Proxy.Kind = Kind;
        Client.Network.Proxy.Host = "127.0.0.1";
        Client.Network.Proxy.Port = Proxy.Port();
        try {
            Client.Connect();
            ADD_FAILURE() << "connected through a proxy that never answered";
        } catch (const ETimeoutError& Error) {
            const std::string Text = Error.what();
            EXPECT_NE(Text.find("chat.example:2013 through the proxy"), std::string::npos) << Text;
            EXPECT_NE(Text.find("took longer than 300 ms"), std::string::npos) << Text;
        }
        EXPECT_FALSE(Client.Connected());
    }
}

} // namespace
} // namespace linkwell
