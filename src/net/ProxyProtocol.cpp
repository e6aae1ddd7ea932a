/*
 * Builds the messages sent to an HTTP or SOCKS5 proxy and reads its answers, without doing any
 * input or output itself. For SOCKS5 the order is greeting, choice, credentials if method 2 was
 * chosen, then connect; HTTP needs one request and one answer. Each parser reads Received from its
 * first byte and returns a default reply while too little has arrived, a failure with a message,
 * or an acceptance with the length of the answer. Bytes of an accepted answer must be dropped
 * before the next one is parsed.
 */
#include "net/ProxyProtocol.h"

#include "net/NativeSocket.h"

#include "linkwell/platform/Errors.h"
#include "net/PinnedKeys.h"

namespace linkwell {

namespace {

// At most this much of a proxy's text goes into an error message.
constexpr std::size_t MaxQuoted = 200;

// Untrusted bytes made fit for a message: printable ASCII kept, the rest as '?', cut short.
std::string Printable(std::string_view Text) {
    std::string Result;
    for (const char Character : Text.substr(0, MaxQuoted))
        Result += (Character >= 0x20 && Character < 0x7F) ? Character : '?';
    if (Text.size() > MaxQuoted)
        Result += "...";
    return Result;
}

TProxyReply Fail(std::string Message) {
    TProxyReply Reply;
    Reply.State = TProxyReply::Failed;
    Reply.Message = std::move(Message);
    return Reply;
}

// Length counts the bytes the answer takes up, so whatever follows in the buffer can be told apart
// from it. Method matters only for the SOCKS5 choice.
TProxyReply Accept(std::size_t Length, uint8_t Method = 0) {
    TProxyReply Reply;
    Reply.State = TProxyReply::Accepted;
    Reply.Length = Length;
    Reply.Method = Method;
    return Reply;
}

bool HasLineBreakOrNul(std::string_view Text) {
    // The length 3 is given because the text holds a NUL, at which a plain literal would end and
    // leave only "\r\n" to search for.
    return Text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string HostForRequest(const std::string& Host, uint16_t Port) {
    // A colon can only mean an IPv6 address here, since the port comes separately. The brackets
    // keep the address apart from the port: "[::1]:443".
    const bool IPv6 = Host.find(':') != std::string::npos;
    return (IPv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

void AppendPort(std::string& Out, uint16_t Port) {
    // High byte first, as SOCKS5 wants it: 443 is 0x01BB and goes out as 01 BB.
    Out += static_cast<char>(Port >> 8);
    Out += static_cast<char>(Port & 0xFF);
}

const char* Socks5ReplyText(uint8_t Code) {
    switch (Code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
    }
}

} // namespace

std::string FormatHttpConnect(const std::string& Host, uint16_t Port, const std::string& UserName,
                              const std::string& Password) {
    // A line break in the host would end the request line early and make the rest of the name read
    // as header lines.
    if (Host.empty() || HasLineBreakOrNul(Host))
        throw ESocketError("The host name \"" + Printable(Host) + "\" cannot be sent to an HTTP proxy.");
    if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password))
        throw ESocketError("The proxy user name or password holds a line break or a NUL byte.");
    const std::string Target = HostForRequest(Host, Port);
    std::string Request = "CONNECT " + Target + " HTTP/1.1\r\nHost: " + Target + "\r\n";
    // Without a user name no credentials are sent, even if Password is set.
    if (!UserName.empty())
        Request += "Proxy-Authorization: Basic " + detail::Base64(UserName + ":" + Password) + "\r\n";
    Request += "\r\n";
    return Request;
}

TProxyReply ParseHttpConnectReply(std::string_view Received) {
    // The header ends at an empty line; a bare LF is taken as a line end too.
    std::size_t End = std::string_view::npos;
    std::size_t EndLength = 0;
    // Looks at each LF for a second line end right behind it. In "HTTP/1.1 200 OK\r\n\r\n" the LF
    // at 16 is followed by CR LF, so End is 16, EndLength 3 and the header 19 bytes long.
    for (std::size_t At = Received.find('\n'); At != std::string_view::npos; At = Received.find('\n', At + 1)) {
        if (At + 1 < Received.size() && Received[At + 1] == '\n') {
            End = At;
            EndLength = 2;
            break;
        }
        if (At + 2 < Received.size() && Received[At + 1] == '\r' && Received[At + 2] == '\n') {
            End = At;
            EndLength = 3;
            break;
        }
    }
    if (End == std::string_view::npos || End + EndLength > MaxHttpProxyHeader) {
        // A header whose end was found but lies beyond the limit always fails here, as Received is
        // then longer still. Without an end, the failure at the limit stops a proxy from making
        // the caller collect bytes forever.
        if (Received.size() >= MaxHttpProxyHeader)
            return Fail("the proxy's answer header is longer than " + std::to_string(MaxHttpProxyHeader) + " bytes");
        return {};
    }
    std::string_view Status = Received.substr(0, Received.find('\n'));
    if (!Status.empty() && Status.back() == '\r')
        Status.remove_suffix(1);
    // "HTTP/1.x NNN reason"
    const bool Shaped = Status.size() >= 12 && Status.substr(0, 7) == "HTTP/1." && Status[8] == ' ' &&
                        Status[9] >= '1' && Status[9] <= '5' && Status[10] >= '0' && Status[10] <= '9' &&
                        Status[11] >= '0' && Status[11] <= '9' && (Status.size() == 12 || Status[12] == ' ');
    // The size test comes first in Shaped, so the fixed positions can be read without running past
    // a short line.
    if (!Shaped)
        return Fail("the proxy's answer is not HTTP: \"" + Printable(Status) + "\"");
    // Any 2xx status counts as success. The quoted text starts at the code, for example "407 Proxy
    // Authentication Required".
    if (Status[9] != '2')
        return Fail("the proxy answered \"" + Printable(Status.substr(9)) + "\"");
    return Accept(End + EndLength);
}

std::string FormatSocks5Greeting(bool OfferPassword) {
    // Version, number of methods, then the methods: 0 is no authentication, 2 a user name and
    // password. The lengths are given because the bytes include NULs.
    return OfferPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

TProxyReply ParseSocks5Choice(std::string_view Received, bool OfferedPassword) {
    if (Received.size() < 2)
        return {};
    if (Received[0] != 5)
        return Fail("the proxy's answer is not SOCKS5 (version " + std::to_string(uint8_t(Received[0])) + ")");
    const auto Method = static_cast<uint8_t>(Received[1]);
    // Method 2 is accepted only if it was offered. The caller must look at Method to know whether
    // the credentials have to be sent next.
    if (Method == 0 || (Method == 2 && OfferedPassword))
        return Accept(2, Method);
    if (Method == 0xFF)
        return Fail(OfferedPassword ? "the proxy accepts neither no authentication nor a user name and password"
                                    : "the proxy requires authentication");
    return Fail("the proxy chose authentication method " + std::to_string(Method) + ", which was not offered");
}

std::string FormatSocks5Credentials(const std::string& UserName, const std::string& Password) {
    // Each length travels in a single byte, so 255 is the most that fits; a longer text would be
    // announced with a wrong length.
    if (UserName.empty() || UserName.size() > 255)
        throw ESocketError("The SOCKS5 user name must be 1 to 255 bytes long.");
    if (Password.empty() || Password.size() > 255)
        throw ESocketError("The SOCKS5 password must be 1 to 255 bytes long.");
    std::string Request(1, '\x01');
    Request += static_cast<char>(UserName.size());
    Request += UserName;
    Request += static_cast<char>(Password.size());
    Request += Password;
    return Request;
}

TProxyReply ParseSocks5CredentialsReply(std::string_view Received) {
    if (Received.size() < 2)
        return {};
    // This exchange has its own version number, 1 and not the 5 of the other messages.
    if (Received[0] != 1)
        return Fail("the proxy's answer to the credentials is malformed (version " +
                    std::to_string(uint8_t(Received[0])) + ")");
    if (Received[1] != 0)
        return Fail("the proxy refused the user name and password");
    return Accept(2);
}

std::string FormatSocks5Connect(const std::string& Host, uint16_t Port) {
    std::string Request("\x05\x01\x00", 3);
    in_addr V4{};
    in6_addr V6{};
    // Address literals go out as raw bytes, which inet_pton already leaves in network order. Any
    // other text is sent as a name, so the proxy resolves it and no lookup happens here.
    if (inet_pton(AF_INET, Host.c_str(), &V4) == 1) {
        Request += '\x01';
        Request.append(reinterpret_cast<const char*>(&V4), sizeof V4);
    } else if (inet_pton(AF_INET6, Host.c_str(), &V6) == 1) {
        Request += '\x04';
        Request.append(reinterpret_cast<const char*>(&V6), sizeof V6);
    } else {
        if (Host.empty() || Host.size() > 255)
            throw ESocketError("A host name sent to a SOCKS5 proxy must be 1 to 255 bytes long.");
        Request += '\x03';
        // One length byte comes before the name: "example.org" is sent as 03 0B and its 11
        // characters.
        Request += static_cast<char>(Host.size());
        Request += Host;
    }
    AppendPort(Request, Port);
    return Request;
}

TProxyReply ParseSocks5ConnectReply(std::string_view Received) {
    if (Received.size() < 2)
        return {};
    if (Received[0] != 5)
        return Fail("the proxy's answer is not SOCKS5 (version " + std::to_string(uint8_t(Received[0])) + ")");
    const auto Code = static_cast<uint8_t>(Received[1]);
    // A refusal is reported from the first two bytes, without waiting for an address the proxy may
    // not send.
    if (Code != 0)
        return Fail("the proxy answered \"" + std::string(Socks5ReplyText(Code)) + "\" (SOCKS5 reply " +
                    std::to_string(Code) + ")");
    // The fifth byte is the length when the address is a name. Every valid answer is longer than
    // five bytes, so waiting for it cannot stall on a complete one.
    if (Received.size() < 5)
        return {};
    std::size_t Length = 0;
    switch (Received[3]) {
    case 1: Length = 4 + 4 + 2; break;
    case 4: Length = 4 + 16 + 2; break;
    // Four fixed bytes, the length byte, the name and the port: an 11-byte name makes 4 + 1 + 11 +
    // 2 = 18. The cast keeps lengths above 127 from turning negative where char is signed.
    case 3: Length = 4 + 1 + static_cast<uint8_t>(Received[4]) + 2; break;
    default: return Fail("the proxy's answer names address type " + std::to_string(uint8_t(Received[3])));
    }
    if (Received.size() < Length)
        return {};
    // The bound address itself is not used, but Length must cover it, or its bytes would be taken
    // for the first data from the target.
    return Accept(Length);
}

} // namespace linkwell
