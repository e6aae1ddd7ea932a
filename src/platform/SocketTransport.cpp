/*
 * Opens TCP connections and carries bytes over them for one owner thread, while other threads may
 * wake or abort it. The sockets are non-blocking: an operation tries its system call first and,
 * when that would block, goes to WaitSocket, which polls the socket together with the eventfd of a
 * TWakeSignal. That signal also holds the abort flag and the deadline of the current step, so one
 * wait covers them all. ConnectTransport resolves the host, tries its addresses in turn and wraps
 * the connected socket as plain TCP or hands it to StartTLS.
 */
#include "linkwell/platform/SocketTransport.h"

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
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "linkwell/platform/Errors.h"
#include "platform/SocketChannel.h"
#include "platform/SocketUtil.h"

namespace linkwell {

using detail::ErrnoText;
using detail::HostPortText;
using detail::TDeadline;
using detail::TSocketHandle;
using detail::TWaitResult;
using detail::WaitSocket;

// ---- TWakeSignal ------------------------------------------------------------------------------

TWakeSignal::TWakeSignal() {
    // Non-blocking, so that Clear on a signal nobody has raised returns at once instead of hanging
    // in read.
    FHandle = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FHandle < 0)
        throw ESocketError("Cannot create the wake event: " + ErrnoText(errno));
}

TWakeSignal::~TWakeSignal() {
    ::close(FHandle);
}

void TWakeSignal::Wake() noexcept {
    const uint64_t One = 1;
    // A full counter (never in practice) still leaves the descriptor readable, which is all a
    // wait needs.
    [[maybe_unused]] const ssize_t Ignored = ::write(FHandle, &One, sizeof One);
}

// The flag is set before the wake, so a thread roused by the descriptor finds it. Clear empties
// the counter only and leaves the flag standing.
void TWakeSignal::Abort() noexcept {
    FAborted.store(true, std::memory_order_release);
    Wake();
}

void TWakeSignal::ThrowIfAborted() const {
    if (Aborted())
        throw EAbortedError("The connection operation was aborted.");
}

// One read takes the whole counter back to zero, so several wakes before it count as one.
void TWakeSignal::Clear() noexcept {
    uint64_t Count = 0;
    [[maybe_unused]] const ssize_t Ignored = ::read(FHandle, &Count, sizeof Count);
}

// Holds one deadline at a time: a new call replaces the last, and 0 means no limit. What becomes
// the start of the timeout message, as in "Connecting to host:443 took longer than 5000 ms."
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

// Shortens a poll timeout to what the step deadline leaves, where a negative timeout means no
// limit. With 250 ms left, 1000 and -1 both become 250, while 100 stays 100.
int TWakeSignal::LimitWait(int TimeoutMs) const {
    if (!FHasDeadline)
        return TimeoutMs;
    // Rounded up, because a poll cut short by a fraction of a millisecond would end before the
    // deadline, and ThrowIfPastDeadline would not yet throw.
    const auto Left =
        std::chrono::ceil<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now()).count();
    const int LeftMs = Left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(Left, INT_MAX));
    return TimeoutMs < 0 ? LeftMs : std::min(TimeoutMs, LeftMs);
}

namespace detail {

// ---- shared pieces ----------------------------------------------------------------------------

TSocketHandle& TSocketHandle::operator=(TSocketHandle&& Other) noexcept {
    // Without this test a self-move would close the very descriptor it is meant to keep.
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
        // At most 64 reads of 16384 bytes, 1 MiB in all, so a peer that keeps sending cannot hold
        // up the close.
        for (int Round = 0; Round < 64 && ::recv(FFd, Sink, sizeof Sink, MSG_DONTWAIT) > 0; ++Round) {
        }
        ::close(FFd);
        // Makes a second Close do nothing.
        FFd = -1;
    }
}

void TSocketHandle::SetSendBufferSize(int Bytes) const {
    if (FFd >= 0 && Bytes > 0)
        ::setsockopt(FFd, SOL_SOCKET, SO_SNDBUF, &Bytes, sizeof Bytes);
}

// Gives an empty string when the handle is closed or the socket has no peer.
std::string TSocketHandle::PeerAddress() const {
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    if (FFd < 0 || ::getpeername(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        return {};
    return AddressText(reinterpret_cast<sockaddr*>(&Address));
}

TDeadline::TDeadline(int TimeoutMs)
    : FTimeoutMs(TimeoutMs), FEnd(std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs)) {}

// Returns the value in poll's terms: -1 for no limit, 0 for not waiting at all, otherwise the time
// left. Rounding up makes 0.4 ms count as 1, so the wait does not end early.
int TDeadline::RemainingMs() const {
    if (FTimeoutMs <= 0)
        return FTimeoutMs < 0 ? -1 : 0;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(FEnd - std::chrono::steady_clock::now()).count();
    return Left <= 0 ? 0 : static_cast<int>(Left);
}

// Waits until the socket has an event, the deadline passes or, with WakeEnds, somebody calls Wake.
// Abort and the step deadline end it by exception. The remaining time is worked out anew on each
// pass, so interruptions and ignored wakes do not lengthen the wait.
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
            // Either limit may have ended the poll; a passed step deadline takes precedence over
            // an ordinary timeout.
            Signal.ThrowIfPastDeadline();
            return TWaitResult::TimedOut;
        }
        if (Polled[1].revents) {
            // Checked before Clear, so an aborted signal stays readable and later waits on it end
            // at once too.
            Signal.ThrowIfAborted();
            Signal.Clear();
            if (!Polled[0].revents) {
                if (WakeEnds)
                    return TWaitResult::Woken;
                continue;
            }
        }
        // Errors and hang-ups also land here, since poll reports them unasked; the caller's next
        // socket call brings out the reason.
        return TWaitResult::Ready;
    }
}

// A wait without a time limit from the caller, still bounded by the signal's stall limit if that
// is not 0. Each call starts the limit afresh, so it bounds the silence between bytes and not the
// length of a whole transfer.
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

// Separates the errors that mean the peer is gone, raised as EConnectionClosedError, from other
// failures, raised as ESocketError.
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
        // The kernel fills Extra only once Buffer is full: with Count 100 and ExtraCount 1000, 150
        // received bytes put 100 in Buffer and 50 in Extra, and 150 is returned.
        iovec Pieces[2] = {{Buffer, Count}, {Extra, ExtraCount}};
        msghdr Message{};
        Message.msg_iov = Pieces;
        Message.msg_iovlen = Extra != nullptr && ExtraCount > 0 ? 2 : 1;
        // Made once, outside the loop, so that retries share a single time budget.
        const TDeadline Deadline(TimeoutMs);
        for (;;) {
            FSignal->ThrowIfAborted();
            const ssize_t Received = ::recvmsg(FSocket.Get(), &Message, 0);
            if (Received > 0)
                return static_cast<std::size_t>(Received);
            // End of stream is an exception, which leaves a return of 0 to mean that nothing was
            // read yet: a timeout, a wake or an empty request.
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

    // True also when the stream has ended or failed, as poll reports both; the read that follows
    // then throws.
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
        CheckOpen();
        // The casts only satisfy iovec, which has no const form; sendmsg does not write to the
        // pieces.
        iovec Pieces[2] = {{const_cast<void*>(Head), HeadCount}, {const_cast<void*>(Body), BodyCount}};
        iovec* Next = Pieces;
        std::size_t Left = 2;
        // Keeps Next on a piece that still has bytes, or Left at 0. If both pieces are empty, the
        // loop below is not entered; otherwise it would send nothing for ever.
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
            Message.msg_iovlen = Left;
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; by default it would
            // raise SIGPIPE, which ends the process.
            const ssize_t Sent = ::sendmsg(FSocket.Get(), &Message, MSG_NOSIGNAL);
            if (Sent >= 0) {
                // Moves past what the kernel took. With a Head of 10, a Body of 100 and 30 sent,
                // the first step uses up Head, the second takes 20 from Body, and 80 remain.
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
            // Wakes do not end this wait, since returning here would leave part of the message
            // sent. An abort, a deadline or the stall limit still throws, and by then some bytes
            // may be out.
            detail::WaitUnbounded(FSocket.Get(), POLLOUT, *FSignal, false, true);
        }
    }

    // Asks without waiting and without touching the signal. A closed handle gives false instead of
    // an exception.
    bool Readable() override {
        if (FSocket.Get() < 0)
            return false;
        pollfd Polled{FSocket.Get(), POLLIN, 0};
        return ::poll(&Polled, 1, 0) > 0;
    }

    void Close() override { FSocket.Close(); }
    bool IsOpen() const override { return FSocket.Get() >= 0; }
    // This and Abort touch the signal alone, not the socket, which belongs to the owner thread.
    void Wake() noexcept override { FSignal->Wake(); }
    void Abort() noexcept override { FSignal->Abort(); }

    void SetSendBufferSize(int Bytes) override { FSocket.SetSendBufferSize(Bytes); }
    std::string PeerAddress() const override { return FSocket.PeerAddress(); }

private:
    void CheckOpen() const {
        if (FSocket.Get() < 0)
            throw EConnectionClosedError("The connection is closed.");
    }

    TSocketHandle FSocket;
    std::shared_ptr<TWakeSignal> FSignal;
};

struct TAddressListDeleter {
    void operator()(addrinfo* List) const { freeaddrinfo(List); }
};

// Connects to one address without blocking the signal out; returns the socket or, with the
// reason in Error, an empty handle.
TSocketHandle ConnectOne(const addrinfo& Address, TWakeSignal& Signal, int& Error) {
    TSocketHandle Socket(
        ::socket(Address.ai_family, Address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, Address.ai_protocol));
    if (Socket.Get() < 0) {
        Error = errno;
        return {};
    }
    // Every line goes out in one write; waiting for more data to coalesce only adds latency.
    const int One = 1;
    ::setsockopt(Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    if (::connect(Socket.Get(), Address.ai_addr, Address.ai_addrlen) != 0) {
        // An interrupted connect carries on in the background just like one in progress, so both
        // are waited for below.
        if (errno != EINPROGRESS && errno != EINTR) {
            Error = errno;
            return {};
        }
        // The result needs no check: with no time limit and wakes ignored, the wait returns only
        // when the socket is ready, and abort or the step deadline throws.
        WaitSocket(Socket.Get(), POLLOUT, TDeadline(-1), Signal, false);
        socklen_t Length = sizeof Error;
        // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded,
        // with 0 for a connection made.
        if (::getsockopt(Socket.Get(), SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
            Error = errno;
        if (Error != 0)
            return {};
    }
    return Socket;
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
    // Separate from the connection's signal, which the helper therefore never touches.
    TWakeSignal Finished;      // written once by the helper when Done is set

    // Frees the list when the connecting thread gave up before taking it.
    ~TResolution() {
        if (Found)
            freeaddrinfo(Found);
    }
};

[[noreturn]] void ThrowResolveError(const std::string& Host, int Code, int SystemError) {
    throw ESocketError("Cannot resolve the host \"" + Host +
                       "\": " + (Code == EAI_SYSTEM ? ErrnoText(SystemError) : std::string(gai_strerror(Code))));
}

// Numeric addresses are read at once; a name is looked up by a helper thread while this thread
// waits on the signal (abort and step deadline included).
std::unique_ptr<addrinfo, TAddressListDeleter> ResolveHost(const std::string& Host, uint16_t Port,
                                                           TWakeSignal& Signal) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    const std::string Service = std::to_string(Port);
    addrinfo* Found = nullptr;
    addrinfo NumericHints = Hints;
    // These flags forbid any name lookup, so this call does not wait on the network. EAI_NONAME
    // then means that Host is not numeric and needs the helper; other codes are final.
    NumericHints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const int Numeric = ::getaddrinfo(Host.c_str(), Service.c_str(), &NumericHints, &Found);
    if (Numeric == 0)
        return std::unique_ptr<addrinfo, TAddressListDeleter>(Found);
    if (Numeric != EAI_NONAME)
        ThrowResolveError(Host, Numeric, errno);

    auto State = std::make_shared<TResolution>();
    try {
        // Everything is captured by value, because the detached thread may outlive this call and
        // its arguments.
        std::thread([State, Host, Service, Hints] {
            addrinfo* Result = nullptr;
            const int Code = ::getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &Result);
            // Copied at once, before taking the lock can change errno.
            const int SystemError = errno;
            std::lock_guard Guard(State->Lock);
            State->Done = true;
            State->Code = Code;
            State->SystemError = SystemError;
            State->Found = Code == 0 ? Result : nullptr;
            // Raised after Done is set. The waiting thread checks Done before each wait, and the
            // counter stays readable until cleared, so a result that arrives between the two is
            // not missed.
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
                // Taking the pointer out leaves null behind, so the destructor of TResolution does
                // not free the list a second time.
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
    // Keeps a reference only, so the signal must outlive this object. The destructor lifts the
    // deadline on exceptions as well. The signal has room for one deadline, so two of these must
    // not overlap.
    TStepDeadline(TWakeSignal& Signal, uint32_t TimeoutMs, std::string What) : FSignal(Signal) {
        FSignal.SetStepDeadline(TimeoutMs, std::move(What));
    }
    ~TStepDeadline() { FSignal.ClearStepDeadline(); }
    TStepDeadline(const TStepDeadline&) = delete;
    TStepDeadline& operator=(const TStepDeadline&) = delete;

private:
    TWakeSignal& FSignal;
};

} // namespace

// Without a Signal from the caller it makes one of its own. An abort raised beforehand stops the
// call before any lookup starts.
std::unique_ptr<ITransport> ConnectTransport(const std::string& Host, uint16_t Port, const TTLSSettings& TLS,
                                             std::shared_ptr<TWakeSignal> Signal, const TConnectTimeouts& Timeouts) {
    if (!Signal)
        Signal = std::make_shared<TWakeSignal>();
    // Keeps the signal alive until the deadlines below are lifted, whatever becomes of Signal.
    const std::shared_ptr<TWakeSignal> Held = Signal;
    Signal->ThrowIfAborted();
    if (Host.empty())
        throw ESocketError("Cannot connect: the host name is empty.");
    if (Port == 0)
        throw ESocketError("Cannot connect to \"" + Host + "\": port 0 is not a valid port.");

    int Error = 0;
    std::string Tried;
    TSocketHandle Connected;
    {
        // One limit for the lookup and all the addresses together: when it passes, the exception
        // leaves the loop and no further address is tried. The enclosing block lifts it before the
        // handshake sets its own.
        TStepDeadline Deadline(*Held, Timeouts.ConnectMs, "Connecting to " + HostPortText(Host, Port));
        std::unique_ptr<addrinfo, TAddressListDeleter> Addresses = ResolveHost(Host, Port, *Held);
        for (const addrinfo* Address = Addresses.get(); Address; Address = Address->ai_next) {
            TSocketHandle Socket = ConnectOne(*Address, *Signal, Error);
            if (Socket.Get() < 0) {
                // Tried and Error keep only the last failure, which is the one the final message
                // reports.
                Tried = detail::AddressText(Address->ai_addr);
                continue;
            }
            Connected = std::move(Socket);
            break;
        }
    }
    if (Connected.Get() >= 0) {
        if (TLS.Enabled) {
            TStepDeadline Deadline(*Held, Timeouts.HandshakeMs, "The TLS handshake with " + HostPortText(Host, Port));
            return detail::StartTLS(std::move(Connected), Host, Port, TLS, std::move(Signal));
        }
        return std::make_unique<TPlainTransport>(std::move(Connected), std::move(Signal));
    }
    std::string Where = HostPortText(Host, Port);
    // For a numeric Host the address tried is normally the same text, so it is not repeated.
    if (!Tried.empty() && Tried != Host)
        Where += " (" + Tried + ")";
    throw ESocketError("Cannot connect to " + Where + ": " + ErrnoText(Error));
}

std::unique_ptr<ITransport> AdoptSocket(int Fd, std::shared_ptr<TWakeSignal> Signal) {
    // Takes ownership before anything can fail, so the descriptor is closed even when this
    // function throws.
    TSocketHandle Socket(Fd);
    const int Flags = ::fcntl(Fd, F_GETFL);
    // The transport needs non-blocking mode: its reads and writes go to the poll only after
    // EAGAIN, and a blocking call would not notice Wake or Abort.
    if (Flags < 0 || ::fcntl(Fd, F_SETFL, Flags | O_NONBLOCK) != 0)
        throw ESocketError("Cannot use socket " + std::to_string(Fd) + ": " + ErrnoText(errno));
    if (!Signal)
        Signal = std::make_shared<TWakeSignal>();
    return std::make_unique<TPlainTransport>(std::move(Socket), std::move(Signal));
}

} // namespace linkwell
