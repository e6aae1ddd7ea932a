#include "linkwell/platform/Thread.h"

#include "linkwell/platform/Errors.h"

namespace linkwell {

namespace {
// The TThread whose Execute runs on this thread, if any. Lets WaitFor and the destructor know
// that they are called from the thread itself without reading the std::thread that another
// thread may be joining.
thread_local const TThread* CurrentThread = nullptr;
} // namespace

TThread::~TThread() {
    if (CurrentThread == this) {
        // Destroyed from its own Execute: it cannot join itself.
        std::lock_guard Guard(FJoinLock);
        if (FThread.joinable())
            FThread.detach();
        return;
    }
    Join();
}

void TThread::Start() {
    std::lock_guard Guard(FJoinLock);
    if (FThread.joinable() || FFinished.load(std::memory_order_acquire))
        throw ELinkwellError("TThread::Start called twice");
    FThread = std::thread([this] {
        CurrentThread = this;
        try {
            Execute();
        } catch (...) {
            // Nothing may escape a thread; the owner can inspect it after WaitFor.
            FFatalException = std::current_exception();
        }
        FFinished.store(true, std::memory_order_release);
    });
}

void TThread::Terminate() {
    FTerminated.store(true, std::memory_order_release);
    OnTerminateRequested();
}

void TThread::WaitFor() {
    if (CurrentThread == this)
        throw ELinkwellError("TThread::WaitFor called from the thread itself");
    Join();
}

void TThread::Join() {
    std::lock_guard Guard(FJoinLock);
    if (FThread.joinable())
        FThread.join();
}

} // namespace linkwell
