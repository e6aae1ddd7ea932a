#pragma once

// The few socket calls the test support makes (the scripted peer, free ports), the same on POSIX
// systems and on Winsock: a socket type, the last error, non-blocking sockets that child processes
// do not inherit, and a poll over several of them.

#include <cerrno>
#include <cstddef>
#include <string>

#include "net/NativeSocket.h"

#ifdef _WIN32
#include "net/SocketUtil.h"
#else
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "PosixCalls.h"
#endif

namespace linkwell::test {

using TSocket = detail::TNativeSocket;
inline constexpr TSocket NoSocket = detail::InvalidNativeSocket;

#ifdef _WIN32
using TPollFd = WSAPOLLFD;
using TSockLen = int;
inline int SocketError() {
    return ::WSAGetLastError();
}
inline bool WouldBlock(int Error) {
    return Error == WSAEWOULDBLOCK || Error == WSAEINTR;
}
inline void CloseSocket(TSocket Socket) {
    ::closesocket(Socket);
}
inline int PollSockets(TPollFd* Sockets, std::size_t Count, int TimeoutMs) {
    return ::WSAPoll(Sockets, static_cast<ULONG>(Count), TimeoutMs);
}
inline bool MakeNonBlocking(TSocket Socket) {
    u_long On = 1;
    return ::ioctlsocket(Socket, FIONBIO, &On) == 0;
}
// A non-blocking TCP socket that child processes do not inherit.
inline TSocket OpenStreamSocket(int Family) {
    detail::StartNetworking();
    const TSocket Socket =
        ::WSASocketW(Family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (Socket != NoSocket && !MakeNonBlocking(Socket)) {
        CloseSocket(Socket);
        return NoSocket;
    }
    return Socket;
}
// The next waiting connection of Listener, non-blocking (what accept gives takes the listener's
// flags on Windows, but the blocking mode is set again to be sure).
inline TSocket AcceptSocket(TSocket Listener) {
    const TSocket Socket = ::accept(Listener, nullptr, nullptr);
    if (Socket != NoSocket && !MakeNonBlocking(Socket)) {
        CloseSocket(Socket);
        return NoSocket;
    }
    return Socket;
}
inline int SendSome(TSocket Socket, const char* Data, std::size_t Count) {
    return ::send(Socket, Data, static_cast<int>(Count > 1u << 30 ? 1u << 30 : Count), 0);
}
inline int ReceiveSome(TSocket Socket, char* Data, std::size_t Count) {
    return ::recv(Socket, Data, static_cast<int>(Count), 0);
}
inline void ShutdownSend(TSocket Socket) {
    ::shutdown(Socket, SD_SEND);
}
#else
using TPollFd = pollfd;
using TSockLen = socklen_t;
inline int SocketError() {
    return errno;
}
inline bool WouldBlock(int Error) {
    return Error == EAGAIN || Error == EWOULDBLOCK || Error == EINTR;
}
inline void CloseSocket(TSocket Socket) {
    ::close(Socket);
}
inline int PollSockets(TPollFd* Sockets, std::size_t Count, int TimeoutMs) {
    return ::poll(Sockets, Count, TimeoutMs);
}
inline TSocket OpenStreamSocket(int Family) {
    return posix::OpenSocket(Family, SOCK_STREAM, 0, true);
}
inline TSocket AcceptSocket(TSocket Listener) {
    return posix::AcceptSocket(Listener, nullptr, nullptr, true);
}
inline long SendSome(TSocket Socket, const char* Data, std::size_t Count) {
    return posix::SendNoSignal(Socket, Data, Count);
}
inline long ReceiveSome(TSocket Socket, char* Data, std::size_t Count) {
    return ::recv(Socket, Data, Count, 0);
}
inline void ShutdownSend(TSocket Socket) {
    ::shutdown(Socket, SHUT_WR);
}
#endif

inline void SetNoDelay(TSocket Socket) {
    const int One = 1;
    ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&One), sizeof One);
}

// Makes the next close send a reset (RST) instead of a FIN.
inline void ResetOnClose(TSocket Socket) {
    const linger Linger{1, 0};
    ::setsockopt(Socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Linger), sizeof Linger);
}

inline std::string SocketErrorText(int Error) {
#ifdef _WIN32
    return detail::ErrnoText(Error);
#else
    return posix::ErrorText(Error);
#endif
}

} // namespace linkwell::test
