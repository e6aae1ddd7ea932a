#pragma once

#include <cstdint>
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// The process-wide pseudo-random generator, seeded from the clock when the program starts.
/// Safe to call from several threads.

namespace linkwell {

/// A uniform draw from 0 to Range-1 (Range must be at least 1).
int64_t RandomBelow(int64_t Range);
/// Reseeds the generator from the clock (done once automatically at start).
void RandomizeFromClock();
/// Reseeds the generator with a fixed seed, so that a test can replay a sequence of draws.
void RandomSeed(uint64_t Seed);

} // namespace linkwell

LINKWELL_PUBLIC_END
