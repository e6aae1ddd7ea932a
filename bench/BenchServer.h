/*
 * Runs one server on a background thread for the lifetime of the object. The constructor overrides
 * the caller's address, port and log options, and destruction stops the loop and waits for it.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "server/Server.h"

namespace linkwell::bench {

// The reference server on a free loopback port, run on a thread of its own until destroyed.
class TBenchServer {
public:
    explicit TBenchServer(server::TServerOptions Options = {}) {
        Options.ListenAddress = "127.0.0.1";
        Options.Port = 0;
        Options.Quiet = true;
        Options.OnLog = [](const std::string&) {};
        FServer = std::make_unique<server::TLinkwellServer>(std::move(Options),
                                                            server::TAccounts::SinglePassword(BenchPassword()));
        // Runs on the constructing thread, so a failure here leaves the constructor before any
        // thread exists.
        FServer->Open();
        FLoop = std::thread([this] { FServer->Run(); });
    }
    ~TBenchServer() {
        // The join returns only once Run does, so Stop has to come first.
        FServer->Stop();
        FLoop.join();
    }
    TBenchServer(const TBenchServer&) = delete;
    TBenchServer& operator=(const TBenchServer&) = delete;
    uint16_t Port() const { return FServer->Port(); }
    uint16_t MetricsPort() const { return FServer->MetricsPort(); }

private:
    std::unique_ptr<server::TLinkwellServer> FServer;
    std::thread FLoop;
};

} // namespace linkwell::bench
