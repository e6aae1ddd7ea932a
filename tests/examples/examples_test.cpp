// The example programs of examples/ against the linkwell-server program on loopback, each with an
// in-process client on the other side: the chat client's lines arrive and the others' lines are
// printed, the file sender's file arrives with the same bytes, and the bot answers commands.

#include <algorithm>
#include <csignal>

#include "e2e/E2EHarness.h"

namespace linkwell::test::e2e {
namespace {

std::string ExampleProgram(const std::string& Name) {
    return BuildDir() + "/examples/linkwell-example-" + Name;
}

class Examples : public TE2ETest {
protected:
    // Starts an example with HOST PORT NAME and the server's password; its standard error goes to
    // NAME.log in the test's folder (printed when the test fails).
    std::unique_ptr<TProcess> StartExample(const std::string& Program, const std::string& Name,
                                           std::vector<std::string> Extra = {}) {
        std::vector<std::string> Args = {ExampleProgram(Program), "127.0.0.1", std::to_string(Port()), Name};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        return std::make_unique<TProcess>(Args, std::vector<std::string>{std::string("LINKWELL_PASSWORD=") + Password},
                                          Dir.File(Name + ".log"));
    }
    // Reads the example's output until a line equal to Expected; false on time-out or end.
    static bool WaitForLine(TProcess& Process, const std::string& Expected) {
        for (auto Line = Process.ReadLine(); Line; Line = Process.ReadLine()) {
            if (*Line == Expected) {
                return true;
            }
        }
        return false;
    }
    TLiveClient& LoggedInClient(const std::string& User) {
        Live = std::make_unique<TLiveClient>(Port(), User);
        Live->Connect();
        EXPECT_TRUE(Live->PollUntil([&] { return Live->LoggedIn(); })) << User << " did not log in";
        return *Live;
    }
    TMessageChat* ChatSeen(TLiveClient& Client, const std::string& Text) {
        return Client.Find<TMessageChat>([&](const TMessageChat& M) { return M.Text == Text; });
    }

    std::unique_ptr<TLiveClient> Live;
};

TEST_F(Examples, ChatClientSendsTypedLinesAndPrintsTheOthers) {
    StartServer();
    TLiveClient& Alice = LoggedInClient("alice");
    auto Chat = StartExample("chat", "carol");
    ASSERT_TRUE(WaitForLine(*Chat, "* connected"));

    Chat->WriteLine("hello from the example");
    Chat->WriteLine("and a second line");
    EXPECT_TRUE(Alice.PollUntil([&] { return ChatSeen(Alice, "carol: and a second line") != nullptr; }));
    EXPECT_NE(ChatSeen(Alice, "carol: hello from the example"), nullptr);

    Alice.Chat("hi carol");
    EXPECT_TRUE(WaitForLine(*Chat, "alice: hi carol"));

    Chat->CloseStdin(); // Ctrl-D
    EXPECT_EQ(Chat->Wait(), 0);
}

TEST_F(Examples, FileSenderDeliversTheFileWithItsBytesAndDrawsItsProgress) {
    StartServer();
    TLiveClient& Bob = LoggedInClient("bob");
    Bob.OnOffer = [&](TMessageTransferRequest& Offer) {
        auto Accept = std::make_unique<TMessageTransferRequest>();
        Accept->ID = Offer.ID;
        Accept->DataType = Offer.DataType;
        Accept->TotalSize = Offer.TotalSize;
        Accept->FileName = Offer.FileName;
        Accept->Arguments = Offer.Arguments;
        Accept->OfferedOn = Offer.OfferedOn;
        Accept->Accept = true; // into memory
        Bob.Client.ActionMessageQueue->Add(std::move(Accept));
    };
    // Several blocks, the last one short.
    const std::string Bytes = RandomBytes(3 * 32768 + 1234, 18);
    const std::string Path = Dir.WriteFile("picture.bin", Bytes);

    auto Sender = StartExample("send-file", "dave", {Path});
    auto Done = Sender->ReadLine();
    ASSERT_TRUE(Done);
    EXPECT_EQ(*Done, "sent picture.bin (" + std::to_string(Bytes.size()) + " bytes)");
    EXPECT_EQ(Sender->Wait(), 0);

    auto Arrived = [&]() -> TMessageBinary* {
        return Bob.Find<TMessageBinary>([](const TMessageBinary& M) { return M.FileName == "picture.bin"; });
    };
    ASSERT_TRUE(Bob.PollUntil([&] { return Arrived() != nullptr; })) << "the file did not arrive";
    auto& Memory = dynamic_cast<TMemoryStream&>(*Arrived()->Data);
    EXPECT_EQ(Sha256(std::string_view(reinterpret_cast<const char*>(Memory.Memory()), Memory.Size())), Sha256(Bytes));
    EXPECT_EQ(Memory.Size(), static_cast<int64_t>(Bytes.size()));

    // The progress bar ends full.
    const std::string Drawn = ReadWholeFile(Dir.File("dave.log"));
    EXPECT_NE(Drawn.find("[########################################] 100 %"), std::string::npos) << Drawn;
}

TEST_F(Examples, FileSenderRefusesAMissingFile) {
    StartServer();
    auto Sender = StartExample("send-file", "dave", {Dir.File("no such file")});
    EXPECT_EQ(Sender->Wait(), 2);
    EXPECT_NE(ReadWholeFile(Dir.File("dave.log")).find("no such file: not a regular file with content"),
              std::string::npos);
}

TEST_F(Examples, BotAnswersCommandsInTheChat) {
    StartServer();
    TLiveClient& Alice = LoggedInClient("alice");
    auto Bot = StartExample("bot", "helper");
    ASSERT_TRUE(WaitForLine(*Bot, "helper is listening"));

    struct TCase {
        std::string Asked, Answer;
    };
    for (const TCase& Case : std::vector<TCase>{{"!ping", "helper: @alice pong"},
                                                {"!echo two  spaces", "helper: @alice two  spaces"},
                                                {"!help", "helper: @alice commands: !help, !ping, !echo TEXT, !who"},
                                                {"!dance", "helper: @alice unknown command !dance; try !help"}}) {
        Alice.Chat(Case.Asked);
        EXPECT_TRUE(Alice.PollUntil([&] { return ChatSeen(Alice, Case.Answer) != nullptr; }))
            << Case.Asked << ": no \"" << Case.Answer << "\"";
    }
    // The names come from the client list that the server pushed to the bot.
    Alice.Chat("!who");
    auto Who = [&]() {
        return Alice.Find<TMessageChat>(
            [](const TMessageChat& M) { return M.Text.rfind("helper: @alice here: ", 0) == 0; });
    };
    ASSERT_TRUE(Alice.PollUntil([&] { return Who() != nullptr; }));
    EXPECT_NE(Who()->Text.find("alice"), std::string::npos) << Who()->Text;

    // Plain chat is not answered: the only lines from the bot are the answers above.
    Alice.Chat("just talking");
    Alice.Chat("!ping");
    ASSERT_TRUE(Alice.PollUntil([&] {
        return std::count_if(Alice.Results.begin(), Alice.Results.end(), [](const auto& M) {
                   auto* Chat = dynamic_cast<TMessageChat*>(M.get());
                   return Chat != nullptr && Chat->Text == "helper: @alice pong";
               }) == 2;
    }));
    int FromBot = 0;
    for (const auto& Result : Alice.Results) {
        if (auto* Chat = dynamic_cast<TMessageChat*>(Result.get()); Chat && Chat->Text.rfind("helper: ", 0) == 0) {
            ++FromBot;
        }
    }
    EXPECT_EQ(FromBot, 6);

    Bot->Signal(SIGTERM);
    EXPECT_EQ(Bot->Wait(), 0);
}

} // namespace
} // namespace linkwell::test::e2e
