// The pace of a connection's transfers: token buckets for uploads (each upload's own, the
// connection's, the component's budget), pauses, and the pace requests for downloads.

#include "Pacing.h"

#include <algorithm>
#include <mutex>

#include "TCPClientThreadHelpers.h"

namespace linkwell {

using engine_detail::ElapsedMs;

namespace {
// Transfers that ended are forgotten at most this often.
constexpr int64_t ForgetIntervalMs = 1000;

// Zero and negative rates both read as "no limit", matching the tests for a limit in this file,
// which ask for a rate above 0.
std::string RateText(int64_t Rate) {
    return Rate > 0 ? std::to_string(Rate) + " bytes/s" : "no limit";
}
} // namespace

TTCPClientThread::TImpl::TPacing::TPacing(TImpl& Connection, std::shared_ptr<TRateBudget> Budget)
    : FConnection(Connection), FBudget(std::move(Budget)) {
    // The budget is optional. Its limits are copied here together with their generation number, so
    // Tick has to fetch them again only when that number has moved.
    if (FBudget) {
        FBudgetGeneration = FBudget->Generation();
        FBudgetLimits = FBudget->Limits();
    }
}

// Answers with Unlimited, a number of bytes that may go now, KeepAlive or Hold. It takes nothing
// from the buckets: UploadSent does that, so without that call the same bytes would be granted
// again.
int64_t TTCPClientThread::TImpl::TPacing::UploadAllowance(const TMessageBinary& Upload, bool PeerKnows,
                                                          int64_t PacketSize, int64_t Remaining,
                                                          TClock::time_point Now) {
    auto It = FUploads.find(Upload.ID);
    // A paused upload has an entry in FUploads, so it cannot slip through this shortcut.
    if (It == FUploads.end() && !FConnectionUpload.Limited() && FBudgetLimits.Upload <= 0)
        return TTokenBucket::Unlimited; // the default: nothing to look at
    int64_t Available = TTokenBucket::Unlimited;
    int64_t SlowestRate = 0;
    // Folds one limited level into the result: the smallest amount available and the slowest rate
    // win. With 900 bytes available at rate 4000 and 300 at rate 8000, Available becomes 300 and
    // SlowestRate 4000. A SlowestRate of 0 means that no level has counted yet.
    const auto Level = [&](int64_t Rate, int64_t LevelAvailable) {
        if (Rate <= 0)
            return;
        Available = std::min(Available, LevelAvailable);
        SlowestRate = SlowestRate == 0 ? Rate : std::min(SlowestRate, Rate);
    };
    // A pause outranks the limits: the buckets are not asked, and only the choice between
    // KeepAlive and Hold remains.
    const bool Paused = It != FUploads.end() && It->second.Paused;
    if (!Paused) {
        if (It != FUploads.end() && It->second.Bucket.Limited())
            Level(It->second.Bucket.Rate(), It->second.Bucket.Available(Now));
        if (FConnectionUpload.Limited())
            Level(FConnectionUpload.Rate(), FConnectionUpload.Available(Now));
        if (FBudget && FBudgetLimits.Upload > 0)
            Level(FBudgetLimits.Upload, FBudget->AvailableUpload(Now));
        // Reached with an entry that is neither paused nor limited, such as an upload continued
        // after a pause, when no shared limit applies.
        if (SlowestRate == 0)
            return TTokenBucket::Unlimited;
        // Wait for a block of about a twentieth of a second at the slowest rate: the pace stays
        // smooth, and a limit below the block size sends smaller blocks instead of none.
        const int64_t Need = TTokenBucket::Quantum(SlowestRate, std::min(PacketSize, Remaining));
        if (Available >= Need)
            return std::max<int64_t>(Available, Need);
    }
    // An upload held back only by a shared limit has no entry yet. It gets one to carry
    // LastBlockAt, so its first keep-alive falls due a full interval after this first hold.
    if (It == FUploads.end()) {
        It = FUploads.emplace(Upload.ID, TUploadPace{}).first;
        It->second.LastBlockAt = Now;
    }
    // LastBlockAt is not moved here, so KeepAlive is the answer on every held call until
    // UploadSent records a block.
    if (PeerKnows && ElapsedMs(It->second.LastBlockAt, Now) >= KeepAliveMs())
        return KeepAlive;
    return Hold;
}

int64_t TTCPClientThread::TImpl::TPacing::KeepAliveMs() const {
    // Four times per interval after which this client's own purge gives up on an upload (the
    // server's transfer timeout is of the same kind, 5 minutes by default for both), at least
    // every HeldKeepAliveMs and at most every HeldKeepAliveMinMs.
    const int64_t Interval = FConnection.FParameters->TransferDataInvalidInterval();
    // An interval of 300000, for example, gives 75000 before the two bounds are applied.
    return std::clamp<int64_t>(Interval / 4, HeldKeepAliveMinMs, HeldKeepAliveMs);
}

// Counts a pause as a limit. An entry left with neither a pause nor a rate does not make its
// upload limited.
bool TTCPClientThread::TImpl::TPacing::UploadLimited(int32_t ID) const {
    if (FConnectionUpload.Limited() || FBudgetLimits.Upload > 0)
        return true;
    const auto It = FUploads.find(ID);
    return It != FUploads.end() && (It->second.Paused || It->second.Bucket.Limited());
}

void TTCPClientThread::TImpl::TPacing::UploadSent(int32_t ID, int64_t Bytes, TClock::time_point Now) {
    // A call with 0 bytes does not change whose turn was last, but still restarts the keep-alive
    // time below.
    if (Bytes > 0)
        FLastSentUpload = ID;
    FConnectionUpload.Take(Bytes);
    if (FBudget && FBudgetLimits.Upload > 0)
        FBudget->TakeUpload(Bytes);
    if (auto It = FUploads.find(ID); It != FUploads.end()) {
        It->second.Bucket.Take(Bytes);
        It->second.LastBlockAt = Now;
    }
}

int32_t TTCPClientThread::TImpl::TPacing::SharedTurnAfter() const {
    // An upload's own limit does not count here, since its bucket is not shared with other
    // uploads; 0 means that no shared limit is in force.
    return FConnectionUpload.Limited() || (FBudget && FBudgetLimits.Upload > 0) ? FLastSentUpload : 0;
}

TTCPClientThread::TImpl::TPacing::TKind TTCPClientThread::TImpl::TPacing::KindOf(int32_t ID) const {
    // Each list is locked only for its own lookup, so the answer is a snapshot. An ID found in a
    // send list counts as an upload even if DownloadList has it too.
    for (TSendList* List : {FConnection.SendList.get(), FConnection.SendListSynchronous.get()}) {
        std::lock_guard Guard(*List);
        if (List->Find(ID) >= 0)
            return TKind::Upload;
    }
    std::lock_guard Guard(*FConnection.DownloadList);
    return FConnection.DownloadList->Find(ID) >= 0 ? TKind::Download : TKind::None;
}

// The limit stays stored during a pause. A download limited to 5000 gives PaceHold while paused
// and 5000 again once continued.
int64_t TTCPClientThread::TImpl::TPacing::PaceOf(const TDownloadPace& Pace) {
    if (Pace.Paused)
        return protocol::PaceHold;
    return Pace.Limit > 0 ? Pace.Limit : protocol::PaceFree;
}

// ID 0 stands for all downloads of the connection, as Tick sends it and PaceAnswered reads it.
void TTCPClientThread::TImpl::TPacing::SendPace(int32_t ID, int64_t Rate) {
    FConnection.WriteLine(protocol::FormatPace(ID, Rate));
}

void TTCPClientThread::TImpl::TPacing::Limit(const TMessageTransferLimit& Action) {
    const int64_t Rate = std::max<int64_t>(Action.BytesPerSecond, 0);
    switch (KindOf(Action.ID)) {
    case TKind::Upload:
        // An existing entry is kept, so a new limit neither ends a pause nor restarts the
        // keep-alive time.
        FUploads.try_emplace(Action.ID, TUploadPace{{}, false, TClock::now()})
            .first->second.Bucket.SetRate(Rate, TClock::now());
        FConnection.Log("Upload " + std::to_string(Action.ID) + " limited to " + RateText(Rate), true);
        break;
    case TKind::Download: {
        TDownloadPace& Pace = FDownloads[Action.ID];
        Pace.Limit = Rate;
        // During a pause this repeats PaceHold; the new limit goes out when the download is
        // continued.
        SendPace(Action.ID, PaceOf(Pace));
        FConnection.Log("Download " + std::to_string(Action.ID) + ": the server is asked for " + RateText(Rate), true);
        break;
    }
    case TKind::None:
        FConnection.Log("Limit for transfer " + std::to_string(Action.ID) + " ignored: no such transfer", true,
                        TLinkwellLogLevel::Warning);
        break;
    }
}

void TTCPClientThread::TImpl::TPacing::Pause(const TMessageTransferPause& Action) {
    const char* What = Action.Pause ? "paused" : "continued";
    switch (KindOf(Action.ID)) {
    case TKind::Upload: {
        TUploadPace& Pace = FUploads.try_emplace(Action.ID, TUploadPace{{}, false, TClock::now()}).first->second;
        // A repeated request changes nothing and posts nothing. Continuing an upload that was
        // never paused also ends here.
        if (Pace.Paused == Action.Pause)
            return;
        Pace.Paused = Action.Pause;
        // The keep-alive counts from here: a block may just have gone out.
        Pace.LastBlockAt = TClock::now();
        FConnection.Log("Upload " + std::to_string(Action.ID) + " " + What, true, TLinkwellLogLevel::Info);
        auto Result = std::make_unique<TMessageTransferPaused>();
        Result->ID = Action.ID;
        Result->Paused = Action.Pause;
        Result->Upload = true;
        FConnection.Post(std::move(Result));
        break;
    }
    case TKind::Download: {
        TDownloadPace& Pace = FDownloads[Action.ID];
        Pace.Paused = Action.Pause;
        // Told to the application when the server confirms (PaceAnswered).
        SendPace(Action.ID, PaceOf(Pace));
        FConnection.Log(std::string("Download ") + std::to_string(Action.ID) + ": the server is asked to " +
                            (Action.Pause ? "hold it" : "go on"),
                        true);
        break;
    }
    case TKind::None:
        FConnection.Log(std::string(Action.Pause ? "Pause" : "Continue") + " of transfer " + std::to_string(Action.ID) +
                            " ignored: no such transfer",
                        true, TLinkwellLogLevel::Warning);
        break;
    }
}

void TTCPClientThread::TImpl::TPacing::SetConnectionLimits(const TRateLimits& Limits) {
    FConnectionLimits = Limits;
    // The upload side takes effect at once, in the connection's own bucket.
    FConnectionUpload.SetRate(Limits.Upload, TClock::now());
    FConnection.Log(
        "Connection limits: uploads " + RateText(Limits.Upload) + ", downloads " + RateText(Limits.Download), true);
    // The download side goes out with the next Tick.
}

int64_t TTCPClientThread::TImpl::TPacing::ConnectionDownloadLimit() const {
    const int64_t A = FConnectionLimits.Download;
    const int64_t B = FBudgetLimits.Download;
    // The stricter of two set limits wins: 8000 and 5000 give 5000. When only one is set it
    // applies alone, and 0 means neither is.
    if (A > 0 && B > 0)
        return std::min(A, B);
    return A > 0 ? A : std::max<int64_t>(B, 0);
}

void TTCPClientThread::TImpl::TPacing::PaceAnswered(const std::vector<std::string>& Items) {
    if (Items.size() < 3)
        return;
    const int32_t ID = protocol::ItemInt32(Items, 0, 0);
    const int64_t Rate = protocol::ReadInt64(Items[2], protocol::PaceFree);
    if (ID == 0) {
        FConnection.Log("The server paces this connection's downloads: " + RateText(Rate), true);
        return;
    }
    const auto It = FDownloads.find(ID);
    if (It == FDownloads.end())
        return; // not asked for, or ended
    const bool Holds = Rate == protocol::PaceHold;
    // Only a change between holding and going on is passed to the application; an answer that
    // merely changes the rate ends here. ServerHolds is what the server last confirmed, while
    // Paused is what was asked of it.
    if (Holds == It->second.ServerHolds)
        return;
    It->second.ServerHolds = Holds;
    FConnection.Log("Download " + std::to_string(ID) + (Holds ? " paused" : " continued"), true,
                    TLinkwellLogLevel::Info);
    auto Result = std::make_unique<TMessageTransferPaused>();
    Result->ID = ID;
    Result->Paused = Holds;
    Result->Upload = false;
    FConnection.Post(std::move(Result));
}

void TTCPClientThread::TImpl::TPacing::Tick(TClock::time_point Now) {
    // The budget is refreshed before the download limit is worked out, so a changed budget reaches
    // the server in the same Tick.
    if (FBudget) {
        const uint64_t Generation = FBudget->Generation();
        if (Generation != FBudgetGeneration) {
            FBudgetGeneration = Generation;
            FBudgetLimits = FBudget->Limits();
        }
    }
    const int64_t Limit = ConnectionDownloadLimit();
    const int64_t Pace = Limit > 0 ? Limit : protocol::PaceFree;
    // Compared with the last pace sent, so the server gets one request per change and not one per
    // Tick.
    if (Pace != FDownloadPaceSent) {
        FDownloadPaceSent = Pace;
        SendPace(0, Pace);
        FConnection.Log("Downloads of this connection: the server is asked for " + RateText(Limit), true);
    }
    if ((!FUploads.empty() || !FDownloads.empty()) && ElapsedMs(FLastForget, Now) >= ForgetIntervalMs) {
        FLastForget = Now;
        Forget(Now);
    }
}

// Drops the pace of each transfer that is no longer in a list of its kind. Until then an ended
// transfer's limit or pause would still apply to a new one of the same kind under its ID.
void TTCPClientThread::TImpl::TPacing::Forget(TClock::time_point) {
    for (auto It = FUploads.begin(); It != FUploads.end();)
        It = KindOf(It->first) == TKind::Upload ? std::next(It) : FUploads.erase(It);
    for (auto It = FDownloads.begin(); It != FDownloads.end();)
        It = KindOf(It->first) == TKind::Download ? std::next(It) : FDownloads.erase(It);
}

} // namespace linkwell
