// The token bucket that paces limited transfers, fed a made-up clock: what it lets out over a
// span, the block it waits for, a limit changed while it runs, and clocks that do not go forward.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "linkwell/core/RateLimits.h"

namespace linkwell::test {
namespace {

using TClock = TTokenBucket::TClock;
using std::chrono::milliseconds;

// Sends blocks as a pump would: every Step, as many whole blocks of at most Block bytes as the
// bucket lets out, each once it holds the block the rate asks to wait for. Returns the bytes sent
// over Span.
int64_t Drive(TTokenBucket& Bucket, TClock::time_point Start, milliseconds Span, milliseconds Step, int64_t Block) {
    int64_t Sent = 0;
    for (auto Now = Start; Now <= Start + Span; Now += Step) {
        for (int Guard = 0; Guard < 1000; ++Guard) {
            const int64_t Need = TTokenBucket::Quantum(Bucket.Rate(), Block);
            const int64_t Available = Bucket.Available(Now);
            if (Available < Need || Available == 0)
                break;
            const int64_t Size = std::min(Block, Available);
            Bucket.Take(Size);
            Sent += Size;
        }
    }
    return Sent;
}

struct PaceCase {
    int64_t Rate;   // bytes per second
    int64_t Block;  // the block size
    int64_t StepMs; // how often the pump looks
};

class BucketPace : public ::testing::TestWithParam<PaceCase> {};

// Over 10 s the bucket lets out the rate's bytes, give or take what it holds at the start (a
// tenth of a second, at least MinQuantum) and one block: also with a limit below the block size
// (smaller blocks instead of a stall) and with a pump that looks rarely.
TEST_P(BucketPace, TenSecondsAtTheRate) {
    const PaceCase& C = GetParam();
    const auto Start = TClock::time_point{} + std::chrono::hours(1);
    TTokenBucket Bucket(C.Rate, Start);
    const int64_t Sent = Drive(Bucket, Start, milliseconds(10000), milliseconds(C.StepMs), C.Block);
    const int64_t Expected = C.Rate * 10;
    const int64_t Slack = Bucket.Capacity() + std::min(C.Block, TTokenBucket::Quantum(C.Rate, C.Block));
    EXPECT_LE(Sent, Expected + Slack) << C.Rate;
    EXPECT_GE(Sent, Expected - Slack) << C.Rate;
    EXPECT_GT(Sent, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, BucketPace,
                         ::testing::Values(PaceCase{100, 32768, 1}, PaceCase{1000, 32768, 1}, PaceCase{20000, 32768, 1},
                                           PaceCase{500000, 32768, 1}, PaceCase{5000000, 32768, 1},
                                           PaceCase{5000000, 32768, 7}, PaceCase{64 << 20, 1 << 20, 1},
                                           PaceCase{3000, 100, 1}),
                         [](const auto& Info) {
                             return "Rate" + std::to_string(Info.param.Rate) + "Block" +
                                    std::to_string(Info.param.Block) + "Step" + std::to_string(Info.param.StepMs);
                         });

// What the bucket waits for: about a twentieth of a second at the rate, never less than
// MinQuantum unless the block (or what is left) is smaller, never more than the block.
TEST(TokenBucket, Quantum) {
    struct Case {
        int64_t Rate, Max, Expected;
    };
    for (const Case& C : std::vector<Case>{{0, 32768, 32768},
                                           {-5, 100, 100},
                                           {100, 32768, TTokenBucket::MinQuantum},
                                           {20000, 32768, 1000},
                                           {10000000, 32768, 32768},
                                           {10000000, 7, 7},
                                           {1000, 0, 0}})
        EXPECT_EQ(TTokenBucket::Quantum(C.Rate, C.Max), C.Expected) << C.Rate << " " << C.Max;
    // The bucket always holds at least one such block, so a limited transfer never stalls.
    for (int64_t Rate : {1, 100, 511, 512, 5119, 20000, 1 << 30}) {
        TTokenBucket Bucket(Rate, TClock::time_point{});
        EXPECT_GE(Bucket.Capacity(), TTokenBucket::Quantum(Rate, INT32_MAX)) << Rate;
    }
}

// A change applies to the next block: a lower rate cuts what the bucket holds to its new
// capacity, a higher one refills faster from then on, and 0 lifts the limit.
TEST(TokenBucket, RateChangedWhileRunning) {
    const auto T0 = TClock::time_point{} + std::chrono::hours(1);
    TTokenBucket Bucket(1000000, T0); // full: 100000 bytes
    EXPECT_EQ(Bucket.Available(T0), 100000);
    Bucket.SetRate(10000, T0);
    EXPECT_EQ(Bucket.Available(T0), 1000); // the new capacity
    Bucket.Take(1000);
    EXPECT_EQ(Bucket.Available(T0 + milliseconds(50)), 500);
    Bucket.SetRate(100000, T0 + milliseconds(50));
    EXPECT_EQ(Bucket.Available(T0 + milliseconds(60)), 1500);
    EXPECT_EQ(Bucket.MsUntil(2500, T0 + milliseconds(60)), 11);
    Bucket.SetRate(0, T0 + milliseconds(60));
    EXPECT_FALSE(Bucket.Limited());
    EXPECT_EQ(Bucket.Available(T0 + milliseconds(60)), TTokenBucket::Unlimited);
    EXPECT_EQ(Bucket.MsUntil(1 << 30, T0), 0);
}

// A time before the last one (a caller with an older reading) adds nothing and takes nothing;
// a long silence fills the bucket only to its capacity, so no burst follows a pause.
TEST(TokenBucket, TimeGoingBackOrStandingStill) {
    const auto T0 = TClock::time_point{} + std::chrono::hours(1);
    TTokenBucket Bucket(10000, T0);
    Bucket.Take(Bucket.Available(T0));
    EXPECT_EQ(Bucket.Available(T0 - milliseconds(500)), 0);
    EXPECT_EQ(Bucket.Available(T0), 0);
    EXPECT_EQ(Bucket.Available(T0 + milliseconds(10)), 100);
    EXPECT_EQ(Bucket.Available(T0 + std::chrono::hours(24)), Bucket.Capacity());
}

// The budget a component's connections share: its limits, and the generation a connection
// watches for a change, from several threads at once.
TEST(RateBudget, LimitsAndGenerationAcrossThreads) {
    TRateBudget Budget;
    EXPECT_EQ(Budget.Limits(), TRateLimits{});
    EXPECT_EQ(Budget.AvailableUpload(TClock::now()), TTokenBucket::Unlimited);
    const uint64_t Before = Budget.Generation();
    std::thread Writer([&] {
        for (int I = 1; I <= 200; ++I)
            Budget.SetLimits({.Upload = I * 1000, .Download = I});
    });
    for (int I = 0; I < 200; ++I) {
        Budget.TakeUpload(10);
        (void)Budget.AvailableUpload(TClock::now());
    }
    Writer.join();
    EXPECT_EQ(Budget.Generation(), Before + 200);
    EXPECT_EQ(Budget.Limits(), (TRateLimits{.Upload = 200000, .Download = 200}));
    EXPECT_LE(Budget.AvailableUpload(TClock::now()), 20000);
}

} // namespace
} // namespace linkwell::test
