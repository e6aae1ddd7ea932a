#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

// A read-only stream over bytes owned by someone else (a block already taken from an upload's
// data), so that the transport can write them without another copy into a stream of their own.
class TBytesView final : public TStream {
public:
    TBytesView(const char* Bytes, std::size_t Count) : FBytes(Bytes), FCount(static_cast<int64_t>(Count)) {}
    int64_t Size() const override { return FCount; }
    int64_t Position() const override { return FPosition; }
    void Seek(int64_t Offset) override {
        if (Offset < 0)
            throw EReadError("Stream seek to a negative position: " + std::to_string(Offset));
        FPosition = Offset;
    }
    std::size_t Read(void* Buffer, std::size_t Count) override {
        if (FPosition >= FCount || Count == 0)
            return 0;
        const auto N = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(Count), FCount - FPosition));
        std::memcpy(Buffer, FBytes + FPosition, N);
        FPosition += static_cast<int64_t>(N);
        return N;
    }
    void Write(const void*, std::size_t) override { throw EWriteError("A block view cannot be written to."); }

private:
    const char* FBytes;
    int64_t FCount;
    int64_t FPosition = 0;
};

// Moves a std::unique_ptr<TObject> into a std::unique_ptr<T> when the object is a T (or derived);
// otherwise leaves Object untouched and returns null.
template <class T> std::unique_ptr<T> TakeAs(std::unique_ptr<TObject>& Object) {
    if (auto* Typed = dynamic_cast<T*>(Object.get())) {
        Object.release();
        return std::unique_ptr<T>(Typed);
    }
    return nullptr;
}

} // namespace linkwell::engine_detail
