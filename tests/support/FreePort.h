#pragma once

// A loopback port for a server that a test starts as a process of its own (Redis, a proxy).

#include <cstdint>
#include <stdexcept>

#include "support/PortableSocket.h"

namespace linkwell::test {

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline uint16_t FreeLoopbackPort() {
    const TSocket Socket = OpenStreamSocket(AF_INET);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TSockLen Length = sizeof Address;
    if (Socket == NoSocket || ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        if (Socket != NoSocket)
            CloseSocket(Socket);
        throw std::runtime_error("no free port");
    }
    CloseSocket(Socket);
    return ntohs(Address.sin_port);
}

} // namespace linkwell::test
