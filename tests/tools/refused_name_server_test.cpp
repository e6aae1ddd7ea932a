// A user name the reference server refuses because another client holds it, seen by a component
// with Reconnect on: on the first connection it ends the connection once, without a series; inside
// a series the refused attempts are never announced as connected, and the series goes on until the
// name is free again. Every wait is bounded; nothing depends on how fast the machine is.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackRelay.h"
#include "ServerTestPeer.h"
#include "linkwell/component/Linkwell.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "n4me pw";
constexpr int WaitMs = 30000;

// A component logged in as Login with the user name "Ann", recording its connection steps.
class TNamed {
public:
    TNamed(uint16_t Port, const std::string& Login, uint32_t ReconnectDelayMs) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(Port);
        Client.SetLoginName(Login);
        Client.SetUserName("Ann");
        Client.SetPassWord(Password);
        Client.SetReconnect(ReconnectDelayMs > 0);
        Client.SetReconnectMinDelay(ReconnectDelayMs);
        Client.SetReconnectMaxDelay(ReconnectDelayMs);
        Client.SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> M) {
            if (auto* C = dynamic_cast<TMessageConnected*>(M.get()))
                Steps.push_back(std::string("connected ") + (C->Connected ? "true" : "false"));
            else if (dynamic_cast<TMessageTerminated*>(M.get()))
                Steps.push_back("terminated");
            else if (auto* R = dynamic_cast<TMessageReconnecting*>(M.get())) {
                Steps.push_back("reconnecting");
                Reasons.push_back(R->Reason);
            } else if (dynamic_cast<TMessageReconnected*>(M.get()))
                Steps.push_back("reconnected");
            else if (dynamic_cast<TMessageReconnectGaveUp*>(M.get()))
                Steps.push_back("gave up");
        });
    }
    std::size_t Count(const std::string& Step) const {
        return static_cast<std::size_t>(std::count(Steps.begin(), Steps.end(), Step));
    }
    // Polls until Done holds; false after WaitMs.
    bool PollUntil(const std::function<bool()>& Done) {
        const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
        while (!Done() && TSteady::now() < Deadline) {
            Client.CheckIncomingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return Done();
    }

    TLinkwellClient Client;
    std::vector<std::string> Steps;
    std::vector<std::string> Reasons;
};

TEST(RefusedNameAtTheServer, FirstConnectionEndsOnceWithoutASeries) {
    TServerUnderTest Server({}, server::TAccounts::SinglePassword(Password));
    TNamed Holder(Server.Port(), "holder", 0);
    Holder.Client.Connect();
    ASSERT_TRUE(Server.WaitLoggedIn(1, WaitMs));

    TNamed Late(Server.Port(), "late", 20);
    Late.Client.Connect();
    ASSERT_TRUE(Late.PollUntil([&] { return Late.Count("terminated") > 0 || Late.Count("reconnecting") > 0; }));
    EXPECT_EQ(Late.Steps, (std::vector<std::string>{"connected true", "connected false", "terminated"}));
    EXPECT_FALSE(Late.Client.ReconnectPending());
    EXPECT_FALSE(Late.Client.Active());
    EXPECT_EQ(Server.Server().LoggedInCount(), 1u);
}

TEST(RefusedNameAtTheServer, AttemptsWhileTheNameIsTakenAreNeverAnnounced) {
    TServerUnderTest Server({}, server::TAccounts::SinglePassword(Password));
    TLoopbackRelay Relay({Server.Port()});
    TNamed First(Relay.Port(), "first", 20);
    First.Client.Connect();
    ASSERT_TRUE(First.PollUntil([&] { return Server.Server().LoggedInCount() == 1; }));
    Relay.Cut();
    ASSERT_TRUE(First.PollUntil([&] { return First.Count("reconnecting") == 1; }));
    // The attempts start only in a poll: the name is taken before the first of them.
    ASSERT_TRUE(Server.WaitLoggedIn(0, WaitMs));
    auto Taker = std::make_unique<TNamed>(Server.Port(), "taker", 0);
    Taker->Client.Connect();
    ASSERT_TRUE(Server.WaitLoggedIn(1, WaitMs));

    ASSERT_TRUE(First.PollUntil([&] { return First.Count("reconnecting") >= 4; }));
    EXPECT_EQ(First.Count("connected true"), 1u) << ::testing::PrintToString(First.Steps);
    EXPECT_EQ(First.Count("connected false"), 1u);
    ASSERT_GE(First.Reasons.size(), 2u);
    EXPECT_NE(First.Reasons[1].find("refused the user name"), std::string::npos) << First.Reasons[1];

    Taker.reset(); // gives the name back
    ASSERT_TRUE(First.PollUntil([&] { return First.Count("reconnected") == 1; }));
    EXPECT_EQ(First.Count("connected true"), 2u);
    EXPECT_EQ(First.Count("connected false"), 1u);
    EXPECT_EQ(First.Count("gave up"), 0u);
}

} // namespace
} // namespace linkwell::test
