#pragma once

// Ends the test program when a blocking call under test (Connect, Disconnect, a destructor) has
// not returned in time, so that a deadlock shows as a failure instead of a hung test run.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace linkwell::test {

class TWatchdog {
public:
    TWatchdog(std::string What, std::chrono::milliseconds Limit)
        : FWhat(std::move(What)), FLimit(Limit), FThread([this] { Watch(); }) {}
    ~TWatchdog() {
        {
            std::lock_guard Guard(FLock);
            FDone = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;

private:
    void Watch() {
        std::unique_lock Guard(FLock);
        if (!FChanged.wait_for(Guard, FLimit, [this] { return FDone; })) {
            std::fprintf(stderr, "%s did not return within %lld ms\n", FWhat.c_str(),
                         static_cast<long long>(FLimit.count()));
            std::abort();
        }
    }

    std::string FWhat;
    std::chrono::milliseconds FLimit;
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FDone = false;
    std::thread FThread; // last: starts once the fields above are set
};

} // namespace linkwell::test
