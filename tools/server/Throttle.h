#pragma once

// Slowing password guessers and bounding what one address may hold, as pure bookkeeping on a
// clock the caller passes in (so it is tested without waiting). The server asks before it
// accepts a connection whether its address is refused, tells each failed login, and holds the
// verdict of a failed login for the delay it is given.
//
// Failed logins are counted per address and per login name. The first FreeFailures of either
// cost nothing; after them the verdict of each failure is held for FirstDelay, doubling with
// every further failure up to MaxDelay. An address with AddressRefuseAfter failures has its
// connections refused for RefusalPeriod; a login name with NameRefuseAfter failures refuses
// every login for RefusalPeriod from the addresses that have failed recently (so a guesser cannot
// lock the owner out from elsewhere). Failures are forgotten after ForgetAfter without one.
// A successful login never clears a count: a guesser with an account of its own gains nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace linkwell::server {

struct TThrottleOptions {
    std::size_t FreeFailures = 5;
    std::chrono::milliseconds FirstDelay{1000};
    std::chrono::milliseconds MaxDelay{8000};
    std::size_t AddressRefuseAfter = 20;
    std::size_t NameRefuseAfter = 20;
    std::chrono::milliseconds RefusalPeriod{300000};
    std::chrono::milliseconds ForgetAfter{900000};
    // Connections open at once from one address, and those of them not logged in yet; 0: no bound.
    std::size_t MaxConnectionsPerAddress = 4096;
    std::size_t MaxLoginsInProgressPerAddress = 2048;
    // TLS handshakes in progress at once over all addresses (a flood spread over many addresses
    // passes the bounds per address); 0: no bound.
    std::size_t MaxHandshakesInProgress = 1024;
    // Refusals and failures of one address are logged at most once per this interval.
    std::chrono::milliseconds LogInterval{60000};
};

class TLoginThrottle {
public:
    using TClock = std::chrono::steady_clock;
    // Records beyond this many (per kind) are not kept: the oldest quiet ones go first, then, when
    // nearly all are refusals, the oldest refusals.
    static constexpr std::size_t MaxRecords = 65536;

    explicit TLoginThrottle(TThrottleOptions Options) : FOptions(Options) {}
    const TThrottleOptions& Options() const { return FOptions; }

    // Counts a failed login; returns how long its verdict is to be held. Login empty: counted for
    // the address only (the server passes only names of accounts it has, so a flood of made-up
    // names keeps no records).
    TClock::duration Failed(const std::string& Address, const std::string& Login, TClock::time_point Now);
    // Whether connections from Address are refused now.
    bool AddressRefused(const std::string& Address, TClock::time_point Now);
    // Whether logins to Login from Address are refused now (the name is under attack and this
    // address has failed recently).
    bool NameRefused(const std::string& Login, const std::string& Address, TClock::time_point Now);
    // Whether a line about Key may be logged now (once per LogInterval); Suppressed tells how many
    // were held back since the last one. Beyond MaxRecords keys, the new ones share one interval.
    bool MayLog(const std::string& Key, TClock::time_point Now, std::size_t& Suppressed);
    // Drops records nobody needs any more.
    void Expire(TClock::time_point Now);
    // Records kept now: of addresses, and of keys logged.
    std::size_t AddressRecords() const { return FAddresses.size(); }
    std::size_t LogRecords() const { return FLogged.size(); }

private:
    struct TRecord {
        std::size_t Failures = 0;
        TClock::time_point LastFailure{};
        TClock::time_point RefusedUntil{};
    };
    struct TLogRecord {
        TClock::time_point LastLogged{};
        std::size_t Suppressed = 0;
    };
    // The record of Key, renewed when its refusal is over or its failures are forgotten.
    TRecord* Current(std::map<std::string, TRecord>& Records, const std::string& Key, TClock::time_point Now);
    void Trim(std::map<std::string, TRecord>& Records);

    TThrottleOptions FOptions;
    std::map<std::string, TRecord> FAddresses;
    std::map<std::string, TRecord> FNames;
    std::map<std::string, TLogRecord> FLogged;
    TLogRecord FOverflowLogged; // the keys that found FLogged full
};

} // namespace linkwell::server
