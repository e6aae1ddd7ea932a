#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "PosixCalls.h"
#include "linkwell/component/Linkwell.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "support/TestCerts.h"

extern char** environ;

// End-to-end harness: the real linkwell-server and linkwell-cli programs run as child processes
// (stdin and stdout on pipes, stderr into a file) and in-process TLinkwellClient components, all
// on loopback. Every wait is bounded; every child is killed and reaped when its object goes.
// Used from the test's own thread only.

namespace linkwell::test::e2e {

using TSteady = std::chrono::steady_clock;
using nlohmann::json;

// The bound of every wait (generous: the sanitizer builds are slow on a shared machine).
inline constexpr int WaitMs = 30000;

inline constexpr const char* Password = "e2e pass word";

// The build tree: LINKWELL_BUILD_DIR (set by ctest), else two levels above this test program.
inline std::string BuildDir() {
    if (const char* Dir = std::getenv("LINKWELL_BUILD_DIR"); Dir != nullptr && *Dir != '\0') {
        return Dir;
    }
    char Self[4096] = {};
    ssize_t Length = ::readlink("/proc/self/exe", Self, sizeof Self - 1);
    std::string Path = Length > 0 ? std::string(Self, static_cast<std::size_t>(Length)) : std::string();
    return Path.substr(0, Path.rfind("/tests/"));
}
inline std::string ServerProgram() {
    return BuildDir() + "/tools/server/linkwell-server";
}
inline std::string CliProgram() {
    return BuildDir() + "/tools/cli/linkwell-cli";
}

inline std::string RandomBytes(std::size_t Count, unsigned Seed) {
    std::mt19937_64 Generator(Seed);
    std::string Bytes(Count, '\0');
    for (std::size_t I = 0; I < Count; I += 8) {
        uint64_t Word = Generator();
        std::memcpy(Bytes.data() + I, &Word, std::min<std::size_t>(8, Count - I));
    }
    return Bytes;
}

inline std::string ReadWholeFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    return Bytes.str();
}

// A child process: stdin and stdout on pipes, stderr appended to a file.
class TProcess {
public:
    // Env holds extra KEY=VALUE entries; LINKWELL_PASSWORD is never inherited from the test.
    TProcess(const std::vector<std::string>& Args, const std::vector<std::string>& Env, const std::string& StderrFile) {
        int In[2] = {-1, -1};
        int Out[2] = {-1, -1};
        if (posix::MakePipe(In, false) != 0 || posix::MakePipe(Out, false) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, In[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&Actions, Out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, StderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // The test ignores SIGPIPE (a write to a dead child must not end it); the child gets the
        // default back.
        posix_spawnattr_t Attributes;
        posix_spawnattr_init(&Attributes);
        sigset_t Defaults;
        sigemptyset(&Defaults);
        sigaddset(&Defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&Attributes, &Defaults);
        posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> Environment;
        for (char** Entry = environ; *Entry != nullptr; ++Entry) {
            if (std::strncmp(*Entry, "LINKWELL_PASSWORD=", 18) != 0) {
                Environment.emplace_back(*Entry);
            }
        }
        Environment.insert(Environment.end(), Env.begin(), Env.end());
        std::vector<char*> Argv;
        for (const auto& Arg : Args) {
            Argv.push_back(const_cast<char*>(Arg.c_str()));
        }
        Argv.push_back(nullptr);
        std::vector<char*> Envp;
        for (auto& Entry : Environment) {
            Envp.push_back(Entry.data());
        }
        Envp.push_back(nullptr);
        int Error = ::posix_spawn(&FPid, Args[0].c_str(), &Actions, &Attributes, Argv.data(), Envp.data());
        posix_spawn_file_actions_destroy(&Actions);
        posix_spawnattr_destroy(&Attributes);
        ::close(In[0]);
        ::close(Out[1]);
        FStdin = In[1];
        FStdout = Out[0];
        if (Error != 0) {
            FPid = -1;
            throw std::runtime_error("cannot start " + Args[0] + ": " + std::strerror(Error));
        }
    }
    ~TProcess() {
        CloseStdin();
        if (FStdout >= 0) {
            ::close(FStdout);
        }
        if (!FExit && FPid > 0) {
            ::kill(FPid, SIGKILL);
            int Status = 0;
            ::waitpid(FPid, &Status, 0);
        }
    }
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    pid_t Pid() const { return FPid; }

    void Write(std::string_view Bytes) {
        while (!Bytes.empty() && FStdin >= 0) {
            ssize_t Written = ::write(FStdin, Bytes.data(), Bytes.size());
            if (Written < 0 && errno == EINTR) {
                continue;
            }
            if (Written <= 0) {
                ADD_FAILURE() << "cannot write to the child's standard input: " << std::strerror(errno);
                return;
            }
            Bytes.remove_prefix(static_cast<std::size_t>(Written));
        }
    }
    void WriteLine(std::string_view Line) { Write(std::string(Line) + "\n"); }
    void CloseStdin() {
        if (FStdin >= 0) {
            ::close(FStdin);
            FStdin = -1;
        }
    }

    // The next line of standard output; nullopt on time-out or at its end.
    std::optional<std::string> ReadLine(int TimeoutMs = WaitMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            std::size_t Lf = FBuffer.find('\n');
            if (Lf != std::string::npos) {
                std::string Line = FBuffer.substr(0, Lf);
                FBuffer.erase(0, Lf + 1);
                return Line;
            }
            if (FStdoutEnded) {
                return std::nullopt;
            }
            auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
            if (Left <= 0) {
                return std::nullopt;
            }
            pollfd Fd{FStdout, POLLIN, 0};
            if (::poll(&Fd, 1, static_cast<int>(Left)) <= 0) {
                continue;
            }
            char Chunk[65536];
            ssize_t Got = ::read(FStdout, Chunk, sizeof Chunk);
            if (Got < 0 && errno == EINTR) {
                continue;
            }
            if (Got <= 0) {
                FStdoutEnded = true;
                continue;
            }
            FBuffer.append(Chunk, static_cast<std::size_t>(Got));
        }
    }
    bool StdoutEnded() const { return FStdoutEnded && FBuffer.find('\n') == std::string::npos; }

    void Signal(int Number) {
        if (FPid > 0 && !FExit) {
            ::kill(FPid, Number);
        }
    }

    // The exit status (128 + the signal for a killed child), or nullopt when it is still running
    // after TimeoutMs.
    std::optional<int> Wait(int TimeoutMs = WaitMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (!FExit) {
            int Status = 0;
            pid_t Done = ::waitpid(FPid, &Status, WNOHANG);
            if (Done == FPid) {
                FExit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
                break;
            }
            if (TSteady::now() > Deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return FExit;
    }

private:
    pid_t FPid = -1;
    int FStdin = -1;
    int FStdout = -1;
    std::string FBuffer;
    bool FStdoutEnded = false;
    std::optional<int> FExit;
};

// The linkwell-server program on 127.0.0.1 at a free port (read from its first line).
class TServerProcess {
public:
    TServerProcess(const std::string& LogFile, bool TLS, std::vector<std::string> Extra = {}) {
        std::vector<std::string> Args = {ServerProgram(), "--listen", "127.0.0.1", "--port", "0"};
        if (TLS) {
            Args.insert(Args.end(), {"--tls-cert", TestCerts().ServerCert, "--tls-key", TestCerts().ServerKey});
        }
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        FProcess = std::make_unique<TProcess>(
            Args, std::vector<std::string>{std::string("LINKWELL_PASSWORD=") + Password}, LogFile);
        auto First = FProcess->ReadLine();
        if (!First || First->rfind("listening ", 0) != 0) {
            throw std::runtime_error("linkwell-server did not start: \"" + First.value_or("(nothing)") + "\"");
        }
        FPort = static_cast<uint16_t>(std::stoi(First->substr(First->rfind(' ') + 1)));
    }
    ~TServerProcess() {
        if (FProcess) {
            FProcess->Signal(SIGCONT);
            FProcess->Signal(SIGTERM);
            FProcess->Wait(5000); // else the process object kills it
        }
    }
    uint16_t Port() const { return FPort; }
    TProcess& Process() { return *FProcess; }

private:
    std::unique_ptr<TProcess> FProcess;
    uint16_t FPort = 0;
};

struct TCliOptions {
    std::string User = "zelvar";
    std::string Login = "zelvar";
    std::string Password = e2e::Password;
    bool Json = true;
    bool TLS = false;
    std::vector<std::string> Extra = {}; // further options (--accept-memory, --save-dir DIR, --hash ...)
};

// A linkwell-cli process. With --json its output lines are kept as events.
class TCliProcess {
public:
    TCliProcess(uint16_t Port, const TCliOptions& Options, const std::string& LogFile) : FJson(Options.Json) {
        std::vector<std::string> Args = {CliProgram(), "--host",      "127.0.0.1", "--port",    std::to_string(Port),
                                         "--login",    Options.Login, "--user",    Options.User};
        if (Options.Json) {
            Args.push_back("--json");
        }
        if (Options.TLS) {
            Args.insert(Args.end(), {"--tls", "--ca", TestCerts().CAFile});
        }
        Args.insert(Args.end(), Options.Extra.begin(), Options.Extra.end());
        FProcess = std::make_unique<TProcess>(Args, std::vector<std::string>{"LINKWELL_PASSWORD=" + Options.Password},
                                              LogFile);
    }

    TProcess& Process() { return *FProcess; }
    void Line(std::string_view Text) { FProcess->WriteLine(Text); }

    // Every output line so far, and as events (JSON mode; a line that is not JSON becomes an
    // "unparsed" event).
    const std::vector<std::string>& Lines() const { return FLines; }
    const std::vector<json>& Events() const { return FEvents; }

    // Reads output until a line (or event) satisfies Match, searching what was read before too;
    // nullopt on time-out or at the end of the output.
    std::optional<json> WaitFor(const std::function<bool(const json&)>& Match, int TimeoutMs = WaitMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (std::size_t I = 0;; ++I) {
            while (I >= FEvents.size()) {
                auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
                if (Left <= 0 || !ReadOne(static_cast<int>(Left))) {
                    return std::nullopt;
                }
            }
            if (Match(FEvents[I])) {
                return FEvents[I];
            }
        }
    }
    std::optional<json> WaitEvent(const std::string& Kind, const std::function<bool(const json&)>& Match = nullptr,
                                  int TimeoutMs = WaitMs) {
        return WaitFor([&](const json& E) { return E.value("event", "") == Kind && (!Match || Match(E)); }, TimeoutMs);
    }
    std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& Match, int TimeoutMs = WaitMs) {
        auto Found = WaitFor([&](const json& E) { return Match(E.value("line", "")); }, TimeoutMs);
        return Found ? std::optional<std::string>((*Found)["line"].get<std::string>()) : std::nullopt;
    }
    // Whether any event read so far satisfies Match.
    bool Seen(const std::function<bool(const json&)>& Match) const {
        for (const auto& Event : FEvents) {
            if (Match(Event)) {
                return true;
            }
        }
        return false;
    }

    // Closes standard input, reads the output to its end and returns the exit status.
    std::optional<int> Finish(int TimeoutMs = WaitMs) {
        FProcess->CloseStdin();
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (!FProcess->StdoutEnded() && TSteady::now() < Deadline) {
            ReadOne(100);
        }
        return FProcess->Wait(TimeoutMs);
    }

private:
    bool ReadOne(int TimeoutMs) {
        auto Line = FProcess->ReadLine(TimeoutMs);
        if (!Line) {
            return false;
        }
        FLines.push_back(*Line);
        json Event;
        if (FJson) {
            Event = json::parse(*Line, nullptr, false);
        }
        if (!FJson || Event.is_discarded() || !Event.is_object()) {
            Event = json{{"event", "unparsed"}};
        }
        Event["line"] = *Line;
        FEvents.push_back(std::move(Event));
        return true;
    }

    std::unique_ptr<TProcess> FProcess;
    bool FJson = true;
    std::vector<std::string> FLines;
    std::vector<json> FEvents;
};

// An in-process client component, polled from the test's thread; it keeps every result.
class TLiveClient {
public:
    TLiveClient(uint16_t Port, const std::string& User, bool TLS = false) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(Port);
        Client.SetUserName(User);
        Client.SetPassWord(Password);
        Client.SetSSLTLSUse(TLS);
        if (TLS) {
            Client.SetSSLCAFile(TestCerts().CAFile);
        }
        Client.SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get()); Offer != nullptr && OnOffer) {
                OnOffer(*Offer);
            }
            Results.push_back(std::move(Message));
        });
        Client.SetOnClientConnected([this](TObject*, TClient* Other) { Joined.push_back(Other->UserName); });
        Client.SetOnClientDisconnected([this](TObject*, TClient* Other) { Left.push_back(Other->UserName); });
    }
    ~TLiveClient() { Client.Disconnect(); }

    TLinkwellClient Client;
    std::vector<std::unique_ptr<TTCPServerMessage>> Results;
    std::vector<std::string> Joined;
    std::vector<std::string> Left;
    // Called for each offer as it is polled (before it is kept in Results).
    std::function<void(TMessageTransferRequest&)> OnOffer;

    void Connect() { Client.Connect(); }
    void Poll() { Client.CheckIncomingMessages(); }

    // Polls until Ready() holds; false on time-out.
    bool PollUntil(const std::function<bool()>& Ready, int TimeoutMs = WaitMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            Poll();
            if (Ready()) {
                return true;
            }
            if (TSteady::now() > Deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The first kept result of class T that satisfies Match, or null.
    template <class T> T* Find(const std::function<bool(const T&)>& Match = nullptr) const {
        for (const auto& Result : Results) {
            if (auto* Typed = dynamic_cast<T*>(Result.get()); Typed != nullptr && (!Match || Match(*Typed))) {
                return Typed;
            }
        }
        return nullptr;
    }
    bool LoggedIn() const {
        return Find<TMessageConnected>([](const TMessageConnected& M) { return M.Connected; }) != nullptr;
    }

    void Chat(const std::string& Text) {
        auto Message = std::make_unique<TMessageChat>();
        Message->Text = Text;
        Client.ActionMessageQueue->Add(std::move(Message));
    }
    // Queues an upload of Bytes from memory; returns its ID.
    int32_t Upload(const std::string& Name, const std::string& Bytes, TRequireAgreement Agreement, int32_t ID) {
        auto Message = std::make_unique<TMessageBinaryMemory>();
        Message->Data->Write(Bytes.data(), Bytes.size());
        Message->Data->Seek(0);
        Message->FileName = Name;
        Message->RequireAgreement = Agreement;
        Message->ID = ID;
        Client.ActionMessageQueue->Add(std::move(Message));
        return ID;
    }
};

// Base fixture: a private folder for files and logs, the server process and the client processes
// started by the test. Children go first (reverse order of the members), then the server, then the
// folder. When a test fails, the tail of every log is printed.
class TE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void TearDown() override {
        if (!HasFailure()) {
            return;
        }
        for (const auto& Entry : std::filesystem::directory_iterator(Dir.Path())) {
            if (Entry.path().extension() != ".log") {
                continue;
            }
            std::istringstream Log(ReadWholeFile(Entry.path().string()));
            std::vector<std::string> Lines;
            for (std::string Line; std::getline(Log, Line);) {
                Lines.push_back(Line);
            }
            std::cerr << "---- " << Entry.path().filename().string() << " (last lines)\n";
            for (std::size_t I = Lines.size() > 40 ? Lines.size() - 40 : 0; I < Lines.size(); ++I) {
                std::cerr << Lines[I] << "\n";
            }
        }
    }

    void StartServer(bool TLS = false, std::vector<std::string> Extra = {}) {
        Server = std::make_unique<TServerProcess>(Dir.File("server.log"), TLS, std::move(Extra));
    }
    uint16_t Port() const { return Server->Port(); }

    TCliProcess& StartCli(const TCliOptions& Options) {
        std::string Log = Dir.File("cli-" + std::to_string(Clis.size()) + "-" + Options.User + ".log");
        Clis.push_back(std::make_unique<TCliProcess>(Port(), Options, Log));
        return *Clis.back();
    }

    TTempDir Dir;
    std::unique_ptr<TServerProcess> Server;
    std::vector<std::unique_ptr<TCliProcess>> Clis;
};

} // namespace linkwell::test::e2e
