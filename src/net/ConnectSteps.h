#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/NativeSocket.h"
#include "net/SocketChannel.h"

// What the making of a connection (Connect.cpp, the same on every system) asks of the system's
// socket file (SocketTransport.cpp on POSIX, win32/SocketTransport.cpp on Windows).

namespace linkwell::detail {

// One address to connect to, with its text for messages.
struct TCandidate {
    sockaddr_storage Address{};
    socklen_t Length = 0;
    int Family = AF_UNSPEC;
    std::string Text;
};

// How many connects may run at once: as many as one wait of this system can watch beside the
// signal.
extern const std::size_t MaxConnectAttempts;

// Starts a non-blocking connect to Candidate (TCP_NODELAY set). Returns the socket (connected or
// connecting, as Pending says) or, with the reason in Error, an empty handle.
TSocketHandle StartConnect(const TCandidate& Candidate, bool& Pending, int& Error);

// Waits at most WaitMs (-1: no limit) until one of the connecting Sockets has finished or the
// signal fires (Woken; an abort is the caller's to raise). For each socket: -1 while it is still
// connecting, 0 once connected, else the error that ended it. Nothing finished after an
// interrupted wait.
std::vector<int> WaitForConnects(const std::vector<TNativeSocket>& Sockets, TWakeSignal& Signal, int WaitMs,
                                 bool& Woken);

// The text of getaddrinfo's Code (SystemError: errno when it ran, for EAI_SYSTEM).
std::string ResolveErrorText(int Code, int SystemError);

// One receive (Peek: without taking the bytes) or send on a non-blocking socket, never raising
// SIGPIPE: the count, or -1 with the system's error in Error.
long ReceiveSome(TNativeSocket Fd, void* Buffer, std::size_t Count, bool Peek, int& Error);
long SendSome(TNativeSocket Fd, const void* Buffer, std::size_t Count, int& Error);
// Whether Error means the call was interrupted (try again) or would have blocked (wait).
bool Interrupted(int Error);
bool WouldBlock(int Error);

// The environment's proxy variable Name (lower case; the upper-case form too where the system
// tells them apart), as UTF-8; empty when unset.
std::string ProxyVariable(const char* Name);

// The plain TCP transport over a connected socket.
std::unique_ptr<ITransport> NewPlainTransport(TSocketHandle Socket, std::shared_ptr<TWakeSignal> Signal);

} // namespace linkwell::detail
