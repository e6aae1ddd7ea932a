// The client against the Linux linkwell-server, tinyproxy and danted that the peers-under-test
// fixture runs: logins, chat and commands over IPv4, IPv6 and both kinds of proxy, the staggered
// connect past a refused address, files with non-ASCII names both ways, the deadlines against a
// peer that never speaks, the reconnect after a cut link, and the wake handle. In the Windows build
// (run under Wine) this is a Windows client on Winsock talking to Linux programs.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RemotePeers.h"
#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Errors.h"
#include "support/FreePort.h"

namespace linkwell::test::remote {
namespace {

std::string RandomBytes(std::size_t Count, unsigned Seed) {
    std::mt19937 Generator(Seed);
    std::string Bytes(Count, '\0');
    for (char& Byte : Bytes)
        Byte = static_cast<char>(Generator() & 0xFF);
    return Bytes;
}

TProxySettings LoopbackProxy(TProxyKind Kind, const std::string& PortName, std::string User = {},
                             std::string Password = {}) {
    return TProxySettings{Kind, "127.0.0.1", TPeers::Get().Port(PortName), std::move(User), std::move(Password)};
}

// Logs both in and returns once each sees the other. Other tests' clients may share the server
// (ctest runs tests side by side), so each looks for the other by name.
void LogInBoth(TRemoteClient& One, TRemoteClient& Other) {
    One.Client.Connect();
    Other.Client.Connect();
    const auto Sees = [](const TRemoteClient& Client, const std::string& Name) {
        return std::find(Client.Joined.begin(), Client.Joined.end(), Name) != Client.Joined.end();
    };
    ASSERT_TRUE(One.PollUntil([&] { return One.LoggedIn() && Sees(One, Other.Client.UserName()); })) << One.Logs();
    ASSERT_TRUE(Other.PollUntil([&] { return Other.LoggedIn() && Sees(Other, One.Client.UserName()); }))
        << Other.Logs();
}

// Chat both ways and a command answered by the server, over every way to the server: each row
// connects one client its way, the other directly.
TEST(RemoteServerTest, ChatAndCommandsOverEveryRoute) {
    const TPeers& Peers = TPeers::Get();
    struct TRoute {
        const char* Name;
        std::string Host;
        uint16_t Port;
        TProxySettings Proxy;
        const char* Address; // what TMessageConnected names
    };
    const TRoute Routes[] = {
        {"ipv4", "127.0.0.1", Peers.Port("server_port"), {}, "127.0.0.1"},
        {"ipv6", "::1", Peers.Port("server6_port"), {}, "::1"},
        {"http-proxy", "127.0.0.1", Peers.Port("server_port"), LoopbackProxy(TProxyKind::HTTP, "http_proxy_port"),
         "127.0.0.1"},
        {"http-proxy-login", "127.0.0.1", Peers.Port("server_port"),
         LoopbackProxy(TProxyKind::HTTP, "http_auth_proxy_port", Peers.Value("proxy_user"),
                       Peers.Value("proxy_password")),
         "127.0.0.1"},
        {"socks5", "127.0.0.1", Peers.Port("server_port"), LoopbackProxy(TProxyKind::SOCKS5, "socks_proxy_port"),
         "127.0.0.1"},
    };
    for (const TRoute& Route : Routes) {
        SCOPED_TRACE(Route.Name);
        const bool IPv6 = Route.Host == "::1";
        TRemoteClient Traveller(std::string("traveller-") + Route.Name, Route.Port, Route.Host);
        Traveller.Client.SetProxy(Route.Proxy);
        Traveller.Client.SetConnectTimeout(WaitMs);
        TRemoteClient Local(std::string("local-") + Route.Name,
                            IPv6 ? Peers.Port("server6_port") : Peers.Port("server_port"), IPv6 ? "::1" : "127.0.0.1");
        LogInBoth(Traveller, Local);
        const auto* Connected =
            Traveller.Find<TMessageConnected>([](const TMessageConnected& M) { return M.Connected; });
        ASSERT_NE(Connected, nullptr);
        EXPECT_EQ(Connected->Address, Route.Address);

        // UTF-8 both ways, untouched.
        const std::string Out = std::string("gr\xC3\xBC\xC3\x9F"
                                            "e \xE2\x9C\x93 from ") +
                                Route.Name;
        const std::string Back = "\xD0\xBE\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82 to " + std::string(Route.Name);
        Traveller.Chat(Out);
        Local.Chat(Back);
        EXPECT_TRUE(Local.PollUntil([&] {
            return Local.Find<TMessageChat>(
                [&](const TMessageChat& M) { return M.Text.find(Out) != std::string::npos; });
        })) << Local.Logs();
        EXPECT_TRUE(Traveller.PollUntil([&] {
            return Traveller.Find<TMessageChat>(
                [&](const TMessageChat& M) { return M.Text.find(Back) != std::string::npos; });
        })) << Traveller.Logs();

        Traveller.Command(7, "echo", "round  trip");
        ASSERT_TRUE(Traveller.PollUntil([&] {
            return Traveller.Find<TMessageCommand>([](const TMessageCommand& M) { return M.ID == 7; });
        })) << Traveller.Logs();
        const auto* Answer = Traveller.Find<TMessageCommand>([](const TMessageCommand& M) { return M.ID == 7; });
        EXPECT_EQ(Answer->Command, "echo");
        EXPECT_EQ(Answer->Arguments, "round  trip");
    }
}

// A proxy that refuses says so, without the password, and the client never logs in.
TEST(RemoteServerTest, ProxyRefusalsAreClearErrors) {
    const TPeers& Peers = TPeers::Get();
    struct TCase {
        const char* Name;
        TProxySettings Proxy;
        const char* InLog;
    };
    const TCase Cases[] = {
        {"wrong password", LoopbackProxy(TProxyKind::HTTP, "http_auth_proxy_port", "alice", "wrong-pass"),
         "the proxy answered \"401"},
        {"no credentials", LoopbackProxy(TProxyKind::HTTP, "http_auth_proxy_port"), "the proxy answered \"407"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRemoteClient Client("refused");
        Client.Client.SetProxy(Case.Proxy);
        Client.Client.SetConnectTimeout(WaitMs);
        Client.Client.Connect();
        ASSERT_TRUE(Client.PollUntil([&] { return Client.Ended(); })) << Client.Logs();
        EXPECT_FALSE(Client.LoggedIn());
        const std::string Logs = Client.Logs();
        EXPECT_NE(Logs.find(Case.InLog), std::string::npos) << Logs;
        EXPECT_NE(Logs.find("127.0.0.1:" + std::to_string(Peers.Port("http_auth_proxy_port"))), std::string::npos)
            << Logs;
        EXPECT_EQ(Logs.find("wrong-pass"), std::string::npos) << "the log shows the password: " << Logs;
    }
}

// With staggered attempts and IPv6 first, an address that refuses hands over to the next one,
// and the error of a name whose every address refuses names each of them.
TEST(RemoteServerTest, StaggeredConnectPassesOverARefusedAddress) {
    const uint16_t Port = TPeers::Get().Port("server_port");
    TTCPClient Client;
    Client.Host = "dual.test";
    Client.Port = Port;
    Client.ConnectTimeoutMs = WaitMs;
    Client.Network.AttemptDelayMs = 250;
    // Nothing listens on [::1] at the IPv4 server's port (the IPv6 server has a port of its own).
    Client.Network.Resolver = [](const std::string&) { return std::vector<std::string>{"::1", "127.0.0.1"}; };
    Client.Connect();
    EXPECT_EQ(Client.PeerAddress(), "127.0.0.1");
    // The server speaks first: a line of its greeting arrives over the winning connection.
    EXPECT_FALSE(Client.ReadLnWait(WaitMs).empty());
    Client.Disconnect();

    TTCPClient Refused;
    Refused.Host = "nobody.test";
    Refused.Port = FreeLoopbackPort();
    Refused.Network.AttemptDelayMs = 250;
    Refused.Network.Resolver = [](const std::string&) { return std::vector<std::string>{"::1", "127.0.0.1"}; };
    try {
        Refused.Connect();
        ADD_FAILURE() << "the connect succeeded";
    } catch (const ESocketError& Error) {
        const std::string Text = Error.what();
        EXPECT_NE(Text.find("::1: Connection refused"), std::string::npos) << Text;
        EXPECT_NE(Text.find("127.0.0.1: Connection refused"), std::string::npos) << Text;
    }
}

// A file with a non-ASCII name goes up from disk and lands in a file with a non-ASCII name at the
// receiver; a payload from memory comes back the other way into memory.
TEST(RemoteServerTest, FilesWithNonAsciiNamesTravelBothWays) {
    TScratch Scratch;
    const std::string Name = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x98\x83 \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.bin";
    const std::string Sent = RandomBytes(3 * 1024 * 1024 + 17, 31);
    const auto Source = Scratch / ("up-" + Name);
    WriteWhole(Source, Sent);
    const auto Target = Scratch / ("down-" + Name);

    TRemoteClient Sender("file-sender");
    TRemoteClient Receiver("file-receiver");
    Receiver.OnOffer = [&](TMessageTransferRequest& Offer) {
        if (Offer.FileName != Name)
            return;
        auto Answer = std::make_unique<TMessageTransferRequest>();
        Answer->ID = Offer.ID;
        Answer->DataType = Offer.DataType;
        Answer->TotalSize = Offer.TotalSize;
        Answer->FileName = Offer.FileName;
        Answer->OfferedOn = Offer.OfferedOn;
        Answer->Accept = true;
        Answer->SaveToFile = true;
        Answer->SaveToFileName = PathText(Target);
        Receiver.Client.ActionMessageQueue->Add(std::move(Answer));
    };
    Sender.OnOffer = [&](TMessageTransferRequest& Offer) {
        if (Offer.FileName != "\xE2\x86\xA9 " + Name)
            return;
        auto Answer = std::make_unique<TMessageTransferRequest>();
        Answer->ID = Offer.ID;
        Answer->DataType = Offer.DataType;
        Answer->TotalSize = Offer.TotalSize;
        Answer->FileName = Offer.FileName;
        Answer->OfferedOn = Offer.OfferedOn;
        Answer->Accept = true;
        Sender.Client.ActionMessageQueue->Add(std::move(Answer));
    };
    LogInBoth(Sender, Receiver);

    auto Upload = std::make_unique<TMessageBinaryFile>(PathText(Source), false);
    Upload->FileName = Name;
    Upload->ID = 41;
    Sender.Client.ActionMessageQueue->Add(std::move(Upload));
    const auto Named = [](const std::string& Wanted) {
        return [Wanted](const TMessageBinary& M) { return M.FileName == Wanted; };
    };
    ASSERT_TRUE(Receiver.PollUntil([&] { return Receiver.Find<TMessageBinary>(Named(Name)) != nullptr; }))
        << Receiver.Logs();
    {
        auto* Got = Receiver.Find<TMessageBinary>(Named(Name));
        EXPECT_EQ(Got->FileName, Name);
        EXPECT_EQ(Got->TotalSize, static_cast<int64_t>(Sent.size()));
        Got->Data.reset(); // closes the file before it is read back
    }
    EXPECT_TRUE(ReadWhole(Target) == Sent) << "the received file differs from the one sent";

    const std::string Reply = RandomBytes(200000, 32);
    auto Back = std::make_unique<TMessageBinaryMemory>();
    Back->Data->Write(Reply.data(), static_cast<int64_t>(Reply.size()));
    Back->Data->Seek(0);
    Back->FileName = "\xE2\x86\xA9 " + Name;
    Back->ID = 42;
    Receiver.Client.ActionMessageQueue->Add(std::move(Back));
    ASSERT_TRUE(Sender.PollUntil([&] { return Sender.Find<TMessageBinary>(Named("\xE2\x86\xA9 " + Name)) != nullptr; }))
        << Sender.Logs();
    auto* Returned = Sender.Find<TMessageBinary>(Named("\xE2\x86\xA9 " + Name));
    ASSERT_NE(dynamic_cast<TMessageBinaryMemory*>(Returned), nullptr) << "not received into memory";
    std::string Bytes(static_cast<std::size_t>(Returned->Data->Size()), '\0');
    Returned->Data->Seek(0);
    Returned->Data->Read(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    EXPECT_TRUE(Bytes == Reply) << "the payload that came back differs";
}

// Each deadline ends a step that a silent peer never lets finish, with the step named in the log.
TEST(RemoteServerTest, DeadlinesEndWhatASilentPeerHoldsUp) {
    TSilentListener Silent;
    struct TCase {
        const char* Name;
        bool AsProxy; // the silent peer stands for the proxy instead of the server
        uint32_t ConnectMs;
        uint32_t LoginMs;
        const char* InLog;
    };
    const TCase Cases[] = {
        {"login", false, 0, 300, "took longer than 300 ms"},
        {"proxy handshake", true, 300, 0, "took longer than 300 ms"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRemoteClient Client("patient", Case.AsProxy ? TPeers::Get().Port("server_port") : Silent.Port());
        if (Case.AsProxy)
            Client.Client.SetProxy(TProxySettings{TProxyKind::SOCKS5, "127.0.0.1", Silent.Port(), {}, {}});
        Client.Client.SetConnectTimeout(Case.ConnectMs);
        Client.Client.SetLoginTimeout(Case.LoginMs);
        Client.Client.Connect();
        ASSERT_TRUE(Client.PollUntil([&] { return Client.Ended(); })) << Client.Logs();
        EXPECT_FALSE(Client.LoggedIn());
        EXPECT_NE(Client.Logs().find(Case.InLog), std::string::npos) << Client.Logs();
    }
}

// A link cut under a logged-in client is taken up again by the reconnect, and chat flows after.
TEST(RemoteServerTest, ReconnectsAfterTheLinkIsCut) {
    TRelay Relay(TPeers::Get().Port("server_port"));
    TRemoteClient Roamer("roamer", Relay.Port());
    Roamer.Client.SetReconnect(true);
    Roamer.Client.SetReconnectMinDelay(50);
    Roamer.Client.SetReconnectMaxDelay(200);
    TRemoteClient Local("roamer-friend");
    LogInBoth(Roamer, Local);

    Relay.Cut();
    ASSERT_TRUE(Roamer.PollUntil([&] { return Roamer.Find<TMessageReconnected>() != nullptr; })) << Roamer.Logs();
    EXPECT_NE(Roamer.Find<TMessageReconnecting>(), nullptr);
    EXPECT_GE(Relay.Accepted(), 2);
    // The second connection serves as the first did.
    Roamer.Chat("back again");
    EXPECT_TRUE(Local.PollUntil([&] {
        return Local.Find<TMessageChat>(
            [](const TMessageChat& M) { return M.Text.find("back again") != std::string::npos; });
    })) << Local.Logs();
}

// The wake handle is readable exactly while results wait. The client talks to a peer that never
// answers, so that nothing but its own attempt (its log lines, the login deadline, the end of the
// thread) ever queues a result.
TEST(RemoteServerTest, WakeHandleIsReadableWhileResultsWait) {
    TSilentListener Silent;
    TRemoteClient Client("woken", Silent.Port());
    Client.Client.SetLoginTimeout(300);
    const TWakeHandle Handle = Client.Client.WakeHandle();
    ASSERT_NE(Handle, -1);
    EXPECT_EQ(Client.Client.WakeHandle(), Handle) << "a second call made another handle";
    const auto Socket = static_cast<TSocket>(Handle);
    EXPECT_FALSE(WaitReadable(Socket, 0)) << "readable before anything was queued";
    Client.Client.Connect();
    ASSERT_TRUE(WaitReadable(Socket, WaitMs)) << "no wake-up for the first results";
    // One result per poll: the handle stays readable while any remain, until the thread has ended
    // and the last one is taken.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (!Client.Ended() && std::chrono::steady_clock::now() < Deadline) {
        if (Client.Client.CheckIncomingMessages(1)) {
            ASSERT_TRUE(WaitReadable(Socket, 0)) << "results wait but the handle is not readable";
        } else {
            WaitReadable(Socket, 200);
        }
    }
    ASSERT_TRUE(Client.Ended()) << Client.Logs();
    while (Client.Client.CheckIncomingMessages(1)) {
    }
    EXPECT_FALSE(WaitReadable(Socket, 0)) << "still readable with nothing left";
}

} // namespace
} // namespace linkwell::test::remote
