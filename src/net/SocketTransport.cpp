/*
 * Moves a connection's bytes by trying the system call first and polling only when it would block.
 * Such a poll watches the socket and the TWakeSignal's descriptor together, so a wake, an abort, a
 * step deadline or a stall limit can end it. TPlainTransport repeats these two steps until bytes
 * move, the peer ends the connection or a limit raises. StartConnect and WaitForConnects split a
 * connect into its start and its outcome, so that several attempts can be under way at once.
 */
#include "net/SocketTransport.h"

#include <algorithm>
#include <cctype>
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

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "linkwell/platform/Errors.h"
#include "net/ConnectSteps.h"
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
    // The flag is set before the wake. In the other order a waiter could drain the wake, find no
    // abort and go back to sleep with nothing left to rouse it.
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

namespace detail {

// ---- shared pieces ----------------------------------------------------------------------------

TSocketHandle& TSocketHandle::operator=(TSocketHandle&& Other) noexcept {
    // Moving a handle onto itself would otherwise close its own socket.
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
        // At most 64 reads of 16 KiB (1 MiB), so a peer that keeps sending cannot hold up the
        // close. The loop ends sooner at end of stream or when nothing is waiting.
        for (int Round = 0; Round < 64 && ::recv(FFd, Sink, sizeof Sink, MSG_DONTWAIT) > 0; ++Round) {
        }
        ::close(FFd);
        // Makes a second Close, such as the destructor's, do nothing; the system may by then have
        // given the same number to another descriptor.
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

TWaitResult WaitSocket(int Fd, short Events, const TDeadline& Deadline, TWakeSignal& Signal, bool WakeEnds) {
    for (;;) {
        // Checked on every round: an abort that lands between the check after the poll and Clear
        // loses its wake to Clear, and only the flag still tells of it.
        Signal.ThrowIfAborted();
        Signal.ThrowIfPastDeadline();
        pollfd Polled[2] = {{Fd, Events, 0}, {Signal.Handle(), POLLIN, 0}};
        // The time left is worked out anew on each round, so an interruption or a dropped wake
        // does not lengthen the wait: with a limit of 1000 ms and a wake dropped after 400, the
        // next poll gets about 600.
        const int Result = ::poll(Polled, 2, Signal.LimitWait(Deadline.RemainingMs()));
        if (Result < 0) {
            if (errno == EINTR)
                continue;
            throw ESocketError("Waiting for the socket failed: " + ErrnoText(errno));
        }
        // Either limit may have ended the poll. A step deadline that has passed raises; otherwise
        // the time was the caller's own and is reported as TimedOut.
        if (Result == 0) {
            Signal.ThrowIfPastDeadline();
            return TWaitResult::TimedOut;
        }
        // When the socket and the signal fire together, the wake is used up and the result is
        // Ready, not Woken, so the caller goes on to its I/O.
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
    // Clamped because the limit is unsigned and a poll timeout is an int, where a negative value
    // means no limit: 3000000000 becomes 2147483647. The limit covers this one wait, so a transfer
    // that keeps moving starts afresh at each wait.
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
        // Must come before recvmsg, whose 0 for an empty buffer would look like the end of the
        // stream. Extra is not filled either in this case.
        if (Count == 0)
            return 0;
        iovec Pieces[2] = {{Buffer, Count}, {Extra, ExtraCount}};
        msghdr Message{};
        Message.msg_iov = Pieces;
        Message.msg_iovlen = Extra != nullptr && ExtraCount > 0 ? 2 : 1;
        // Made once, ahead of the loop, so that retries share one time limit.
        const TDeadline Deadline(TimeoutMs);
        for (;;) {
            FSignal->ThrowIfAborted();
            const ssize_t Received = ::recvmsg(FSocket.Get(), &Message, 0);
            if (Received > 0)
                return static_cast<std::size_t>(Received);
            // End of stream raises, so that a returned 0 can only mean that no byte was read yet:
            // an empty Buffer, a timeout or a wake.
            if (Received == 0)
                throw EConnectionClosedError("The connection was closed by the peer.");
            if (errno == EINTR)
                continue;
            if (detail::ClosedByPeer(errno))
                throw EConnectionClosedError("The connection was reset by the peer: " + ErrnoText(errno));
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw ESocketError("Reading from the connection failed: " + ErrnoText(errno));
            // A read that may not wait leaves before any poll, so a pending wake stays for the
            // next wait.
            if (TimeoutMs == 0)
                return 0;
            const TWaitResult Waited = TimeoutMs < 0
                                           ? detail::WaitUnbounded(FSocket.Get(), POLLIN, *FSignal, true, false)
                                           : WaitSocket(FSocket.Get(), POLLIN, Deadline, *FSignal, true);
            // Ready goes round to recvmsg again, since readiness does not promise data; if the
            // call would still block, the wait resumes.
            if (Waited != TWaitResult::Ready)
                return 0;
        }
    }

    // Reads nothing. True also when the peer has closed or the socket has failed, which the next
    // read then raises; false after a timeout or a wake.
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
        // iovec has no const form; sendmsg only reads through these pointers.
        iovec Pieces[2] = {{const_cast<void*>(Head), HeadCount}, {const_cast<void*>(Body), BodyCount}};
        SendVector(Pieces, 2);
    }

    // Every piece's head and body in one sendmsg, as for WriteGathered.
    void WritePieces(std::span<const TWritePiece> Pieces, bool MoreFollows) override {
        (void)MoreFollows; // plain TCP keeps nothing back
        // SendVector changes the entries as it goes, so it works on this list and leaves the
        // caller's Pieces as they were.
        std::vector<iovec> Parts;
        Parts.reserve(2 * Pieces.size());
        for (const TWritePiece& Piece : Pieces) {
            Parts.push_back({const_cast<void*>(Piece.Head), Piece.HeadCount});
            Parts.push_back({const_cast<void*>(Piece.Body), Piece.BodyCount});
        }
        SendVector(Parts.data(), Parts.size());
    }

    // Looks without waiting and leaves the signal alone. A hang-up or a socket error counts as
    // readable too.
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
        // Keeps the rule that Next has bytes to send whenever Left is above 0. A write made up of
        // empty parts thus ends without a system call.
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
            // sendmsg refuses a longer list; the parts beyond IOV_MAX go out in later rounds.
            Message.msg_iovlen = std::min<std::size_t>(Left, IOV_MAX);
            const ssize_t Sent = posix::SendMsgNoSignal(FSocket.Get(), &Message);
            if (Sent >= 0) {
                // Walks the parts by what was sent. With a head of 10 bytes, a body of 100 and 30
                // sent, the first step finishes the head and the second takes 20 from the body,
                // leaving 80.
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
            // Wakes are dropped here, so the wait returns only when the socket is ready. An abort,
            // a step deadline or the stall limit raises instead, possibly with part of the data
            // already sent.
            detail::WaitUnbounded(FSocket.Get(), POLLOUT, *FSignal, false, true);
        }
    }

    TSocketHandle FSocket;
    std::shared_ptr<TWakeSignal> FSignal;
};

} // namespace

namespace detail {

const std::size_t MaxConnectAttempts = SIZE_MAX;

// An empty handle means failure, with the reason in Error. Otherwise Pending tells whether the
// connect is still under way or already done; Error is left untouched then.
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
        // An interrupted connect carries on in the background, so EINTR counts as pending; calling
        // connect again would not restart it.
        if (errno != EINPROGRESS && errno != EINTR) {
            Error = errno;
            return {};
        }
        Pending = true;
    }
    return Socket;
}

// Gives one outcome for each socket, in the order of Sockets: -1 while pending, 0 when connected,
// else the error number. If only the second of three is refused, the result is -1, ECONNREFUSED,
// -1. An abort is not raised here; it shows as Woken, which the caller must act on.
std::vector<int> WaitForConnects(const std::vector<int>& Sockets, TWakeSignal& Signal, int WaitMs, bool& Woken) {
    std::vector<int> Outcomes(Sockets.size(), -1);
    std::vector<pollfd> Polled;
    for (const int Socket : Sockets)
        Polled.push_back({Socket, POLLOUT, 0});
    // The signal goes last, so that the entries before it keep the indexes of Sockets.
    Polled.push_back({Signal.Handle(), POLLIN, 0});
    const int Result = ::poll(Polled.data(), Polled.size(), WaitMs);
    if (Result < 0) {
        // Nothing is known after an interruption: every outcome stays -1 and Woken keeps the
        // caller's value.
        if (errno == EINTR)
            return Outcomes;
        throw ESocketError("Waiting for the connection failed: " + ErrnoText(errno));
    }
    Woken = Polled.back().revents != 0;
    // A connect that ends makes its socket writable (or reports an error or hang-up); SO_ERROR
    // says which.
    for (std::size_t At = 0; At < Sockets.size(); ++At) {
        if (!Polled[At].revents)
            continue;
        int Error = 0;
        socklen_t Length = sizeof Error;
        if (::getsockopt(Sockets[At], SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
            Error = errno;
        Outcomes[At] = Error;
    }
    return Outcomes;
}

// For EAI_SYSTEM the real reason is an errno value, which the caller passes in because later calls
// may overwrite errno.
std::string ResolveErrorText(int Code, int SystemError) {
    return Code == EAI_SYSTEM ? ErrnoText(SystemError) : std::string(gai_strerror(Code));
}

// With Peek the bytes stay queued and the next receive gets them again. End of stream returns 0
// with Error 0, so only a negative result is a failure.
long ReceiveSome(int Fd, void* Buffer, std::size_t Count, bool Peek, int& Error) {
    const ssize_t Received = ::recv(Fd, Buffer, Count, Peek ? MSG_PEEK : 0);
    Error = Received < 0 ? errno : 0;
    return static_cast<long>(Received);
}

long SendSome(int Fd, const void* Buffer, std::size_t Count, int& Error) {
    const ssize_t Sent = posix::SendNoSignal(Fd, Buffer, Count);
    Error = Sent < 0 ? errno : 0;
    return static_cast<long>(Sent);
}

bool Interrupted(int Error) {
    return Error == EINTR;
}

bool WouldBlock(int Error) {
    return Error == EAGAIN || Error == EWOULDBLOCK;
}

// Name is tried as given, then in upper case: "https_proxy", then "HTTPS_PROXY". A variable set to
// nothing counts as unset in the first try.
std::string ProxyVariable(const char* Name) {
    const char* Value = std::getenv(Name);
    if (!Value || !*Value) {
        std::string Upper(Name);
        std::transform(Upper.begin(), Upper.end(), Upper.begin(), [](unsigned char C) { return std::toupper(C); });
        Value = std::getenv(Upper.c_str());
    }
    return Value ? Value : "";
}

// Unlike AdoptSocket, this neither makes the socket non-blocking nor replaces a null Signal, so
// both must be settled before the call.
std::unique_ptr<ITransport> NewPlainTransport(TSocketHandle Socket, std::shared_ptr<TWakeSignal> Signal) {
    return std::make_unique<TPlainTransport>(std::move(Socket), std::move(Signal));
}

} // namespace detail

std::unique_ptr<ITransport> AdoptSocket(int Fd, std::shared_ptr<TWakeSignal> Signal) {
    // Takes ownership before anything can fail, so a throw below closes Fd.
    TSocketHandle Socket(Fd);
    const int Flags = ::fcntl(Fd, F_GETFL);
    // The other flags are kept. Without O_NONBLOCK a read would block inside recvmsg, where no
    // wake or abort reaches it.
    if (Flags < 0 || ::fcntl(Fd, F_SETFL, Flags | O_NONBLOCK) != 0)
        throw ESocketError("Cannot use socket " + std::to_string(Fd) + ": " + ErrnoText(errno));
    if (!Signal)
        Signal = std::make_shared<TWakeSignal>();
    return std::make_unique<TPlainTransport>(std::move(Socket), std::move(Signal));
}

} // namespace linkwell
