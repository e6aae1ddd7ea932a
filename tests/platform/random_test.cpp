/*
 * Checks RandomBelow for its half-open range, its refusal of an empty range and its repeatability
 * after RandomSeed.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Random.h"

using namespace linkwell;

TEST(Random, DrawsStayInRangeAndCoverIt) {
    std::set<int64_t> Seen;
    for (int I = 0; I < 2000; ++I) {
        const int64_t Draw = RandomBelow(5);
        ASSERT_GE(Draw, 0);
        ASSERT_LT(Draw, 5);
        Seen.insert(Draw);
    }
    // With 2000 even draws over five values, the chance of missing one is about 5 * 0.8^2000, so
    // this does not fail by bad luck.
    EXPECT_EQ(Seen.size(), 5u);
    EXPECT_EQ(RandomBelow(1), 0);
    EXPECT_THROW(RandomBelow(0), EArgumentOutOfRangeException);
}

TEST(Random, FixedSeedReplaysTheSequence) {
    RandomSeed(42);
    std::vector<int64_t> First;
    for (int I = 0; I < 5; ++I)
        First.push_back(RandomBelow(2147483647));
    RandomSeed(42);
    for (int I = 0; I < 5; ++I)
        EXPECT_EQ(RandomBelow(2147483647), First[static_cast<std::size_t>(I)]);
    RandomizeFromClock();
}
