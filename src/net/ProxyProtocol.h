#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The handshakes that open a tunnel through a proxy: HTTP CONNECT and SOCKS5 (no authentication,
/// or user name and password; the host name goes to the proxy, which resolves it). Pure
/// formatting and parsing: the socket work lives in the transport. A proxy's answer is untrusted
/// input, so every parser bounds what it accepts and reports a malformed answer as a failure,
/// with the offending text made printable and cut short. Internal to the library and its tests;
/// not installed.

namespace linkwell {

/// The result of parsing the bytes received so far from a proxy.
struct TProxyReply {
    /// Incomplete: more bytes are needed; Accepted: the tunnel is open; Failed: it is not.
    enum TState : uint8_t { Incomplete, Accepted, Failed };
    TState State = Incomplete; ///< where the answer stands
    /// Accepted and Failed: the length of the answer (bytes after it belong to the tunnel).
    std::size_t Length = 0;
    /// SOCKS5 method choice, when accepted: 0 (none) or 2 (user name and password).
    uint8_t Method = 0;
    /// Failed: what went wrong, for an error message.
    std::string Message;
};

/// The most an HTTP proxy's answer header may take, status line included.
inline constexpr std::size_t MaxHttpProxyHeader = 16384;

/// "CONNECT host:port HTTP/1.1" with a Host header and, when UserName is not empty, basic
/// credentials. Raises ESocketError for a host, user name or password holding CR, LF or NUL.
std::string FormatHttpConnect(const std::string& Host, uint16_t Port, const std::string& UserName,
                              const std::string& Password);
/// An answer is complete at its empty line; a 2xx status is Accepted, anything else Failed with
/// the status line in Message. Failed too when the header grows past MaxHttpProxyHeader without
/// ending or the status line is not HTTP.
TProxyReply ParseHttpConnectReply(std::string_view Received);

/// The greeting: version 5 and the methods offered (none; with OfferPassword, user/password too).
std::string FormatSocks5Greeting(bool OfferPassword);
/// The proxy's method choice (2 bytes); a method not offered is a failure.
TProxyReply ParseSocks5Choice(std::string_view Received, bool OfferedPassword);
/// The user name and password request; raises ESocketError when either is empty or longer than
/// 255 bytes (the message never holds the password).
std::string FormatSocks5Credentials(const std::string& UserName, const std::string& Password);
/// The answer to the credentials (2 bytes); status 0 accepts.
TProxyReply ParseSocks5CredentialsReply(std::string_view Received);
/// The connect request: an IPv4 or IPv6 literal as an address, any other host as a name for the
/// proxy to resolve. Raises ESocketError for an empty name or one longer than 255 bytes.
std::string FormatSocks5Connect(const std::string& Host, uint16_t Port);
/// The connect answer (its length depends on the address type in it); reply code 0 accepts,
/// the others fail with their meaning in Message.
TProxyReply ParseSocks5ConnectReply(std::string_view Received);

} // namespace linkwell
