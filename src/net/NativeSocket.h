#pragma once

#include <cstdint>
#include <string>

// The system's socket API as the network floor sees it: its headers, the type of a socket, and
// the one-time start of the socket library. Everything above src/net uses the floor's classes
// and never includes a system header of its own.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace linkwell::detail {

#ifdef _WIN32
// A SOCKET (UINT_PTR); INVALID_SOCKET when there is none.
using TNativeSocket = std::uintptr_t;
inline constexpr TNativeSocket InvalidNativeSocket = ~static_cast<std::uintptr_t>(0);
// Starts Winsock once for the process (later calls return at once); raises ESocketError when it
// cannot be started. Every function of the floor that touches a socket or the resolver calls it.
void StartNetworking();
#else
// A descriptor; -1 when there is none.
using TNativeSocket = int;
inline constexpr TNativeSocket InvalidNativeSocket = -1;
// Nothing to start on POSIX systems.
inline void StartNetworking() {}
#endif

} // namespace linkwell::detail
