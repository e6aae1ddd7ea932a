#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PosixCalls.h"
#include "../../fuzz/support/Loopback.h"
#include "linkwell/engine/Protocol.h"

namespace linkwell::test {

// A loopback relay between clients and one server that cuts a connection at a chosen byte of the
// stream in one direction: either a fixed count of bytes into it, or a number of bytes past the
// Nth occurrence of a pattern (the start of a block header, a line the server sends). It forwards
// exactly the bytes before the cut point, then closes the client's side at once and lets the
// server read what it was sent before it sees the end. It also follows the framing of both
// directions (lines; a "802" header, a size line and that many raw bytes), so that it can tell
// how many payload bytes of each transfer it had forwarded when it cut: what reached the other
// side. While held, it accepts no new connection (a reconnecting client waits in the backlog).
class TCuttingRelay {
public:
    enum class TWay { Up, Down }; // client to server, server to client
    struct TCut {
        TWay Way = TWay::Up;
        std::string Pattern; // empty: Offset counts from the start of the stream
        int Occurrence = 1;
        int64_t Offset = 0;
    };

    explicit TCuttingRelay(uint16_t Target) : FTarget(Target) {
        FListener = fuzz::ListenLoopback(FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TCuttingRelay() {
        FStop = true;
        FThread.join();
        for (TPair& Pair : FPairs)
            Pair.Close();
        for (int Fd : FDraining)
            ::close(Fd);
        ::close(FListener);
    }
    TCuttingRelay(const TCuttingRelay&) = delete;
    TCuttingRelay& operator=(const TCuttingRelay&) = delete;

    uint16_t Port() const { return FPort; }
    // The next connection to reach the cut point is cut there (once).
    void Arm(const TCut& Cut) {
        std::lock_guard Guard(FLock);
        FCut = Cut;
        FArmed = true;
        FHasCut = false;
    }
    bool HasCut() const {
        std::lock_guard Guard(FLock);
        return FHasCut;
    }
    // Payload bytes per transfer ID forwarded in Way on the connection that was cut.
    std::map<int32_t, int64_t> CutPayload(TWay Way) const {
        std::lock_guard Guard(FLock);
        return Way == TWay::Up ? FCutUp : FCutDown;
    }
    void Hold(bool Value) { FHold = Value; }
    // New connections go to Port from now on (another node behind a balancer).
    void SetTarget(uint16_t Port) { FTarget = Port; }

private:
    // Follows one direction's framing to count payload bytes per transfer.
    struct TFraming {
        enum class TState { Line, Size, Bytes } State = TState::Line;
        std::string Line;
        int32_t ID = 0;
        int64_t Left = 0;
        std::map<int32_t, int64_t> Payload;
        void Take(const char* Bytes, std::size_t Count) {
            for (std::size_t I = 0; I < Count;) {
                if (State == TState::Bytes) {
                    const auto Piece =
                        static_cast<std::size_t>(std::min<int64_t>(Left, static_cast<int64_t>(Count - I)));
                    Payload[ID] += static_cast<int64_t>(Piece);
                    Left -= static_cast<int64_t>(Piece);
                    I += Piece;
                    if (Left == 0)
                        State = TState::Line;
                    continue;
                }
                const char C = Bytes[I++];
                if (C != '\n') {
                    if (Line.size() < 20000)
                        Line += C;
                    continue;
                }
                const std::vector<std::string> Items = protocol::SplitItems(protocol::Strip(Line));
                Line.clear();
                if (State == TState::Size) {
                    Left = Items.empty() ? 0 : protocol::ReadInt64(Items[0], 0);
                    State = Left > 0 ? TState::Bytes : TState::Line;
                } else if (Items.size() >= 2 && Items[1] == "802") {
                    ID = protocol::ReadInt32(Items[0], 0);
                    State = TState::Size;
                }
            }
        }
    };
    struct TPair {
        int Client = -1;
        int Server = -1;
        int64_t Forwarded[2] = {0, 0};
        std::string Tail[2]; // the last bytes of each way, for a pattern across two reads
        int Seen[2] = {0, 0};
        TFraming Framing[2];
        void Close() {
            if (Client >= 0)
                ::close(Client);
            if (Server >= 0)
                ::close(Server);
            Client = Server = -1;
        }
    };

    // Where in Bytes (Count of them) the armed cut falls for this pair and way, or Count + 1.
    std::size_t CutPoint(TPair& Pair, int Way, const char* Bytes, std::size_t Count) {
        std::lock_guard Guard(FLock);
        if (!FArmed || static_cast<int>(FCut.Way) != Way)
            return Count + 1;
        if (FCut.Pattern.empty()) {
            const int64_t At = FCut.Offset - Pair.Forwarded[Way];
            return At >= 0 && At <= static_cast<int64_t>(Count) ? static_cast<std::size_t>(At) : Count + 1;
        }
        // The pattern is looked for in the tail of what went before and these bytes.
        const std::string Window = Pair.Tail[Way] + std::string(Bytes, Count);
        const std::size_t Before = Pair.Tail[Way].size();
        for (std::size_t From = 0;;) {
            const std::size_t Found = Window.find(FCut.Pattern, From);
            if (Found == std::string::npos)
                break;
            From = Found + 1;
            if (Found + FCut.Pattern.size() <= Before)
                continue; // counted already
            if (++Pair.Seen[Way] == FCut.Occurrence) {
                const int64_t At = static_cast<int64_t>(Found) - static_cast<int64_t>(Before) + FCut.Offset;
                if (At >= 0 && At <= static_cast<int64_t>(Count))
                    return static_cast<std::size_t>(At);
            }
        }
        const std::size_t Keep = FCut.Pattern.size() > 1 ? FCut.Pattern.size() - 1 : 0;
        Pair.Tail[Way] = Window.size() > Keep ? Window.substr(Window.size() - Keep) : Window;
        return Count + 1;
    }

    // Sends all of Bytes to To; false when To takes nothing for 10 s or fails.
    static bool SendAll(int To, const char* Bytes, std::size_t Count) {
        for (std::size_t Done = 0; Done < Count;) {
            const ssize_t Sent = posix::SendNoSignal(To, Bytes + Done, Count - Done);
            if (Sent > 0) {
                Done += static_cast<std::size_t>(Sent);
                continue;
            }
            if (Sent < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd Writable{To, POLLOUT, 0};
            if (::poll(&Writable, 1, 10000) <= 0)
                return false;
        }
        return true;
    }

    // Forwards what From has; false when the pair ends (closed, failed or cut).
    bool Forward(TPair& Pair, int Way) {
        const int From = Way == 0 ? Pair.Client : Pair.Server;
        const int To = Way == 0 ? Pair.Server : Pair.Client;
        char Buffer[65536];
        const ssize_t Got = ::recv(From, Buffer, sizeof Buffer, 0);
        if (Got <= 0)
            return Got < 0 && (errno == EAGAIN || errno == EINTR);
        const auto Count = static_cast<std::size_t>(Got);
        const std::size_t At = CutPoint(Pair, Way, Buffer, Count);
        const std::size_t Passed = At <= Count ? At : Count;
        if (!SendAll(To, Buffer, Passed))
            return false;
        Pair.Framing[Way].Take(Buffer, Passed);
        Pair.Forwarded[Way] += static_cast<int64_t>(Passed);
        if (At > Count)
            return true;
        {
            std::lock_guard Guard(FLock);
            FArmed = false;
            FHasCut = true;
            FCutUp = Pair.Framing[0].Payload;
            FCutDown = Pair.Framing[1].Payload;
        }
        // The client loses its connection at once; the server reads what it was sent, then the end.
        ::close(Pair.Client);
        ::shutdown(Pair.Server, SHUT_WR);
        FDraining.push_back(Pair.Server);
        Pair.Client = Pair.Server = -1;
        return false;
    }

    void Run() {
        while (!FStop) {
            std::vector<pollfd> Polled{{FListener, static_cast<short>(FHold ? 0 : POLLIN), 0}};
            for (TPair& Pair : FPairs) {
                Polled.push_back({Pair.Client, POLLIN, 0});
                Polled.push_back({Pair.Server, POLLIN, 0});
            }
            const std::size_t DrainAt = Polled.size();
            for (int Fd : FDraining)
                Polled.push_back({Fd, POLLIN, 0});
            if (::poll(Polled.data(), Polled.size(), 5) <= 0)
                continue;
            for (std::size_t I = 0; I < FPairs.size(); ++I) {
                TPair& Pair = FPairs[I];
                const short FromClient = Polled[1 + 2 * I].revents;
                const short FromServer = Polled[2 + 2 * I].revents;
                bool Alive = true;
                if (FromClient & (POLLIN | POLLHUP | POLLERR))
                    Alive = Forward(Pair, 0);
                if (Alive && (FromServer & (POLLIN | POLLHUP | POLLERR)))
                    Alive = Forward(Pair, 1);
                if (!Alive)
                    Pair.Close();
            }
            for (std::size_t I = 0; I < FDraining.size();) {
                const std::size_t Index = DrainAt + I;
                char Buffer[65536];
                if (Index < Polled.size() && (Polled[Index].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    ::recv(FDraining[I], Buffer, sizeof Buffer, 0) <= 0 && errno != EAGAIN) {
                    ::close(FDraining[I]);
                    FDraining.erase(FDraining.begin() + static_cast<std::ptrdiff_t>(I));
                    Polled.erase(Polled.begin() + static_cast<std::ptrdiff_t>(Index));
                    continue;
                }
                ++I;
            }
            std::erase_if(FPairs, [](const TPair& Pair) { return Pair.Client < 0; });
            if (!FHold && (Polled[0].revents & POLLIN)) {
                const int In = fuzz::AcceptWithin(FListener, 0);
                const int Out = In >= 0 ? fuzz::ConnectLoopback(FTarget.load(), 10000) : -1;
                if (In >= 0 && Out >= 0) {
                    TPair Pair;
                    Pair.Client = In;
                    Pair.Server = Out;
                    FPairs.push_back(std::move(Pair));
                } else if (In >= 0) {
                    ::close(In);
                }
            }
        }
    }

    std::atomic<uint16_t> FTarget;
    uint16_t FPort = 0;
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FHold{false};
    mutable std::mutex FLock;
    TCut FCut;
    bool FArmed = false;
    bool FHasCut = false;
    std::map<int32_t, int64_t> FCutUp, FCutDown;
    std::vector<TPair> FPairs;  // relay thread only
    std::vector<int> FDraining; // server sides of cut pairs, read until the server closes them
    std::thread FThread;
};

} // namespace linkwell::test
