#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "linkwell/core/LinkwellClasses.h"

namespace linkwell::engine_detail {

/// The commands of one connection that await their answer. A command line from the server with
/// the ID of one ends the wait of the oldest under that ID; a wait that outlived the command
/// deadline, the oldest wait when more than Max would wait at once, and every wait left when the
/// connection ends, each end with one TMessageCommandFailed, which the caller logs and posts.
/// Pure bookkeeping on the monotonic clock: no socket, no queue. Connection thread only.
class TAwaitedCommands {
public:
    using TClock = std::chrono::steady_clock;
    using TFailures = std::vector<std::unique_ptr<TMessageCommandFailed>>;

    /// TimeoutMs 0: a wait never times out.
    TAwaitedCommands(std::size_t Max, uint32_t TimeoutMs) : FMax(Max), FTimeoutMs(TimeoutMs) {}

    /// Starts the wait of Sent. When Max already wait, the oldest wait ends first: its failure
    /// (TimedOut false) is returned, otherwise null.
    std::unique_ptr<TMessageCommandFailed> Await(const TMessageCommand& Sent, TClock::time_point Now);
    /// An answer under ID: the oldest wait under that ID ends. False when none waited.
    bool Answered(int32_t ID);
    /// The waits older than the deadline, oldest first (TimedOut true).
    TFailures Expire(TClock::time_point Now);
    /// Every wait left, oldest first (TimedOut false), each with Reason.
    TFailures FailAll(const std::string& Reason);

    /// When Expire ends the oldest wait at the earliest; nothing when no wait can time out.
    std::optional<TClock::time_point> NextExpiry() const;

    bool Empty() const { return FByOrder.empty(); }
    std::size_t Count() const { return FByOrder.size(); }
    uint32_t TimeoutMs() const { return FTimeoutMs; }

private:
    struct TAwaited {
        int32_t ID = 0;
        std::string Command;
        std::string Arguments;
        TClock::time_point SentAt{};
    };
    std::unique_ptr<TMessageCommandFailed> EndOldest(bool TimedOut, const std::string& Reason);

    const std::size_t FMax;
    const uint32_t FTimeoutMs;
    /// By the order they were sent (the oldest first), and the same by ID, so that an answer
    /// finds the oldest command under its ID without a search.
    std::map<uint64_t, TAwaited> FByOrder;
    std::set<std::pair<int32_t, uint64_t>> FByID;
    uint64_t FSent = 0;
};

} // namespace linkwell::engine_detail
