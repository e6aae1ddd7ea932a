// Automatic reconnect of client components against the reference server, in-process over
// loopback: the server stopped and started again on the same port while clients chat and upload,
// one client's connection cut while the others stay, and a storm of many clients through
// several restarts (run under ThreadSanitizer as well). Every wait is bounded; nothing depends on
// how fast the machine is.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "../../fuzz/support/Loopback.h"
#include "LoopbackRelay.h"
#include "ServerTestPeer.h"
#include "linkwell/component/Linkwell.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "r3connect pw";
constexpr int WaitMs = 60000;

// The reference server on a thread of its own, stopped and started again on the port it first
// got.
class TRestartableServer {
public:
    TRestartableServer() { Start(0); }
    ~TRestartableServer() { Stop(); }
    TRestartableServer(const TRestartableServer&) = delete;
    TRestartableServer& operator=(const TRestartableServer&) = delete;

    void Restart() {
        Stop();
        Start(FPort);
    }
    uint16_t Port() const { return FPort; }
    std::size_t LoggedIn() const { return FServer ? FServer->LoggedInCount() : 0; }
    std::vector<std::string> Log() const {
        std::lock_guard Guard(FLogLock);
        return FLog;
    }

private:
    void Start(uint16_t Port) {
        server::TServerOptions Options;
        Options.ListenAddress = "127.0.0.1";
        Options.Port = Port;
        Options.ClientListInterval = std::chrono::milliseconds(20);
        Options.OnLog = [this](const std::string& Line) {
            std::lock_guard Guard(FLogLock);
            FLog.push_back(Line);
        };
        FServer =
            std::make_unique<server::TLinkwellServer>(std::move(Options), server::TAccounts::SinglePassword(Password));
        FServer->Open();
        FPort = FServer->Port();
        FThread = std::thread([Server = FServer.get()] { Server->Run(); });
    }
    void Stop() {
        if (!FServer)
            return;
        FServer->Stop();
        FThread.join();
        FServer.reset();
    }

    std::unique_ptr<server::TLinkwellServer> FServer;
    std::thread FThread;
    uint16_t FPort = 0;
    mutable std::mutex FLogLock;
    std::vector<std::string> FLog;
};

// A component that reconnects on its own and writes down what its application sees.
class TChatter {
public:
    TChatter(uint16_t Port, const std::string& Login, bool Reconnect = true) : LoginName(Login) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(Port);
        Client.SetLoginName(Login);
        Client.SetUserName("User " + Login);
        Client.SetPassWord(Password);
        Client.SetLoggingOn(true);
        Client.SetReconnect(Reconnect);
        Client.SetReconnectMinDelay(20);
        Client.SetReconnectMaxDelay(400);
        Client.SetOnClientConnected([this](TObject*, TClient* C) { Events.push_back("join:" + C->LoginName); });
        Client.SetOnClientDisconnected([this](TObject*, TClient* C) { Events.push_back("leave:" + C->LoginName); });
        Client.SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { Record(*Message); });
    }

    void Poll() { Client.CheckIncomingMessages(); }
    void Say(const std::string& Text) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = Text;
        Client.ActionMessageQueue->Add(std::move(Chat));
    }
    std::vector<std::string> Listed() const {
        std::vector<std::string> Logins;
        for (const auto& Known : Client.ClientList->Clients())
            Logins.push_back(Known->LoginName);
        std::sort(Logins.begin(), Logins.end());
        return Logins;
    }
    bool Heard(const std::string& Text) const { return Chats.count(Text) > 0; }
    int Count(const std::string& Event) const {
        return static_cast<int>(std::count(Events.begin(), Events.end(), Event));
    }

    const std::string LoginName;
    TLinkwellClient Client;
    bool Up = false;
    int Reconnected = 0;
    int GaveUp = 0;
    std::vector<std::string> Events;
    std::set<std::string> Chats;
    std::vector<std::string> Logs;
    // Results of the uploads this client queued, by ID: "completed" or "failed".
    std::map<int32_t, std::vector<std::string>> UploadEnds;

private:
    void Record(TTCPServerMessage& M) {
        if (auto* Connected = dynamic_cast<TMessageConnected*>(&M)) {
            Up = Connected->Connected;
        } else if (auto* Chat = dynamic_cast<TMessageChat*>(&M)) {
            Chats.insert(Chat->Text);
        } else if (dynamic_cast<TMessageReconnected*>(&M) != nullptr) {
            ++Reconnected;
            Events.push_back("reconnected");
        } else if (dynamic_cast<TMessageReconnecting*>(&M) != nullptr) {
            Events.push_back("reconnecting");
        } else if (dynamic_cast<TMessageReconnectGaveUp*>(&M) != nullptr) {
            ++GaveUp;
        } else if (auto* Log = dynamic_cast<TMessageLog*>(&M)) {
            Logs.push_back(Log->Text);
            // The end of an upload whose last block went out.
            const std::string Sent = "Successfully sent binary: ";
            if (Log->Text.rfind(Sent, 0) == 0)
                UploadEnds[protocol::ReadInt32(protocol::SplitItems(Log->Text.substr(Sent.size()))[0], 0)].push_back(
                    "completed");
        } else if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(&M)) {
            if (Failed->Upload)
                UploadEnds[Failed->ID].push_back("failed");
        }
    }
};

using TChatters = std::vector<std::unique_ptr<TChatter>>;

// Polls every client (the application's timer) until Done holds; false after WaitMs.
bool PollAll(TChatters& All, const std::function<bool()>& Done, int TimeoutMs = WaitMs) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        for (auto& C : All)
            C->Poll();
        if (Done())
            return true;
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> OthersOf(const TChatters& All, const TChatter& Self) {
    std::vector<std::string> Others;
    for (const auto& C : All)
        if (C.get() != &Self)
            Others.push_back(C->LoginName);
    std::sort(Others.begin(), Others.end());
    return Others;
}

bool EveryListIsRight(const TChatters& All) {
    return std::all_of(All.begin(), All.end(),
                       [&](const auto& C) { return C->Up && C->Listed() == OthersOf(All, *C); });
}

std::string Describe(const TChatters& All) {
    std::string Text;
    for (const auto& C : All)
        Text += C->LoginName + (C->Up ? " up" : " down") + " lists " + ::testing::PrintToString(C->Listed()) +
                " reconnected " + std::to_string(C->Reconnected) + "\n";
    return Text;
}

TEST(ReconnectToServer, ServerRestartedOnTheSamePortWhileClientsChatAndUpload) {
    TRestartableServer Server;
    TChatters All;
    for (const char* Login : {"ann", "ben", "cid"})
        All.push_back(std::make_unique<TChatter>(Server.Port(), Login));
    for (auto& C : All)
        C->Client.Connect();
    ASSERT_TRUE(PollAll(All, [&] { return EveryListIsRight(All); })) << Describe(All);

    // Chat and an upload under way as the server goes away.
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->ID = -4242;
    Upload->RequireAgreement = raFalse;
    Upload->FileName = "big.bin";
    const std::string Bytes(std::size_t{8} << 20, 'x');
    Upload->Data->Write(Bytes.data(), Bytes.size());
    All[0]->Client.ActionMessageQueue->Add(std::move(Upload));
    for (auto& C : All)
        C->Say("before from " + C->LoginName);
    Server.Restart();

    ASSERT_TRUE(PollAll(All, [&] {
        return EveryListIsRight(All) &&
               std::all_of(All.begin(), All.end(), [](const auto& C) { return C->Reconnected >= 1; });
    })) << Describe(All);
    // The new connections carry chat both ways. (A line written just before the break may be
    // lost, as without reconnect, and the server relays a line only to those logged in at the
    // time, so "before" is not checked; chat queued during the break is checked against a
    // scripted server in tests/faults.)
    for (auto& C : All)
        C->Say("after from " + C->LoginName);
    ASSERT_TRUE(PollAll(All, [&] {
        return std::all_of(All.begin(), All.end(), [&](const auto& C) {
            return std::all_of(All.begin(), All.end(), [&](const auto& O) {
                return O == C || C->Heard("User " + O->LoginName + ": after from " + O->LoginName);
            });
        });
    })) << Describe(All);
    // The upload ended exactly once: completed before the stop, or failed by it; never resumed.
    ASSERT_TRUE(PollAll(All, [&] { return All[0]->UploadEnds.count(-4242) > 0; }));
    EXPECT_EQ(All[0]->UploadEnds[-4242].size(), 1u) << ::testing::PrintToString(All[0]->UploadEnds[-4242]);
    for (const auto& C : All) {
        EXPECT_EQ(C->GaveUp, 0);
        for (const std::string& Line : C->Logs)
            EXPECT_EQ(Line.find(Password), std::string::npos) << Line;
    }
    for (const std::string& Line : Server.Log())
        EXPECT_EQ(Line.find(Password), std::string::npos) << Line;
}

TEST(ReconnectToServer, ClientThatStayedIsNeitherLeftNorJoinedAgain) {
    TRestartableServer Server;
    TLoopbackRelay Relay({Server.Port()});
    TChatters All;
    All.push_back(std::make_unique<TChatter>(Relay.Port(), "ann"));
    All.push_back(std::make_unique<TChatter>(Server.Port(), "ben", false));
    All.push_back(std::make_unique<TChatter>(Server.Port(), "cid", false));
    for (auto& C : All)
        C->Client.Connect();
    ASSERT_TRUE(PollAll(All, [&] { return EveryListIsRight(All); })) << Describe(All);
    TChatter& Ann = *All[0];
    TChatter& Ben = *All[1];

    Relay.Cut();
    ASSERT_TRUE(PollAll(All, [&] { return Ann.Reconnected == 1 && EveryListIsRight(All); })) << Describe(All);
    // A client that joins afterwards: the document that brings it is a full snapshot, so by the
    // time Ann sees it, any false leave or join for Ben or Cid would have come too.
    All.push_back(std::make_unique<TChatter>(Server.Port(), "dee", false));
    All.back()->Client.Connect();
    ASSERT_TRUE(PollAll(All, [&] { return Ann.Count("join:dee") == 1 && EveryListIsRight(All); })) << Describe(All);

    EXPECT_EQ(Ann.Count("leave:ben"), 0);
    EXPECT_EQ(Ann.Count("leave:cid"), 0);
    EXPECT_EQ(Ann.Count("join:ben"), 1);
    EXPECT_EQ(Ann.Count("join:cid"), 1);
    // The others did see Ann go and come back: her new connection is another client to them.
    EXPECT_EQ(Ben.Count("leave:ann"), 1);
    EXPECT_EQ(Ben.Count("join:ann"), 2);
    for (auto& C : All)
        C->Client.Disconnect();
}

// Many clients, the server restarted several times: every client comes back each time, never
// gives up, and ends with the right list. Run under ThreadSanitizer too.
TEST(ReconnectToServer, StormOfClientsThroughRepeatedRestarts) {
    constexpr int Clients = 50;
    constexpr int Restarts = 5;
    TRestartableServer Server;
    TChatters All;
    for (int I = 0; I < Clients; ++I)
        All.push_back(std::make_unique<TChatter>(Server.Port(), "s" + std::to_string(100 + I)));
    for (auto& C : All)
        C->Client.Connect();
    ASSERT_TRUE(PollAll(
        All, [&] { return Server.LoggedIn() == Clients; }, 4 * WaitMs));

    for (int Round = 1; Round <= Restarts; ++Round) {
        Server.Restart();
        ASSERT_TRUE(PollAll(
            All,
            [&] {
                return Server.LoggedIn() == Clients &&
                       std::all_of(All.begin(), All.end(), [&](const auto& C) { return C->Reconnected >= Round; });
            },
            4 * WaitMs))
            << "round " << Round << "\n"
            << Describe(All);
    }
    ASSERT_TRUE(PollAll(
        All, [&] { return EveryListIsRight(All); }, 4 * WaitMs))
        << Describe(All);
    for (const auto& C : All) {
        EXPECT_EQ(C->GaveUp, 0) << C->LoginName;
        EXPECT_EQ(C->Reconnected, Restarts) << C->LoginName;
    }
    for (auto& C : All)
        C->Client.Disconnect();
}

} // namespace
} // namespace linkwell::test
