// The client component against the reference server, in-process over loopback: only the
// client-list document the server pushes is taken for the list. Another client's upload of a
// document of the same data type is refused by the server and reaches nobody, not even a
// component that accepts every offer. (How the component treats such a document when a server
// does pass it on is tested against scripted peers in tests/component.)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestPeer.h"
#include "linkwell/component/Linkwell.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "s3cret pw";
constexpr int WaitMs = 20000;

// A component logged in as alice that accepts every offer into memory and writes down what it
// sees: "join:<login>", "leave:<login>", "offer:<type>", "binary:<type>" (the bytes go to
// Binaries).
class TAcceptingClient {
public:
    explicit TAcceptingClient(uint16_t Port) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(Port);
        Client.SetLoginName("alice");
        Client.SetUserName("Alice");
        Client.SetPassWord(Password);
        Client.SetOnClientConnected([this](TObject*, TClient* C) { Events.push_back("join:" + C->LoginName); });
        Client.SetOnClientDisconnected([this](TObject*, TClient* C) { Events.push_back("leave:" + C->LoginName); });
        Client.SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            if (auto* Connected = dynamic_cast<TMessageConnected*>(Message.get())) {
                LoggedIn = Connected->Connected;
            } else if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
                Events.push_back("offer:" + std::to_string(Offer->DataType));
                Offer->Accept = true;
                Client.ActionMessageQueue->Add(std::move(Message));
            } else if (auto* Binary = dynamic_cast<TMessageBinary*>(Message.get())) {
                Events.push_back("binary:" + std::to_string(Binary->DataType));
                std::string Bytes(static_cast<std::size_t>(Binary->Data->Size()), '\0');
                Binary->Data->Seek(0);
                Binary->Data->Read(Bytes.data(), Bytes.size());
                Binaries.push_back(std::move(Bytes));
            }
        });
    }

    // Polls like an application's timer until Done holds; false after WaitMs.
    bool PollUntil(const std::function<bool()>& Done) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        for (;;) {
            Client.CheckIncomingMessages();
            if (Done())
                return true;
            if (std::chrono::steady_clock::now() > Deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool PollUntilSeen(const std::string& Event) {
        return PollUntil([&] { return std::find(Events.begin(), Events.end(), Event) != Events.end(); });
    }
    std::vector<std::string> ListedLogins() const {
        std::vector<std::string> Logins;
        for (const auto& Known : Client.ClientList->Clients())
            Logins.push_back(Known->LoginName);
        return Logins;
    }

    TLinkwellClient Client;
    bool LoggedIn = false;
    std::vector<std::string> Events;
    std::vector<std::string> Binaries;
};

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User), "200 OK") << Login;
    return Peer;
}

TEST(ClientListOrigin, ADocumentAnotherClientUploadsNeverReachesTheList) {
    server::TServerOptions Options;
    Options.PingInterval = std::chrono::hours(1); // the raw peers do not read while the test runs
    TServerUnderTest Server(std::move(Options));
    auto Bob = Join(Server, "bob", "Bob");
    TAcceptingClient Alice(Server.Port());
    Alice.Client.Connect();
    ASSERT_TRUE(Alice.PollUntil([&] { return Alice.LoggedIn; }));
    ASSERT_TRUE(Alice.PollUntilSeen("join:bob"));
    auto Mallory = Join(Server, "mallory", "Mallory");
    ASSERT_TRUE(Alice.PollUntilSeen("join:mallory"));

    // Mallory's list: an invented administrator, and neither bob nor mallory.
    const std::string Forged =
        "\xEF\xBB\xBF{ADADADAD-0000-4000-8000-000000000001},LOGINNAME=admin,USERNAME=Administrator,"
        "IPADDRESS=10.0.0.1\r\n";
    Mallory->SendBlocks(-3, TLinkwellClient::ClientListDataType, Forged, "clients.txt");
    EXPECT_EQ(Mallory->NextLine(), "-3 809");
    // An ordinary upload sent after it arrives, and nothing before it.
    Mallory->SendBlocks(-4, 7, "after", "after.txt");
    ASSERT_TRUE(Alice.PollUntilSeen("binary:7")) << ::testing::PrintToString(Alice.Events);
    EXPECT_EQ(Alice.Events, (std::vector<std::string>{"join:bob", "join:mallory", "offer:7", "binary:7"}));
    EXPECT_EQ(Alice.Binaries, (std::vector<std::string>{"after"}));
    EXPECT_EQ(Alice.ListedLogins(), (std::vector<std::string>{"bob", "mallory"}));

    // The server's own documents still count.
    Bob.reset();
    ASSERT_TRUE(Alice.PollUntilSeen("leave:bob")) << ::testing::PrintToString(Alice.Events);
    EXPECT_EQ(Alice.ListedLogins(), (std::vector<std::string>{"mallory"}));
    Alice.Client.Disconnect();
}

} // namespace
} // namespace linkwell::test
