// A payload held in memory takes no more memory than the ledger counts for it, however its
// bytes arrive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/Payload.h"

namespace linkwell::test {
namespace {

using server::TPayloadLedger;
using server::TPayloadReservation;
using server::TPayloadStore;

TEST(ServerPayloadMemory, AnInMemoryPayloadTakesAtMostItsCountedSize) {
    struct TCase {
        int64_t Size;
        std::vector<std::size_t> Writes; // adding up to Size
    };
    const std::vector<TCase> Cases = {
        {1000, {600, 400}},
        {1000, {1, 999}},
        {32768 * 3 + 5, {32768, 32768, 32768, 5}},
        {1000000, std::vector<std::size_t>(1000, 1000)},
    };
    for (const TCase& Case : Cases) {
        TPayloadLedger Ledger(INT64_MAX, INT64_MAX);
        TPayloadStore Store(TPayloadReservation(Ledger, "a", Case.Size), false, {});
        std::size_t Most = 0;
        for (std::size_t Count : Case.Writes) {
            std::string Bytes(Count, 'x');
            Store.Write(Bytes.data(), Bytes.size());
            Most = std::max(Most, Store.MemoryBytes());
        }
        EXPECT_EQ(Store.Size(), Case.Size);
        EXPECT_EQ(Ledger.Held(), Case.Size);
        EXPECT_LE(Most, static_cast<std::size_t>(Case.Size)) << "a payload of " << Case.Size << " bytes";
    }
}

} // namespace
} // namespace linkwell::test
