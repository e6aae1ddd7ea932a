#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/Accounts.h"
#include "server/Metrics.h"
#include "server/Throttle.h"

// The Linkwell reference server: one thread runs an event loop (poll) over non-blocking sockets,
// plain or TLS. Each connection logs in with a challenge answered by an MD5 or SHA-512 digest of
// challenge and password, then exchanges chat lines, commands and transfers with the others.
// The server pushes the list of the other clients to every client after each login and each
// disconnect, relays chat and completed uploads, answers a few commands and probes every client
// with a keep-alive.
//
// Hostile peers: lines are limited to MaxLineLength bytes (longer ones are skipped), transfer
// sizes to MaxTransferBytes, the payload bytes held to MaxHeldBytesPerLogin and MaxHeldBytes
// (large payloads wait in temporary files rather than memory), each connection's queued output
// to MaxQueuedOutput (a client that stops reading is dropped, never waited for), a connection
// that does not log in within LoginTimeout is dropped, and so is a client that has not answered a
// keep-alive probe by the next one.
//
// Threads: Open, Port and Run belong to one thread (Run blocks until Stop). Stop, the counters
// and the destructor's wait are safe from any thread; Stop is also safe in a signal handler.
//
// With NotifyServiceManager, under a service manager (NOTIFY_SOCKET set, ServiceNotify.h) the loop
// tells it READY=1 once it listens and, with Redis, is linked; RELOADING=1 and READY=1 around each
// reload; STOPPING=1.

namespace linkwell::server {

// The longest line accepted from a client, in bytes before its LF (a CR before it counts).
inline constexpr std::size_t MaxLineLength = 16384;
// The largest data block the server sends.
inline constexpr std::size_t BlockSize = 32768;
// The data type of the client-list document.
inline constexpr int32_t ClientListDataType = 1000;
// Offers one client may leave unanswered at once; later uploads are not offered to it until it
// answers or the offers expire, so a client that never answers holds a bounded number of them.
inline constexpr std::size_t MaxUnansweredOffers = 64;
// The file name under which the client-list document is sent.
inline constexpr const char* ClientListFileName = "clients.txt";

struct TServerOptions {
    // A numeric IPv4 or IPv6 address.
    std::string ListenAddress = "127.0.0.1";
    // 0 picks a free port; Port() tells which after Open().
    uint16_t Port = 2013;
    // PEM certificate chain and private key; both empty for plain TCP.
    std::string TLSCertFile;
    std::string TLSKeyFile;
    // PEM file of the CAs whose client certificates are accepted; when set, every client must
    // present a certificate that verifies against them, or its handshake fails. Empty: none asked.
    std::string TLSClientCAFile;
    // The largest payload accepted in one transfer (and the largest data block).
    int64_t MaxTransferBytes = 64 * 1024 * 1024;
    // The period of the keep-alive probe; a client that has not answered a probe by the next one
    // is dropped.
    std::chrono::milliseconds PingInterval{30000};
    // How long an offer may wait for an answer, an upload for its next block, and an accepted
    // transfer for its recipient to take a block (measured on the monotonic clock).
    std::chrono::milliseconds TransferTimeout{300000};
    // How long the server keeps what a break cut, for a client that resumes transfers: the part
    // of an upload received so far (still counted in the held bytes), the record that an upload
    // arrived whole, and a relayed payload a recipient was receiving. 0: the server does not
    // resume transfers (it answers the resume hello with an error, as a server without it would).
    std::chrono::milliseconds ResumeGrace{120000};
    // How long a recipient may hold an accepted transfer with a pace request of rate 0 (a pause)
    // before it is cancelled like a stalled one: the payload stays counted against its sender's
    // held bytes meanwhile.
    std::chrono::milliseconds MaxPause{600000};
    // How long a connection may take to log in.
    std::chrono::milliseconds LoginTimeout{60000};
    // How long its TLS handshake may take (within LoginTimeout): a handshake left hanging would
    // otherwise hold one of the places of Throttle.MaxHandshakesInProgress for all of it.
    std::chrono::milliseconds HandshakeTimeout{10000};
    // Smallest spacing between two client-list documents to one client. Each document is a full
    // snapshot, so while many clients join or leave, refreshing all of them costs the square of
    // their number: the spacing therefore grows until the documents of all clients together
    // take at most ClientListBytesPerSecond (with 1,000 clients, whose documents are about
    // 100 KB each, a document about every 0.75 s per client). A client never has more than one
    // document on its way, and a document's blocks are only queued while the client reads what
    // was queued before, so a client that reads slowly is sent fewer, never a backlog.
    std::chrono::milliseconds ClientListInterval{250};
    std::size_t ClientListBytesPerSecond = 128 * 1024 * 1024;
    // Output queued for one connection beyond this many bytes drops that connection.
    std::size_t MaxQueuedOutput = 8 * 1024 * 1024;
    // Uploads one client may have open at once; further offers are cancelled.
    std::size_t MaxUploadsPerClient = 8;
    // Payload bytes the server may hold for the uploads of one login name (all its connections
    // together) and for all uploads, counted at their announced size plus the bytes of their file
    // name and arguments from the moment an upload
    // is accepted (an offer) or starts (an unannounced upload) until its payload is dropped: when
    // it is cancelled or expires, or its last recipient has received, refused or missed it. An
    // upload beyond either cap is refused with a cancel.
    int64_t MaxHeldBytesPerLogin = int64_t{256} * 1024 * 1024;
    int64_t MaxHeldBytes = int64_t{1024} * 1024 * 1024;
    // Payloads larger than this many bytes are kept in a private temporary file (mode 0600, a
    // name the server makes, unlinked as soon as it is created) instead of memory, and sent on
    // from there.
    int64_t SpoolThreshold = 1024 * 1024;
    // The directory of those files; empty: $TMPDIR, else /tmp.
    std::string SpoolDirectory;
    // Offers an upload to the other clients of this node only once it has arrived whole, instead
    // of when it starts (then each recipient gets its blocks as they arrive).
    bool RelayWhole = false;
    // Redis shared with other nodes, "HOST:PORT" with a numeric host; empty: the server runs
    // alone. The nodes of one Redis share presence, user names and chat (see the README).
    std::string RedisAddress;
    // Sent with AUTH on every Redis connection when not empty.
    std::string RedisPassword;
    // Failed-login delays and refusals, and the bounds per address (Throttle.h).
    TThrottleOptions Throttle;
    // "HOST:PORT" (numeric host, IPv6 in brackets; port 0 picks a free one) of the HTTP endpoint
    // for /metrics, /healthz and /readyz; empty: none.
    std::string MetricsListen;
    // The path of the control socket (ControlSocket.h) on which "linkwell-server --reload" asks
    // for a reload; empty: none. Open() sets the process's umask to 0177 while it binds it (a
    // file another thread creates at that moment gets that mode too).
    std::string ControlSocket;
    // The value of the label "node" on every metric; empty: the host name.
    std::string NodeName;
    // The first line sent on every connection.
    std::string Greeting = "Linkwell reference server ready";
    // The accounts file Reload() reads again (the caller loads it the first time); empty: none.
    std::string AccountsFile;
    // Tells the service manager named by NOTIFY_SOCKET of readiness, reloads and the stop
    // (ServiceNotify.h). The program sets it; a server embedded in another process (tests,
    // benchmarks) leaves it off, so that it never speaks for its host to the host's manager.
    bool NotifyServiceManager = false;
    // Silences the log.
    bool Quiet = false;
    // Standard error gets one JSON object a line ({"time", "message"}) instead of plain text.
    bool LogJson = false;
    // Receives each log line (no line break) on the server's thread; empty: standard error with a
    // time stamp.
    std::function<void(const std::string&)> OnLog;
};

class TLinkwellServer {
public:
    TLinkwellServer(TServerOptions Options, TAccounts Accounts);
    // Closes the listener. Run() must have returned (call Stop() and wait for the thread first).
    ~TLinkwellServer();
    TLinkwellServer(const TLinkwellServer&) = delete;
    TLinkwellServer& operator=(const TLinkwellServer&) = delete;

    // Loads the TLS certificate and key (when given), binds and listens. Raises ESocketError
    // naming the address, port or file at fault. Ignores SIGPIPE for the whole process (a TLS
    // write to a vanished peer would otherwise end it).
    void Open();
    // The bound address and port (after Open).
    const std::string& ListenAddress() const;
    uint16_t Port() const;

    // Runs the event loop on the calling thread until Stop() is called; then closes every
    // connection and the listener. Opens first if Open() was not called.
    void Run();
    // Asks the loop to end. Async-signal-safe; a call before Run() makes Run() return at once.
    void Stop() noexcept;
    // Asks the loop to read the accounts file (Options.AccountsFile) and the TLS certificate and
    // key again. Async-signal-safe. Connected clients stay; a part that fails keeps its old
    // settings and the log says why.
    void Reload() noexcept;

    // Open connections (in any state) and logged-in clients, as last seen by the loop.
    std::size_t ConnectionCount() const { return FConnectionCount.load(); }
    std::size_t LoggedInCount() const { return FLoggedInCount.load(); }
    // Client-list documents on their way (started or waiting for room), and the bytes of the
    // lists they hold, as last seen by the loop.
    std::size_t ClientListsInFlight() const { return FClientListsInFlight.load(); }
    std::size_t ClientListBytesHeld() const { return FClientListBytesHeld.load(); }
    // The counters and gauges the metrics endpoint serves (readable from any thread).
    const TServerMetrics& Metrics() const;
    // The metrics endpoint's bound port (after Open), 0 when there is none.
    uint16_t MetricsPort() const;
    // TLS handshakes in progress, as last seen by the loop.
    std::size_t HandshakesInProgress() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    int FWakeRead = -1;
    int FWakeWrite = -1;
    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FReloadRequested{false};
    std::atomic<bool> FRunning{false};
    std::atomic<std::size_t> FConnectionCount{0};
    std::atomic<std::size_t> FLoggedInCount{0};
    std::atomic<std::size_t> FClientListsInFlight{0};
    std::atomic<std::size_t> FClientListBytesHeld{0};
};

// Raises the soft limit of open files to the hard limit; returns the new soft limit.
std::size_t RaiseOpenFileLimit();

} // namespace linkwell::server
