#pragma once

// The control socket: a Unix stream socket on which the operator's own tools ask the running
// server to act ("reload"), one command line per connection, answered with one line and closed.
// It lives in a directory only its owner can write (the state directory), is made with mode 0600
// (umask 0177 while it is bound) and is never reached through a symbolic link; a peer whose user
// is neither the server's nor root is closed unanswered. Like the metrics endpoint it runs inside
// the server's poll loop and never waits: at most MaxConnections at once, a command of at most
// MaxCommandBytes, and a connection not answered within RequestTimeout is closed.
// Private to the server; used only on the server's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "server/LocalEndpoint.h"

namespace linkwell::server {

// Why Directory (its stat) may not hold the control socket of a process running as Self, or "".
// It must be a directory that neither group nor others may write, owned by Self or root.
std::string ControlDirectoryProblem(const std::string& Directory, const struct stat& Info, uid_t Self);

class TControlEndpoint {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::size_t MaxCommandBytes = 256;
    static constexpr std::size_t MaxConnections = 4;
    static constexpr std::chrono::milliseconds RequestTimeout{10000};

    // Handler: the answer line (no line feed) to a command line (without its line end).
    TControlEndpoint(std::string Path, std::function<std::string(const std::string&)> Handler);
    // Closes every socket and removes the socket file when it is still the one this made.
    ~TControlEndpoint();
    TControlEndpoint(const TControlEndpoint&) = delete;
    TControlEndpoint& operator=(const TControlEndpoint&) = delete;

    // Makes the socket; raises ESocketError saying why the path is refused. A socket left at the
    // path by a server that is gone is replaced; one that a live server answers on is not, and
    // nor is anything else there (a file, a directory, a symbolic link).
    void Open();
    const std::string& Path() const { return FPath; }

    void AddPollFds(std::vector<pollfd>& Fds) const;
    void Handle(const pollfd* Fds, std::size_t Count);
    TClock::time_point Due() const;
    void Tick(TClock::time_point Now);

private:
    struct TPeer {
        std::string Input;
        std::string Output;
        std::size_t Written = 0;
        bool Answered = false;
        TClock::time_point Deadline;
    };
    void Accept();
    void Read(int Fd, TPeer& Peer);
    void Write(int Fd, TPeer& Peer);
    void Close(int Fd);

    std::string FPath;
    std::function<std::string(const std::string&)> FHandler;
    int FListener = -1;
    dev_t FDevice = 0;
    ino_t FInode = 0;
    std::map<int, TPeer> FPeers; // by socket
    std::vector<int> FClosing;
    TAcceptGate FAccepts;
};

// The tools' side: sends Command to the server whose control socket is at Path and returns its
// answer line. Raises ESocketError when the socket cannot be reached, its owner is neither this
// user nor root, or no whole answer arrives within Timeout.
std::string AskControlSocket(const std::string& Path, const std::string& Command, std::chrono::milliseconds Timeout);

} // namespace linkwell::server
