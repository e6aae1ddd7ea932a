#pragma once

#include <string>

#include <openssl/bio.h>

// Small helpers shared by the socket transports (and by the test peer, which reaches into src/):
// error texts for errno and the OpenSSL error queue, address formatting, and a socket BIO that
// never raises SIGPIPE.

struct sockaddr;

namespace linkwell::detail {

// strerror_r text for an errno value.
std::string ErrnoText(int Error);
// Drains this thread's OpenSSL error queue into one text ("a; b"); empty when the queue is empty.
std::string OpenSSLErrorText();
// "127.0.0.1" / "::1" for an IPv4 or IPv6 socket address; empty for other families.
std::string AddressText(const sockaddr* Address);
// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string HostPortText(const std::string& Host, unsigned Port);

// A BIO over a connected socket that sends without raising SIGPIPE (posix::SendNoSignal), so that writing to a connection the
// peer has reset raises an error instead of killing the process with SIGPIPE. The BIO does not
// own or close the socket. Handles EAGAIN like the stock socket BIO (retry flags), so it works on
// non-blocking sockets.
BIO* NewNoSignalSocketBio(int Fd);

} // namespace linkwell::detail
