#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "linkwell/net/Transport.h"
#include "linkwell/platform/Errors.h"

// An in-memory byte channel for fuzzers and tests: the bytes "from the peer" are given up front
// as a sequence of fragments, and each ReadSome hands out at most the rest of the current
// fragment, so a caller meets exactly the cuts that the fragments make. Once every fragment is
// read the peer counts as closed. What the code under test writes is kept in Written().
//
// Used by one thread, except Wake() and Abort(), which any thread may call.

namespace linkwell::fuzz {

class TMemoryTransport final : public ITransport {
public:
    void AddFragment(std::string_view Bytes) {
        if (!Bytes.empty())
            FFragments.emplace_back(Bytes);
    }
    // Cuts Bytes into pieces of FragmentSize bytes (the last one may be shorter).
    void AddFragmented(std::string_view Bytes, std::size_t FragmentSize) {
        if (FragmentSize == 0)
            FragmentSize = 1;
        for (std::size_t At = 0; At < Bytes.size(); At += FragmentSize)
            AddFragment(Bytes.substr(At, FragmentSize));
    }

    std::size_t ReadSome(void* Buffer, std::size_t Count, int /*TimeoutMs*/) override {
        if (FAborted.load())
            throw EAbortedError("Connection aborted.");
        if (!FOpen)
            throw EConnectionClosedError("Not connected.");
        if (FFragments.empty())
            throw EConnectionClosedError("Connection closed gracefully.");
        std::string& Front = FFragments.front();
        const std::size_t Got = std::min(Count, Front.size() - FOffset);
        std::memcpy(Buffer, Front.data() + FOffset, Got);
        FOffset += Got;
        if (FOffset == Front.size()) {
            FFragments.pop_front();
            FOffset = 0;
        }
        return Got;
    }

    void WriteAll(const void* Buffer, std::size_t Count) override {
        if (FAborted.load())
            throw EAbortedError("Connection aborted.");
        if (!FOpen)
            throw EConnectionClosedError("Not connected.");
        FWritten.append(static_cast<const char*>(Buffer), Count);
    }

    bool Readable() override { return !FFragments.empty(); }
    void Close() override { FOpen = false; }
    bool IsOpen() const override { return FOpen; }
    void Wake() noexcept override {}
    void Abort() noexcept override { FAborted.store(true); }
    void SetSendBufferSize(int /*Bytes*/) override {}
    std::string PeerAddress() const override { return "memory"; }

    const std::string& Written() const { return FWritten; }

private:
    std::deque<std::string> FFragments;
    std::size_t FOffset = 0;
    std::string FWritten;
    bool FOpen = true;
    std::atomic<bool> FAborted{false};
};

} // namespace linkwell::fuzz
