#pragma once

// A loopback port for a server that a test starts as a process of its own (Redis, a proxy).

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "PosixCalls.h"

namespace linkwell::test {

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline uint16_t FreeLoopbackPort() {
    int Fd = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        ::close(Fd);
        throw std::runtime_error("no free port");
    }
    ::close(Fd);
    return ntohs(Address.sin_port);
}

} // namespace linkwell::test
