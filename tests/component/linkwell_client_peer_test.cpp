// The client component against a scripted server over loopback: connect and login, chat in both
// directions, a client-list document, the end of a connection from either side, reconnecting,
// and destruction while connected.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "linkwell/component/Linkwell.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Errors.h"
#include "platform/SystemCrypto.h"
#include "support/ScriptedPeer.h"
#include "support/TestCerts.h"
#include "support/Watchdog.h"

namespace linkwell {
namespace {

using namespace std::chrono_literals;
using test::TScriptedPeer;
using test::TWatchdog;

constexpr int WaitMs = 10000;


// What the application's thread receives, in order: "chat:<text>", "connected:<0|1>", "login:<0|1>",
// "terminated", "memory:<type>", "log:<text>", "join:<login>", "leave:<login>".
class PeerTest : public ::testing::Test {
protected:
    PeerTest() : Client(std::make_unique<TLinkwellClient>()) {
        Client->SetHost(Peer.Host());
        Client->SetPort(Peer.Port());
        Client->SetLoginName("alice");
        Client->SetPassWord("s3cret pass");
        Client->SetUserName("Alice");
        Client->SetOnReceiveMessage([this](TObject* Sender, std::unique_ptr<TTCPServerMessage> Message) {
            EXPECT_EQ(Sender, Client.get());
            Log.push_back(Describe(*Message));
        });
        Client->SetOnClientConnected([this](TObject*, TClient* C) { Log.push_back("join:" + C->LoginName); });
        Client->SetOnClientDisconnected([this](TObject*, TClient* C) { Log.push_back("leave:" + C->LoginName); });
    }
    ~PeerTest() override {
        if (Client) {
            TWatchdog Watchdog("destruction", std::chrono::milliseconds(WaitMs));
            Client.reset();
        }
    }

    static std::string Describe(const TTCPServerMessage& Message) {
        if (const auto* Chat = dynamic_cast<const TMessageChat*>(&Message))
            return "chat:" + Chat->Text;
        if (const auto* Connected = dynamic_cast<const TMessageConnected*>(&Message))
            return std::string("connected:") + (Connected->Connected ? "1" : "0");
        if (const auto* LogIn = dynamic_cast<const TMessageLogIn*>(&Message))
            return std::string("login:") + (LogIn->Successfull ? "1" : "0");
        if (dynamic_cast<const TMessageTerminated*>(&Message) != nullptr)
            return "terminated";
        if (const auto* Memory = dynamic_cast<const TMessageBinaryMemory*>(&Message))
            return "memory:" + std::to_string(Memory->DataType);
        if (const auto* Line = dynamic_cast<const TMessageLog*>(&Message))
            return "log:" + Line->Text;
        if (dynamic_cast<const TMessageProgress*>(&Message) != nullptr)
            return "progress";
        if (const auto* Offer = dynamic_cast<const TMessageTransferRequest*>(&Message))
            return "offer:" + std::to_string(Offer->ID);
        if (const auto* Failed = dynamic_cast<const TMessageTransferFailed*>(&Message))
            return "failed:" + std::to_string(Failed->ID) + ":" + Failed->Reason;
        if (const auto* Resumed = dynamic_cast<const TMessageTransferResumed*>(&Message))
            return "resumed:" + std::to_string(Resumed->ID) + ":" + std::to_string(Resumed->Offset);
        return "other";
    }

    // Polls like the application's timer until Done holds; false after WaitMs.
    bool PollUntil(const std::function<bool()>& Done) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        for (;;) {
            Client->CheckIncomingMessages();
            if (Done())
                return true;
            if (std::chrono::steady_clock::now() > Deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::size_t Seen(const std::string& Entry) const { return std::count(Log.begin(), Log.end(), Entry); }
    bool PollUntilSeen(const std::string& Entry, std::size_t Times = 1) {
        return PollUntil([&] { return Seen(Entry) >= Times; });
    }
    // The log without the library's own log lines and progress reports.
    std::vector<std::string> Results() const {
        std::vector<std::string> Result;
        std::copy_if(Log.begin(), Log.end(), std::back_inserter(Result),
                     [](const std::string& Entry) { return !Entry.starts_with("log:") && Entry != "progress"; });
        return Result;
    }

    // The server's side of a login that the client passes.
    ::testing::AssertionResult ServeLogin(const std::string& LoginName = "alice") {
        const std::string Challenge = "challenge for " + LoginName;
        if (!Peer.Accept())
            return ::testing::AssertionFailure() << "no connection: " << Peer.LastError();
        Peer.SendLine("Welcome to the scripted peer");
        Peer.SendLine("511 Login name?");
        if (auto R = Peer.ExpectLine(LoginName); !R)
            return R;
        Peer.SendLine(Challenge);
        if (auto R = Peer.ExpectLine(HashMD5Hex(Challenge + "s3cret pass")); !R)
            return R;
        Peer.SendLine("200 OK");
        Peer.SendLine("100 User name?");
        if (auto R = Peer.ExpectLine("Alice"); !R)
            return R;
        Peer.SendLine("200 OK");
        return ::testing::AssertionSuccess();
    }

    // Sends a chat line through the action queue and checks that it reaches the peer: the
    // connection thread has finished the login and runs its loop.
    ::testing::AssertionResult ChatReachesPeer(const std::string& Text) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = Text;
        Client->ActionMessageQueue->Add(std::move(Chat));
        return Peer.ExpectLine("0 111 " + Text);
    }

    // A first block with the full header of a data-type-1000 document named as the server names
    // its client list.
    void SendListBlock(int32_t ID, std::size_t TotalSize, const std::string& Bytes) {
        Peer.SendLine(std::to_string(ID) + " 802 1000 " + std::to_string(TotalSize) + " \"clients.txt\" 0");
        Peer.SendLine(std::to_string(Bytes.size()));
        Peer.SendRaw(Bytes);
    }
    ::testing::AssertionResult ConnectAndLogIn() {
        Connect();
        if (auto R = ServeLogin(); !R)
            return R;
        if (!PollUntilSeen("connected:1"))
            return ::testing::AssertionFailure() << "no connected event";
        return ::testing::AssertionSuccess();
    }

    void Connect() {
        TWatchdog Watchdog("Connect", std::chrono::milliseconds(WaitMs));
        Client->Connect();
    }
    void Disconnect() {
        TWatchdog Watchdog("Disconnect", std::chrono::milliseconds(WaitMs));
        Client->Disconnect();
    }

    TScriptedPeer Peer;
    std::unique_ptr<TLinkwellClient> Client;
    std::vector<std::string> Log;
};

TEST_F(PeerTest, LoginChatClientListAndServerClose) {
    std::atomic<int> ConnectedEvents{0}, DisconnectedEvents{0};
    std::atomic<TObject*> EventSender{nullptr};
    Client->SetOnConnected([&](TObject* Sender, TTCPClient*, TTextEncoding) {
        EventSender = Sender;
        ++ConnectedEvents;
    });
    Client->SetOnDisconnected([&](TObject*, TTCPClient*) { ++DisconnectedEvents; });
    Client->SetLoggingOn(true);

    Connect();
    EXPECT_TRUE(Client->Active()); // at once, before any connection exists
    ASSERT_TRUE(ServeLogin());
    ASSERT_TRUE(PollUntilSeen("connected:1"));
    EXPECT_EQ(Seen("log:Connecting to server: " + Peer.Host() + ":" + std::to_string(Peer.Port())), 1u);

    // Chat out, through the action queue; the loop runs only after the login and its event.
    EXPECT_TRUE(ChatReachesPeer("hello \"there\" 111"));
    EXPECT_EQ(ConnectedEvents.load(), 1);
    EXPECT_EQ(EventSender.load(), Client.get());

    // Chat in, through the poll.
    Peer.SendLine("0 111 Bob: hi alice");
    ASSERT_TRUE(PollUntilSeen("chat:Bob: hi alice"));

    // A client-list document, pushed as an unannounced download: applied, never handed on.
    const std::string Document = "\xEF\xBB\xBF{6F9619FF-8B86-D011-B42D-00C04FC964FF},LOGINNAME=bob,USERNAME=Bob,"
                                 "IPADDRESS=127.0.0.1\r\n{00000001-0002-0003-0405-060708090A0B},LOGINNAME=carol,"
                                 "USERNAME=Caro\xC5\x82,IPADDRESS=::1\r\n";
    Peer.SendLine("5 802 1000 " + std::to_string(Document.size()) + " \"clients\" 0");
    Peer.SendLine(std::to_string(Document.size()));
    Peer.SendRaw(Document);
    ASSERT_TRUE(PollUntilSeen("join:carol"));
    EXPECT_EQ(Seen("join:bob"), 1u);
    EXPECT_EQ(Seen("memory:1000"), 0u);
    EXPECT_EQ(Client->ClientList->Clients().back()->UserName, "Caro\xC5\x82");

    // The server closes: the poll meets the termination, ends the thread and hands it on.
    Peer.Close();
    ASSERT_TRUE(PollUntilSeen("terminated"));
    EXPECT_FALSE(Client->Active());
    EXPECT_EQ(DisconnectedEvents.load(), 1);
    EXPECT_EQ(Results(), (std::vector<std::string>{"connected:1", "chat:Bob: hi alice", "join:bob", "join:carol",
                                                   "connected:0", "terminated"}));
    // The list keeps its clients until the next document.
    EXPECT_EQ(Client->ClientList->Count(), 2);
}

// The application's loop can wait on a descriptor instead of a timer, and a bounded poll leaves
// the rest for the next turn with the descriptor still readable.
TEST_F(PeerTest, WakeFdSaysWhenResultsWaitAndABoundedPollLeavesTheRest) {
    const int Fd = Client->WakeFd();
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(Client->WakeFd(), Fd);
    // Owned by the callback as well: it runs on the connection thread, which outlives this body.
    auto Calls = std::make_shared<std::atomic<int>>(0);
    Client->SetOnResultsWaiting([Calls] { ++*Calls; });
    const auto Readable = [Fd](int TimeoutMs) {
        pollfd Polled{Fd, POLLIN, 0};
        return ::poll(&Polled, 1, TimeoutMs) == 1;
    };
    EXPECT_FALSE(Readable(0));

    Connect();
    ASSERT_TRUE(ServeLogin());
    // Only the descriptor says when to poll.
    while (Seen("connected:1") == 0) {
        ASSERT_TRUE(Readable(20000)) << "no wake-up for the login's result";
        Client->CheckIncomingMessages();
    }
    EXPECT_GT(Calls->load(), 0);
    EXPECT_FALSE(Readable(0)) << "a poll that took everything leaves the descriptor quiet";

    for (int I = 0; I < 3; ++I)
        Peer.SendLine("0 111 Bob: line " + std::to_string(I));
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Client->IncomingMessageQueue->Count() < 3 && std::chrono::steady_clock::now() < Deadline)
        ASSERT_TRUE(Readable(20000));
    ASSERT_EQ(Client->IncomingMessageQueue->Count(), 3);
    EXPECT_TRUE(Client->CheckIncomingMessages(1));
    EXPECT_TRUE(Readable(0)) << "results left waiting keep the descriptor readable";
    EXPECT_TRUE(Client->CheckIncomingMessages(1));
    EXPECT_FALSE(Client->CheckIncomingMessages(5));
    EXPECT_FALSE(Readable(0));
    EXPECT_EQ(Results(), (std::vector<std::string>{"connected:1", "chat:Bob: line 0", "chat:Bob: line 1",
                                                   "chat:Bob: line 2"}));
}

const std::string BobLine = "{6F9619FF-8B86-D011-B42D-00C04FC964FF},LOGINNAME=bob,USERNAME=Bob,IPADDRESS=10.0.0.2\r\n";
const std::string CarolLine =
    "{00000001-0002-0003-0405-060708090A0B},LOGINNAME=carol,USERNAME=Carol,IPADDRESS=10.0.0.3\r\n";
const std::string DaveLine = "{0000000D-0002-0003-0405-060708090A0B},LOGINNAME=dave,USERNAME=Dave,IPADDRESS=::1\r\n";

// Transfers of the client list's data type that the server did not push on its own: another
// client's document, offered and accepted into memory, and our own upload handed back when the
// server cancels it. Both reach the application with their bytes; neither touches the list.
TEST_F(PeerTest, TransfersOfTheListTypeThatTheServerDidNotPushReachTheApplication) {
    std::vector<std::string> Received;
    Client->SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        Log.push_back(Describe(*Message));
        if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
            Offer->Accept = true; // into memory
            Client->ActionMessageQueue->Add(std::move(Message));
        } else if (auto* Binary = dynamic_cast<TMessageBinary*>(Message.get())) {
            std::string Bytes(static_cast<std::size_t>(Binary->Data->Size()), '\0');
            Binary->Data->Seek(0);
            Binary->Data->Read(Bytes.data(), Bytes.size());
            Received.push_back(Bytes);
        }
    });
    ASSERT_TRUE(ConnectAndLogIn());
    SendListBlock(5, BobLine.size(), BobLine);
    ASSERT_TRUE(PollUntilSeen("join:bob"));

    // Another client's forged list: an invented client, and bob missing.
    const std::string Forged =
        "{ADADADAD-0000-0000-0000-000000000001},LOGINNAME=admin,USERNAME=Administrator,IPADDRESS=10.0.0.1\r\n";
    Peer.SendLine("6 800 1000 " + std::to_string(Forged.size()) + " 0 \"clients.txt\" 0");
    ASSERT_TRUE(PollUntilSeen("offer:6"));
    ASSERT_TRUE(Peer.ExpectLine("6 200 801"));
    SendListBlock(6, Forged.size(), Forged);
    ASSERT_TRUE(PollUntilSeen("memory:1000"));

    // Our own upload of the same bytes, which the server refuses.
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data->Write(Forged.data(), Forged.size());
    Upload->DataType = TLinkwellClient::ClientListDataType;
    Upload->FileName = "clients.txt";
    Client->ActionMessageQueue->Add(std::move(Upload));
    const std::optional<std::string> Offer = Peer.ReadLine();
    ASSERT_TRUE(Offer.has_value());
    const std::string UploadID = Offer->substr(0, Offer->find(' '));
    ASSERT_TRUE(Offer->starts_with(UploadID + " 800 1000 " + std::to_string(Forged.size()) + " ")) << *Offer;
    Peer.SendLine(UploadID + " 809");
    ASSERT_TRUE(PollUntilSeen("memory:1000", 2));

    EXPECT_EQ(Results(),
              (std::vector<std::string>{"connected:1", "join:bob", "offer:6", "memory:1000", "memory:1000"}));
    EXPECT_EQ(Received, (std::vector<std::string>{Forged, Forged}));
    ASSERT_EQ(Client->ClientList->Count(), 1);
    EXPECT_EQ(Client->ClientList->Clients().front()->LoginName, "bob");
}

// A client-list document that the server cancels part way changes nothing: nobody leaves for the
// lines that never came, nobody joins from a cut line. The next whole document applies as usual.
TEST_F(PeerTest, ClientListCancelledPartWayChangesNothing) {
    ASSERT_TRUE(ConnectAndLogIn());
    SendListBlock(5, BobLine.size() + CarolLine.size(), BobLine + CarolLine);
    ASSERT_TRUE(PollUntilSeen("join:carol"));

    // Bob and the start of dave's line, then the server gives up on the document.
    const std::string Next = BobLine + DaveLine;
    SendListBlock(6, Next.size(), Next.substr(0, BobLine.size() + 45));
    Peer.SendLine("6 809");
    SendListBlock(7, Next.size(), Next);
    ASSERT_TRUE(PollUntilSeen("leave:carol"));

    EXPECT_EQ(Results(),
              (std::vector<std::string>{"connected:1", "join:bob", "join:carol", "join:dave", "leave:carol"}));
    ASSERT_EQ(Client->ClientList->Count(), 2);
    const TClient* Dave = Client->ClientList->Clients().back().get();
    EXPECT_EQ(Dave->LoginName + "/" + Dave->UserName + "/" + Dave->IPAddress, "dave/Dave/::1");
}

TEST_F(PeerTest, ConnectWhileConnectedEndsTheOldThreadFirst) {
    Connect();
    ASSERT_TRUE(ServeLogin());
    ASSERT_TRUE(PollUntilSeen("connected:1"));
    ASSERT_TRUE(ChatReachesPeer("on the first connection"));

    // A setting changed while connected reaches only the next connection.
    Client->SetLoginName("alice2");
    ASSERT_TRUE(ChatReachesPeer("still the first connection"));
    Connect();
    // Connect returned only after the old thread had ended, closing its connection.
    EXPECT_TRUE(Peer.WaitClientClosed());
    ASSERT_TRUE(ServeLogin("alice2"));
    ASSERT_TRUE(PollUntilSeen("connected:1", 2));
    // The old thread's last messages are handed on, but its termination ends nothing now.
    EXPECT_EQ(Results(), (std::vector<std::string>{"connected:1", "connected:0", "terminated", "connected:1"}));
    EXPECT_TRUE(Client->Active());

    EXPECT_TRUE(ChatReachesPeer("on the new connection"));

    // Disconnect twice: the second does nothing.
    Disconnect();
    EXPECT_FALSE(Client->Active());
    EXPECT_TRUE(Peer.WaitClientClosed());
    Disconnect();
    EXPECT_FALSE(Client->Active());
    ASSERT_TRUE(PollUntilSeen("terminated", 2));
    EXPECT_FALSE(Client->Active());
}

// Limits set on the component while a connection runs reach that connection: the download limit
// goes to the server as the connection's pace line, and an upload queued afterwards goes out in
// blocks no larger than the limit's bucket holds. A budget given to the component is the one it
// reports (and the next connection uses).
TEST_F(PeerTest, RateLimitsSetWhileConnectedReachTheConnection) {
    ASSERT_TRUE(ConnectAndLogIn());
    ASSERT_TRUE(ChatReachesPeer("before"));
    EXPECT_EQ(Client->RateLimits(), TRateLimits{});
    Client->SetRateLimits({.Upload = 20000, .Download = 30000});
    EXPECT_EQ(Client->RateLimits(), (TRateLimits{.Upload = 20000, .Download = 30000}));
    EXPECT_TRUE(Peer.ExpectLine("0 803 30000"));

    std::string Bytes(30000, '\0');
    for (std::size_t I = 0; I < Bytes.size(); ++I)
        Bytes[I] = static_cast<char>(I * 13 + I / 256);
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = -9;
    Upload->DataType = 3;
    Upload->FileName = "x";
    Upload->RequireAgreement = raFalse;
    Client->ActionMessageQueue->Add(std::move(Upload));
    ASSERT_TRUE(Peer.ExpectLine(protocol::FormatFirstBlockHeader(-9, 3, 30000, "x", "0")));
    const int64_t Capacity = TTokenBucket(20000, {}).Capacity();
    std::string Received;
    for (int Blocks = 0; Received.size() < Bytes.size() && Blocks < 1000; ++Blocks) {
        if (Blocks > 0) {
            ASSERT_TRUE(Peer.ExpectLine("-9 802"));
        }
        auto Size = Peer.ReadLine();
        ASSERT_TRUE(Size);
        const int64_t Count = std::stoll(*Size);
        EXPECT_GT(Count, 0);
        EXPECT_LE(Count, Capacity);
        auto Raw = Peer.ReadRaw(static_cast<std::size_t>(Count));
        ASSERT_TRUE(Raw);
        Received += *Raw;
    }
    EXPECT_TRUE(Received == Bytes);

    auto Shared = std::make_shared<TRateBudget>();
    Client->SetRateBudget(Shared);
    EXPECT_EQ(Client->RateBudget(), Shared);
    EXPECT_EQ(Client->RateLimits(), TRateLimits{});
    Disconnect();
}

// A client with Reconnect and ResumeTransfers on against a scripted server that resumes
// transfers: every connection's login is followed by the resume hello, which the test answers
// when it chooses. The application accepts every offer into memory.
class ResumePeerTest : public PeerTest {
protected:
    ResumePeerTest() {
        Client->SetReconnect(true);
        Client->SetReconnectMinDelay(10);
        Client->SetReconnectMaxDelay(50);
        Client->SetResumeTransfers(true);
        Client->SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            Log.push_back(Describe(*Message));
            if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
                (void)Message.release();
                std::unique_ptr<TMessageTransferRequest> Answer(Offer);
                Answer->Accept = true;
                Client->ActionMessageQueue->Add(std::move(Answer));
            }
        });
    }

    // The login of the next connection and the hello after it; the hello's ID, or 0.
    int32_t ServeResumingLogin(bool Answer = true) {
        // The component reconnects from the application's polls.
        EXPECT_TRUE(PollUntil([&] { return Peer.AcceptedCount() > FServed; }));
        ++FServed;
        if (auto R = ServeLogin(); !R) {
            ADD_FAILURE() << R.message();
            return 0;
        }
        const auto Hello = Peer.ReadLine();
        const std::vector<std::string> Items = Hello ? protocol::SplitItems(*Hello) : std::vector<std::string>{};
        EXPECT_TRUE(Items.size() == 4 && Items[1] == "700" && Items[2] == "resume" && Items[3] == "hello")
            << (Hello ? *Hello : Peer.LastError());
        if (Items.empty())
            return 0;
        const int32_t ID = std::stoi(Items[0]);
        if (Answer)
            AnswerHello(ID);
        return ID;
    }
    void AnswerHello(int32_t ID) { Peer.SendLine(std::to_string(ID) + " 700 resume hello 120"); }
    std::size_t FServed = 0; // connections served so far

    // Queues an upload of Bytes under ID and serves its "resume upload" question with Answer
    // ("<held> <digest>"); returns its key.
    std::string StartUpload(int32_t ID, const std::string& Bytes, std::unique_ptr<TStream> Data = nullptr) {
        auto Upload = std::make_unique<TMessageBinaryMemory>();
        if (Data)
            Upload->Data = std::move(Data);
        Upload->Data->Write(Bytes.data(), Bytes.size());
        Upload->ID = ID;
        Upload->DataType = 3;
        Upload->FileName = "x";
        Upload->RequireAgreement = raFalse;
        Client->ActionMessageQueue->Add(std::move(Upload));
        return ExpectUploadQuestion(ID, Bytes.size());
    }
    // Connects, starts upload ID of Bytes (the server holds none of it), and breaks the
    // connection once its first block is on its way; the upload's key, or "" on a failure.
    std::string ConnectAndCutUpload(int32_t ID, const std::string& Bytes, std::unique_ptr<TStream> Data = nullptr) {
        Connect();
        if (ServeResumingLogin() == 0 || !PollUntilSeen("connected:1"))
            return {};
        const std::string Key = StartUpload(ID, Bytes, std::move(Data));
        Peer.SendLine(std::to_string(ID) + " 700 resume upload " + Key + " 0 -");
        const bool Sent =
            static_cast<bool>(Peer.ExpectLine(protocol::FormatFirstBlockHeader(ID, 3, Bytes.size(), "x", "0")));
        Peer.Reset();
        return Sent ? Key : std::string();
    }
    // The client's "resume upload" question about upload ID of Size bytes; its key.
    std::string ExpectUploadQuestion(int32_t ID, std::size_t Size) {
        const auto Line = Peer.ReadLine();
        const std::vector<std::string> Items = Line ? protocol::SplitItems(*Line) : std::vector<std::string>{};
        EXPECT_TRUE(Items.size() == 6 && Items[0] == std::to_string(ID) && Items[3] == "upload" &&
                    Items[5] == std::to_string(Size))
            << (Line ? *Line : Peer.LastError());
        return Items.size() == 6 ? Items[4] : std::string();
    }
    // Reads lines (and the raw bytes of blocks) until one starts with Prefix.
    ::testing::AssertionResult SkipTo(const std::string& Prefix) {
        for (int Lines = 0; Lines < 10000; ++Lines) {
            const auto Line = Peer.ReadLine();
            if (!Line)
                return ::testing::AssertionFailure() << "no line starting with " << Prefix << ": " << Peer.LastError();
            if (Line->starts_with(Prefix))
                return ::testing::AssertionSuccess();
            const std::vector<std::string> Items = protocol::SplitItems(*Line);
            if (Items.size() >= 2 && Items[1] == "802") {
                const auto Size = Peer.ReadLine();
                if (!Size || !Peer.ReadRaw(static_cast<std::size_t>(std::stoll(*Size))))
                    return ::testing::AssertionFailure() << "a block ended early";
            }
        }
        return ::testing::AssertionFailure() << "too many lines before " << Prefix;
    }
    std::size_t SeenStarting(const std::string& Prefix) const {
        return std::count_if(Log.begin(), Log.end(),
                             [&](const std::string& Entry) { return Entry.starts_with(Prefix); });
    }

    static std::string Payload(std::size_t Size) {
        std::string Bytes(Size, '\0');
        for (std::size_t I = 0; I < Size; ++I)
            Bytes[I] = static_cast<char>(I * 7 + I / 251);
        return Bytes;
    }
    static std::string Sha256Hex(const std::string& Bytes) {
        platform_detail::TSha256Stream Stream;
        Stream.Update(Bytes.data(), Bytes.size());
        const auto Value = Stream.Finish();
        std::string Hex;
        for (uint8_t Byte : Value.value_or(std::vector<uint8_t>{})) {
            static constexpr char Digits[] = "0123456789abcdef";
            Hex += Digits[Byte >> 4];
            Hex += Digits[Byte & 0x0F];
        }
        return Hex;
    }
};

// A cancel the application queues while a kept upload waits for the server's answer to the
// hello ends it: it is not taken up again when the answer comes, and nothing else is reported.
TEST_F(ResumePeerTest, ACancelQueuedBeforeTheHelloIsAnsweredEndsAKeptUpload) {
    Connect();
    ASSERT_NE(ServeResumingLogin(), 0);
    ASSERT_TRUE(PollUntilSeen("connected:1"));
    const std::string Key = StartUpload(-9, Payload(300000));
    Peer.SendLine("-9 700 resume upload " + Key + " 0 -");
    ASSERT_TRUE(Peer.ExpectLine(protocol::FormatFirstBlockHeader(-9, 3, 300000, "x", "0")));
    Peer.Reset(); // the upload is kept for the next connection

    const int32_t Hello = ServeResumingLogin(false);
    ASSERT_NE(Hello, 0);
    auto Cancel = std::make_unique<TMessageTransferCancel>();
    Cancel->ID = -9;
    Client->ActionMessageQueue->Add(std::move(Cancel));
    ASSERT_TRUE(Peer.ExpectLine(protocol::FormatCancel(-9)));
    AnswerHello(Hello);
    // The server is asked to drop what it holds of it, and nothing else is sent of it before
    // the answer to this probe.
    Peer.SendLine("PING");
    EXPECT_TRUE(Peer.ExpectLine("-9 700 resume upload " + Key + " 300000"));
    EXPECT_TRUE(Peer.ExpectLine("-9 700 resume from " + Key + " 0"));
    EXPECT_TRUE(Peer.ExpectLine("PONG"));
    EXPECT_EQ(Client->Stats().UploadsCancelled, 1U);
    EXPECT_EQ(SeenStarting("failed:"), 0U);
    EXPECT_EQ(SeenStarting("resumed:"), 0U);
    Disconnect();
}

// A kept download cancelled under the ID it had before the break ends wherever it stands: asked
// for again, before the server's new offer of it came (the offer is refused and does not reach
// the application as a new one), or resumed under the new ID (both IDs are cancelled at the
// server).
TEST_F(ResumePeerTest, ACancelByItsEarlierIDEndsAKeptDownloadAskedForAgainOrResumed) {
    for (const bool Resumed : {false, true}) {
        SCOPED_TRACE(Resumed ? "resumed" : "asked for again");
        Log.clear();
        Connect();
        ASSERT_NE(ServeResumingLogin(), 0);
        ASSERT_TRUE(PollUntilSeen("connected:1"));
        const std::string Bytes = Payload(300000);
        Peer.SendLine("50 700 resume key dk1");
        Peer.SendLine("50 800 3 300000 0 \"d\" 0");
        ASSERT_TRUE(PollUntilSeen("offer:50"));
        ASSERT_TRUE(Peer.ExpectLine(protocol::FormatAcceptance(50)));
        Peer.SendLine(protocol::FormatFirstBlockHeader(50, 3, 300000, "d", "0"));
        Peer.SendLine("100000");
        Peer.SendRaw(Bytes.substr(0, 100000));
        ASSERT_TRUE(Peer.Flush());
        ASSERT_TRUE(PollUntilSeen("progress"));
        Peer.Reset();

        ASSERT_NE(ServeResumingLogin(), 0);
        const auto Asked = Peer.ReadLine();
        ASSERT_TRUE(Asked);
        const std::vector<std::string> Items = protocol::SplitItems(*Asked);
        ASSERT_EQ(Items.size(), 6U) << *Asked;
        EXPECT_EQ(Items[3] + " " + Items[4], "download dk1");
        // From what the client had written when the break came: the block may not all have
        // reached it by then, though its progress was reported.
        const std::string Offset = Items[5];
        EXPECT_LE(std::stoll(Offset), 100000);
        const auto OfferAgain = [&] {
            Peer.SendLine("77 700 resume key dk1");
            Peer.SendLine("77 800 3 300000 " + Offset + " \"d\" 0");
        };
        if (Resumed) {
            OfferAgain();
            ASSERT_TRUE(Peer.ExpectLine(protocol::FormatAcceptance(77)));
            ASSERT_TRUE(PollUntilSeen("resumed:77:" + Offset));
        }
        auto Cancel = std::make_unique<TMessageTransferCancel>();
        Cancel->ID = 50;
        Client->ActionMessageQueue->Add(std::move(Cancel));
        ASSERT_TRUE(Peer.ExpectLine(protocol::FormatCancel(50)));
        if (!Resumed)
            OfferAgain();
        EXPECT_TRUE(Peer.ExpectLine(protocol::FormatCancel(77)));
        Peer.SendLine("PING");
        EXPECT_TRUE(Peer.ExpectLine("PONG"));
        EXPECT_EQ(Client->Stats().DownloadsCancelled, 1U);
        Disconnect();
        Client->CheckIncomingMessages();
        EXPECT_EQ(SeenStarting("offer:77"), 0U);
        EXPECT_EQ(SeenStarting("resumed:"), Resumed ? 1U : 0U);
        EXPECT_EQ(SeenStarting("failed:"), 0U);
        Peer.Reset();
    }
}

// A keyed download that completed leaves no key behind: a later download under the same ID
// that the server did not key is not kept at a break (it fails as without resume), and the
// next connection asks for nothing.
TEST_F(ResumePeerTest, ACompletedDownloadsKeyIsNotLeftToALaterDownloadUnderItsID) {
    Connect();
    ASSERT_NE(ServeResumingLogin(), 0);
    ASSERT_TRUE(PollUntilSeen("connected:1"));
    const std::string Bytes = Payload(1000);
    Peer.SendLine("50 700 resume key dk1");
    Peer.SendLine("50 800 3 1000 0 \"d\" 0");
    ASSERT_TRUE(PollUntilSeen("offer:50"));
    ASSERT_TRUE(Peer.ExpectLine(protocol::FormatAcceptance(50)));
    Peer.SendLine(protocol::FormatFirstBlockHeader(50, 3, 1000, "d", "0"));
    Peer.SendLine("1000");
    Peer.SendRaw(Bytes);
    ASSERT_TRUE(PollUntilSeen("memory:3"));

    Peer.SendLine("50 800 3 300000 0 \"e\" 0"); // no key line: not to be resumed
    ASSERT_TRUE(PollUntilSeen("offer:50", 2));
    ASSERT_TRUE(Peer.ExpectLine(protocol::FormatAcceptance(50)));
    Peer.SendLine(protocol::FormatFirstBlockHeader(50, 3, 300000, "e", "0"));
    Peer.SendLine("1000");
    Peer.SendRaw(Bytes);
    ASSERT_TRUE(Peer.Flush());
    ASSERT_TRUE(PollUntilSeen("progress"));
    Peer.Reset();
    ASSERT_TRUE(PollUntil([&] { return SeenStarting("failed:50:") == 1; }));

    ASSERT_NE(ServeResumingLogin(), 0);
    Peer.SendLine("PING");
    EXPECT_TRUE(Peer.ExpectLine("PONG")); // no "resume download" before it
    Disconnect();
}

// A server that claims, connection after connection, to hold part of an upload and never holds
// more (with the true digest of those bytes, or with a false one) costs the client a bounded
// number of checks of its data: the resume after the last that made no progress ends the upload
// with one TMessageTransferFailed, and the server is told to drop what it holds.
TEST_F(ResumePeerTest, ResumesThatMakeNoProgressEndTheUploadAfterABoundedNumber) {
    const std::string Bytes = Payload(3 * 1048576);
    const std::string True = "1572864 " + Sha256Hex(Bytes.substr(0, 1572864));
    const std::string False = "1572864 " + std::string(64, 'a');
    struct TCase {
        const char* Name;
        std::vector<std::string> Claims; // one resume's each, over and over
        int FailsAtResume;               // the first true claim counts as progress
    };
    const std::vector<TCase> Cases = {
        {"the true digest", {True}, 5},
        {"a false digest", {False}, 4},
        // Taking back what it held, then claiming it again: each time it starts again from 0
        // counts, and the way back to where it was is no progress.
        {"nothing held, then the true digest", {"0 -", True}, 8},
        {"a false digest, then the true one", {False, True}, 8},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Log.clear();
        const std::string Key = ConnectAndCutUpload(-9, Bytes);
        ASSERT_FALSE(Key.empty());
        int Resume = 1;
        for (; Resume <= 12; ++Resume) {
            ASSERT_NE(ServeResumingLogin(), 0);
            ASSERT_EQ(ExpectUploadQuestion(-9, Bytes.size()), Key);
            Peer.SendLine("-9 700 resume upload " + Key + " " + Case.Claims[(Resume - 1) % Case.Claims.size()]);
            ASSERT_TRUE(SkipTo("-9 700 resume from " + Key + " "));
            const auto Answered = [&] {
                return SeenStarting("failed:-9:") > 0 ||
                       SeenStarting("resumed:-9:") == static_cast<std::size_t>(Resume);
            };
            ASSERT_TRUE(PollUntil(Answered));
            if (SeenStarting("failed:-9:") > 0)
                break;
            Peer.Reset();
        }
        EXPECT_EQ(Resume, Case.FailsAtResume);
        EXPECT_TRUE(Peer.ExpectLine(protocol::FormatCancel(-9)));
        Disconnect();
        Client->CheckIncomingMessages(); // a second report would have come by now
        EXPECT_EQ(Seen("failed:-9:3 resumes without progress found the server holding no more of it"), 1U);
        EXPECT_EQ(SeenStarting("failed:"), 1U);
        EXPECT_EQ(Client->Stats().UploadsFailed, 1U); // counted from the Connect
        Peer.Reset();
    }
}

// An upload that started again from byte 0 because the server held none of it any more (it lost
// it, or the grace period ended) is checked afresh: what was found of its earlier sending counts
// for nothing, so resumes that carry the new sending further are progress, and an honest server
// cut every MiB of it is not taken for one that claims the same bytes again and again.
TEST_F(ResumePeerTest, AnUploadStartedAgainFromZeroCountsItsProgressAfresh) {
    constexpr std::size_t MiB = 1048576;
    const std::string Bytes = Payload(4 * MiB);
    const auto Claim = [&](std::size_t Held) {
        return Held == 0 ? std::string("0 -") : std::to_string(Held) + " " + Sha256Hex(Bytes.substr(0, Held));
    };
    const std::string Key = ConnectAndCutUpload(-9, Bytes);
    ASSERT_FALSE(Key.empty());
    // 3 MiB held; then none; then 1, 2 and 3 MiB of its sending again; then all of it.
    const std::vector<std::size_t> Claims = {3 * MiB, 0, 1 * MiB, 2 * MiB, 3 * MiB, 4 * MiB};
    for (std::size_t Resume = 1; Resume <= Claims.size(); ++Resume) {
        SCOPED_TRACE(Resume);
        ASSERT_NE(ServeResumingLogin(), 0);
        ASSERT_EQ(ExpectUploadQuestion(-9, Bytes.size()), Key);
        Peer.SendLine("-9 700 resume upload " + Key + " " + Claim(Claims[Resume - 1]));
        ASSERT_TRUE(SkipTo("-9 700 resume from " + Key + " "));
        ASSERT_TRUE(PollUntil([&] { return SeenStarting("failed:-9:") > 0 || SeenStarting("resumed:-9:") == Resume; }));
        const auto Last = std::find_if(Log.rbegin(), Log.rend(),
                                       [](const std::string& Line) { return Line.starts_with("resumed:"); });
        ASSERT_NE(Last, Log.rend());
        EXPECT_EQ(*Last, "resumed:-9:" + std::to_string(Claims[Resume - 1])); // from there (0: from the start)
        ASSERT_EQ(SeenStarting("failed:"), 0U);
        if (Resume < Claims.size())
            Peer.Reset();
    }
    Disconnect();
}

// Data in memory whose reads take a while once Slow is set, as from a slow disk.
class TSlowData : public TMemoryStream {
public:
    explicit TSlowData(const std::atomic<bool>& Slow) : FSlow(Slow) {}
    std::size_t Read(void* Buffer, std::size_t Count) override {
        if (FSlow.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return TMemoryStream::Read(Buffer, Count);
    }

private:
    const std::atomic<bool>& FSlow;
};

// Checking a resumed upload's data is what it is doing: a check that a slow disk makes longer
// than the idle interval does not end it as idle.
TEST_F(ResumePeerTest, ASlowCheckOfAResumedUploadIsNotTakenForIdleness) {
    Client->Parameters()->SetTransferDataInvalidInterval(1000);
    Client->Parameters()->SetTransferDataPurgeInterval(50);
    constexpr std::size_t Held = 8 * 1048576; // 8 reads of 200 ms to check
    const std::string Bytes = Payload(Held + 1000);
    std::atomic<bool> Slow{false};
    const std::string Key = ConnectAndCutUpload(-9, Bytes, std::make_unique<TSlowData>(Slow));
    ASSERT_FALSE(Key.empty());
    Slow = true;
    ASSERT_NE(ServeResumingLogin(), 0);
    ASSERT_EQ(ExpectUploadQuestion(-9, Bytes.size()), Key);
    Peer.SendLine("-9 700 resume upload " + Key + " " + std::to_string(Held) + " " + Sha256Hex(Bytes.substr(0, Held)));
    ASSERT_TRUE(PollUntil([&] { return SeenStarting("failed:-9:") > 0 || SeenStarting("resumed:-9:") > 0; }));
    EXPECT_EQ(SeenStarting("resumed:-9:" + std::to_string(Held)), 1U);
    EXPECT_EQ(SeenStarting("failed:"), 0U);
    Slow = false;
    Disconnect();
}

// A kept upload waits for the next connection outside the lists that the idle check goes
// through: however long the reconnect takes (within the server's grace period), the upload is
// taken up as of then, and is not failed as idle for the time it waited.
TEST_F(ResumePeerTest, AKeptUploadIsNotFailedAsIdleForTheTimeTheReconnectTook) {
    Client->Parameters()->SetTransferDataInvalidInterval(2000);
    Client->Parameters()->SetTransferDataPurgeInterval(50);
    const std::string Bytes = Payload(1048576);
    const std::string Key = ConnectAndCutUpload(-9, Bytes);
    ASSERT_FALSE(Key.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // longer than the interval
    ASSERT_NE(ServeResumingLogin(), 0);
    ASSERT_EQ(ExpectUploadQuestion(-9, Bytes.size()), Key);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // idle checks run meanwhile
    Peer.SendLine("-9 700 resume upload " + Key + " 524288 " + Sha256Hex(Bytes.substr(0, 524288)));
    ASSERT_TRUE(SkipTo("-9 700 resume from " + Key + " 524288"));
    ASSERT_TRUE(PollUntil([&] { return SeenStarting("failed:-9:") > 0 || SeenStarting("resumed:-9:") > 0; }));
    EXPECT_EQ(SeenStarting("resumed:-9:524288"), 1U);
    EXPECT_EQ(SeenStarting("failed:"), 0U);
    Disconnect();
}

TEST_F(PeerTest, DestructionWhileConnected) {
    Connect();
    ASSERT_TRUE(ServeLogin());
    ASSERT_TRUE(PollUntilSeen("connected:1"));
    ASSERT_TRUE(ChatReachesPeer("connected"));
    Peer.SendLine("0 111 never polled");
    ASSERT_TRUE(Peer.Flush());
    Client->ActionMessageQueue->Add(std::make_unique<TMessageChat>());
    {
        TWatchdog Watchdog("destruction", std::chrono::milliseconds(WaitMs));
        Client.reset(); // the thread ends first; what is left in the queues is freed with them
    }
    EXPECT_TRUE(Peer.WaitClientClosed());
}

TEST_F(PeerTest, DisconnectDuringASilentLogin) {
    Connect();
    ASSERT_TRUE(Peer.Accept());
    Peer.SendLine("Welcome"); // and then nothing: the client waits for the login prompt
    ASSERT_TRUE(Peer.Flush());
    Disconnect();
    EXPECT_FALSE(Client->Active());
    EXPECT_TRUE(Peer.WaitClientClosed());
}

TEST_F(PeerTest, ConnectErrorLeavesTheComponentActiveUntilDisconnect) {
    Peer.StopListening();
    Client->SetLoggingOn(true);
    Connect();
    ASSERT_TRUE(PollUntil([&] {
        return std::any_of(Log.begin(), Log.end(),
                           [](const std::string& E) { return E.starts_with("log:Error connecting to server: "); });
    }));
    // The thread has ended on its own without a termination message: still Active.
    std::this_thread::sleep_for(20ms);
    Client->CheckIncomingMessages();
    EXPECT_EQ(Seen("terminated"), 0u);
    EXPECT_TRUE(Client->Active());
    Disconnect();
    EXPECT_FALSE(Client->Active());
}

TEST_F(PeerTest, ThreadSideHandlerCannotDisconnectItsOwnComponent) {
    std::mutex RefusalLock;
    std::string Refusal;
    Client->SetOnConnected([&](TObject*, TTCPClient*, TTextEncoding) {
        try {
            Client->Disconnect();
        } catch (const ELinkwellError& Error) {
            std::lock_guard Guard(RefusalLock);
            Refusal = Error.what();
        }
    });
    Connect();
    ASSERT_TRUE(ServeLogin());
    ASSERT_TRUE(PollUntilSeen("connected:1"));
    // The handler runs before the loop starts, so the chat goes out only after it has returned.
    EXPECT_TRUE(ChatReachesPeer("still connected"));
    {
        std::lock_guard Guard(RefusalLock);
        EXPECT_NE(Refusal.find("own connection thread"), std::string::npos) << Refusal;
    }
    EXPECT_TRUE(Client->Active());
}

// The largest size the system lets a socket buffer grow to by itself (the third figure of
// net.ipv4.tcp_wmem or tcp_rmem).
int64_t SystemBufferLimit(const char* Name) {
    std::FILE* File = std::fopen((std::string("/proc/sys/net/ipv4/") + Name).c_str(), "r");
    long long Low = 0, Initial = 0, High = 0;
    const bool Read = File && std::fscanf(File, "%lld %lld %lld", &Low, &Initial, &High) == 3;
    if (File)
        std::fclose(File);
    return Read ? High : 0;
}

class SendBufferTest : public PeerTest, public ::testing::WithParamInterface<bool> {};

// An upload to a peer that stops reading stalls with no more handed to the system than both
// socket buffers can hold, whether the send buffer is the login's or sized by the system; once
// the peer reads again every byte arrives, in order.
TEST_P(SendBufferTest, StalledPeerBoundsWhatAnUploadHandsOverAndResumingDeliversEveryByte) {
    const int64_t Limit = SystemBufferLimit("tcp_wmem") + SystemBufferLimit("tcp_rmem");
    ASSERT_GT(Limit, 0);
    const auto Size = static_cast<std::size_t>(Limit + (16 << 20)); // more than both can hold
    std::string Bytes(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>(I * 7 + I / 65536);

    Client->SetAutoSendBuffer(GetParam());
    ASSERT_TRUE(ConnectAndLogIn());
    Peer.StopReading();
    const uint64_t Before = Client->Stats().BytesOut;
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = -90;
    Upload->FileName = "big.bin";
    Upload->RequireAgreement = raFalse;
    Client->ActionMessageQueue->Add(std::move(Upload));

    // Stalled: nothing more handed over for half a second (the bound holds at any moment).
    uint64_t Last = 0;
    auto Quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(PollUntil([&] {
        const uint64_t Out = Client->Stats().BytesOut - Before;
        EXPECT_LE(static_cast<int64_t>(Out), Limit + TTCPClientParams::DefaultDataTransferPacketSize + 4096);
        if (Out != Last) {
            Last = Out;
            Quiet = std::chrono::steady_clock::now();
        }
        return Out > 0 && std::chrono::steady_clock::now() - Quiet > 500ms;
    }));
    EXPECT_EQ(Client->Stats().UploadsCompleted, 0u);
    RecordProperty("stalled_after_bytes", std::to_string(Last));

    // The blocks as they come: header line, size line, bytes. Taken in bulk from the peer and
    // parsed here, so that tens of megabytes pass quickly under the sanitizers too.
    Peer.ResumeReading();
    std::string Received, Wire;
    Received.reserve(Size);
    std::size_t At = 0;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Received.size() < Size && std::chrono::steady_clock::now() < Deadline) {
        std::string More = Peer.TakeReceived();
        if (More.empty()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        Wire += More;
        for (;;) {
            const std::size_t HeaderEnd = Wire.find('\n', At);
            const std::size_t SizeEnd = HeaderEnd == std::string::npos ? HeaderEnd : Wire.find('\n', HeaderEnd + 1);
            if (SizeEnd == std::string::npos)
                break;
            ASSERT_EQ(Wire.compare(At, 4, "-90 "), 0) << Wire.substr(At, 40);
            const int64_t Block = protocol::ParseSizeLine(
                protocol::Strip(std::string_view(Wire).substr(HeaderEnd + 1, SizeEnd - HeaderEnd - 1)));
            ASSERT_GT(Block, 0);
            if (Wire.size() - (SizeEnd + 1) < static_cast<std::size_t>(Block))
                break;
            Received.append(Wire, SizeEnd + 1, static_cast<std::size_t>(Block));
            At = SizeEnd + 1 + static_cast<std::size_t>(Block);
        }
        Wire.erase(0, At);
        At = 0;
    }
    ASSERT_EQ(Received.size(), Size);
    EXPECT_TRUE(Received == Bytes) << "the upload arrived changed";
    EXPECT_TRUE(PollUntil([&] { return Client->Stats().UploadsCompleted == 1; }));
}

INSTANTIATE_TEST_SUITE_P(PeerTest, SendBufferTest, ::testing::Bool(),
                         [](const auto& Info) { return std::string(Info.param ? "SizedBySystem" : "SetAtLogin"); });

TEST(LinkwellClientTLS, SSLCAFileReachesTheConnection) {
    test::TPeerOptions Options;
    Options.TLS = test::TPeerTLS::On;
    TScriptedPeer Peer(Options);
    for (const bool WithCA : {false, true}) {
        SCOPED_TRACE(WithCA ? "with the test CA" : "without it");
        TLinkwellClient Client;
        Client.SetHost(Peer.Host());
        Client.SetPort(Peer.Port());
        Client.SetSSLTLSUse(true);
        Client.SetLoggingOn(true);
        if (WithCA)
            Client.SetSSLCAFile(test::TestCerts().CAFile);
        std::vector<std::string> Lines;
        Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            if (auto* Line = dynamic_cast<TMessageLog*>(Message.get()))
                Lines.push_back(Line->Text);
        });
        Client.Connect();
        if (WithCA) {
            ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
            Peer.SendLine("Welcome over TLS");
        } else {
            Peer.Accept(2000); // the handshake fails on the client's side
        }
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        const std::string Expected = WithCA ? "Connected to server: Welcome over TLS" : "Error connecting to server: ";
        while (
            std::none_of(Lines.begin(), Lines.end(), [&](const std::string& L) { return L.starts_with(Expected); }) &&
            std::chrono::steady_clock::now() < Deadline) {
            Client.CheckIncomingMessages();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(
            std::any_of(Lines.begin(), Lines.end(), [&](const std::string& L) { return L.starts_with(Expected); }))
            << "expected a log line starting " << Expected;
        TWatchdog Watchdog("Disconnect", std::chrono::milliseconds(WaitMs));
        Client.Disconnect();
    }
}

} // namespace
} // namespace linkwell
