#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "PosixCalls.h"

// Small blocking-with-deadline socket helpers for the fuzz harnesses that play a peer over
// loopback (127.0.0.1, ephemeral ports only). Every wait is bounded; a helper that runs out of
// time returns false or -1 instead of waiting on.

namespace linkwell::fuzz {

using TSteady = std::chrono::steady_clock;

inline int RemainingMs(TSteady::time_point Deadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
    return Left < 0 ? 0 : static_cast<int>(Left);
}

// A listener on 127.0.0.1 at an ephemeral port; -1 on failure.
inline int ListenLoopback(uint16_t& Port) {
    int Fd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
    if (Fd < 0)
        return -1;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 || ::listen(Fd, 16) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        ::close(Fd);
        return -1;
    }
    Port = ntohs(Address.sin_port);
    return Fd;
}

inline int AcceptWithin(int Listener, int TimeoutMs) {
    pollfd P{Listener, POLLIN, 0};
    if (::poll(&P, 1, TimeoutMs) <= 0)
        return -1;
    int Fd = posix::AcceptSocket(Listener, nullptr, nullptr, true);
    if (Fd >= 0) {
        int One = 1;
        ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    }
    return Fd;
}

// A non-blocking connection to 127.0.0.1:Port; -1 on failure.
inline int ConnectLoopback(uint16_t Port, int TimeoutMs) {
    int Fd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, true);
    if (Fd < 0)
        return -1;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 && errno != EINPROGRESS) {
        ::close(Fd);
        return -1;
    }
    pollfd P{Fd, POLLOUT, 0};
    int Error = 0;
    socklen_t Length = sizeof Error;
    if (::poll(&P, 1, TimeoutMs) <= 0 || ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0 || Error != 0) {
        ::close(Fd);
        return -1;
    }
    int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    return Fd;
}

// A non-blocking socket with a receive buffer: lines and everything else read from it.
class TPeerSocket {
public:
    explicit TPeerSocket(int Fd) : FFd(Fd) {}
    ~TPeerSocket() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TPeerSocket(const TPeerSocket&) = delete;
    TPeerSocket& operator=(const TPeerSocket&) = delete;

    int Fd() const { return FFd; }
    bool Closed() const { return FClosed; }
    // Bytes received and not read as lines yet.
    std::string& Received() { return FIn; }
    // Every byte received so far.
    const std::string& AllReceived() const { return FAll; }

    // Takes in what is readable now (waiting at most TimeoutMs); false once the peer has closed.
    bool Pump(int TimeoutMs) {
        if (FClosed)
            return false;
        pollfd P{FFd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0)
            return true;
        char Buffer[65536];
        for (;;) {
            ssize_t Got = ::recv(FFd, Buffer, sizeof Buffer, 0);
            if (Got > 0) {
                FIn.append(Buffer, static_cast<std::size_t>(Got));
                FAll.append(Buffer, static_cast<std::size_t>(Got));
                continue;
            }
            if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return true;
            FClosed = true; // end of stream or reset
            return false;
        }
    }

    // The next line (without LF and one CR before it), or false on time-out / close.
    bool ReadLine(std::string& Line, int TimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            std::size_t Lf = FIn.find('\n');
            if (Lf != std::string::npos) {
                Line.assign(FIn, 0, Lf);
                if (!Line.empty() && Line.back() == '\r')
                    Line.pop_back();
                FIn.erase(0, Lf + 1);
                return true;
            }
            if (TSteady::now() >= Deadline || !Pump(RemainingMs(Deadline)))
                return false;
        }
    }

    // Writes all of Bytes while taking in whatever arrives (so that neither side blocks on the
    // other); false on time-out or when the peer is gone.
    bool WriteAll(std::string_view Bytes, int TimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (!Bytes.empty()) {
            ssize_t Sent = posix::SendNoSignal(FFd, Bytes.data(), Bytes.size());
            if (Sent > 0) {
                Bytes.remove_prefix(static_cast<std::size_t>(Sent));
                continue;
            }
            if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (TSteady::now() >= Deadline)
                return false;
            pollfd P{FFd, POLLOUT | POLLIN, 0};
            ::poll(&P, 1, 1);
            if ((P.revents & POLLIN) != 0)
                Pump(0);
        }
        return true;
    }

    void ShutdownWrite() { ::shutdown(FFd, SHUT_WR); }

private:
    int FFd;
    bool FClosed = false;
    std::string FIn;
    std::string FAll;
};

} // namespace linkwell::fuzz
