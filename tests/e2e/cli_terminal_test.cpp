// linkwell-cli in a real terminal: tmux runs it against the reference server, the test types
// with send-keys and reads the screen with capture-pane. Each test has its own tmux server
// (socket name of its own) with a fixed window size, killed at the end. Every wait polls the
// screen up to a generous deadline; nothing depends on how fast the machine is.

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include "../../fuzz/support/Loopback.h"
#include "PosixCalls.h"
#include "e2e/E2EHarness.h"

namespace linkwell::test::e2e {
namespace {

using Terminal = TE2ETest;

constexpr const char* Tmux = "/usr/bin/tmux";
constexpr int Columns = 100;
constexpr int Rows = 30;

std::string Quoted(const std::string& Text) {
    std::string Result = "'";
    for (char C : Text) {
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    }
    return Result + "'";
}

std::vector<std::string> LinesOf(const std::string& Text) {
    std::vector<std::string> Lines;
    std::istringstream Stream(Text);
    for (std::string Line; std::getline(Stream, Line);) {
        Line.erase(Line.find_last_not_of(' ') + 1); // the screen's blank cells at the end
        Lines.push_back(Line);
    }
    while (!Lines.empty() && Lines.back().empty()) {
        Lines.pop_back();
    }
    return Lines;
}

// Columns of a UTF-8 line: one per character.
std::size_t DisplayColumns(const std::string& Line) {
    return static_cast<std::size_t>(
        std::count_if(Line.begin(), Line.end(), [](char C) { return (static_cast<unsigned char>(C) & 0xC0) != 0x80; }));
}

std::size_t CountContaining(const std::vector<std::string>& Lines, const std::string& Part) {
    return static_cast<std::size_t>(
        std::count_if(Lines.begin(), Lines.end(), [&](const std::string& L) { return L.find(Part) != std::string::npos; }));
}

// One tmux server of this test's own, running one shell command in a window of a fixed size. The
// command's exit status is shown as "[exit N]" when it ends, and the window stays for reading.
class TTmux {
public:
    TTmux(std::string LogFile, const std::string& Command)
        : FSocket("linkwell-term-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter())),
          FLog(std::move(LogFile)) {
        Run({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(Columns), "-y",
             std::to_string(Rows), "sh -c " + Quoted(Command + "; echo \"[exit $?]\"; sleep 600")});
    }
    ~TTmux() { Run({"kill-server"}); }
    TTmux(const TTmux&) = delete;
    TTmux& operator=(const TTmux&) = delete;

    // Key names as send-keys takes them ("Enter", "Up", "C-u", "Home").
    void Keys(const std::vector<std::string>& Names) {
        std::vector<std::string> Args = {"send-keys", "-t", "t"};
        Args.insert(Args.end(), Names.begin(), Names.end());
        Run(Args);
    }
    void Type(const std::string& Text) { Run({"send-keys", "-t", "t", "-l", Text}); }
    void Resize(int Width) { Run({"resize-window", "-t", "t", "-x", std::to_string(Width), "-y", std::to_string(Rows)}); }

    // The visible screen, wrapped lines joined.
    std::string Screen() { return Run({"capture-pane", "-p", "-J", "-t", "t"}); }

    // The first screen that Match accepts; nullopt (and a failure) after the deadline.
    std::optional<std::vector<std::string>>
    WaitScreen(const std::function<bool(const std::vector<std::string>&)>& Match, const std::string& What) {
        const auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
        std::vector<std::string> Lines;
        do {
            Lines = LinesOf(Screen());
            if (Match(Lines)) {
                return Lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (TSteady::now() < Deadline);
        ADD_FAILURE() << "the screen never showed " << What << "; it shows:\n" << Screen();
        return std::nullopt;
    }

private:
    static int& Counter() {
        static int Value = 0;
        return Value;
    }

    std::string Run(std::vector<std::string> Args) {
        Args.insert(Args.begin(), {Tmux, "-L", FSocket});
        TProcess Process(Args, {}, FLog);
        Process.CloseStdin();
        std::string Output;
        while (auto Line = Process.ReadLine()) {
            Output += *Line + "\n";
        }
        EXPECT_EQ(Process.Wait(), std::optional<int>(0)) << "tmux " << Args[3] << " failed (see " << FLog << ")";
        return Output;
    }

    std::string FSocket;
    std::string FLog;
};

// A loopback relay for one connection that passes the client's bytes to the server at a set
// pace, so that an upload on loopback lasts long enough to be watched (the connection thread
// reports progress while it writes, not while a write is blocked). The server's bytes always pass.
class TPacedRelay {
public:
    TPacedRelay(uint16_t Target, int64_t BytesPerSecond) : FTarget(Target), FRate(BytesPerSecond) {
        FListener = fuzz::ListenLoopback(FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TPacedRelay() {
        FStop = true;
        FThread.join();
        ::close(FListener);
    }
    TPacedRelay(const TPacedRelay&) = delete;
    TPacedRelay& operator=(const TPacedRelay&) = delete;

    uint16_t Port() const { return FPort; }
    // From now on the client's bytes pass as fast as they come.
    void Unpace() { FRate = 0; }

private:
    static bool SendAll(int Fd, const char* Data, std::size_t Size) {
        while (Size > 0) {
            const ssize_t Sent = posix::SendNoSignal(Fd, Data, Size);
            if (Sent > 0) {
                Data += Sent;
                Size -= static_cast<std::size_t>(Sent);
                continue;
            }
            if (Sent < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            pollfd Writable{Fd, POLLOUT, 0};
            if (::poll(&Writable, 1, WaitMs) <= 0) {
                return false;
            }
        }
        return true;
    }

    void Run() {
        const int Client = fuzz::AcceptWithin(FListener, WaitMs);
        const int Server = Client >= 0 ? fuzz::ConnectLoopback(FTarget, WaitMs) : -1;
        const auto Start = TSteady::now();
        int64_t Passed = 0;
        char Buffer[65536];
        while (!FStop && Client >= 0 && Server >= 0) {
            const int64_t Rate = FRate.load();
            const double Seconds = std::chrono::duration<double>(TSteady::now() - Start).count();
            // The login passes at once; the rest as the pace allows.
            const int64_t Left = Rate == 0 ? int64_t{sizeof Buffer}
                                           : 256 * 1024 + static_cast<int64_t>(Seconds * static_cast<double>(Rate)) - Passed;
            pollfd Fds[2] = {{Client, static_cast<short>(Left > 0 ? POLLIN : 0), 0}, {Server, POLLIN, 0}};
            if (::poll(Fds, 2, 20) <= 0) {
                continue;
            }
            if ((Fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t Got = ::recv(Client, Buffer, static_cast<std::size_t>(std::min<int64_t>(Left, sizeof Buffer)), 0);
                if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EINTR) ||
                    (Got > 0 && !SendAll(Server, Buffer, static_cast<std::size_t>(Got)))) {
                    break;
                }
                Passed += std::max<ssize_t>(Got, 0);
            }
            if ((Fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t Got = ::recv(Server, Buffer, sizeof Buffer, 0);
                if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EINTR) ||
                    (Got > 0 && !SendAll(Client, Buffer, static_cast<std::size_t>(Got)))) {
                    break;
                }
            }
        }
        if (Client >= 0) {
            ::close(Client);
        }
        if (Server >= 0) {
            ::close(Server);
        }
    }

    uint16_t FTarget;
    uint16_t FPort = 0;
    int FListener = -1;
    std::atomic<int64_t> FRate; // bytes per second; 0: no pace
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

std::string CliCommand(const std::string& Dir, uint16_t Port, const std::string& User, const std::string& Extra = {}) {
    return "cd " + Quoted(Dir) + " && env LINKWELL_PASSWORD=" + Quoted(Password) + " HOME=" + Quoted(Dir) + " " +
           Quoted(CliProgram()) + " --host 127.0.0.1 --port " + std::to_string(Port) + " --login " + User +
           " --user " + User + " " + Extra;
}

std::string Prompt(uint16_t Port, const std::string& User) {
    return User + "@127.0.0.1:" + std::to_string(Port) + " connected>"; // blanks at the end of screen lines are cut
}

// The percent of the one progress line of File on the screen, when there is exactly one.
std::optional<int> ProgressPercent(const std::vector<std::string>& Lines, const std::string& File) {
    const std::regex Pattern("^sending " + File + " \\[[#.]+\\] +([0-9]+)% .* of 50\\.0 MiB .*/s");
    std::optional<int> Percent;
    for (const auto& Line : Lines) {
        std::smatch Match;
        if (Line.find("sending " + File) != std::string::npos) {
            if (Percent || !std::regex_search(Line, Match, Pattern)) {
                return std::nullopt; // a second line, or one not in the expected form
            }
            Percent = std::stoi(Match[1]);
        }
    }
    return Percent;
}

// A 50 MiB upload shows one progress line, redrawn in place as it moves (also after the window
// narrows), and leaves one summary line with the file's digest when it is done.
TEST_F(Terminal, UploadShowsOneMovingProgressLineThenOneSummary) {
    StartServer();
    const std::string Bytes = RandomBytes(50 * 1024 * 1024, 7);
    Dir.WriteFile("big.bin", Bytes);
    TPacedRelay Relay(Port(), 8 * 1024 * 1024); // about six seconds for the whole file
    TTmux Screen(Dir.File("tmux.log"), CliCommand(Dir.Path(), Relay.Port(), "alice", "--no-color"));
    const std::string Ready = Prompt(Relay.Port(), "alice");
    ASSERT_TRUE(Screen.WaitScreen([&](const auto& L) { return !L.empty() && L.back() == Ready; }, "the prompt"));

    Screen.Type("/send big.bin");
    Screen.Keys({"Enter"});
    // Part-way, one line.
    int First = 0;
    ASSERT_TRUE(Screen.WaitScreen(
        [&](const auto& L) {
            auto Percent = ProgressPercent(L, "big.bin");
            First = Percent.value_or(0);
            return Percent && *Percent > 0 && *Percent < 100 && L.back() == Ready;
        },
        "one progress line part-way"));

    // A narrower window: the line is drawn again within the new width, still one line.
    Screen.Resize(60);
    ASSERT_TRUE(Screen.WaitScreen(
        [&](const auto& L) {
            return CountContaining(L, "sending big.bin") == 1 && std::all_of(L.begin(), L.end(), [](const auto& Line) {
                       return DisplayColumns(Line) <= 60;
                   }) && L.back().find("alice@") == 0;
        },
        "the progress line within 60 columns"));
    Screen.Resize(Columns);

    ASSERT_TRUE(Screen.WaitScreen(
        [&](const auto& L) {
            auto Percent = ProgressPercent(L, "big.bin");
            return Percent && *Percent > First && *Percent < 100;
        },
        "the same line further on"));

    Relay.Unpace();
    auto Done = Screen.WaitScreen(
        [&](const auto& L) { return CountContaining(L, "sent big.bin, 50.0 MiB in ") > 0 && L.back() == Ready; },
        "the summary line");
    ASSERT_TRUE(Done);
    EXPECT_EQ(CountContaining(*Done, "sent big.bin, 50.0 MiB in "), 1U);
    EXPECT_EQ(CountContaining(*Done, "SHA-256 " + Sha256(Bytes)), 1U);
    EXPECT_EQ(CountContaining(*Done, "sending big.bin"), 0U) << "the progress line stays after the summary";
}

// An upload under --limit-rate shows its limit on its progress line; paused, the line says so
// (and a notice says it above), and continued, the upload ends with its summary line.
TEST_F(Terminal, ProgressLineShowsTheLimitAndThePause) {
    StartServer();
    const std::string Bytes = RandomBytes(4 * 1024 * 1024, 9);
    Dir.WriteFile("paced.bin", Bytes);
    TTmux Screen(Dir.File("tmux.log"), CliCommand(Dir.Path(), Port(), "alice", "--no-color --limit-rate 1M"));
    const std::string Ready = Prompt(Port(), "alice");
    ASSERT_TRUE(Screen.WaitScreen([&](const auto& L) { return !L.empty() && L.back() == Ready; }, "the prompt"));
    Screen.Type("/send paced.bin");
    Screen.Keys({"Enter"});
    std::string ID;
    ASSERT_TRUE(Screen.WaitScreen(
        [&](const auto& L) {
            for (const auto& Line : L) {
                std::smatch Match;
                if (std::regex_search(Line, Match, std::regex("Sending (-?[0-9]+): ")))
                    ID = Match[1];
            }
            return !ID.empty() && CountContaining(L, "limit 1.0 MiB/s") == 1;
        },
        "the progress line with its limit"));
    Screen.Type("/pause " + ID);
    Screen.Keys({"Enter"});
    ASSERT_TRUE(Screen.WaitScreen(
        [&](const auto& L) {
            return CountContaining(L, "Paused upload " + ID + ".") == 1 && CountContaining(L, "  paused") == 1 &&
                   CountContaining(L, "limit 1.0 MiB/s") == 0;
        },
        "the paused progress line"));
    Screen.Type("/continue " + ID);
    Screen.Keys({"Enter"});
    auto Done = Screen.WaitScreen(
        [&](const auto& L) { return CountContaining(L, "sent paced.bin, 4.0 MiB in ") == 1 && L.back() == Ready; },
        "the summary line");
    ASSERT_TRUE(Done);
    EXPECT_EQ(CountContaining(*Done, "Continued upload " + ID + "."), 1U);
    EXPECT_EQ(CountContaining(*Done, "SHA-256 " + Sha256(Bytes)), 1U);
}

// Chat that arrives while a line is half typed lands above it; the typed text stays, can still
// be edited and is sent as edited; the history brings it back, and only what may be kept reaches
// the history file.
TEST_F(Terminal, IncomingChatLeavesTheTypedLineIntactAndEditable) {
    StartServer();
    TCliOptions BobOptions;
    BobOptions.User = BobOptions.Login = "bob";
    TCliProcess& Bob = StartCli(BobOptions);
    ASSERT_TRUE(Bob.WaitEvent("connected"));
    const std::string History = Dir.File("history");
    TTmux Screen(Dir.File("tmux.log"), CliCommand(Dir.Path(), Port(), "alice", "--history " + Quoted(History)));
    const std::string Ready = Prompt(Port(), "alice");
    auto First = Screen.WaitScreen([&](const auto& L) { return !L.empty() && L.back() == Ready; }, "the prompt");
    ASSERT_TRUE(First);
    EXPECT_EQ(First->front(), "Connected to 127.0.0.1.") << "a line printed behind the first prompt";
    ASSERT_TRUE(Bob.WaitEvent("join"));

    Screen.Type("half a li");
    Bob.Line("hello from bob");
    ASSERT_TRUE(Screen.WaitScreen(
        [&](const auto& L) {
            return L.size() >= 2 && L[L.size() - 2] == "bob: hello from bob" && L.back() == Ready + " half a li";
        },
        "the chat line above the half-typed line"));

    // Editing the same line after the chat: typing on, Home, End.
    Screen.Type("ne");
    Screen.Keys({"Home"});
    Screen.Type("X ");
    Screen.Keys({"End"});
    Screen.Type("!");
    Screen.Keys({"Enter"});
    EXPECT_TRUE(Bob.WaitEvent("chat", [](const json& E) { return E.value("text", "") == "alice: X half a line!"; }));

    // Ctrl-U clears what was typed; a line typed with a blank first is sent but not remembered.
    Screen.Type("scrap this");
    Screen.Keys({"C-u"});
    Screen.Type("kept");
    Screen.Keys({"Enter"});
    EXPECT_TRUE(Bob.WaitEvent("chat", [](const json& E) { return E.value("text", "") == "alice: kept"; }));
    Screen.Type(" not kept");
    Screen.Keys({"Enter"});
    EXPECT_TRUE(Bob.WaitEvent("chat", [](const json& E) { return E.value("text", "") == "alice:  not kept"; }));

    Screen.Keys({"Up"});
    EXPECT_TRUE(Screen.WaitScreen([&](const auto& L) { return L.back() == Ready + " kept"; }, "the last line recalled"));
    Screen.Keys({"Up"});
    EXPECT_TRUE(Screen.WaitScreen([&](const auto& L) { return L.back() == Ready + " X half a line!"; },
                                  "the line before recalled"));
    Screen.Keys({"C-u"});
    Screen.Type("/quit");
    Screen.Keys({"Enter"});
    ASSERT_TRUE(Screen.WaitScreen([](const auto& L) { return CountContaining(L, "[exit 0]") == 1; }, "the exit"));

    const std::string Kept = ReadWholeFile(History);
    EXPECT_NE(Kept.find("kept"), std::string::npos);
    EXPECT_NE(Kept.find("/quit"), std::string::npos);
    EXPECT_EQ(Kept.find("not kept"), std::string::npos);
    EXPECT_EQ(Kept.find(Password), std::string::npos);
    struct stat Info {};
    ASSERT_EQ(::stat(History.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 077, 0U) << "the history file is readable by others";
}

// What scripts see is as before: with standard output on a pipe, plain lines (progress included)
// and no terminal codes even when standard input is a terminal; with --json, JSON lines only.
TEST_F(Terminal, PipesAndJsonStayPlainLines) {
    StartServer();
    Dir.WriteFile("small.bin", RandomBytes(300 * 1024, 3));
    struct TCase {
        std::string Extra;  // options and the redirection of standard output
        bool Json;
    };
    for (const TCase& Case : {TCase{"| cat > out.txt", false}, TCase{"--json | cat > out.txt", true}}) {
        SCOPED_TRACE(Case.Extra);
        TTmux Screen(Dir.File("tmux.log"), CliCommand(Dir.Path(), Port(), "carol", Case.Extra));
        // Standard input is the terminal, read as lines: the upload, then the end of input.
        Screen.Type("/send small.bin");
        Screen.Keys({"Enter", "C-d"});
        ASSERT_TRUE(Screen.WaitScreen([](const auto& L) { return CountContaining(L, "[exit 0]") == 1; }, "the exit"));
        const std::string Out = ReadWholeFile(Dir.File("out.txt"));
        EXPECT_EQ(Out.find('\033'), std::string::npos) << Out;
        EXPECT_EQ(Out.find('\r'), std::string::npos) << Out;
        EXPECT_EQ(Out.find("connected>"), std::string::npos) << Out;
        const auto Lines = LinesOf(Out);
        ASSERT_FALSE(Lines.empty());
        if (Case.Json) {
            EXPECT_TRUE(std::all_of(Lines.begin(), Lines.end(),
                                    [](const auto& L) { return json::accept(L) && json::parse(L).is_object(); }))
                << Out;
            EXPECT_NE(Out.find("\"event\":\"progress\""), std::string::npos) << Out;
        } else {
            const std::regex Sending("^Sending -?[0-9]+: \"small\\.bin\", 307200 bytes, type 0$");
            const std::regex Finished("^Progress -?[0-9]+: 100% \\([0-9]+ bytes/s\\)$");
            EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [&](const auto& L) { return std::regex_match(L, Sending); }))
                << Out;
            EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [&](const auto& L) { return std::regex_match(L, Finished); }))
                << Out;
        }
    }
}

} // namespace
} // namespace linkwell::test::e2e
