#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "linkwell/platform/Object.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

namespace linkwell {

// A first-in, first-out queue of owned objects shared by two threads under one re-entrant lock.
// Add takes ownership; Pop hands it back to the caller. Objects still queued are freed by Clear
// and by the destructor. Null pointers may be queued. A queue's lock is always the innermost lock.
//
// An optional waker (SetWaker) is signalled after every Add, under the queue's lock; the
// connection thread registers one to end its line wait early when the application queues an
// action. A waker may take only a short lock of its own that is never held while adding to a
// queue, so no lock cycle can form.
class TThreadMessageQueue : public TObject {
public:
    TThreadMessageQueue() = default;
    ~TThreadMessageQueue() override;
    TThreadMessageQueue(const TThreadMessageQueue&) = delete;
    TThreadMessageQueue& operator=(const TThreadMessageQueue&) = delete;

    void Add(std::unique_ptr<TObject> Obj);
    // Removes and returns the oldest object. Raises EListError when the queue is empty; the queue
    // stays usable.
    std::unique_ptr<TObject> Pop();
    void Clear();
    int32_t Count() const;

    void lock() const { FCriticalSection.lock(); }
    void unlock() const { FCriticalSection.unlock(); }

    class TWaker {
    public:
        virtual ~TWaker() = default;
        virtual void Wake() noexcept = 0;
    };
    // Registers (or with nullptr removes) the waker. The registrant removes it before it dies.
    void SetWaker(TWaker* Waker);

private:
    std::deque<std::unique_ptr<TObject>> FTObjectQueue;
    mutable std::recursive_mutex FCriticalSection;
    TWaker* FWaker = nullptr; // not owned; guarded by FCriticalSection
};

} // namespace linkwell

LINKWELL_PUBLIC_END
