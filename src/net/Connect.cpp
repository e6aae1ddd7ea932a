#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#endif

#include "linkwell/platform/Errors.h"
#include "net/ConnectSteps.h"
#include "net/ProxyProtocol.h"
#include "net/SocketUtil.h"

// How a connection is made, the same on every system: the step deadlines, the name resolution on
// a helper thread, the order and staggering of the attempts, the proxy's handshake and the choice
// between plain TCP and TLS. What differs between systems (starting a connect, waiting for
// several, one send or receive, the environment) comes from ConnectSteps.h, which each system's
// socket file implements.

namespace linkwell {

using detail::ErrnoText;
using detail::HostPortText;
using detail::TDeadline;
using detail::TNativeSocket;
using detail::TSocketHandle;
using detail::WaitSocket;

// ---- TWakeSignal's step deadline ----------------------------------------------------------------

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

TDeadline::TDeadline(int TimeoutMs)
    : FTimeoutMs(TimeoutMs), FEnd(std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs)) {}

int TDeadline::RemainingMs() const {
    if (FTimeoutMs <= 0)
        return FTimeoutMs < 0 ? -1 : 0;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(FEnd - std::chrono::steady_clock::now()).count();
    return Left <= 0 ? 0 : static_cast<int>(Left);
}

} // namespace detail

namespace {

using namespace detail;

struct TAddressListDeleter {
    void operator()(addrinfo* List) const { freeaddrinfo(List); }
};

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
        while (Next < Candidates.size() && Running.size() < MaxConnectAttempts) {
            const std::size_t Index = Next++;
            bool Pending = false;
            int Error = 0;
            TSocketHandle Socket = StartConnect(Candidates[Index], Pending, Error);
            LastStart = Clock::now();
            if (!Socket.Valid()) {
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
            if (TSocketHandle Socket = StartNext(); Socket.Valid())
                return Socket;
            continue;
        }
        Signal.ThrowIfAborted();
        Signal.ThrowIfPastDeadline();
        // At most MaxConnectAttempts run at once (what one wait of this system can watch).
        const bool MayStart = DelayMs > 0 && Next < Candidates.size() && Running.size() < MaxConnectAttempts;
        int WaitMs = -1;
        if (MayStart) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(LastStart + std::chrono::milliseconds(DelayMs) -
                                                                           Clock::now())
                                  .count();
            WaitMs = Left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(Left, INT_MAX));
        }
        std::vector<TNativeSocket> Sockets;
        for (const TAttempt& Attempt : Running)
            Sockets.push_back(Attempt.Socket.Get());
        bool Woken = false;
        const std::vector<int> Outcomes = WaitForConnects(Sockets, Signal, Signal.LimitWait(WaitMs), Woken);
        if (Woken) {
            Signal.ThrowIfAborted();
            // A wake does not end a connect.
            Signal.Clear();
        }
        bool AnyFinished = false;
        bool AnyFailed = false;
        for (std::size_t At = Running.size(); At-- > 0;) {
            if (Outcomes[At] < 0)
                continue;
            AnyFinished = true;
            if (Outcomes[At] == 0) {
                Winner = Running[At].Index;
                return std::move(Running[At].Socket);
            }
            Failed(Running[At].Index, Outcomes[At]);
            Running.erase(Running.begin() + static_cast<std::ptrdiff_t>(At));
            AnyFailed = true;
        }
        if (!AnyFinished) {
            // The delay before the next start ran out, or a wake: no attempt has finished.
            Signal.ThrowIfPastDeadline();
            if (MayStart && Clock::now() >= LastStart + std::chrono::milliseconds(DelayMs))
                if (TSocketHandle Socket = StartNext(); Socket.Valid())
                    return Socket;
            continue;
        }
        // A failed attempt hands its turn to the next address at once.
        if (AnyFailed && Next < Candidates.size())
            if (TSocketHandle Socket = StartNext(); Socket.Valid())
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
    int SystemError = 0;       // under Lock: errno, for EAI_SYSTEM
    addrinfo* Found = nullptr; // under Lock; owned here until taken
    TWakeSignal Finished;      // written once by the helper when Done is set

    ~TResolution() {
        if (Found)
            freeaddrinfo(Found);
    }
};

[[noreturn]] void ThrowResolveError(const std::string& Host, int Code, int SystemError) {
    throw ESocketError("Cannot resolve the host \"" + Host + "\": " + ResolveErrorText(Code, SystemError));
}

// Numeric addresses are read at once (NumericOnly: nothing else is accepted); a name is looked up by a helper thread while this thread
// waits on the signal (abort and step deadline included).
std::unique_ptr<addrinfo, TAddressListDeleter> ResolveHost(const std::string& Host, uint16_t Port,
                                                           TWakeSignal& Signal, bool NumericOnly) {
    StartNetworking();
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
TProxyReply ReadProxyReply(TNativeSocket Fd, TWakeSignal& Signal,
                           const std::function<TProxyReply(std::string_view)>& Parse) {
    std::string Received;
    char Buffer[4096];
    for (;;) {
        Signal.ThrowIfAborted();
        int Error = 0;
        const long Seen = ReceiveSome(Fd, Buffer, sizeof Buffer, true, Error);
        if (Seen == 0)
            throw ESocketError("the proxy closed the connection before it answered");
        if (Seen < 0) {
            if (Interrupted(Error))
                continue;
            if (!WouldBlock(Error))
                throw ESocketError("reading the proxy's answer failed: " + ErrnoText(Error));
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
        if (Take > 0 && ReceiveSome(Fd, Buffer, Take, false, Error) != static_cast<long>(Take))
            throw ESocketError("reading the proxy's answer failed: " + ErrnoText(Error));
        if (Reply.State != TProxyReply::Incomplete)
            return Reply;
    }
}

void SendToProxy(TNativeSocket Fd, TWakeSignal& Signal, const std::string& Data) {
    std::size_t Sent = 0;
    while (Sent < Data.size()) {
        Signal.ThrowIfAborted();
        int Error = 0;
        const long Count = SendSome(Fd, Data.data() + Sent, Data.size() - Sent, Error);
        if (Count >= 0) {
            Sent += static_cast<std::size_t>(Count);
            continue;
        }
        if (Interrupted(Error))
            continue;
        if (!WouldBlock(Error))
            throw ESocketError("writing to the proxy failed: " + ErrnoText(Error));
        WaitSocket(Fd, POLLOUT, TDeadline(-1), Signal, false);
    }
}

void ExpectAccepted(const TProxyReply& Reply) {
    if (Reply.State != TProxyReply::Accepted)
        throw ESocketError(Reply.Message);
}

// Opens the tunnel to Host:Port over Fd, connected to the proxy. Raises ESocketError with the
// reason (without any context; the caller adds it).
void OpenTunnel(TNativeSocket Fd, const TProxySettings& Proxy, const std::string& Host, uint16_t Port,
                TWakeSignal& Signal) {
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
    std::string Error;
    std::optional<TProxySettings> Proxy = ChooseProxy(Host, ProxyVariable("https_proxy"), ProxyVariable("all_proxy"),
                                                      ProxyVariable("no_proxy"), &Error);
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
        if (!Connected.Valid()) {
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
    return NewPlainTransport(std::move(Connected), std::move(Signal));
}

} // namespace linkwell
