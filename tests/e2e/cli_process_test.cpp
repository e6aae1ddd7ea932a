// linkwell-cli as a process: its exit status for each way a run ends, a cancel of its own upload,
// and received files that are named to escape --save-dir.

#include <filesystem>
#include <set>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "E2EHarness.h"
#include "support/ScriptedPeer.h"
#include "PosixCalls.h"

namespace linkwell::test::e2e {
namespace {

namespace fs = std::filesystem;
using E2E = TE2ETest;

// A loopback port on which nothing listens (bound once to get it, then released).
uint16_t ClosedPort() {
    int Socket = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
    ::close(Socket);
    return ntohs(Address.sin_port);
}

// The scripted server's side of a login that is accepted, up to the user name.
void LogIn(TScriptedPeer& Peer) {
    Peer.SendLine("scripted server");
    Peer.SendLine("511 Login name?");
    EXPECT_TRUE(Peer.ExpectLine("zelvar"));
    Peer.SendLine("challenge");
    EXPECT_TRUE(Peer.ReadLine());
    Peer.SendLine("200 OK");
    Peer.SendLine("100 User name?");
    EXPECT_TRUE(Peer.ExpectLine("zelvar"));
    Peer.SendLine("200 OK");
}

// Lowers the file size limit that child processes started meanwhile inherit (a full disk, as far
// as their writes can tell; SIGXFSZ stays ignored in them, so a write past it fails with EFBIG).
class TChildFileSizeLimit {
public:
    explicit TChildFileSizeLimit(rlim_t Bytes) {
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit New = FOld;
        New.rlim_cur = Bytes;
        ::setrlimit(RLIMIT_FSIZE, &New);
    }
    ~TChildFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        ::signal(SIGXFSZ, FOldHandler);
    }
    TChildFileSizeLimit(const TChildFileSizeLimit&) = delete;
    TChildFileSizeLimit& operator=(const TChildFileSizeLimit&) = delete;

private:
    rlimit FOld{};
    sighandler_t FOldHandler = nullptr;
};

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

// Who ended the connection is said truthfully: the client drops a connection whose server does
// not follow the login exchange or sends a line it cannot follow; only a close by the server is
// reported as one.
TEST_F(E2E, SaysWhoEndedTheConnection) {
    struct TCase {
        const char* Name;
        bool LoggedIn;                  // the login is accepted before Lines go out
        std::vector<std::string> Lines; // then sent by the server
        bool Close;                     // then the server closes
        int Exit;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        {"a wrong login prompt", false, {"scripted server", "500 Who are you?"}, false, 2, "during the login"},
        {"a blank line for the login prompt", false, {"scripted server", ""}, false, 2, "during the login"},
        {"a line of one item", true, {"garbage"}, false, 4, "the client dropped the connection"},
        {"a block size that is no number",
         true,
         {"5 802 2 4 \"x.bin\" 0", "four"},
         false,
         4,
         "the client dropped the connection"},
        {"the server closes", true, {}, true, 4, "the server closed the connection"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer;
        TCliProcess Cli(Peer.Port(), {}, Dir.File("cli.log"));
        ASSERT_TRUE(Peer.Accept());
        if (Case.LoggedIn) {
            LogIn(Peer);
            ASSERT_TRUE(Cli.WaitEvent("connected", [](const json& E) { return E["connected"] == true; }));
        }
        for (const auto& Line : Case.Lines) {
            Peer.SendLine(Line);
        }
        if (Case.Close) {
            Peer.Close();
        }
        // Standard input stays open: the end of the connection alone ends the program, and the
        // last thing it says is how the connection ended.
        EXPECT_EQ(Cli.Process().Wait(), Case.Exit);
        EXPECT_EQ(Cli.Finish(), Case.Exit);
        std::string Last;
        for (const json& Event : Cli.Events()) {
            if (Event["event"] == "error") {
                Last = Event["message"];
            }
        }
        EXPECT_NE(Last.find(Case.Says), std::string::npos) << Last;
    }
}

// An upload whose file is cut short while it is sent fails: the program reports it as an error of
// that upload, no longer waits for it at the end of input, and exits normally.
TEST_F(E2E, AnUploadWhoseFileShrinksWhileSentIsReportedAndNotWaitedFor) {
    TScriptedPeer Peer;
    TCliProcess Cli(Peer.Port(), {}, Dir.File("cli.log"));
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    ASSERT_TRUE(Cli.WaitEvent("connected"));

    // Far more than the socket buffers hold, so with the peer not reading the upload stays in
    // progress until the file has been cut (a sparse file: no disk space needed).
    const std::string Path = Dir.WriteFile("big.bin", "");
    fs::resize_file(Path, 64u << 20);
    Peer.StopReading();
    Cli.Line("/send --no-agree " + Path);
    auto Upload = Cli.WaitEvent("upload");
    ASSERT_TRUE(Upload);
    const int ID = (*Upload)["id"];
    // The first progress report comes once the size has been announced with the first block.
    ASSERT_TRUE(Cli.WaitEvent("progress", [&](const json& E) { return E["id"] == ID; }));
    fs::resize_file(Path, 2u << 20);
    Peer.ResumeReading();
    Cli.Process().CloseStdin();

    auto Failed = Cli.WaitEvent("error", [&](const json& E) { return E.contains("id") && E["id"] == ID; });
    ASSERT_TRUE(Failed);
    const std::string Message = (*Failed)["message"];
    EXPECT_NE(Message.find("upload " + std::to_string(ID) + " \"big.bin\" failed"), std::string::npos) << Message;
    EXPECT_EQ(Cli.Finish(), 0);
    EXPECT_FALSE(
        Cli.Seen([&](const json& E) { return E["event"] == "progress" && E["id"] == ID && E["progress"] == 100; }));
    EXPECT_TRUE(Peer.WaitClientClosed(WaitMs));
}

// A download saved to --save-dir whose writes fail (the file size limit stands for a full disk):
// reported as an error of that download, its partial file removed, not waited for at the end of
// input, and the program exits normally.
TEST_F(E2E, ADownloadWhoseWritesFailIsReportedAndItsFileRemoved) {
    const std::string Inbox = Dir.File("inbox");
    fs::create_directories(Inbox);
    TScriptedPeer Peer;
    std::unique_ptr<TCliProcess> Cli;
    {
        TChildFileSizeLimit Limit(100000);
        Cli = std::make_unique<TCliProcess>(Peer.Port(), TCliOptions{.Extra = {"--save-dir", Inbox}},
                                            Dir.File("cli.log"));
    }
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    ASSERT_TRUE(Cli->WaitEvent("connected"));

    const std::string Payload = RandomBytes(400000, 9);
    Peer.SendLine("21 800 2 400000 0 \"disk.bin\" 0");
    ASSERT_TRUE(Peer.ExpectLine("21 200 801"));
    for (std::size_t At = 0; At < Payload.size(); At += 32768) {
        const std::string_view Piece = std::string_view(Payload).substr(At, 32768);
        Peer.SendRaw("21 802\r\n" + std::to_string(Piece.size()) + "\r\n" + std::string(Piece));
    }
    Cli->Process().CloseStdin();

    auto Failed = Cli->WaitEvent("error", [](const json& E) { return E.contains("id") && E["id"] == 21; });
    ASSERT_TRUE(Failed);
    const std::string Message = (*Failed)["message"];
    EXPECT_NE(Message.find("download 21 \"disk.bin\" failed"), std::string::npos) << Message;
    // The server is told.
    EXPECT_TRUE(Peer.ExpectLine("21 809"));
    EXPECT_EQ(Cli->Finish(), 0);
    EXPECT_TRUE(fs::is_empty(Inbox)) << "the partial file was left behind";
    EXPECT_FALSE(Cli->Seen([](const json& E) { return E["event"] == "binary"; }));
}

} // namespace
} // namespace linkwell::test::e2e
