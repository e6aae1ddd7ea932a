#pragma once

// A small HTTP/1.1 responder for scrapes and health checks, run inside the server's own poll loop:
// its listener and accepted sockets are non-blocking and polled with the clients', a request may
// be at most MaxRequestBytes (request line and headers), at most MaxConnections scrapers are served
// at once (a new one takes the place of the oldest that has sent no request yet), and a
// connection that has not been answered and written within RequestTimeout is closed. Every answer closes its
// connection: the write side at once, the socket when the peer closes (or at the deadline), so that unread request
// bytes never turn the close into a reset that destroys the answer. Nothing here ever waits. Private to the server;
// used only on the server's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "server/LocalEndpoint.h"

namespace linkwell::server {

// A non-blocking listening TCP socket on a numeric address ("[::1]" allowed) and port (0: any);
// raises ESocketError naming the address. Bound holds the address actually bound.
int OpenListeningSocket(const std::string& Address, uint16_t Port, sockaddr_storage& Bound);
// "HOST:PORT" (IPv6 in brackets) into its parts; false when it is not of that form.
bool SplitHostPort(std::string_view Text, std::string& Host, uint16_t& Port);

struct THttpResponse {
    int Status = 200;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body;
};

// The target of a request, from its head (request line and headers up to the blank line): empty
// when the head is malformed; Method is set to the request's method.
std::optional<std::string> RequestTarget(std::string_view Head, std::string& Method);
// The whole answer: status line, Content-Type, Content-Length, Connection: close, then the body
// (left out for HEAD).
std::string FormatHttpResponse(const THttpResponse& Response, bool WithBody);

class TMetricsEndpoint {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::size_t MaxRequestBytes = 8192;
    static constexpr std::size_t MaxConnections = 16;
    static constexpr std::chrono::milliseconds RequestTimeout{5000};

    // Handler: the answer for a GET or HEAD of Path (without the query).
    TMetricsEndpoint(std::string Address, uint16_t Port, std::function<THttpResponse(const std::string&)> Handler);
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint&) = delete;
    TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

    void Open();
    const std::string& Address() const { return FBoundAddress; }
    uint16_t Port() const { return FBoundPort; }

    void AddPollFds(std::vector<pollfd>& Fds) const;
    void Handle(const pollfd* Fds, std::size_t Count);
    TClock::time_point Due() const;
    void Tick(TClock::time_point Now);

private:
    struct TScrape {
        std::string Input;
        std::string Output;
        std::size_t Written = 0;
        bool Answered = false;
        bool Draining = false; // answered and written: what the peer still sends is read and dropped until it closes
        TClock::time_point Deadline;
    };
    void Accept();
    void MakeRoom();
    void Read(int Fd, TScrape& Scrape);
    void Answer(TScrape& Scrape, const THttpResponse& Response, bool WithBody);
    void Write(int Fd, TScrape& Scrape);
    void Drain(int Fd);
    void Close(int Fd);

    std::string FAddress;
    uint16_t FPort;
    std::function<THttpResponse(const std::string&)> FHandler;
    int FListener = -1;
    std::string FBoundAddress;
    uint16_t FBoundPort = 0;
    std::map<int, TScrape> FScrapes; // by socket
    std::vector<int> FClosing;
    TAcceptGate FAccepts;
};

} // namespace linkwell::server
