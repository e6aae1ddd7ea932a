// Deadlines against a peer that accepts and then says nothing, or stops reading: each limit of
// the component, when set, ends the step it bounds with a message naming the step and the limit.
// A command that gets no answer ends with a result for its ID while the connection goes on.
//
// The tests check that a deadline fired and what it said, never how fast: the time it took is
// recorded as a test property for whoever reads the report.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultHarness.h"

namespace linkwell::test {
namespace {

constexpr int WaitMs = 30000;
constexpr uint32_t LimitMs = 300;

// What the scripted server does once it has accepted the client.
enum class TPeerPlay {
    NeverAccepts,     // its accept queue is full: the TCP connect cannot complete
    Silent,           // accepts and says nothing
    SilentAfterLogin, // logs the client in and says nothing more
    StopsReading,     // logs the client in and never reads again
};

struct TDeadlineCase {
    const char* Name;
    TPeerPlay Play;
    bool TLS;
    std::function<void(TLinkwellClient&)> Set;
    std::string Expected; // a piece of a log line of the component
};

// A listener whose accept queue is already full (backlog 0 and one connection waiting in it), so
// that the kernel drops further connection requests and a connect waits.
struct TFullListener {
    fuzz::TSocket Listener = fuzz::NoSocket;
    fuzz::TSocket Filler = fuzz::NoSocket;
    uint16_t Port = 0;

    TFullListener() {
        Listener = fuzz::ListenLoopback(Port, 0);
        if (Listener != fuzz::NoSocket)
            Filler = fuzz::ConnectLoopback(Port, 10000);
    }
    ~TFullListener() {
        if (Filler != fuzz::NoSocket)
            fuzz::CloseSocket(Filler);
        if (Listener != fuzz::NoSocket)
            fuzz::CloseSocket(Listener);
    }
};

bool AnyLogHas(const TRun& Run, const std::string& Fragment) {
    for (const std::string& Line : Run.Logs)
        if (Line.find(Fragment) != std::string::npos)
            return true;
    return false;
}

std::string AllLogs(const TRun& Run) {
    std::string Text;
    for (const std::string& Line : Run.Logs)
        Text += Line + "\n";
    return Text;
}

class DeadlineFires : public ::testing::TestWithParam<TDeadlineCase> {};

TEST_P(DeadlineFires, EndsTheStepWithAMessageNamingIt) {
    const TDeadlineCase& Case = GetParam();
    std::unique_ptr<TFullListener> Full;
    fuzz::TSocket Listener = fuzz::NoSocket;
    uint16_t Port = 0;
    if (Case.Play == TPeerPlay::NeverAccepts) {
        Full = std::make_unique<TFullListener>();
        ASSERT_GE(Full->Filler, 0);
        Port = Full->Port;
    } else {
        Listener = fuzz::ListenLoopback(Port);
        ASSERT_NE(Listener, fuzz::NoSocket);
    }
    TFaultClient F(Port, 65536);
    F.Client.SetSSLTLSUse(Case.TLS);
    Case.Set(F.Client);

    const auto Started = TSteady::now();
    F.Client.Connect();
    std::unique_ptr<TPeerSocket> Peer;
    if (Listener != fuzz::NoSocket) {
        Peer = std::make_unique<TPeerSocket>(fuzz::AcceptWithin(Listener, WaitMs));
        ASSERT_TRUE(Peer->Valid());
    }
    if (Case.Play == TPeerPlay::SilentAfterLogin || Case.Play == TPeerPlay::StopsReading) {
        ASSERT_TRUE(Peer->WriteAll(LoginScript(), WaitMs));
    }
    if (Case.Play == TPeerPlay::StopsReading) {
        // More than any socket buffers on the way hold, sent without agreement.
        auto Upload = std::make_unique<TMessageBinaryMemory>();
        Upload->RequireAgreement = raFalse;
        Upload->FileName = "big.bin";
        const std::string Bytes = Pattern(std::size_t{48} << 20, 3);
        Upload->Data->Write(Bytes.data(), Bytes.size());
        F.Client.ActionMessageQueue->Add(std::move(Upload));
    }
    // The stopped reader is never pumped; the others are, so that only silence is left.
    ASSERT_TRUE(F.WaitEnd(Case.Play == TPeerPlay::StopsReading ? nullptr : Peer.get(), WaitMs)) << AllLogs(F.Run);
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - Started).count();
    RecordProperty("took_ms", std::to_string(Took));

    EXPECT_TRUE(AnyLogHas(F.Run, Case.Expected)) << AllLogs(F.Run);
    // A deadline never fires before its time.
    EXPECT_GE(Took, static_cast<long long>(LimitMs));
    if (Case.Play == TPeerPlay::StopsReading) {
        EXPECT_EQ(ResultsOf(F.Run, "failed upload").size(), 1u);
    }
    F.Client.Disconnect();
    if (Listener != fuzz::NoSocket)
        fuzz::CloseSocket(Listener);
}

const std::string Limit = std::to_string(LimitMs) + " ms";

INSTANTIATE_TEST_SUITE_P(
    EachStep, DeadlineFires,
    ::testing::Values(TDeadlineCase{"TCPConnect", TPeerPlay::NeverAccepts, false,
                                    [](TLinkwellClient& C) { C.SetConnectTimeout(LimitMs); },
                                    "Error connecting to server: Connecting to 127.0.0.1:"},
                      TDeadlineCase{"TLSHandshake", TPeerPlay::Silent, true,
                                    [](TLinkwellClient& C) { C.SetHandshakeTimeout(LimitMs); },
                                    "Error connecting to server: The TLS handshake with 127.0.0.1:"},
                      TDeadlineCase{"Login", TPeerPlay::Silent, false,
                                    [](TLinkwellClient& C) { C.SetLoginTimeout(LimitMs); },
                                    "Error connecting to server: The login exchange with 127.0.0.1:"},
                      TDeadlineCase{"SilentServer", TPeerPlay::SilentAfterLogin, false,
                                    [](TLinkwellClient& C) { C.SetIdleTimeout(LimitMs); },
                                    "Nothing came from the server for more than " + Limit + ". Connection dropped."},
                      TDeadlineCase{"WriteNotTaken", TPeerPlay::StopsReading, false,
                                    [](TLinkwellClient& C) { C.SetWriteTimeout(LimitMs); },
                                    "The peer took no byte of a write for " + Limit + "."}),
    [](const ::testing::TestParamInfo<TDeadlineCase>& Info) { return std::string(Info.param.Name); });

// The connect, handshake and login limits name their limit too.
TEST(DeadlineText, NamesTheLimit) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetLoginTimeout(LimitMs);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.WriteAll("Welcome\r\n511 Login name?\r\n", WaitMs)); // and then nothing
    ASSERT_TRUE(F.WaitEnd(&Peer, WaitMs));
    EXPECT_TRUE(AnyLogHas(F.Run, "took longer than " + Limit + ".")) << AllLogs(F.Run);
    EXPECT_TRUE(F.Run.ConnectFailed);
    EXPECT_EQ(std::count(F.Run.Results.begin(), F.Run.Results.end(), "connected true"), 0);
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// A host name (not a numeric address) is looked up by a helper thread; the connection then goes
// on as with the address, under a connect deadline that does not run out.
TEST(NameResolution, AHostNameConnectsThroughTheHelperThread) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetHost("localhost");
    F.Client.SetConnectTimeout(600000);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.Valid()) << AllLogs(F.Run);
    ASSERT_TRUE(Peer.WriteAll(LoginScript() + "0 111 resolved\r\n", WaitMs));
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat resolved") == F.Run.Results.end() &&
           TSteady::now() < Deadline) {
        Peer.Pump(2);
        F.Client.CheckIncomingMessages();
    }
    EXPECT_NE(std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat resolved"), F.Run.Results.end());
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// The command ID the client put on the wire for the command named Name.
int32_t SentCommandID(TPeerSocket& Peer, const std::string& Name) {
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (TSteady::now() < Deadline) {
        for (const std::string& Line : ParseClientOutput(Peer.AllReceived()).Lines) {
            const std::vector<std::string> Items = protocol::SplitItems(Line);
            if (Items.size() >= 3 && Items[1] == protocol::CodeCommand && Items[2] == Name)
                return protocol::ReadInt32(Items[0], 0);
        }
        Peer.Pump(5);
    }
    return 0;
}

void QueueCommand(TLinkwellClient& Client, const std::string& Name) {
    auto Command = std::make_unique<TMessageCommand>();
    Command->Command = Name;
    Command->Arguments = "a b";
    Client.ActionMessageQueue->Add(std::move(Command));
}

bool Seen(const TRun& Run, const std::string& Result) {
    return std::find(Run.Results.begin(), Run.Results.end(), Result) != Run.Results.end();
}

// Polls (pumping the peer) until Result has been handed on; false when it takes over WaitMs.
bool PollUntil(TFaultClient& F, TPeerSocket& Peer, const std::string& Result) {
    const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
    while (!Seen(F.Run, Result) && TSteady::now() < Deadline) {
        Peer.Pump(2);
        F.Client.CheckIncomingMessages();
    }
    return Seen(F.Run, Result);
}

// A command never answered ends with a timeout result for its ID; the connection goes on, and an
// answer that comes late is still handed on as a command.
TEST(CommandDeadline, UnansweredCommandEndsWithATimeoutAndTheConnectionGoesOn) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetCommandTimeout(LimitMs);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.WriteAll(LoginScript(), WaitMs));

    QueueCommand(F.Client, "ignored");
    const int32_t Ignored = SentCommandID(Peer, "ignored");
    ASSERT_NE(Ignored, 0);
    const std::string TimedOut = "command failed " + std::to_string(Ignored) + " ignored timeout";
    ASSERT_TRUE(PollUntil(F, Peer, TimedOut));

    ASSERT_TRUE(Peer.WriteAll(std::to_string(Ignored) + " 700 ignored late\r\n0 111 still here\r\n", WaitMs));
    EXPECT_TRUE(PollUntil(F, Peer, "chat still here"));
    EXPECT_TRUE(Seen(F.Run, "command " + std::to_string(Ignored) + " ignored late"));
    EXPECT_FALSE(F.Run.Ended);
    EXPECT_EQ(ResultsOf(F.Run, "command failed"), std::vector<std::string>{TimedOut});
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

// With a deadline that never runs out here: the answered command ends quietly, the one still
// awaiting its answer when the server closes ends with "disconnected", exactly once.
TEST(CommandDeadline, CommandLeftWithoutAnswerAtTheEndIsReportedDisconnected) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.Client.SetCommandTimeout(600000);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, WaitMs));
    ASSERT_TRUE(Peer.WriteAll(LoginScript(), WaitMs));

    QueueCommand(F.Client, "answered");
    QueueCommand(F.Client, "pending");
    const int32_t Answered = SentCommandID(Peer, "answered");
    const int32_t Pending = SentCommandID(Peer, "pending");
    ASSERT_NE(Answered, 0);
    ASSERT_NE(Pending, 0);
    ASSERT_TRUE(Peer.WriteAll(std::to_string(Answered) + " 700 answered yes\r\n0 111 marker\r\n", WaitMs));
    ASSERT_TRUE(PollUntil(F, Peer, "chat marker"));
    fuzz::ShutdownBoth(Peer.Fd());
    ASSERT_TRUE(F.WaitEnd(&Peer, WaitMs));

    EXPECT_EQ(ResultsOf(F.Run, "command failed"),
              std::vector<std::string>{"command failed " + std::to_string(Pending) + " pending disconnected"});
    // Reported before the connection's end.
    const auto Failed = std::find(F.Run.Results.begin(), F.Run.Results.end(),
                                  "command failed " + std::to_string(Pending) + " pending disconnected");
    const auto Down = std::find(F.Run.Results.begin(), F.Run.Results.end(), "connected false");
    EXPECT_LT(Failed, Down);
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

} // namespace
} // namespace linkwell::test
