#pragma once

// A real proxy program for the tests (tinyproxy for HTTP CONNECT, danted for SOCKS5): started
// on a free loopback port with a configuration file of the test's own in a temporary folder,
// killed and waited for when the object goes. The system's services of these programs are
// neither used nor touched.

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
#include "support/TempDir.h"
#include "PosixCalls.h"

extern char** environ;

namespace linkwell::test {

class TProxyUnderTest {
public:
    enum class TKind { Tinyproxy, Danted };

    // Config is the configuration file's text without the lines that say where to listen and
    // log, which are added here. Raises std::runtime_error when the program is missing or does
    // not listen within 30 s (its log is then in the message).
    TProxyUnderTest(TKind Kind, const std::string& Config) : FPort(FreeLoopbackPort()) {
        const std::string Port = std::to_string(FPort);
        const std::string Log = FDir.File("proxy.log");
        std::string Program;
        std::vector<std::string> Args;
        if (Kind == TKind::Tinyproxy) {
            Program = "/usr/bin/tinyproxy";
            const std::string File = FDir.WriteFile(
                "tinyproxy.conf", "Port " + Port + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nLogFile \"" + Log +
                                      "\"\nLogLevel Info\nPidFile \"" + FDir.File("pid") + "\"\n" + Config);
            Args = {Program, "-d", "-c", File};
        } else {
            Program = "/usr/sbin/danted";
            const std::string File = FDir.WriteFile("danted.conf", "logoutput: " + Log + "\ninternal: 127.0.0.1 port = " +
                                                                       Port + "\nexternal: 127.0.0.1\n" + Config);
            Args = {Program, "-f", File, "-p", FDir.File("pid"), "-N", "1"};
        }
        if (::access(Program.c_str(), X_OK) != 0)
            throw std::runtime_error(Program + " is missing (scripts/install-deps installs it)");
        std::vector<char*> Argv;
        for (std::string& Arg : Args)
            Argv.push_back(Arg.data());
        Argv.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, FDir.File("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, FDir.File("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int Error = ::posix_spawn(&FPid, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (Error != 0) {
            FPid = -1;
            throw std::runtime_error("cannot start " + Program + ": " + std::strerror(Error));
        }
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Listens()) {
            int Status = 0;
            if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
                FPid = -1;
                throw std::runtime_error(Program + " ended at start: " + Output());
            }
            if (std::chrono::steady_clock::now() > Deadline)
                throw std::runtime_error(Program + " does not listen on port " + Port + ": " + Output());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TProxyUnderTest() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            int Status = 0;
            ::waitpid(FPid, &Status, 0);
        }
    }
    TProxyUnderTest(const TProxyUnderTest&) = delete;
    TProxyUnderTest& operator=(const TProxyUnderTest&) = delete;

    uint16_t Port() const { return FPort; }
    // What the program wrote (its log, standard output and error), for failure messages.
    std::string Output() const {
        std::string Text;
        for (const char* Name : {"proxy.log", "stdout", "stderr"}) {
            if (::access(FDir.File(Name).c_str(), R_OK) == 0)
                Text += TTempDir::ReadFile(FDir.File(Name));
        }
        return Text;
    }

private:
    bool Listens() const {
        int Fd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(FPort);
        const bool Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
        ::close(Fd);
        return Connected;
    }

    TTempDir FDir;
    uint16_t FPort;
    pid_t FPid = -1;
};

} // namespace linkwell::test
