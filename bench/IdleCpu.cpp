// Row 6: the CPU time of an idle connected connection thread, measured on that thread's own
// clock (pthread_getcpuclockid, taken on the thread at login), against a bare poll() loop with a
// 1 ms time-out on an idle connected socket, over the same seconds. Both run at once, so that the
// noise of the shared machine falls on both alike.

#include <atomic>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "BenchSupport.h"
#include "Rows.h"

namespace linkwell::bench {

namespace {

TNanos ClockNs(clockid_t Clock) {
    timespec Time{};
    if (::clock_gettime(Clock, &Time) != 0)
        throw std::runtime_error("Cannot read a thread's CPU clock");
    return static_cast<TNanos>(Time.tv_sec) * 1000000000 + Time.tv_nsec;
}

} // namespace

void RunIdleCpuRows(const TConfig& Config, std::vector<TRow>& Rows) {
    // The library: logged in to a peer that then stays silent.
    TPeer Peer;
    Peer.Start([&Peer](TLink& Link) {
        ServeLogin(Link);
        Peer.Results.Push({});
        Peer.Orders.Pop();
    });
    TBenchClient Client(Peer.Port(), {});
    Client.Connect();
    Peer.Next();
    const clockid_t LibraryClock = Client.ThreadClock();
    if (LibraryClock == CLOCK_THREAD_CPUTIME_ID)
        throw std::runtime_error("idle CPU: the connection thread's clock was not taken");

    // The reference: poll() with a 1 ms time-out on an idle connected socket.
    TPeer Silent;
    Silent.Start([&Silent](TLink&) { Silent.Orders.Pop(); });
    std::unique_ptr<TLink> Idle = ConnectLink(Silent.Port());
    std::atomic<bool> Stop{false};
    std::atomic<int64_t> Turns{0};
    std::thread Poller([&] {
        pollfd Polled{Idle->Fd(), POLLIN, 0};
        while (!Stop.load(std::memory_order_relaxed)) {
            ::poll(&Polled, 1, 1);
            Turns.fetch_add(1, std::memory_order_relaxed);
        }
    });
    clockid_t PollerClock;
    if (pthread_getcpuclockid(Poller.native_handle(), &PollerClock) != 0)
        throw std::runtime_error("idle CPU: cannot read the poll loop's clock");

    // Settle for a moment, then measure both over the same window.
    std::this_thread::sleep_for(std::chrono::milliseconds(Config.Smoke ? 50 : 500));
    const TNanos Wall0 = NowNs();
    const TNanos Library0 = ClockNs(LibraryClock);
    const TNanos Poller0 = ClockNs(PollerClock);
    const int64_t Turns0 = Turns.load();
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<TNanos>(Config.IdleSeconds * 1e9)));
    const TNanos LibraryCpu = ClockNs(LibraryClock) - Library0;
    const TNanos PollerCpu = ClockNs(PollerClock) - Poller0;
    const double Wall = Seconds(NowNs() - Wall0);
    const int64_t PollerTurns = Turns.load() - Turns0;
    Stop = true;
    Poller.join();
    Silent.Orders.Push(0);
    Peer.Orders.Push(0);

    const double LibraryMsPerS = static_cast<double>(LibraryCpu) / 1e6 / Wall;
    const double PollerMsPerS = static_cast<double>(PollerCpu) / 1e6 / Wall;
    const double Ratio = PollerCpu > 0 ? static_cast<double>(LibraryCpu) / static_cast<double>(PollerCpu) : 0;
    TRow Row;
    Row.Key = "6";
    Row.What = "CPU of an idle connected thread over " + Fixed(Config.IdleSeconds, Config.Smoke ? 1 : 0) + " s";
    Row.Library = Fixed(LibraryMsPerS, 1) + " ms/s";
    Row.Limit = Fixed(PollerMsPerS, 1) + " ms/s (poll() loop, 1 ms; " + Fixed(PollerTurns / Wall, 0) + " turns/s)";
    Row.Ratio = Fixed(Ratio, 2);
    Row.Target = "<= 1.5";
    Row.Met = AtMost(Config, Ratio, 1.5);
    Row.Figures = {{"seconds", Wall},
                   {"library_cpu_ms", LibraryCpu / 1e6},
                   {"poll_loop_cpu_ms", PollerCpu / 1e6},
                   {"poll_loop_turns_per_s", PollerTurns / Wall},
                   {"ratio", Ratio},
                   {"target_max", 1.5}};
    Rows.push_back(Row);
}

} // namespace linkwell::bench
