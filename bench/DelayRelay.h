#pragma once

// A relay on loopback that delays every byte by a set time in each direction without limiting
// bandwidth: what a long link looks like to both ends. Each direction has a reader that takes
// whatever arrives and a writer that passes it on once its time has come, in one write with
// everything else due by then; the bytes held in between are bounded, so a receiver that stops
// reading stops the sender through TCP as it would without the relay.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace linkwell::bench {

// The name of every relay thread, so that CPU figures can leave the relay out: it stands for the
// link, not for either end.
inline constexpr const char* RelayThreadName = "bench-relay";

class TDelayRelay {
public:
    // Connections made to Port() are joined to 127.0.0.1:Target, each direction delayed by OneWay.
    TDelayRelay(uint16_t Target, TNanos OneWay, std::size_t MaxHeldBytes = 64u << 20);
    ~TDelayRelay();
    TDelayRelay(const TDelayRelay&) = delete;
    TDelayRelay& operator=(const TDelayRelay&) = delete;

    uint16_t Port() const { return FPort; }
    // The most bytes one direction has held at once so far.
    std::size_t PeakHeldBytes() const { return FPeakHeld.load(); }

private:
    struct TDirection {
        int From = -1;
        int To = -1;
        std::mutex Lock;
        std::condition_variable Changed;
        struct TPiece {
            TNanos Due = 0;             // when it is passed on
            std::vector<uint8_t> Bytes; // a buffer of the read size
            std::size_t Length = 0;     // how much of it arrived
        };
        std::deque<TPiece> Queue;
        // Buffers passed on, for the reader to use again: a fresh one would be faulted in on
        // every read, which on some hosts costs more than moving the bytes.
        std::vector<std::vector<uint8_t>> Spare;
        std::size_t Held = 0;
        bool Ended = false;
        std::thread Reader;
        std::thread Writer;
    };

    void AcceptLoop();
    void Read(TDirection& Direction);
    void Write(TDirection& Direction);

    uint16_t FTarget;
    TNanos FOneWay;
    std::size_t FMaxHeld;
    int FListenFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    std::atomic<std::size_t> FPeakHeld{0};
    std::mutex FLock; // guards FDirections and FSockets
    std::vector<std::unique_ptr<TDirection>> FDirections;
    std::vector<int> FSockets;
    std::thread FAcceptor;
};

} // namespace linkwell::bench
