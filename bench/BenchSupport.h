#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <sched.h>
#include <time.h>

#include "linkwell/component/Linkwell.h"
#include "linkwell/core/ThreadMessageQueue.h"

// Shared pieces of the benchmark program: the clock and statistics, the payload pattern and its
// checksum, a lean blocking socket link (plain or TLS) used by the in-process peers and by the
// raw reference loops, the peer's side of the login, and a wrapper around the client component
// that waits for results on a wake-up instead of polling on a timer.
//
// Everything here runs on loopback only and bounds every wait (IoTimeoutMs), so that a broken
// run fails with a message instead of hanging.

namespace linkwell::bench {

// ---- clock and statistics --------------------------------------------------------------------

using TNanos = int64_t;
// Monotonic nanoseconds.
TNanos NowNs();
// Sleeps until NowNs() reaches At (at once when it has).
void SleepUntil(TNanos At);
double Seconds(TNanos Span);

double Median(std::vector<double> Values);
// P in [0, 100], nearest rank.
double Percentile(std::vector<double> Values, double P);

// The longest any single socket wait may take before the run is declared broken.
inline constexpr int IoTimeoutMs = 60000;

// ---- payload ---------------------------------------------------------------------------------

// Pseudo-random bytes that depend only on their offset in the payload (and the seed), so that a
// sender can generate any block on the fly and the receiver's checksum can be compared with the
// one computed where the payload was made. Offset must be a multiple of 8.
void FillPattern(uint8_t* Buffer, int64_t Offset, std::size_t Size, uint64_t Seed);

// A streaming, order-sensitive 64-bit checksum: four independent lanes over 8-byte words, so it
// runs near memory speed. Feeding the same bytes in any split gives the same value.
class TChecksum {
public:
    void Update(const void* Data, std::size_t Size);
    uint64_t Value() const;
    int64_t Bytes() const { return FTotal; }
    void Reset() { *this = TChecksum(); }

private:
    void Block(const uint8_t* Bytes);

    uint64_t FLane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    uint8_t FTail[32] = {};
    std::size_t FTailSize = 0;
    int64_t FTotal = 0;
};

// The checksum of the pattern bytes [0, Size).
uint64_t PatternChecksum(int64_t Size, uint64_t Seed);

// ---- TLS -------------------------------------------------------------------------------------

struct TContextDeleter {
    void operator()(SSL_CTX* Context) const { SSL_CTX_free(Context); }
};
using TSSLContext = std::unique_ptr<SSL_CTX, TContextDeleter>;

// TLS 1.3 only. The server serves the per-run test certificate (names 127.0.0.1); the client
// trusts the per-run test CA and checks the host name, like the library does.
TSSLContext MakeServerContext();
TSSLContext MakeClientContext();
// The per-run test CA file, for the library's SSLCAFile.
std::string TestCAFile();

// ---- links -----------------------------------------------------------------------------------

// One connected TCP socket, optionally inside TLS, with blocking reads and writes bounded by
// IoTimeoutMs, and a receive buffer for line reads. Used by one thread at a time.
class TLink {
public:
    TLink(int Fd, SSL* Ssl);
    ~TLink();
    TLink(const TLink&) = delete;
    TLink& operator=(const TLink&) = delete;

    // Up to Size bytes, at least 1; 0 when the peer closed.
    std::size_t ReadSome(void* Buffer, std::size_t Size);
    void WriteAll(const void* Buffer, std::size_t Size);
    // Lines and a block's bytes: one writev on plain sockets, two TLS writes (one record for the
    // lines) on TLS, neither copying the bytes first.
    void WriteParts(std::string_view Head, const void* Data, std::size_t Size);
    void WriteLine(std::string_view Text); // Text + CR LF

    // The next line without its LF and one CR before it. Raises on a close or time-out.
    std::string ReadLine();
    // The same without a copy: the view holds until the link is read again.
    std::string_view ReadLineView();
    // Hands exactly Count raw bytes to Sink(const uint8_t*, size_t) (buffered bytes first), reading
    // into the link's own buffer; nothing is copied. Raises when the peer closes first.
    template <class TSink> void ReadRaw(int64_t Count, TSink&& Sink) {
        while (Count > 0) {
            if (FHead == FTail) {
                FHead = FTail = 0;
                if (!Fill())
                    ThrowClosed(Count);
            }
            const std::size_t Piece = static_cast<std::size_t>(std::min<int64_t>(Count, FTail - FHead));
            Sink(FBuffer.data() + FHead, Piece);
            FHead += Piece;
            Count -= static_cast<int64_t>(Piece);
        }
    }
    // Bytes received but not read yet.
    std::size_t Buffered() const { return FTail - FHead; }

    int Fd() const { return FFd; }
    SSL* Ssl() const { return FSsl; }
    // Ends the sending direction (TLS: close_notify first).
    void ShutdownWrite();

private:
    bool Fill();
    [[noreturn]] void ThrowClosed(int64_t Missing) const;

    int FFd;
    SSL* FSsl;
    std::vector<uint8_t> FBuffer;
    std::size_t FHead = 0;
    std::size_t FTail = 0;
};

// A listening socket on 127.0.0.1 at an ephemeral port.
class TListener {
public:
    // With a server context, every accepted connection runs the TLS handshake.
    explicit TListener(SSL_CTX* Server = nullptr);
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    uint16_t Port() const { return FPort; }
    std::unique_ptr<TLink> Accept(int TimeoutMs = IoTimeoutMs);

private:
    int FFd = -1;
    uint16_t FPort = 0;
    SSL_CTX* FServer;
};

// Connects to 127.0.0.1:Port (TLS with a client context).
std::unique_ptr<TLink> ConnectLink(uint16_t Port, SSL_CTX* Client = nullptr);

// ---- peers ---------------------------------------------------------------------------------

// A queue between two threads with a bounded wait.
template <class T> class TChannel {
public:
    void Push(T Value) {
        {
            std::lock_guard Guard(FLock);
            FItems.push_back(std::move(Value));
        }
        FChanged.notify_all();
    }
    // nullopt on time-out.
    std::optional<T> Pop(int TimeoutMs = IoTimeoutMs) {
        std::unique_lock Guard(FLock);
        if (!FChanged.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [this] { return !FItems.empty(); }))
            return std::nullopt;
        T Value = std::move(FItems.front());
        FItems.pop_front();
        return Value;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<T> FItems;
};

// What a peer reports for one transfer (or one failure).
struct TPeerResult {
    std::string Error; // empty when all went well
    TNanos Start = 0;  // the peer's first byte written or read
    TNanos End = 0;    // the peer's last byte written or read
    int64_t Bytes = 0;
    uint64_t Sum = 0;
};

// An in-process peer: listens on 127.0.0.1 (optionally TLS), accepts one connection on its own
// thread and runs a script on it. The script reports through Results and takes orders from
// Orders. Destroying the peer shuts its socket down (ending any blocked read) and joins the
// thread; a script that fails reports its error through Results.
class TPeer {
public:
    explicit TPeer(SSL_CTX* Server = nullptr);
    ~TPeer();
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    uint16_t Port() const { return FListener.Port(); }
    void Start(std::function<void(TLink&)> Script);
    // The next result; raises with the peer's error text, or on time-out.
    TPeerResult Next(int TimeoutMs = IoTimeoutMs);
    // The accepted connection (null before). Another thread may use it while the script waits
    // for an order, never while the script itself uses it.
    TLink* Link();

    TChannel<TPeerResult> Results;
    TChannel<int64_t> Orders;

private:
    TListener FListener;
    std::mutex FLock;
    std::unique_ptr<TLink> FLink; // under FLock; used by the peer thread
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};

// ---- the peer's side of the login ------------------------------------------------------------

inline constexpr const char* BenchLoginName = "bench";
inline constexpr const char* BenchUserName = "bench-user";
// A per-run password (made at start); never a built-in one.
const std::string& BenchPassword();

// Runs the server's half of the login on Link: greeting, login name prompt, challenge, verdict
// (the MD5 answer is checked), user name prompt and confirmation.
void ServeLogin(TLink& Link);

// ---- the client component, waited on ---------------------------------------------------------

// A folder of its own under the system's temporary folder for one part of a run (Name and the
// process ID), made at once and removed with everything in it when the object goes.
class TScratchFolder {
public:
    explicit TScratchFolder(const std::string& Name);
    ~TScratchFolder();
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    // The path of File inside the folder.
    std::string File(const std::string& File) const { return FPath + "/" + File; }

private:
    std::string FPath;
};

// Places the calling thread, and the threads it makes from then on, on one of two CPUs, and puts
// its own placement back when it goes. Where threads run decides the figures on a virtual machine
// (a wake-up landing on an idle CPU costs tens of microseconds; two busy threads sharing a CPU
// halve each other), and left to the scheduler it is chance; so the bench places the threads of
// each measurement explicitly, the reference and the library alike.
class TPlacement {
public:
    TPlacement();
    ~TPlacement();
    TPlacement(const TPlacement&) = delete;
    TPlacement& operator=(const TPlacement&) = delete;

    // False when fewer than two CPUs are allowed: nothing is then placed.
    bool TwoCpus() const { return FCpus.size() == 2; }
    // Moves the calling thread to the first (0) or second (1) CPU.
    void MoveTo(std::size_t Which);
    // The CPU number of the first (0) or second (1) CPU, as text ("-" when not placed).
    std::string Cpu(std::size_t Which) const;

private:
    cpu_set_t FOriginal{};
    std::vector<int> FCpus;
};

// A TLinkwellClient connected to a peer on loopback. The incoming queue carries a waker that
// stamps the time of every post and signals an eventfd, so waits end the moment a result is
// posted (no timer-driven polling), and the time a message entered the queue is known.
// Owned and used by the benchmark's main thread.
class TBenchClient {
public:
    struct TOptions {
        bool TLS = false;
        bool LoggingOn = false;
        bool AutoSendBuffer = false; // the component's setting of the same name
    };
    TBenchClient(uint16_t Port, TOptions Options);
    ~TBenchClient();
    TBenchClient(const TBenchClient&) = delete;
    TBenchClient& operator=(const TBenchClient&) = delete;

    TLinkwellClient& Client() { return *FClient; }
    // Connect and wait for TMessageConnected(true); raises when it does not come in time.
    void Connect(int TimeoutMs = IoTimeoutMs);
    void Add(std::unique_ptr<TObject> Action) { FClient->ActionMessageQueue->Add(std::move(Action)); }

    // The first result of class T (satisfying Match) that arrives within TimeoutMs; results of
    // other kinds that arrive meanwhile are dropped. Raises on time-out.
    template <class T, class TMatch> std::unique_ptr<T> Wait(TMatch Match, int TimeoutMs = IoTimeoutMs) {
        const TNanos Deadline = NowNs() + static_cast<TNanos>(TimeoutMs) * 1000000;
        for (;;) {
            Poll();
            while (!FInbox.empty()) {
                std::unique_ptr<TTCPServerMessage> Message = std::move(FInbox.front());
                FInbox.pop_front();
                if (auto* Found = dynamic_cast<T*>(Message.get()); Found && Match(*Found)) {
                    Message.release();
                    return std::unique_ptr<T>(Found);
                }
            }
            WaitArrival(Deadline);
        }
    }
    template <class T> std::unique_ptr<T> Wait(int TimeoutMs = IoTimeoutMs) {
        return Wait<T>([](T&) { return true; }, TimeoutMs);
    }
    // Drops every result waiting.
    void Drain();
    // Leaves the wake-up to the component's own WakeFd (for the rows that measure it) and returns
    // that descriptor; Wait, Drain and LastPostNs are not used afterwards.
    int HandOverWakeUp();
    // When the most recent result entered the incoming queue.
    TNanos LastPostNs() const { return FWaker.Stamp.load(std::memory_order_acquire); }
    // The connection thread's CPU-time clock (taken on that thread at login).
    clockid_t ThreadClock() const { return FThreadClock.load(); }

private:
    class TArrivalWaker : public TThreadMessageQueue::TWaker {
    public:
        TArrivalWaker();
        ~TArrivalWaker() override;
        void Wake() noexcept override;
        int Fd = -1;
        std::atomic<TNanos> Stamp{0};
    };
    void Poll();
    void WaitArrival(TNanos Deadline);

    TArrivalWaker FWaker;
    std::unique_ptr<TLinkwellClient> FClient;
    std::deque<std::unique_ptr<TTCPServerMessage>> FInbox;
    std::atomic<clockid_t> FThreadClock{CLOCK_THREAD_CPUTIME_ID};
};

// ---- process figures -------------------------------------------------------------------------

// Voluntary plus involuntary context switches of the whole process so far, and its CPU time in
// nanoseconds (user + system); for the verbose diagnostics.
int64_t ContextSwitches();
TNanos ProcessCpuNs();

// One thread's figures from /proc: its name, the time it ran and waited to run (schedstat), and
// its voluntary and involuntary context switches so far.
struct TThreadFigures {
    std::string Name;
    TNanos Ran = 0;
    TNanos Waited = 0;
    int64_t Voluntary = 0;
    int64_t Involuntary = 0;
};
// Every thread of the process, by thread id.
std::map<int, TThreadFigures> ThreadFigures();
// Prints, for every thread that ran at least a millisecond between Before and After, what it did
// in that span (for the verbose diagnostics: which end of a transfer spends the time).
void PrintThreadFigures(const std::map<int, TThreadFigures>& Before, const std::map<int, TThreadFigures>& After);

// Resident set size now and its peak (VmRSS, VmHWM), in bytes.
int64_t ResidentBytes();
int64_t PeakResidentBytes();
// Resets the peak to the current resident size (/proc/self/clear_refs); false when the kernel
// does not allow it.
bool ResetPeakResident();

// Writes what a non-blocking socket takes of Out from Head on, for the clients of a swarm on one
// epoll set: what is left stays for the next call, and the socket is watched for writing (its
// epoll data is Index) exactly while something is left. Empty, or the send's error text.
std::string FlushSwarmOutput(int Epoll, uint32_t Index, int Fd, std::string& Out, std::size_t& Head,
                             bool& WantWrite);

} // namespace linkwell::bench
