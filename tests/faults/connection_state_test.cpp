// What the application sees of a connection's state against scripted servers: an application that
// stops polling under the Block policy is not taken for a silent server, a refused user name
// never shows as a usable connection nor starts a reconnect series of its own, and commands that
// the server leaves unanswered stay bounded in number while each still ends with one result.

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultHarness.h"
#include "linkwell/engine/TCPClientThread.h"

namespace linkwell::test {
namespace {

constexpr int WaitMs = 30000;

bool Seen(const TRun& Run, const std::string& Result) {
    return std::find(Run.Results.begin(), Run.Results.end(), Result) != Run.Results.end();
}

std::size_t CountPrefix(const TRun& Run, const std::string& Prefix) {
    return static_cast<std::size_t>(std::count_if(Run.Results.begin(), Run.Results.end(), [&](const std::string& R) {
        return R.rfind(Prefix, 0) == 0;
    }));
}

bool PollUntil(TFaultClient& F, TPeerSocket* Peer, const std::function<bool()>& Done) {
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (!Done() && TSteady::now() < Deadline) {
        if (Peer)
            Peer->Pump(2);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        F.Client.CheckIncomingMessages();
    }
    return Done();
}

bool PollUntilSeen(TFaultClient& F, TPeerSocket* Peer, const std::string& Result) {
    return PollUntil(F, Peer, [&] { return Seen(F.Run, Result); });
}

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

std::string RefusedNameScript() {
    return "Welcome\r\n511 Login name?\r\n" + std::string(FaultChallenge) +
           "\r\n200 OK\r\n100 User name?\r\n501 User name rejected\r\n";
}

std::vector<std::string> Steps(const TRun& Run) {
    std::vector<std::string> Out;
    for (const std::string& R : Run.Results)
        for (const char* Kind : {"connected", "terminated", "reconnect", "gave up", "login"})
            if (R.rfind(Kind, 0) == 0)
                Out.push_back(R);
    return Out;
}

// The application stops polling for longer than IdleTimeout while the queue is full: the thread
// waits for room and reads nothing, though the server keeps probing. Once the application polls
// again, every line that had come arrives and the connection stays up.
TEST(ConnectionState, WaitingForRoomIsNotTheServersSilence) {
    constexpr uint32_t IdleMs = 1500;
    constexpr int Lines = 200;
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetIdleTimeout(IdleMs);
    F.Client.SetIncomingLimits({.MaxResults = 10, .MaxBytes = 0, .Policy = TQueueFullPolicy::Block});
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntilSeen(F, &Peer, "connected true"));

    std::string Chat;
    for (int I = 0; I < Lines; ++I)
        Chat += "0 111 bob: line " + std::to_string(I) + "\r\n";
    ASSERT_TRUE(Peer.WriteAll(Chat, WaitMs));
    // No poll for well over the idle deadline; the server probes all the while.
    const auto PauseEnd = TSteady::now() + std::chrono::milliseconds(IdleMs * 3);
    while (TSteady::now() < PauseEnd) {
        ASSERT_TRUE(Peer.WriteAll("PING\r\n", WaitMs));
        Peer.Pump(100);
    }
    EXPECT_TRUE(F.Client.Stats().QueueBlocked);
    const auto AllLines = [&] { return CountPrefix(F.Run, "chat bob: line ") == static_cast<std::size_t>(Lines); };
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (!AllLines() && !Seen(F.Run, "connected false") && TSteady::now() < Deadline) {
        ASSERT_TRUE(Peer.WriteAll("PING\r\n", WaitMs));
        Peer.Pump(5);
        F.Client.CheckIncomingMessages();
    }
    EXPECT_EQ(CountPrefix(F.Run, "chat bob: line "), static_cast<std::size_t>(Lines));
    EXPECT_FALSE(Seen(F.Run, "connected false"));
    for (const std::string& Line : F.Run.Logs)
        EXPECT_EQ(Line.find("Nothing came from the server"), std::string::npos) << Line;
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// A first connection whose user name the server refuses ends without a reconnect series: the
// application sees it end once, and nothing is pending afterwards.
TEST(ConnectionState, FirstConnectionWithARefusedNameStartsNoSeries) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetReconnect(true);
    // A series would show at once as a pending attempt (its delay is far longer than the test).
    F.Client.SetReconnectMinDelay(3600000);
    F.Client.SetReconnectMaxDelay(3600000);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.WriteAll(RefusedNameScript(), WaitMs));
    // The server closes after refusing.
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (ParseClientOutput(Peer.AllReceived()).Lines.size() < 3 && TSteady::now() < Deadline) {
        Peer.Pump(5);
        F.Client.CheckIncomingMessages();
    }
    fuzz::ShutdownBoth(Peer.Fd());
    ASSERT_TRUE(PollUntilSeen(F, nullptr, "terminated"));
    EXPECT_EQ(Steps(F.Run), (std::vector<std::string>{"connected true", "connected false", "terminated"}));
    EXPECT_FALSE(F.Client.ReconnectPending());
    EXPECT_FALSE(F.Client.Active());
    fuzz::CloseSocket(Listener);
}

// Inside a series, an attempt whose name is refused is never announced as connected, also when
// the server keeps that connection open: the attempt ends by itself and the next one follows.
TEST(ConnectionState, AttemptWithARefusedNameIsNeverAnnounced) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetReconnect(true);
    F.Client.SetReconnectMinDelay(10);
    F.Client.SetReconnectMaxDelay(40);
    F.Client.Connect();
    auto First = AcceptPolling(F, Listener);
    ASSERT_TRUE(First);
    ASSERT_TRUE(First->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntilSeen(F, First.get(), "connected true"));
    fuzz::ShutdownBoth(First->Fd());

    // Refuses the name and stays open.
    auto Second = AcceptPolling(F, Listener);
    ASSERT_TRUE(Second);
    ASSERT_TRUE(Second->WriteAll(RefusedNameScript(), WaitMs));
    ASSERT_TRUE(PollUntilSeen(F, Second.get(), "reconnecting 2")) << ::testing::PrintToString(F.Run.Results);

    auto Third = AcceptPolling(F, Listener);
    ASSERT_TRUE(Third);
    ASSERT_TRUE(Third->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntilSeen(F, Third.get(), "reconnected 2"));
    EXPECT_EQ(Steps(F.Run), (std::vector<std::string>{"connected true", "connected false", "reconnecting 1",
                                                      "reconnecting 2", "connected true", "reconnected 2"}));
    ASSERT_EQ(F.Run.ReconnectReasons.size(), 2u);
    EXPECT_EQ(F.Run.ReconnectReasons[1], "The server refused the user name: 501 User name rejected");
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// Commands await their answer while reconnect is on. Against a server that answers only some,
// the commands awaited at once stay bounded; every command still ends with exactly one result:
// its answer, or a failure when it is no longer awaited or when the connection ends.
TEST(ConnectionState, UnansweredCommandsStayBoundedAndEachEndsOnce) {
    constexpr std::size_t Bound = TTCPClientThread::MaxAwaitedCommands;
    constexpr std::size_t Count = 2 * Bound + 200;
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetReconnect(true);
    F.Client.SetReconnectMinDelay(3600000);
    F.Client.SetReconnectMaxDelay(3600000);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntilSeen(F, &Peer, "connected true"));

    const auto IdOf = [](std::size_t I) { return -static_cast<int32_t>(I + 1); };
    for (std::size_t I = 0; I < Count; ++I) {
        auto Command = std::make_unique<TMessageCommand>();
        Command->ID = IdOf(I);
        Command->Command = "ask";
        F.Client.ActionMessageQueue->Add(std::move(Command));
    }
    ASSERT_TRUE(PollUntil(F, &Peer, [&] { return ParseClientOutput(Peer.AllReceived()).Lines.size() >= 3 + Count; }));
    // Answers, in reverse order, for every other one of the newest commands.
    std::string Answers;
    std::size_t Answered = 0;
    for (std::size_t I = Count; I-- > Count - Bound;)
        if (I % 2 == 0) {
            Answers += std::to_string(IdOf(I)) + " 700 ask done\r\n";
            ++Answered;
        }
    ASSERT_TRUE(Peer.WriteAll(Answers, WaitMs));
    ASSERT_TRUE(PollUntil(F, &Peer, [&] { return CountPrefix(F.Run, "command -") == Answered; }));
    fuzz::ShutdownBoth(Peer.Fd());
    ASSERT_TRUE(PollUntilSeen(F, &Peer, "reconnecting 1"));

    std::vector<int> Ends(Count, 0);
    std::size_t AtTheBreak = 0;
    for (std::size_t I = 0; I < Count; ++I) {
        const std::string Id = std::to_string(IdOf(I));
        const bool Answer = Seen(F.Run, "command " + Id + " ask done");
        const bool Failed = std::any_of(F.Run.Results.begin(), F.Run.Results.end(), [&](const std::string& R) {
            return R.rfind("command failed " + Id + " ask ", 0) == 0;
        });
        Ends[I] = static_cast<int>(Answer) + static_cast<int>(Failed);
        if (Seen(F.Run, "command failed " + Id + " ask disconnected"))
            ++AtTheBreak;
        EXPECT_EQ(Answer, I >= Count - Bound && I % 2 == 0) << I;
    }
    EXPECT_EQ(std::count(Ends.begin(), Ends.end(), 1), static_cast<std::ptrdiff_t>(Count));
    EXPECT_LE(AtTheBreak, Bound);
    EXPECT_EQ(AtTheBreak, Bound - Answered);
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// Results the component posts itself on the application's thread (here the end of a series that
// Disconnect cancels) wake the application like any other: the callback runs for them.
TEST(ConnectionState, ResultsTheComponentPostsItselfRaiseTheCallback) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetReconnect(true);
    F.Client.SetReconnectMinDelay(3600000);
    F.Client.SetReconnectMaxDelay(3600000);
    const std::thread::id Application = std::this_thread::get_id();
    auto OnApplicationThread = std::make_shared<std::atomic<int>>(0);
    F.Client.SetOnResultsWaiting([OnApplicationThread, Application] {
        if (std::this_thread::get_id() == Application)
            ++*OnApplicationThread;
    });
    F.Client.Connect();
    auto First = AcceptPolling(F, Listener);
    ASSERT_TRUE(First);
    ASSERT_TRUE(First->WriteAll(LoginScript(), WaitMs));
    ASSERT_TRUE(PollUntilSeen(F, First.get(), "connected true"));
    fuzz::ShutdownBoth(First->Fd());
    ASSERT_TRUE(PollUntilSeen(F, First.get(), "reconnecting 1"));
    ASSERT_EQ(F.Client.IncomingMessageQueue->Count(), 0);
    const int Before = OnApplicationThread->load();
    F.Client.Disconnect();
    EXPECT_EQ(F.Client.IncomingMessageQueue->Count(), 1);
    EXPECT_EQ(OnApplicationThread->load(), Before + 1);
    ASSERT_TRUE(PollUntilSeen(F, nullptr, "terminated"));
    fuzz::CloseSocket(Listener);
}

} // namespace
} // namespace linkwell::test
