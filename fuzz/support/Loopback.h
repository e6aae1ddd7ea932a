#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "../../tests/support/PortableSocket.h"

// Small blocking-with-deadline socket helpers for the fuzz harnesses and the fault tests that play
// a peer over loopback (127.0.0.1, ephemeral ports only), on POSIX systems and on Winsock. Every
// wait is bounded; a helper that runs out of time returns false or NoSocket instead of waiting on.

namespace linkwell::fuzz {

using TSteady = std::chrono::steady_clock;
using test::NoSocket;
using test::TSocket;

inline int RemainingMs(TSteady::time_point Deadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
    return Left < 0 ? 0 : static_cast<int>(Left);
}

inline void CloseSocket(TSocket Socket) {
    test::CloseSocket(Socket);
}

// Ends both directions of a connection at once (the peer sees its end).
inline void ShutdownBoth(TSocket Socket) {
#ifdef _WIN32
    ::shutdown(Socket, SD_BOTH);
#else
    ::shutdown(Socket, SHUT_RDWR);
#endif
}

// A listener on 127.0.0.1 at an ephemeral port (Backlog waiting connections); NoSocket on failure.
inline TSocket ListenLoopback(uint16_t& Port, int Backlog = 16) {
    const TSocket Fd = test::OpenStreamSocket(AF_INET);
    if (Fd == NoSocket)
        return NoSocket;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    test::TSockLen Length = sizeof Address;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 || ::listen(Fd, Backlog) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        CloseSocket(Fd);
        return NoSocket;
    }
    Port = ntohs(Address.sin_port);
    return Fd;
}

inline TSocket AcceptWithin(TSocket Listener, int TimeoutMs) {
    test::TPollFd P{Listener, POLLIN, 0};
    if (test::PollSockets(&P, 1, TimeoutMs) <= 0)
        return NoSocket;
    const TSocket Fd = test::AcceptSocket(Listener);
    if (Fd != NoSocket)
        test::SetNoDelay(Fd);
    return Fd;
}

// A non-blocking connection to 127.0.0.1:Port; NoSocket on failure.
inline TSocket ConnectLoopback(uint16_t Port, int TimeoutMs) {
    const TSocket Fd = test::OpenStreamSocket(AF_INET);
    if (Fd == NoSocket)
        return NoSocket;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        const int Error = test::SocketError();
#ifdef _WIN32
        const bool Pending = Error == WSAEWOULDBLOCK;
#else
        const bool Pending = Error == EINPROGRESS;
#endif
        if (!Pending) {
            CloseSocket(Fd);
            return NoSocket;
        }
    }
    test::TPollFd P{Fd, POLLOUT, 0};
    int Error = 0;
    test::TSockLen Length = sizeof Error;
    if (test::PollSockets(&P, 1, TimeoutMs) <= 0 ||
        ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&Error), &Length) != 0 || Error != 0) {
        CloseSocket(Fd);
        return NoSocket;
    }
    test::SetNoDelay(Fd);
    return Fd;
}

// A non-blocking socket with a receive buffer: lines and everything else read from it.
class TPeerSocket {
public:
    explicit TPeerSocket(TSocket Fd) : FFd(Fd) {}
    ~TPeerSocket() {
        if (FFd != NoSocket)
            CloseSocket(FFd);
    }
    TPeerSocket(const TPeerSocket&) = delete;
    TPeerSocket& operator=(const TPeerSocket&) = delete;

    TSocket Fd() const { return FFd; }
    // True while it holds a socket.
    bool Valid() const { return FFd != NoSocket; }
    bool Closed() const { return FClosed; }
    // Bytes received and not read as lines yet.
    std::string& Received() { return FIn; }
    // Every byte received so far.
    const std::string& AllReceived() const { return FAll; }

    // Takes in what is readable now (waiting at most TimeoutMs); false once the peer has closed.
    bool Pump(int TimeoutMs) {
        if (FClosed)
            return false;
        test::TPollFd P{FFd, POLLIN, 0};
        if (test::PollSockets(&P, 1, TimeoutMs) <= 0)
            return true;
        char Buffer[65536];
        for (;;) {
            const auto Got = test::ReceiveSome(FFd, Buffer, sizeof Buffer);
            if (Got > 0) {
                FIn.append(Buffer, static_cast<std::size_t>(Got));
                FAll.append(Buffer, static_cast<std::size_t>(Got));
                continue;
            }
            if (Got < 0 && test::WouldBlock(test::SocketError()))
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
            const auto Sent = test::SendSome(FFd, Bytes.data(), Bytes.size());
            if (Sent > 0) {
                Bytes.remove_prefix(static_cast<std::size_t>(Sent));
                continue;
            }
            if (Sent < 0 && !test::WouldBlock(test::SocketError()))
                return false;
            if (TSteady::now() >= Deadline)
                return false;
            test::TPollFd P{FFd, POLLOUT | POLLIN, 0};
            test::PollSockets(&P, 1, 1);
            if ((P.revents & POLLIN) != 0)
                Pump(0);
        }
        return true;
    }

    void ShutdownWrite() { test::ShutdownSend(FFd); }

private:
    TSocket FFd;
    bool FClosed = false;
    std::string FIn;
    std::string FAll;
};

} // namespace linkwell::fuzz
