#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The benchmark's rows: each measures one figure of the library (or the reference server) and,
// in the same run, the machine's own limit for the same work, and reports the ratio against its
// target.

namespace linkwell::bench {

// Sizes and counts of one run. The full run uses the sizes the targets are stated for; the smoke
// run (--smoke) uses small ones so that it finishes in seconds, and checks no targets.
struct TConfig {
    bool Smoke = false;
    int WarmUps = 1;
    int Repetitions = 9;
    int64_t PayloadBytes = 256ll << 20; // rows 1 to 3
    int BlockBytes = 32768;
    int LatencySamples = 10000; // row 4, per direction
    int TimerPollSamples = 100; // row 4d, each up to one 100 ms period
    std::vector<int> ClientListSizes{100, 1000, 10000, 50000};
    double IdleSeconds = 10;         // row 6
    int64_t MemoryBytes = 1ll << 30; // row 7, per direction
    int ServerClients = 500;         // row 8
    int ServerListClients = 1000;    // row 8c
    int ServerSenders = 50;
    int ServerLinesPerSender = 1000;
    int ServerLatencyRounds = 500; // row 8f
    int MetricsRepetitions = 5;    // rows 8g and 8h: runs with and without the metrics endpoint, alternating
    int ScrapeIntervalMs = 100;    // how often the endpoint is scraped during them
    int VerdictSamples = 50;       // row 8i
    int64_t LongLinkBytes = 64ll << 20; // row 9
    int LongLinkRepetitions = 25;
    // The peer rows (P1 to P5): the same work through linkwell-server and the brokers.
    int PeerRoundTrips = 10000;
    int PeerReceivers = 100;
    int PeerFanLines = 10000;
    int64_t PeerBulkBytes = 256ll << 20;
    int64_t PeerMessageBytes = 1ll << 20; // the peers' bulk messages
    int64_t OurUploadBytes = 64ll << 20;  // linkwell-server's default largest transfer
    int PeerClients = 1000;
    double PeerIdleSeconds = 10;
    // Only these rows ("1b", "3a", ...); empty for all. For profiling one figure at a time.
    std::set<std::string> OnlyKeys;
    // Prints each measurement's details to standard error.
    bool Verbose = false;

    bool Wants(const std::string& Key) const { return OnlyKeys.empty() || OnlyKeys.count(Key) > 0; }

    static TConfig Full() { return {}; }
    static TConfig SmokeRun();
};

enum class TMet : uint8_t { Yes, No, NotChecked };

struct TRow {
    std::string Key;     // "1a"
    std::string What;    // what the library does
    std::string Library; // the library's figure, as text
    std::string Limit;   // the machine's figure for the same work, as text
    std::string Ratio;   // the figure the target is about, as text
    std::string Target;  // the target, as text
    TMet Met = TMet::NotChecked;
    nlohmann::json Figures = nlohmann::json::object(); // the numbers, for the JSON line
};

// A ratio check: Met when Value >= Min (or <= Max). Smoke runs check nothing.
TMet AtLeast(const TConfig& Config, double Value, double Min);
TMet AtMost(const TConfig& Config, double Value, double Max);
std::string Fixed(double Value, int Digits);

void RunThroughputRows(const TConfig& Config, std::vector<TRow>& Rows); // rows 1, 2, 3
void RunLatencyRows(const TConfig& Config, std::vector<TRow>& Rows);    // row 4
void RunClientListRows(const TConfig& Config, std::vector<TRow>& Rows); // row 5
void RunLongLinkRows(const TConfig& Config, std::vector<TRow>& Rows);   // row 9
void RunIdleCpuRows(const TConfig& Config, std::vector<TRow>& Rows);    // row 6
void RunMemoryRows(const TConfig& Config, std::vector<TRow>& Rows);     // row 7
void RunServerRows(const TConfig& Config, std::vector<TRow>& Rows);     // row 8
void RunStalledRows(const TConfig& Config, std::vector<TRow>& Rows);    // row 10
void RunPeerRows(const TConfig& Config, std::vector<TRow>& Rows);       // rows P1 to P5
void RunRateLimitRows(const TConfig& Config, std::vector<TRow>& Rows);  // row 12

// What the peer rows ran against: one line per system (its versions, asked of its programs and
// libraries at run time, and its delivery guarantee and ordering), or why it was left out.
const std::vector<std::string>& PeerFacts();

// The figures of the plot, per system (-1 where a system has none).
struct TPeerPlotPoint {
    std::string System;
    double RoundTripP50Us = -1;
    double RoundTripP99Us = -1;
    double FanOutLinesPerSecond = -1;
    double TLSRoundTripP50Us = -1;
    double TLSRoundTripP99Us = -1;
};
const std::vector<TPeerPlotPoint>& PeerPlot();
// Our round trip of row P1 alone, Exchanges of them after the warm-up, for a profiler: under
// callgrind the counts cover exactly the measured exchanges (one dump, "round trips").
void ProfileOurRoundTrip(int Exchanges);

} // namespace linkwell::bench
