// linkwell-cli as a process: its exit status for each way a run ends, a cancel of its own upload,
// and received files that are named to escape --save-dir.

#include <filesystem>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>

#include "E2EHarness.h"
#include "support/ScriptedPeer.h"

namespace linkwell::test::e2e {
namespace {

namespace fs = std::filesystem;
using E2E = TE2ETest;

// A loopback port on which nothing listens (bound once to get it, then released).
uint16_t ClosedPort() {
    int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
    ::close(Socket);
    return ntohs(Address.sin_port);
}

TEST_F(E2E, ExitStatusTellsHowTheRunEnded) {
    // 1: usage errors.
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{CliProgram(), "--hash", "sha1"},
          std::vector<std::string>{CliProgram(), "--accept-memory", "--save-dir", Dir.Path()},
          std::vector<std::string>{CliProgram(), "--save-dir", Dir.File("missing")},
          std::vector<std::string>{CliProgram(), "--port", "70000"}}) {
        TProcess Cli(Args, {}, Dir.File("usage.log"));
        EXPECT_EQ(Cli.Wait(), 1) << Args[1];
    }

    // 2: nothing listens; the program ends on its own, standard input still open.
    {
        TCliProcess Cli(ClosedPort(), {}, Dir.File("refused.log"));
        EXPECT_EQ(Cli.Process().Wait(), 2);
        EXPECT_TRUE(Cli.WaitEvent("error", [](const json& E) {
            return E["message"].get<std::string>().find("cannot connect") != std::string::npos;
        }));
    }

    // 3: a wrong password. 2 as well for a TLS server whose certificate is not trusted.
    StartServer();
    TCliProcess& Wrong = StartCli({.User = "wrong", .Password = "not the password"});
    EXPECT_EQ(Wrong.Process().Wait(), 3);
    EXPECT_TRUE(Wrong.WaitEvent("login", [](const json& E) { return E["successful"] == false; }));
    EXPECT_FALSE(Wrong.Seen([](const json& E) { return E["event"] == "connected" && E["connected"] == true; }));
    // The right password, either digest, gets in.
    for (const char* Hash : {"md5", "sha512"}) {
        TCliProcess& Right = StartCli({.User = std::string("right-") + Hash, .Extra = {"--hash", Hash}});
        EXPECT_TRUE(Right.WaitEvent("connected", [](const json& E) { return E["connected"] == true; })) << Hash;
        EXPECT_EQ(Right.Finish(), 0) << Hash;
    }
    {
        TServerProcess Secure(Dir.File("tls-server.log"), true);
        TCliProcess Untrusting(Secure.Port(), {.Extra = {"--tls"}}, Dir.File("untrusting.log"));
        EXPECT_EQ(Untrusting.Process().Wait(), 2);
    }

    // 4: the server goes away under a connected client.
    TCliProcess& Left = StartCli({.User = "left"});
    ASSERT_TRUE(Left.WaitEvent("connected", [](const json& E) { return E["connected"] == true; }));
    Server->Process().Signal(SIGTERM);
    EXPECT_EQ(Server->Process().Wait(), 0);
    EXPECT_EQ(Left.Process().Wait(), 4);
    EXPECT_TRUE(Left.WaitEvent("connected", [](const json& E) { return E["connected"] == false; }));
}

TEST_F(E2E, CancelledOwnUploadIsNotWaitedFor) {
    // A scripted server that never accepts the offer, so the cancel surely comes before any block.
    TScriptedPeer Peer;
    TCliProcess Cli(Peer.Port(), {}, Dir.File("cli.log"));
    ASSERT_TRUE(Peer.Accept());
    Peer.SendLine("scripted server");
    Peer.SendLine("511 Login name?");
    ASSERT_TRUE(Peer.ExpectLine("zelvar"));
    Peer.SendLine("challenge");
    ASSERT_TRUE(Peer.ReadLine());
    Peer.SendLine("200 OK");
    Peer.SendLine("100 User name?");
    ASSERT_TRUE(Peer.ExpectLine("zelvar"));
    Peer.SendLine("200 OK");
    ASSERT_TRUE(Cli.WaitEvent("connected"));

    fs::create_directories(Dir.File("local dir"));
    Cli.Line("/send " + Dir.WriteFile("local dir/report.pdf", RandomBytes(100000, 5)));
    auto Upload = Cli.WaitEvent("upload");
    ASSERT_TRUE(Upload);
    const std::string ID = std::to_string((*Upload)["id"].get<int>());
    // Announced under its own name, with "0" for the empty arguments.
    EXPECT_TRUE(Peer.ExpectLine(ID + " 800 0 100000 \"report.pdf\" 0"));
    Cli.Line("/cancel " + ID);
    EXPECT_TRUE(Peer.ExpectLine(ID + " 809"));
    EXPECT_EQ(Cli.Finish(), 0);
    EXPECT_TRUE(Peer.WaitClientClosed());
    EXPECT_EQ(Peer.TakeReceived(), "") << "a block went out after the cancel";
}

TEST_F(E2E, HostileFileNamesCannotEscapeTheSaveDirectory) {
    StartServer();
    const std::string Inbox = Dir.File("inbox");
    fs::create_directories(Inbox);
    Dir.WriteFile("inbox/kept.txt", "precious");
    const std::string Outside = Dir.WriteFile("outside.txt", "outside");
    ASSERT_EQ(::symlink(Outside.c_str(), (Inbox + "/link").c_str()), 0);

    TCliProcess& Receiver = StartCli({.User = "receiver", .Extra = {"--save-dir", Inbox}});
    TLiveClient Sender(Port(), "sender");
    Sender.Connect();
    ASSERT_TRUE(Receiver.WaitEvent("join", [](const json& E) { return E["user"] == "sender"; }));

    struct TCase {
        std::string Offered;
        std::string SavedAs; // empty: refused
    };
    const std::vector<TCase> Cases = {
        {"../escape.bin", "escape.bin"},
        {Dir.File("absolute.bin"), "absolute.bin"},
        {"..\\..\\backslash.bin", "backslash.bin"},
        {"..", ""},
        {"sub/..", ""},
        {"", ""},
        {"kept.txt", ""},
        {"link", ""},
    };
    for (std::size_t I = 0; I < Cases.size(); ++I) {
        Sender.Upload(Cases[I].Offered, "payload " + std::to_string(I), raFalse, -static_cast<int32_t>(100 + I));
    }
    for (std::size_t I = 0; I < Cases.size(); ++I) {
        const TCase& Case = Cases[I];
        SCOPED_TRACE("offered as \"" + Case.Offered + "\"");
        auto Offer = Receiver.WaitEvent("offer", [&](const json& E) { return E["file_name"] == Case.Offered; });
        ASSERT_TRUE(Offer);
        auto Outcome = Receiver.WaitFor([&](const json& E) {
            return (E["event"] == "binary" || E["event"] == "error") && E.contains("id") && E["id"] == (*Offer)["id"];
        });
        ASSERT_TRUE(Outcome);
        if (Case.SavedAs.empty()) {
            EXPECT_EQ((*Outcome)["event"], "error");
        } else {
            EXPECT_EQ((*Outcome)["event"], "binary");
            EXPECT_EQ((*Outcome)["saved_to"], Inbox + "/" + Case.SavedAs);
            EXPECT_EQ(ReadWholeFile(Inbox + "/" + Case.SavedAs), "payload " + std::to_string(I));
        }
    }
    EXPECT_EQ(Receiver.Finish(), 0);

    std::set<std::string> InInbox;
    for (const auto& Entry : fs::directory_iterator(Inbox)) {
        InInbox.insert(Entry.path().filename().string());
    }
    EXPECT_EQ(InInbox, (std::set<std::string>{"kept.txt", "link", "escape.bin", "absolute.bin", "backslash.bin"}));
    std::set<std::string> Beside;
    for (const auto& Entry : fs::directory_iterator(Dir.Path())) {
        if (Entry.path().extension() != ".log") {
            Beside.insert(Entry.path().filename().string());
        }
    }
    EXPECT_EQ(Beside, (std::set<std::string>{"inbox", "outside.txt"}));
    EXPECT_EQ(ReadWholeFile(Inbox + "/kept.txt"), "precious");
    EXPECT_EQ(ReadWholeFile(Outside), "outside");
}

} // namespace
} // namespace linkwell::test::e2e
