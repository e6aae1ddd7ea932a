// Row 10: memory while the application stalls. A peer streams chat lines and pushed binaries to
// a client whose application does not poll, for a bounded time and a bounded number of bytes; the
// row prints the process's resident growth and what the incoming queue holds, with limits under
// each policy and without limits for contrast. Figures only: no target is checked.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "PeerScripts.h"
#include "Rows.h"
#include "linkwell/engine/Protocol.h"

namespace linkwell::bench {

namespace {

// What the queue may hold under either policy.
constexpr int64_t LimitBytes = 4ll << 20;
constexpr int32_t LimitResults = 1000;
// The stream: rounds of ChatsPerRound chat lines of ChatBytes, then one pushed binary.
constexpr int ChatsPerRound = 64;
constexpr std::size_t ChatBytes = 1024;
constexpr std::size_t BinaryBytes = 256 * 1024;

std::string MiBText(int64_t Bytes) {
    return Fixed(static_cast<double>(Bytes) / 1048576.0, 1) + " MiB";
}

struct TMode {
    const char* Key;
    const char* Name;
    std::optional<TQueueFullPolicy> Policy;
};

TRow StalledRow(const TConfig& Config, const TMode& Mode) {
    const int64_t StreamBytes = Config.Smoke ? (8ll << 20) : (64ll << 20);
    const auto StallFor = std::chrono::milliseconds(Config.Smoke ? 500 : 3000);

    std::atomic<int64_t> Written{0};
    TPeer Peer;
    Peer.Start([&](TLink& Link) {
        ServeLogin(Link);
        Peer.Results.Push({});
        const std::string Chat = "0 111 " + std::string(ChatBytes, 'c');
        const std::vector<uint8_t> Payload(BinaryBytes, 0x5A);
        try {
            for (int32_t ID = 1; Written.load() < StreamBytes; ++ID) {
                for (int I = 0; I < ChatsPerRound; ++I) {
                    Link.WriteLine(Chat);
                    Written += static_cast<int64_t>(Chat.size() + 2);
                }
                PushDownload(Link, Payload, 1000 + ID, 32768);
                Written += static_cast<int64_t>(BinaryBytes);
            }
        } catch (const std::exception&) {
            // The client went (the row disconnects it when its time is up).
        }
    });
    TBenchClient Client(Peer.Port(), {});
    if (Mode.Policy)
        Client.Client().SetIncomingLimits({.MaxResults = LimitResults, .MaxBytes = LimitBytes, .Policy = *Mode.Policy});
    // What earlier rows freed goes back to the system first, so that it is not reused unseen.
    ::malloc_trim(0);
    const bool PeakReset = ResetPeakResident();
    const int64_t Base = PeakReset ? ResidentBytes() : PeakResidentBytes();
    Client.Connect();
    Peer.Next();

    // The application does not poll: the stream runs until the client has taken all of it in or
    // the time is up.
    const auto End = std::chrono::steady_clock::now() + StallFor;
    const auto AllIn = [&] {
        const int64_t Sent = Written.load();
        return Sent >= StreamBytes && Client.Client().Stats().BytesIn >= static_cast<uint64_t>(Sent);
    };
    while (!AllIn() && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const TLinkwellStats Stats = Client.Client().Stats();
    const int64_t Growth = std::max<int64_t>(0, PeakResidentBytes() - Base);
    const int64_t Sent = Written.load();
    Client.Client().Disconnect();
    Client.Drain();

    TRow Row;
    Row.Key = Mode.Key;
    Row.What = std::string("Stalled application, ") + Mode.Name;
    Row.Library = "RSS +" + MiBText(Growth) + ", queue " + MiBText(Stats.QueueBytes) + " in " +
                  std::to_string(Stats.QueueResults) + " results, " + std::to_string(Stats.QueueDropped) + " dropped";
    Row.Limit = Mode.Policy ? MiBText(LimitBytes) + " / " + std::to_string(LimitResults) + " results" : "none";
    Row.Ratio = "server sent " + MiBText(Sent) + " of " + MiBText(StreamBytes);
    Row.Target = "figures only";
    Row.Met = TMet::NotChecked;
    Row.Figures = {{"peak_growth_bytes", Growth},
                   {"peak_reset", PeakReset},
                   {"queue_bytes", Stats.QueueBytes},
                   {"queue_results", Stats.QueueResults},
                   {"queue_dropped", Stats.QueueDropped},
                   {"queue_blocked", Stats.QueueBlocked},
                   {"limit_bytes", Mode.Policy ? LimitBytes : 0},
                   {"limit_results", Mode.Policy ? LimitResults : 0},
                   {"server_sent_bytes", Sent},
                   {"stream_bytes", StreamBytes},
                   {"bytes_in", Stats.BytesIn}};
    return Row;
}

} // namespace

void RunStalledRows(const TConfig& Config, std::vector<TRow>& Rows) {
    for (const TMode& Mode : {TMode{"10a", "limits, Block", TQueueFullPolicy::Block},
                              TMode{"10b", "limits, DropOldest", TQueueFullPolicy::DropOldest},
                              TMode{"10c", "no limits", std::nullopt}}) {
        if (Config.Wants(Mode.Key))
            Rows.push_back(StalledRow(Config, Mode));
    }
}

} // namespace linkwell::bench
