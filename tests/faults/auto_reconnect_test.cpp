// Automatic reconnect against a scripted server: a connection that had logged in and then broke
// is tried again after a delay, the application follows each step through its poll, and work in
// flight at the break ends with one result each (commands "disconnected", transfers failed) while
// chat queued during the gap goes out on the new connection. A rejected login, or too many failed
// attempts, ends the series; Disconnect and the destructor cancel a pending attempt.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultHarness.h"

namespace linkwell::test {
namespace {

constexpr int WaitMs = 30000;

bool Seen(const TRun& Run, const std::string& Result) {
    return std::find(Run.Results.begin(), Run.Results.end(), Result) != Run.Results.end();
}

// Polls (pumping Peer when given) until Result has been handed on; false after WaitMs.
bool PollUntil(TFaultClient& F, TPeerSocket* Peer, const std::string& Result) {
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (!Seen(F.Run, Result) && TSteady::now() < Deadline) {
        if (Peer)
            Peer->Pump(2);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        F.Client.CheckIncomingMessages();
    }
    return Seen(F.Run, Result);
}

// Pumps Peer and polls until the client has sent Lines lines (login name, answer, user name);
// false after WaitMs.
bool PumpUntilClientLines(TFaultClient& F, TPeerSocket& Peer, std::size_t Lines) {
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (ParseClientOutput(Peer.AllReceived()).Lines.size() < Lines && TSteady::now() < Deadline) {
        Peer.Pump(5);
        F.Client.CheckIncomingMessages();
    }
    return ParseClientOutput(Peer.AllReceived()).Lines.size() >= Lines;
}

// Accepts the next connection while polling the component (the attempt starts in a poll).
std::unique_ptr<TPeerSocket> AcceptPolling(TFaultClient& F, fuzz::TSocket Listener) {
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (TSteady::now() < Deadline) {
        F.Client.CheckIncomingMessages();
        const fuzz::TSocket Fd = fuzz::AcceptWithin(Listener, 5);
        if (Fd != fuzz::NoSocket)
            return std::make_unique<TPeerSocket>(Fd);
    }
    return nullptr;
}

void EnableReconnect(TLinkwellClient& Client, uint32_t MinMs, uint32_t MaxMs) {
    Client.SetReconnect(true);
    Client.SetReconnectMinDelay(MinMs);
    Client.SetReconnectMaxDelay(MaxMs);
}

// The results whose text starts with one of Kinds, in the order they were handed on.
std::vector<std::string> Steps(const TRun& Run, const std::vector<std::string>& Kinds) {
    std::vector<std::string> Out;
    for (const std::string& R : Run.Results)
        for (const std::string& Kind : Kinds)
            if (R.rfind(Kind, 0) == 0)
                Out.push_back(R);
    return Out;
}

TEST(AutoReconnect, BrokenConnectionIsRetriedAndWorkInFlightEndsOnce) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    EnableReconnect(F.Client, 20, 200);
    F.Client.Connect();
    auto First = AcceptPolling(F, Listener);
    ASSERT_TRUE(First);
    ASSERT_TRUE(First->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntil(F, First.get(), "connected true"));

    // In flight at the break: a command awaiting its answer and an upload the server never
    // accepts.
    auto Command = std::make_unique<TMessageCommand>();
    Command->Command = "status";
    F.Client.ActionMessageQueue->Add(std::move(Command));
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->FileName = "offered.bin";
    Upload->Data->Write("payload", 7);
    F.Client.ActionMessageQueue->Add(std::move(Upload));
    auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    // Login name, answer, user name, then the command and the offer.
    while (ParseClientOutput(First->AllReceived()).Lines.size() < 5 && TSteady::now() < Deadline)
        First->Pump(5);
    ASSERT_EQ(ParseClientOutput(First->AllReceived()).Lines.size(), 5u);
    fuzz::ShutdownBoth(First->Fd());

    ASSERT_TRUE(PollUntil(F, First.get(), "reconnecting 1"));
    // Queued while the connection is down: goes out on the next one.
    auto Chat = std::make_unique<TMessageChat>();
    Chat->Text = "queued during the break";
    F.Client.ActionMessageQueue->Add(std::move(Chat));

    auto Second = AcceptPolling(F, Listener);
    ASSERT_TRUE(Second);
    ASSERT_TRUE(Second->WriteAll(LoginScript() + "0 111 welcome back\r\n", WaitMs));
    ASSERT_TRUE(PollUntil(F, Second.get(), "reconnected 1"));
    ASSERT_TRUE(PollUntil(F, Second.get(), "chat welcome back"));
    Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    const auto ChatArrived = [&] {
        const auto Lines = ParseClientOutput(Second->AllReceived()).Lines;
        return std::find(Lines.begin(), Lines.end(), "0 111 queued during the break") != Lines.end();
    };
    while (!ChatArrived() && TSteady::now() < Deadline)
        Second->Pump(5);
    EXPECT_TRUE(ChatArrived());

    const std::vector<std::string> Seq =
        Steps(F.Run, {"connected", "terminated", "reconnect", "failed", "command failed", "gave up"});
    ASSERT_EQ(Seq.size(), 7u) << ::testing::PrintToString(Seq);
    EXPECT_EQ(Seq[0], "connected true");
    // The upload and the command end before the connection's end is reported, once each.
    EXPECT_EQ(ResultsOf(F.Run, "failed upload").size(), 1u);
    EXPECT_EQ(Seq[1].rfind("failed upload #", 0), 0u);
    EXPECT_EQ(Seq[2].rfind("command failed ", 0), 0u);
    EXPECT_NE(Seq[2].find(" status disconnected"), std::string::npos);
    EXPECT_EQ(std::vector<std::string>(Seq.begin() + 3, Seq.end()),
              (std::vector<std::string>{"connected false", "reconnecting 1", "connected true", "reconnected 1"}));
    EXPECT_FALSE(F.Run.ReconnectReasons.empty());
    // The password crosses no wire and shows in no log line.
    for (const TPeerSocket* Peer : {First.get(), Second.get()})
        EXPECT_EQ(Peer->AllReceived().find(FaultPassword), std::string::npos);
    for (const std::string& Line : F.Run.Logs)
        EXPECT_EQ(Line.find(FaultPassword), std::string::npos);
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// An attempt whose password is accepted but whose user name the server refuses (a name still
// held by a connection the server has not yet seen go) is a failed attempt: it is not announced as
// connected nor reported as reconnected, and the next attempt follows with the refusal as its
// reason.
TEST(AutoReconnect, AttemptWhoseUserNameIsRefusedIsNotBackYet) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    EnableReconnect(F.Client, 10, 40);
    F.Client.Connect();
    auto First = AcceptPolling(F, Listener);
    ASSERT_TRUE(First);
    ASSERT_TRUE(First->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntil(F, First.get(), "connected true"));
    fuzz::ShutdownBoth(First->Fd());

    auto Second = AcceptPolling(F, Listener);
    ASSERT_TRUE(Second);
    ASSERT_TRUE(Second->WriteAll("Welcome\r\n511 Login name?\r\n" + std::string(FaultChallenge) +
                                     "\r\n200 OK\r\n100 User name?\r\n501 User name rejected\r\n",
                                 WaitMs));
    // The server closes after refusing (the attempt ends on the refusal by itself).
    PumpUntilClientLines(F, *Second, 3);
    fuzz::ShutdownBoth(Second->Fd());

    auto Third = AcceptPolling(F, Listener);
    ASSERT_TRUE(Third);
    ASSERT_TRUE(Third->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntil(F, Third.get(), "reconnected 2"));
    EXPECT_EQ(Steps(F.Run, {"connected", "reconnect", "gave up"}),
              (std::vector<std::string>{"connected true", "connected false", "reconnecting 1", "reconnecting 2",
                                        "connected true", "reconnected 2"}));
    ASSERT_EQ(F.Run.ReconnectReasons.size(), 2u);
    EXPECT_EQ(F.Run.ReconnectReasons[1], "The server refused the user name: 501 User name rejected");
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// A first connection whose password the server accepted (the application has been told it is
// connected) and that breaks before the answer to the user name is taken up by the series like
// any other connection that ends: it is tried again, and the attempt that logs in is back.
TEST(AutoReconnect, FirstConnectionCutBeforeTheUserNameAnswerIsTriedAgain) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    EnableReconnect(F.Client, 10, 40);
    F.Client.Connect();
    auto First = AcceptPolling(F, Listener);
    ASSERT_TRUE(First);
    ASSERT_TRUE(First->WriteAll("Welcome\r\n511 Login name?\r\n" + std::string(FaultChallenge) +
                                    "\r\n200 OK\r\n100 User name?\r\n",
                                WaitMs));
    ASSERT_TRUE(PollUntil(F, First.get(), "connected true"));
    // The user name has been sent; the server goes before it answers.
    ASSERT_TRUE(PumpUntilClientLines(F, *First, 3));
    fuzz::ShutdownBoth(First->Fd());

    auto Second = AcceptPolling(F, Listener);
    ASSERT_TRUE(Second) << "the connection was not tried again";
    ASSERT_TRUE(Second->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntil(F, Second.get(), "reconnected 1"));
    EXPECT_EQ(Steps(F.Run, {"connected", "reconnect", "gave up", "terminated"}),
              (std::vector<std::string>{"connected true", "connected false", "reconnecting 1", "connected true",
                                        "reconnected 1"}));
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// How a series ends: the server rejects the login of an attempt, or the server is gone for more
// attempts than allowed. Either way the application sees "gave up" and then the end.
struct TGiveUpCase {
    const char* Name;
    bool Reject; // else the listener goes away
    uint32_t MaxAttempts;
    std::vector<std::string> Expected;
};

class AutoReconnectGivesUp : public ::testing::TestWithParam<TGiveUpCase> {};

TEST_P(AutoReconnectGivesUp, AndReportsTheEnd) {
    const TGiveUpCase& Case = GetParam();
    uint16_t Port = 0;
    fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    EnableReconnect(F.Client, 10, 40);
    F.Client.SetReconnectMaxAttempts(Case.MaxAttempts);
    F.Client.Connect();
    auto First = AcceptPolling(F, Listener);
    ASSERT_TRUE(First);
    ASSERT_TRUE(First->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntil(F, First.get(), "connected true"));
    if (!Case.Reject) {
        fuzz::CloseSocket(Listener); // nothing listens on the port any more
        Listener = fuzz::NoSocket;
    }
    fuzz::ShutdownBoth(First->Fd());
    std::unique_ptr<TPeerSocket> Second;
    if (Case.Reject) {
        Second = AcceptPolling(F, Listener);
        ASSERT_TRUE(Second);
        ASSERT_TRUE(Second->WriteAll("Welcome\r\n511 Login name?\r\nchallenge\r\n530 Login incorrect\r\n", WaitMs));
    }
    // (A failed attempt's connect error also counts as an end for WaitEnd: wait for the result.)
    ASSERT_TRUE(PollUntil(F, Second.get(), "terminated"));
    EXPECT_EQ(Steps(F.Run, {"connected", "terminated", "reconnect", "gave up", "login"}), Case.Expected);
    EXPECT_FALSE(F.Client.ReconnectPending());
    EXPECT_FALSE(F.Client.Active());
    if (Listener != fuzz::NoSocket)
        fuzz::CloseSocket(Listener);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoReconnectGivesUp,
    ::testing::Values(TGiveUpCase{"RejectedLoginNeverRetries",
                                  true,
                                  0,
                                  // A rejected login's connection reports its close twice, as
                                  // without reconnect.
                                  {"connected true", "connected false", "reconnecting 1", "login false",
                                   "connected false", "connected false", "gave up 1", "terminated"}},
                      TGiveUpCase{"ServerGoneForMaxAttempts",
                                  false,
                                  3,
                                  {"connected true", "connected false", "reconnecting 1", "reconnecting 2",
                                   "reconnecting 3", "gave up 3", "terminated"}}),
    [](const ::testing::TestParamInfo<TGiveUpCase>& Info) { return std::string(Info.param.Name); });

// A pending attempt (its delay far longer than any test) is cancelled by Disconnect, by Connect
// and by the destructor; none of them waits for it.
enum class TCancel { Disconnect, Connect, Destroy };

class AutoReconnectCancelled : public ::testing::TestWithParam<TCancel> {};

TEST_P(AutoReconnectCancelled, ByTheApplication) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    auto F = std::make_unique<TFaultClient>(Port);
    EnableReconnect(F->Client, 3600000, 3600000);
    F->Client.Connect();
    auto First = AcceptPolling(*F, Listener);
    ASSERT_TRUE(First);
    ASSERT_TRUE(First->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntil(*F, First.get(), "connected true"));
    fuzz::ShutdownBoth(First->Fd());
    ASSERT_TRUE(PollUntil(*F, First.get(), "reconnecting 1"));
    EXPECT_TRUE(F->Client.ReconnectPending());
    EXPECT_FALSE(F->Client.Active());

    switch (GetParam()) {
    case TCancel::Disconnect:
        F->Client.Disconnect();
        EXPECT_FALSE(F->Client.ReconnectPending());
        ASSERT_TRUE(F->WaitEnd(nullptr, WaitMs)); // the series' end reaches the application
        EXPECT_EQ(Steps(F->Run, {"connected", "terminated", "reconnect", "gave up"}),
                  (std::vector<std::string>{"connected true", "connected false", "reconnecting 1", "terminated"}));
        break;
    case TCancel::Connect: {
        F->Client.Connect(); // a new connection of the application's, not an attempt of the series
        EXPECT_FALSE(F->Client.ReconnectPending());
        auto Next = AcceptPolling(*F, Listener);
        ASSERT_TRUE(Next);
        ASSERT_TRUE(Next->WriteAll(LoginScript(), WaitMs));
        const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
        while (std::count(F->Run.Results.begin(), F->Run.Results.end(), "connected true") < 2 &&
               TSteady::now() < Deadline) {
            Next->Pump(2);
            F->Client.CheckIncomingMessages();
        }
        EXPECT_EQ(Steps(F->Run, {"connected", "terminated", "reconnect", "gave up"}),
                  (std::vector<std::string>{"connected true", "connected false", "reconnecting 1", "terminated",
                                            "connected true"}));
        break;
    }
    case TCancel::Destroy:
        F.reset();
        break;
    }
    if (F)
        F->Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

INSTANTIATE_TEST_SUITE_P(Ways, AutoReconnectCancelled,
                         ::testing::Values(TCancel::Disconnect, TCancel::Connect, TCancel::Destroy),
                         [](const ::testing::TestParamInfo<TCancel>& Info) {
                             switch (Info.param) {
                             case TCancel::Disconnect:
                                 return std::string("Disconnect");
                             case TCancel::Connect:
                                 return std::string("Connect");
                             default:
                                 return std::string("Destroy");
                             }
                         });

// Off by default: a broken connection ends as it always did.
TEST(AutoReconnect, OffByDefault) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntil(F, &Peer, "connected true"));
    fuzz::ShutdownBoth(Peer.Fd());
    ASSERT_TRUE(F.WaitEnd(&Peer, WaitMs));
    EXPECT_EQ(Steps(F.Run, {"connected", "terminated", "reconnect", "gave up", "command failed"}),
              (std::vector<std::string>{"connected true", "connected false", "terminated"}));
    EXPECT_FALSE(F.Client.Active());
    EXPECT_FALSE(F.Client.ReconnectPending());
    fuzz::CloseSocket(Listener);
}

} // namespace
} // namespace linkwell::test
