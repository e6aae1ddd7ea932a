#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Object.h"
#include "linkwell/platform/Stream.h"

// Small helpers shared by the connection thread's source files.

namespace linkwell::engine_detail {

// Rounds to the nearest integer (halves to even) and clamps into [Min, Max]; NaN gives 0.
// Progress figures are computed in double precision from peer-supplied sizes, so a conversion
// must never be undefined.
template <class TInt>
TInt RoundClamped(double Value, TInt Min = std::numeric_limits<TInt>::min(),
                  TInt Max = std::numeric_limits<TInt>::max()) {
    if (std::isnan(Value))
        return 0;
    const double Rounded = std::nearbyint(Value);
    if (Rounded <= static_cast<double>(Min))
        return Min;
    if (Rounded >= static_cast<double>(Max))
        return Max;
    return static_cast<TInt>(Rounded);
}

// Transfer rate in bytes per second: Bytes over the elapsed span (days); an elapsed span of
// exactly 0 gives Bytes itself. Clamped to the unsigned 32-bit range of the report.
inline uint32_t TransferRate(int64_t Bytes, double ElapsedDays) {
    if (ElapsedDays == 0)
        return RoundClamped<uint32_t>(static_cast<double>(Bytes));
    return RoundClamped<uint32_t>(static_cast<double>(Bytes) / (ElapsedDays * 86400.0));
}

using TSteadyClock = std::chrono::steady_clock;

// The read of a block's size line or bytes failed (the peer closed, a deadline ran out, the
// owner aborted): the bytes still due can no longer be told apart from the lines after them, so
// the connection ends. Passed on by the line dispatch to the loop, which ends the connection.
class EBlockReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whole milliseconds from From to To on the monotonic clock (never negative for To >= From).
inline int64_t ElapsedMs(TSteadyClock::time_point From, TSteadyClock::time_point To) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count();
}

// A monotonic span as a TDateTime span (days), the unit of progress reports.
inline double SpanDays(TSteadyClock::duration Span) {
    return std::chrono::duration<double>(Span).count() / 86400.0;
}

// Moves a std::unique_ptr<TObject> into a std::unique_ptr<T> when the object is a T (or derived);
// otherwise leaves Object untouched and returns null.
template <class T> std::unique_ptr<T> TakeAs(std::unique_ptr<TObject>& Object) {
    if (auto* Typed = dynamic_cast<T*>(Object.get())) {
        Object.release();
        return std::unique_ptr<T>(Typed);
    }
    return nullptr;
}

// A download handed back unfinished (cancelled, failed, cut by a break) gives back the room its
// memory holds ahead of its bytes when that room is larger than the bytes: what an announcement
// reserved never outlives the download's place in the list, so a peer that ends each download
// early cannot pile up reservations in results the application has not freed. Room that
// doubling made (at most as much again as arrived) is kept rather than copied.
inline void GiveBackRoomAhead(TStream* Data) {
    auto* Memory = dynamic_cast<TMemoryStream*>(Data);
    if (!Memory)
        return;
    const auto Size = static_cast<std::size_t>(Memory->Size());
    if (Memory->Bytes().capacity() - Size > std::max<std::size_t>(Size, 65536))
        Memory->ShrinkToFit();
}

} // namespace linkwell::engine_detail
