// The proxy handshakes as pure functions: requests as the proxies expect them, answers (which are
// untrusted input) accepted only when well formed, and the proxy URL and environment rules.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "linkwell/net/Network.h"
#include "linkwell/platform/Errors.h"
#include "net/ProxyProtocol.h"

namespace linkwell {
namespace {

using namespace std::string_literals;

TEST(HttpProxyProtocolTest, ConnectRequest) {
    EXPECT_EQ("CONNECT chat.example:7000 HTTP/1.1\r\nHost: chat.example:7000\r\n\r\n",
              FormatHttpConnect("chat.example", 7000, "", ""));
    EXPECT_EQ("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
              "Proxy-Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n\r\n",
              FormatHttpConnect("::1", 443, "alice", "open sesame"));
    // Header injection through any field is refused.
    EXPECT_THROW(FormatHttpConnect("a\r\nX: y", 1, "", ""), ESocketError);
    EXPECT_THROW(FormatHttpConnect("a", 1, "al\nice", ""), ESocketError);
    EXPECT_THROW(FormatHttpConnect("a", 1, "alice", "pw\r\n"), ESocketError);
}

// The basic credentials in base64 for every length of the last group (padding of two, one and
// none) and for bytes above 0x7F ("\xC3\xA9" is UTF-8 "e acute").
TEST(HttpProxyProtocolTest, BasicCredentialsInBase64) {
    const struct {
        const char* User;
        const char* Password;
        const char* Encoded;
    } Cases[] = {
        {"a", "", "YTo="},
        {"ab", "", "YWI6"},
        {"a", "bc", "YTpiYw=="},
        {"\xC3\xA9", "\xFF", "w6k6/w=="},
        {"alice", "open sesame!", "YWxpY2U6b3BlbiBzZXNhbWUh"},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ("CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic "s + Case.Encoded + "\r\n\r\n",
                  FormatHttpConnect("h", 1, Case.User, Case.Password))
            << Case.User;
}

TEST(HttpProxyProtocolTest, Replies) {
    struct TCase {
        std::string Received;
        TProxyReply::TState State;
        std::size_t Length; // Accepted
        const char* InMessage; // Failed
    };
    const std::string Ok = "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n";
    const TCase Cases[] = {
        {Ok, TProxyReply::Accepted, Ok.size(), ""},
        // Bytes behind the empty line belong to the tunnel.
        {Ok + "Welcome\r\n", TProxyReply::Accepted, Ok.size(), ""},
        {"HTTP/1.1 200 OK\n\nrest", TProxyReply::Accepted, 17, ""},
        {"HTTP/1.1 204\r\n\r\n", TProxyReply::Accepted, 16, ""},
        {"HTTP/1.0 200 Connection established\r\n", TProxyReply::Incomplete, 0, ""},
        {"HTTP/1.0 2", TProxyReply::Incomplete, 0, ""},
        {"", TProxyReply::Incomplete, 0, ""},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nX: y\r\n\r\n<html>", TProxyReply::Failed, 0,
         "the proxy answered \"407 Proxy Authentication Required\""},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", TProxyReply::Failed, 0, "\"403 Forbidden\""},
        {"SSH-2.0-OpenSSH\r\n\r\n", TProxyReply::Failed, 0, "not HTTP"},
        {"HTTP/1.1 20x OK\r\n\r\n", TProxyReply::Failed, 0, "not HTTP"},
        {"HTTP/1.1 2000 OK\r\n\r\n", TProxyReply::Failed, 0, "not HTTP"},
        {"HTTP/2 200 OK\r\n\r\n", TProxyReply::Failed, 0, "not HTTP"},
        // Control bytes from the proxy do not reach the message as they are.
        {"HTTP/1.1 502 Bad\x1b[2J\r\n\r\n", TProxyReply::Failed, 0, "502 Bad?[2J"},
    };
    for (const TCase& Case : Cases) {
        const TProxyReply Reply = ParseHttpConnectReply(Case.Received);
        EXPECT_EQ(Case.State, Reply.State) << Case.Received;
        if (Case.State == TProxyReply::Accepted) {
            EXPECT_EQ(Case.Length, Reply.Length) << Case.Received;
        } else if (Case.State == TProxyReply::Failed) {
            EXPECT_NE(std::string::npos, Reply.Message.find(Case.InMessage)) << Reply.Message;
        }
    }
}

TEST(HttpProxyProtocolTest, HeaderSizeIsBounded) {
    std::string Endless = "HTTP/1.1 200 OK\r\n";
    while (Endless.size() + 30 < MaxHttpProxyHeader)
        Endless += "X-Filler: 0123456789\r\n";
    EXPECT_EQ(TProxyReply::Incomplete, ParseHttpConnectReply(Endless).State);
    Endless.resize(MaxHttpProxyHeader, 'x');
    const TProxyReply Reply = ParseHttpConnectReply(Endless);
    EXPECT_EQ(TProxyReply::Failed, Reply.State);
    EXPECT_NE(std::string::npos, Reply.Message.find("longer than")) << Reply.Message;
    // A complete header that ends past the bound is refused too.
    EXPECT_EQ(TProxyReply::Failed, ParseHttpConnectReply(Endless + "\r\n\r\n").State);
}

TEST(Socks5ProtocolTest, Requests) {
    EXPECT_EQ("\x05\x01\x00"s, FormatSocks5Greeting(false));
    EXPECT_EQ("\x05\x02\x00\x02"s, FormatSocks5Greeting(true));
    EXPECT_EQ("\x01\x05" "alice" "\x02" "pw"s, FormatSocks5Credentials("alice", "pw"));
    EXPECT_THROW(FormatSocks5Credentials("", "pw"), ESocketError);
    EXPECT_THROW(FormatSocks5Credentials("alice", std::string(256, 'p')), ESocketError);
    try {
        FormatSocks5Credentials("alice", std::string(300, 'q'));
    } catch (const ESocketError& Error) {
        EXPECT_EQ(std::string::npos, std::string(Error.what()).find("qqq")) << "the message holds the password";
    }
    // A name goes to the proxy to resolve; literals go as addresses.
    EXPECT_EQ("\x05\x01\x00\x03\x09localhost\x1b\x58"s, FormatSocks5Connect("localhost", 7000));
    EXPECT_EQ("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, FormatSocks5Connect("127.0.0.1", 80));
    EXPECT_EQ("\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s, FormatSocks5Connect("::1", 443));
    EXPECT_THROW(FormatSocks5Connect(std::string(256, 'h'), 1), ESocketError);
    EXPECT_THROW(FormatSocks5Connect("", 1), ESocketError);
}

TEST(Socks5ProtocolTest, Replies) {
    struct TCase {
        const char* Name;
        TProxyReply Reply;
        TProxyReply::TState State;
        std::size_t Length;
        const char* InMessage;
    };
    const TCase Cases[] = {
        {"no auth chosen", ParseSocks5Choice("\x05\x00"s, false), TProxyReply::Accepted, 2, ""},
        {"password chosen", ParseSocks5Choice("\x05\x02"s, true), TProxyReply::Accepted, 2, ""},
        {"password not offered", ParseSocks5Choice("\x05\x02"s, false), TProxyReply::Failed, 0, "not offered"},
        {"no method", ParseSocks5Choice("\x05\xff"s, false), TProxyReply::Failed, 0, "requires authentication"},
        {"not socks5", ParseSocks5Choice("\x04\x00"s, false), TProxyReply::Failed, 0, "not SOCKS5"},
        {"choice short", ParseSocks5Choice("\x05"s, false), TProxyReply::Incomplete, 0, ""},
        {"credentials ok", ParseSocks5CredentialsReply("\x01\x00"s), TProxyReply::Accepted, 2, ""},
        {"credentials refused", ParseSocks5CredentialsReply("\x01\x01"s), TProxyReply::Failed, 0, "refused the user"},
        {"credentials bad version", ParseSocks5CredentialsReply("\x05\x00"s), TProxyReply::Failed, 0, "malformed"},
        {"ipv4 bound", ParseSocks5ConnectReply("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34Welcome"s),
         TProxyReply::Accepted, 10, ""},
        {"ipv6 bound", ParseSocks5ConnectReply("\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x01"s),
         TProxyReply::Accepted, 22, ""},
        {"name bound", ParseSocks5ConnectReply("\x05\x00\x00\x03\x03" "abc" "\x00\x01"s), TProxyReply::Accepted, 10, ""},
        {"name bound short", ParseSocks5ConnectReply("\x05\x00\x00\x03\x03" "abc" "\x00"s), TProxyReply::Incomplete, 0,
         ""},
        {"ipv6 bound short", ParseSocks5ConnectReply("\x05\x00\x00\x04\x00"s), TProxyReply::Incomplete, 0, ""},
        {"refused", ParseSocks5ConnectReply("\x05\x05\x00\x01"s), TProxyReply::Failed, 0, "connection refused"},
        {"ruleset", ParseSocks5ConnectReply("\x05\x02"s), TProxyReply::Failed, 0, "not allowed by ruleset"},
        {"unknown code", ParseSocks5ConnectReply("\x05\x63"s), TProxyReply::Failed, 0, "reply 99"},
        {"bad address type", ParseSocks5ConnectReply("\x05\x00\x00\x07\x00\x00\x00"s), TProxyReply::Failed, 0,
         "address type 7"},
        {"not socks5 connect", ParseSocks5ConnectReply("HTTP/1.1 400"s), TProxyReply::Failed, 0, "not SOCKS5"},
    };
    for (const TCase& Case : Cases) {
        EXPECT_EQ(Case.State, Case.Reply.State) << Case.Name;
        if (Case.State == TProxyReply::Accepted) {
            EXPECT_EQ(Case.Length, Case.Reply.Length) << Case.Name;
        } else if (Case.State == TProxyReply::Failed) {
            EXPECT_NE(std::string::npos, Case.Reply.Message.find(Case.InMessage))
                << Case.Name << ": " << Case.Reply.Message;
        }
    }
}

TEST(ProxyUrlTest, ParsesAndRefuses) {
    struct TCase {
        const char* Url;
        TProxyKind Kind; // None: refused
        const char* Host;
        uint16_t Port;
        const char* User;
        const char* Password;
    };
    const TCase Cases[] = {
        {"http://proxy.example:3128", TProxyKind::HTTP, "proxy.example", 3128, "", ""},
        {"HTTP://proxy.example/", TProxyKind::HTTP, "proxy.example", 8080, "", ""},
        {"socks5://alice:p%40ss:w@[::1]:1080", TProxyKind::SOCKS5, "::1", 1080, "alice", "p@ss:w"},
        {"socks5h://bob@10.0.0.1", TProxyKind::SOCKS5, "10.0.0.1", 1080, "bob", ""},
        {"http://a:b@c@proxy:1", TProxyKind::HTTP, "proxy", 1, "a", "b@c"},
        {"ftp://proxy:21", TProxyKind::None, "", 0, "", ""},
        {"proxy:3128", TProxyKind::None, "", 0, "", ""},
        {"http://:3128", TProxyKind::None, "", 0, "", ""},
        {"http://proxy:0", TProxyKind::None, "", 0, "", ""},
        {"http://proxy:65536", TProxyKind::None, "", 0, "", ""},
        {"http://proxy:12ab", TProxyKind::None, "", 0, "", ""},
        {"http://proxy:", TProxyKind::None, "", 0, "", ""},
        {"http://[::1:3128", TProxyKind::None, "", 0, "", ""},
        {"http://[nothost]:3128", TProxyKind::None, "", 0, "", ""},
        {"http://proxy:3128/path", TProxyKind::None, "", 0, "", ""},
        {"http://:secret@proxy:3128", TProxyKind::None, "", 0, "", ""},
        {"http://u:%zzsecret@proxy:3128", TProxyKind::None, "", 0, "", ""},
    };
    for (const TCase& Case : Cases) {
        std::string Error;
        const std::optional<TProxySettings> Proxy = ParseProxyUrl(Case.Url, &Error);
        if (Case.Kind == TProxyKind::None) {
            EXPECT_FALSE(Proxy) << Case.Url;
            EXPECT_FALSE(Error.empty()) << Case.Url;
            EXPECT_EQ(std::string::npos, Error.find("secret")) << Error;
            continue;
        }
        ASSERT_TRUE(Proxy) << Case.Url << ": " << Error;
        EXPECT_EQ(Case.Kind, Proxy->Kind) << Case.Url;
        EXPECT_EQ(Case.Host, Proxy->Host) << Case.Url;
        EXPECT_EQ(Case.Port, Proxy->Port) << Case.Url;
        EXPECT_EQ(Case.User, Proxy->UserName) << Case.Url;
        EXPECT_EQ(Case.Password, Proxy->Password) << Case.Url;
    }
    const std::optional<TProxySettings> Proxy = ParseProxyUrl("socks5://alice:secret@[::1]:1080");
    ASSERT_TRUE(Proxy);
    EXPECT_EQ("socks5://alice@[::1]:1080", ProxyDisplayText(*Proxy));
}

TEST(ProxyUrlTest, EnvironmentRules) {
    struct TCase {
        const char* Host;
        const char* HttpsProxy;
        const char* AllProxy;
        const char* NoProxy;
        const char* Expected; // the proxy's host, "" for direct
    };
    const TCase Cases[] = {
        {"chat.example", "", "", "", ""},
        {"chat.example", "http://hp:1", "socks5://ap:2", "", "hp"},
        {"chat.example", "", "socks5://ap:2", "", "ap"},
        {"chat.example", "http://hp:1", "", "example", ""},
        {"chat.example", "http://hp:1", "", ".example", ""},
        {"chat.example", "http://hp:1", "", "other.org, chat.example:7000", ""},
        {"CHAT.Example.", "http://hp:1", "", "chat.example", ""},
        {"notchat.example", "http://hp:1", "", "chat.example", "hp"},
        {"chat.example.org", "http://hp:1", "", "chat.example", "hp"},
        {"chat.example", "http://hp:1", "", "*", ""},
        {"::1", "http://hp:1", "", "[::1]:8080", ""},
        {"[::1]", "http://hp:1", "", "::1", ""},
        {"127.0.0.1", "http://hp:1", "", "localhost 127.0.0.1", ""},
        {"127.0.0.10", "http://hp:1", "", "127.0.0.1", "hp"},
    };
    for (const TCase& Case : Cases) {
        std::string Error;
        const std::optional<TProxySettings> Proxy =
            ChooseProxy(Case.Host, Case.HttpsProxy, Case.AllProxy, Case.NoProxy, &Error);
        EXPECT_EQ(Case.Expected, Proxy ? Proxy->Host : "") << Case.Host << " / " << Case.NoProxy;
        EXPECT_TRUE(Error.empty()) << Error;
    }
    std::string Error;
    EXPECT_FALSE(ChooseProxy("chat.example", "gopher://x:secret@y", "", "", &Error));
    EXPECT_NE(std::string::npos, Error.find("not usable")) << Error;
    EXPECT_EQ(std::string::npos, Error.find("secret")) << Error;
}

} // namespace
} // namespace linkwell
