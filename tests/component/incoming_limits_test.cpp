// The component's opt-in limits on its incoming queue, its figures and its log hook, against a
// scripted server over loopback: under Block a server that streams to an application that does
// not poll is held back by TCP with the queue at its limit, and everything arrives once the
// application polls; Disconnect ends a blocked connection at once; under DropOldest only chat and
// progress go, counted, and what stays keeps its order; the figures of a known exchange; the log
// hook's levels and connection numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "linkwell/component/Linkwell.h"
#include "linkwell/engine/HashFunctions.h"
#include "support/ScriptedPeer.h"
#include "support/Watchdog.h"

namespace linkwell {
namespace {

using namespace std::chrono_literals;
using test::TScriptedPeer;
using test::TWatchdog;

// The bound of every wait; never reached when the code works.
constexpr auto WaitLimit = 30s;


// Waits until Ready holds, looking again every millisecond; false after WaitLimit.
bool WaitUntil(const std::function<bool()>& Ready) {
    const auto End = std::chrono::steady_clock::now() + WaitLimit;
    while (!Ready()) {
        if (std::chrono::steady_clock::now() > End)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A chat line of the stream: its number, padded to Size bytes of text.
std::string StreamLine(int32_t Number, std::size_t Size) {
    std::string Text = "line " + std::to_string(Number) + " ";
    Text.resize(std::max(Size, Text.size()), 'x');
    return Text;
}

// Results as the application sees them: "chat:<text>", "command:<name>", "memory:<id>",
// "dropped:<count>/<chats>/<progress>", "connected:<0|1>", "terminated", "progress", "other".
std::string Describe(const TTCPServerMessage& Message) {
    if (const auto* Chat = dynamic_cast<const TMessageChat*>(&Message))
        return "chat:" + Chat->Text;
    if (const auto* Command = dynamic_cast<const TMessageCommand*>(&Message))
        return "command:" + Command->Command;
    if (const auto* Binary = dynamic_cast<const TMessageBinaryMemory*>(&Message))
        return "memory:" + std::to_string(Binary->ID);
    if (const auto* Dropped = dynamic_cast<const TMessageResultsDropped*>(&Message))
        return "dropped:" + std::to_string(Dropped->Count) + "/" + std::to_string(Dropped->Chats) + "/" +
               std::to_string(Dropped->Progress);
    if (const auto* Connected = dynamic_cast<const TMessageConnected*>(&Message))
        return std::string("connected:") + (Connected->Connected ? "1" : "0");
    if (dynamic_cast<const TMessageTerminated*>(&Message) != nullptr)
        return "terminated";
    if (dynamic_cast<const TMessageProgress*>(&Message) != nullptr)
        return "progress";
    return "other";
}

class IncomingLimits : public ::testing::Test {
protected:
    IncomingLimits() : Client(std::make_unique<TLinkwellClient>()) {
        Client->SetHost(Peer.Host());
        Client->SetPort(Peer.Port());
        Client->SetLoginName("alice");
        Client->SetPassWord("s3cret pass");
        Client->SetUserName("Alice");
        Client->SetOnReceiveMessage(
            [this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { Results.push_back(Describe(*Message)); });
    }
    ~IncomingLimits() override {
        TWatchdog Watchdog("destruction", WaitLimit);
        Client.reset();
    }

    // The server's lines, counted as they are sent (bytes with their CR LF).
    void Send(const std::string& Line) {
        Peer.SendLine(Line);
        SentBytes += Line.size() + 2;
        ++SentLines;
    }
    void SendRaw(const std::string& Bytes) {
        Peer.SendRaw(Bytes);
        SentBytes += Bytes.size();
    }
    // The client's lines, counted as they are read.
    ::testing::AssertionResult Expect(const std::string& Line) {
        auto Result = Peer.ExpectLine(Line);
        if (Result) {
            ReceivedBytes += Line.size() + 2;
            ++ReceivedLines;
        }
        return Result;
    }

    // The server's side of a login that the client passes.
    ::testing::AssertionResult ServeLogin() {
        if (!Peer.Accept())
            return ::testing::AssertionFailure() << "no connection: " << Peer.LastError();
        const std::string Challenge = "a challenge";
        Send("Welcome");
        Send("511 Login name?");
        if (auto R = Expect("alice"); !R)
            return R;
        Send(Challenge);
        if (auto R = Expect(HashMD5Hex(Challenge + "s3cret pass")); !R)
            return R;
        Send("200 OK");
        Send("100 User name?");
        if (auto R = Expect("Alice"); !R)
            return R;
        Send("200 OK");
        return ::testing::AssertionSuccess();
    }

    // Polls like an application's timer until Done holds; false after WaitLimit.
    bool PollUntil(const std::function<bool()>& Done) {
        return WaitUntil([&] {
            Client->CheckIncomingMessages();
            return Done();
        });
    }
    bool Seen(const std::string& Entry) const {
        return std::find(Results.begin(), Results.end(), Entry) != Results.end();
    }

    TScriptedPeer Peer;
    std::unique_ptr<TLinkwellClient> Client;
    std::vector<std::string> Results;
    std::size_t SentBytes = 0;
    std::size_t SentLines = 0;
    std::size_t ReceivedBytes = 0;
    std::size_t ReceivedLines = 0;
};

// A stream far larger than loopback's socket buffers can take in (32 MiB for the receiver at
// most, 4 MiB for the sender), so that the server's sending must stop while the client waits.
constexpr int32_t StreamLines = 5000;
constexpr std::size_t StreamLineBytes = 10000;

struct TBlockCase {
    const char* Name;
    TQueueLimits Limits;
};

TEST_F(IncomingLimits, BlockHoldsTheServerBackAndLosesNothingOnceTheApplicationPolls) {
    for (const TBlockCase& Case :
         {TBlockCase{"results", {.MaxResults = 50, .MaxBytes = 0, .Policy = TQueueFullPolicy::Block}},
          TBlockCase{"bytes", {.MaxResults = 0, .MaxBytes = 64 * 1024, .Policy = TQueueFullPolicy::Block}}}) {
        SCOPED_TRACE(Case.Name);
        Results.clear();
        Client->SetIncomingLimits(Case.Limits);
        Client->Connect();
        ASSERT_TRUE(ServeLogin());
        for (int32_t I = 0; I < StreamLines; ++I)
            Send("0 111 " + StreamLine(I, StreamLineBytes));
        Send("1 700 END");

        // The application does not poll: the connection thread fills the queue up to the limit
        // and waits there.
        int32_t MostResults = 0;
        int64_t MostBytes = 0;
        ASSERT_TRUE(WaitUntil([&] {
            const TLinkwellStats Stats = Client->Stats();
            MostResults = std::max(MostResults, Stats.QueueResults);
            MostBytes = std::max(MostBytes, Stats.QueueBytes);
            return Stats.QueueBlocked;
        }));
        const TLinkwellStats Blocked = Client->Stats();
        if (Case.Limits.MaxResults > 0) {
            EXPECT_EQ(Blocked.QueueResults, Case.Limits.MaxResults);
        } else {
            EXPECT_LE(Blocked.QueueBytes, Case.Limits.MaxBytes);
            EXPECT_GT(Blocked.QueueBytes, Case.Limits.MaxBytes - static_cast<int64_t>(StreamLineBytes) - 64);
        }
        EXPECT_LE(MostBytes, Case.Limits.MaxBytes > 0 ? Case.Limits.MaxBytes : MostBytes);
        EXPECT_LE(MostResults, Case.Limits.MaxResults > 0 ? Case.Limits.MaxResults : MostResults);
        // The client stopped reading: the server cannot hand its stream to the kernel.
        EXPECT_FALSE(Peer.Flush(0));
        EXPECT_LT(Blocked.BytesIn, StreamLines * StreamLineBytes / 2);

        // Once the application polls, the whole stream arrives, in order, and the server's
        // sending completes.
        ASSERT_TRUE(PollUntil([&] { return Seen("command:END"); }));
        EXPECT_TRUE(Peer.Flush());
        std::vector<std::string> Chats;
        for (const std::string& Entry : Results)
            if (Entry.starts_with("chat:"))
                Chats.push_back(Entry);
        ASSERT_EQ(Chats.size(), static_cast<std::size_t>(StreamLines));
        for (int32_t I = 0; I < StreamLines; ++I)
            ASSERT_EQ(Chats[static_cast<std::size_t>(I)], "chat:" + StreamLine(I, StreamLineBytes));
        EXPECT_EQ(Client->Stats().QueueDropped, 0u);
        {
            TWatchdog Watchdog("Disconnect", WaitLimit);
            Client->Disconnect();
        }
    }
}

TEST_F(IncomingLimits, DisconnectEndsAConnectionBlockedOnAFullQueue) {
    // From the application's loop, and from a result handler inside the poll.
    for (const bool FromHandler : {false, true}) {
        SCOPED_TRACE(FromHandler ? "from a handler" : "from the loop");
        Results.clear();
        Client->SetIncomingLimits({.MaxResults = 10, .MaxBytes = 0, .Policy = TQueueFullPolicy::Block});
        Client->Connect();
        ASSERT_TRUE(ServeLogin());
        for (int32_t I = 0; I < 1000; ++I)
            Send("0 111 " + StreamLine(I, StreamLineBytes));
        ASSERT_TRUE(WaitUntil([&] { return Client->Stats().QueueBlocked; }));
        {
            TWatchdog Watchdog("Disconnect", WaitLimit);
            if (FromHandler) {
                Client->SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
                    Results.push_back(Describe(*Message));
                    if (Client->Active())
                        Client->Disconnect();
                });
                Client->CheckIncomingMessages(1);
            } else {
                Client->Disconnect();
            }
        }
        EXPECT_FALSE(Client->Active());
        EXPECT_TRUE(Peer.WaitClientClosed());
        // What the ended thread posted on its way out is there, over the limit.
        Client->CheckIncomingMessages();
        EXPECT_TRUE(Seen("connected:0"));
        EXPECT_TRUE(Seen("terminated"));
        Client->SetOnReceiveMessage(
            [this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { Results.push_back(Describe(*Message)); });
    }
}

TEST_F(IncomingLimits, DropOldestCountsWhatGoesAndNeverDropsTransfersOrStates) {
    Client->SetIncomingLimits({.MaxResults = 20, .MaxBytes = 0, .Policy = TQueueFullPolicy::DropOldest});
    Client->Connect();
    ASSERT_TRUE(ServeLogin());
    // 1000 chat lines with a command after every hundredth, a pushed binary (with its progress
    // reports), a last command, and the server's close.
    constexpr int32_t Lines = 1000;
    for (int32_t I = 0; I < Lines; ++I) {
        Send("0 111 chat " + std::to_string(I));
        if (I % 100 == 99)
            Send("5 700 after" + std::to_string(I));
    }
    const std::string Payload(3000, 'p');
    Send("77 802 5 3000 \"data.bin\" 0");
    Send("3000");
    SendRaw(Payload);
    Send("6 700 END");
    Peer.Close();
    // Not polled until the connection thread has posted everything and ended.
    ASSERT_TRUE(WaitUntil([&] { return Client->TCPClientThread && Client->TCPClientThread->Finished(); }));
    EXPECT_FALSE(Client->Stats().QueueBlocked);
    EXPECT_EQ(Client->Stats().QueueWaits, 0u);
    ASSERT_TRUE(PollUntil([&] { return Seen("terminated"); }));

    // What stays is in the order it came; every command, the binary and the states are there.
    std::vector<std::string> Kept;
    int32_t DroppedChats = 0;
    int32_t DroppedProgress = 0;
    int32_t LastChat = -1;
    int32_t KeptChats = 0;
    for (const std::string& Entry : Results) {
        if (Entry.starts_with("dropped:")) {
            int Count = 0, Chats = 0, Progress = 0;
            ASSERT_EQ(std::sscanf(Entry.c_str(), "dropped:%d/%d/%d", &Count, &Chats, &Progress), 3);
            EXPECT_EQ(Count, Chats + Progress);
            DroppedChats += Chats;
            DroppedProgress += Progress;
        } else if (Entry.starts_with("chat:chat ")) {
            const int32_t Number = std::stoi(Entry.substr(10));
            EXPECT_GT(Number, LastChat);
            LastChat = Number;
            ++KeptChats;
        } else if (Entry.starts_with("command:after")) {
            // A command comes after every chat sent before it and before every chat sent after.
            const int32_t After = std::stoi(Entry.substr(13));
            EXPECT_LE(LastChat, After);
            LastChat = After;
            Kept.push_back(Entry);
        } else if (Entry != "progress") {
            Kept.push_back(Entry);
        }
    }
    std::vector<std::string> Expected = {"connected:1"};
    for (int32_t I = 99; I < Lines; I += 100)
        Expected.push_back("command:after" + std::to_string(I));
    for (const char* Tail : {"memory:77", "command:END", "connected:0", "terminated"})
        Expected.push_back(Tail);
    EXPECT_EQ(Kept, Expected);
    EXPECT_EQ(KeptChats + DroppedChats, Lines);
    EXPECT_GT(DroppedChats, Lines / 2);
    EXPECT_EQ(Client->Stats().QueueDropped, static_cast<uint64_t>(DroppedChats + DroppedProgress));
}

TEST_F(IncomingLimits, StatsMatchAKnownExchangeAndStartAfreshAtConnect) {
    Client->SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        Results.push_back(Describe(*Message));
    });
    EXPECT_EQ(Client->Stats().MsSinceLastByte, -1);
    Client->Connect();
    ASSERT_TRUE(ServeLogin());
    const std::size_t LoginSentBytes = SentBytes;
    const std::size_t LoginReceivedBytes = ReceivedBytes;
    ASSERT_TRUE(PollUntil([&] { return Seen("connected:1"); }));

    // In: two chats, a command, a whole pushed binary, and a download the server cancels.
    Send("0 111 first");
    Send("0 111 second");
    Send("9 700 hello there");
    Send("41 802 5 1000 \"whole.bin\" 0");
    Send("1000");
    SendRaw(std::string(1000, 'w'));
    Send("42 802 5 2000 \"cut.bin\" 0");
    Send("500");
    SendRaw(std::string(500, 'c'));
    Send("42 809");
    // Out: a chat and an upload that needs no agreement (one block).
    auto Chat = std::make_unique<TMessageChat>();
    Chat->Text = "hi";
    Client->ActionMessageQueue->Add(std::move(Chat));
    ASSERT_TRUE(Expect("0 111 hi"));
    auto Upload = std::make_unique<TMessageBinaryMemory>(std::string(150, 'u')); // 300 bytes
    Upload->ID = -5;
    Upload->DataType = 3;
    Upload->FileName = "up.bin";
    Upload->RequireAgreement = raFalse;
    Client->ActionMessageQueue->Add(std::move(Upload));
    auto Header = Peer.ReadLine();
    ASSERT_TRUE(Header.has_value());
    auto SizeLine = Peer.ReadLine();
    ASSERT_TRUE(SizeLine.has_value());
    EXPECT_EQ(*SizeLine, "300");
    ASSERT_TRUE(Peer.ReadRaw(300).has_value());
    ReceivedBytes += Header->size() + 2 + SizeLine->size() + 2 + 300;
    ReceivedLines += 2;

    ASSERT_TRUE(PollUntil([&] {
        const TLinkwellStats S = Client->Stats();
        return Seen("memory:42") && S.UploadsCompleted == 1 && S.BytesIn == SentBytes;
    }));
    const TLinkwellStats S = Client->Stats();
    EXPECT_EQ(S.BytesIn, SentBytes);
    EXPECT_EQ(S.LinesIn, SentLines);
    EXPECT_EQ(S.BytesOut, ReceivedBytes);
    EXPECT_EQ(S.LinesOut, ReceivedLines);
    EXPECT_EQ(std::make_tuple(S.UploadsCompleted, S.UploadsFailed, S.UploadsCancelled), std::make_tuple(1u, 0u, 0u));
    EXPECT_EQ(std::make_tuple(S.DownloadsCompleted, S.DownloadsFailed, S.DownloadsCancelled),
              std::make_tuple(1u, 0u, 1u));
    EXPECT_EQ(S.QueueResults, 0);
    EXPECT_EQ(S.QueueBytes, 0);
    EXPECT_GE(S.MsSinceLastByte, 0);

    // Kept after Disconnect; the next Connect starts from zero.
    {
        TWatchdog Watchdog("Disconnect", WaitLimit);
        Client->Disconnect();
    }
    EXPECT_EQ(Client->Stats().BytesIn, SentBytes);
    EXPECT_EQ(Client->Stats().DownloadsCompleted, 1u);
    SentBytes = SentLines = ReceivedBytes = ReceivedLines = 0;
    Client->Connect();
    ASSERT_TRUE(ServeLogin());
    ASSERT_TRUE(PollUntil([&] { return Client->Stats().BytesIn == LoginSentBytes; }));
    const TLinkwellStats Fresh = Client->Stats();
    EXPECT_EQ(Fresh.BytesOut, LoginReceivedBytes);
    EXPECT_EQ(Fresh.DownloadsCompleted + Fresh.DownloadsCancelled + Fresh.UploadsCompleted, 0u);
}

TEST_F(IncomingLimits, TheLogHookGetsEveryLineWithItsLevelAndConnection) {
    struct TLine {
        TLinkwellLogLevel Level;
        uint64_t Connection;
        std::string Text;
    };
    std::mutex Lock;
    std::vector<TLine> Lines;
    Client->SetOnLog([&](TObject* Sender, TLinkwellLogLevel Level, uint64_t Connection, const std::string& Text) {
        EXPECT_EQ(Sender, Client.get());
        std::lock_guard Guard(Lock);
        Lines.push_back({Level, Connection, Text});
    });
    std::vector<std::string> Logged; // the TMessageLog results of the same lines
    Client->SetLoggingOn(true);
    Client->SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        if (const auto* Line = dynamic_cast<const TMessageLog*>(Message.get()))
            Logged.push_back(Line->Text);
        Results.push_back(Describe(*Message));
    });
    Client->Connect();
    ASSERT_TRUE(ServeLogin());
    Peer.Close();
    ASSERT_TRUE(PollUntil([&] { return Seen("terminated"); }));

    // A second connection, to a port where nobody listens any more.
    TScriptedPeer Gone;
    Client->SetPort(Gone.Port());
    Gone.StopListening();
    Client->Connect();
    ASSERT_TRUE(WaitUntil([&] { return Client->TCPClientThread->Finished(); }));
    Client->Disconnect();
    Client->CheckIncomingMessages();

    std::lock_guard Guard(Lock);
    ASSERT_FALSE(Lines.empty());
    const uint64_t First = Lines.front().Connection;
    EXPECT_NE(First, 0u);
    std::vector<std::string> FirstTexts;
    std::vector<TLine> Second;
    for (const TLine& Line : Lines)
        if (Line.Connection == First)
            FirstTexts.push_back(Line.Text);
        else
            Second.push_back(Line);
    // With LoggingOn the hook and the results carry the same lines in the same order.
    EXPECT_EQ(std::vector<std::string>(Logged.begin(), Logged.begin() + static_cast<std::ptrdiff_t>(FirstTexts.size())),
              FirstTexts);
    const auto LevelOf = [&](const std::string& Start) {
        const auto Found = std::find_if(Lines.begin(), Lines.end(),
                                        [&](const TLine& Line) { return Line.Text.starts_with(Start); });
        return Found == Lines.end() ? static_cast<TLinkwellLogLevel>(255) : Found->Level;
    };
    EXPECT_EQ(LevelOf("Connecting to server: "), TLinkwellLogLevel::Info);
    EXPECT_EQ(LevelOf("Login accepted."), TLinkwellLogLevel::Info);
    EXPECT_EQ(LevelOf("Client connection thread terminated."), TLinkwellLogLevel::Debug);
    EXPECT_EQ(LevelOf("Error connecting to server: "), TLinkwellLogLevel::Error);
    // Every line of the second connection carries its own number.
    ASSERT_FALSE(Second.empty());
    for (const TLine& Line : Second)
        EXPECT_EQ(Line.Connection, Second.front().Connection);
    EXPECT_NE(Second.front().Connection, 0u);
    EXPECT_TRUE(Second.back().Text.starts_with("Error connecting to server: ") ||
                std::any_of(Second.begin(), Second.end(),
                            [](const TLine& Line) { return Line.Text.starts_with("Error connecting"); }));
}

} // namespace
} // namespace linkwell
