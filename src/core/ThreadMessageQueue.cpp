#include "linkwell/core/ThreadMessageQueue.h"

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/platform/Errors.h"

namespace linkwell {

TThreadMessageQueue::~TThreadMessageQueue() {
    Clear();
}

void TThreadMessageQueue::Admit(std::unique_ptr<TObject> Obj, int64_t Bytes) {
    // The size is stored with the entry, so removal subtracts exactly what was added even if the
    // object has changed since.
    FTObjectQueue.push_back({std::move(Obj), Bytes});
    FHeldBytes += Bytes;
    if (FWaker != nullptr)
        FWaker->Wake();
}

void TThreadMessageQueue::Add(std::unique_ptr<TObject> Obj) {
    std::lock_guard Guard(FCriticalSection);
    // Measured before the move, which leaves Obj null.
    const int64_t Bytes = ResultHeldBytes(Obj.get());
    Admit(std::move(Obj), Bytes);
}

// The pending notice takes no place under the limit: with MaxResults 3, three results and a notice
// make four entries but count as 3.
int32_t TThreadMessageQueue::LimitedCount() const {
    return static_cast<int32_t>(FTObjectQueue.size()) - (FPendingNotice != nullptr ? 1 : 0);
}

// A limit of 0 or less is switched off. With MaxBytes 100 and 80 held, 20 more fit but 30 do not.
bool TThreadMessageQueue::Fits(int64_t Bytes) const {
    if (FLimits.MaxResults > 0 && LimitedCount() >= FLimits.MaxResults)
        return false;
    // A result larger than the limit goes in alone: once nothing else holds bytes.
    return FLimits.MaxBytes <= 0 || FHeldBytes == 0 || FHeldBytes + Bytes <= FLimits.MaxBytes;
}

void TThreadMessageQueue::CountDrop(const TObject* Dropped) {
    ++FDropped;
    if (FPendingNotice == nullptr) {
        // The notice goes behind what is queued now: the application learns of the gap where it
        // meets it, before the results that come after it.
        auto Notice = std::make_unique<TMessageResultsDropped>();
        // The queue owns the notice; this pointer only lets later drops add to it, and must be
        // cleared when the notice is removed.
        FPendingNotice = Notice.get();
        Admit(std::move(Notice), 0);
    }
    auto& Notice = static_cast<TMessageResultsDropped&>(*FPendingNotice);
    ++Notice.Count;
    if (dynamic_cast<const TMessageChat*>(Dropped) != nullptr)
        ++Notice.Chats;
    else
        ++Notice.Progress;
}

// Drops droppable results, oldest first, until Bytes fit; false when none is left to drop.
bool TThreadMessageQueue::DropOldestFor(int64_t Bytes) {
    for (auto It = FTObjectQueue.begin(); It != FTObjectQueue.end() && !Fits(Bytes);) {
        if (!ResultDroppable(It->Obj.get())) {
            ++It;
            continue;
        }
        std::unique_ptr<TObject> Dropped = std::move(It->Obj);
        FHeldBytes -= It->Bytes;
        It = FTObjectQueue.erase(It);
        // The notice may be appended at the end; It stays valid as erase returned it before.
        const auto Offset = It - FTObjectQueue.begin();
        CountDrop(Dropped.get());
        // Appending to the queue can invalidate iterators, so the place is found again from its
        // offset.
        It = FTObjectQueue.begin() + Offset;
    }
    return Fits(Bytes);
}

bool TThreadMessageQueue::AddWithin(std::unique_ptr<TObject> Obj, const std::atomic<bool>& Abandon) {
    std::unique_lock Guard(FCriticalSection);
    const int64_t Bytes = ResultHeldBytes(Obj.get());
    bool Waited = false;
    while (!Abandon.load() && !Fits(Bytes)) {
        if (FLimits.Policy == TQueueFullPolicy::DropOldest) {
            if (DropOldestFor(Bytes))
                break;
            if (ResultDroppable(Obj.get())) {
                CountDrop(Obj.get());
                return Waited; // Obj is freed here
            }
        }
        Waited = true;
        ++FWaiting;
        ++FWaits;
        FRoom.wait(Guard);
        --FWaiting;
    }
    Admit(std::move(Obj), Bytes);
    return Waited;
}

std::unique_ptr<TObject> TThreadMessageQueue::Pop() {
    std::lock_guard Guard(FCriticalSection);
    if (FTObjectQueue.empty())
        throw EListError("List index out of bounds (0): the queue is empty");
    TEntry Head = std::move(FTObjectQueue.front());
    FTObjectQueue.pop_front();
    FHeldBytes -= Head.Bytes;
    // The notice now passes to the caller, so the next drop must start a new one.
    if (Head.Obj.get() == FPendingNotice)
        FPendingNotice = nullptr;
    // All waiters are woken because their results differ in size: the one woken alone might not
    // fit while another would.
    FRoom.notify_all();
    return std::move(Head.Obj);
}

void TThreadMessageQueue::Clear() {
    std::lock_guard Guard(FCriticalSection);
    // The count is read once: objects that a destructor might queue meanwhile stay queued.
    const std::size_t Count = FTObjectQueue.size();
    for (std::size_t I = 0; I < Count && !FTObjectQueue.empty(); ++I) {
        TEntry Head = std::move(FTObjectQueue.front());
        FTObjectQueue.pop_front();
        FHeldBytes -= Head.Bytes;
        if (Head.Obj.get() == FPendingNotice)
            FPendingNotice = nullptr;
        Head.Obj.reset();
    }
    FRoom.notify_all();
}

void TThreadMessageQueue::Revise(const std::function<bool(TObject*)>& Keep) {
    std::lock_guard Guard(FCriticalSection);
    bool Freed = false;
    for (auto It = FTObjectQueue.begin(); It != FTObjectQueue.end();) {
        if (Keep(It->Obj.get())) {
            ++It;
            continue;
        }
        std::unique_ptr<TObject> Gone = std::move(It->Obj);
        FHeldBytes -= It->Bytes;
        if (Gone.get() == FPendingNotice)
            FPendingNotice = nullptr;
        It = FTObjectQueue.erase(It);
        Freed = true;
    }
    if (Freed)
        FRoom.notify_all();
}

int32_t TThreadMessageQueue::Count() const {
    std::lock_guard Guard(FCriticalSection);
    return static_cast<int32_t>(FTObjectQueue.size());
}

void TThreadMessageQueue::SetLimits(const TQueueLimits& Limits) {
    std::lock_guard Guard(FCriticalSection);
    FLimits = Limits;
    // Raised limits may make room for waiting producers; lowered ones remove nothing already
    // queued.
    FRoom.notify_all();
}

TQueueLimits TThreadMessageQueue::Limits() const {
    std::lock_guard Guard(FCriticalSection);
    return FLimits;
}

int64_t TThreadMessageQueue::HeldBytes() const {
    std::lock_guard Guard(FCriticalSection);
    return FHeldBytes;
}

uint64_t TThreadMessageQueue::Dropped() const {
    std::lock_guard Guard(FCriticalSection);
    return FDropped;
}

bool TThreadMessageQueue::Waiting() const {
    std::lock_guard Guard(FCriticalSection);
    return FWaiting > 0;
}

uint64_t TThreadMessageQueue::Waits() const {
    std::lock_guard Guard(FCriticalSection);
    return FWaits;
}

// To release a producer in AddWithin, set its Abandon flag first and then call this. Taking the
// lock ensures that the producer either sees the flag or is already waiting when notified.
void TThreadMessageQueue::WakeWaiting() {
    std::lock_guard Guard(FCriticalSection);
    FRoom.notify_all();
}

// Admit uses the waker under this same lock, so once SetWaker(nullptr) returns, the former waker
// is no longer being called from here.
void TThreadMessageQueue::SetWaker(TWaker* Waker) {
    std::lock_guard Guard(FCriticalSection);
    FWaker = Waker;
}

} // namespace linkwell
