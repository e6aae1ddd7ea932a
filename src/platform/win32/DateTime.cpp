#include "linkwell/platform/DateTime.h"

#include <windows.h>

#include <cstdint>

namespace linkwell {

namespace {
// FILETIME counts 100 ns ticks from 1601-01-01; TDateTime counts days from 1899-12-30.
constexpr int64_t TicksPerDay = 864000000000;
constexpr double DaysFrom1601To1899 = 109205.0;

int64_t Ticks(const FILETIME& Time) {
    return static_cast<int64_t>((static_cast<uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime);
}
} // namespace

TDateTime Now() {
    FILETIME Utc{};
    ::GetSystemTimePreciseAsFileTime(&Utc);
    // The local offset in effect at this instant (daylight saving included): the local time the
    // system gives for this UTC time, less the UTC time, both read at whole milliseconds so that
    // the difference is exact.
    SYSTEMTIME UtcParts{};
    SYSTEMTIME LocalParts{};
    FILETIME UtcWhole{};
    FILETIME LocalWhole{};
    int64_t Offset = 0;
    if (::FileTimeToSystemTime(&Utc, &UtcParts) && ::SystemTimeToTzSpecificLocalTime(nullptr, &UtcParts, &LocalParts) &&
        ::SystemTimeToFileTime(&UtcParts, &UtcWhole) && ::SystemTimeToFileTime(&LocalParts, &LocalWhole))
        Offset = Ticks(LocalWhole) - Ticks(UtcWhole);
    const int64_t Local = (Ticks(Utc) + Offset) / 10 * 10; // microsecond resolution, as on POSIX
    return static_cast<double>(Local / TicksPerDay) - DaysFrom1601To1899 +
           static_cast<double>(Local % TicksPerDay) / static_cast<double>(TicksPerDay);
}

} // namespace linkwell
