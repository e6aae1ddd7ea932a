#pragma once

#include <string>

#ifndef _WIN32
#include <openssl/bio.h>
#endif

// Small helpers shared by the socket transports (and by the test peer, which reaches into src/):
// error texts for errno and the OpenSSL error queue, address formatting, and a socket BIO that
// never raises SIGPIPE.

struct sockaddr;

namespace linkwell::detail {

// strerror_r text for an errno value; on Windows the same text for the Winsock code of the same
// condition (WSAECONNREFUSED reads "Connection refused"), the system's text for the others.
std::string ErrnoText(int Error);
// Drains this thread's OpenSSL error queue into one text ("a; b"); empty when the queue is empty.
std::string OpenSSLErrorText();
// "127.0.0.1" / "::1" for an IPv4 or IPv6 socket address; empty for other families.
std::string AddressText(const sockaddr* Address);
// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string HostPortText(const std::string& Host, unsigned Port);

#ifndef _WIN32
// A BIO over a connected socket that sends without raising SIGPIPE (posix::SendNoSignal), so that writing to a connection the
// peer has reset raises an error instead of killing the process with SIGPIPE. The BIO does not
// own or close the socket. Handles EAGAIN like the stock socket BIO (retry flags), so it works on
// non-blocking sockets.
BIO* NewNoSignalSocketBio(int Fd);
#endif

} // namespace linkwell::detail
