#include "linkwell/platform/DateTime.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace linkwell {

namespace {
// Days from 1899-12-30 to the Unix epoch 1970-01-01.
constexpr double UnixEpochDays = 25569.0;
constexpr double SecsPerDay = 86400.0;
} // namespace

// Windows reads its clock in win32/DateTime.cpp.
#ifndef _WIN32
TDateTime Now() {
    timespec Clock{};
    ::clock_gettime(CLOCK_REALTIME, &Clock);
    std::tm Local{};
    ::localtime_r(&Clock.tv_sec, &Local);
    // tm_gmtoff is the local offset east of UTC in effect at this instant (daylight saving included).
    const double LocalSeconds = static_cast<double>(Clock.tv_sec + Local.tm_gmtoff) +
                                static_cast<double>(Clock.tv_nsec / 1000) / 1e6; // microsecond resolution
    return UnixEpochDays + LocalSeconds / SecsPerDay;
}
#endif

int64_t DateTimeToMilliSecondsRounded(TDateTime Span) {
    // nearbyint under the default rounding mode rounds halves to even.
    const double Milliseconds = std::nearbyint(Span * MSecsPerDay);
    // Out-of-range values (never met by real clock readings) are clamped instead of being
    // converted with undefined behaviour.
    if (std::isnan(Milliseconds))
        return 0;
    if (Milliseconds >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (Milliseconds <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(Milliseconds);
}

} // namespace linkwell
