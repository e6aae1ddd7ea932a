#include "net/SocketTransport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "linkwell/platform/Errors.h"
#include "net/ProxyProtocol.h"
#include "net/SocketChannel.h"
#include "net/SocketUtil.h"

namespace linkwell {

using detail::ErrnoText;
using detail::HostPortText;
using detail::TDeadline;
using detail::TSocketHandle;
using detail::TWaitResult;
using detail::WaitSocket;

// ---- TWakeSignal ------------------------------------------------------------------------------

TWakeSignal::TWakeSignal() {
    if (!posix::OpenWake(FFds))
        throw ESocketError("Cannot create the wake event: " + ErrnoText(errno));
}

TWakeSignal::~TWakeSignal() {
    posix::CloseWake(FFds);
}

void TWakeSignal::Wake() noexcept {
    // A full counter or pipe (never in practice) still leaves the descriptor readable, which is
    // all a wait needs.
    posix::SignalWake(FFds);
}

void TWakeSignal::Abort() noexcept {
    FAborted.store(true, std::memory_order_release);
    Wake();
}

void TWakeSignal::ThrowIfAborted() const {
    if (Aborted())
        throw EAbortedError("The connection operation was aborted.");
}

void TWakeSignal::Clear() noexcept {
    posix::DrainWake(FFds);
}

void TWakeSignal::SetStepDeadline(uint32_t TimeoutMs, std::string What) {
    if (TimeoutMs == 0) {
        ClearStepDeadline();
        return;
    }
    FHasDeadline = true;
    FDeadlineMs = TimeoutMs;
    FDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    FDeadlineWhat = std::move(What);
}

void TWakeSignal::ClearStepDeadline() noexcept {
    FHasDeadline = false;
}

void TWakeSignal::ThrowIfPastDeadline() const {
    if (FHasDeadline && std::chrono::steady_clock::now() >= FDeadline)
        throw ETimeoutError(FDeadlineWhat + " took longer than " + std::to_string(FDeadlineMs) + " ms.");
}

int TWakeSignal::LimitWait(int TimeoutMs) const {
    if (!FHasDeadline)
        return TimeoutMs;
    const auto Left =
        std::chrono::ceil<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now()).count();
    const int LeftMs = Left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(Left, INT_MAX));
    return TimeoutMs < 0 ? LeftMs : std::min(TimeoutMs, LeftMs);
}

namespace detail {

// ---- shared pieces ----------------------------------------------------------------------------

TSocketHandle& TSocketHandle::operator=(TSocketHandle&& Other) noexcept {
    if (this != &Other) {
        Close();
        FFd = Other.Release();
    }
    return *this;
}

void TSocketHandle::Close() {
    if (FFd >= 0) {
        // Half-close first and take in what has already arrived: closing a socket that still
        // holds unread input makes the kernel reset the connection, and a reset can discard what
        // we wrote last (the tail of an upload, a final chat line) before the peer has read it.
        // Neither step waits.
        ::shutdown(FFd, SHUT_WR);
        char Sink[16384];
        for (int Round = 0; Round < 64 && ::recv(FFd, Sink, sizeof Sink, MSG_DONTWAIT) > 0; ++Round) {
        }
        ::close(FFd);
        FFd = -1;
    }
}

void TSocketHandle::SetSendBufferSize(int Bytes) const {
    if (FFd >= 0 && Bytes > 0)
        ::setsockopt(FFd, SOL_SOCKET, SO_SNDBUF, &Bytes, sizeof Bytes);
}

std::string TSocketHandle::PeerAddress() const {
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    if (FFd < 0 || ::getpeername(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        return {};
    return AddressText(reinterpret_cast<sockaddr*>(&Address));
}

TDeadline::TDeadline(int TimeoutMs)
    : FTimeoutMs(TimeoutMs), FEnd(std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs)) {}

int TDeadline::RemainingMs() const {
    if (FTimeoutMs <= 0)
        return FTimeoutMs < 0 ? -1 : 0;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(FEnd - std::chrono::steady_clock::now()).count();
    return Left <= 0 ? 0 : static_cast<int>(Left);
}

TWaitResult WaitSocket(int Fd, short Events, const TDeadline& Deadline, TWakeSignal& Signal, bool WakeEnds) {
    for (;;) {
        Signal.ThrowIfAborted();
        Signal.ThrowIfPastDeadline();
        pollfd Polled[2] = {{Fd, Events, 0}, {Signal.Handle(), POLLIN, 0}};
        const int Result = ::poll(Polled, 2, Signal.LimitWait(Deadline.RemainingMs()));
        if (Result < 0) {
            if (errno == EINTR)
                continue;
            throw ESocketError("Waiting for the socket failed: " + ErrnoText(errno));
        }
        if (Result == 0) {
            Signal.ThrowIfPastDeadline();
            return TWaitResult::TimedOut;
        }
        if (Polled[1].revents) {
            Signal.ThrowIfAborted();
            Signal.Clear();
            if (!Polled[0].revents) {
                if (WakeEnds)
                    return TWaitResult::Woken;
                continue;
            }
        }
        return TWaitResult::Ready;
    }
}

TWaitResult WaitUnbounded(int Fd, short Events, TWakeSignal& Signal, bool WakeEnds, bool Write) {
    const uint32_t Stall = Write ? Signal.WriteStallLimit() : Signal.ReadStallLimit();
    if (Stall == 0)
        return WaitSocket(Fd, Events, TDeadline(-1), Signal, WakeEnds);
    const TWaitResult Result =
        WaitSocket(Fd, Events, TDeadline(static_cast<int>(std::min<uint32_t>(Stall, INT_MAX))), Signal, WakeEnds);
    if (Result == TWaitResult::TimedOut)
        throw ETimeoutError(std::string(Write ? "The peer took no byte of a write" : "No byte came from the peer") +
                            " for " + std::to_string(Stall) + " ms.");
    return Result;
}

bool ClosedByPeer(int Error) {
    return Error == ECONNRESET || Error == EPIPE || Error == ECONNABORTED;
}

} // namespace detail

namespace {

// Plain TCP. Used by the connection's owner thread; Wake and Abort from any thread.
class TPlainTransport final : public ITransport {
public:
    TPlainTransport(TSocketHandle Socket, std::shared_ptr<TWakeSignal> Signal)
        : FSocket(std::move(Socket)), FSignal(std::move(Signal)) {}

    std::size_t ReadSome(void* Buffer, std::size_t Count, int TimeoutMs) override {
        return ReadSomeScattered(Buffer, Count, nullptr, 0, TimeoutMs);
    }

    // One recvmsg over both pieces.
    std::size_t ReadSomeScattered(void* Buffer, std::size_t Count, void* Extra, std::size_t ExtraCount,
                                  int TimeoutMs) override {
        CheckOpen();
        if (Count == 0)
            return 0;
        iovec Pieces[2] = {{Buffer, Count}, {Extra, ExtraCount}};
        msghdr Message{};
        Message.msg_iov = Pieces;
        Message.msg_iovlen = Extra != nullptr && ExtraCount > 0 ? 2 : 1;
        const TDeadline Deadline(TimeoutMs);
        for (;;) {
            FSignal->ThrowIfAborted();
            const ssize_t Received = ::recvmsg(FSocket.Get(), &Message, 0);
            if (Received > 0)
                return static_cast<std::size_t>(Received);
            if (Received == 0)
                throw EConnectionClosedError("The connection was closed by the peer.");
            if (errno == EINTR)
                continue;
            if (detail::ClosedByPeer(errno))
                throw EConnectionClosedError("The connection was reset by the peer: " + ErrnoText(errno));
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw ESocketError("Reading from the connection failed: " + ErrnoText(errno));
            if (TimeoutMs == 0)
                return 0;
            const TWaitResult Waited = TimeoutMs < 0
                                           ? detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, true, false)
                                           : WaitSocket(FSocket.Get(), POLLIN, Deadline, *FSignal, true);
            if (Waited != TWaitResult::Ready)
                return 0;
        }
    }

    bool WaitReadable(int TimeoutMs) override {
        CheckOpen();
        FSignal->ThrowIfAborted();
        if (TimeoutMs < 0)
            return detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, true, false) == TWaitResult::Ready;
        return WaitSocket(FSocket.Get(), POLLIN, TDeadline(TimeoutMs), *FSignal, true) == TWaitResult::Ready;
    }

    void WriteAll(const void* Buffer, std::size_t Count) override { WriteGathered(Buffer, Count, nullptr, 0); }

    // Head and Body in one sendmsg (several when the socket takes them in parts), no copy first.
    void WriteGathered(const void* Head, std::size_t HeadCount, const void* Body, std::size_t BodyCount) override {
        iovec Pieces[2] = {{const_cast<void*>(Head), HeadCount}, {const_cast<void*>(Body), BodyCount}};
        SendVector(Pieces, 2);
    }

    // Every piece's head and body in one sendmsg, as for WriteGathered.
    void WritePieces(std::span<const TWritePiece> Pieces, bool MoreFollows) override {
        (void)MoreFollows; // plain TCP keeps nothing back
        std::vector<iovec> Parts;
        Parts.reserve(2 * Pieces.size());
        for (const TWritePiece& Piece : Pieces) {
            Parts.push_back({const_cast<void*>(Piece.Head), Piece.HeadCount});
            Parts.push_back({const_cast<void*>(Piece.Body), Piece.BodyCount});
        }
        SendVector(Parts.data(), Parts.size());
    }

    bool Readable() override {
        if (FSocket.Get() < 0)
            return false;
        pollfd Polled{FSocket.Get(), POLLIN, 0};
        return ::poll(&Polled, 1, 0) > 0;
    }

    void Close() override { FSocket.Close(); }
    bool IsOpen() const override { return FSocket.Get() >= 0; }
    void Wake() noexcept override { FSignal->Wake(); }
    void Abort() noexcept override { FSignal->Abort(); }

    void SetSendBufferSize(int Bytes) override { FSocket.SetSendBufferSize(Bytes); }
    std::string PeerAddress() const override { return FSocket.PeerAddress(); }

private:
    void CheckOpen() const {
        if (FSocket.Get() < 0)
            throw EConnectionClosedError("The connection is closed.");
    }

    // Sends the Left parts from Next in order with as few sendmsg calls as the socket allows,
    // waiting while it takes nothing; the parts are advanced as they go out.
    void SendVector(iovec* Next, std::size_t Left) {
        CheckOpen();
        const auto SkipEmpty = [&] {
            while (Left > 0 && Next->iov_len == 0) {
                ++Next;
                --Left;
            }
        };
        SkipEmpty();
        while (Left > 0) {
            FSignal->ThrowIfAborted();
            msghdr Message{};
            Message.msg_iov = Next;
            Message.msg_iovlen = std::min<std::size_t>(Left, IOV_MAX);
            const ssize_t Sent = posix::SendMsgNoSignal(FSocket.Get(), &Message);
            if (Sent >= 0) {
                for (auto Taken = static_cast<std::size_t>(Sent); Taken > 0;) {
                    const std::size_t Step = std::min(Taken, Next->iov_len);
                    Next->iov_base = static_cast<char*>(Next->iov_base) + Step;
                    Next->iov_len -= Step;
                    Taken -= Step;
                    SkipEmpty();
                }
                continue;
            }
            if (errno == EINTR)
                continue;
            if (detail::ClosedByPeer(errno))
                throw EConnectionClosedError("The connection was closed by the peer while writing: " +
                                             ErrnoText(errno));
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw ESocketError("Writing to the connection failed: " + ErrnoText(errno));
            detail::WaitUnbounded(FSocket.Get(), POLLOUT, *FSignal, false, true);
        }
    }

    TSocketHandle FSocket;
    std::shared_ptr<TWakeSignal> FSignal;
};

struct TAddressListDeleter {
    void operator()(addrinfo* List) const { freeaddrinfo(List); }
};

// One address to connect to, with its text for messages.
struct TCandidate {
    sockaddr_storage Address{};
    socklen_t Length = 0;
    int Family = AF_UNSPEC;
    std::string Text;
};

// Starts a non-blocking connect to Candidate. Returns the socket (connected or connecting, as
// Pending says) or, with the reason in Error, an empty handle.
TSocketHandle StartConnect(const TCandidate& Candidate, bool& Pending, int& Error) {
    TSocketHandle Socket(posix::OpenSocket(Candidate.Family, SOCK_STREAM, IPPROTO_TCP, true));
    if (Socket.Get() < 0) {
        Error = errno;
        return {};
    }
    // Every line goes out in one write; waiting for more data to coalesce only adds latency.
    const int One = 1;
    ::setsockopt(Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    Pending = false;
    if (::connect(Socket.Get(), reinterpret_cast<const sockaddr*>(&Candidate.Address), Candidate.Length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            Error = errno;
            return {};
        }
        Pending = true;
    }
    return Socket;
}

// The order of the attempts: with staggering, IPv6 first and the families taking turns (the
// resolver's order kept within each family); without, the resolver's order as it is.
void OrderCandidates(std::vector<TCandidate>& Candidates, bool Interleave) {
    if (!Interleave)
        return;
    std::vector<TCandidate> V6;
    std::vector<TCandidate> Others;
    for (TCandidate& Candidate : Candidates)
        (Candidate.Family == AF_INET6 ? V6 : Others).push_back(std::move(Candidate));
    Candidates.clear();
    for (std::size_t At = 0; At < V6.size() || At < Others.size(); ++At) {
        if (At < V6.size())
            Candidates.push_back(std::move(V6[At]));
        if (At < Others.size())
            Candidates.push_back(std::move(Others[At]));
    }
}

// Connects to the first of Candidates that accepts. With DelayMs 0 one attempt runs at a time and
// the next starts when it fails; above 0 the next also starts once DelayMs have passed since the
// last start, the attempts then running side by side; the first to connect wins and the others
// are closed. Every wait also watches the signal (abort, step deadline). Returns an empty handle
// when all fail, with "address: reason" for each in Failures.
TSocketHandle ConnectFirst(const std::vector<TCandidate>& Candidates, uint32_t DelayMs, TWakeSignal& Signal,
                           std::vector<std::string>& Failures, std::size_t& Winner) {
    using Clock = std::chrono::steady_clock;
    struct TAttempt {
        TSocketHandle Socket;
        std::size_t Index = 0;
    };
    std::vector<TAttempt> Running;
    std::size_t Next = 0;
    Clock::time_point LastStart{};
    const auto Failed = [&](std::size_t Index, int Error) {
        Failures.push_back(Candidates[Index].Text + ": " + ErrnoText(Error));
    };
    // Starts attempts until one is under way or connected at once (returned) or none are left.
    const auto StartNext = [&]() -> TSocketHandle {
        while (Next < Candidates.size()) {
            const std::size_t Index = Next++;
            bool Pending = false;
            int Error = 0;
            TSocketHandle Socket = StartConnect(Candidates[Index], Pending, Error);
            LastStart = Clock::now();
            if (Socket.Get() < 0) {
                Failed(Index, Error);
                continue;
            }
            if (!Pending) {
                Winner = Index;
                return Socket;
            }
            Running.push_back({std::move(Socket), Index});
            break;
        }
        return {};
    };
    for (;;) {
        if (Running.empty()) {
            if (Next >= Candidates.size())
                return {};
            if (TSocketHandle Socket = StartNext(); Socket.Get() >= 0)
                return Socket;
            continue;
        }
        Signal.ThrowIfAborted();
        Signal.ThrowIfPastDeadline();
        int WaitMs = -1;
        if (DelayMs > 0 && Next < Candidates.size()) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(LastStart + std::chrono::milliseconds(DelayMs) -
                                                                           Clock::now())
                                  .count();
            WaitMs = Left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(Left, INT_MAX));
        }
        std::vector<pollfd> Polled;
        for (const TAttempt& Attempt : Running)
            Polled.push_back({Attempt.Socket.Get(), POLLOUT, 0});
        Polled.push_back({Signal.Handle(), POLLIN, 0});
        const int Result = ::poll(Polled.data(), Polled.size(), Signal.LimitWait(WaitMs));
        if (Result < 0) {
            if (errno == EINTR)
                continue;
            throw ESocketError("Waiting for the connection failed: " + ErrnoText(errno));
        }
        if (Polled.back().revents) {
            Signal.ThrowIfAborted();
            // A wake does not end a connect.
            Signal.Clear();
        }
        if (Result == 0 || (Result == 1 && Polled.back().revents)) {
            Signal.ThrowIfPastDeadline();
            if (DelayMs > 0 && Next < Candidates.size() && Clock::now() >= LastStart + std::chrono::milliseconds(DelayMs))
                if (TSocketHandle Socket = StartNext(); Socket.Get() >= 0)
                    return Socket;
            continue;
        }
        bool AnyFailed = false;
        for (std::size_t At = Running.size(); At-- > 0;) {
            if (!Polled[At].revents)
                continue;
            int Error = 0;
            socklen_t Length = sizeof Error;
            if (::getsockopt(Running[At].Socket.Get(), SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
                Error = errno;
            if (Error == 0) {
                Winner = Running[At].Index;
                return std::move(Running[At].Socket);
            }
            Failed(Running[At].Index, Error);
            Running.erase(Running.begin() + static_cast<std::ptrdiff_t>(At));
            AnyFailed = true;
        }
        // A failed attempt hands its turn to the next address at once.
        if (AnyFailed && Next < Candidates.size())
            if (TSocketHandle Socket = StartNext(); Socket.Get() >= 0)
                return Socket;
    }
}

// A name resolution that runs on a helper thread of its own. The helper and the connecting thread
// share this state; whichever lets go last frees it, so the connecting thread may stop waiting
// (abort, deadline) while the helper is still inside getaddrinfo, which cannot be interrupted.
struct TResolution {
    std::mutex Lock;
    bool Done = false;         // under Lock
    int Code = 0;              // under Lock: getaddrinfo's result
    int SystemError = 0;       // under Lock: errno for EAI_SYSTEM
    addrinfo* Found = nullptr; // under Lock; owned here until taken
    TWakeSignal Finished;      // written once by the helper when Done is set

    ~TResolution() {
        if (Found)
            freeaddrinfo(Found);
    }
};

[[noreturn]] void ThrowResolveError(const std::string& Host, int Code, int SystemError) {
    throw ESocketError("Cannot resolve the host \"" + Host +
                       "\": " + (Code == EAI_SYSTEM ? ErrnoText(SystemError) : std::string(gai_strerror(Code))));
}

// Numeric addresses are read at once (NumericOnly: nothing else is accepted); a name is looked up by a helper thread while this thread
// waits on the signal (abort and step deadline included).
std::unique_ptr<addrinfo, TAddressListDeleter> ResolveHost(const std::string& Host, uint16_t Port,
                                                           TWakeSignal& Signal, bool NumericOnly) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    const std::string Service = std::to_string(Port);
    addrinfo* Found = nullptr;
    addrinfo NumericHints = Hints;
    NumericHints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const int Numeric = ::getaddrinfo(Host.c_str(), Service.c_str(), &NumericHints, &Found);
    if (Numeric == 0)
        return std::unique_ptr<addrinfo, TAddressListDeleter>(Found);
    if (Numeric != EAI_NONAME || NumericOnly)
        ThrowResolveError(Host, Numeric, errno);

    auto State = std::make_shared<TResolution>();
    try {
        std::thread([State, Host, Service, Hints] {
            addrinfo* Result = nullptr;
            const int Code = ::getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &Result);
            const int SystemError = errno;
            std::lock_guard Guard(State->Lock);
            State->Done = true;
            State->Code = Code;
            State->SystemError = SystemError;
            State->Found = Code == 0 ? Result : nullptr;
            State->Finished.Wake();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: resolve here, as a blocking call.
        const int Code = ::getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &Found);
        if (Code != 0)
            ThrowResolveError(Host, Code, errno);
        return std::unique_ptr<addrinfo, TAddressListDeleter>(Found);
    }
    for (;;) {
        {
            std::lock_guard Guard(State->Lock);
            if (State->Done) {
                if (State->Code != 0)
                    ThrowResolveError(Host, State->Code, State->SystemError);
                return std::unique_ptr<addrinfo, TAddressListDeleter>(std::exchange(State->Found, nullptr));
            }
        }
        // Raises on abort and when the step deadline passes; the helper is then left to finish.
        WaitSocket(State->Finished.Handle(), POLLIN, TDeadline(-1), Signal, false);
        State->Finished.Clear();
    }
}

// Sets a step deadline on the signal for as long as it lives.
class TStepDeadline {
public:
    TStepDeadline(TWakeSignal& Signal, uint32_t TimeoutMs, std::string What) : FSignal(Signal) {
        FSignal.SetStepDeadline(TimeoutMs, std::move(What));
    }
    ~TStepDeadline() { FSignal.ClearStepDeadline(); }
    TStepDeadline(const TStepDeadline&) = delete;
    TStepDeadline& operator=(const TStepDeadline&) = delete;

private:
    TWakeSignal& FSignal;
};


// The addresses to try for Host: from the application's resolver when it gave one (each a numeric
// address), else from the system's; only those of Family.
std::vector<TCandidate> FindCandidates(const std::string& Host, uint16_t Port, const TNetworkSettings& Network,
                                       TWakeSignal& Signal) {
    std::vector<TCandidate> Candidates;
    const auto Add = [&](const addrinfo& Address) {
        if ((Network.Family == TAddressFamily::IPv4Only && Address.ai_family != AF_INET) ||
            (Network.Family == TAddressFamily::IPv6Only && Address.ai_family != AF_INET6) ||
            Address.ai_addrlen > sizeof(sockaddr_storage))
            return;
        TCandidate Candidate;
        std::memcpy(&Candidate.Address, Address.ai_addr, Address.ai_addrlen);
        Candidate.Length = Address.ai_addrlen;
        Candidate.Family = Address.ai_family;
        Candidate.Text = detail::AddressText(Address.ai_addr);
        Candidates.push_back(std::move(Candidate));
    };
    if (Network.Resolver) {
        const std::vector<std::string> Found = Network.Resolver(Host);
        if (Found.empty())
            throw ESocketError("Cannot resolve the host \"" + Host + "\": the resolver found no address.");
        for (const std::string& Text : Found) {
            std::unique_ptr<addrinfo, TAddressListDeleter> Parsed = ResolveHost(Text, Port, Signal, true);
            for (const addrinfo* Address = Parsed.get(); Address; Address = Address->ai_next)
                Add(*Address);
        }
    } else {
        std::unique_ptr<addrinfo, TAddressListDeleter> Found = ResolveHost(Host, Port, Signal, false);
        for (const addrinfo* Address = Found.get(); Address; Address = Address->ai_next)
            Add(*Address);
    }
    if (Candidates.empty())
        throw ESocketError("Cannot connect to " + HostPortText(Host, Port) + ": it has no " +
                           (Network.Family == TAddressFamily::IPv4Only ? "IPv4" : "IPv6") + " address.");
    return Candidates;
}

// Reads one answer of a proxy with Parse over the bytes so far, taking from the socket no byte
// past the answer's end (what follows belongs to the tunnel): each round looks at what has
// arrived without taking it and takes only the part that the answer is known to cover.
TProxyReply ReadProxyReply(int Fd, TWakeSignal& Signal, const std::function<TProxyReply(std::string_view)>& Parse) {
    std::string Received;
    char Buffer[4096];
    for (;;) {
        Signal.ThrowIfAborted();
        const ssize_t Seen = ::recv(Fd, Buffer, sizeof Buffer, MSG_PEEK);
        if (Seen == 0)
            throw ESocketError("the proxy closed the connection before it answered");
        if (Seen < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw ESocketError("reading the proxy's answer failed: " + ErrnoText(errno));
            WaitSocket(Fd, POLLIN, TDeadline(-1), Signal, false);
            continue;
        }
        const std::size_t Before = Received.size();
        Received.append(Buffer, static_cast<std::size_t>(Seen));
        const TProxyReply Reply = Parse(Received);
        // Take what the answer covers: all of it when it is still incomplete.
        const std::size_t Take = Reply.State == TProxyReply::Incomplete
                                     ? static_cast<std::size_t>(Seen)
                                     : std::min(Reply.Length > Before ? Reply.Length - Before : 0,
                                                static_cast<std::size_t>(Seen));
        if (Take > 0 && ::recv(Fd, Buffer, Take, 0) != static_cast<ssize_t>(Take))
            throw ESocketError("reading the proxy's answer failed: " + ErrnoText(errno));
        if (Reply.State != TProxyReply::Incomplete)
            return Reply;
    }
}

void SendToProxy(int Fd, TWakeSignal& Signal, const std::string& Data) {
    std::size_t Sent = 0;
    while (Sent < Data.size()) {
        Signal.ThrowIfAborted();
        const ssize_t Count = posix::SendNoSignal(Fd, Data.data() + Sent, Data.size() - Sent);
        if (Count >= 0) {
            Sent += static_cast<std::size_t>(Count);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw ESocketError("writing to the proxy failed: " + ErrnoText(errno));
        WaitSocket(Fd, POLLOUT, TDeadline(-1), Signal, false);
    }
}

void ExpectAccepted(const TProxyReply& Reply) {
    if (Reply.State != TProxyReply::Accepted)
        throw ESocketError(Reply.Message);
}

// Opens the tunnel to Host:Port over Fd, connected to the proxy. Raises ESocketError with the
// reason (without any context; the caller adds it).
void OpenTunnel(int Fd, const TProxySettings& Proxy, const std::string& Host, uint16_t Port, TWakeSignal& Signal) {
    if (Proxy.Kind == TProxyKind::HTTP) {
        SendToProxy(Fd, Signal, FormatHttpConnect(Host, Port, Proxy.UserName, Proxy.Password));
        ExpectAccepted(ReadProxyReply(Fd, Signal, ParseHttpConnectReply));
        return;
    }
    const bool WithPassword = !Proxy.UserName.empty();
    SendToProxy(Fd, Signal, FormatSocks5Greeting(WithPassword));
    const TProxyReply Choice =
        ReadProxyReply(Fd, Signal, [&](std::string_view Received) { return ParseSocks5Choice(Received, WithPassword); });
    ExpectAccepted(Choice);
    if (Choice.Method == 2) {
        SendToProxy(Fd, Signal, FormatSocks5Credentials(Proxy.UserName, Proxy.Password));
        ExpectAccepted(ReadProxyReply(Fd, Signal, ParseSocks5CredentialsReply));
    }
    SendToProxy(Fd, Signal, FormatSocks5Connect(Host, Port));
    ExpectAccepted(ReadProxyReply(Fd, Signal, ParseSocks5ConnectReply));
}

// The proxy to use: the one set, else (when asked for) the one the environment names for Host.
std::optional<TProxySettings> ProxyFor(const std::string& Host, const TNetworkSettings& Network) {
    if (Network.Proxy.Kind != TProxyKind::None)
        return Network.Proxy;
    if (!Network.ProxyFromEnvironment)
        return std::nullopt;
    const auto Variable = [](const char* Lower, const char* Upper) -> std::string_view {
        const char* Value = std::getenv(Lower);
        if (!Value || !*Value)
            Value = std::getenv(Upper);
        return Value ? Value : "";
    };
    std::string Error;
    std::optional<TProxySettings> Proxy = ChooseProxy(Host, Variable("https_proxy", "HTTPS_PROXY"),
                                                      Variable("all_proxy", "ALL_PROXY"),
                                                      Variable("no_proxy", "NO_PROXY"), &Error);
    if (!Error.empty())
        throw ESocketError("Cannot connect to \"" + Host + "\": " + Error + ".");
    return Proxy;
}

} // namespace

std::unique_ptr<ITransport> ConnectTransport(const std::string& HostGiven, uint16_t Port, const TTLSSettings& TLS,
                                             std::shared_ptr<TWakeSignal> Signal, const TConnectTimeouts& Timeouts,
                                             const TNetworkSettings& Network) {
    if (!Signal)
        Signal = std::make_shared<TWakeSignal>();
    // Keeps the signal alive until the deadlines below are lifted, whatever becomes of Signal.
    const std::shared_ptr<TWakeSignal> Held = Signal;
    Signal->ThrowIfAborted();
    // An IPv6 literal may come in brackets ("[::1]").
    const std::string Host = HostGiven.size() > 2 && HostGiven.front() == '[' && HostGiven.back() == ']'
                                 ? HostGiven.substr(1, HostGiven.size() - 2)
                                 : HostGiven;
    if (Host.empty())
        throw ESocketError("Cannot connect: the host name is empty.");
    if (Port == 0)
        throw ESocketError("Cannot connect to \"" + Host + "\": port 0 is not a valid port.");

    const std::optional<TProxySettings> Proxy = ProxyFor(Host, Network);
    if (Proxy && (Proxy->Host.empty() || Proxy->Port == 0))
        throw ESocketError("Cannot connect to " + HostPortText(Host, Port) + ": the proxy " +
                           ProxyDisplayText(*Proxy) + " lacks a host or a port.");
    // Through a proxy, the proxy is what is dialled.
    const std::string& DialHost = Proxy ? Proxy->Host : Host;
    const uint16_t DialPort = Proxy ? Proxy->Port : Port;
    const std::string Through = Proxy ? " through the proxy " + ProxyDisplayText(*Proxy) : "";

    std::vector<std::string> Failures;
    TSocketHandle Connected;
    {
        TStepDeadline Deadline(*Held, Timeouts.ConnectMs, "Connecting to " + HostPortText(Host, Port) + Through);
        const std::vector<TCandidate> Candidates = [&] {
            std::vector<TCandidate> Found = FindCandidates(DialHost, DialPort, Network, *Held);
            OrderCandidates(Found, Network.AttemptDelayMs > 0);
            return Found;
        }();
        std::size_t Winner = 0;
        Connected = ConnectFirst(Candidates, Network.AttemptDelayMs, *Held, Failures, Winner);
        if (Connected.Get() < 0) {
            std::string Where = HostPortText(DialHost, DialPort);
            if (Proxy)
                Where = "the proxy " + ProxyDisplayText(*Proxy);
            else if (Candidates.size() == 1 && Candidates[0].Text == Host)
                Failures[0] = Failures[0].substr(Host.size() + 2);
            std::string Reasons;
            for (const std::string& Failure : Failures)
                Reasons += (Reasons.empty() ? "" : "; ") + Failure;
            throw ESocketError("Cannot connect to " + Where + ": " + Reasons);
        }
        if (Proxy) {
            try {
                OpenTunnel(Connected.Get(), *Proxy, Host, Port, *Held);
            } catch (const ESocketError& Error) {
                if (dynamic_cast<const ETimeoutError*>(&Error))
                    throw;
                throw ESocketError("Cannot connect to " + HostPortText(Host, Port) + Through + ": " + Error.what());
            }
        }
    }
    if (TLS.Enabled) {
        TStepDeadline Deadline(*Held, Timeouts.HandshakeMs, "The TLS handshake with " + HostPortText(Host, Port));
        return detail::StartTLS(std::move(Connected), Host, Port, TLS, std::move(Signal));
    }
    return std::make_unique<TPlainTransport>(std::move(Connected), std::move(Signal));
}

std::unique_ptr<ITransport> AdoptSocket(int Fd, std::shared_ptr<TWakeSignal> Signal) {
    TSocketHandle Socket(Fd);
    const int Flags = ::fcntl(Fd, F_GETFL);
    if (Flags < 0 || ::fcntl(Fd, F_SETFL, Flags | O_NONBLOCK) != 0)
        throw ESocketError("Cannot use socket " + std::to_string(Fd) + ": " + ErrnoText(errno));
    if (!Signal)
        Signal = std::make_shared<TWakeSignal>();
    return std::make_unique<TPlainTransport>(std::move(Socket), std::move(Signal));
}

} // namespace linkwell
