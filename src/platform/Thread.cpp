#include "linkwell/platform/Thread.h"

#include "linkwell/platform/Errors.h"

namespace linkwell {

TThread::~TThread() {
    std::lock_guard Guard(FJoinLock);
    if (FThread.joinable()) {
        if (FThread.get_id() == std::this_thread::get_id())
            FThread.detach(); // destroyed from its own Execute: it cannot join itself
        else
            FThread.join();
    }
}

void TThread::Start() {
    std::lock_guard Guard(FJoinLock);
    if (FThread.joinable() || FFinished.load(std::memory_order_acquire))
        throw ELinkwellError("TThread::Start called twice");
    FThread = std::thread([this] {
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
    Join();
}

void TThread::Join() {
    std::lock_guard Guard(FJoinLock);
    if (!FThread.joinable())
        return;
    if (FThread.get_id() == std::this_thread::get_id())
        throw ELinkwellError("TThread::WaitFor called from the thread itself");
    FThread.join();
}

} // namespace linkwell
