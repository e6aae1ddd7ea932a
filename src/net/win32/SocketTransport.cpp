// The socket transport and the wake signal on Winsock: the Windows twin of net/SocketTransport.cpp,
// with the same behaviour and messages. Waits use select(), which reports a failed non-blocking
// connect in its exception set on every Windows version (WSAPoll does not on older ones); the
// wake signal is a connected pair of loopback sockets, so that it can sit in the same select as
// the connection. Winsock never raises a signal on a reset connection, so no flag is needed for
// that.

#include "net/SocketTransport.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "linkwell/platform/Errors.h"
#include "net/NativeSocket.h"
#include "net/ProxyProtocol.h"
#include "net/SocketChannel.h"
#include "net/SocketUtil.h"
#include "platform/win32/Win32.h"

namespace linkwell {

using detail::ErrnoText;
using detail::HostPortText;
using detail::InvalidNativeSocket;
using detail::TDeadline;
using detail::TNativeSocket;
using detail::TSocketHandle;
using detail::TWaitResult;
using detail::WaitSocket;

namespace {

int LastError() {
    return ::WSAGetLastError();
}

// A TCP socket that child processes do not inherit; InvalidNativeSocket with the code in Error.
TNativeSocket NewSocket(int Family, int& Error) {
    detail::StartNetworking();
    const SOCKET Made =
        ::WSASocketW(Family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (Made == INVALID_SOCKET)
        Error = LastError();
    return Made;
}

bool SetNonBlocking(TNativeSocket Socket) {
    u_long On = 1;
    return ::ioctlsocket(Socket, FIONBIO, &On) == 0;
}

void SetNoDelay(TNativeSocket Socket) {
    const BOOL One = TRUE;
    ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&One), sizeof One);
}

// select's limit for a wait of Ms milliseconds (-1: none).
timeval* SelectLimit(int Ms, timeval& Storage) {
    if (Ms < 0)
        return nullptr;
    Storage.tv_sec = Ms / 1000;
    Storage.tv_usec = (Ms % 1000) * 1000;
    return &Storage;
}

// Two connected loopback sockets, both non-blocking: Read for the waits, Raise for Wake. Made by
// listening on a port of 127.0.0.1 the system picks and connecting to it; an accepted socket
// that is not our own connection (another local program that connected first) is dropped.
// Returns 0, or the Winsock code of the failure.
int MakeLoopbackPair(TNativeSocket& Read, TNativeSocket& Raise) {
    int Error = 0;
    TSocketHandle Listener(NewSocket(AF_INET, Error));
    if (!Listener.Valid())
        return Error;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int Length = sizeof Address;
    if (::bind(Listener.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0 ||
        ::getsockname(Listener.Get(), reinterpret_cast<sockaddr*>(&Address), &Length) != 0 ||
        ::listen(Listener.Get(), 4) != 0)
        return LastError();
    TSocketHandle Writer(NewSocket(AF_INET, Error));
    if (!Writer.Valid())
        return Error;
    if (::connect(Writer.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0)
        return LastError();
    sockaddr_in Mine{};
    int MineLength = sizeof Mine;
    if (::getsockname(Writer.Get(), reinterpret_cast<sockaddr*>(&Mine), &MineLength) != 0)
        return LastError();
    for (int Tries = 0; Tries < 8; ++Tries) {
        sockaddr_in Peer{};
        int PeerLength = sizeof Peer;
        TSocketHandle Accepted(::accept(Listener.Get(), reinterpret_cast<sockaddr*>(&Peer), &PeerLength));
        if (!Accepted.Valid())
            return LastError();
        if (Peer.sin_port != Mine.sin_port || Peer.sin_addr.s_addr != Mine.sin_addr.s_addr)
            continue;
        // An accepted socket does not take the listener's WSA_FLAG_NO_HANDLE_INHERIT (under Wine
        // it is inheritable), so child processes would get the read end, the handle that
        // applications are given; best effort, as a socket of a layered provider may refuse it.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(Accepted.Get()), HANDLE_FLAG_INHERIT, 0);
        if (!SetNonBlocking(Accepted.Get()) || !SetNonBlocking(Writer.Get()))
            return LastError();
        SetNoDelay(Writer.Get());
        Read = Accepted.Release();
        Raise = Writer.Release();
        return 0;
    }
    return WSAECONNREFUSED;
}

} // namespace

// ---- TWakeSignal ------------------------------------------------------------------------------

TWakeSignal::TWakeSignal() {
    if (const int Error = MakeLoopbackPair(FHandle, FRaise); Error != 0)
        throw ESocketError("Cannot create the wake event: " + ErrnoText(Error));
}

TWakeSignal::~TWakeSignal() {
    ::closesocket(FHandle);
    ::closesocket(FRaise);
}

// One byte per raise, as a pipe would take, piles up faster than a wait drains it: bytes still on
// their way over loopback arrive after the drain and leave the read end readable with nothing
// waiting. So a byte is sent only by the first wake after a Clear. A wake that comes while Clear
// drains leaves the read end readable after it, as a write after an eventfd's read does.
void TWakeSignal::Wake() noexcept {
    if (FPending.fetch_add(1, std::memory_order_acq_rel) != 0)
        return;
    const char One = 1;
    ::send(FRaise, &One, 1, 0);
}

void TWakeSignal::Clear() noexcept {
    const uint64_t Seen = FPending.load(std::memory_order_acquire);
    char Sink[256];
    for (int Round = 0; Round < 64 && ::recv(FHandle, Sink, sizeof Sink, 0) == static_cast<int>(sizeof Sink); ++Round) {
    }
    // Wakes after the load sent no byte (or one the drain may have taken): raise it again for them.
    if (FPending.fetch_sub(Seen, std::memory_order_acq_rel) != Seen) {
        const char One = 1;
        ::send(FRaise, &One, 1, 0);
    }
}

void TWakeSignal::Abort() noexcept {
    FAborted.store(true, std::memory_order_release);
    Wake();
}

void TWakeSignal::ThrowIfAborted() const {
    if (Aborted())
        throw EAbortedError("The connection operation was aborted.");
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
    if (FFd != InvalidNativeSocket) {
        // As on POSIX: half-close, take in what has already arrived (closing with unread input
        // resets the connection, which can discard what we wrote last), then close; no step waits.
        SetNonBlocking(FFd);
        ::shutdown(FFd, SD_SEND);
        char Sink[16384];
        for (int Round = 0; Round < 64 && ::recv(FFd, Sink, sizeof Sink, 0) > 0; ++Round) {
        }
        ::closesocket(FFd);
        FFd = InvalidNativeSocket;
    }
}

void TSocketHandle::SetSendBufferSize(int Bytes) const {
    if (FFd != InvalidNativeSocket && Bytes > 0)
        ::setsockopt(FFd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&Bytes), sizeof Bytes);
}

std::string TSocketHandle::PeerAddress() const {
    sockaddr_storage Address{};
    int Length = sizeof Address;
    if (FFd == InvalidNativeSocket || ::getpeername(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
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

TWaitResult WaitSocket(TNativeSocket Fd, short Events, const TDeadline& Deadline, TWakeSignal& Signal, bool WakeEnds) {
    for (;;) {
        Signal.ThrowIfAborted();
        Signal.ThrowIfPastDeadline();
        // No exception set: on a connected socket it reports only urgent (out-of-band) data, which
        // is no byte of the stream, so a peer could make every wait end at once with nothing to
        // read (poll's POLLIN does not count it either). A reset or closed connection makes the
        // socket readable and writable, so the next read or write sees it.
        fd_set Read;
        fd_set Write;
        FD_ZERO(&Read);
        FD_ZERO(&Write);
        if (Events & POLLIN)
            FD_SET(Fd, &Read);
        if (Events & POLLOUT)
            FD_SET(Fd, &Write);
        FD_SET(Signal.Handle(), &Read);
        timeval Limit{};
        const int Result =
            ::select(0, &Read, &Write, nullptr, SelectLimit(Signal.LimitWait(Deadline.RemainingMs()), Limit));
        if (Result == SOCKET_ERROR)
            throw ESocketError("Waiting for the socket failed: " + ErrnoText(LastError()));
        if (Result == 0) {
            Signal.ThrowIfPastDeadline();
            return TWaitResult::TimedOut;
        }
        const bool SocketReady = FD_ISSET(Fd, &Read) || FD_ISSET(Fd, &Write);
        if (FD_ISSET(Signal.Handle(), &Read)) {
            Signal.ThrowIfAborted();
            Signal.Clear();
            if (!SocketReady) {
                if (WakeEnds)
                    return TWaitResult::Woken;
                continue;
            }
        }
        return TWaitResult::Ready;
    }
}

TWaitResult WaitUnbounded(TNativeSocket Fd, short Events, TWakeSignal& Signal, bool WakeEnds, bool Write) {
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
    return Error == WSAECONNRESET || Error == WSAECONNABORTED || Error == WSAESHUTDOWN;
}

} // namespace detail

namespace {

// One part of a write: what is left of it.
struct TPart {
    const char* Data;
    std::size_t Count;
};

// WSARecv and WSASend take at most this many bytes per buffer (their lengths are ULONG); larger
// parts go in turns.
constexpr std::size_t MaxBufferBytes = std::size_t(1) << 30;
// Buffers per WSASend call.
constexpr std::size_t MaxBuffersPerSend = 64;

// Plain TCP. Used by the connection's owner thread; Wake and Abort from any thread.
class TPlainTransport final : public ITransport {
public:
    TPlainTransport(TSocketHandle Socket, std::shared_ptr<TWakeSignal> Signal)
        : FSocket(std::move(Socket)), FSignal(std::move(Signal)) {}

    std::size_t ReadSome(void* Buffer, std::size_t Count, int TimeoutMs) override {
        return ReadSomeScattered(Buffer, Count, nullptr, 0, TimeoutMs);
    }

    // One WSARecv over both pieces.
    std::size_t ReadSomeScattered(void* Buffer, std::size_t Count, void* Extra, std::size_t ExtraCount,
                                  int TimeoutMs) override {
        CheckOpen();
        if (Count == 0)
            return 0;
        WSABUF Pieces[2] = {{static_cast<ULONG>(std::min(Count, MaxBufferBytes)), static_cast<char*>(Buffer)},
                            {static_cast<ULONG>(std::min(ExtraCount, MaxBufferBytes)), static_cast<char*>(Extra)}};
        // Extra is used only once Buffer is filled whole.
        const DWORD PieceCount = Extra != nullptr && ExtraCount > 0 && Count <= MaxBufferBytes ? 2 : 1;
        const TDeadline Deadline(TimeoutMs);
        for (;;) {
            FSignal->ThrowIfAborted();
            DWORD Received = 0;
            DWORD Flags = 0;
            if (::WSARecv(FSocket.Get(), Pieces, PieceCount, &Received, &Flags, nullptr, nullptr) == 0) {
                if (Received > 0)
                    return Received;
                throw EConnectionClosedError("The connection was closed by the peer.");
            }
            const int Error = LastError();
            if (detail::ClosedByPeer(Error))
                throw EConnectionClosedError("The connection was reset by the peer: " + ErrnoText(Error));
            if (Error != WSAEWOULDBLOCK && Error != WSAEINTR)
                throw ESocketError("Reading from the connection failed: " + ErrnoText(Error));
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

    // Head and Body in one WSASend (several when the socket takes them in parts), no copy first.
    void WriteGathered(const void* Head, std::size_t HeadCount, const void* Body, std::size_t BodyCount) override {
        TPart Parts[2] = {{static_cast<const char*>(Head), HeadCount}, {static_cast<const char*>(Body), BodyCount}};
        SendParts(Parts, 2);
    }

    // Every piece's head and body in one WSASend, as for WriteGathered.
    void WritePieces(std::span<const TWritePiece> Pieces, bool MoreFollows) override {
        (void)MoreFollows; // plain TCP keeps nothing back
        std::vector<TPart> Parts;
        Parts.reserve(2 * Pieces.size());
        for (const TWritePiece& Piece : Pieces) {
            Parts.push_back({static_cast<const char*>(Piece.Head), Piece.HeadCount});
            Parts.push_back({static_cast<const char*>(Piece.Body), Piece.BodyCount});
        }
        SendParts(Parts.data(), Parts.size());
    }

    bool Readable() override {
        if (!FSocket.Valid())
            return false;
        fd_set Read;
        FD_ZERO(&Read);
        FD_SET(FSocket.Get(), &Read);
        timeval None{};
        return ::select(0, &Read, nullptr, nullptr, &None) > 0;
    }

    void Close() override { FSocket.Close(); }
    bool IsOpen() const override { return FSocket.Valid(); }
    void Wake() noexcept override { FSignal->Wake(); }
    void Abort() noexcept override { FSignal->Abort(); }

    void SetSendBufferSize(int Bytes) override { FSocket.SetSendBufferSize(Bytes); }
    std::string PeerAddress() const override { return FSocket.PeerAddress(); }

private:
    void CheckOpen() const {
        if (!FSocket.Valid())
            throw EConnectionClosedError("The connection is closed.");
    }

    // Sends the Left parts from Next in order with as few WSASend calls as the socket allows,
    // waiting while it takes nothing; the parts are advanced as they go out.
    void SendParts(TPart* Next, std::size_t Left) {
        CheckOpen();
        const auto SkipEmpty = [&] {
            while (Left > 0 && Next->Count == 0) {
                ++Next;
                --Left;
            }
        };
        SkipEmpty();
        WSABUF Buffers[MaxBuffersPerSend];
        while (Left > 0) {
            FSignal->ThrowIfAborted();
            DWORD Count = 0;
            for (; Count < MaxBuffersPerSend && Count < Left; ++Count) {
                Buffers[Count].buf = const_cast<char*>(Next[Count].Data);
                Buffers[Count].len = static_cast<ULONG>(std::min(Next[Count].Count, MaxBufferBytes));
                if (Next[Count].Count > MaxBufferBytes) {
                    ++Count;
                    break;
                }
            }
            DWORD Sent = 0;
            if (::WSASend(FSocket.Get(), Buffers, Count, &Sent, 0, nullptr, nullptr) == 0) {
                for (std::size_t Taken = Sent; Taken > 0;) {
                    const std::size_t Step = std::min(Taken, Next->Count);
                    Next->Data += Step;
                    Next->Count -= Step;
                    Taken -= Step;
                    SkipEmpty();
                }
                continue;
            }
            const int Error = LastError();
            if (Error == WSAEINTR)
                continue;
            if (detail::ClosedByPeer(Error))
                throw EConnectionClosedError("The connection was closed by the peer while writing: " +
                                             ErrnoText(Error));
            if (Error != WSAEWOULDBLOCK)
                throw ESocketError("Writing to the connection failed: " + ErrnoText(Error));
            detail::WaitUnbounded(FSocket.Get(), POLLOUT, *FSignal, false, true);
        }
    }

    TSocketHandle FSocket;
    std::shared_ptr<TWakeSignal> FSignal;
};

struct TAddressListDeleter {
    void operator()(addrinfo* List) const { ::freeaddrinfo(List); }
};

// One address to connect to, with its text for messages.
struct TCandidate {
    sockaddr_storage Address{};
    int Length = 0;
    int Family = AF_UNSPEC;
    std::string Text;
};

// Starts a non-blocking connect to Candidate. Returns the socket (connected or connecting, as
// Pending says) or, with the reason in Error, an empty handle.
TSocketHandle StartConnect(const TCandidate& Candidate, bool& Pending, int& Error) {
    TSocketHandle Socket(NewSocket(Candidate.Family, Error));
    if (!Socket.Valid())
        return {};
    if (!SetNonBlocking(Socket.Get())) {
        Error = LastError();
        return {};
    }
    // Every line goes out in one write; waiting for more data to coalesce only adds latency.
    SetNoDelay(Socket.Get());
    Pending = false;
    if (::connect(Socket.Get(), reinterpret_cast<const sockaddr*>(&Candidate.Address), Candidate.Length) != 0) {
        Error = LastError();
        if (Error != WSAEWOULDBLOCK && Error != WSAEINPROGRESS)
            return {};
        Error = 0;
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
// last start, the attempts then running side by side (as many as one select can watch beside
// the signal); the first to connect wins and the others are closed. Every wait also watches the
// signal (abort, step deadline). Returns an empty handle when all fail, with "address: reason"
// for each in Failures.
TSocketHandle ConnectFirst(const std::vector<TCandidate>& Candidates, uint32_t DelayMs, TWakeSignal& Signal,
                           std::vector<std::string>& Failures, std::size_t& Winner) {
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t MaxRunning = FD_SETSIZE - 1;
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
        while (Next < Candidates.size() && Running.size() < MaxRunning) {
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
        const bool MayStart = DelayMs > 0 && Next < Candidates.size() && Running.size() < MaxRunning;
        int WaitMs = -1;
        if (MayStart) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(
                                  LastStart + std::chrono::milliseconds(DelayMs) - Clock::now())
                                  .count();
            WaitMs = Left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(Left, INT_MAX));
        }
        // A connect that succeeds makes its socket writable; one that fails puts it in the
        // exception set.
        fd_set Read;
        fd_set Write;
        fd_set Failing;
        FD_ZERO(&Read);
        FD_ZERO(&Write);
        FD_ZERO(&Failing);
        for (const TAttempt& Attempt : Running) {
            FD_SET(Attempt.Socket.Get(), &Write);
            FD_SET(Attempt.Socket.Get(), &Failing);
        }
        FD_SET(Signal.Handle(), &Read);
        timeval Limit{};
        const int Result = ::select(0, &Read, &Write, &Failing, SelectLimit(Signal.LimitWait(WaitMs), Limit));
        if (Result == SOCKET_ERROR)
            throw ESocketError("Waiting for the connection failed: " + ErrnoText(LastError()));
        const bool Woken = FD_ISSET(Signal.Handle(), &Read);
        if (Woken) {
            Signal.ThrowIfAborted();
            // A wake does not end a connect.
            Signal.Clear();
        }
        if (Result == 0 || (Result == 1 && Woken)) {
            Signal.ThrowIfPastDeadline();
            if (MayStart && Clock::now() >= LastStart + std::chrono::milliseconds(DelayMs))
                if (TSocketHandle Socket = StartNext(); Socket.Valid())
                    return Socket;
            continue;
        }
        bool AnyFailed = false;
        for (std::size_t At = Running.size(); At-- > 0;) {
            const TNativeSocket Socket = Running[At].Socket.Get();
            if (!FD_ISSET(Socket, &Write) && !FD_ISSET(Socket, &Failing))
                continue;
            int Error = 0;
            int Length = sizeof Error;
            if (::getsockopt(Socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&Error), &Length) != 0)
                Error = LastError();
            if (Error == 0 && FD_ISSET(Socket, &Failing))
                Error = WSAECONNREFUSED; // failed without saying why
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
    int Code = 0;              // under Lock: getaddrinfo's result (a Winsock code)
    addrinfo* Found = nullptr; // under Lock; owned here until taken
    TWakeSignal Finished;      // written once by the helper when Done is set

    ~TResolution() {
        if (Found)
            ::freeaddrinfo(Found);
    }
};

[[noreturn]] void ThrowResolveError(const std::string& Host, int Code) {
    throw ESocketError("Cannot resolve the host \"" + Host + "\": " + ErrnoText(Code));
}

// Numeric addresses are read at once (NumericOnly: nothing else is accepted); a name is looked up
// by a helper thread while this thread waits on the signal (abort and step deadline included).
std::unique_ptr<addrinfo, TAddressListDeleter> ResolveHost(const std::string& Host, uint16_t Port, TWakeSignal& Signal,
                                                           bool NumericOnly) {
    detail::StartNetworking();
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
        ThrowResolveError(Host, Numeric);

    auto State = std::make_shared<TResolution>();
    try {
        std::thread([State, Host, Service, Hints] {
            addrinfo* Result = nullptr;
            const int Code = ::getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &Result);
            std::lock_guard Guard(State->Lock);
            State->Done = true;
            State->Code = Code;
            State->Found = Code == 0 ? Result : nullptr;
            State->Finished.Wake();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: resolve here, as a blocking call.
        const int Code = ::getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &Found);
        if (Code != 0)
            ThrowResolveError(Host, Code);
        return std::unique_ptr<addrinfo, TAddressListDeleter>(Found);
    }
    for (;;) {
        {
            std::lock_guard Guard(State->Lock);
            if (State->Done) {
                if (State->Code != 0)
                    ThrowResolveError(Host, State->Code);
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
        Candidate.Length = static_cast<int>(Address.ai_addrlen);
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
        const int Seen = ::recv(Fd, Buffer, sizeof Buffer, MSG_PEEK);
        if (Seen == 0)
            throw ESocketError("the proxy closed the connection before it answered");
        if (Seen < 0) {
            const int Error = LastError();
            if (Error == WSAEINTR)
                continue;
            if (Error != WSAEWOULDBLOCK)
                throw ESocketError("reading the proxy's answer failed: " + ErrnoText(Error));
            WaitSocket(Fd, POLLIN, TDeadline(-1), Signal, false);
            continue;
        }
        const std::size_t Before = Received.size();
        Received.append(Buffer, static_cast<std::size_t>(Seen));
        const TProxyReply Reply = Parse(Received);
        // Take what the answer covers: all of it when it is still incomplete.
        const std::size_t Take =
            Reply.State == TProxyReply::Incomplete
                ? static_cast<std::size_t>(Seen)
                : std::min(Reply.Length > Before ? Reply.Length - Before : 0, static_cast<std::size_t>(Seen));
        if (Take > 0 && ::recv(Fd, Buffer, static_cast<int>(Take), 0) != static_cast<int>(Take))
            throw ESocketError("reading the proxy's answer failed: " + ErrnoText(LastError()));
        if (Reply.State != TProxyReply::Incomplete)
            return Reply;
    }
}

void SendToProxy(TNativeSocket Fd, TWakeSignal& Signal, const std::string& Data) {
    std::size_t Sent = 0;
    while (Sent < Data.size()) {
        Signal.ThrowIfAborted();
        const int Count =
            ::send(Fd, Data.data() + Sent, static_cast<int>(std::min<std::size_t>(Data.size() - Sent, INT_MAX)), 0);
        if (Count >= 0) {
            Sent += static_cast<std::size_t>(Count);
            continue;
        }
        const int Error = LastError();
        if (Error == WSAEINTR)
            continue;
        if (Error != WSAEWOULDBLOCK)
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
    const TProxyReply Choice = ReadProxyReply(
        Fd, Signal, [&](std::string_view Received) { return ParseSocks5Choice(Received, WithPassword); });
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
    // Through the wide environment, as UTF-8: getenv gives the text in the ANSI code page, which
    // turns a user name or host outside it into other bytes (or "?"). Windows names its variables
    // without regard to case, so one name finds https_proxy and HTTPS_PROXY alike.
    const auto Variable = [](const wchar_t* Name) -> std::string {
        const DWORD Needed = ::GetEnvironmentVariableW(Name, nullptr, 0);
        if (Needed == 0)
            return {};
        std::wstring Value(Needed, L'\0');
        const DWORD Got = ::GetEnvironmentVariableW(Name, Value.data(), Needed);
        if (Got == 0 || Got >= Needed)
            return {};
        Value.resize(Got);
        return win32::Utf8FromWide(Value);
    };
    const std::string HttpsProxy = Variable(L"https_proxy");
    const std::string AllProxy = Variable(L"all_proxy");
    const std::string NoProxy = Variable(L"no_proxy");
    std::string Error;
    std::optional<TProxySettings> Proxy = ChooseProxy(Host, HttpsProxy, AllProxy, NoProxy, &Error);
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
        throw ESocketError("Cannot connect to " + HostPortText(Host, Port) + ": the proxy " + ProxyDisplayText(*Proxy) +
                           " lacks a host or a port.");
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
    return std::make_unique<TPlainTransport>(std::move(Connected), std::move(Signal));
}

std::unique_ptr<ITransport> AdoptSocket(TNativeSocket Fd, std::shared_ptr<TWakeSignal> Signal) {
    TSocketHandle Socket(Fd);
    if (!SetNonBlocking(Fd))
        throw ESocketError("Cannot use socket " + std::to_string(Fd) + ": " + ErrnoText(LastError()));
    if (!Signal)
        Signal = std::make_shared<TWakeSignal>();
    return std::make_unique<TPlainTransport>(std::move(Socket), std::move(Signal));
}

} // namespace linkwell
