/*
 * Accepts connections on a loopback port and joins each to a new connection to the target, handing
 * every byte on a fixed time after it arrived. One acceptor thread makes the socket pairs, and
 * each pair gets two directions with a reader and a writer thread of their own. Reader and writer
 * share a queue of timed pieces, a byte count and spare buffers under the direction's lock, and
 * wake each other through one condition variable. The end of the input travels through the queue's
 * end to the output. Destruction stops the acceptor first, then the directions, and closes the
 * sockets last.
 */
#include "DelayRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace linkwell::bench {

namespace {

constexpr std::size_t ReadBytes = 256 * 1024;

int Loopback(uint16_t Port, bool Listen, uint16_t* Bound) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    socklen_t Length = sizeof Address;
    const bool Ok = Listen ? ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
                                 ::listen(Fd, 64) == 0 &&
                                 ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) == 0
                           : ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
    if (Fd < 0 || !Ok) {
        // The error text is taken before close, which may change errno.
        const std::string Why = std::strerror(errno);
        if (Fd >= 0)
            ::close(Fd);
        throw std::runtime_error(std::string("delay relay: cannot ") + (Listen ? "listen" : "connect") + ": " + Why);
    }
    if (Bound != nullptr)
        *Bound = ntohs(Address.sin_port);
    // Without TCP_NODELAY, small writes could be held back by the sender and add to the delay
    // being set.
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    return Fd;
}

} // namespace

TDelayRelay::TDelayRelay(uint16_t Target, TNanos OneWay, std::size_t MaxHeldBytes)
    : FTarget(Target), FOneWay(OneWay), FMaxHeld(MaxHeldBytes) {
    FListenFd = Loopback(0, true, &FPort);
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

TDelayRelay::~TDelayRelay() {
    FStopping = true;
    // Once the acceptor has ended, no further socket or direction can be added, so the loops below
    // reach all of them.
    FAcceptor.join();
    {
        std::lock_guard Guard(FLock);
        for (int Fd : FSockets)
            ::shutdown(Fd, SHUT_RDWR); // ends blocked reads and writes
        for (auto& Direction : FDirections) {
            std::lock_guard DirectionGuard(Direction->Lock);
            Direction->Ended = true;
            Direction->Changed.notify_all();
        }
    }
    for (auto& Direction : FDirections) {
        Direction->Reader.join();
        Direction->Writer.join();
    }
    // Descriptors are closed only after every thread using them has been joined, so a reused
    // number can't be read or written by mistake.
    for (int Fd : FSockets)
        ::close(Fd);
    ::close(FListenFd);
}

void TDelayRelay::AcceptLoop() {
    ::pthread_setname_np(::pthread_self(), RelayThreadName);
    while (!FStopping) {
        pollfd Polled{FListenFd, POLLIN, 0};
        // The 50 ms time-out bounds how long the loop takes to see FStopping when nobody connects.
        if (::poll(&Polled, 1, 50) != 1)
            continue;
        const int Near = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (Near < 0)
            continue;
        const int One = 1;
        ::setsockopt(Near, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        int Far = -1;
        try {
            Far = Loopback(FTarget, false, nullptr);
        } catch (const std::exception&) {
            ::close(Near);
            continue;
        }
        std::lock_guard Guard(FLock);
        FSockets.push_back(Near);
        FSockets.push_back(Far);
        for (auto [From, To] : {std::pair{Near, Far}, std::pair{Far, Near}}) {
            auto Direction = std::make_unique<TDirection>();
            Direction->From = From;
            Direction->To = To;
            // The threads keep this reference. It stays valid when FDirections grows, because only
            // the owning pointers move, not the direction itself.
            TDirection& Made = *Direction;
            Made.Reader = std::thread([this, &Made] { Read(Made); });
            Made.Writer = std::thread([this, &Made] { Write(Made); });
            FDirections.push_back(std::move(Direction));
        }
    }
}

// Takes whatever arrives, as fast as it arrives, while the bytes held stay within the bound.
void TDelayRelay::Read(TDirection& Direction) {
    ::pthread_setname_np(::pthread_self(), RelayThreadName);
    for (;;) {
        std::vector<uint8_t> Bytes;
        {
            std::lock_guard Guard(Direction.Lock);
            if (!Direction.Spare.empty()) {
                Bytes = std::move(Direction.Spare.back());
                Direction.Spare.pop_back();
            }
        }
        // An empty vector means no spare was found; spares keep their full size, as the bytes that
        // arrived are counted separately in Length.
        if (Bytes.empty())
            Bytes.resize(ReadBytes);
        const ssize_t Got = ::recv(Direction.From, Bytes.data(), Bytes.size(), 0);
        std::unique_lock Guard(Direction.Lock);
        if (Got <= 0) {
            if (Got < 0 && errno == EINTR)
                continue;
            Direction.Ended = true;
            Direction.Changed.notify_all();
            return;
        }
        const auto Length = static_cast<std::size_t>(Got);
        // The due time is set before waiting for room, so time spent waiting counts towards the
        // delay instead of adding to it.
        const TNanos Due = NowNs() + FOneWay;
        // With the default bound of 64 MiB, 256 full reads of 256 KiB fit; the next waits until
        // the writer lowers Held. Meanwhile nothing is received, so TCP slows the sender.
        Direction.Changed.wait(Guard, [&] { return Direction.Ended || Direction.Held + Length <= FMaxHeld; });
        if (Direction.Ended)
            return;
        Direction.Held += Length;
        std::size_t Peak = FPeakHeld.load();
        // Both directions of all connections share the peak. A failed exchange reloads Peak, so
        // the loop ends once the stored value is at least Held.
        while (Direction.Held > Peak && !FPeakHeld.compare_exchange_weak(Peak, Direction.Held)) {
        }
        Direction.Queue.push_back({Due, std::move(Bytes), Length});
        Direction.Changed.notify_all();
    }
}

// Passes each piece on once its time has come, together with every later piece that is due by
// then (one write for all of them, as a link delivers what has arrived in one go); at the end of
// the input, ends the output too.
void TDelayRelay::Write(TDirection& Direction) {
    ::pthread_setname_np(::pthread_self(), RelayThreadName);
    constexpr std::size_t MaxPieces = 16;
    std::vector<TDirection::TPiece> Pieces;
    for (;;) {
        std::unique_lock Guard(Direction.Lock);
        Direction.Changed.wait(Guard, [&] { return Direction.Ended || !Direction.Queue.empty(); });
        // Ended alone doesn't stop the writer: queued pieces are sent first, and only then is the
        // output half closed, leaving the opposite direction open.
        if (Direction.Queue.empty()) {
            ::shutdown(Direction.To, SHUT_WR);
            return;
        }
        // On destruction, pieces still queued are dropped rather than waited for.
        if (FStopping)
            return;
        const TNanos Due = Direction.Queue.front().Due;
        // The lock is released while sleeping so that the reader can go on queueing. Only this
        // thread removes pieces, so the front stays the same.
        Guard.unlock();
        const TNanos Wait = Due - NowNs();
        if (Wait > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(Wait));
        Guard.lock();
        const TNanos Now = NowNs();
        while (!Direction.Queue.empty() && Pieces.size() < MaxPieces && Direction.Queue.front().Due <= Now) {
            Pieces.push_back(std::move(Direction.Queue.front()));
            Direction.Queue.pop_front();
        }
        Guard.unlock();
        iovec Parts[MaxPieces];
        std::size_t Length = 0;
        for (std::size_t I = 0; I < Pieces.size(); ++I) {
            Parts[I] = {Pieces[I].Bytes.data(), Pieces[I].Length};
            Length += Pieces[I].Length;
        }
        for (std::size_t Done = 0, First = 0; Done < Length;) {
            msghdr Message{};
            Message.msg_iov = Parts + First;
            Message.msg_iovlen = Pieces.size() - First;
            const ssize_t Sent = ::sendmsg(Direction.To, &Message, MSG_NOSIGNAL);
            if (Sent <= 0) {
                if (Sent < 0 && errno == EINTR)
                    continue;
                Guard.lock();
                Direction.Ended = true;
                Direction.Changed.notify_all();
                return;
            }
            Done += static_cast<std::size_t>(Sent);
            // Advances past what a partial send took. With pieces of 100 and 50 bytes and 120
            // sent, the first is used up and the second goes on at offset 20 with 30 left.
            for (auto Taken = static_cast<std::size_t>(Sent); Taken > 0;) {
                const std::size_t Step = std::min(Taken, Parts[First].iov_len);
                Parts[First].iov_base = static_cast<uint8_t*>(Parts[First].iov_base) + Step;
                Parts[First].iov_len -= Step;
                Taken -= Step;
                if (Parts[First].iov_len == 0)
                    ++First;
            }
        }
        Guard.lock();
        // Held falls only after the whole batch is sent, so bytes being written still count
        // towards the bound.
        Direction.Held -= Length;
        for (TDirection::TPiece& Piece : Pieces)
            if (Direction.Spare.size() < 64)
                Direction.Spare.push_back(std::move(Piece.Bytes));
        Pieces.clear();
        Direction.Changed.notify_all();
    }
}

} // namespace linkwell::bench
