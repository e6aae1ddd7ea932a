#include "server/Throttle.h"

#include <algorithm>
#include <vector>

namespace linkwell::server {

TLoginThrottle::TRecord* TLoginThrottle::Current(std::map<std::string, TRecord>& Records, const std::string& Key,
                                                 TClock::time_point Now) {
    auto It = Records.find(Key);
    if (It == Records.end()) {
        return nullptr;
    }
    TRecord& Record = It->second;
    bool RefusalOver = Record.RefusedUntil != TClock::time_point{} && Now >= Record.RefusedUntil;
    bool Forgotten = Record.RefusedUntil == TClock::time_point{} && Now - Record.LastFailure > FOptions.ForgetAfter;
    if (RefusalOver || Forgotten) {
        Records.erase(It);
        return nullptr;
    }
    return &Record;
}

void TLoginThrottle::Trim(std::map<std::string, TRecord>& Records) {
    if (Records.size() <= MaxRecords) {
        return;
    }
    // The oldest eighth goes at once, so that trimming costs little per failure even under a
    // flood of new addresses.
    std::vector<TClock::time_point> Times;
    Times.reserve(Records.size());
    for (const auto& [Key, Record] : Records) {
        Times.push_back(Record.LastFailure);
    }
    auto Cut = Times.begin() + static_cast<std::ptrdiff_t>(Times.size() / 8);
    std::nth_element(Times.begin(), Cut, Times.end());
    TClock::time_point Cutoff = *Cut;
    for (auto It = Records.begin(); It != Records.end();) {
        It = It->second.LastFailure <= Cutoff && It->second.RefusedUntil == TClock::time_point{} ? Records.erase(It)
                                                                                                : std::next(It);
    }
    if (Records.size() <= MaxRecords) {
        return;
    }
    // Nearly all of them are refusals (a flood from many addresses, each failing until refused):
    // the oldest of those go as well, or the table would grow without bound and every further
    // failure would pay for a scan that frees nothing.
    for (auto It = Records.begin(); It != Records.end();) {
        It = It->second.LastFailure <= Cutoff ? Records.erase(It) : std::next(It);
    }
}

TLoginThrottle::TClock::duration TLoginThrottle::Failed(const std::string& Address, const std::string& Login,
                                                        TClock::time_point Now) {
    std::size_t Most = 0;
    auto Count = [&](std::map<std::string, TRecord>& Records, const std::string& Key, std::size_t RefuseAfter) {
        TRecord* Record = Current(Records, Key, Now);
        if (Record == nullptr) {
            Record = &Records[Key];
        }
        ++Record->Failures;
        Record->LastFailure = Now;
        if (RefuseAfter != 0 && Record->Failures >= RefuseAfter && Record->RefusedUntil == TClock::time_point{}) {
            Record->RefusedUntil = Now + FOptions.RefusalPeriod;
        }
        Most = std::max(Most, Record->Failures);
        Trim(Records);
    };
    Count(FAddresses, Address, FOptions.AddressRefuseAfter);
    if (!Login.empty()) {
        Count(FNames, Login, FOptions.NameRefuseAfter);
    }
    if (Most <= FOptions.FreeFailures) {
        return TClock::duration::zero();
    }
    // Doubled one step at a time up to the longest hold: a long first delay doubled many times
    // would not fit the clock's count (and would wrap to a hold of nothing).
    const auto Longest = std::chrono::duration_cast<TClock::duration>(FOptions.MaxDelay);
    auto Delay = std::chrono::duration_cast<TClock::duration>(FOptions.FirstDelay);
    for (std::size_t Doubling = FOptions.FreeFailures + 1; Doubling < Most && Delay.count() > 0 && Delay < Longest;
         ++Doubling) {
        Delay *= 2;
    }
    return std::min(Delay, Longest);
}

bool TLoginThrottle::AddressRefused(const std::string& Address, TClock::time_point Now) {
    TRecord* Record = Current(FAddresses, Address, Now);
    return Record != nullptr && Record->RefusedUntil != TClock::time_point{};
}

bool TLoginThrottle::NameRefused(const std::string& Login, const std::string& Address, TClock::time_point Now) {
    TRecord* Name = Current(FNames, Login, Now);
    if (Name == nullptr || Name->RefusedUntil == TClock::time_point{}) {
        return false;
    }
    return Current(FAddresses, Address, Now) != nullptr;
}

bool TLoginThrottle::MayLog(const std::string& Key, TClock::time_point Now, std::size_t& Suppressed) {
    auto It = FLogged.find(Key);
    bool New = It == FLogged.end();
    // A flood from more addresses than the table keeps shares one record: its lines are logged
    // once per interval between them, and the table (held until the interval is over) stays
    // bounded.
    if (New && FLogged.size() >= MaxRecords) {
        New = FOverflowLogged.LastLogged == TClock::time_point{};
        TLogRecord& Record = FOverflowLogged;
        if (!New && Now - Record.LastLogged < FOptions.LogInterval) {
            ++Record.Suppressed;
            return false;
        }
        Suppressed = Record.Suppressed;
        Record.Suppressed = 0;
        Record.LastLogged = Now;
        return true;
    }
    if (New) {
        It = FLogged.try_emplace(Key).first;
    }
    TLogRecord& Record = It->second;
    if (!New && Now - Record.LastLogged < FOptions.LogInterval) {
        ++Record.Suppressed;
        return false;
    }
    Suppressed = Record.Suppressed;
    Record.Suppressed = 0;
    Record.LastLogged = Now;
    return true;
}

void TLoginThrottle::Expire(TClock::time_point Now) {
    for (auto* Records : {&FAddresses, &FNames}) {
        for (auto It = Records->begin(); It != Records->end();) {
            std::string Key = (It++)->first;
            Current(*Records, Key, Now);
        }
    }
    for (auto It = FLogged.begin(); It != FLogged.end();) {
        bool Quiet = Now - It->second.LastLogged >= FOptions.LogInterval && It->second.Suppressed == 0;
        It = Quiet ? FLogged.erase(It) : std::next(It);
    }
}

} // namespace linkwell::server
