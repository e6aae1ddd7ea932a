// The waits of the socket transport against what a peer can put on the wire besides the stream's
// bytes, and the wake signal's handles, on every system the library builds for (this test runs
// under Wine too).

#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <stdlib.h>
#else
#include <fcntl.h>
#endif

#include <gtest/gtest.h>

#include "linkwell/component/Linkwell.h"
#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/platform/Errors.h"
#include "net/SocketTransport.h"
#include "support/FreePort.h"
#include "support/PortableSocket.h"

namespace linkwell {
namespace {

using namespace std::chrono_literals;
using test::TSocket;

// A generous bound for a step that should end at once; only a fault reaches it.
constexpr auto Bound = 60s;

// A listener on 127.0.0.1 and the one connection it takes, closed at the end.
class TLoopbackPeer {
public:
    TLoopbackPeer() {
        FListener = test::OpenStreamSocket(AF_INET);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        test::TSockLen Length = sizeof Address;
        if (FListener == test::NoSocket ||
            ::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0 ||
            ::listen(FListener, 1) != 0)
            throw std::runtime_error("cannot listen: " + test::SocketErrorText(test::SocketError()));
        FPort = ntohs(Address.sin_port);
    }
    ~TLoopbackPeer() {
        if (FPeer != test::NoSocket)
            test::CloseSocket(FPeer);
        test::CloseSocket(FListener);
    }
    TLoopbackPeer(const TLoopbackPeer&) = delete;
    TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

    uint16_t Port() const { return FPort; }

    // Takes the connection a client has made; false when none came within the bound.
    bool Accept() {
        test::TPollFd Polled{};
        Polled.fd = FListener;
        Polled.events = POLLIN;
        if (test::PollSockets(&Polled, 1, static_cast<int>(std::chrono::milliseconds(Bound).count())) != 1)
            return false;
        FPeer = test::AcceptSocket(FListener);
        return FPeer != test::NoSocket;
    }

    // Sends Byte as TCP urgent data, the one kind that a socket reports apart from its stream.
    bool SendUrgent(char Byte) { return ::send(FPeer, &Byte, 1, MSG_OOB) == 1; }

    bool Send(const std::string& Bytes) {
        return test::SendSome(FPeer, Bytes.data(), Bytes.size()) == static_cast<long>(Bytes.size());
    }

private:
    TSocket FListener = test::NoSocket;
    TSocket FPeer = test::NoSocket;
    uint16_t FPort = 0;
};

class SocketWaitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Signal->SetReadStallLimit(300);
        Transport = ConnectTransport("127.0.0.1", Peer.Port(), TTLSSettings{}, Signal, TConnectTimeouts{},
                                     TNetworkSettings{});
        ASSERT_TRUE(Peer.Accept());
    }

    TLoopbackPeer Peer;
    std::shared_ptr<TWakeSignal> Signal = std::make_shared<TWakeSignal>();
    std::unique_ptr<ITransport> Transport;
};

// An urgent byte is not part of the stream: a wait for readable bytes goes on past it, and a read
// without a limit of its own still ends at the stall limit, instead of taking the urgent byte's
// report for data and spinning on an empty read (which pins a processor for as long as the peer
// likes). The bytes after it are read as usual.
TEST_F(SocketWaitsTest, UrgentByteIsNoReadableData) {
    // Sent last, so that the socket still holds it unread (reading past it would clear its report);
    // on loopback it has reached the client's socket when the send returns.
    ASSERT_TRUE(Peer.SendUrgent('!'));
    char Buffer[16];
    EXPECT_FALSE(Transport->WaitReadable(200));

    auto Read = std::async(std::launch::async, [&] { return Transport->ReadSome(Buffer, sizeof Buffer, -1); });
    if (Read.wait_for(Bound) != std::future_status::ready) {
        Signal->Abort();
        Read.wait();
        FAIL() << "the read did not end at the stall limit";
    }
    try {
        Read.get();
        FAIL() << "the read returned";
    } catch (const ETimeoutError& Error) {
        EXPECT_EQ(std::string("No byte came from the peer for 300 ms."), Error.what());
    }

    ASSERT_TRUE(Peer.Send("after"));
    std::string Got;
    while (Got.size() < 5) {
        const std::size_t Count =
            Transport->ReadSome(Buffer, sizeof Buffer, static_cast<int>(std::chrono::milliseconds(Bound).count()));
        ASSERT_GT(Count, 0u);
        Got.append(Buffer, Count);
    }
    EXPECT_EQ("after", Got);
}

bool InheritedByChildren(TWakeHandle Handle) {
#ifdef _WIN32
    DWORD Flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(Handle)), &Flags))
        throw std::runtime_error("no handle information: " + std::to_string(::GetLastError()));
    return (Flags & HANDLE_FLAG_INHERIT) != 0;
#else
    const int Flags = ::fcntl(static_cast<int>(Handle), F_GETFD);
    if (Flags < 0)
        throw std::runtime_error("no descriptor flags");
    return (Flags & FD_CLOEXEC) == 0;
#endif
}

// What the library's waits watch, and what an application's loop is given, stays out of the
// processes the application starts (on Windows the read end of the wake pair is the accepted
// socket of a loopback listener, which does not take the listener's setting).
TEST(WakeSignalTest, HandlesAreNotInheritedByChildProcesses) {
    TWakeSignal Signal;
    TLinkwellClient Client;
    const struct {
        const char* What;
        TWakeHandle Handle;
    } Cases[] = {
        {"the wake signal's handle", static_cast<TWakeHandle>(Signal.Handle())},
        {"the component's wake handle", Client.WakeHandle()},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        ASSERT_NE(Case.Handle, -1);
        EXPECT_FALSE(InheritedByChildren(Case.Handle));
    }
}

bool Readable(TWakeHandle Handle, int TimeoutMs) {
    test::TPollFd Polled{};
    Polled.fd = static_cast<TSocket>(Handle);
    Polled.events = POLLIN;
    return test::PollSockets(&Polled, 1, TimeoutMs) == 1;
}

// Results that pile up before the application's loop gets to them raise the signal once each;
// the poll that takes them all leaves the handle quiet, however many there were, instead of
// readable with nothing waiting (which has the loop poll again for nothing).
TEST(WakeSignalTest, PollThatTakesEveryResultLeavesTheHandleQuiet) {
    for (const int Results : {1, 5000, 60000}) {
        SCOPED_TRACE(Results);
        TLinkwellClient Client;
        const TWakeHandle Handle = Client.WakeHandle();
        ASSERT_NE(Handle, -1);
        EXPECT_FALSE(Readable(Handle, 0));
        for (int Added = 0; Added < Results; ++Added)
            Client.IncomingMessageQueue->Add(std::make_unique<TMessageLog>());
        EXPECT_TRUE(Readable(Handle, static_cast<int>(std::chrono::milliseconds(Bound).count())));
        Client.CheckIncomingMessages();
        EXPECT_EQ(Client.IncomingMessageQueue->Count(), 0);
        EXPECT_FALSE(Readable(Handle, 0));
    }
}

// Sets environment variables (UTF-8 names and values; an empty value removes one) for as long as it
// lives, as a user's shell would: on Windows through the wide environment, which holds every text.
class TEnvironment {
public:
    TEnvironment(std::initializer_list<std::pair<const char*, std::string>> Values) {
        for (const auto& [Name, Value] : Values) {
            const char* Old = std::getenv(Name);
            FSaved.push_back({Name, Old ? std::optional<std::string>(Old) : std::nullopt});
            Set(Name, Value);
        }
    }
    ~TEnvironment() {
        for (const auto& [Name, Value] : FSaved)
            Set(Name, Value.value_or(""));
    }
    TEnvironment(const TEnvironment&) = delete;
    TEnvironment& operator=(const TEnvironment&) = delete;

private:
    static void Set(const std::string& Name, const std::string& Value) {
#ifdef _WIN32
        const auto Wide = [](const std::string& Text) {
            std::wstring Result(Text.size(), L'\0');
            const int Units = ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                                    Result.data(), static_cast<int>(Result.size()));
            Result.resize(static_cast<std::size_t>(Units > 0 ? Units : 0));
            return Result;
        };
        ::_wputenv_s(Wide(Name).c_str(), Wide(Value).c_str());
#else
        if (Value.empty())
            ::unsetenv(Name.c_str());
        else
            ::setenv(Name.c_str(), Value.c_str(), 1);
#endif
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// A proxy named by the environment is read as the UTF-8 text the user set, whatever the system's
// code page: a user name outside ASCII reaches the proxy (and the messages) as it was written.
TEST(ProxyFromEnvironmentTest, NonAsciiTextComesThroughAsUtf8) {
    const uint16_t ProxyPort = test::FreeLoopbackPort(); // nothing listens there
    const std::string User = "j\xC3\xBCrgen";           // "jürgen"
    TEnvironment Environment{{"https_proxy", "http://" + User + ":secret@127.0.0.1:" + std::to_string(ProxyPort)},
                             {"all_proxy", ""},
                             {"no_proxy", ""}};
    TNetworkSettings Network;
    Network.ProxyFromEnvironment = true;
    try {
        ConnectTransport("127.0.0.1", 9, TTLSSettings{}, nullptr, TConnectTimeouts{}, Network);
        FAIL() << "connected through a proxy that does not listen";
    } catch (const ESocketError& Error) {
        const std::string Message = Error.what();
        EXPECT_NE(Message.find("the proxy http://" + User + "@127.0.0.1:" + std::to_string(ProxyPort) + ":"),
                  std::string::npos)
            << Message;
    }
}

} // namespace
} // namespace linkwell
