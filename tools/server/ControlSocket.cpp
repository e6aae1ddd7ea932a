/*
 * Carries one-line commands over a Unix socket, from both ends. Open() vets the path, clears a
 * dead server's socket and listens; from then on the caller's poll loop drives the work:
 * AddPollFds() lists the descriptors, Handle() accepts, reads a command, calls the handler and
 * writes its answer, and Tick() ends connections that take too long. Read() and Write() only note
 * a finished socket in FClosing, which Handle() and Tick() empty through Close().
 * AskControlSocket() is the client side and waits in a loop of its own.
 */
#include "server/ControlSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "PosixCalls.h"
#include "linkwell/platform/Errors.h"

namespace linkwell::server {

namespace {

std::string ErrnoText(int Error) {
    return std::strerror(Error);
}

bool FillAddress(const std::string& Path, sockaddr_un& Address) {
    Address = {};
    Address.sun_family = AF_UNIX;
    // The size must stay below that of sun_path, so that the zeroed array keeps a final NUL after
    // the copy: where it holds 108 bytes, a path of 107 fits and one of 108 is refused. A NUL
    // inside the path would end the name early, and a leading one means an abstract name on Linux,
    // with no file to check.
    if (Path.empty() || Path.size() >= sizeof Address.sun_path || Path.find('\0') != std::string::npos) {
        return false;
    }
    std::memcpy(Address.sun_path, Path.data(), Path.size());
    return true;
}

std::string ParentOf(const std::string& Path) {
    std::size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos) {
        return ".";
    }
    // "/run/a.sock" gives "/run"; "/a.sock" gives "/", where the plain substr() would give an
    // empty text.
    return Slash == 0 ? "/" : Path.substr(0, Slash);
}

// The user at the other end of a connected Unix socket, or -1.
int64_t PeerUser(int Fd) {
    ucred Credentials{};
    socklen_t Length = sizeof Credentials;
    if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Credentials, &Length) != 0) {
        return -1;
    }
    return static_cast<int64_t>(Credentials.uid);
}

// A failed PeerUser() gives -1, which equals neither value: user ids are unsigned and widen to
// zero or more. Such a peer is refused.
bool Trusted(int64_t User) {
    return User == 0 || User == static_cast<int64_t>(::geteuid());
}

} // namespace

std::string ControlDirectoryProblem(const std::string& Directory, const struct stat& Info, uid_t Self) {
    if (!S_ISDIR(Info.st_mode)) {
        return "\"" + Directory + "\" is not a directory";
    }
    // Whoever may write the directory can remove or replace the socket in it, whatever the
    // socket's own mode. Mode 0755 has neither bit and passes, 0775 has the group's and is
    // refused.
    if ((Info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the directory \"" + Directory + "\" may be written by group or others";
    }
    if (Info.st_uid != Self && Info.st_uid != 0) {
        return "the directory \"" + Directory + "\" belongs to another user";
    }
    return {};
}

TControlEndpoint::TControlEndpoint(std::string Path, std::function<std::string(const std::string&)> Handler)
    : FPath(std::move(Path)), FHandler(std::move(Handler)) {}

TControlEndpoint::~TControlEndpoint() {
    for (const auto& [Fd, Peer] : FPeers) {
        ::close(Fd);
    }
    if (FListener >= 0) {
        ::close(FListener);
        struct stat Info {};
        // Only the socket this made: a path taken over meanwhile (by root) is left alone.
        if (::lstat(FPath.c_str(), &Info) == 0 && S_ISSOCK(Info.st_mode) && Info.st_dev == FDevice &&
            Info.st_ino == FInode) {
            ::unlink(FPath.c_str());
        }
    }
}

void TControlEndpoint::Open() {
    auto Refuse = [&](const std::string& Why) {
        throw ESocketError("The control socket \"" + FPath + "\" is refused: " + Why);
    };
    sockaddr_un Address{};
    if (!FillAddress(FPath, Address)) {
        Refuse("a path of 1 to " + std::to_string(sizeof Address.sun_path - 1) + " bytes is needed");
    }
    std::string Directory = ParentOf(FPath);
    struct stat Info {};
    if (::stat(Directory.c_str(), &Info) != 0) {
        Refuse("its directory: " + ErrnoText(errno));
    }
    std::string Problem = ControlDirectoryProblem(Directory, Info, ::geteuid());
    if (!Problem.empty()) {
        Refuse(Problem);
    }
    if (::lstat(FPath.c_str(), &Info) == 0) {
        if (S_ISLNK(Info.st_mode)) {
            Refuse("it is a symbolic link (never followed)");
        }
        if (!S_ISSOCK(Info.st_mode)) {
            Refuse("something that is not a socket is there");
        }
        if (Info.st_uid != ::geteuid()) {
            Refuse("a socket of another user is there");
        }
        // A socket: a live server answers on it; one that is gone left it behind.
        int Probe = posix::OpenSocket(AF_UNIX, SOCK_STREAM, 0, false);
        bool Answers = Probe >= 0 && ::connect(Probe, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
        int Error = errno;
        if (Probe >= 0) {
            ::close(Probe);
        }
        if (Answers) {
            Refuse("another server answers on it");
        }
        // Only a refused connection shows that nobody listens any more. After another error, such
        // as EACCES, the owner may still be alive, so the file stays.
        if (Error != ECONNREFUSED) {
            Refuse("the socket there cannot be probed: " + ErrnoText(Error));
        }
        if (::unlink(FPath.c_str()) != 0) {
            Refuse("the socket left there cannot be removed: " + ErrnoText(errno));
        }
    } else if (errno != ENOENT) {
        Refuse(ErrnoText(errno));
    }

    int Fd = posix::OpenSocket(AF_UNIX, SOCK_STREAM, 0, true);
    if (Fd < 0) {
        Refuse("socket: " + ErrnoText(errno));
    }
    // The socket file gets mode 0600 from the moment it exists: bind() creates it through the
    // umask, and there is no window in which others may connect.
    mode_t Saved = ::umask(0177);
    // bind() fails with EADDRINUSE when something has appeared at the path since the check; it
    // does not replace it. The umask belongs to the whole process, so it is put back before the
    // result is looked at.
    int Bound = ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    int Error = errno;
    ::umask(Saved);
    if (Bound != 0) {
        ::close(Fd);
        Refuse("bind: " + ErrnoText(Error));
    }
    // The file's identity is taken from its path, since fstat() on the descriptor would describe
    // the socket and not the file. The destructor compares it before it unlinks.
    if (::lstat(FPath.c_str(), &Info) != 0 || !S_ISSOCK(Info.st_mode)) {
        Error = errno;
        ::close(Fd);
        Refuse("the socket vanished after bind: " + ErrnoText(Error));
    }
    if (::listen(Fd, 8) != 0) {
        Error = errno;
        ::close(Fd);
        ::unlink(FPath.c_str()); // the file this bind made, not left for the next start to find
        Refuse("listen: " + ErrnoText(Error));
    }
    // Set only now that nothing can fail any more: after a refused Open() FListener is still -1,
    // and the destructor touches no file.
    FDevice = Info.st_dev;
    FInode = Info.st_ino;
    FListener = Fd;
}

void TControlEndpoint::AddPollFds(std::vector<pollfd>& Fds) const {
    // Paused (no descriptor to accept with): a connection waiting in the backlog would otherwise
    // wake the loop at once, turn after turn.
    Fds.push_back({FListener, FAccepts.ListenEvents(), 0});
    for (const auto& [Fd, Peer] : FPeers) {
        // One direction at a time: input until the answer is ready, then only room to send the
        // rest of it.
        Fds.push_back({Fd, static_cast<short>(Peer.Answered ? POLLOUT : POLLIN), 0});
    }
}

void TControlEndpoint::Handle(const pollfd* Fds, std::size_t Count) {
    for (std::size_t I = 0; I < Count; ++I) {
        if (Fds[I].revents == 0) {
            continue;
        }
        if (Fds[I].fd == FListener) {
            Accept();
            continue;
        }
        auto It = FPeers.find(Fds[I].fd);
        if (It == FPeers.end()) {
            continue;
        }
        if (!It->second.Answered) {
            Read(It->first, It->second);
        } else {
            Write(It->first, It->second);
        }
    }
    // Closing waits until the whole array is handled, so that a number cannot be closed and given
    // to a new connection while entries of Fds are still being matched by number.
    for (int Fd : FClosing) {
        Close(Fd);
    }
    FClosing.clear();
}

TControlEndpoint::TClock::time_point TControlEndpoint::Due() const {
    return EarliestDeadline(FPeers, FAccepts.Due());
}

// A peer's deadline is set once, when it is accepted, and traffic does not extend it: one still
// sending its command, or still slow to take its answer, after 10 s is closed here.
void TControlEndpoint::Tick(TClock::time_point Now) {
    FAccepts.Tick(Now);
    CollectExpired(FPeers, Now, FClosing);
    for (int Fd : FClosing) {
        Close(Fd);
    }
    FClosing.clear();
}

void TControlEndpoint::Accept() {
    // At most 8 a call, so that a burst cannot hold up the loop; the rest wait in the backlog for
    // the next poll.
    for (int I = 0; I < 8; ++I) {
        const int Fd = FAccepts.Accept(FListener);
        if (Fd < 0) {
            return;
        }
        // The file's mode already keeps others out; the peer's user is checked as well, so that a
        // socket handed on by its owner does not make a stranger an operator.
        if (FPeers.size() >= MaxConnections || !Trusted(PeerUser(Fd))) {
            ::close(Fd);
            continue;
        }
        FPeers[Fd].Deadline = TClock::now() + RequestTimeout;
    }
}

void TControlEndpoint::Read(int Fd, TPeer& Peer) {
    char Buffer[512];
    for (;;) {
        ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (Got <= 0) {
            FClosing.push_back(Fd); // gone before a whole command
            return;
        }
        Peer.Input.append(Buffer, static_cast<std::size_t>(Got));
        std::size_t Lf = Peer.Input.find('\n');
        if (Lf == std::string::npos && Peer.Input.size() <= MaxCommandBytes) {
            continue;
        }
        std::string Answer;
        // With the limit of 256, a line feed at index 256 ends the longest command and one at 257
        // is refused, as are 257 bytes without any. A carriage return before it counts towards the
        // limit, although it is removed below.
        if (Lf == std::string::npos || Lf > MaxCommandBytes) {
            Answer = "error command longer than " + std::to_string(MaxCommandBytes) + " bytes";
        } else {
            std::string Command = Peer.Input.substr(0, Lf);
            if (!Command.empty() && Command.back() == '\r') {
                Command.pop_back();
            }
            Answer = FHandler(Command);
        }
        // The client takes the first line feed as the end of the answer, so one inside the
        // handler's text would cut it short.
        Answer.erase(std::remove(Answer.begin(), Answer.end(), '\n'), Answer.end());
        Peer.Input.clear();
        Peer.Output = Answer + "\n";
        Peer.Answered = true;
        Write(Fd, Peer);
        return;
    }
}

void TControlEndpoint::Write(int Fd, TPeer& Peer) {
    while (Peer.Written < Peer.Output.size()) {
        ssize_t Sent = posix::SendNoSignal(Fd, Peer.Output.data() + Peer.Written, Peer.Output.size() - Peer.Written);
        if (Sent < 0 && errno == EINTR) {
            continue;
        }
        if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (Sent <= 0) {
            break;
        }
        Peer.Written += static_cast<std::size_t>(Sent);
    }
    // Reached when all is sent and also when sending failed; the connection ends either way.
    FClosing.push_back(Fd);
}

void TControlEndpoint::Close(int Fd) {
    if (FPeers.erase(Fd) != 0) {
        ::close(Fd);
    }
}

std::string AskControlSocket(const std::string& Path, const std::string& Command, std::chrono::milliseconds Timeout) {
    sockaddr_un Address{};
    if (!FillAddress(Path, Address)) {
        throw ESocketError("The control socket path \"" + Path + "\" is empty or too long");
    }
    int Fd = posix::OpenSocket(AF_UNIX, SOCK_STREAM, 0, false);
    if (Fd < 0) {
        throw ESocketError("socket: " + ErrnoText(errno));
    }
    // The text is put together before the call, so errno is read before close() can change it.
    auto Fail = [&](const std::string& Why) {
        ::close(Fd);
        throw ESocketError("The control socket \"" + Path + "\": " + Why);
    };
    // A server whose backlog is full would hold connect() (and a full socket send()) without end.
    timeval Limit{static_cast<time_t>(Timeout.count() / 1000), static_cast<suseconds_t>(Timeout.count() % 1000 * 1000)};
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        Fail("cannot connect: " + ErrnoText(errno) + " (is the server running with --control-socket?)");
    }
    // Checked before the command is sent, so that another user's server does not get to see it.
    if (!Trusted(PeerUser(Fd))) {
        Fail("it is served by another user");
    }
    std::string Request = Command + "\n";
    // A short count is a failure too: without its line feed the server would go on waiting for the
    // command.
    if (posix::SendNoSignal(Fd, Request.data(), Request.size()) != static_cast<ssize_t>(Request.size())) {
        Fail("cannot send: " + ErrnoText(errno));
    }
    auto Deadline = std::chrono::steady_clock::now() + Timeout;
    std::string Answer;
    char Buffer[4096];
    while (Answer.find('\n') == std::string::npos) {
        // Worked out anew on each turn, so neither signals nor an answer arriving in pieces
        // lengthen the wait.
        auto Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
        if (Left <= 0) {
            Fail("no answer within " + std::to_string(Timeout.count() / 1000) + " s");
        }
        pollfd P{Fd, POLLIN, 0};
        int Ready = ::poll(&P, 1, static_cast<int>(Left));
        if (Ready < 0 && errno != EINTR) {
            Fail("poll: " + ErrnoText(errno));
        }
        if (Ready <= 0) {
            continue;
        }
        ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got <= 0) {
            Fail("closed without an answer");
        }
        Answer.append(Buffer, static_cast<std::size_t>(Got));
        // Bounds the memory used when a line feed never comes.
        if (Answer.size() > 65536) {
            Fail("an answer of more than 64 KiB");
        }
    }
    ::close(Fd);
    return Answer.substr(0, Answer.find('\n'));
}

} // namespace linkwell::server
