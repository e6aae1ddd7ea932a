#pragma once

#include <cstdint>
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// TDateTime: days since 1899-12-30 00:00 local time as a double; the fraction is the time of
/// day. The difference of two values is a span in days.

namespace linkwell {

/// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
using TDateTime = double;

/// Milliseconds in a day.
inline constexpr double MSecsPerDay = 86400000.0;

/// The current local time (system clock plus the local UTC offset), to the microsecond.
TDateTime Now();

/// A span in days from a count of milliseconds, and back (rounded halves to even).
/// @{
inline constexpr TDateTime MilliSecondsToDateTime(int64_t Milliseconds) { return Milliseconds / MSecsPerDay; }
int64_t DateTimeToMilliSecondsRounded(TDateTime Span);
/// @}

} // namespace linkwell

LINKWELL_PUBLIC_END
