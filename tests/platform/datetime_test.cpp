#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "linkwell/platform/DateTime.h"

using namespace linkwell;

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian), computed without the C library.
int64_t DaysFromCivil(int64_t Year, int64_t Month, int64_t Day) {
    Year -= Month <= 2;
    const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
    const int64_t YearOfEra = Year - Era * 400;
    const int64_t DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    return Era * 146097 + DayOfEra - 719468;
}

} // namespace

TEST(DateTime, NowIsTheLocalWallClockInDaysSince1899) {
    // The local calendar fields of the same moment, turned into days independently.
    const TDateTime Before = Now();
    const std::time_t Seconds = std::time(nullptr);
    std::tm Local{};
#ifdef _WIN32
    ::localtime_s(&Local, &Seconds);
#else
    ::localtime_r(&Seconds, &Local);
#endif
    const double Expected = 25569.0 +
                            static_cast<double>(DaysFromCivil(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday)) +
                            (Local.tm_hour * 3600 + Local.tm_min * 60 + Local.tm_sec) / 86400.0;
    EXPECT_NEAR(Before, Expected, 5.0 / 86400.0);
    EXPECT_NE(Now() - std::floor(Now()), 0.0); // the fraction carries the time of day (not midnight exactly)
}

TEST(DateTime, MilliSecondsRoundHalvesToEven) {
    // Spans whose products with 86400000 are exact halves: 2^-11 days = 42187.5 ms.
    const double Half = std::ldexp(1.0, -11);
    struct {
        TDateTime Span;
        int64_t Expected;
    } const Cases[] = {
        {Half, 42188},
        {3 * Half, 126562},
        {-Half, -42188},
        {-3 * Half, -126562},
        {250.4 / MSecsPerDay, 250},
        {250.6 / MSecsPerDay, 251},
        {0, 0},
        {MilliSecondsToDateTime(-7), -7},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(DateTimeToMilliSecondsRounded(Case.Span), Case.Expected) << "span " << Case.Span;
    EXPECT_EQ(DateTimeToMilliSecondsRounded(std::nan("")), 0);
    EXPECT_EQ(DateTimeToMilliSecondsRounded(1e300), INT64_MAX);
}
