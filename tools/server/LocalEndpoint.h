#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <poll.h>

// What the server's small local endpoints (metrics over HTTP, the control socket) share: accepts
// that pause while the process lacks descriptors or memory, and deadlines kept per peer.

namespace linkwell::server {

// Accepts on a non-blocking listener. Out of descriptors or memory, a waiting connection stays in
// the backlog, and listening again at once would find it again on every turn of the loop (a spin):
// accepts then pause for Pause.
class TAcceptGate {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds Pause{100};

    // One accepted connection (non-blocking, close-on-exec), or -1 when none is waiting or the
    // accept failed (errno says why).
    int Accept(int Listener);
    // The events to poll the listener for: none while paused.
    short ListenEvents() const { return FPaused ? 0 : POLLIN; }
    // When the pause ends; max when there is none.
    TClock::time_point Due() const { return FPaused ? FPausedUntil : TClock::time_point::max(); }
    void Tick(TClock::time_point Now) {
        if (FPaused && Now >= FPausedUntil)
            FPaused = false;
    }

private:
    bool FPaused = false;
    TClock::time_point FPausedUntil{};
};

// The earliest of Start and the Deadline of every peer of Peers (a map from socket to a record
// with a Deadline).
template <class TPeers>
TAcceptGate::TClock::time_point EarliestDeadline(const TPeers& Peers, TAcceptGate::TClock::time_point Start) {
    for (const auto& [Fd, Peer] : Peers)
        Start = std::min(Start, Peer.Deadline);
    return Start;
}

// Adds to Closing the sockets of Peers whose Deadline has come by Now.
template <class TPeers>
void CollectExpired(const TPeers& Peers, TAcceptGate::TClock::time_point Now, std::vector<int>& Closing) {
    for (const auto& [Fd, Peer] : Peers)
        if (Now >= Peer.Deadline)
            Closing.push_back(Fd);
}

} // namespace linkwell::server
