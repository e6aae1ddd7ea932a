#pragma once

// A real redis-server for the tests of server nodes that share one: started on a free loopback
// port without persistence, stopped (or killed) and started again on the same port by the test.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/FreePort.h"
#include "PosixCalls.h"

extern char** environ;

namespace linkwell::test {

class TRedisUnderTest {
public:
    // With a password, Redis refuses every command of a connection that has not sent AUTH.
    explicit TRedisUnderTest(std::string Password = {}) : FPort(FreeLoopbackPort()), FPassword(std::move(Password)) { Start(); }
    ~TRedisUnderTest() { Stop(SIGKILL); }
    TRedisUnderTest(const TRedisUnderTest&) = delete;
    TRedisUnderTest& operator=(const TRedisUnderTest&) = delete;

    uint16_t Port() const { return FPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

    // Starts redis-server and waits (bounded) until it answers PING.
    void Start() {
        std::string Port = std::to_string(FPort);
        std::vector<std::string> Args = {"redis-server", "--port", Port, "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no", "--protected-mode", "no", "--loglevel", "warning"};
        if (!FPassword.empty()) {
            Args.insert(Args.end(), {"--requirepass", FPassword});
        }
        std::vector<char*> Argv;
        for (auto& Arg : Args) {
            Argv.push_back(Arg.data());
        }
        Argv.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        int Error = ::posix_spawnp(&FPid, "redis-server", &Actions, nullptr, Argv.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (Error != 0) {
            FPid = -1;
            throw std::runtime_error(std::string("cannot start redis-server (scripts/install-deps installs it): ") +
                                     std::strerror(Error));
        }
        auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Answers()) {
            if (std::chrono::steady_clock::now() > Deadline) {
                throw std::runtime_error("redis-server did not answer on port " + Port);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Sends Signal to redis-server without waiting: SIGSTOP leaves it holding its connections
    // without answering until SIGCONT.
    void Signal(int Signal) const {
        if (FPid > 0) {
            ::kill(FPid, Signal);
        }
    }

    // Ends redis-server with Signal and waits for it.
    void Stop(int Signal = SIGTERM) {
        if (FPid <= 0) {
            return;
        }
        ::kill(FPid, Signal);
        int Status = 0;
        ::waitpid(FPid, &Status, 0);
        FPid = -1;
    }

    // Sends one inline command (no spaces inside its arguments) and returns the raw reply as
    // far as one read brings it, or "" when Redis does not answer.
    std::string Ask(const std::string& Inline) const {
        int Fd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(FPort);
        timeval Limit{5, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
        std::string Reply;
        std::string Line = Inline + "\r\n";
        if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
            posix::SendNoSignal(Fd, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size())) {
            char Buffer[65536];
            ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
            if (Got > 0) {
                Reply.assign(Buffer, static_cast<std::size_t>(Got));
            }
        }
        ::close(Fd);
        return Reply;
    }

private:
    // Up: PONG, or, with a password, the refusal of a connection that has not sent it.
    bool Answers() const {
        std::string Reply = Ask("PING");
        return Reply.rfind("+PONG", 0) == 0 || Reply.rfind("-NOAUTH", 0) == 0;
    }

    uint16_t FPort;
    std::string FPassword;
    pid_t FPid = -1;
};

} // namespace linkwell::test
