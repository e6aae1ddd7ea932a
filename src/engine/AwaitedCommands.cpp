#include "AwaitedCommands.h"

namespace linkwell::engine_detail {

std::unique_ptr<TMessageCommandFailed> TAwaitedCommands::Await(const TMessageCommand& Sent, TClock::time_point Now) {
    std::unique_ptr<TMessageCommandFailed> Ended;
    if (FByOrder.size() >= FMax && !FByOrder.empty())
        Ended = EndOldest(false, "more than " + std::to_string(FMax) +
                                     " commands awaited their answer; the oldest is no longer awaited");
    const uint64_t Order = ++FSent;
    FByOrder.emplace(Order, TAwaited{Sent.ID, Sent.Command, Sent.Arguments, Now});
    FByID.emplace(Sent.ID, Order);
    return Ended;
}

bool TAwaitedCommands::Answered(int32_t ID) {
    const auto Found = FByID.lower_bound({ID, 0});
    if (Found == FByID.end() || Found->first != ID)
        return false;
    FByOrder.erase(Found->second);
    FByID.erase(Found);
    return true;
}

TAwaitedCommands::TFailures TAwaitedCommands::Expire(TClock::time_point Now) {
    TFailures Ended;
    if (FTimeoutMs == 0)
        return Ended;
    const auto ElapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Now - FByOrder.begin()->second.SentAt).count();
    };
    while (!FByOrder.empty() && ElapsedMs() > FTimeoutMs)
        Ended.push_back(EndOldest(true, "no answer within " + std::to_string(FTimeoutMs) + " ms"));
    return Ended;
}

std::optional<TAwaitedCommands::TClock::time_point> TAwaitedCommands::NextExpiry() const {
    if (FTimeoutMs == 0 || FByOrder.empty())
        return std::nullopt;
    // Expire counts whole milliseconds and ends a wait once more than the deadline has passed.
    return FByOrder.begin()->second.SentAt + std::chrono::milliseconds(FTimeoutMs + 1);
}

TAwaitedCommands::TFailures TAwaitedCommands::FailAll(const std::string& Reason) {
    TFailures Ended;
    while (!FByOrder.empty())
        Ended.push_back(EndOldest(false, Reason));
    return Ended;
}

std::unique_ptr<TMessageCommandFailed> TAwaitedCommands::EndOldest(bool TimedOut, const std::string& Reason) {
    auto Oldest = FByOrder.begin();
    auto Message = std::make_unique<TMessageCommandFailed>();
    Message->ID = Oldest->second.ID;
    Message->Command = std::move(Oldest->second.Command);
    Message->Arguments = std::move(Oldest->second.Arguments);
    Message->TimedOut = TimedOut;
    Message->Reason = Reason;
    FByID.erase({Oldest->second.ID, Oldest->first});
    FByOrder.erase(Oldest);
    return Message;
}

} // namespace linkwell::engine_detail
