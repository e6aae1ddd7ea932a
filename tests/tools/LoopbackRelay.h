#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../fuzz/support/Loopback.h"
#include "PosixCalls.h"

namespace linkwell::test {

// A loopback relay whose connections the test can cut (so that one client loses its connection
// while the others keep theirs). Each new connection is joined to the first of Targets that
// accepts one, as a load balancer in front of several servers would.
class TLoopbackRelay {
public:
    explicit TLoopbackRelay(std::vector<uint16_t> Targets) : FTargets(std::move(Targets)) {
        FListener = fuzz::ListenLoopback(FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TLoopbackRelay() {
        FStop = true;
        FThread.join();
        for (auto& [A, B] : FPairs) {
            ::close(A);
            ::close(B);
        }
        ::close(FListener);
    }
    TLoopbackRelay(const TLoopbackRelay&) = delete;
    TLoopbackRelay& operator=(const TLoopbackRelay&) = delete;

    uint16_t Port() const { return FPort; }
    // Closes every relayed connection; the relay goes on accepting.
    void Cut() { FCut = true; }

private:
    void Run() {
        const auto Forward = [](int From, int To) {
            char Buffer[65536];
            const ssize_t Got = ::recv(From, Buffer, sizeof Buffer, 0);
            if (Got <= 0)
                return Got == 0 || (errno != EAGAIN && errno != EINTR) ? false : true;
            // Bounded: a side that takes nothing for 10 s ends the pair.
            for (std::size_t Done = 0; Done < static_cast<std::size_t>(Got);) {
                const ssize_t Sent = posix::SendNoSignal(To, Buffer + Done, static_cast<std::size_t>(Got) - Done);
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
        };
        while (!FStop) {
            if (FCut.exchange(false)) {
                for (auto& [A, B] : FPairs) {
                    ::close(A);
                    ::close(B);
                }
                FPairs.clear();
            }
            std::vector<pollfd> Polled{{FListener, POLLIN, 0}};
            for (auto& [A, B] : FPairs) {
                Polled.push_back({A, POLLIN, 0});
                Polled.push_back({B, POLLIN, 0});
            }
            if (::poll(Polled.data(), Polled.size(), 5) <= 0)
                continue;
            for (std::size_t I = 0; I < FPairs.size();) {
                auto [A, B] = FPairs[I];
                const short FromA = Polled[1 + 2 * I].revents;
                const short FromB = Polled[2 + 2 * I].revents;
                const bool Alive = (!(FromA & (POLLIN | POLLHUP | POLLERR)) || Forward(A, B)) &&
                                   (!(FromB & (POLLIN | POLLHUP | POLLERR)) || Forward(B, A));
                if (Alive) {
                    ++I;
                    continue;
                }
                ::close(A);
                ::close(B);
                FPairs.erase(FPairs.begin() + static_cast<std::ptrdiff_t>(I));
                Polled.erase(Polled.begin() + 1 + static_cast<std::ptrdiff_t>(2 * I),
                             Polled.begin() + 3 + static_cast<std::ptrdiff_t>(2 * I));
            }
            // Last, so that every pair above has its entries in Polled.
            if (Polled[0].revents & POLLIN) {
                const int In = fuzz::AcceptWithin(FListener, 0);
                int Out = -1;
                for (std::size_t T = 0; In >= 0 && Out < 0 && T < FTargets.size(); ++T)
                    Out = fuzz::ConnectLoopback(FTargets[T], 10000);
                if (In >= 0 && Out >= 0)
                    FPairs.emplace_back(In, Out);
                else if (In >= 0)
                    ::close(In);
            }
        }
    }

    std::vector<uint16_t> FTargets;
    uint16_t FPort = 0;
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FCut{false};
    std::vector<std::pair<int, int>> FPairs; // relay thread only
    std::thread FThread;
};

} // namespace linkwell::test
