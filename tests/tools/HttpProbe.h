#pragma once

// A plain HTTP/1.1 GET over loopback for the tests of the metrics endpoint and for asking a
// Prometheus under test, every wait bounded; and a child process (such as prometheus) that is
// stopped when the object goes away.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PosixCalls.h"

namespace linkwell::test {

struct THttpReply {
    int Status = 0;
    std::string Body;
};

// A socket connected to 127.0.0.1:Port, or -1.
inline int ConnectLoopback(uint16_t Port) {
    int Fd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

// Reads until the peer closes or the deadline passes; false on the deadline.
inline bool ReadToClose(int Fd, std::string& Out, int TimeoutMs) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    char Buffer[65536];
    for (;;) {
        auto Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
        if (Left <= 0) {
            return false;
        }
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, static_cast<int>(Left)) <= 0) {
            continue;
        }
        ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (Got <= 0) {
            return true;
        }
        Out.append(Buffer, static_cast<std::size_t>(Got));
    }
}

// GET Target from 127.0.0.1:Port; nullopt when there was no whole answer in time.
inline std::optional<THttpReply> HttpGet(uint16_t Port, const std::string& Target, int TimeoutMs = 10000) {
    int Fd = ConnectLoopback(Port);
    if (Fd < 0) {
        return std::nullopt;
    }
    std::string Request = "GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    posix::SendNoSignal(Fd, Request.data(), Request.size());
    std::string Raw;
    bool Closed = ReadToClose(Fd, Raw, TimeoutMs);
    ::close(Fd);
    std::size_t HeadEnd = Raw.find("\r\n\r\n");
    if (!Closed || Raw.rfind("HTTP/1.", 0) != 0 || HeadEnd == std::string::npos) {
        return std::nullopt;
    }
    THttpReply Reply;
    Reply.Status = std::atoi(Raw.c_str() + Raw.find(' ') + 1);
    Reply.Body = Raw.substr(HeadEnd + 4);
    return Reply;
}

// Percent-encoding of a query value.
inline std::string UrlEncode(const std::string& Text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string Out;
    for (unsigned char C : Text) {
        if (std::isalnum(C) != 0 || C == '_' || C == '-' || C == '.' || C == '~') {
            Out += static_cast<char>(C);
        } else {
            Out += '%';
            Out += Hex[C >> 4];
            Out += Hex[C & 15];
        }
    }
    return Out;
}

// A program run with its output to a log file; SIGTERM (then, after a bounded wait, SIGKILL) when
// the object goes away.
class TChildProcess {
public:
    TChildProcess(const std::vector<std::string>& Args, const std::string& LogFile) {
        std::vector<char*> Argv;
        std::vector<std::string> Copy = Args;
        for (auto& Arg : Copy) {
            Argv.push_back(Arg.data());
        }
        Argv.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        int Error = ::posix_spawnp(&FPid, Copy[0].c_str(), &Actions, nullptr, Argv.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (Error != 0) {
            throw std::runtime_error("cannot start " + Copy[0] + ": " + std::strerror(Error));
        }
    }
    ~TChildProcess() { Stop(); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    bool Alive() {
        int Status = 0;
        return FPid > 0 && ::waitpid(FPid, &Status, WNOHANG) == 0;
    }
    void Stop() {
        if (FPid <= 0) {
            return;
        }
        ::kill(FPid, SIGTERM);
        int Status = 0;
        for (int I = 0; I < 200; ++I) {
            if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
                FPid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &Status, 0);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
};

} // namespace linkwell::test
