// The client component without a server: its state after construction, and the poll fed by
// messages placed directly in the incoming queue (plus connections to a refused port, where a
// thread object must exist).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "linkwell/component/Linkwell.h"
#include "linkwell/platform/Errors.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"

namespace linkwell {
namespace {

TEST(LinkwellClient, StateAfterConstruction) {
    TLinkwellClient Client;
    EXPECT_EQ(Client.Host(), "127.0.0.1");
    EXPECT_EQ(Client.Port(), 2013u);
    EXPECT_EQ(Client.LoginName(), "zelvar");
    EXPECT_EQ(Client.PassWord(), "");
    EXPECT_EQ(Client.UserName(), "zelvar");
    EXPECT_FALSE(Client.Active());
    EXPECT_FALSE(Client.LoggingOn());
    EXPECT_FALSE(Client.SSLTLSUse());
    EXPECT_EQ(Client.SSLCAFile(), "");
    EXPECT_EQ(Client.LoginHashingMode(), hmMD5);
    EXPECT_FALSE(Client.OnReceiveMessage());
    EXPECT_FALSE(Client.OnReceive());
    EXPECT_FALSE(Client.OnConnected());
    EXPECT_FALSE(Client.OnDisconnected());
    EXPECT_FALSE(Client.OnCustomSend());
    EXPECT_FALSE(Client.OnClientConnected());
    EXPECT_FALSE(Client.OnClientDisconnected());
    ASSERT_NE(Client.Parameters(), nullptr);
    EXPECT_EQ(Client.Parameters()->DataTransferPacketSize(), TTCPClientParams::DefaultDataTransferPacketSize);
    EXPECT_EQ(Client.Parameters()->TransferDataInvalidInterval(), TTCPClientParams::DefaultTransferDataInvalidInterval);
    EXPECT_EQ(Client.Parameters()->TransferDataPurgeInterval(), TTCPClientParams::DefaultTransferDataPurgeInterval);
    EXPECT_EQ(Client.TCPClientThread, nullptr);
    ASSERT_NE(Client.ActionMessageQueue, nullptr);
    ASSERT_NE(Client.IncomingMessageQueue, nullptr);
    EXPECT_EQ(Client.ActionMessageQueue->Count(), 0);
    EXPECT_EQ(Client.IncomingMessageQueue->Count(), 0);
    ASSERT_NE(Client.ClientList, nullptr);
    EXPECT_EQ(Client.ClientList->Count(), 0);
    EXPECT_EQ(Client.ClientList->Parent, &Client);
    EXPECT_EQ(Client.User, nullptr);

    // Disconnect without a thread does nothing.
    Client.Disconnect();
    EXPECT_FALSE(Client.Active());
}

// Messages that count their own destruction.
template <class TBase> class TCounted : public TBase {
public:
    explicit TCounted(int& Freed) : FFreed(Freed) {}
    ~TCounted() override { ++FFreed; }

private:
    int& FFreed;
};

const std::string GuidA = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
const std::string GuidB = "{00000001-0002-0003-0405-060708090A0B}";
std::string DocumentLine(const std::string& Guid, const std::string& Login) {
    return Guid + ",LOGINNAME=" + Login + ",USERNAME=" + Login + ",IPADDRESS=127.0.0.1";
}

// A component whose handlers write down what they see, in one log, in order:
// "chat:<text>", "terminated", "memory:<type>", "file:<type>", "connected:<0|1>", "join:<login>",
// "leave:<login>". OnEach (optional) runs after a result is written down.
class PollTest : public ::testing::Test {
protected:
    PollTest() {
        Client.SetOnReceiveMessage([this](TObject* Sender, std::unique_ptr<TTCPServerMessage> Message) {
            EXPECT_EQ(Sender, &Client);
            ASSERT_NE(Message, nullptr);
            Log.push_back(Describe(*Message));
            if (OnEach)
                OnEach(*Message);
        });
        Client.SetOnClientConnected([this](TObject*, TClient* C) { Log.push_back("join:" + C->LoginName); });
        Client.SetOnClientDisconnected([this](TObject*, TClient* C) { Log.push_back("leave:" + C->LoginName); });
        Refused.StopListening();
    }

    static std::string Describe(const TTCPServerMessage& Message) {
        if (const auto* Chat = dynamic_cast<const TMessageChat*>(&Message))
            return "chat:" + Chat->Text;
        if (dynamic_cast<const TMessageTerminated*>(&Message) != nullptr)
            return "terminated";
        if (const auto* File = dynamic_cast<const TMessageBinaryFile*>(&Message))
            return "file:" + std::to_string(File->DataType);
        if (const auto* Memory = dynamic_cast<const TMessageBinaryMemory*>(&Message))
            return "memory:" + std::to_string(Memory->DataType);
        if (const auto* Connected = dynamic_cast<const TMessageConnected*>(&Message))
            return std::string("connected:") + (Connected->Connected ? "1" : "0");
        if (const auto* LogLine = dynamic_cast<const TMessageLog*>(&Message))
            return "log:" + LogLine->Text;
        return "other";
    }

    // Everything logged except what a live connection thread may add on its own (log lines and
    // connection state), so that tests with a thread object see only what they placed.
    std::vector<std::string> Placed() const {
        std::vector<std::string> Result;
        for (const std::string& Entry : Log)
            if (!Entry.starts_with("log:") && !Entry.starts_with("connected:"))
                Result.push_back(Entry);
        return Result;
    }

    void Post(std::unique_ptr<TObject> Message) { Client.IncomingMessageQueue->Add(std::move(Message)); }
    void PostChat(const std::string& Text) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = Text;
        Post(std::move(Chat));
    }
    void PostTerminated(const void* Owner) {
        auto Terminated = std::make_unique<TMessageTerminated>();
        Terminated->Terminated = true;
        Terminated->OwnerThread = Owner;
        Post(std::move(Terminated));
    }
    // Makes Message what the connection thread hands over for a client-list document the server
    // pushed: unannounced, of the list's data type, all of its announced bytes received.
    static void MakeServerDocument(TMessageBinaryMemory& Message) {
        Message.DataType = TLinkwellClient::ClientListDataType;
        Message.Unannounced = true;
        Message.TotalSize = Message.Data->Size();
    }
    static void WriteDocument(TMessageBinaryMemory& Message, const std::string& Text) {
        Message.Data->Write(Text.data(), Text.size());
        MakeServerDocument(Message);
    }

    // A port on loopback that refuses connections: the thread's connect fails at once, and it
    // then ends without posting anything while logging is off.
    void ConnectToRefusedPort() {
        Client.SetHost(Refused.Host());
        Client.SetPort(Refused.Port());
        Client.Connect();
    }

    TLinkwellClient Client;
    std::vector<std::string> Log;
    std::function<void(TTCPServerMessage&)> OnEach;
    test::TScriptedPeer Refused;
};

using Strings = std::vector<std::string>;

TEST_F(PollTest, EmptyQueueReturnsAtOnce) {
    Client.CheckIncomingMessages();
    EXPECT_TRUE(Log.empty());
}

TEST_F(PollTest, OneCallHandsOnEveryWaitingMessageInOrder) {
    PostChat("1");
    PostChat("2");
    PostChat("3");
    Client.CheckIncomingMessages();
    EXPECT_EQ(Log, (Strings{"chat:1", "chat:2", "chat:3"}));
    EXPECT_EQ(Client.IncomingMessageQueue->Count(), 0);
}

TEST_F(PollTest, ArrivalsDuringThePollFollowTheCountReadBeforeEachPop) {
    // Count 2 before the first pop: a message added while it is handled is taken in this call.
    PostChat("a");
    PostChat("b");
    OnEach = [this](TTCPServerMessage&) {
        if (Log.size() == 1)
            PostChat("x");
    };
    Client.CheckIncomingMessages();
    EXPECT_EQ(Log, (Strings{"chat:a", "chat:b", "chat:x"}));

    // Count 1 before the pop: a message added meanwhile waits for the next call.
    Log.clear();
    PostChat("c");
    OnEach = [this](TTCPServerMessage&) {
        if (Log.size() == 1)
            PostChat("y");
    };
    Client.CheckIncomingMessages();
    EXPECT_EQ(Log, (Strings{"chat:c"}));
    EXPECT_EQ(Client.IncomingMessageQueue->Count(), 1);
    Client.CheckIncomingMessages();
    EXPECT_EQ(Log, (Strings{"chat:c", "chat:y"}));
}

TEST_F(PollTest, ClientListDocumentsAreConsumedOtherBinariesHandedOn) {
    test::TTempDir Dir;
    int Freed = 0;
    PostChat("before");
    auto Document = std::make_unique<TCounted<TMessageBinaryMemory>>(Freed);
    WriteDocument(*Document, DocumentLine(GuidA, "A") + "\r\n" + DocumentLine(GuidB, "B") + "\r\n");
    Post(std::move(Document));
    auto OtherType = std::make_unique<TMessageBinaryMemory>();
    OtherType->DataType = 5;
    Post(std::move(OtherType));
    auto File = std::make_unique<TMessageBinaryFile>(Dir.File("list.txt"), false);
    File->DataType = TLinkwellClient::ClientListDataType;
    Post(std::move(File));
    // A document saved the way a string list saves itself (Windows-1252, CR LF after each line).
    auto Saved = std::make_unique<TMessageBinaryMemory>(TStrings{DocumentLine(GuidB, "B")});
    MakeServerDocument(*Saved);
    Post(std::move(Saved));
    PostChat("after");

    Client.CheckIncomingMessages();
    EXPECT_EQ(Log, (Strings{"chat:before", "join:A", "join:B", "memory:5", "file:1000", "leave:A", "chat:after"}));
    EXPECT_EQ(Freed, 1);
    ASSERT_EQ(Client.ClientList->Count(), 1);
    EXPECT_EQ(Client.ClientList->Clients().front()->LoginName, "B");
}

// Only a document of the list's type that the server pushed unannounced, and that arrived whole,
// is the client list. Each case starts from a list holding A and feeds one binary of data type
// 1000 whose bytes name only B; Log shows whether it was applied (A leaves, B joins), handed on
// to the application, or dropped without a trace.
TEST_F(PollTest, OnlyAWholeUnannouncedDocumentUpdatesTheList) {
    const std::string OnlyB = DocumentLine(GuidB, "B") + "\r\n";
    struct TCase {
        const char* Name;
        std::function<void(TMessageBinaryMemory&)> Shape; // applied after the bytes are written
        Strings Log;
        const char* ListAfter; // login names, in order
    };
    const std::vector<TCase> Cases = {
        {"pushed by the server, whole",
         [](TMessageBinaryMemory& M) { MakeServerDocument(M); },
         {"join:B", "leave:A"},
         "B"},
        // Another client's upload reaches us as an offer, which the application accepted.
        {"an accepted offer",
         [](TMessageBinaryMemory& M) {
             M.DataType = TLinkwellClient::ClientListDataType;
             M.TotalSize = M.Data->Size();
         },
         {"memory:1000"},
         "A"},
        // The application's own upload, handed back when the server cancelled it.
        {"our own upload handed back",
         [](TMessageBinaryMemory& M) {
             M.DataType = TLinkwellClient::ClientListDataType;
             M.TotalSize = M.Data->Size();
             M.RequestSent = true;
             M.TransferType = ttSynchronous;
         },
         {"memory:1000"},
         "A"},
        // Documents the server cancelled part way: the thread hands back what came so far.
        {"cut at a line end",
         [](TMessageBinaryMemory& M) {
             MakeServerDocument(M);
             M.TotalSize += 40;
         },
         {},
         "A"},
        {"cut inside a line",
         [](TMessageBinaryMemory& M) {
             MakeServerDocument(M);
             M.Memory().SetSize(M.TotalSize - 20);
         },
         {},
         "A"},
        {"cancelled before any byte",
         [](TMessageBinaryMemory& M) {
             MakeServerDocument(M);
             M.Memory().SetSize(0);
         },
         {},
         "A"},
        {"more bytes than announced",
         [](TMessageBinaryMemory& M) {
             MakeServerDocument(M);
             M.TotalSize -= 1;
         },
         {},
         "A"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Client.ClientList->Clear();
        Client.ClientList->AssignUpdate({DocumentLine(GuidA, "A")});
        Log.clear();
        int Freed = 0;
        auto Document = std::make_unique<TCounted<TMessageBinaryMemory>>(Freed);
        Document->Data->Write(OnlyB.data(), OnlyB.size());
        Case.Shape(*Document);
        Post(std::move(Document));
        PostChat("next");

        Client.CheckIncomingMessages();
        Strings Want = Case.Log;
        Want.push_back("chat:next");
        EXPECT_EQ(Log, Want);
        EXPECT_EQ(Freed, 1);
        std::string Names;
        for (const auto& Known : Client.ClientList->Clients())
            Names += Known->LoginName;
        EXPECT_EQ(Names, Case.ListAfter);
    }
}

TEST_F(PollTest, WithoutAHandlerMessagesAreFreedAndDocumentsStillApplied) {
    Client.SetOnReceiveMessage(nullptr);
    int Freed = 0;
    Post(std::make_unique<TCounted<TMessageChat>>(Freed));
    auto Document = std::make_unique<TCounted<TMessageBinaryMemory>>(Freed);
    WriteDocument(*Document, DocumentLine(GuidA, "A"));
    Post(std::move(Document));
    Post(std::make_unique<TCounted<TMessageTerminated>>(Freed));
    Client.CheckIncomingMessages();
    EXPECT_EQ(Freed, 3);
    EXPECT_EQ(Log, (Strings{"join:A"}));
    EXPECT_EQ(Client.IncomingMessageQueue->Count(), 0);
}

TEST_F(PollTest, ObjectsThatAreNoResultMessagesAreFreedNotHandedOn) {
    int Freed = 0;
    Post(std::make_unique<TCounted<TObject>>(Freed));
    Post(nullptr);
    PostChat("last");
    Client.CheckIncomingMessages();
    EXPECT_EQ(Log, (Strings{"chat:last"}));
    EXPECT_EQ(Freed, 1);
}

TEST_F(PollTest, PollReenteredFromTheHandlerTakesOverTheRest) {
    for (const char* Text : {"1", "2", "3", "4"})
        PostChat(Text);
    int Depth = 0;
    OnEach = [&](TTCPServerMessage&) {
        // Like a window that lets pending events run, one of which is the poll's timer.
        if (Depth < 2) {
            ++Depth;
            Client.CheckIncomingMessages();
            --Depth;
        }
    };
    Client.CheckIncomingMessages(); // an empty-queue pop would raise EListError here
    EXPECT_EQ(Log, (Strings{"chat:1", "chat:2", "chat:3", "chat:4"}));
    EXPECT_EQ(Client.IncomingMessageQueue->Count(), 0);
}

TEST_F(PollTest, HandlerErrorLeavesThePollAndLaterMessagesWait) {
    int Freed = 0;
    auto Boom = std::make_unique<TCounted<TMessageChat>>(Freed);
    Boom->Text = "boom";
    Post(std::move(Boom));
    PostChat("next");
    OnEach = [](TTCPServerMessage& Message) {
        if (static_cast<TMessageChat&>(Message).Text == "boom")
            throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(Client.CheckIncomingMessages(), std::runtime_error);
    EXPECT_EQ(Freed, 1); // the handler owned it
    EXPECT_EQ(Client.IncomingMessageQueue->Count(), 1);
    Client.CheckIncomingMessages();
    EXPECT_EQ(Log, (Strings{"chat:boom", "chat:next"}));
}

TEST_F(PollTest, ClientListErrorFreesTheDocumentAndReachesTheCaller) {
    int Freed = 0;
    auto Document = std::make_unique<TCounted<TMessageBinaryMemory>>(Freed);
    WriteDocument(*Document, DocumentLine(GuidA, "A") + "\r\n{not a GUID}\r\n" + DocumentLine(GuidB, "B"));
    Post(std::move(Document));
    PostChat("next");
    try {
        Client.CheckIncomingMessages();
        FAIL() << "no conversion error";
    } catch (const EConvertError& Error) {
        EXPECT_NE(std::string(Error.what()).find("{not a GUID}"), std::string::npos) << Error.what();
    }
    EXPECT_EQ(Freed, 1);
    EXPECT_EQ(Log, (Strings{"join:A"}));
    EXPECT_EQ(Client.IncomingMessageQueue->Count(), 1);
}

TEST_F(PollTest, TerminationOfTheCurrentThreadDisconnectsAndIsHandedOn) {
    ConnectToRefusedPort();
    ASSERT_TRUE(Client.Active());
    PostTerminated(Client.TCPClientThread.get());
    Client.CheckIncomingMessages();
    EXPECT_FALSE(Client.Active());
    EXPECT_EQ(Placed(), (Strings{"terminated"}));

    // Without a handler it is freed all the same, after the Disconnect.
    Client.SetOnReceiveMessage(nullptr);
    ConnectToRefusedPort();
    int Freed = 0;
    auto Terminated = std::make_unique<TCounted<TMessageTerminated>>(Freed);
    Terminated->OwnerThread = Client.TCPClientThread.get();
    Post(std::move(Terminated));
    Client.CheckIncomingMessages();
    EXPECT_FALSE(Client.Active());
    EXPECT_EQ(Freed, 1);
}

TEST_F(PollTest, StaleTerminationDoesNotEndTheNextConnection) {
    // Several rounds: a replaced thread's object is freed and the next one is often allocated at
    // the same address, which must not make the old termination look like the new one's.
    for (int Round = 0; Round < 5; ++Round) {
        SCOPED_TRACE(Round);
        Log.clear();
        ConnectToRefusedPort();
        PostTerminated(Client.TCPClientThread.get()); // as if the thread had posted it
        ConnectToRefusedPort();                       // replaces the thread before any poll
        ASSERT_TRUE(Client.Active());
        Client.CheckIncomingMessages();
        EXPECT_TRUE(Client.Active()) << "the stale termination ended the new thread";
        EXPECT_EQ(Placed(), (Strings{"terminated"})) << "a stale termination is still handed on";

        // One without an owner (not posted by any thread) ends nothing either.
        PostTerminated(nullptr);
        Client.CheckIncomingMessages();
        EXPECT_TRUE(Client.Active());

        PostTerminated(Client.TCPClientThread.get());
        Client.CheckIncomingMessages();
        EXPECT_FALSE(Client.Active());
    }
}

TEST_F(PollTest, DisconnectKeepsQueuesAndListAndCanBeRepeated) {
    ConnectToRefusedPort();
    Client.ClientList->AssignUpdate({DocumentLine(GuidA, "A")});
    PostChat("waiting");
    Client.ActionMessageQueue->Add(std::make_unique<TMessageChat>());
    Client.Disconnect();
    EXPECT_FALSE(Client.Active());
    EXPECT_EQ(Client.TCPClientThread, nullptr);
    Client.Disconnect();
    EXPECT_FALSE(Client.Active());
    EXPECT_EQ(Client.ClientList->Count(), 1);
    EXPECT_EQ(Client.ActionMessageQueue->Count(), 1);
    Client.CheckIncomingMessages();
    EXPECT_EQ(Placed(), (Strings{"join:A", "chat:waiting"}));
}

TEST(LinkwellClient, DestructionFreesQueuedMessagesListAndUser) {
    int Freed = 0;
    {
        TLinkwellClient Client;
        Client.ActionMessageQueue->Add(std::make_unique<TCounted<TMessageChat>>(Freed));
        Client.IncomingMessageQueue->Add(std::make_unique<TCounted<TMessageChat>>(Freed));
        Client.ClientList->AssignUpdate({DocumentLine(GuidA, "A")});
        Client.ClientList->Clients().front()->Data = std::make_unique<TCounted<TObject>>(Freed);
        Client.User = std::make_unique<TCounted<TObject>>(Freed);
        Client.SetOnClientDisconnected([](TObject*, TClient*) { ADD_FAILURE() << "no leave event on destruction"; });
    }
    EXPECT_EQ(Freed, 4);
}

} // namespace
} // namespace linkwell
