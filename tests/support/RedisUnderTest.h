#pragma once

// A real redis-server for the tests of server nodes that share one: started on a free loopback
// port without persistence, stopped (or killed) and started again on the same port by the test.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PosixCalls.h"
#include "support/FreePort.h"

extern char** environ;

namespace linkwell::test {

class TRedisUnderTest {
public:
    // With a password, Redis refuses every command of a connection that has not sent AUTH.
    // FirstPort, when set, is tried first. A port found free a moment ago may be taken meanwhile
    // (by the Redis of a test run beside this one); redis-server then cannot listen on it and
    // exits, and the Redis that answers there is not this one: another free port is tried.
    explicit TRedisUnderTest(std::string Password = {}, uint16_t FirstPort = 0) : FPassword(std::move(Password)) {
        constexpr int Tries = 20;
        for (int Try = 0; Try < Tries; ++Try) {
            FPort = Try == 0 && FirstPort != 0 ? FirstPort : FreeLoopbackPort();
            if (TryStart()) {
                return;
            }
        }
        throw std::runtime_error("redis-server found no port of its own in " + std::to_string(Tries) + " tries");
    }
    ~TRedisUnderTest() { Stop(SIGKILL); }
    TRedisUnderTest(const TRedisUnderTest&) = delete;
    TRedisUnderTest& operator=(const TRedisUnderTest&) = delete;

    uint16_t Port() const { return FPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

    // Starts redis-server again on its port and waits (bounded) until it answers there itself.
    void Start() {
        if (!TryStart()) {
            throw std::runtime_error("redis-server could not listen on port " + std::to_string(FPort) +
                                     ": another process holds it");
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
    // Starts redis-server on FPort and waits (bounded) until it answers there itself: true; false
    // when it exits first (it could not listen) or another Redis answers there.
    bool TryStart() {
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
        while (true) {
            int Status = 0;
            if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
                std::fprintf(stderr, "redis-server: exited before answering on port %s\n", Port.c_str());
                FPid = -1; // it could not listen on the port
                return false;
            }
            pid_t Answering = AnsweringPid();
            if (Answering == FPid) {
                return true;
            }
            if (Answering > 0) {
                std::fprintf(stderr, "redis-server: port %s is held by another Redis (process %d)\n", Port.c_str(),
                             static_cast<int>(Answering));
                Stop(SIGKILL); // this one cannot listen there
                return false;
            }
            if (std::chrono::steady_clock::now() > Deadline) {
                Stop(SIGKILL);
                throw std::runtime_error("redis-server did not answer on port " + Port);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The process ID of the Redis that answers on the port (its INFO, after AUTH with this one's
    // password when it has one); -1 when none answers so (yet).
    pid_t AnsweringPid() const {
        auto Command = [](std::initializer_list<std::string> Args) {
            std::string Bytes = "*" + std::to_string(Args.size()) + "\r\n";
            for (const std::string& Arg : Args) {
                Bytes += "$" + std::to_string(Arg.size()) + "\r\n" + Arg + "\r\n";
            }
            return Bytes;
        };
        std::string Request =
            (FPassword.empty() ? std::string() : Command({"AUTH", FPassword})) + Command({"INFO", "server"});
        int Fd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(FPort);
        timeval Limit{5, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
        pid_t Pid = -1;
        if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
            posix::SendNoSignal(Fd, Request.data(), Request.size()) == static_cast<ssize_t>(Request.size())) {
            const std::string Field = "process_id:";
            std::string Reply;
            char Buffer[4096];
            // Bounded: each read waits at most 5 s, and the INFO reply is a few kilobytes.
            while (Reply.size() < 65536) {
                std::size_t At = Reply.find(Field);
                if (At != std::string::npos && Reply.find("\r\n", At) != std::string::npos) {
                    Pid = static_cast<pid_t>(std::stol(Reply.substr(At + Field.size())));
                    break;
                }
                ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
                if (Got <= 0) {
                    break;
                }
                Reply.append(Buffer, static_cast<std::size_t>(Got));
                if (Reply.find("-NOAUTH") != std::string::npos || Reply.find("-WRONGPASS") != std::string::npos) {
                    break; // a Redis of another password: its INFO is refused
                }
            }
        }
        ::close(Fd);
        return Pid;
    }

    uint16_t FPort = 0;
    std::string FPassword;
    pid_t FPid = -1;
};

} // namespace linkwell::test
