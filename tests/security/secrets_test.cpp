// The password and the login answer never show: not in a log line or message of the component
// (the log hook's lines included, nor the challenge in its log lines), not in the server's
// standard error, not in the command-line client's output, and the password never crosses the
// wire. The clients log in through a relay that records both directions, so the test knows every
// challenge and can look for both answer digests (MD5 and SHA-512, either letter case) as well as
// the password itself.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/E2EHarness.h"
#include "../faults/FaultHarness.h"
#include "linkwell/engine/HashFunctions.h"
#include "PosixCalls.h"

namespace linkwell::test {
namespace {

constexpr const char* Secret = "Zq9_only-HERE_s3cret!";
constexpr const char* WrongSecret = "Zq9_wrong-ONE_s3cret?";

// Relays loopback connections to the server and records both directions of each one.
class TRecordingRelay {
public:
    explicit TRecordingRelay(uint16_t ServerPort) : FServerPort(ServerPort) {
        FListener = fuzz::ListenLoopback(FPort);
        if (FListener < 0)
            throw std::runtime_error("relay: cannot listen");
        FThread = std::thread([this] { Run(); });
    }
    ~TRecordingRelay() {
        FStop = true;
        FThread.join();
        ::close(FListener);
    }
    uint16_t Port() const { return FPort; }

    struct TRecord {
        std::string FromServer;
        std::string FromClient;
    };
    std::vector<TRecord> Records() const {
        std::lock_guard Guard(FLock);
        return FRecords;
    }

private:
    // Writes all of Bytes to a non-blocking socket (bounded wait).
    static void SendAll(int Fd, std::string_view Bytes) {
        auto Deadline = TSteady::now() + std::chrono::seconds(5);
        while (!Bytes.empty() && TSteady::now() < Deadline) {
            ssize_t Sent = posix::SendNoSignal(Fd, Bytes.data(), Bytes.size());
            if (Sent > 0) {
                Bytes.remove_prefix(static_cast<std::size_t>(Sent));
            } else if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd P{Fd, POLLOUT, 0};
                ::poll(&P, 1, 100);
            } else {
                return;
            }
        }
    }

    void Run() {
        struct TPair {
            int Client;
            int Server;
            std::size_t Record;
        };
        std::vector<TPair> Pairs;
        while (!FStop) {
            std::vector<pollfd> Fds{{FListener, POLLIN, 0}};
            for (const TPair& P : Pairs) {
                Fds.push_back({P.Client, POLLIN, 0});
                Fds.push_back({P.Server, POLLIN, 0});
            }
            if (::poll(Fds.data(), Fds.size(), 20) <= 0)
                continue;
            const std::size_t Polled = Pairs.size(); // pairs accepted below wait for the next turn
            if ((Fds[0].revents & POLLIN) != 0) {
                int Client = fuzz::AcceptWithin(FListener, 0);
                int Server = fuzz::ConnectLoopback(FServerPort, 5000);
                if (Client >= 0 && Server >= 0) {
                    std::lock_guard Guard(FLock);
                    FRecords.emplace_back();
                    Pairs.push_back({Client, Server, FRecords.size() - 1});
                }
            }
            for (std::size_t I = 0; I < Polled;) {
                TPair& P = Pairs[I];
                bool Closed = false;
                for (int Side = 0; Side < 2; ++Side) {
                    const pollfd& F = Fds[1 + 2 * I + static_cast<std::size_t>(Side)];
                    if ((F.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                        continue;
                    char Buffer[65536];
                    const int From = Side == 0 ? P.Client : P.Server;
                    const int To = Side == 0 ? P.Server : P.Client;
                    ssize_t Got = ::recv(From, Buffer, sizeof Buffer, MSG_DONTWAIT);
                    if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        Closed = true;
                        continue;
                    }
                    if (Got < 0)
                        continue;
                    {
                        std::lock_guard Guard(FLock);
                        (Side == 0 ? FRecords[P.Record].FromClient : FRecords[P.Record].FromServer)
                            .append(Buffer, static_cast<std::size_t>(Got));
                    }
                    SendAll(To, std::string_view(Buffer, static_cast<std::size_t>(Got)));
                }
                if (Closed) {
                    ::close(P.Client);
                    ::close(P.Server);
                    Pairs.erase(Pairs.begin() + static_cast<std::ptrdiff_t>(I));
                    // Fds no longer lines up with Pairs; handle the rest in the next turn.
                    break;
                }
                ++I;
            }
        }
        for (const TPair& P : Pairs) {
            ::close(P.Client);
            ::close(P.Server);
        }
    }

    uint16_t FServerPort;
    uint16_t FPort = 0;
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    mutable std::mutex FLock;
    std::vector<TRecord> FRecords;
};

std::string Lower(std::string Text) {
    for (char& C : Text)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Text;
}

// The third line the server sends is the challenge.
std::string ChallengeOf(const std::string& FromServer) {
    std::size_t At = 0;
    for (int Line = 0; Line < 2; ++Line) {
        At = FromServer.find('\n', At);
        if (At == std::string::npos)
            return "";
        ++At;
    }
    std::size_t End = FromServer.find('\n', At);
    return End == std::string::npos ? "" : std::string(protocol::Strip(FromServer.substr(At, End - At)));
}

class Secrets : public e2e::TE2ETest {};

TEST_F(Secrets, PasswordAndLoginAnswerAppearNowhere) {
    const std::string Accounts = Dir.WriteFile("accounts", std::string("alice:") + Secret + "\nbob:" + Secret + "\n");
    ASSERT_EQ(::chmod(Accounts.c_str(), 0600), 0);
    StartServer(false, {"--accounts", Accounts});
    TRecordingRelay Relay(Port());

    std::vector<std::string> Texts; // everything the application or a user could see
    std::vector<std::string> ComponentLogLines; // the component's log lines (results and hook)
    // Components: MD5 and SHA-512 answers, a right and a wrong password, logging on.
    struct TRun {
        TLinkwellHashingMode Mode;
        const char* Password;
        bool Accepted;
    };
    for (const TRun& Run : {TRun{hmMD5, Secret, true}, TRun{hmOpenSSL, Secret, true}, TRun{hmMD5, WrongSecret, false},
                            TRun{hmOpenSSL, WrongSecret, false}}) {
        TFaultClient F(Relay.Port());
        F.Client.SetLoginName("alice");
        F.Client.SetPassWord(Run.Password);
        F.Client.SetLoginHashingMode(Run.Mode);
        // The log hook sees every log line, at every level.
        std::mutex HookLock;
        std::vector<std::string> HookLines;
        F.Client.SetOnLog([&](TObject*, TLinkwellLogLevel, uint64_t, const std::string& Text) {
            std::lock_guard Guard(HookLock);
            HookLines.push_back(Text);
        });
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = "hello";
        F.Client.ActionMessageQueue->Add(std::move(Chat));
        F.Client.Connect();
        auto Deadline = TSteady::now() + std::chrono::seconds(30);
        auto Decided = [&] {
            return std::any_of(F.Run.Results.begin(), F.Run.Results.end(),
                               [](const std::string& R) { return R == "connected true" || R == "login false"; });
        };
        while (!Decided() && TSteady::now() < Deadline) {
            F.Client.CheckIncomingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(Decided());
        EXPECT_EQ(std::count(F.Run.Results.begin(), F.Run.Results.end(), "connected true"), Run.Accepted ? 1 : 0);
        F.Client.Disconnect();
        F.Client.CheckIncomingMessages();
        Texts.insert(Texts.end(), F.Run.Logs.begin(), F.Run.Logs.end());
        {
            std::lock_guard Guard(HookLock);
            EXPECT_FALSE(HookLines.empty());
            Texts.insert(Texts.end(), HookLines.begin(), HookLines.end());
            ComponentLogLines.insert(ComponentLogLines.end(), HookLines.begin(), HookLines.end());
            ComponentLogLines.insert(ComponentLogLines.end(), F.Run.Logs.begin(), F.Run.Logs.end());
        }
        Texts.insert(Texts.end(), F.Run.Results.begin(), F.Run.Results.end());
    }
    // The command-line client, JSON and readable, with its log lines shown.
    for (bool Json : {true, false}) {
        e2e::TCliOptions Options{.User = "bob", .Login = "bob", .Password = Secret, .Json = Json, .Extra = {"--log"}};
        std::string Log = Dir.File(std::string("cli-") + (Json ? "json" : "text") + ".log");
        e2e::TCliProcess Cli(Relay.Port(), Options, Log);
        // Logged in (and the user name set) before it says anything and leaves.
        EXPECT_TRUE(Cli.WaitLine(
            [](const std::string& Line) { return Line.find("Succesfully set user name: bob") != std::string::npos; }));
        Cli.Line("hello from the command line");
        Cli.Line("/quit");
        EXPECT_EQ(Cli.Finish(), 0);
        Texts.insert(Texts.end(), Cli.Lines().begin(), Cli.Lines().end());
        Texts.push_back(e2e::ReadWholeFile(Log));
        EXPECT_FALSE(Cli.Lines().empty());
    }
    Server.reset(); // ends the server, so that its standard error is complete
    Texts.push_back(e2e::ReadWholeFile(Dir.File("server.log")));

    // Every secret: the passwords, and both answers to every challenge with either password.
    std::vector<std::string> Forbidden = {Secret, WrongSecret};
    const auto Records = Relay.Records();
    ASSERT_EQ(Records.size(), 6u);
    for (const auto& Record : Records) {
        const std::string Challenge = ChallengeOf(Record.FromServer);
        ASSERT_FALSE(Challenge.empty());
        for (const char* Password : {Secret, WrongSecret})
            for (const std::string& Digest : {HashMD5Hex(Challenge + Password), HashSHA512Hex(Challenge + Password)}) {
                ASSERT_FALSE(Digest.empty());
                Forbidden.push_back(Digest);
                Forbidden.push_back(Lower(Digest));
            }
        // The password itself never crosses the wire.
        for (const char* Password : {Secret, WrongSecret})
            EXPECT_EQ(Record.FromClient.find(Password), std::string::npos);
        // Nor does the component log the challenge it answered.
        for (const std::string& Line : ComponentLogLines)
            EXPECT_EQ(Line.find(Challenge), std::string::npos) << "the challenge shows in: " << Line;
    }
    std::size_t Scanned = 0;
    for (const std::string& Text : Texts) {
        Scanned += Text.size();
        for (const std::string& Bad : Forbidden)
            EXPECT_EQ(Text.find(Bad), std::string::npos) << "a secret shows in: " << Text.substr(0, 200);
    }
    EXPECT_GT(Scanned, 1000u); // the outputs were really there to scan
}

} // namespace
} // namespace linkwell::test
