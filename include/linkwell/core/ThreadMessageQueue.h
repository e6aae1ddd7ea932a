#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "linkwell/platform/Object.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

namespace linkwell {

/// What a bounded queue does when a result does not fit (see TQueueLimits).
enum class TQueueFullPolicy : uint8_t {
    /// The adding thread waits until the application has taken enough out. The connection thread
    /// then reads nothing from the socket, so TCP holds the server back.
    Block = 0,
    /// The oldest droppable results (chat lines and progress reports) make room and are counted
    /// in one TMessageResultsDropped. Everything else is never dropped: when only such results
    /// fill the queue, a new one waits as under Block, and a new droppable one is dropped itself.
    DropOldest = 1,
};

/// Limits of a queue, each 0 for none (the default: no limit at all, the queue grows as needed).
/// MaxBytes counts what results hold in memory (ResultHeldBytes): the payload of a binary in
/// memory, the text of a chat line, a command, a log line, an offer. A single result larger than
/// MaxBytes is admitted once nothing else holds bytes, alone, rather than never; so the queue
/// holds at most max(MaxBytes, that one result's bytes). A pending TMessageResultsDropped is not
/// counted against MaxResults.
struct TQueueLimits {
    int32_t MaxResults = 0;                            ///< results waiting at most; 0: no limit
    int64_t MaxBytes = 0;                              ///< bytes held at most; 0: no limit
    TQueueFullPolicy Policy = TQueueFullPolicy::Block; ///< what happens when a limit is reached
};

/// A first-in, first-out queue of owned objects shared by two threads under one re-entrant lock.
/// Add takes ownership; Pop hands it back to the caller. Objects still queued are freed by Clear
/// and by the destructor. Null pointers may be queued. A queue's lock is always the innermost lock.
///
/// An optional waker (SetWaker) is signalled after every Add, under the queue's lock; the
/// connection thread registers one to end its line wait early when the application queues an
/// action. A waker may take only a short lock of its own that is never held while adding to a
/// queue, so no lock cycle can form.
///
/// Limits (SetLimits, off by default) apply only to AddWithin, which the connection thread uses
/// for its results; Add always admits at once, so the application's own thread (which also posts
/// results, and must never wait for itself) is never held up. AddWithin may wait: the caller must
/// not hold the queue's lock, and another thread must be able to end the wait (WakeWaiting after
/// setting the caller's Abandon flag). A waiting AddWithin admits as soon as a Pop, Clear or
/// SetLimits makes room, or at once, over the limits, once Abandon is set: a thread that is being
/// ended still delivers what it posts on its way out.
class TThreadMessageQueue : public TObject {
public:
    TThreadMessageQueue() = default;
    ~TThreadMessageQueue() override;
    TThreadMessageQueue(const TThreadMessageQueue&) = delete;
    TThreadMessageQueue& operator=(const TThreadMessageQueue&) = delete;

    /// Appends Obj, taking it over, then signals the waker if one is registered.
    void Add(std::unique_ptr<TObject> Obj);
    /// Add within the limits (see the class comment). Returns once Obj is queued, or dropped under
    /// DropOldest; true when it had to wait for room first.
    bool AddWithin(std::unique_ptr<TObject> Obj, const std::atomic<bool>& Abandon);
    /// Removes and returns the oldest object. Raises EListError when the queue is empty; the queue
    /// stays usable.
    std::unique_ptr<TObject> Pop();
    /// Frees every queued object.
    void Clear();
    /// Walks the queued objects in order under the lock, in place: Keep sees each one (and may
    /// change it) and returns false to have it freed. Nothing is added, so the waker is not
    /// signalled, and a pending drop notice that is kept stays the one later drops are added to.
    /// Keep must not use the queue.
    void Revise(const std::function<bool(TObject*)>& Keep);
    /// The number of queued objects.
    int32_t Count() const;

    /// Any thread. Takes effect at once; a waiting AddWithin looks again.
    void SetLimits(const TQueueLimits& Limits);
    /// The limits in force; any thread.
    TQueueLimits Limits() const;
    /// What the queued results hold in memory (see TQueueLimits), summed as they were added.
    int64_t HeldBytes() const;
    /// Results dropped under DropOldest since the queue was made.
    uint64_t Dropped() const;
    /// Whether an AddWithin waits for room right now, and how many times one has waited since the
    /// queue was made.
    /// @{
    bool Waiting() const;
    uint64_t Waits() const;
    /// @}
    /// Makes a waiting AddWithin look at its Abandon flag again.
    void WakeWaiting();

    /// The queue's re-entrant lock, for a std::lock_guard around several calls.
    void lock() const { FCriticalSection.lock(); }
    /// Releases the lock taken by lock().
    void unlock() const { FCriticalSection.unlock(); }

    /// What the queue signals after every Add (see the class comment).
    class TWaker {
    public:
        virtual ~TWaker() = default;
        /// Called under the queue's lock: returns at once and adds to no queue.
        virtual void Wake() noexcept = 0;
    };
    /// Registers (or with nullptr removes) the waker. The registrant removes it before it dies.
    void SetWaker(TWaker* Waker);

private:
    struct TEntry {
        std::unique_ptr<TObject> Obj;
        int64_t Bytes = 0; ///< its held bytes when added, taken off again when it leaves
    };
    void Admit(std::unique_ptr<TObject> Obj, int64_t Bytes);
    bool Fits(int64_t Bytes) const;
    bool DropOldestFor(int64_t Bytes);
    void CountDrop(const TObject* Dropped);
    int32_t LimitedCount() const;

    std::deque<TEntry> FTObjectQueue;
    mutable std::recursive_mutex FCriticalSection;
    /// Signalled when room may have come (under FCriticalSection, which the wait releases).
    std::condition_variable_any FRoom;
    TWaker* FWaker = nullptr; ///< not owned; guarded by FCriticalSection
    TQueueLimits FLimits;     ///< guarded by FCriticalSection
    int64_t FHeldBytes = 0;   ///< guarded by FCriticalSection
    uint64_t FDropped = 0;    ///< guarded by FCriticalSection
    int32_t FWaiting = 0;     ///< guarded by FCriticalSection
    uint64_t FWaits = 0;      ///< guarded by FCriticalSection
    /// The drop notice still waiting in the queue, which later drops are added to; not owned (an
    /// entry of FTObjectQueue), null when none waits.
    TObject* FPendingNotice = nullptr;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
