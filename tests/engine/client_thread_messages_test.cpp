// Chat, commands, custom actions and the inbound lines that are not transfers: the exact lines on
// the wire and the exact messages posted.

#include <mutex>
#include <set>

#include "ClientThreadFixture.h"

namespace linkwell::test {
namespace {

std::unique_ptr<TMessageChat> Chat(const std::string& Text) {
    auto Message = std::make_unique<TMessageChat>();
    Message->Text = Text;
    Message->UserName = "not sent";
    return Message;
}

std::unique_ptr<TMessageCommand> Command(int32_t ID, const std::string& Name, const std::string& Arguments) {
    auto Message = std::make_unique<TMessageCommand>();
    Message->ID = ID;
    Message->Command = Name;
    Message->Arguments = Arguments;
    return Message;
}

TEST_F(ClientThreadTest, ChatLinesAndTheEmptyChat) {
    StartAndLogIn();
    Queue(Chat(""));
    Queue(Chat("say \"111\" and 111"));
    Queue(Chat("two\nlines"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 say \"111\" and 111"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 two lines")); // a line break cannot forge a second line
    EndByOwner();
    EXPECT_EQ(Peer->TakeReceived(), "");
}

TEST_F(ClientThreadTest, CommandsWithGeneratedAndGivenIDs) {
    StartAndLogIn();
    Queue(Command(0, "list", "all users"));
    Queue(Command(0, "list", ""));
    Queue(Command(7, "kick", "bob"));
    Queue(Command(7, "kick", "bob")); // a given ID is sent unchanged, even twice
    Queue(Command(5, "", "never sent"));
    Queue(Chat("end"));

    std::vector<int32_t> Generated;
    for (const char* Tail : {" 700 list all users", " 700 list "}) {
        auto Line = Peer->ReadLine();
        ASSERT_TRUE(Line);
        const auto Space = Line->find(' ');
        ASSERT_NE(Space, std::string::npos);
        EXPECT_EQ(Line->substr(Space), Tail);
        const int32_t ID = protocol::ReadInt32(Line->substr(0, Space), 0);
        EXPECT_LT(ID, 0) << *Line;
        Generated.push_back(ID);
    }
    EXPECT_NE(Generated[0], Generated[1]);
    EXPECT_TRUE(Peer->ExpectLine("7 700 kick bob"));
    EXPECT_TRUE(Peer->ExpectLine("7 700 kick bob"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 end"));
    {
        // Sent commands stay in the command list, in order.
        std::lock_guard Guard(*Thread->CommandList);
        ASSERT_EQ(Thread->CommandList->Count(), 4);
        EXPECT_EQ(Thread->CommandList->Items(0)->ID, Generated[0]);
        EXPECT_EQ(Thread->CommandList->Items(1)->ID, Generated[1]);
        EXPECT_EQ(Thread->CommandList->Items(2)->ID, 7);
    }
    EndByOwner();
}

// Many generated command IDs: all negative, none 0, no two alike.
TEST_F(ClientThreadTest, GeneratedCommandIDsAreNegativeAndUnique) {
    StartAndLogIn();
    constexpr int Count = 500;
    for (int I = 0; I < Count; ++I)
        Queue(Command(0, "c", ""));
    for (int I = 0; I < Count; ++I)
        ASSERT_TRUE(Peer->ReadLine());
    // The last command enters the list just after its line went out.
    Queue(std::make_unique<TMessageChat>());
    ASSERT_TRUE(WaitActionsTaken());
    {
        std::lock_guard Guard(*Thread->CommandList);
        ASSERT_EQ(Thread->CommandList->Count(), Count);
        std::set<int32_t> IDs;
        for (int32_t I = 0; I < Count; ++I) {
            const int32_t ID = Thread->CommandList->Items(I)->ID;
            EXPECT_LT(ID, 0);
            IDs.insert(ID);
        }
        EXPECT_EQ(IDs.size(), static_cast<std::size_t>(Count));
    }
    EndByOwner();
}

// A long connection that sends many commands (answered or not) keeps only the latest of them in
// the command list: it never grows with every command the connection ever sent.
TEST_F(ClientThreadTest, CommandListKeepsOnlyTheLatestCommands) {
    StartAndLogIn();
    constexpr int32_t Latest = static_cast<int32_t>(TTCPClientThread::MaxAwaitedCommands);
    constexpr int32_t Count = Latest + 300;
    for (int32_t I = 1; I <= Count; ++I)
        Queue(Command(I, "c", std::to_string(I)));
    for (int32_t I = 1; I <= Count; ++I) {
        ASSERT_TRUE(Peer->ExpectLine(std::to_string(I) + " 700 c " + std::to_string(I)));
        if (I % 2 == 0)
            Peer->SendLine(std::to_string(I) + " 700 c done"); // every other command answered
    }
    Queue(std::make_unique<TMessageChat>());
    ASSERT_TRUE(WaitActionsTaken());
    Queue(Chat("end")); // taken after the last command entered the list
    ASSERT_TRUE(Peer->ExpectLine("0 111 end"));
    Peer->SendLine("0 111 mark");
    EXPECT_EQ(Collect("chat: mark").size(), static_cast<std::size_t>(Count / 2 + 1));
    {
        std::lock_guard Guard(*Thread->CommandList);
        ASSERT_EQ(Thread->CommandList->Count(), Latest);
        EXPECT_EQ(Thread->CommandList->Items(0)->ID, Count - Latest + 1);
        EXPECT_EQ(Thread->CommandList->Items(Latest - 1)->ID, Count);
    }
    EndByOwner();
}

struct TCustomAction : TObject {
    bool* Freed = nullptr;
    ~TCustomAction() override {
        if (Freed)
            *Freed = true;
    }
};

TEST_F(ClientThreadTest, CustomActionsGoToOnCustomSend) {
    bool Freed = false; // outlives Received, whose destructor sets it
    std::unique_ptr<TObject> Received;
    Parameters.OnCustomSend = [&](TObject*, TTCPClient* Client, TTextEncoding, std::unique_ptr<TObject> Object) {
        Client->WriteLn("custom line");
        Received = std::move(Object); // the handler owns it
    };
    StartAndLogIn();
    auto Action = std::make_unique<TCustomAction>();
    Action->Freed = &Freed;
    TObject* Sent = Action.get();
    Queue(std::move(Action));
    EXPECT_TRUE(Peer->ExpectLine("custom line"));
    EndByOwner();
    EXPECT_EQ(Received.get(), Sent);
    EXPECT_FALSE(Freed);
}

TEST_F(ClientThreadTest, CustomActionsWithoutHandlerAreFreed) {
    StartAndLogIn();
    bool Freed = false;
    auto Action = std::make_unique<TCustomAction>();
    Action->Freed = &Freed;
    Queue(std::move(Action));
    Queue(Chat("next"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 next"));
    EXPECT_TRUE(Freed);
    EndByOwner();
}

TEST_F(ClientThreadTest, OnCustomSendErrorEndsTheConnection) {
    Parameters.OnCustomSend = [](TObject*, TTCPClient*, TTextEncoding, std::unique_ptr<TObject>) {
        throw EConvertError("custom send broke");
    };
    StartAndLogIn();
    Queue(std::make_unique<TCustomAction>());
    std::vector<std::string> Want = {"log: custom send broke"};
    for (const auto& Text : OwnerEnd())
        Want.push_back(Text);
    EXPECT_EQ(Collect(Want.back()), Want);
}

// Inbound lines that post one message, or none, and keep the connection.
struct InboundCase {
    const char* Line;
    std::vector<std::string> Messages;
};

class InboundTable : public ClientThreadTest, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(InboundTable, PostsExactly) {
    StartAndLogIn();
    Peer->SendLine(GetParam().Line);
    Peer->SendLine("0 111 marker"); // every line is handled in order; this one closes the case
    std::vector<std::string> Want = GetParam().Messages;
    Want.push_back("chat: marker");
    EXPECT_EQ(Collect("chat: marker"), Want);
    if (auto* Command = KeptAs<TMessageCommand>(0)) {
        EXPECT_EQ(Command->Client, nullptr);
    }
    EndByOwner();
}

INSTANTIATE_TEST_SUITE_P(
    ClientThread, InboundTable,
    ::testing::Values(InboundCase{"0 111 hello world", {"chat: hello world"}}, InboundCase{"0 111", {"chat: "}},
                      InboundCase{"  42 111  padded \t", {"chat:  padded"}},
                      InboundCase{"12 700 list all users", {"command: 12 list [all users]"}},
                      InboundCase{"x 700 ping", {"command: 0 ping []"}},
                      InboundCase{"7 800 2 5000 0 \"my file.bin\" resume here",
                                  {"offer: 7 2 5000 0 [my file.bin] [resume here]"}},
                      InboundCase{"7 800 2 5000 \"my file.bin\" 0", {"offer: 7 2 5000 0 [my file.bin] [0]"}},
                      InboundCase{"7 800 2 3000000000 12 \"f\" a", {"offer: 7 2 0 12 [f] [a]"}},
                      InboundCase{"7 800 2 5000", {"log: Exception: List index out of bounds (4)"}},
                      InboundCase{"5 700", {"log: Exception: List index out of bounds (2)"}},
                      InboundCase{"5 200", {"log: Exception: List index out of bounds (2)"}},
                      InboundCase{"5 999 unknown", {}}, InboundCase{"5 200 802", {}},
                      InboundCase{"PING 1", {}},     // two items and an unknown code
                      InboundCase{"-1 200 801", {}}, // an acceptance for nothing
                      InboundCase{"-1 809", {}}      // a cancel for nothing
                      ));

TEST_F(ClientThreadTest, PingIsAnsweredInAnyCase) {
    StartAndLogIn();
    Peer->SendLine("PING");
    EXPECT_TRUE(Peer->ExpectLine("PONG"));
    Peer->SendLine("  pInG \t");
    EXPECT_TRUE(Peer->ExpectLine("PONG"));
    EndByOwner();
}

// The hook sees every line first, stripped; a line it takes over is not handled, PING included.
TEST_F(ClientThreadTest, HookTakesLinesOver) {
    std::vector<std::string> Seen;
    std::mutex SeenLock;
    Parameters.OnCommandReceive = [&](TObject*, TTCPClient* Client, const std::string& Line, TTextEncoding,
                                      bool& Handled) {
        {
            std::lock_guard Guard(SeenLock);
            Seen.push_back(Line);
        }
        if (Line == "PING" || Line == "0 111 taken") {
            Handled = true;
            if (Line == "0 111 taken")
                Client->WriteLn("hook answer");
        }
    };
    StartAndLogIn();
    Peer->SendLine(" PING ");
    Peer->SendLine("0 111 taken");
    Peer->SendLine("0 111 passed");
    EXPECT_EQ(Collect("chat: passed"), std::vector<std::string>{"chat: passed"});
    EXPECT_TRUE(Peer->ExpectLine("hook answer")); // and no PONG before it
    {
        std::lock_guard Guard(SeenLock);
        EXPECT_EQ(Seen, (std::vector<std::string>{"PING", "0 111 taken", "0 111 passed"}));
    }
    EndByOwner();
}

TEST_F(ClientThreadTest, HookErrorIsLoggedAndTheLineDropped) {
    Parameters.OnCommandReceive = [](TObject*, TTCPClient*, const std::string& Line, TTextEncoding, bool&) {
        if (Line == "0 111 bad")
            throw EConvertError("hook broke");
    };
    StartAndLogIn();
    Peer->SendLine("0 111 bad");
    Peer->SendLine("0 111 good");
    EXPECT_EQ(Collect("chat: good"), (std::vector<std::string>{"log: Exception: hook broke", "chat: good"}));
    EndByOwner();
}

// A line of fewer than two items (PONG, a lone word, only blanks) drops the connection; the
// disconnection is then reported twice.
TEST_F(ClientThreadTest, LineOfFewerThanTwoItemsDisconnects) {
    for (const char* Line : {"PONG", "hello", " \t "}) {
        SCOPED_TRACE(Line);
        Peer.emplace();
        Parameters.Host = Peer->Host();
        Parameters.Port = Peer->Port();
        Kept.clear();
        StartAndLogIn();
        Peer->SendLine(Line);
        const std::vector<std::string> Want = {"connected: false", "log: Disconnected from server.",
                                               "connected: false", "log: Disconnected from server.",
                                               "terminated",       "log: Client connection thread terminated."};
        EXPECT_EQ(Collect(Want.back()), Want);
        EXPECT_TRUE(Peer->WaitClientClosed());
        Finish();
    }
}

// A line longer than 16384 bytes is refused, and the next line is read normally.
TEST_F(ClientThreadTest, OverlongLineIsSkipped) {
    StartAndLogIn();
    Peer->SendLine("0 111 " + std::string(20000, 'x'));
    Peer->SendLine("0 111 after");
    EXPECT_EQ(Collect("chat: after"),
              (std::vector<std::string>{"log: Exception: Max line length exceeded.", "chat: after"}));
    EndByOwner();
}

// Two actions queued together go out in two turns, in order.
TEST_F(ClientThreadTest, ActionsGoOutInQueueOrder) {
    StartAndLogIn();
    {
        std::lock_guard Guard(Actions);
        for (int I = 0; I < 50; ++I)
            Queue(Chat(std::to_string(I)));
    }
    for (int I = 0; I < 50; ++I)
        ASSERT_TRUE(Peer->ExpectLine("0 111 " + std::to_string(I)));
    EndByOwner();
}

} // namespace
} // namespace linkwell::test
