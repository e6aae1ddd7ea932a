#pragma once

// The pace of one connection's transfers: the limits of each upload, of the connection and of
// the component (a shared budget), which uploads are paused, and the pace requests for downloads
// that the server applies. Connection thread only, except the budget, which has its own lock.
// With no limit and no pause anywhere it holds nothing and changes nothing: every upload may send
// its next block at once and no pace line is ever written.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TCPClientThreadImpl.h"
#include "linkwell/core/RateLimits.h"
#include "linkwell/engine/Protocol.h"

namespace linkwell {

class TTCPClientThread::TImpl::TPacing {
public:
    using TClock = std::chrono::steady_clock;
    /// A held upload the server knows of gets an empty block at least this often (more often
    /// with a short TransferDataInvalidInterval, see KeepAliveMs), so that neither the server nor
    /// an older one takes it for stalled (both give up on an upload after minutes).
    static constexpr int64_t HeldKeepAliveMs = 15000;
    /// ... and never more often than this, whatever the interval.
    static constexpr int64_t HeldKeepAliveMinMs = 1000;
    /// What UploadAllowance says: hold the upload, or send an empty block that keeps it alive.
    /// @{
    static constexpr int64_t Hold = -1;
    static constexpr int64_t KeepAlive = 0;
    /// @}

    TPacing(TImpl& Connection, std::shared_ptr<TRateBudget> Budget);

    /// Upload side; the caller holds the upload's list lock.
    /// @{
    /// The largest block Upload may send now (TTokenBucket::Unlimited without a limit), or Hold,
    /// or KeepAlive. Remaining is what is left of its data; PacketSize the block size.
    int64_t UploadAllowance(const TMessageBinary& Upload, bool PeerKnows, int64_t PacketSize, int64_t Remaining,
                            TClock::time_point Now);
    /// Whether some limit applies to Upload (its blocks then go out one at a time).
    bool UploadLimited(int32_t ID) const;
    /// Bytes of Upload's block that went out (0 for an empty block).
    void UploadSent(int32_t ID, int64_t Bytes, TClock::time_point Now);
    /// While uploads share a limit (the connection's or the component's), the upload that sent
    /// the last payload bytes: the pump starts after it, so that the uploads take turns at what
    /// the bucket allows. 0 otherwise (the pump starts at the first upload).
    int32_t SharedTurnAfter() const;
    /// @}

    /// The actions (connection thread, from the loop).
    /// @{
    void Limit(const TMessageTransferLimit& Action);
    void Pause(const TMessageTransferPause& Action);
    void SetConnectionLimits(const TRateLimits& Limits);
    /// @}
    /// A pace line from the server: its answer to a request.
    void PaceAnswered(const std::vector<std::string>& Items);
    /// Once per loop pass: sends the connection's download pace when a limit changed and forgets
    /// transfers that ended.
    void Tick(TClock::time_point Now);

private:
    struct TUploadPace {
        TTokenBucket Bucket;
        bool Paused = false;
        TClock::time_point LastBlockAt{}; ///< when the upload last sent a block, or was first held
    };
    struct TDownloadPace {
        int64_t Limit = 0;
        bool Paused = false;
        bool ServerHolds = false; ///< the server confirmed that it holds the download
    };
    enum class TKind { None, Upload, Download };
    int64_t KeepAliveMs() const;
    TKind KindOf(int32_t ID) const;
    /// The rate a pace line asks for this download.
    static int64_t PaceOf(const TDownloadPace& Pace);
    /// The connection's download limit: the smaller of the connection's and the component's.
    int64_t ConnectionDownloadLimit() const;
    void SendPace(int32_t ID, int64_t Rate);
    void Forget(TClock::time_point Now);

    TImpl& FConnection;
    std::shared_ptr<TRateBudget> FBudget; ///< null: no component limit
    TRateLimits FBudgetLimits;            ///< the budget's limits as last read
    uint64_t FBudgetGeneration = 0;
    TRateLimits FConnectionLimits;
    TTokenBucket FConnectionUpload;
    int64_t FDownloadPaceSent = protocol::PaceFree; ///< the connection's pace as last asked
    std::map<int32_t, TUploadPace> FUploads;
    std::map<int32_t, TDownloadPace> FDownloads;
    TClock::time_point FLastForget{};
    int32_t FLastSentUpload = 0; ///< the upload that sent the last payload bytes
};

} // namespace linkwell
