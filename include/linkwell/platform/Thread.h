#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "linkwell/platform/Object.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @class linkwell::TThread
/// A small thread base. The derived class's constructor calls Start() as its last step, so that
/// Execute never runs on a half-built object. Terminate() sets an atomic flag and calls
/// OnTerminateRequested() (a derived class wakes its waits there). WaitFor() joins. The object is
/// never freed by the thread itself; its owner destroys it after WaitFor().

namespace linkwell {

class TThread : public TObject {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    /// Joins the thread if the owner has not (a derived destructor should WaitFor first).
    ~TThread() override;

    /// Asks the thread to end; safe from any thread, any number of times.
    void Terminate();
    /// True once Terminate() was called; Execute polls it and returns soon after.
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    /// Waits until Execute has returned. Must not be called from the thread itself.
    void WaitFor();
    /// True once Execute has returned.
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    /// The thread's identity (a default id before Start and after the join).
    std::thread::id ThreadID() const { return FThread.get_id(); }
    /// What escaped Execute, if anything (null otherwise); read it after WaitFor().
    std::exception_ptr FatalException() const { return FFatalException; }

protected:
    /// Starts running Execute on a new thread. Call once, at the end of the most-derived constructor.
    void Start();
    /// The thread's work, run once on the new thread; what escapes it is kept in FatalException.
    virtual void Execute() = 0;
    /// Called by Terminate() on the calling thread, after the flag is set.
    virtual void OnTerminateRequested() {}

private:
    void Join();

    std::thread FThread;
    std::mutex FJoinLock; ///< WaitFor may be called from more than one thread
    std::exception_ptr FFatalException;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
};

} // namespace linkwell

LINKWELL_PUBLIC_END
