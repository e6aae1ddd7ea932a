/*
 * Opens a listening socket and answers each connection with one HTTP response, driven step by step
 * from a poll loop. After Open, each turn gathers sockets with AddPollFds, passes the polled
 * entries to Handle, and uses Due and Tick for deadlines. A connection moves from reading its head
 * to writing its answer and then to draining, and the two flags in its FScrapes entry decide which
 * step runs next. Steps that finish with a socket put it in FClosing, and it is closed after the
 * pass. The free functions parse and format text without touching sockets.
 */
#include "server/MetricsHttp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PosixCalls.h"
#include "linkwell/platform/Errors.h"
#include "server/ServerConnection.h"

namespace linkwell::server {

int OpenListeningSocket(const std::string& Address, uint16_t Port, sockaddr_storage& Bound) {
    addrinfo Hints{};
    Hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    std::string PortText = std::to_string(Port);
    // An IPv6 address may come in brackets ("[::1]").
    std::string Numeric = Address;
    // The resolver takes no brackets, so "[::1]" becomes "::1". The size test leaves "[]" as it
    // is, and the lookup then refuses it.
    if (Numeric.size() > 2 && Numeric.front() == '[' && Numeric.back() == ']') {
        Numeric = Numeric.substr(1, Numeric.size() - 2);
    }
    // AI_NUMERICHOST keeps this from asking a name server, so the call cannot stall on DNS. The
    // address family is left open in the hints and follows from the address.
    int Rc = getaddrinfo(Numeric.c_str(), PortText.c_str(), &Hints, &Found);
    if (Rc != 0 || Found == nullptr) {
        throw ESocketError("Cannot listen on \"" + Address + "\": not a numeric IP address (" + gai_strerror(Rc) +
                           ")");
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Guard(Found, &freeaddrinfo);
    std::string Where = Address + " port " + PortText;
    int Fd = posix::OpenSocket(Found->ai_family, SOCK_STREAM, 0, true);
    if (Fd < 0) {
        throw ESocketError("Cannot create a socket for " + Where + ": " + std::strerror(errno));
    }
    // Both socket options have to be set before bind. SO_REUSEADDR lets a restarted server take
    // its port again while old connections still linger in TIME_WAIT.
    int One = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (Found->ai_family == AF_INET6) {
        // "::" takes IPv4 clients too (as mapped addresses), whatever the system's default.
        int Zero = 0;
        ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &Zero, sizeof Zero);
    }
    if (::bind(Fd, Found->ai_addr, Found->ai_addrlen) != 0 || ::listen(Fd, SOMAXCONN) != 0) {
        // close may overwrite errno, so the cause is kept for the message.
        int Saved = errno;
        ::close(Fd);
        throw ESocketError("Cannot listen on " + Where + ": " + std::strerror(Saved));
    }
    // With port 0 the system picks the port at bind, so the real one has to be read back from the
    // socket.
    Bound = {};
    socklen_t Length = sizeof Bound;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Bound), &Length);
    return Fd;
}

// Splits at the last colon: "[::1]:9090" gives Host "[::1]", brackets kept as OpenListeningSocket
// accepts them, and Port 9090. An empty host or port is refused, port 0 passes, and the outputs
// are untouched on failure.
bool SplitHostPort(std::string_view Text, std::string& Host, uint16_t& Port) {
    std::size_t Colon = Text.rfind(':');
    if (Colon == std::string_view::npos || Colon == 0 || Colon + 1 == Text.size()) {
        return false;
    }
    std::string_view HostPart = Text.substr(0, Colon);
    if (HostPart.find(':') != std::string_view::npos && (HostPart.front() != '[' || HostPart.back() != ']')) {
        return false; // an IPv6 address needs its brackets here
    }
    unsigned long Value = 0;
    for (char C : Text.substr(Colon + 1)) {
        // Testing Value before each further digit keeps it from overflowing on long input:
        // "999999" stops at its sixth digit, when Value is 99999. A last digit that passes the
        // limit, as in 65536, is caught after the loop.
        if (C < '0' || C > '9' || Value > 65535) {
            return false;
        }
        Value = Value * 10 + static_cast<unsigned long>(C - '0');
    }
    if (Value > 65535) {
        return false;
    }
    Host = std::string(HostPart);
    Port = static_cast<uint16_t>(Value);
    return true;
}

std::optional<std::string> RequestTarget(std::string_view Head, std::string& Method) {
    std::size_t LineEnd = Head.find("\r\n");
    // Read hands over the head without its blank line, so a request with no headers has no line
    // break here. LineEnd is then npos and substr takes the whole head.
    std::string_view Line = Head.substr(0, LineEnd);
    std::size_t First = Line.find(' ');
    if (First == std::string_view::npos || First == 0) {
        return std::nullopt;
    }
    // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters between them and is returned as "/metrics". Two spaces in a row would make an
    // empty target and are refused, which also makes the later front() valid.
    std::size_t Second = Line.find(' ', First + 1);
    if (Second == std::string_view::npos || Second == First + 1 || Line.substr(Second + 1).rfind("HTTP/1.", 0) != 0) {
        return std::nullopt;
    }
    Method = std::string(Line.substr(0, First));
    std::string_view Target = Line.substr(First + 1, Second - First - 1);
    if (Target.front() != '/') {
        return std::nullopt;
    }
    return std::string(Target.substr(0, Target.find('?')));
}

std::string FormatHttpResponse(const THttpResponse& Response, bool WithBody) {
    const char* Reason = "OK";
    switch (Response.Status) {
    case 200:
        break;
    case 400:
        Reason = "Bad Request";
        break;
    case 404:
        Reason = "Not Found";
        break;
    case 405:
        Reason = "Method Not Allowed";
        break;
    case 408:
        Reason = "Request Timeout";
        break;
    case 431:
        Reason = "Request Header Fields Too Large";
        break;
    case 503:
        Reason = "Service Unavailable";
        break;
    default:
        Reason = "Status";
    }
    std::string Out = "HTTP/1.1 " + std::to_string(Response.Status) + " " + Reason + "\r\n";
    Out += "Content-Type: " + Response.ContentType + "\r\n";
    // The length is that of the full body even when WithBody is false, since a HEAD answer carries
    // the headers a GET would get.
    Out += "Content-Length: " + std::to_string(Response.Body.size()) + "\r\n";
    Out += "Connection: close\r\n\r\n";
    if (WithBody) {
        Out += Response.Body;
    }
    return Out;
}

TMetricsEndpoint::TMetricsEndpoint(std::string Address, uint16_t Port,
                                   std::function<THttpResponse(const std::string&)> Handler)
    : FAddress(std::move(Address)), FPort(Port), FHandler(std::move(Handler)) {}

TMetricsEndpoint::~TMetricsEndpoint() {
    for (auto& [Fd, Scrape] : FScrapes) {
        ::close(Fd);
    }
    if (FListener >= 0) {
        ::close(FListener);
    }
}

void TMetricsEndpoint::Open() {
    sockaddr_storage Bound{};
    FListener = OpenListeningSocket(FAddress, FPort, Bound);
    FBoundAddress = AddressText(Bound);
    // The port sits in a different structure for each family and is in network byte order.
    FBoundPort = ntohs(Bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(Bound).sin6_port
                                                   : reinterpret_cast<sockaddr_in&>(Bound).sin_port);
}

void TMetricsEndpoint::AddPollFds(std::vector<pollfd>& Fds) const {
    // While accepts are paused the listener is polled for nothing: a connection waiting in its
    // backlog would otherwise wake the loop at once, turn after turn.
    Fds.push_back({FListener, FAccepts.ListenEvents(), 0});
    for (const auto& [Fd, Scrape] : FScrapes) {
        // One direction is polled at a time. A socket being written is not polled for input,
        // because unread request bytes would wake the loop every turn while the peer is slow to
        // take the answer.
        Fds.push_back({Fd, static_cast<short>(Scrape.Answered && !Scrape.Draining ? POLLOUT : POLLIN), 0});
    }
}

void TMetricsEndpoint::Handle(const pollfd* Fds, std::size_t Count) {
    for (std::size_t I = 0; I < Count; ++I) {
        if (Fds[I].revents == 0) {
            continue;
        }
        if (Fds[I].fd == FListener) {
            Accept();
            continue;
        }
        // Accept may have closed this socket earlier in the same pass to make room. If a new
        // connection already took its number, the stale event merely leads to a read attempt that
        // finds nothing yet.
        auto It = FScrapes.find(Fds[I].fd);
        if (It == FScrapes.end()) {
            continue;
        }
        if (It->second.Draining) {
            Drain(It->first);
        } else if (!It->second.Answered) {
            Read(It->first, It->second);
        } else if ((Fds[I].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            Write(It->first, It->second);
        }
    }
    // Closing waits until here because Read and Write hold references into FScrapes, and erasing
    // the entry under them would leave those dangling.
    for (int Fd : FClosing) {
        Close(Fd);
    }
    FClosing.clear();
}

TMetricsEndpoint::TClock::time_point TMetricsEndpoint::Due() const {
    return EarliestDeadline(FScrapes, FAccepts.Due());
}

void TMetricsEndpoint::Tick(TClock::time_point Now) {
    FAccepts.Tick(Now);
    // The deadline is set once at accept and never extended, so a peer that sends or reads a byte
    // at a time, or never closes while draining, is still cut off.
    CollectExpired(FScrapes, Now, FClosing);
    for (int Fd : FClosing) {
        Close(Fd);
    }
    FClosing.clear();
}

void TMetricsEndpoint::Accept() {
    // At most 16 connections are taken per turn so that a burst cannot hold up the loop. The rest
    // wait in the backlog and the listener polls ready again.
    for (int I = 0; I < 16; ++I) {
        const int Fd = FAccepts.Accept(FListener);
        if (Fd < 0) {
            return;
        }
        if (FScrapes.size() >= MaxConnections) {
            MakeRoom();
        }
        FScrapes[Fd].Deadline = TClock::now() + RequestTimeout;
    }
}

// Every slot is taken: the oldest connection that has not sent its request gives way (or, when
// every one has been answered, the oldest of all), so that idle connections held open by anyone
// who can reach the port never keep a scraper out; they gain nothing by holding their slot.
void TMetricsEndpoint::MakeRoom() {
    auto Oldest = FScrapes.end();
    auto OldestIdle = FScrapes.end();
    for (auto It = FScrapes.begin(); It != FScrapes.end(); ++It) {
        // All connections get the same timeout, so the smallest deadline belongs to the one
        // accepted first.
        if (Oldest == FScrapes.end() || It->second.Deadline < Oldest->second.Deadline) {
            Oldest = It;
        }
        if (!It->second.Answered &&
            (OldestIdle == FScrapes.end() || It->second.Deadline < OldestIdle->second.Deadline)) {
            OldestIdle = It;
        }
    }
    auto Victim = OldestIdle != FScrapes.end() ? OldestIdle : Oldest;
    if (Victim != FScrapes.end()) {
        int Fd = Victim->first;
        Close(Fd);
        // Its number may come back with the next accept: a close still pending must not take that.
        FClosing.erase(std::remove(FClosing.begin(), FClosing.end(), Fd), FClosing.end());
    }
}

void TMetricsEndpoint::Read(int Fd, TScrape& Scrape) {
    char Buffer[4096];
    for (;;) {
        ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            FClosing.push_back(Fd);
            return;
        }
        if (Got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        Scrape.Input.append(Buffer, static_cast<std::size_t>(Got));
        // The search covers all input so far, so a blank line split between two reads is still
        // found.
        std::size_t End = Scrape.Input.find("\r\n\r\n");
        // The bound holds for the head itself, whether or not its end came in the same read.
        if ((End == std::string::npos && Scrape.Input.size() > MaxRequestBytes) ||
            (End != std::string::npos && End + 4 > MaxRequestBytes)) {
            // Counting the four bytes of the blank line, a head of exactly 8192 bytes passes and
            // one of 8193 is refused.
            Answer(Scrape, {431, "text/plain; charset=utf-8", "request too large\n"}, true);
            Write(Fd, Scrape);
            return;
        }
        if (End == std::string::npos) {
            continue;
        }
        std::string Method;
        auto Target = RequestTarget(std::string_view(Scrape.Input).substr(0, End), Method);
        if (!Target) {
            Answer(Scrape, {400, "text/plain; charset=utf-8", "bad request\n"}, true);
        } else if (Method != "GET" && Method != "HEAD") {
            Answer(Scrape, {405, "text/plain; charset=utf-8", "only GET and HEAD\n"}, true);
        } else {
            Answer(Scrape, FHandler(*Target), Method == "GET");
        }
        // Writing starts at once instead of waiting for the next poll, so a short answer usually
        // leaves in this same turn.
        Write(Fd, Scrape);
        return;
    }
}

void TMetricsEndpoint::Answer(TScrape& Scrape, const THttpResponse& Response, bool WithBody) {
    Scrape.Input.clear();
    Scrape.Output = FormatHttpResponse(Response, WithBody);
    Scrape.Answered = true;
}

// Sends from Written onward, so a full socket buffer just ends the call and the next POLLOUT
// resumes there. A hard error leaves the loop too and takes the same path into draining, where the
// failed socket is noticed.
void TMetricsEndpoint::Write(int Fd, TScrape& Scrape) {
    while (Scrape.Written < Scrape.Output.size()) {
        ssize_t Sent =
            posix::SendNoSignal(Fd, Scrape.Output.data() + Scrape.Written, Scrape.Output.size() - Scrape.Written);
        if (Sent < 0 && errno == EINTR) {
            continue;
        }
        if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (Sent <= 0) {
            break;
        }
        Scrape.Written += static_cast<std::size_t>(Sent);
    }
    ::shutdown(Fd, SHUT_WR);
    // From here the socket is polled for input again and Handle sends its events to Drain.
    Scrape.Draining = true;
    Scrape.Output.clear();
    Drain(Fd);
}

void TMetricsEndpoint::Drain(int Fd) {
    char Buffer[4096];
    // At most 64 reads of 4096 bytes, 256 KiB, are dropped per call, so a peer that keeps sending
    // cannot hold the loop. What remains makes the socket ready again next turn.
    for (int I = 0; I < 64; ++I) {
        ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (Got > 0) {
            continue;
        }
        if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        FClosing.push_back(Fd); // closed by the peer, or failed
        return;
    }
}

void TMetricsEndpoint::Close(int Fd) {
    // The descriptor is closed only if its entry was still there, so a second Close for the same
    // number cannot hit a descriptor that has since been given to something else.
    if (FScrapes.erase(Fd) != 0) {
        ::close(Fd);
    }
}

} // namespace linkwell::server
