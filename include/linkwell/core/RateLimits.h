#pragma once

// Rate limits and pause for transfers: the token bucket that paces a limited upload (a pure value
// fed the time), the limits of a connection or of a component, a budget that the connections of a
// component share, and the action and result messages that limit, pause and continue one
// transfer. Every limit counts payload bytes only (the block header and size lines come on top),
// and 0 means no limit. Nothing here is used unless the application asks for a limit or a pause.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

namespace linkwell {

/// A token bucket: bytes may go out at Rate per second on average, after a pause at most
/// Capacity at once. A block is sized to what the bucket holds, so a limit below the block size
/// sends smaller blocks instead of stalling. The time is handed in (steady clock), so the bucket
/// is a plain value: not thread-safe, copyable, and testable without waiting.
class TTokenBucket {
public:
    /// The clock the bucket is fed from.
    using TClock = std::chrono::steady_clock;
    /// What Available() says without a limit.
    static constexpr int64_t Unlimited = std::numeric_limits<int64_t>::max();
    /// The smallest block a limited transfer waits for (unless less is left or the block size is
    /// smaller): tiny blocks would spend more on their header lines than on the payload.
    static constexpr int64_t MinQuantum = 512;

    /// A bucket without a limit.
    TTokenBucket() = default;
    /// A full bucket at BytesPerSecond (0: no limit), as of Now.
    TTokenBucket(int64_t BytesPerSecond, TClock::time_point Now) { SetRate(BytesPerSecond, Now); }

    /// Bytes per second; 0 (or less) lifts the limit. A new limit starts with a full bucket; a
    /// changed one keeps what the bucket holds, cut to the new capacity, so it applies at once.
    void SetRate(int64_t BytesPerSecond, TClock::time_point Now) {
        const bool Was = FRate > 0;
        Refill(Now);
        FRate = BytesPerSecond > 0 ? BytesPerSecond : 0;
        FLast = Now;
        if (FRate == 0)
            FTokens = 0;
        else if (!Was)
            FTokens = static_cast<double>(Capacity());
        else
            FTokens = std::min(FTokens, static_cast<double>(Capacity()));
    }
    /// The rate in bytes per second; 0 without a limit.
    int64_t Rate() const { return FRate; }
    /// Whether there is a limit.
    bool Limited() const { return FRate > 0; }
    /// The most the bucket holds: a tenth of a second at the rate, at least MinQuantum.
    int64_t Capacity() const { return FRate == 0 ? Unlimited : std::max<int64_t>(FRate / 10, MinQuantum); }
    /// The block a transfer waits for at Rate: about a twentieth of a second at the rate, at
    /// least MinQuantum, at most Max (the block size, or what is left).
    static int64_t Quantum(int64_t Rate, int64_t Max) {
        if (Rate <= 0)
            return Max;
        return std::max<int64_t>(0, std::min(Max, std::max<int64_t>(Rate / 20, MinQuantum)));
    }
    /// Whole bytes that may go out now (Unlimited without a limit).
    int64_t Available(TClock::time_point Now) {
        if (FRate == 0)
            return Unlimited;
        Refill(Now);
        return FTokens <= 0 ? 0 : static_cast<int64_t>(FTokens);
    }
    /// Milliseconds until Bytes may go out (0 when they may now, or without a limit; rounded up).
    int64_t MsUntil(int64_t Bytes, TClock::time_point Now) {
        if (FRate == 0 || Available(Now) >= Bytes)
            return 0;
        const double Missing = static_cast<double>(Bytes) - FTokens;
        return static_cast<int64_t>(Missing * 1000.0 / static_cast<double>(FRate)) + 1;
    }
    /// Bytes that went out.
    void Take(int64_t Bytes) {
        if (FRate > 0)
            FTokens -= static_cast<double>(Bytes);
    }

private:
    void Refill(TClock::time_point Now) {
        if (Now <= FLast)
            return; // a time before the last one adds nothing
        const double Seconds = std::chrono::duration<double>(Now - FLast).count();
        FLast = Now;
        if (FRate > 0)
            FTokens = std::min(static_cast<double>(Capacity()), FTokens + Seconds * static_cast<double>(FRate));
    }

    int64_t FRate = 0;
    double FTokens = 0;
    TClock::time_point FLast{};
};

/// Limits in payload bytes per second, each 0 for none. Uploads are paced by this client; a
/// download limit is asked of the server (see TMessageTransferLimit), which an older server
/// ignores.
struct TRateLimits {
    int64_t Upload = 0;   ///< bytes per second of all uploads together
    int64_t Download = 0; ///< bytes per second of all downloads together
    /// Both limits equal.
    bool operator==(const TRateLimits&) const = default;
};

/// The budget of a component: its limits and the bucket of its uploads, shared by its
/// connections one after the other (a reconnect keeps what was spent) and by any other component
/// the application gives the same budget. Any thread; its lock is always the innermost.
class TRateBudget {
public:
    /// Changes the limits; the running connection applies them within a second.
    void SetLimits(const TRateLimits& Value) {
        std::lock_guard Guard(FLock);
        FLimits = Value;
        FUpload.SetRate(Value.Upload, TTokenBucket::TClock::now());
        FGeneration.fetch_add(1, std::memory_order_release);
    }
    /// The limits in force.
    TRateLimits Limits() const {
        std::lock_guard Guard(FLock);
        return FLimits;
    }
    /// Counts the changes of the limits, so that a connection sees a change without the lock.
    uint64_t Generation() const { return FGeneration.load(std::memory_order_acquire); }
    /// Upload bytes that may go out now, and those that went out (connection thread).
    /// @{
    int64_t AvailableUpload(TTokenBucket::TClock::time_point Now) {
        std::lock_guard Guard(FLock);
        return FUpload.Available(Now);
    }
    void TakeUpload(int64_t Bytes) {
        std::lock_guard Guard(FLock);
        FUpload.Take(Bytes);
    }
    /// @}

private:
    mutable std::mutex FLock;
    TRateLimits FLimits;
    TTokenBucket FUpload;
    std::atomic<uint64_t> FGeneration{0};
};

/// Action: limits one transfer, an upload (paced here) or a download (the server is asked to pace
/// its blocks to this client). BytesPerSecond 0 lifts the transfer's own limit; the limits of the
/// connection and of the component still apply. A transfer of an ID the connection does not hold
/// is logged and left alone.
class TMessageTransferLimit : public TTCPServerMessageID {
public:
    int64_t BytesPerSecond = 0; ///< payload bytes per second; 0 for no limit of its own
};

/// Action: pauses (Pause true) or continues (false) one transfer. A paused upload keeps its place
/// and its connection: the pump skips it, and an empty block every few seconds keeps the server
/// from taking it for stalled (linkwell-server still ends an upload whose payload has not grown
/// for its --max-pause). A paused download is held by the server (which must know the pace
/// request; an older server ignores it and goes on sending).
class TMessageTransferPause : public TTCPServerMessageID {
public:
    bool Pause = true; ///< true: pause; false: continue
};

/// Result: a transfer was paused (Paused true) or continued. For an upload, posted when the
/// connection thread applies the pause; for a download, when the server confirms that it holds
/// (or goes on with) the transfer, so nothing comes from a server that does not pace.
class TMessageTransferPaused : public TTCPServerMessageID {
public:
    bool Paused = true;  ///< true: paused; false: continued
    bool Upload = false; ///< true: an upload; false: a download
};

/// Action: the limits of the running connection, on top of the component's: they end with it.
class TMessageRateLimits : public TTCPServerMessage {
public:
    TRateLimits Limits; ///< 0 for none, each
};

} // namespace linkwell

LINKWELL_PUBLIC_END
