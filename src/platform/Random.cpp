#include "linkwell/platform/Random.h"

#include <chrono>
#include <mutex>
#include <random>
#include <string>

#include "linkwell/platform/Errors.h"

namespace linkwell {

namespace {

// The one generator of the process. It is not a source of secrets: IDs drawn from it need only be
// unpredictable enough not to collide, and GUIDs come from the system's cryptographic source.
struct TGeneratorState {
    std::mutex Lock;
    std::mt19937_64 Engine;

    TGeneratorState() { Seed(); }
    void Seed() {
        // Wall clock and the monotonic clock together, so two processes started in the same
        // microsecond still differ.
        const auto Wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const auto Mono = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq Sequence{static_cast<uint32_t>(Wall), static_cast<uint32_t>(Wall >> 32),
                               static_cast<uint32_t>(Mono), static_cast<uint32_t>(Mono >> 32)};
        Engine.seed(Sequence);
    }
};

TGeneratorState& Generator() {
    static TGeneratorState State;
    return State;
}

// Seed when the program starts rather than at the first draw.
[[maybe_unused]] const bool SeededAtStart = (Generator(), true);

} // namespace

int64_t RandomBelow(int64_t Range) {
    if (Range < 1)
        throw EArgumentOutOfRangeException("RandomBelow needs a range of at least 1, not " + std::to_string(Range));
    auto& State = Generator();
    std::lock_guard Guard(State.Lock);
    return std::uniform_int_distribution<int64_t>(0, Range - 1)(State.Engine);
}

void RandomizeFromClock() {
    auto& State = Generator();
    std::lock_guard Guard(State.Lock);
    State.Seed();
}

void RandomSeed(uint64_t Seed) {
    auto& State = Generator();
    std::lock_guard Guard(State.Lock);
    State.Engine.seed(Seed);
}

} // namespace linkwell
