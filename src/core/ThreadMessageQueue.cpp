#include "linkwell/core/ThreadMessageQueue.h"

#include "linkwell/platform/Errors.h"

namespace linkwell {

TThreadMessageQueue::~TThreadMessageQueue() {
    Clear();
}

void TThreadMessageQueue::Add(std::unique_ptr<TObject> Obj) {
    std::lock_guard Guard(FCriticalSection);
    FTObjectQueue.push_back(std::move(Obj));
    if (FWaker != nullptr)
        FWaker->Wake();
}

std::unique_ptr<TObject> TThreadMessageQueue::Pop() {
    std::lock_guard Guard(FCriticalSection);
    if (FTObjectQueue.empty())
        throw EListError("List index out of bounds (0): the queue is empty");
    std::unique_ptr<TObject> Head = std::move(FTObjectQueue.front());
    FTObjectQueue.pop_front();
    return Head;
}

void TThreadMessageQueue::Clear() {
    std::lock_guard Guard(FCriticalSection);
    // The count is read once: objects that a destructor might queue meanwhile stay queued.
    const std::size_t Count = FTObjectQueue.size();
    for (std::size_t I = 0; I < Count && !FTObjectQueue.empty(); ++I) {
        std::unique_ptr<TObject> Head = std::move(FTObjectQueue.front());
        FTObjectQueue.pop_front();
        Head.reset();
    }
}

int32_t TThreadMessageQueue::Count() const {
    std::lock_guard Guard(FCriticalSection);
    return static_cast<int32_t>(FTObjectQueue.size());
}

void TThreadMessageQueue::SetWaker(TWaker* Waker) {
    std::lock_guard Guard(FCriticalSection);
    FWaker = Waker;
}

} // namespace linkwell
