#pragma once

// What the server counts while it runs, and the text in which an HTTP scrape reads it. The loop
// bumps these counters where things happen (relaxed atomic adds: nothing is ordered by them), and
// the metrics endpoint (MetricsHttp.h) renders them in the Prometheus text exposition format on
// the same thread. The formatting is a pure function of its input, so it is tested on its own.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linkwell::server {

// Why a login (or a connection before its login) was refused; the label "reason" of
// linkwell_logins_refused_total.
enum class TLoginRefusal : uint8_t {
    WrongAnswer,     // a known login name, a wrong answer to the challenge
    UnknownLogin,    // no such login name
    BadLoginName,    // a login name the server does not take (too long, control characters)
    UserName,        // the user name was refused (in use, malformed)
    Throttled,       // failed logins from that address or for that name came too fast
    Count
};
inline constexpr std::array<const char*, static_cast<std::size_t>(TLoginRefusal::Count)> LoginRefusalLabels = {
    "wrong_answer", "unknown_login", "bad_login_name", "user_name", "throttled"};

// Why a connection was closed before it could log in; linkwell_connections_refused_total.
enum class TConnectionRefusal : uint8_t { PerAddress, LoginsInProgress, FailedLogins, Handshakes, Count };
inline constexpr std::array<const char*, static_cast<std::size_t>(TConnectionRefusal::Count)> ConnectionRefusalLabels = {
    "connections_per_address", "logins_in_progress", "failed_logins", "tls_handshakes"};

// Why an upload was refused; linkwell_transfers_refused_total.
enum class TTransferRefusal : uint8_t { ReservedType, BadSize, TooLarge, TooManyUploads, HeldCap, NamesTooLong, Spool, Count };
inline constexpr std::array<const char*, static_cast<std::size_t>(TTransferRefusal::Count)> TransferRefusalLabels = {
    "reserved_type", "bad_size", "too_large", "too_many_uploads", "held_bytes_cap", "names_too_long", "spool_file"};

// How a transfer to a recipient ended early; linkwell_transfers_cancelled_total.
enum class TTransferCancel : uint8_t { ByClient, TimedOut, SpoolUnreadable, Count };
inline constexpr std::array<const char*, static_cast<std::size_t>(TTransferCancel::Count)> TransferCancelLabels = {
    "client", "timeout", "spool_unreadable"};

using TCounter = std::atomic<uint64_t>;

inline void Bump(TCounter& Counter, uint64_t By = 1) {
    Counter.fetch_add(By, std::memory_order_relaxed);
}
inline void SetGauge(TCounter& Gauge, uint64_t Value) {
    Gauge.store(Value, std::memory_order_relaxed);
}
inline uint64_t Read(const TCounter& Counter) {
    return Counter.load(std::memory_order_relaxed);
}

struct TServerMetrics {
    // Counters (only ever grow).
    TCounter ConnectionsAccepted{0};
    TCounter LoginVerdictsDelayed{0};
    std::array<TCounter, static_cast<std::size_t>(TConnectionRefusal::Count)> ConnectionsRefused{};
    TCounter LoginsAccepted{0};
    std::array<TCounter, static_cast<std::size_t>(TLoginRefusal::Count)> LoginsRefused{};
    TCounter ChatLinesIn{0};
    TCounter ChatLinesRelayed{0}; // one per recipient on this node
    TCounter Commands{0};
    TCounter BytesIn{0};
    TCounter BytesOut{0};
    TCounter UploadsCompleted{0};
    TCounter TransfersOffered{0};   // offers sent to recipients
    TCounter TransfersCompleted{0}; // payloads sent whole to a recipient
    std::array<TCounter, static_cast<std::size_t>(TTransferCancel::Count)> TransfersCancelled{};
    std::array<TCounter, static_cast<std::size_t>(TTransferRefusal::Count)> TransfersRefused{};
    TCounter ClientListsSent{0};
    TCounter ClientListBytes{0};
    TCounter SlowClientsDropped{0};
    TCounter KeepAliveTimeouts{0};
    TCounter Reloads{0};
    TCounter ReloadFailures{0};
    // Gauges (set by the loop to what it sees now).
    TCounter ConnectionsOpen{0};
    TCounter LoggedIn{0};
    TCounter HandshakesInProgress{0};
    TCounter HeldMemoryBytes{0};
    TCounter HeldSpooledBytes{0};
    TCounter RedisConfigured{0};
    TCounter RedisLinked{0};
    TCounter NodesSeen{0};
};

// One line of a family: its labels (name, value) and its value.
struct TMetricSample {
    std::vector<std::pair<std::string, std::string>> Labels;
    double Value = 0;
};

struct TMetricFamily {
    std::string Name;
    std::string Help;
    bool Counter = true; // else a gauge
    std::vector<TMetricSample> Samples;
};

// A label value as the text format wants it: invalid UTF-8 replaced (U+FFFD), backslash, double
// quote and line feed escaped.
std::string EscapeLabelValue(std::string_view Value);
// HELP text: backslash and line feed escaped (a double quote stays).
std::string EscapeHelp(std::string_view Text);
// The families in the text exposition format (version 0.0.4): "# HELP", "# TYPE", then one line
// per sample; integral values without a fraction. Each line ends in a line feed.
std::string FormatExposition(const std::vector<TMetricFamily>& Families);
// Every metric of the server, each sample labelled node="Node".
std::vector<TMetricFamily> MetricFamilies(const TServerMetrics& Metrics, const std::string& Node);

} // namespace linkwell::server
