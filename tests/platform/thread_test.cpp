/*
 * Drives TThread through small subclasses that call Start from their own constructors, as the last
 * step, so that Execute finds every member already built. The thread and the test share plain
 * members such as SeenName and Raised without a lock, so a test reads them only after WaitFor has
 * returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Thread.h"

using namespace linkwell;
using namespace std::chrono_literals;

namespace {

// Waits until terminated (at most 10 s, so a broken Terminate fails instead of hanging); records
// what it saw of its own construction.
class TWaitingThread : public TThread {
public:
    explicit TWaitingThread(std::string Name) : FName(std::move(Name)) { Start(); }
    ~TWaitingThread() override {
        // Both calls belong in this destructor, not the base's: Execute and OnTerminateRequested
        // use FLock and FWake, which are gone by the time the base destructor runs.
        Terminate();
        WaitFor();
    }

    std::string SeenName;
    bool SawTerminate = false;

protected:
    void Execute() override {
        SeenName = FName; // set by the derived constructor before Start
        std::unique_lock Lock(FLock);
        // The predicate is tested before the first sleep, so a Terminate that came earlier still
        // counts. The result is the predicate's last value, hence false after a 10 s timeout.
        SawTerminate = FWake.wait_for(Lock, 10s, [this] { return Terminated(); });
    }
    void OnTerminateRequested() override {
        // Holding FLock keeps the notification from falling between the waiter's test of the
        // predicate and its sleep, where it would be lost.
        std::lock_guard Lock(FLock);
        FWake.notify_all();
    }

private:
    std::string FName;
    std::mutex FLock;
    std::condition_variable FWake;
};

class TThrowingThread : public TThread {
public:
    TThrowingThread() { Start(); }

protected:
    void Execute() override { throw std::runtime_error("boom"); }
};

class TSelfWaitingThread : public TThread {
public:
    TSelfWaitingThread() { Start(); }
    bool Raised = false;

protected:
    void Execute() override {
        try {
            WaitFor();
        } catch (const ELinkwellError&) {
            Raised = true;
        }
    }
};

} // namespace

TEST(Thread, RunsOnTheFinishedObjectAndEndsOnTerminate) {
    TWaitingThread Thread("worker");
    EXPECT_FALSE(Thread.Terminated());
    Thread.Terminate();
    Thread.Terminate(); // harmless twice
    Thread.WaitFor();
    EXPECT_TRUE(Thread.Finished());
    EXPECT_TRUE(Thread.SawTerminate);
    EXPECT_EQ(Thread.SeenName, "worker");
    EXPECT_EQ(Thread.FatalException(), nullptr);
}

TEST(Thread, KeepsWhatEscapedExecuteAndRefusesToWaitForItself) {
    TThrowingThread Throwing;
    Throwing.WaitFor();
    ASSERT_NE(Throwing.FatalException(), nullptr);
    EXPECT_THROW(std::rethrow_exception(Throwing.FatalException()), std::runtime_error);

    TSelfWaitingThread SelfWaiting;
    SelfWaiting.WaitFor();
    EXPECT_TRUE(SelfWaiting.Raised);
}

namespace {
class TQuickThread : public TThread {
public:
    TQuickThread() { Start(); }

protected:
    void Execute() override {}
};
} // namespace

TEST(Thread, DestructorJoinsAFinishedThreadNobodyWaitedFor) {
    // A std::thread destroyed unjoined would terminate the process, so the base must join.
    TQuickThread Unwaited;
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    // Polls instead of calling WaitFor, which would do the join that is meant to be left to the
    // destructor.
    while (!Unwaited.Finished() && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(Unwaited.Finished());
}
