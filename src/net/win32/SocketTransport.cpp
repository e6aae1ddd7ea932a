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
#include <utility>
#include <vector>

#include "linkwell/platform/Errors.h"
#include "net/ConnectSteps.h"
#include "net/NativeSocket.h"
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

} // namespace

namespace detail {

const std::size_t MaxConnectAttempts = FD_SETSIZE - 1;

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

std::vector<int> WaitForConnects(const std::vector<TNativeSocket>& Sockets, TWakeSignal& Signal, int WaitMs,
                                 bool& Woken) {
    std::vector<int> Outcomes(Sockets.size(), -1);
    // A connect that succeeds makes its socket writable; one that fails puts it in the exception
    // set.
    fd_set Read;
    fd_set Write;
    fd_set Failing;
    FD_ZERO(&Read);
    FD_ZERO(&Write);
    FD_ZERO(&Failing);
    for (const TNativeSocket Socket : Sockets) {
        FD_SET(Socket, &Write);
        FD_SET(Socket, &Failing);
    }
    FD_SET(Signal.Handle(), &Read);
    timeval Limit{};
    if (::select(0, &Read, &Write, &Failing, SelectLimit(WaitMs, Limit)) == SOCKET_ERROR)
        throw ESocketError("Waiting for the connection failed: " + ErrnoText(LastError()));
    Woken = FD_ISSET(Signal.Handle(), &Read);
    for (std::size_t At = 0; At < Sockets.size(); ++At) {
        const TNativeSocket Socket = Sockets[At];
        if (!FD_ISSET(Socket, &Write) && !FD_ISSET(Socket, &Failing))
            continue;
        int Error = 0;
        int Length = sizeof Error;
        if (::getsockopt(Socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&Error), &Length) != 0)
            Error = LastError();
        if (Error == 0 && FD_ISSET(Socket, &Failing))
            Error = WSAECONNREFUSED; // failed without saying why
        Outcomes[At] = Error;
    }
    return Outcomes;
}

std::string ResolveErrorText(int Code, int) {
    return ErrnoText(Code); // getaddrinfo returns a Winsock code
}

long ReceiveSome(TNativeSocket Fd, void* Buffer, std::size_t Count, bool Peek, int& Error) {
    const int Received = ::recv(Fd, static_cast<char*>(Buffer), static_cast<int>(std::min<std::size_t>(Count, INT_MAX)),
                                Peek ? MSG_PEEK : 0);
    Error = Received == SOCKET_ERROR ? LastError() : 0;
    return Received == SOCKET_ERROR ? -1 : Received;
}

long SendSome(TNativeSocket Fd, const void* Buffer, std::size_t Count, int& Error) {
    const int Sent =
        ::send(Fd, static_cast<const char*>(Buffer), static_cast<int>(std::min<std::size_t>(Count, INT_MAX)), 0);
    Error = Sent == SOCKET_ERROR ? LastError() : 0;
    return Sent == SOCKET_ERROR ? -1 : Sent;
}

bool Interrupted(int Error) {
    return Error == WSAEINTR;
}

bool WouldBlock(int Error) {
    return Error == WSAEWOULDBLOCK;
}

std::string ProxyVariable(const char* Name) {
    // Through the wide environment, as UTF-8: getenv gives the text in the ANSI code page, which
    // turns a user name or host outside it into other bytes (or "?"). Windows names its variables
    // without regard to case, so one name finds https_proxy and HTTPS_PROXY alike.
    const std::wstring WideName(Name, Name + std::strlen(Name)); // the names are ASCII
    const DWORD Needed = ::GetEnvironmentVariableW(WideName.c_str(), nullptr, 0);
    if (Needed == 0)
        return {};
    std::wstring Value(Needed, L'\0');
    const DWORD Got = ::GetEnvironmentVariableW(WideName.c_str(), Value.data(), Needed);
    if (Got == 0 || Got >= Needed)
        return {};
    Value.resize(Got);
    return win32::Utf8FromWide(Value);
}

std::unique_ptr<ITransport> NewPlainTransport(TSocketHandle Socket, std::shared_ptr<TWakeSignal> Signal) {
    return std::make_unique<TPlainTransport>(std::move(Socket), std::move(Signal));
}

} // namespace detail

std::unique_ptr<ITransport> AdoptSocket(TNativeSocket Fd, std::shared_ptr<TWakeSignal> Signal) {
    TSocketHandle Socket(Fd);
    if (!SetNonBlocking(Fd))
        throw ESocketError("Cannot use socket " + std::to_string(Fd) + ": " + ErrnoText(LastError()));
    if (!Signal)
        Signal = std::make_shared<TWakeSignal>();
    return std::make_unique<TPlainTransport>(std::move(Socket), std::move(Signal));
}

} // namespace linkwell
