/*
 * Starts the server program with port 0, learns the real port from the first line it prints into a
 * pipe, and owns the process by its pid. The constructor returns only once that line has come, and
 * throws otherwise. Kill, Alive and the destructor share the pid: whichever reaps the child sets
 * it to -1, after which Kill does nothing and Alive says false.
 */
#pragma once

// linkwell-server as a process of its own, a node of a Redis under test: so that a test can kill
// it, or run it under an address-space limit and see whether it survives.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/RedisUnderTest.h"
#include "PosixCalls.h"

namespace linkwell::test {

class TNodeProcess {
public:
    // AddressSpaceKiB: when not 0, the node runs under that limit of address space (ulimit -v).
    explicit TNodeProcess(const TRedisUnderTest& Redis, const std::string& Password, std::size_t AddressSpaceKiB = 0) {
        char Self[PATH_MAX] = {};
        ssize_t Length = ::readlink("/proc/self/exe", Self, sizeof Self - 1);
        // readlink adds no terminator and gives -1 on failure, so the length is used, raised to 0
        // at least.
        std::string Dir = std::string(Self, static_cast<std::size_t>(std::max<ssize_t>(Length, 0)));
        Dir = Dir.substr(0, Dir.rfind('/'));
        const char* Build = std::getenv("LINKWELL_BUILD_DIR");
        std::string Program = (Build != nullptr ? std::string(Build) : Dir + "/..") + "/tools/server/linkwell-server";
        std::vector<std::string> Args = {Program,       "--listen", "127.0.0.1",        "--port", "0", "--redis",
                                         Redis.Address(), "--ping-interval", "3600", "--quiet"};
        if (AddressSpaceKiB != 0) {
            // The shell takes Program as $0 and the options as "$@". exec keeps the shell's pid,
            // so FPid is the node itself and Kill reaches it.
            Args.insert(Args.begin(), {"/bin/sh", "-c", "ulimit -v " + std::to_string(AddressSpaceKiB) + " && exec \"$0\" \"$@\""});
        }
        // Argv points into the strings of Args, so Args must not change from here until the spawn.
        std::vector<char*> Argv;
        for (auto& Arg : Args) {
            Argv.push_back(Arg.data());
        }
        Argv.push_back(nullptr);
        std::string Secret = "LINKWELL_PASSWORD=" + Password;
        // This is the node's whole environment: nothing of the test's own is passed on.
        char* Env[] = {Secret.data(), nullptr};
        int Out[2];
        if (posix::MakePipe(Out, false) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, Out[1], STDOUT_FILENO);
        int Error = ::posix_spawn(&FPid, Args[0].c_str(), &Actions, nullptr, Argv.data(), Env);
        posix_spawn_file_actions_destroy(&Actions);
        ::close(Out[1]);
        if (Error != 0) {
            ::close(Out[0]);
            throw std::runtime_error("cannot start " + Program + ": " + std::strerror(Error));
        }
        // The first line is "listening ADDRESS PORT".
        std::string Line;
        char Byte = 0;
        pollfd Fd{Out[0], POLLIN, 0};
        // Reads single bytes so as to stop right at the line end. The 60 s bound each wait for a
        // byte, not the whole line; a node that exits early ends the loop by end of file.
        while (Line.find('\n') == std::string::npos && ::poll(&Fd, 1, 60000) > 0 && ::read(Out[0], &Byte, 1) == 1) {
            Line += Byte;
        }
        ::close(Out[0]);
        if (Line.rfind("listening ", 0) != 0) {
            // A throwing constructor runs no destructor, so the child has to be killed and reaped
            // here.
            Kill();
            throw std::runtime_error("the node did not start: \"" + Line + "\"");
        }
        FPort = static_cast<uint16_t>(std::stoi(Line.substr(Line.rfind(' ') + 1)));
    }
    ~TNodeProcess() { Kill(); }
    TNodeProcess(const TNodeProcess&) = delete;
    TNodeProcess& operator=(const TNodeProcess&) = delete;

    uint16_t Port() const { return FPort; }
    // Whether the process still runs.
    bool Alive() {
        if (FPid <= 0) {
            return false;
        }
        int Status = 0;
        // This call also reaps an ended child, so the pid is forgotten: the system may give it to
        // another process, which Kill must not hit.
        if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
            FPid = -1;
            return false;
        }
        return true;
    }
    void Kill() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            int Status = 0;
            ::waitpid(FPid, &Status, 0);
            FPid = -1;
        }
    }

private:
    pid_t FPid = -1;
    uint16_t FPort = 0;
};

} // namespace linkwell::test
