// The peer rows: the same work through linkwell-server and through the brokers a developer would
// otherwise pick (NATS, MQTT, Redis pub/sub), each with its own C client library at its default
// settings, in one run on loopback. Every server runs as a process of its own, started here on a
// free loopback port with a minimal configuration (no persistence, no authentication but ours,
// which always logs in) and killed when its measurement ends, on every way out: the destructor
// kills it, and the kernel kills it when the benchmark itself dies (PR_SET_PDEATHSIG).
//
// Each measurement starts a fresh server, so that one row's leftovers never weigh on the next,
// and the systems take turns row by row, so that the drift of a shared machine spreads over all.
//
// The clients: ours is a TLinkwellClient owned by an application thread of its own that waits in
// poll() on the component's WakeFd and runs CheckIncomingMessages, as the guide recommends; a
// chat line stands for a published message (the server relays it to every other client). The
// peers' are libnats (natsConnection_Publish, asynchronous subscriptions), libmosquitto (QoS 0,
// mosquitto_loop_start) and hiredis (PUBLISH pipelined on one connection, SUBSCRIBE on another
// read by a thread of the client's own, since a subscribed Redis connection cannot publish).

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "BenchSupport.h"
#include "Rows.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "support/FreePort.h"
#include "support/TestCerts.h"

#ifdef LINKWELL_BENCH_HAVE_NATS
#include <nats/nats.h>
#endif
#ifdef LINKWELL_BENCH_HAVE_MOSQUITTO
#include <mosquitto.h>
#endif
#ifdef LINKWELL_BENCH_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Set only when the Valgrind header is there to include. The callgrind requests in
// MeasureRoundTrip compile under it, so the benchmark also builds on a machine without Valgrind.
#define LINKWELL_BENCH_CALLGRIND 1
#endif

// The benchmark's own environment. TServerProcess copies it for each server and appends the
// server's extra entries.
extern char** environ;

namespace linkwell::bench {

namespace {

// Every error ends here as an exception. RunPeerRows catches it per system and group of rows, and
// the unwinding destroys the servers and clients that were already built. Being [[noreturn]], it
// may also stand as the last statement of a function that returns a value, as in StartServer.
[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

// ---- server processes --------------------------------------------------------------------------

// Whether Program names an executable file, itself or found on PATH.
bool OnPath(const std::string& Program) {
    // A name with a slash is a path and is tested as it stands, just as exec would treat it. Only
    // a bare name such as "nats-server" is looked up folder by folder.
    if (Program.find('/') != std::string::npos)
        return ::access(Program.c_str(), X_OK) == 0;
    const char* Path = std::getenv("PATH");
    std::stringstream Dirs(Path ? Path : "/usr/bin:/bin");
    // With PATH "/usr/local/bin:/usr/bin" this tests /usr/local/bin/nats-server, then
    // /usr/bin/nats-server, and stops at the first one that may be executed. Empty entries are
    // passed over, so the current folder is never searched by accident.
    for (std::string Dir; std::getline(Dirs, Dir, ':');)
        if (!Dir.empty() && ::access((Dir + "/" + Program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The first line a command prints (standard output and error together), or "" when it cannot run.
std::string FirstLineOf(const std::string& Command) {
    // The command goes through the shell. Standard error is joined in because some programs print
    // their version there, and input comes from /dev/null so that a program that reads it gets end
    // of file instead of waiting on the terminal.
    std::FILE* Pipe = ::popen((Command + " 2>&1 </dev/null").c_str(), "r");
    if (!Pipe)
        return {};
    char Line[512] = {};
    std::string Text;
    // One fgets is enough for a version: it stops at the first line end, or after 511 characters
    // of a longer line. A command that prints nothing leaves Text empty.
    if (std::fgets(Line, sizeof Line, Pipe))
        Text = Line;
    ::pclose(Pipe);
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
        Text.pop_back();
    return Text;
}

// A file that cannot be opened gives an empty string, not an error. CpuNs relies on this: without
// a ')' in the text it reports that the process's figures cannot be read.
std::string ReadFileText(const std::string& Path) {
    std::ifstream In(Path);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

// A server as a process of its own on 127.0.0.1:Port. Its output goes to a log file in the
// scratch folder, shown when it fails to start. Killed (SIGKILL) and reaped when destroyed; made
// to die with the benchmark through PR_SET_PDEATHSIG, which is why it is started from the main
// thread only (the signal follows the thread that forked, not the process).
class TServerProcess {
public:
    // Builds everything the child needs before the fork, forks, and returns only once the port
    // accepts connections, so a caller may connect at once. Argv and ExtraEnv are taken by value
    // because exec wants writable char pointers, which point into these copies until the
    // constructor ends.
    TServerProcess(const std::string& Name, std::vector<std::string> Argv, std::vector<std::string> ExtraEnv,
                   uint16_t Port, const std::string& LogPath)
        : FName(Name), FPort(Port), FLogPath(LogPath) {
        std::vector<char*> Args;
        for (std::string& Arg : Argv)
            Args.push_back(Arg.data());
        // Both arrays given to exec must end with a null pointer, since exec is told no length.
        Args.push_back(nullptr);
        std::vector<std::string> EnvText;
        for (char** Entry = environ; *Entry; ++Entry)
            EnvText.emplace_back(*Entry);
        for (std::string& Extra : ExtraEnv)
            EnvText.push_back(Extra);
        // The pointers are taken only after EnvText has stopped growing. A push_back may move the
        // strings, and a short string keeps its characters inside the object, so pointers taken
        // earlier would be left dangling.
        std::vector<char*> Env;
        for (std::string& Entry : EnvText)
            Env.push_back(Entry.data());
        Env.push_back(nullptr);
        // Taken before the fork, so that the child can compare it with its own parent afterwards.
        const pid_t Parent = ::getpid();
        // Close-on-exec drops this descriptor in the server, while the copies that dup2 puts on
        // standard output and error do not carry the flag and stay open. O_TRUNC makes the text
        // shown after a failed start come from this start alone.
        const int Log = ::open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (Log < 0)
            Fail("cannot write " + LogPath);
        FPid = ::fork();
        if (FPid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Had the benchmark died between fork and prctl, the death signal would never come and
            // the server would outlive it. The child would then have another parent, which this
            // comparison notices, and it leaves before exec.
            if (::getppid() != Parent)
                ::_exit(127);
            const int Null = ::open("/dev/null", O_RDONLY);
            ::dup2(Null, STDIN_FILENO);
            ::dup2(Log, STDOUT_FILENO);
            ::dup2(Log, STDERR_FILENO);
            ::execvpe(Args[0], Args.data(), Env.data());
            ::_exit(127);
        }
        ::close(Log);
        // Tested only after the log is closed, so a failed fork does not leak the descriptor.
        if (FPid < 0)
            Fail("cannot fork for " + Name);
        WaitUntilListening();
    }
    ~TServerProcess() {
        // SIGKILL cannot be caught, so the blocking waitpid that follows ends soon. It also reaps
        // the child, so no zombie is left, and the process is gone before the next measurement
        // starts a server.
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            int Status = 0;
            ::waitpid(FPid, &Status, 0);
        }
    }
    // The object owns the process. A copy would kill and wait for the same pid a second time, when
    // it may already belong to some other process.
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    uint16_t Port() const { return FPort; }
    pid_t Pid() const { return FPid; }

    // User plus system time so far, from /proc/<pid>/stat (clock ticks).
    TNanos CpuNs() const {
        const std::string Stat = ReadFileText("/proc/" + std::to_string(FPid) + "/stat");
        // The second field is the program name in parentheses, which may itself hold spaces and
        // parentheses. Searching for the last ')' finds its end: in "812 (a (b) c) S 1 ..." the
        // fields are counted from the S on.
        const std::size_t Close = Stat.rfind(')');
        if (Close == std::string::npos)
            Fail(FName + ": cannot read its /proc stat");
        // Skips the ')' and the space after it, so the first word read is the state, field 3,
        // which is where the loop's Index starts.
        std::stringstream Fields(Stat.substr(Close + 2));
        std::string Field;
        long long UTime = 0, STime = 0;
        // Fields from the state (3rd) on: utime is the 14th field, stime the 15th.
        for (int Index = 3; Index <= 15 && Fields >> Field; ++Index) {
            if (Index == 14)
                UTime = std::stoll(Field);
            if (Index == 15)
                STime = std::stoll(Field);
        }
        // Ticks become nanoseconds. At 100 ticks per second one tick is 10000000 ns, so 50 user
        // ticks and 25 system ticks give 750 ms. A difference between two calls is therefore no
        // finer than one tick.
        return (UTime + STime) * (1000000000ll / ::sysconf(_SC_CLK_TCK));
    }

    // VmRSS from /proc/<pid>/status.
    int64_t ResidentBytes() const {
        std::ifstream Status("/proc/" + std::to_string(FPid) + "/status");
        // The line reads like "VmRSS:    5120 kB". After the six characters of the label, stoll
        // skips the blanks and stops before the unit, and 5120 * 1024 gives 5242880 bytes. A
        // process without such a line falls through to Fail.
        for (std::string Line; std::getline(Status, Line);)
            if (Line.rfind("VmRSS:", 0) == 0)
                return std::stoll(Line.substr(6)) * 1024;
        Fail(FName + ": cannot read its resident size");
    }

private:
    // Tries a plain TCP connection and closes it at once; nothing is sent. If no socket can be
    // made, connect fails on the descriptor -1 and the answer is simply false, so
    // WaitUntilListening tries again.
    bool Accepts() const {
        const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(FPort);
        const bool Ok = ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
        ::close(Fd);
        return Ok;
    }

    // Tries the port every 10 ms for up to 30 seconds. Between tries it checks whether the server
    // has already ended, so that a bad option or a missing file is reported at once with the
    // server's own words instead of after the whole wait.
    void WaitUntilListening() {
        const TNanos Deadline = NowNs() + 30ll * 1000000000;
        while (!Accepts()) {
            int Status = 0;
            // With WNOHANG the call returns 0 while the server still runs, and its pid once it has
            // ended.
            if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
                // The waitpid above has reaped the child, so the number no longer stands for it.
                // The value -1 says that no process is held and nothing may be killed or waited
                // for.
                FPid = -1;
                Fail(FName + " exited at start: " + ReadFileText(FLogPath).substr(0, 400));
            }
            if (NowNs() > Deadline)
                Fail(FName + " did not listen on port " + std::to_string(FPort));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string FName;
    uint16_t FPort;
    std::string FLogPath;
    pid_t FPid = -1;
};

// The benchmark process's own CPU time (every client thread), microsecond resolution.
TNanos SelfCpuNs() {
    rusage Usage{};
    ::getrusage(RUSAGE_SELF, &Usage);
    // Seconds and microseconds of user and system time are added separately. The cast to TNanos
    // comes before the multiplication, so the nanoseconds are computed in that type and not in
    // that of the rusage fields.
    return (static_cast<TNanos>(Usage.ru_utime.tv_sec) + Usage.ru_stime.tv_sec) * 1000000000 +
           (static_cast<TNanos>(Usage.ru_utime.tv_usec) + Usage.ru_stime.tv_usec) * 1000;
}

// ---- a counter to wait on ----------------------------------------------------------------------

// Counts events from any thread; the main thread waits until the count reaches a value.
class TCounter {
public:
    void Add(int64_t Count = 1) {
        {
            std::lock_guard Guard(FLock);
            FValue += Count;
        }
        // Notified after the lock is released, so that the woken thread does not run straight into
        // a mutex that is still held.
        FChanged.notify_all();
    }
    int64_t Value() {
        std::lock_guard Guard(FLock);
        return FValue;
    }
    // True once the count reaches Want; false when it has not moved for StallMs.
    bool WaitFor(int64_t Want, int StallMs = IoTimeoutMs) {
        // The limit is on standstill, not on the whole wait. With StallMs at 3000 and one event
        // every two seconds, waiting for 100 takes 200 seconds and still returns true; only three
        // seconds without any event return false.
        std::unique_lock Guard(FLock);
        int64_t Seen = FValue;
        for (;;) {
            if (FValue >= Want)
                return true;
            // The predicate compares with the last value seen, so a spurious wake-up does not
            // count as progress. A change that came before the wait began is noticed at once,
            // without waiting for a notification.
            if (!FChanged.wait_for(Guard, std::chrono::milliseconds(StallMs), [&] { return FValue != Seen; }))
                return false;
            Seen = FValue;
        }
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int64_t FValue = 0;
};

// ---- the clients, behind one face ----------------------------------------------------------------

// One client of a publish/subscribe system. Handlers run on a thread of the library (or of the
// client's own); Publish and Flush are called by one thread at a time.
class TPubSubClient {
public:
    using THandler = std::function<void(const uint8_t* Data, std::size_t Size)>;
    // The measurements hold clients as pointers to this base, so deleting one must reach the
    // destructor that stops its threads and closes its connection.
    virtual ~TPubSubClient() = default;
    // Returns once the server holds the subscription. At most one per client.
    virtual void Subscribe(const std::string& Subject, THandler Handler) = 0;
    // The message may stay in the client for a while: the Redis client collects up to 64 before it
    // sends. Whoever waits for an answer must call Flush after the last Publish, or may wait for
    // something that was never sent.
    virtual void Publish(const std::string& Subject, const void* Data, std::size_t Size) = 0;
    // Hands everything published so far to the server (where the library holds it back).
    virtual void Flush() {}
    // Waits until what the server tells every client on its own about the others has settled
    // (our client lists); Others is how many other clients are connected.
    virtual void Settle(int Others) { (void)Others; }
};

// Counts through the whole run and is never reset, so no two clients that take a name here share
// one. MQTT depends on this: a broker drops the existing connection when a second one arrives with
// the same client identifier.
std::atomic<int> GClientNumber{0};
std::string NextClientName(const char* Prefix) {
    return std::string(Prefix) + std::to_string(GClientNumber.fetch_add(1));
}

// ---- ours: TLinkwellClient on an application thread of its own ---------------------------------

// How a client connects: over TLS (verifying the per-run test CA's certificate for 127.0.0.1),
// and for ours, with the opt-in quiet idle mode, and with its chat handler in OnReceive on the
// connection thread instead of on the application's thread (see TOurClient).
struct TClientOptions {
    // Read by the Linkwell, NATS and MQTT clients. The two options after it are read by TOurClient
    // alone.
    bool TLS = false;
    bool QuietIdle = false;
    bool OnConnectionThread = false;
};

// Up to three threads meet here: the one that uses the client, the application thread in Run, and
// with OnConnectionThread the component's connection thread. FLock guards FConnected, FError and
// both handlers. The handlers run while it is held, so a handler must not call Subscribe, OnBinary
// or Error of its own client, which lock it again; Publish takes no lock and may be called.
class TOurClient : public TPubSubClient {
public:
    // Starts the application thread and blocks until Handle reports a connection or SetError
    // leaves a text. A client that was built is therefore logged in and ready to publish.
    explicit TOurClient(uint16_t Port, TClientOptions Options = {}) : FUser(NextClientName("pb")), FOptions(Options) {
        // Run sleeps in poll with no time limit, and a flag alone would not wake it. A descriptor
        // can be waited on together with the component's WakeFd.
        FStopFd = ::eventfd(0, EFD_CLOEXEC);
        if (FStopFd < 0)
            Fail("eventfd failed");
        FThread = std::thread([this, Port] { Run(Port); });
        std::unique_lock Guard(FLock);
        if (!FChanged.wait_for(Guard, std::chrono::milliseconds(IoTimeoutMs), [this] { return FConnected || !FError.empty(); }) ||
            !FError.empty()) {
            const std::string Error = FError.empty() ? "no login within the deadline" : FError;
            // Stop joins the application thread, and that thread may itself be waiting for FLock
            // in SetError or Handle. Joining with the lock held would deadlock, so the text is
            // copied first and the lock let go.
            Guard.unlock();
            // A constructor that throws gets no destructor call, and destroying a std::thread that
            // is still joinable ends the program. The thread has to be stopped here.
            Stop();
            Fail("linkwell client: " + Error);
        }
    }
    ~TOurClient() override { Stop(); }

    // A chat line reaches every other client: the subject is not used.
    void Subscribe(const std::string&, THandler Handler) override {
        // There is nothing to ask of the server, because chat lines come to every client anyway.
        // Lines that arrive before a handler is set are dropped in Handle, which is why the
        // measurements subscribe before they send.
        std::lock_guard Guard(FLock);
        FOnChat = std::move(Handler);
    }
    // From a chat handler running in OnReceive, the line is written there and then on the
    // connection that read the question (the hook's TTCPClient, formatted by the library's
    // protocol::FormatChat); from any other thread it goes through the action queue.
    void Publish(const std::string&, const void* Data, std::size_t Size) override {
        // GHookConnection is set only on a connection thread while it runs a chat handler. The
        // owner is compared too, because a handler of one client may publish through another, and
        // that line must not go out on the wrong connection.
        if (GHookConnection && GHookOwner == this) {
            GHookConnection->WriteLn(protocol::FormatChat(std::string_view(static_cast<const char*>(Data), Size)));
            return;
        }
        // The queue takes over the message, so the text is copied out of the caller's buffer,
        // which may be gone as soon as Publish returns.
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text.assign(static_cast<const char*>(Data), Size);
        FClient->ActionMessageQueue->Add(std::move(Chat));
    }
    void Settle(int Others) override {
        // FListed is refreshed by Run after each batch of messages. The wait looks every 5 ms and
        // gives up quietly after 10 seconds, so a list that never matches delays a measurement but
        // does not fail it. With Others at 0, a client that is alone returns at once.
        const TNanos Deadline = NowNs() + 10ll * 1000000000;
        while (FListed.load() != Others && NowNs() < Deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Uploads Payload (offered, then sent once the server accepts it).
    void Upload(std::unique_ptr<TMessageBinaryMemory> Payload) { FClient->ActionMessageQueue->Add(std::move(Payload)); }
    // Accepts every offer into memory and hands each finished download to Handler.
    void OnBinary(std::function<void(TMessageBinary&)> Handler) {
        std::lock_guard Guard(FLock);
        FOnBinary = std::move(Handler);
    }
    std::string Error() {
        std::lock_guard Guard(FLock);
        return FError;
    }

private:
    void Stop() {
        // Makes a second call harmless: after the first join the thread is no longer joinable, and
        // the descriptor is not closed twice.
        if (!FThread.joinable())
            return;
        // An eventfd takes exactly eight bytes, added to its counter. Run never reads the counter
        // back, so the descriptor stays readable and the stop cannot be missed, even when it is
        // written before Run reaches poll.
        const uint64_t One = 1;
        if (::write(FStopFd, &One, sizeof One) != sizeof One)
            std::perror("eventfd write");
        // The join comes before the close, because Run polls this descriptor until its very last
        // turn.
        FThread.join();
        ::close(FStopFd);
    }

    void SetError(const std::string& Text) {
        {
            std::lock_guard Guard(FLock);
            // The first error is kept, since what follows is often only its result: after a
            // refused login the connection closes, and the caller should read the refusal.
            if (FError.empty())
                FError = Text;
        }
        FChanged.notify_all();
    }

    // Runs on the application thread, from within CheckIncomingMessages. It owns the message,
    // which is destroyed on return unless a branch passes it on, so handlers must copy what they
    // want to keep.
    void Handle(std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Chat = dynamic_cast<TMessageChat*>(Message.get())) {
            // Called under the lock, not copied: a copy per line would cost an allocation.
            std::lock_guard Guard(FLock);
            if (FOnChat)
                FOnChat(reinterpret_cast<const uint8_t*>(Chat->Text.data()), Chat->Text.size());
        } else if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
            // The answer to an offer is the same object, with Accept set, put back on the action
            // queue. Ownership leaves Message through release and is taken up by the new pointer
            // to TObject, so the object is not deleted twice.
            Offer->Accept = true;
            Message.release();
            FClient->ActionMessageQueue->Add(std::unique_ptr<TObject>(Offer));
        } else if (auto* Binary = dynamic_cast<TMessageBinary*>(Message.get())) {
            std::lock_guard Guard(FLock);
            if (FOnBinary)
                FOnBinary(*Binary);
        } else if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(Message.get())) {
            SetError("transfer failed: " + Failed->Reason);
        } else if (auto* Connected = dynamic_cast<TMessageConnected*>(Message.get())) {
            // A positive report releases the constructor that waits in wait_for. A negative one
            // becomes an error text, which releases a waiting constructor as well and can later be
            // read through Error.
            if (Connected->Connected) {
                {
                    std::lock_guard Guard(FLock);
                    FConnected = true;
                }
                FChanged.notify_all();
            } else {
                SetError("the connection closed");
            }
        } else if (dynamic_cast<TMessageLogIn*>(Message.get())) {
            SetError("login refused");
        }
    }

    // OnReceive, on the connection thread: a chat line ("<id> 111 <text>") goes to the chat
    // handler there and then and is taken over; every other line takes the library's own way.
    bool HandleOnConnectionThread(TTCPClient* Connection, const std::string& Line) {
        // For "7 111 ping 3" the second item is the chat code, so the line is handled here and
        // true goes back through Handled. With false the library treats the line as usual, which
        // keeps logins, client lists and transfers working.
        const std::vector<std::string> Items = protocol::SplitItems(Line);
        if (Items.size() < 2 || !protocol::SameText(Items[1], protocol::CodeChat))
            return false;
        const std::string Text = protocol::CutChatText(Line);
        // Marks this thread as being inside the hook for as long as the handler runs. The marks
        // are cleared in a destructor, so they go even when the handler throws; otherwise a later
        // Publish on this thread would write to a connection that may be gone.
        struct TInHook {
            TInHook(TTCPClient* Connection, TOurClient* Owner) {
                GHookConnection = Connection;
                GHookOwner = Owner;
            }
            ~TInHook() {
                GHookConnection = nullptr;
                GHookOwner = nullptr;
            }
        } InHook(Connection, this);
        // The handler may be set by the main thread at the same moment, since the connection is
        // already up when Subscribe is called.
        std::lock_guard Guard(FLock);
        if (FOnChat)
            FOnChat(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
        return true;
    }

    // The application's thread: owns the component from construction to destruction.
    void Run(uint16_t Port) {
        // An exception that left a thread's function would end the whole program. It is caught
        // below and turned into the error text that the constructor or the bulk measurement shows.
        try {
            FClient = std::make_unique<TLinkwellClient>();
            FClient->SetHost("127.0.0.1");
            FClient->SetPort(Port);
            FClient->SetLoginName(BenchLoginName);
            FClient->SetPassWord(BenchPassword());
            FClient->SetUserName(FUser);
            // All settings and handlers are in place before Connect, so the first lines from the
            // server already find them.
            if (FOptions.TLS) {
                TTLSSettings TLS;
                TLS.Enabled = true;
                TLS.CAFile = test::TestCerts().CAFile;
                FClient->SetTLS(TLS);
            }
            FClient->SetQuietIdle(FOptions.QuietIdle);
            FClient->SetOnReceiveMessage(
                [this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { Handle(std::move(Message)); });
            // Installed only on request, so that the plain rows measure the path through the
            // queues without an extra call for every line.
            if (FOptions.OnConnectionThread)
                FClient->SetOnReceive([this](TObject*, TTCPClient* Connection, const std::string& Line, TTextEncoding,
                                             bool& Handled) { Handled = HandleOnConnectionThread(Connection, Line); });
            const int Wake = FClient->WakeFd();
            if (Wake < 0)
                Fail("no WakeFd");
            FClient->Connect();
            // Entry 0 tells of messages and entry 1 of Stop. The order of the array matters,
            // because the loop below tests the entries by index.
            pollfd Fds[2] = {{Wake, POLLIN, 0}, {FStopFd, POLLIN, 0}};
            for (;;) {
                // An interruption by a signal is no failure; the loop simply goes on.
                if (::poll(Fds, 2, -1) < 0 && errno != EINTR)
                    Fail("poll failed");
                // Looked at before the messages, so a client that still receives much traffic
                // stops without working through it first.
                if (Fds[1].revents & POLLIN)
                    break;
                if (Fds[0].revents & POLLIN) {
                    FClient->CheckIncomingMessages();
                    // The client list is read only on this thread, which owns the component. Its
                    // size goes out through an atomic, so that Settle can watch it from another
                    // thread without touching the list.
                    FListed.store(FClient->ClientList->Count());
                }
            }
            FClient->Disconnect();
            FClient.reset();
        } catch (const std::exception& Error) {
            SetError(Error.what());
            // Reset here as on the normal way out, so that the component is destroyed on the
            // thread that created it.
            FClient.reset();
        }
    }

    std::string FUser;
    TClientOptions FOptions;
    int FStopFd = -1;
    // Created and destroyed by Run. Other threads use it only for its ActionMessageQueue, and only
    // after the constructor has returned, when the component is known to exist.
    std::unique_ptr<TLinkwellClient> FClient;
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FConnected = false;
    std::string FError;
    THandler FOnChat;
    std::function<void(TMessageBinary&)> FOnBinary;
    std::atomic<int> FListed{0};
    std::thread FThread;
    // Set on a connection thread while its OnReceive runs a chat handler: where Publish writes.
    static thread_local TTCPClient* GHookConnection;
    // The client whose handler runs on this thread. Both marks are per thread, so the connection
    // threads of two clients never see each other's.
    static thread_local TOurClient* GHookOwner;
};
thread_local TTCPClient* TOurClient::GHookConnection = nullptr;
thread_local TOurClient* TOurClient::GHookOwner = nullptr;

// ---- NATS --------------------------------------------------------------------------------------

#ifdef LINKWELL_BENCH_HAVE_NATS
class TNatsClient : public TPubSubClient {
public:
    explicit TNatsClient(uint16_t Port, TClientOptions Options = {}) {
        const std::string Url = std::string(Options.TLS ? "tls" : "nats") + "://127.0.0.1:" + std::to_string(Port);
        // Without TLS the connection is made in one call, with no options object, so everything
        // stays at the library's defaults. TLS needs options, and for it only the address,
        // encryption and the test CA are set.
        if (!Options.TLS) {
            if (natsConnection_ConnectTo(&FConnection, Url.c_str()) != NATS_OK)
                Fail("nats: cannot connect to " + Url + ": " + nats_GetLastError(nullptr));
            return;
        }
        natsOptions* Settings = nullptr;
        // A chain that stops at the first step that fails. The outcome is kept in a variable so
        // that the options can be destroyed in one place, whether or not the connection came up.
        const bool Made = natsOptions_Create(&Settings) == NATS_OK && natsOptions_SetURL(Settings, Url.c_str()) == NATS_OK &&
                          natsOptions_SetSecure(Settings, true) == NATS_OK &&
                          natsOptions_LoadCATrustedCertificates(Settings, test::TestCerts().CAFile.c_str()) == NATS_OK &&
                          natsConnection_Connect(&FConnection, Settings) == NATS_OK;
        natsOptions_Destroy(Settings);
        if (!Made)
            Fail("nats: cannot connect to " + Url + ": " + nats_GetLastError(nullptr));
    }
    ~TNatsClient() override {
        // The connection is closed before the subscription and the connection object are
        // destroyed. FSubscription is still null in a client that only sends, such as the
        // fan-out's sender.
        natsConnection_Close(FConnection);
        if (FSubscription)
            natsSubscription_Destroy(FSubscription);
        natsConnection_Destroy(FConnection);
    }
    void Subscribe(const std::string& Subject, THandler Handler) override {
        // Stored before subscribing, because the library's own thread may call OnMessage before
        // natsConnection_Subscribe has returned here.
        FHandler = std::move(Handler);
        // Subscribing only queues the request. natsConnection_Flush makes a round trip to the
        // server, and since the server handles a connection's commands in order, it holds the
        // subscription when the answer comes.
        if (natsConnection_Subscribe(&FSubscription, FConnection, Subject.c_str(), &OnMessage, this) != NATS_OK ||
            natsConnection_Flush(FConnection) != NATS_OK)
            Fail(std::string("nats: cannot subscribe: ") + nats_GetLastError(nullptr));
    }
    // This client keeps the base's empty Flush. What is published goes out when the library's
    // flusher thread gets to it, and that delay is part of the round trip measured.
    void Publish(const std::string& Subject, const void* Data, std::size_t Size) override {
        if (natsConnection_Publish(FConnection, Subject.c_str(), Data, static_cast<int>(Size)) != NATS_OK)
            Fail(std::string("nats: publish failed: ") + nats_GetLastError(nullptr));
    }

private:
    // A static function, as the C library requires; the closure is the this pointer given when
    // subscribing. The callback owns the message and must destroy it, so Data is valid only while
    // the handler runs.
    static void OnMessage(natsConnection*, natsSubscription*, natsMsg* Message, void* Closure) {
        auto* Self = static_cast<TNatsClient*>(Closure);
        Self->FHandler(reinterpret_cast<const uint8_t*>(natsMsg_GetData(Message)),
                       static_cast<std::size_t>(natsMsg_GetDataLength(Message)));
        natsMsg_Destroy(Message);
    }
    natsConnection* FConnection = nullptr;
    natsSubscription* FSubscription = nullptr;
    THandler FHandler;
};
#endif

// ---- MQTT --------------------------------------------------------------------------------------

#ifdef LINKWELL_BENCH_HAVE_MOSQUITTO
class TMqttClient : public TPubSubClient {
public:
    explicit TMqttClient(uint16_t Port, TClientOptions Options = {}) {
        static std::once_flag Once;
        // The library must be initialised once in a process before its first use, however many
        // clients are made.
        std::call_once(Once, [] { mosquitto_lib_init(); });
        const std::string Id = NextClientName("pb");
        // The second argument asks for a clean session, so the broker keeps nothing for this name
        // from earlier. The third comes back to every callback as Self.
        FMosq = mosquitto_new(Id.c_str(), true, this);
        if (!FMosq)
            Fail("mosquitto_new failed");
        // Runs on the library's network thread. Code 0 means that the broker accepted the
        // connection; any other code becomes state -1, which ends the wait in the constructor at
        // once instead of after the time limit.
        mosquitto_connect_callback_set(FMosq, [](mosquitto*, void* Self, int Code) {
            static_cast<TMqttClient*>(Self)->Signal(Code == 0 ? 1 : -1);
        });
        mosquitto_subscribe_callback_set(FMosq, [](mosquitto*, void* Self, int, int, const int*) {
            static_cast<TMqttClient*>(Self)->Signal(2);
        });
        // The payload belongs to the library and is gone after the callback. The handler runs on
        // the network thread, so this client receives nothing more until it returns.
        mosquitto_message_callback_set(FMosq, [](mosquitto*, void* Self, const mosquitto_message* Message) {
            static_cast<TMqttClient*>(Self)->FHandler(static_cast<const uint8_t*>(Message->payload),
                                                      static_cast<std::size_t>(Message->payloadlen));
        });
        if (Options.TLS &&
            mosquitto_tls_set(FMosq, test::TestCerts().CAFile.c_str(), nullptr, nullptr, nullptr, nullptr) !=
                MOSQ_ERR_SUCCESS) {
            // The constructor throws on each of these failures, so the destructor will not run and
            // the handle has to be released on the spot.
            mosquitto_destroy(FMosq);
            Fail("mosquitto_tls_set failed");
        }
        if (mosquitto_connect(FMosq, "127.0.0.1", Port, 60) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(FMosq);
            Fail("mosquitto_connect failed");
        }
        if (mosquitto_loop_start(FMosq) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(FMosq);
            Fail("mosquitto_loop_start failed");
        }
        // The broker's answer is only read by the network thread, so the wait makes sense only
        // after mosquitto_loop_start. Close is used on failure from here on, because that thread
        // must be stopped before the handle goes.
        if (!WaitState(1)) {
            Close();
            Fail("mqtt: no CONNACK");
        }
    }
    ~TMqttClient() override { Close(); }
    void Subscribe(const std::string& Subject, THandler Handler) override {
        FHandler = std::move(Handler);
        // QoS 0 is asked for. State 2 stays set after the first confirmation, so a second
        // Subscribe would not really wait, which fits the rule of at most one per client.
        if (mosquitto_subscribe(FMosq, nullptr, Subject.c_str(), 0) != MOSQ_ERR_SUCCESS || !WaitState(2))
            Fail("mqtt: subscribe failed");
    }
    void Publish(const std::string& Subject, const void* Data, std::size_t Size) override {
        // QoS 0 and no retain flag: the broker confirms nothing and keeps no copy for later
        // subscribers, as with the other systems.
        if (mosquitto_publish(FMosq, nullptr, Subject.c_str(), static_cast<int>(Size), Data, 0, false) !=
            MOSQ_ERR_SUCCESS)
            Fail("mqtt: publish failed");
    }

private:
    void Close() {
        if (!FMosq)
            return;
        // The order matters. Disconnecting lets the network thread end, loop_stop without force
        // waits until it has, and only then can the handle be destroyed, with no callback left
        // that might use it. The null afterwards makes a second call do nothing.
        mosquitto_disconnect(FMosq);
        mosquitto_loop_stop(FMosq, false);
        mosquitto_destroy(FMosq);
        FMosq = nullptr;
    }
    void Signal(int State) {
        {
            std::lock_guard Guard(FLock);
            FState = State;
        }
        FChanged.notify_all();
    }
    bool WaitState(int State) {
        std::unique_lock Guard(FLock);
        // Any negative state ends the wait early, and the second test then turns it into false.
        // Waiting for 1, a refusal that sets -1 returns false at once, and an accepted connection
        // returns true.
        return FChanged.wait_for(Guard, std::chrono::milliseconds(IoTimeoutMs),
                                 [&] { return FState == State || FState < 0; }) &&
               FState == State;
    }
    mosquitto* FMosq = nullptr;
    std::mutex FLock;
    std::condition_variable FChanged;
    // 0 until the broker has answered, 1 when it accepted the connection, 2 when it confirmed the
    // subscription, -1 when it refused the connection.
    int FState = 0;
    THandler FHandler;
};
#endif

// ---- Redis -------------------------------------------------------------------------------------

#ifdef LINKWELL_BENCH_HAVE_HIREDIS
class TRedisClient : public TPubSubClient {
public:
    // Replies of pipelined PUBLISH commands read back at most this many at a time.
    static constexpr int Pipeline = 64;

    // Opens only the publishing connection. The one for subscribing and its reader thread come
    // into being in Subscribe, so a client that only sends has neither.
    explicit TRedisClient(uint16_t Port) : FPort(Port) { FPub = Open(); }
    ~TRedisClient() override {
        // The reader blocks in redisGetReply. Shutting the socket down makes that call fail and
        // the thread's loop end. The context may be freed only after the join, because the reader
        // uses it to the last.
        if (FSub) {
            ::shutdown(FSub->fd, SHUT_RDWR);
            if (FReader.joinable())
                FReader.join();
            redisFree(FSub);
        }
        redisFree(FPub);
    }
    void Subscribe(const std::string& Subject, THandler Handler) override {
        FHandler = std::move(Handler);
        FSub = Open();
        // Waits for the server's confirmation and takes it off the connection. The subscription
        // therefore exists when Subscribe returns, and the reader starts with the first real
        // message.
        auto* Reply = static_cast<redisReply*>(redisCommand(FSub, "SUBSCRIBE %s", Subject.c_str()));
        if (!Reply)
            Fail("redis: SUBSCRIBE failed");
        freeReplyObject(Reply);
        FReader = std::thread([this] {
            void* Raw = nullptr;
            // From here on this thread alone reads FSub. The loop ends at the first error, which
            // is also how the destructor stops it.
            while (redisGetReply(FSub, &Raw) == REDIS_OK) {
                auto* Message = static_cast<redisReply*>(Raw);
                // A published message arrives as an array of three: the word "message", the
                // channel and the payload. Anything else is freed and ignored.
                if (Message->type == REDIS_REPLY_ARRAY && Message->elements == 3 &&
                    std::strcmp(Message->element[0]->str, "message") == 0)
                    FHandler(reinterpret_cast<const uint8_t*>(Message->element[2]->str), Message->element[2]->len);
                freeReplyObject(Message);
            }
        });
    }
    void Publish(const std::string& Subject, const void* Data, std::size_t Size) override {
        // Only formats the command into the connection's output buffer. The %b takes a pointer and
        // a length, so the payload may hold zero bytes, as the bulk pattern can.
        if (redisAppendCommand(FPub, "PUBLISH %s %b", Subject.c_str(), Data, Size) != REDIS_OK)
            Fail("redis: PUBLISH failed");
        // After 130 publishes the replies have been read at the 64th and the 128th, and two are
        // left for the caller's own Flush. Without this limit unread replies would pile up on the
        // connection.
        if (++FPending >= Pipeline)
            Flush();
    }
    void Flush() override {
        // The first redisGetReply writes out everything buffered and then waits for one reply.
        // Each PUBLISH has exactly one reply, so reading FPending of them leaves the connection
        // level with its commands. The count drops only after a reply was read.
        for (; FPending > 0; --FPending) {
            void* Reply = nullptr;
            if (redisGetReply(FPub, &Reply) != REDIS_OK)
                Fail(std::string("redis: ") + FPub->errstr);
            freeReplyObject(Reply);
        }
    }

private:
    redisContext* Open() const {
        redisContext* Context = redisConnect("127.0.0.1", FPort);
        if (!Context || Context->err) {
            // The text lies inside the context, so it is copied before the context is freed.
            const std::string Error = Context ? Context->errstr : "out of memory";
            redisFree(Context);
            Fail("redis: cannot connect: " + Error);
        }
        return Context;
    }
    uint16_t FPort;
    redisContext* FPub = nullptr;
    redisContext* FSub = nullptr;
    // Commands appended to FPub whose replies have not been read yet.
    int FPending = 0;
    std::thread FReader;
    THandler FHandler;
};
#endif

// ---- the systems -------------------------------------------------------------------------------

enum class TKind : uint8_t { Ours, Nats, Mqtt, Redis };

// The position in the list made by Systems is also the column of the system in every row of
// results. Column 0 is ours, and RunPeerRows relies on that.
struct TSystem {
    TKind Kind;
    std::string Name;
    std::string Program;   // the server's program
    std::string Semantics; // delivery guarantee and ordering
    bool ClientBuilt;      // the client library was found at build time
    std::string NoTLS;     // why this system has no TLS rows, or "" when it has
};

std::string OurServerProgram() {
#ifdef LINKWELL_BENCH_SERVER
    return LINKWELL_BENCH_SERVER;
#else
    return {};
#endif
}

// Every system is listed in every build, in the same order, with ClientBuilt false where its
// library is missing. The table can then say why a column is empty instead of leaving it out.
// Linkwell must stay first: ProfileOurRoundTrip takes the front, and the ratios take index 0 as
// ours.
std::vector<TSystem> Systems() {
    std::vector<TSystem> All;
    All.push_back({TKind::Ours, "Linkwell", OurServerProgram(),
                   "chat relayed over TCP: at most once, in order per sender; logged in; presence pushed",
                   !OurServerProgram().empty(), ""});
#ifdef LINKWELL_BENCH_HAVE_NATS
    All.push_back({TKind::Nats, "NATS", "nats-server", "core NATS: at most once, in order per publisher", true, ""});
#else
    All.push_back({TKind::Nats, "NATS", "nats-server", "", false, ""});
#endif
#ifdef LINKWELL_BENCH_HAVE_MOSQUITTO
    All.push_back({TKind::Mqtt, "MQTT", "mosquitto", "MQTT QoS 0: at most once, in order per publisher", true, ""});
#else
    All.push_back({TKind::Mqtt, "MQTT", "mosquitto", "", false, ""});
#endif
#ifdef LINKWELL_BENCH_HAVE_HIREDIS
    // hiredis speaks TLS from 1.0 on (in a library of its own); Debian's 0.14 has none.
    All.push_back({TKind::Redis, "Redis", "redis-server", "Redis pub/sub: at most once, in order per connection", true,
                   HIREDIS_MAJOR >= 1 ? "not measured: the bench does not link hiredis_ssl" : "no TLS in hiredis " +
                   std::to_string(HIREDIS_MAJOR) + "." + std::to_string(HIREDIS_MINOR)});
#else
    All.push_back({TKind::Redis, "Redis", "redis-server", "", false, ""});
#endif
    return All;
}

// Why a system is left out of this run, or "" when it runs.
std::string Missing(const TSystem& System) {
    // Asked from the build to the machine: our server not built, then the client library not
    // found, then the server program not installed. The first reason that applies is the one shown
    // in the table.
    if (System.Kind == TKind::Ours && System.Program.empty())
        return "skipped: linkwell-server not built";
    if (!System.ClientBuilt)
        return "skipped: its client library was not found at build time";
    if (!OnPath(System.Program))
        return "skipped: " + System.Program + " not installed";
    return {};
}

std::string Versions(const TSystem& System) {
    switch (System.Kind) {
    case TKind::Ours:
        return "linkwell-server and the library of this build (" LINKWELL_BENCH_VERSION ")";
    case TKind::Nats: {
        std::string Text = FirstLineOf(System.Program + " --version");
#ifdef LINKWELL_BENCH_HAVE_NATS
        Text += ", libnats " + std::string(nats_GetVersion());
#endif
        return Text;
    }
    case TKind::Mqtt: {
        // Mosquitto has its version in the first line of its help text, so the help is asked for
        // and only that line kept.
        std::string Text = FirstLineOf(System.Program + " -h");
#ifdef LINKWELL_BENCH_HAVE_MOSQUITTO
        int Major = 0, Minor = 0, Revision = 0;
        mosquitto_lib_version(&Major, &Minor, &Revision);
        Text += ", libmosquitto " + std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Revision);
#endif
        return Text;
    }
    case TKind::Redis: {
        std::string Text = FirstLineOf(System.Program + " --version");
        // The line goes on after the version with a hash and build details. Cutting at " sha="
        // leaves the part that names the program and its version.
        if (const std::size_t Cut = Text.find(" sha="); Cut != std::string::npos)
            Text.resize(Cut);
#ifdef LINKWELL_BENCH_HAVE_HIREDIS
        Text += ", hiredis " + std::to_string(HIREDIS_MAJOR) + "." + std::to_string(HIREDIS_MINOR) + "." +
                std::to_string(HIREDIS_PATCH);
#endif
        return Text;
    }
    }
    return {};
}

// TLS: the server serves the per-run test certificate (signed by the test CA, names 127.0.0.1).
std::unique_ptr<TServerProcess> StartServer(const TSystem& System, const TScratchFolder& Folder, bool TLS = false) {
    // Each server gets a new port, which also goes into the names of its log and configuration
    // files, so that servers of one run never share a file.
    const uint16_t Port = test::FreeLoopbackPort();
    const auto& Certs = test::TestCerts();
    const std::string P = std::to_string(Port);
    // Uses only the last part of the program's path. For a bare name rfind finds no slash, and
    // npos plus one wraps to 0, which keeps the whole name: "nats-server" on port 4100 logs to
    // "nats-server-4100.log".
    const std::string Log = Folder.File(System.Program.substr(System.Program.rfind('/') + 1) + "-" + P + ".log");
    switch (System.Kind) {
    case TKind::Ours: {
        std::vector<std::string> Arguments{System.Program, "--listen", "127.0.0.1", "--port", P, "--quiet"};
        if (TLS)
            Arguments.insert(Arguments.end(), {"--tls-cert", Certs.ServerCert, "--tls-key", Certs.ServerKey});
        // The password travels in the server's environment, so it does not show in the process
        // list as an argument would.
        return std::make_unique<TServerProcess>("linkwell-server", Arguments,
                                                std::vector<std::string>{"LINKWELL_PASSWORD=" + BenchPassword()}, Port, Log);
    }
    case TKind::Nats: {
        std::vector<std::string> Arguments{System.Program, "-a", "127.0.0.1", "-p", P};
        if (TLS)
            Arguments.insert(Arguments.end(), {"--tls", "--tlscert", Certs.ServerCert, "--tlskey", Certs.ServerKey});
        return std::make_unique<TServerProcess>("nats-server", Arguments, std::vector<std::string>{}, Port, Log);
    }
    case TKind::Mqtt: {
        // Mosquitto takes these settings from a file, written anew for each server.
        const std::string Config = Folder.File("mosquitto-" + P + ".conf");
        std::ofstream Out(Config);
        Out << "listener " << P << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
            << "log_dest stderr\nlog_type error\n";
        // Started as root, mosquitto drops to its own user before it loads the certificate,
        // which then cannot read the per-run files (private to this user): it stays who it is.
        if (TLS)
            Out << "certfile " << Certs.ServerCert << "\nkeyfile " << Certs.ServerKey << "\n"
                << (::geteuid() == 0 ? "user root\n" : "");
        // Closed explicitly, because the stream may still hold the text in its buffer and the
        // server reads the file as soon as it starts.
        Out.close();
        return std::make_unique<TServerProcess>("mosquitto", std::vector<std::string>{System.Program, "-c", Config},
                                                std::vector<std::string>{}, Port, Log);
    }
    case TKind::Redis:
        // Redis accepts its settings as arguments, so no configuration file is written for it.
        return std::make_unique<TServerProcess>(
            "redis-server",
            std::vector<std::string>{System.Program, "--port", P, "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                     "no", "--protected-mode", "no", "--loglevel", "warning"},
            std::vector<std::string>{}, Port, Log);
    }
    // Each kind above returns, so this is reached only with a value outside the enumeration.
    Fail("unknown system");
}

std::unique_ptr<TPubSubClient> Connect(const TSystem& System, uint16_t Port, TClientOptions Options = {}) {
    switch (System.Kind) {
    case TKind::Ours:
        return std::make_unique<TOurClient>(Port, Options);
#ifdef LINKWELL_BENCH_HAVE_NATS
    case TKind::Nats:
        return std::make_unique<TNatsClient>(Port, Options);
#endif
#ifdef LINKWELL_BENCH_HAVE_MOSQUITTO
    case TKind::Mqtt:
        return std::make_unique<TMqttClient>(Port, Options);
#endif
#ifdef LINKWELL_BENCH_HAVE_HIREDIS
    case TKind::Redis:
        // The options are not passed on. RunPeerRows puts the reason from NoTLS into the TLS rows
        // of Redis and never connects there, and the other options concern ours alone.
        return std::make_unique<TRedisClient>(Port);
#endif
    // Catches the kinds whose client was left out of the build. Missing already skips these
    // systems, so a normal run does not come here.
    default:
        Fail(System.Name + ": no client built");
    }
}

// The number after the last space of a received line ("u3: m 17" and "m 17" give 17).
int64_t TrailingNumber(const uint8_t* Data, std::size_t Size) {
    std::size_t Start = Size;
    // Walks back over the digits from the end. For "pong 42" Start ends at 5, and the loop below
    // reads 4 and then 42. Digits earlier in the line, as in a sender's name that the server put
    // in front, play no part.
    while (Start > 0 && Data[Start - 1] >= '0' && Data[Start - 1] <= '9')
        --Start;
    // No digit at the end, or an empty message. The value -1 matches no expected number, so the
    // measurements count it as wrong.
    if (Start == Size)
        return -1;
    int64_t Value = 0;
    for (std::size_t I = Start; I < Size; ++I)
        Value = Value * 10 + (Data[I] - '0');
    return Value;
}

// ---- the measurements --------------------------------------------------------------------------

struct TRoundTrip {
    double P50Us = 0;
    double P99Us = 0;
};

// A sends "ping N" to B, B answers "pong N", A waits for it; one exchange at a time.
// Profile: under callgrind, the counts start with the first measured exchange and are dumped
// after the last (outside callgrind the requests do nothing).
TRoundTrip MeasureRoundTrip(const TSystem& System, uint16_t Port, int Exchanges, TClientOptions Options = {},
                            bool Profile = false) {
    auto A = Connect(System, Port, Options);
    auto B = Connect(System, Port, Options);
    TCounter Answers;
    std::atomic<int64_t> Wrong{0};
    std::atomic<int64_t> Expected{0};
    TPubSubClient* BPtr = B.get();
    // Runs on B's receiving thread. It flushes after every answer, because Redis would otherwise
    // hold the answer back until 64 had gathered, while A sends nothing more before it has this
    // one.
    B->Subscribe("rt.b", [BPtr](const uint8_t* Data, std::size_t Size) {
        const std::string Answer = "pong " + std::to_string(TrailingNumber(Data, Size));
        BPtr->Publish("rt.a", Answer.data(), Answer.size());
        BPtr->Flush();
    });
    A->Subscribe("rt.a", [&](const uint8_t* Data, std::size_t Size) {
        // A mismatch is only counted here, since this runs on a thread of the client. The main
        // thread looks at the count after the last exchange and reports it there.
        if (TrailingNumber(Data, Size) != Expected.load())
            Wrong.fetch_add(1);
        Answers.Add();
    });
    // Client lists still on their way would mix with the first exchanges, so each of the two waits
    // until it knows of the other.
    A->Settle(1);
    B->Settle(1);
    // At least one exchange goes before the measured ones and at most 200: 1000 exchanges have 101
    // for warming up, 5000 have 200. They are checked like the others, but their times are not
    // kept.
    const int WarmUp = std::min(200, Exchanges / 10 + 1);
    std::vector<double> Trips;
    // Reserved in advance, so that no reallocation falls between two measured exchanges.
    Trips.reserve(static_cast<std::size_t>(Exchanges));
    for (int I = 0; I < WarmUp + Exchanges; ++I) {
#ifdef LINKWELL_BENCH_CALLGRIND
        if (Profile && I == WarmUp)
            CALLGRIND_ZERO_STATS;
#endif
        // Must be set before the publish, because the answer may arrive before Publish has even
        // returned.
        Expected.store(I);
        const std::string Line = "ping " + std::to_string(I);
        const TNanos Start = NowNs();
        A->Publish("rt.b", Line.data(), Line.size());
        A->Flush();
        if (!Answers.WaitFor(I + 1))
            Fail("round trip: no answer to exchange " + std::to_string(I));
        if (I >= WarmUp)
            Trips.push_back(static_cast<double>(NowNs() - Start));
    }
#ifdef LINKWELL_BENCH_CALLGRIND
    if (Profile)
        CALLGRIND_DUMP_STATS_AT("round trips");
#else
    (void)Profile;
#endif
    if (Wrong.load() != 0)
        Fail("round trip: " + std::to_string(Wrong.load()) + " answers did not match their question");
    // The trips are kept in nanoseconds, and the division gives microseconds.
    return {Percentile(Trips, 50) / 1e3, Percentile(Trips, 99) / 1e3};
}

struct TFanOut {
    double LinesPerSecond = 0;
    int64_t Delivered = 0;
    int64_t Lost = 0;
    double ServerCpuMsPerMillion = 0;
};

// One sender publishes Lines lines ("m N"); every one of Receivers receivers must get each, in order.
TFanOut MeasureFanOut(const TSystem& System, const TServerProcess& Server, int Receivers, int Lines) {
    std::vector<std::unique_ptr<TPubSubClient>> Clients;
    auto Sender = Connect(System, Server.Port());
    // What one receiver has seen. Only its own handler writes to it. The main thread reads it
    // after TCounter has reached the full count, and the counter's lock makes the last writes
    // visible.
    struct TTally {
        int64_t Next = 0;
        bool OutOfOrder = false;
    };
    // Made at its full size before the first handler takes a pointer into it. Growing it later
    // would leave those pointers dangling.
    std::vector<TTally> Tallies(static_cast<std::size_t>(Receivers));
    TCounter Delivered;
    std::atomic<TNanos> LastDelivery{0};
    for (int R = 0; R < Receivers; ++R) {
        Clients.push_back(Connect(System, Server.Port()));
        TTally* Tally = &Tallies[static_cast<std::size_t>(R)];
        Clients.back()->Subscribe("fan", [Tally, &Delivered, &LastDelivery](const uint8_t* Data, std::size_t Size) {
            // The number goes up by one for each line, whatever it held, so a single lost line
            // marks every later one as out of order. The flag therefore means something only when
            // nothing was lost.
            if (TrailingNumber(Data, Size) != Tally->Next)
                Tally->OutOfOrder = true;
            ++Tally->Next;
            LastDelivery.store(NowNs(), std::memory_order_relaxed);
            Delivered.Add();
        });
    }
    // For a receiver the others are the remaining receivers and the sender, which together are
    // again Receivers. With 10 receivers each one waits for 9 + 1 names, and the sender for 10.
    for (auto& Client : Clients)
        Client->Settle(Receivers);
    Sender->Settle(Receivers);
    const int64_t Want = static_cast<int64_t>(Receivers) * Lines;
    const TNanos CpuBefore = Server.CpuNs();
    const TNanos Start = NowNs();
    for (int L = 0; L < Lines; ++L) {
        const std::string Line = "m " + std::to_string(L);
        Sender->Publish("fan", Line.data(), Line.size());
    }
    Sender->Flush();
    // Gives up three seconds after the last line arrived. Falling short is no error here: lost
    // lines are counted and shown in the table.
    const bool All = Delivered.WaitFor(Want, 3000);
    // The end is the moment of the last delivery, not of the main thread's waking. After a loss
    // the three seconds of waiting in vain would otherwise count as transfer time and push the
    // rate down.
    const TNanos End = LastDelivery.load();
    const TNanos CpuAfter = Server.CpuNs();
    TFanOut Result;
    Result.Delivered = Delivered.Value();
    Result.Lost = Want - Result.Delivered;
    // Checked only when every line arrived, because a gap also sets the flag.
    if (All)
        for (const TTally& Tally : Tallies)
            if (Tally.OutOfOrder)
                Fail("fan-out: a receiver got lines out of order");
    // When nothing was delivered, LastDelivery is still 0 and the difference negative. The lower
    // bound of one nanosecond keeps the division below meaningful, and the rate comes out as 0.
    const double Span = Seconds(std::max<TNanos>(End - Start, 1));
    Result.LinesPerSecond = static_cast<double>(Result.Delivered) / Span;
    // Milliseconds of CPU divided by millions of delivered lines: 2 seconds for 4 million lines
    // give 500. Without any delivery the result is 0 instead of a division by zero.
    Result.ServerCpuMsPerMillion = Result.Delivered > 0 ? static_cast<double>(CpuAfter - CpuBefore) / 1e6 /
                                                              (static_cast<double>(Result.Delivered) / 1e6)
                                                        : 0;
    // The handlers hold references to Delivered, LastDelivery and the tallies, which were declared
    // after Clients and would be destroyed before it. The receivers are stopped here while those
    // still exist.
    Clients.clear();
    return Result;
}

struct TBulk {
    double MiBPerSecond = 0;
    double CpuMsPerMiB = 0;
};

// The peers: Total bytes in messages of MessageBytes; the receiver acknowledges every message and
// the sender keeps at most Window messages unacknowledged, as an application must over a
// delivery that drops what a slow receiver cannot take.
TBulk MeasurePeerBulk(const TSystem& System, const TServerProcess& Server, int64_t Total, int64_t MessageBytes,
                      TClientOptions Options = {}) {
    constexpr uint64_t Seed = 0x5eed;
    constexpr int Window = 8;
    std::vector<uint8_t> Payload(static_cast<std::size_t>(Total));
    FillPattern(Payload.data(), 0, Payload.size(), Seed);
    // Computed from the pattern itself, not from Payload, so the comparison at the end covers the
    // filled buffer as well as the way through the server.
    const uint64_t Expected = PatternChecksum(Total, Seed);
    auto Sender = Connect(System, Server.Port(), Options);
    auto Receiver = Connect(System, Server.Port(), Options);
    TChecksum Sum;
    TCounter Acked;
    TPubSubClient* ReceiverPtr = Receiver.get();
    // A plain integer is enough, since only the receiver's handler touches it, one message at a
    // time.
    int64_t Received = 0;
    // The checksum is updated in the order of arrival, so it matches only if the messages come
    // complete and in order. The acknowledgement is flushed at once, because the sender may be
    // waiting for just this one.
    Receiver->Subscribe("bulk.data", [&, ReceiverPtr](const uint8_t* Data, std::size_t Size) {
        Sum.Update(Data, Size);
        const std::string Ack = "a " + std::to_string(++Received);
        ReceiverPtr->Publish("bulk.ack", Ack.data(), Ack.size());
        ReceiverPtr->Flush();
    });
    Sender->Subscribe("bulk.ack", [&](const uint8_t*, std::size_t) { Acked.Add(); });
    // Rounds up, so a rest gets a message of its own: 10 bytes in messages of 4 make three
    // messages, of 4, 4 and 2 bytes.
    const int64_t Messages = (Total + MessageBytes - 1) / MessageBytes;
    // Both clients live in this process, so its own CPU time plus the server's covers the whole
    // way of the data.
    const TNanos CpuBefore = SelfCpuNs() + Server.CpuNs();
    const TNanos Start = NowNs();
    for (int64_t M = 0; M < Messages; ++M) {
        // Before message 8 goes out, one acknowledgement must be in, before message 9 two, and so
        // on. At most eight messages are then on their way at any moment.
        if (M >= Window && !Acked.WaitFor(M - Window + 1))
            Fail("bulk: no acknowledgement for message " + std::to_string(M - Window));
        const int64_t Offset = M * MessageBytes;
        // The last message takes only what is left, so the read never goes past the end of
        // Payload.
        Sender->Publish("bulk.data", Payload.data() + Offset, static_cast<std::size_t>(std::min(MessageBytes, Total - Offset)));
        // Flushes after messages 7, 15 and so on, and after the last. This fits the window:
        // messages 8 to 15 wait only for answers to 0 to 7, which the flush after 7 has sent.
        // Flushing less often than once per window could leave the sender waiting for a message it
        // still holds.
        if (M % Window == Window - 1 || M == Messages - 1)
            Sender->Flush();
    }
    if (!Acked.WaitFor(Messages))
        Fail("bulk: " + std::to_string(Messages - Acked.Value()) + " messages not acknowledged");
    const TNanos End = NowNs();
    const TNanos CpuAfter = SelfCpuNs() + Server.CpuNs();
    // The length is compared as well as the checksum, so that missing or repeated bytes show even
    // if the sums happened to agree.
    if (Sum.Bytes() != Total || Sum.Value() != Expected)
        Fail("bulk: the received bytes do not match what was sent");
    const double MiB = static_cast<double>(Total) / (1 << 20);
    return {MiB / Seconds(End - Start), static_cast<double>(CpuAfter - CpuBefore) / 1e6 / MiB};
}

// Ours: uploads of UploadBytes (the server's default limit), each relayed to the one other client
// block by block as it arrives; at most two on their way at once (the server's default cap on the
// bytes held for one login is four such uploads).
TBulk MeasureOurBulk(const TServerProcess& Server, int64_t Total, int64_t UploadBytes, TClientOptions Options = {}) {
    constexpr uint64_t Seed = 0x5eed;
    constexpr int InFlight = 2;
    std::vector<uint8_t> Payload(static_cast<std::size_t>(Total));
    FillPattern(Payload.data(), 0, Payload.size(), Seed);
    const int64_t Uploads = (Total + UploadBytes - 1) / UploadBytes;
    // The uploads an application hands over, filled before the clocks start.
    std::vector<std::unique_ptr<TMessageBinaryMemory>> Messages;
    // One checksum for each upload, found again by the number in its file name. The uploads need
    // not finish in the order in which they were sent.
    std::vector<uint64_t> Sums;
    for (int64_t U = 0; U < Uploads; ++U) {
        const int64_t Offset = U * UploadBytes;
        const auto Size = static_cast<std::size_t>(std::min(UploadBytes, Total - Offset));
        auto Message = std::make_unique<TMessageBinaryMemory>();
        Message->Memory().Write(Payload.data() + Offset, Size);
        Message->DataType = 7;
        Message->FileName = "bulk-" + std::to_string(U) + ".bin";
        Messages.push_back(std::move(Message));
        TChecksum Sum;
        Sum.Update(Payload.data() + Offset, Size);
        Sums.push_back(Sum.Value());
    }
    // The uploads hold their own copies by now, so this gives the large buffer back before the
    // clients connect and the clocks start.
    Payload = {};
    TOurClient Sender(Server.Port(), Options);
    TOurClient Receiver(Server.Port(), Options);
    Sender.Settle(1);
    Receiver.Settle(1);
    TCounter Done;
    std::atomic<int64_t> Bad{0};
    Receiver.OnBinary([&](TMessageBinary& Binary) {
        auto* Memory = dynamic_cast<TMemoryStream*>(Binary.Data.get());
        const std::string& Name = Binary.FileName;
        // The number in "bulk-12.bin" is read from the sixth character on, and stoll stops at the
        // dot, giving 12. A name that does not begin with "bulk-" becomes -1 and counts as bad.
        const int64_t Index = Name.rfind("bulk-", 0) == 0 ? std::stoll(Name.substr(5)) : -1;
        TChecksum Sum;
        if (Memory)
            Sum.Update(Memory->Memory(), static_cast<std::size_t>(Memory->Size()));
        // The index is tested against both ends before it is used on Sums, since it comes from a
        // name that travelled over the network.
        if (Index < 0 || Index >= Uploads || Sum.Value() != Sums[static_cast<std::size_t>(Index)])
            Bad.fetch_add(1);
        // Counted for bad uploads too. The sender's loop then keeps moving, and the mismatch is
        // reported at the end as what it is, not as an upload that never arrived.
        Done.Add();
    });
    const TNanos CpuBefore = SelfCpuNs() + Server.CpuNs();
    const TNanos Start = NowNs();
    for (int64_t U = 0; U < Uploads; ++U) {
        // The third upload waits until one has arrived, the fourth until two have, so no more than
        // two are under way. The errors of both clients go into the message, because either side
        // may have ended the transfer.
        if (U >= InFlight && !Done.WaitFor(U - InFlight + 1))
            Fail("bulk: upload " + std::to_string(U - InFlight) + " did not arrive: " + Receiver.Error() + " " +
                 Sender.Error());
        Sender.Upload(std::move(Messages[static_cast<std::size_t>(U)]));
    }
    if (!Done.WaitFor(Uploads))
        Fail("bulk: not every upload arrived: " + Receiver.Error() + " " + Sender.Error());
    const TNanos End = NowNs();
    const TNanos CpuAfter = SelfCpuNs() + Server.CpuNs();
    if (Bad.load() != 0)
        Fail("bulk: a relayed upload does not match what was sent");
    const double MiB = static_cast<double>(Total) / (1 << 20);
    return {MiB / Seconds(End - Start), static_cast<double>(CpuAfter - CpuBefore) / 1e6 / MiB};
}

// ---- many clients: lean clients speaking each protocol's own greeting --------------------------

struct TLean {
    int Fd = -1;
    int Index = 0;
    // How many lines of our login dialogue have been read; the other protocols do not use it.
    int Phase = 0;
    bool Ready = false;
    // Bytes received but not yet taken apart. They are kept only until the client is ready.
    std::string In;
    // Bytes waiting to be sent. Together with OutHead and WantWrite it forms the sending state
    // that FlushSwarmOutput works on.
    std::string Out;
    std::size_t OutHead = 0;
    bool WantWrite = false;
};

std::string MqttString(const std::string& Text) {
    std::string Bytes;
    // MQTT puts the length of a text in front of it as two bytes, the high one first: "chat"
    // becomes 00 04 and its four letters. Two bytes reach no further than 65535, far more than the
    // names used here.
    Bytes += static_cast<char>(Text.size() >> 8);
    Bytes += static_cast<char>(Text.size() & 0xff);
    return Bytes + Text;
}

std::string MqttPacket(uint8_t Type, const std::string& Body) {
    std::string Packet(1, static_cast<char>(Type));
    std::size_t Length = Body.size();
    // The length goes out seven bits at a time, the lowest first, with the top bit set while more
    // follow. A body of 200 bytes gives 200 % 128 = 72 with the top bit, C8, and then 01. An empty
    // body still needs its single zero byte, so the loop tests at its end.
    do {
        uint8_t Byte = Length % 128;
        Length /= 128;
        if (Length > 0)
            Byte |= 0x80;
        Packet += static_cast<char>(Byte);
    } while (Length > 0);
    return Packet + Body;
}

// Each client connects, logs in (ours) or says hello and subscribes (the peers), until ready:
// ours at the confirmation of its user name; NATS at the PONG after CONNECT and SUB; MQTT at the
// SUBACK after CONNECT; Redis at the answer to SUBSCRIBE. After that, whatever the server sends
// (our client lists) is read and dropped.
class TLeanSwarm {
public:
    TLeanSwarm(TKind Kind, uint16_t Port, int Clients) : FKind(Kind), FPort(Port), FClients(static_cast<std::size_t>(Clients)) {
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~TLeanSwarm() {
        for (TLean& Client : FClients)
            if (Client.Fd >= 0)
                ::close(Client.Fd);
        ::close(FEpoll);
    }

    // Nanoseconds from the first connect to the last client ready.
    TNanos ConnectAll() {
        const TNanos Start = NowNs();
        for (std::size_t I = 0; I < FClients.size(); ++I)
            Open(FClients[I], static_cast<int>(I));
        // One time limit for the whole swarm, counted from the first connect, unlike the waits on
        // TCounter that start anew with each event.
        const TNanos Deadline = Start + static_cast<TNanos>(IoTimeoutMs) * 1000000;
        while (FReady < static_cast<int>(FClients.size())) {
            if (NowNs() > Deadline)
                Fail("many clients: only " + std::to_string(FReady) + " ready in time");
            // The short wait brings the loop back at least ten times a second, so that a swarm
            // that stands still runs into the deadline above.
            Turn(100);
        }
        // Taken when the last client became ready, not when this loop noticed it.
        return FLastReady - Start;
    }
    // Keeps reading (and dropping) for Ms milliseconds.
    void Idle(int Ms) {
        // The reading has to go on. Client lists that nobody took would back up in the server and
        // show in its memory as if they were the cost of a connection.
        const TNanos Until = NowNs() + static_cast<TNanos>(Ms) * 1000000;
        while (NowNs() < Until)
            Turn(20);
    }

private:
    void Open(TLean& Client, int Index) {
        Client.Index = Index;
        Client.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (Client.Fd < 0)
            Fail(std::string("socket: ") + std::strerror(errno));
        const int One = 1;
        ::setsockopt(Client.Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(FPort);
        // A non-blocking connect usually reports that it is still under way. Its outcome shows up
        // later as an event on the descriptor.
        if (::connect(Client.Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 && errno != EINPROGRESS)
            Fail(std::string("connect: ") + std::strerror(errno));
        epoll_event Event{};
        Event.events = EPOLLIN;
        // The event carries the index of the client. FClients has its full size from the
        // constructor on, so the index always leads Turn to the right one.
        Event.data.u32 = static_cast<uint32_t>(Index);
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Client.Fd, &Event);
        const std::string Id = "pb-many-" + std::to_string(Index);
        // With MQTT and Redis the client speaks first, so the greeting is queued here. Linkwell
        // and NATS servers open the conversation, and Step answers their first line.
        if (FKind == TKind::Mqtt) {
            // CONNECT (3.1.1, clean session, keep-alive 60 s), then SUBSCRIBE chat at QoS 0.
            const std::string Connect = MqttString("MQTT") + std::string("\x04\x02\x00\x3c", 4) + MqttString(Id);
            // The packet identifier 1, which may not be zero, then the topic and a zero byte for
            // QoS 0. The lengths are given explicitly because the bytes hold zeros, where a plain
            // literal would end.
            const std::string Subscribe = std::string("\x00\x01", 2) + MqttString("chat") + std::string(1, '\0');
            // The high half of the first byte is the packet type: 0x10 is CONNECT, type 1, and
            // 0x82 is SUBSCRIBE, type 8, whose low bits the protocol fixes at 2. Both go out
            // together, since a client need not wait for the CONNACK before it sends more.
            Send(Client, MqttPacket(0x10, Connect) + MqttPacket(0x82, Subscribe));
        } else if (FKind == TKind::Redis) {
            Send(Client, "SUBSCRIBE chat\r\n");
        }
    }

    void Turn(int TimeoutMs) {
        // A turn handles at most 256 clients. The events are level-triggered, so those left over
        // are reported again in the next turn.
        epoll_event Events[256];
        const int Count = ::epoll_wait(FEpoll, Events, 256, TimeoutMs);
        for (int I = 0; I < Count; ++I) {
            TLean& Client = FClients[Events[I].data.u32];
            // A hang-up or an error is treated like input, so that recv meets the end of the
            // connection and Receive can name the client.
            if (Events[I].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                Receive(Client);
            if (Events[I].events & EPOLLOUT)
                Flush(Client);
        }
    }

    void Receive(TLean& Client) {
        char Buffer[65536];
        for (;;) {
            const ssize_t Got = ::recv(Client.Fd, Buffer, sizeof Buffer, 0);
            if (Got > 0) {
                // After a client is ready its bytes are read and thrown away, so In does not grow
                // with the client lists.
                if (!Client.Ready) {
                    Client.In.append(Buffer, static_cast<std::size_t>(Got));
                    Step(Client);
                }
                continue;
            }
            // The server has no reason to close a connection during this measurement, so it fails
            // even for a client that was already ready: the memory per client would be divided by
            // too many.
            if (Got == 0)
                Fail("many clients: the server closed client " + std::to_string(Client.Index));
            if (errno == EINTR)
                continue;
            // The usual way out: the socket is empty, and epoll reports it again when more
            // arrives.
            return;
        }
    }

    void MarkReady(TLean& Client) {
        Client.Ready = true;
        Client.In.clear();
        // Counted once for each client, because the callers test Ready before they get here.
        // ConnectAll compares this count with the size of the swarm.
        ++FReady;
        FLastReady = NowNs();
    }

    // The next complete line of Client.In, without CR LF; false when none is complete yet.
    static bool NextLine(TLean& Client, std::string& Line) {
        // An unfinished line stays in In until a later read completes it, so a line may arrive in
        // any number of pieces.
        const std::size_t Lf = Client.In.find('\n');
        if (Lf == std::string::npos)
            return false;
        Line = Client.In.substr(0, Lf);
        Client.In.erase(0, Lf + 1);
        if (!Line.empty() && Line.back() == '\r')
            Line.pop_back();
        return true;
    }

    void Step(TLean& Client) {
        std::string Line;
        switch (FKind) {
        case TKind::Ours:
            // One read may bring several lines, so the loop takes them all, but stops once the
            // client is ready.
            while (!Client.Ready && NextLine(Client, Line)) {
                const std::string Name = "pb-many-" + std::to_string(Client.Index);
                // The switch sees the old value while Phase already holds the next. That is why
                // the shared branch for 3 and 5 recognises the second confirmation by Phase being
                // 6.
                switch (Client.Phase++) {
                case 0: // greeting
                    break;
                case 1:
                    if (Line != protocol::LoginNamePrompt)
                        Fail("many clients: unexpected prompt \"" + Line.substr(0, 60) + "\"");
                    Send(Client, std::string(BenchLoginName) + "\r\n");
                    break;
                case 2:
                    // The third line is the server's challenge. The answer is the MD5 of the
                    // challenge followed by the password, in hex, so the password itself is not
                    // sent.
                    Send(Client, HashMD5Hex(std::string(protocol::Strip(Line)) + BenchPassword()) + "\r\n");
                    break;
                case 3:
                case 5:
                    if (Line != protocol::LoginOK)
                        Fail("many clients: login refused: " + Line.substr(0, 60));
                    // The first confirmation is for the password, the second for the user name.
                    // Only after the second is the client logged in.
                    if (Client.Phase == 6)
                        MarkReady(Client);
                    break;
                case 4:
                    Send(Client, Name + "\r\n");
                    break;
                }
            }
            return;
        case TKind::Nats:
            while (!Client.Ready && NextLine(Client, Line)) {
                // The three commands go out together. The server handles them in order, so the
                // PONG to this PING shows that the subscription is in place. With verbose off it
                // sends no +OK for each command.
                if (Line.rfind("INFO ", 0) == 0)
                    Send(Client, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB chat 1\r\nPING\r\n");
                else if (Line == "PING")
                    Send(Client, "PONG\r\n");
                else if (Line == "PONG")
                    MarkReady(Client);
                else if (Line.rfind("-ERR", 0) == 0)
                    Fail("many clients: nats: " + Line);
            }
            return;
        case TKind::Mqtt:
            // A packet has at least a type byte and one length byte. The loop goes on because the
            // CONNACK and the SUBACK may come in one read.
            while (!Client.Ready && Client.In.size() >= 2) {
                std::size_t Length = 0, Used = 1;
                // Undoes the length coding of MqttPacket: C8 01 gives 72 + (1 << 7) = 200. Used
                // counts the header bytes and so ends up where the body begins.
                for (int Shift = 0; Used < Client.In.size(); Shift += 7) {
                    const auto Byte = static_cast<uint8_t>(Client.In[Used++]);
                    Length |= static_cast<std::size_t>(Byte & 0x7f) << Shift;
                    if (!(Byte & 0x80))
                        break;
                }
                // The body is not complete yet. Nothing has been taken from In, so the next read
                // starts again at the type byte.
                if (Client.In.size() < Used + Length)
                    return;
                const auto Type = static_cast<uint8_t>(Client.In[0]) >> 4;
                // Type 2 is the CONNACK. Its second byte is the broker's answer, and anything but
                // zero is a refusal.
                if (Type == 2 && Length >= 2 && Client.In[Used + 1] != 0)
                    Fail("many clients: mqtt connection refused");
                Client.In.erase(0, Used + Length);
                // Type 9 is the SUBACK, the last thing this client waits for.
                if (Type == 9)
                    MarkReady(Client);
            }
            return;
        case TKind::Redis:
            // The confirmation of SUBSCRIBE ends with the number of channels the connection now
            // has, the integer 1. Searching the collected bytes also finds it when it arrived in
            // two pieces.
            if (Client.In.find(":1\r\n") != std::string::npos)
                MarkReady(Client);
            return;
        }
    }

    void Send(TLean& Client, const std::string& Bytes) {
        // Appended behind whatever is still unsent, so the order of the bytes is kept. What the
        // socket does not take now goes out when Turn sees that it is writable.
        Client.Out += Bytes;
        Flush(Client);
    }

    void Flush(TLean& Client) {
        const std::string Error = FlushSwarmOutput(FEpoll, static_cast<uint32_t>(Client.Index), Client.Fd, Client.Out,
                                                   Client.OutHead, Client.WantWrite);
        if (!Error.empty())
            Fail("many clients: send: " + Error);
    }

    TKind FKind;
    uint16_t FPort;
    std::vector<TLean> FClients;
    int FEpoll = -1;
    int FReady = 0;
    TNanos FLastReady = 0;
};

struct TMany {
    double ReadyMs = 0;
    double KiBPerClient = 0;
};

TMany MeasureManyClients(const TSystem& System, const TServerProcess& Server, int Clients) {
    // Gives the server a moment to finish starting, so that memory it takes for itself is in the
    // first reading and not charged to the clients.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t Before = Server.ResidentBytes();
    // The swarm stays connected until the function returns. Were it closed before the second
    // reading, the server could already have given back what is to be measured.
    TLeanSwarm Swarm(System.Kind, Server.Port(), Clients);
    const TNanos Ready = Swarm.ConnectAll();
    // What the server keeps per client once the logins have settled (our client lists go out
    // meanwhile and are read).
    Swarm.Idle(1000);
    const int64_t After = Server.ResidentBytes();
    // Growth divided by the clients: 20 MiB more with 1000 clients is 20480 / 1000 = 20.48 KiB
    // each. What the server shares among all clients and sets up only with the first of them is
    // spread over them too.
    return {static_cast<double>(Ready) / 1e6, static_cast<double>(After - Before) / 1024.0 / Clients};
}

// CPU time of the benchmark process (one connected, subscribed client and nothing else) over
// Seconds, after a settling second.
// With Verbose, prints what each thread did over the window.
double MeasureIdleMs(const TSystem& System, uint16_t Port, double IdleSeconds, bool Verbose,
                     TClientOptions Options = {}) {
    auto Client = Connect(System, Port, Options);
    Client->Subscribe("idle", [](const uint8_t*, std::size_t) {});
    Client->Settle(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(IdleSeconds >= 5 ? 1000 : 100));
    // The figures of the threads are collected before the first clock reading and printed after
    // the second, so that gathering them does not count as idle cost.
    const auto ThreadsBefore = Verbose ? ThreadFigures() : std::map<int, TThreadFigures>{};
    const TNanos Before = SelfCpuNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(IdleSeconds * 1000)));
    const TNanos After = SelfCpuNs();
    if (Verbose) {
        std::fprintf(stderr, "  idle %s:\n", System.Name.c_str());
        PrintThreadFigures(ThreadsBefore, ThreadFigures());
    }
    return static_cast<double>(After - Before) / 1e6;
}

// ---- the table ---------------------------------------------------------------------------------

std::string SizeText(int64_t Value) {
    // Whole units only, with the rest cut off: 65536 becomes "64 KiB" and one and a half MiB
    // becomes "1 MiB".
    if (Value >= (1ll << 20))
        return std::to_string(Value >> 20) + " MiB";
    return std::to_string(Value >> 10) + " KiB";
}

enum class TGoal : uint8_t { Ahead, Within12, Report };

// One row of the table before it has figures. Key ties it to its cells and to its entry in
// GroupKeys, and LowerBetter decides both which peer is best and which way the ratio must go.
struct TMetric {
    std::string Key;
    std::string What;
    std::string Unit;
    int Digits;
    bool LowerBetter;
    TGoal Goal;
    std::string Note; // where the row cannot be made equal
};

// With no value, Text is the reason. With both, Text qualifies the value: such a peer is not taken
// as the best, and for ours it means that the row is not met.
struct TCell {
    std::optional<double> Value;
    std::string Text; // why there is no value, or what qualifies it ("12 lost")
};

// Filled by RunPeerRows and read through the two functions below, so both are empty until it has
// run and are filled anew by each run.
std::vector<std::string> GPeerFacts;
std::vector<TPeerPlotPoint> GPlot;

} // namespace

const std::vector<std::string>& PeerFacts() {
    return GPeerFacts;
}

const std::vector<TPeerPlotPoint>& PeerPlot() {
    return GPlot;
}

void ProfileOurRoundTrip(int Exchanges) {
    // Declared before the server, so it outlives the process that writes its log there.
    TScratchFolder Folder("linkwell-bench-profile");
    const TSystem Ours = Systems().front();
    if (const std::string Why = Missing(Ours); !Why.empty())
        Fail("Linkwell " + Why);
    const auto Server = StartServer(Ours, Folder);
    const TRoundTrip Trip = MeasureRoundTrip(Ours, Server->Port(), Exchanges, {}, true);
    std::cout << Exchanges << " exchanges, p50 " << Fixed(Trip.P50Us, 0) << " us" << std::endl;
}

void RunPeerRows(const TConfig& Config, std::vector<TRow>& Rows) {
    // A thousand clients and their servers need more descriptors than the usual soft limit.
    rlimit Files{};
    // A process may raise its soft limit up to the hard one without privileges. Servers forked
    // later inherit it, which they need, since each client takes a descriptor on their side too.
    // If the call fails, the run goes on with the old limit.
    if (::getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur < Files.rlim_max) {
        Files.rlim_cur = Files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Files);
    }
    TScratchFolder Folder("linkwell-bench-peers");
    const std::vector<TSystem> All = Systems();
    std::vector<std::string> Skip;
    GPeerFacts.clear();
    for (const TSystem& System : All) {
        // Filled in the order of All, so Skip[S] belongs to All[S]. An empty text means that the
        // system takes part.
        Skip.push_back(Missing(System));
        if (!Skip.back().empty()) {
            std::cerr << "linkwell_bench: " << System.Name << " " << Skip.back() << std::endl;
            GPeerFacts.push_back(System.Name + ": " + Skip.back());
        } else {
            GPeerFacts.push_back(System.Name + ": " + Versions(System) + "; " + System.Semantics);
        }
    }

    const std::string Mi = SizeText(Config.PeerBulkBytes);
    // The order here is the order of the rows in the table. A new metric also needs its key in
    // GroupKeys, or the loop that builds the rows finds no group for it and leaves it out.
    const std::vector<TMetric> Metrics = {
        {"P1a", "Round trip A to B to A through the server, p50 of " + std::to_string(Config.PeerRoundTrips), "us", 0,
         true, TGoal::Ahead,
         "libnats at its default buffers what is published for its flusher thread (natsOptions_SetSendAsap off)"},
        {"P1b", "Round trip, p99", "us", 0, true, TGoal::Ahead, ""},
        {"P1c",
         "Round trip, handlers on the connection thread (OnReceive; the peers' model), p50 of " +
             std::to_string(Config.PeerRoundTrips),
         "us", 0, true, TGoal::Ahead,
         "ours: B answers from OnReceive on the connection that read the line, A's OnReceive wakes A's sender, "
         "which sends through the action queue; the peers' figures are those of P1"},
        {"P1d", "Round trip, handlers on the connection thread, p99", "us", 0, true, TGoal::Ahead, ""},
        {"P2a",
         "Fan-out: 1 sender, " + std::to_string(Config.PeerReceivers) + " receivers, " +
             std::to_string(Config.PeerFanLines) + " lines each, delivered to all",
         "lines/s", 0, false, TGoal::Ahead, ""},
        {"P2b", "Fan-out: server CPU per million delivered lines", "ms", 0, true, TGoal::Report, ""},
        {"P3a", "Bulk: " + Mi + " from one client to another, end to end", "MiB/s", 0, false, TGoal::Ahead,
         "ours: uploads of " + SizeText(Config.OurUploadBytes) + " relayed as they arrive; peers: " +
             SizeText(Config.PeerMessageBytes) + " messages, 8 unacknowledged at most"},
        {"P3b", "Bulk: CPU per MiB, clients and server together", "ms/MiB", 2, true, TGoal::Within12, ""},
        {"P4a", std::to_string(Config.PeerClients) + " clients connect and are ready (lean clients)", "ms", 0, true,
         TGoal::Report, "ours logs in (challenge and user name); the peers connect and subscribe"},
        {"P4b", "Server resident memory per connected client", "KiB", 1, true, TGoal::Ahead, ""},
        {"P5", "One idle connected client: its process's CPU over " + Fixed(Config.PeerIdleSeconds, 1) + " s", "ms", 1,
         true, TGoal::Report, "every library at its default settings"},
        {"P5q", "The same, ours with the opt-in QuietIdle on", "ms", 1, true, TGoal::Report,
         "ours not at its default (the loop waits for its next deadline instead of 1 ms); the peers' figures are "
         "those of P5"},
        {"P6a", "Over TLS: round trip A to B to A, p50 of " + std::to_string(Config.PeerRoundTrips), "us", 0, true,
         TGoal::Ahead, "every server serves a per-run certificate that every client verifies"},
        {"P6b", "Over TLS: round trip, p99", "us", 0, true, TGoal::Ahead, ""},
        {"P6c",
         "Over TLS: round trip, handlers on the connection thread (OnReceive), p50 of " +
             std::to_string(Config.PeerRoundTrips),
         "us", 0, true, TGoal::Ahead, "as P1c; the peers' figures are those of P6"},
        {"P6d", "Over TLS: round trip, handlers on the connection thread, p99", "us", 0, true, TGoal::Ahead, ""},
        {"P7a", "Over TLS: bulk " + Mi + " from one client to another, end to end", "MiB/s", 0, false, TGoal::Ahead,
         "as P3"},
        {"P7b", "Over TLS: bulk CPU per MiB, clients and server together", "ms/MiB", 2, true, TGoal::Within12, ""},
    };
    std::map<std::string, std::vector<TCell>> Cells;
    // Every row gets one cell for each system at the start, so later code can index by S without
    // asking whether anything was measured.
    for (const TMetric& Metric : Metrics)
        Cells[Metric.Key].resize(All.size());
    // Sets only the text. A value stored before the failure stays: if the plain idle run worked
    // and the quiet one failed, P5 shows its figure followed by "(failed)" and is no longer a fair
    // result.
    const auto SetFailed = [&](const std::vector<std::string>& Keys, std::size_t S, const std::string& Why) {
        std::cerr << "linkwell_bench: " << All[S].Name << ": " << Why << std::endl;
        for (const std::string& Key : Keys)
            Cells[Key][S].Text = "failed";
    };

    // The keys that one measurement fills together. They decide what --only runs and which cells a
    // failure marks.
    static const std::map<int, std::vector<std::string>> GroupKeys = {
        {1, {"P1a", "P1b", "P1c", "P1d"}}, {2, {"P2a", "P2b"}}, {3, {"P3a", "P3b"}}, {4, {"P4a", "P4b"}},
        {5, {"P5", "P5q"}}, {6, {"P6a", "P6b", "P6c", "P6d"}}, {7, {"P7a", "P7b"}}};
    // Row by row, the systems in turn, each on a fresh server.
    // With --only naming peer rows, only their groups run (the others' cells stay empty).
    const auto Wanted = [&](int Group) {
        bool AnyPeerKey = false;
        for (const std::string& Key : Config.OnlyKeys)
            AnyPeerKey = AnyPeerKey || (!Key.empty() && Key[0] == 'P');
        // Without a key that begins with P, every group runs. With "P3a" alone only group 3 runs,
        // which fills P3b as well, because one measurement gives both.
        if (!AnyPeerKey)
            return true;
        for (const std::string& Key : GroupKeys.at(Group))
            if (Config.OnlyKeys.count(Key))
                return true;
        return false;
    };
    for (int Group = 1; Group <= 7; ++Group) {
        if (!Wanted(Group))
            continue;
        const bool TLS = Group >= 6;
        for (std::size_t S = 0; S < All.size(); ++S) {
            const TSystem& System = All[S];
            if (!Skip[S].empty()) {
                // A system that cannot run gets its reason in every row at once. Doing so again
                // for each further group changes nothing.
                for (auto& [Key, Row] : Cells)
                    Row[S].Text = Skip[S];
                continue;
            }
            if (TLS && !System.NoTLS.empty()) {
                for (const std::string& Key : GroupKeys.at(Group))
                    Cells[Key][S].Text = System.NoTLS;
                continue;
            }
            // One failure costs only this system's cells in this group. The exception destroys the
            // server on its way here, and the loop goes on with the next system.
            try {
                const auto Server = StartServer(System, Folder, TLS);
                const auto ThreadsBefore = Config.Verbose ? ThreadFigures() : std::map<int, TThreadFigures>{};
                // Read after the server has begun to listen, so the work of starting up is not in
                // the difference.
                const TNanos ServerCpuBefore = Server->CpuNs();
                const TNanos SelfBefore = SelfCpuNs();
                const TNanos WallBefore = NowNs();
                switch (Group) {
                case 1:
                case 6: {
                    // Ours twice, each on a fresh server: through the queues, then with the handlers
                    // in OnReceive. The peers have one model; their figures stand in both rows.
                    const std::string Row = Group == 1 ? "P1" : "P6";
                    const TClientOptions Plain{TLS, false};
                    const TRoundTrip Trip = MeasureRoundTrip(System, Server->Port(), Config.PeerRoundTrips, Plain);
                    Cells[Row + "a"][S].Value = Trip.P50Us;
                    Cells[Row + "b"][S].Value = Trip.P99Us;
                    // For a peer the second pair of rows repeats the first. Ours overwrites it
                    // with a second measurement.
                    TRoundTrip Hook = Trip;
                    if (System.Kind == TKind::Ours) {
                        // The hook run has its own server, while the first one stays up without
                        // clients until the end of the block.
                        const auto Fresh = StartServer(System, Folder, TLS);
                        Hook = MeasureRoundTrip(System, Fresh->Port(), Config.PeerRoundTrips,
                                                TClientOptions{TLS, false, true});
                    }
                    Cells[Row + "c"][S].Value = Hook.P50Us;
                    Cells[Row + "d"][S].Value = Hook.P99Us;
                    break;
                }
                case 2: {
                    const TFanOut Fan = MeasureFanOut(System, *Server, Config.PeerReceivers, Config.PeerFanLines);
                    Cells["P2a"][S].Value = Fan.LinesPerSecond;
                    Cells["P2b"][S].Value = Fan.ServerCpuMsPerMillion;
                    // The rate stays in the cell next to the number of lost lines, but this text
                    // keeps a peer that lost some from being the one ours is compared with.
                    if (Fan.Lost > 0)
                        Cells["P2a"][S].Text = std::to_string(Fan.Lost) + " lost";
                    break;
                }
                case 3: {
                    const TBulk Bulk = System.Kind == TKind::Ours
                                           ? MeasureOurBulk(*Server, Config.PeerBulkBytes, Config.OurUploadBytes)
                                           : MeasurePeerBulk(System, *Server, Config.PeerBulkBytes, Config.PeerMessageBytes);
                    Cells["P3a"][S].Value = Bulk.MiBPerSecond;
                    Cells["P3b"][S].Value = Bulk.CpuMsPerMiB;
                    break;
                }
                case 4: {
                    const TMany Many = MeasureManyClients(System, *Server, Config.PeerClients);
                    Cells["P4a"][S].Value = Many.ReadyMs;
                    Cells["P4b"][S].Value = Many.KiBPerClient;
                    break;
                }
                case 5:
                    Cells["P5"][S].Value = MeasureIdleMs(System, Server->Port(), Config.PeerIdleSeconds, Config.Verbose);
                    // The peers have no quiet mode, so their figure is repeated. Ours is measured
                    // a second time on the same server, after the first client has gone.
                    Cells["P5q"][S].Value = Cells["P5"][S].Value;
                    if (System.Kind == TKind::Ours)
                        Cells["P5q"][S].Value = MeasureIdleMs(System, Server->Port(), Config.PeerIdleSeconds,
                                                              Config.Verbose, TClientOptions{false, true});
                    break;
                case 7: {
                    const TClientOptions Over{true, false};
                    const TBulk Bulk =
                        System.Kind == TKind::Ours
                            ? MeasureOurBulk(*Server, Config.PeerBulkBytes, Config.OurUploadBytes, Over)
                            : MeasurePeerBulk(System, *Server, Config.PeerBulkBytes, Config.PeerMessageBytes, Over);
                    Cells["P7a"][S].Value = Bulk.MiBPerSecond;
                    Cells["P7b"][S].Value = Bulk.CpuMsPerMiB;
                    break;
                }
                }
                if (Config.Verbose) {
                    // The server's CPU is that of Server alone. For ours in groups 1 and 6 the
                    // second run went to Fresh, so its server time is not in this figure, while
                    // the wall time and the benchmark's own CPU include it.
                    std::fprintf(stderr, "  group P%d, %s: %.0f ms, benchmark process CPU %.0f ms, server CPU %.0f ms\n",
                                 Group, System.Name.c_str(), static_cast<double>(NowNs() - WallBefore) / 1e6,
                                 static_cast<double>(SelfCpuNs() - SelfBefore) / 1e6,
                                 static_cast<double>(Server->CpuNs() - ServerCpuBefore) / 1e6);
                    PrintThreadFigures(ThreadsBefore, ThreadFigures());
                }
            } catch (const std::exception& Error) {
                SetFailed(GroupKeys.at(Group), S, Error.what());
            }
        }
    }

    // The rows: ours, each peer's, and the ratio to the best peer.
    for (const TMetric& Metric : Metrics) {
        // A row appears only if its group ran. Without this test, --only would print the other
        // rows full of dashes.
        const bool Ran = std::any_of(GroupKeys.begin(), GroupKeys.end(), [&](const auto& Entry) {
            return Wanted(Entry.first) &&
                   std::find(Entry.second.begin(), Entry.second.end(), Metric.Key) != Entry.second.end();
        });
        if (!Ran)
            continue;
        const std::vector<TCell>& Row = Cells[Metric.Key];
        // Three forms: a value such as "41 us", a value with its remark such as "900000 lines/s
        // (12 lost)", or only the reason, with "-" when there is none.
        const auto CellText = [&](const TCell& Cell) {
            if (!Cell.Value)
                return Cell.Text.empty() ? std::string("-") : Cell.Text;
            std::string Text = Fixed(*Cell.Value, Metric.Digits) + " " + Metric.Unit;
            if (!Cell.Text.empty())
                Text += " (" + Cell.Text + ")";
            return Text;
        };
        TRow Out;
        Out.Key = Metric.Key;
        Out.What = Metric.What;
        Out.Library = CellText(Row[0]);
        std::string Peers;
        nlohmann::json Values = nlohmann::json::object();
        nlohmann::json Texts = nlohmann::json::object();
        // An index into All and Row, empty while no peer has an unqualified value. Index 0 never
        // gets here, since the loop passes over ours.
        std::optional<std::size_t> Best;
        for (std::size_t S = 0; S < All.size(); ++S) {
            Values[All[S].Name] = Row[S].Value ? nlohmann::json(*Row[S].Value) : nlohmann::json(nullptr);
            Texts[All[S].Name] = CellText(Row[S]);
            if (S == 0)
                continue;
            Peers += (Peers.empty() ? "" : "; ") + All[S].Name + " " + CellText(Row[S]);
            // A peer that lost messages is no fair best.
            if (Row[S].Value && Row[S].Text.empty() &&
                (!Best || (Metric.LowerBetter ? *Row[S].Value < *Row[*Best].Value : *Row[S].Value > *Row[*Best].Value)))
                Best = S;
        }
        Out.Limit = Peers;
        double Ratio = 0;
        // A best peer of 0, as an idle CPU reading can be, would divide by zero, so the row shows
        // no ratio. Otherwise the ratio is ours over theirs: 40 us against 50 us gives "0.80x" and
        // the peer's name, good where lower is better.
        if (Best && Row[0].Value && *Row[*Best].Value > 0) {
            Ratio = *Row[0].Value / *Row[*Best].Value;
            Out.Ratio = Fixed(Ratio, 2) + "x " + All[*Best].Name;
        } else {
            Out.Ratio = "-";
        }
        switch (Metric.Goal) {
        case TGoal::Ahead:
            Out.Target = Metric.LowerBetter ? "< 1x best peer" : "> 1x best peer";
            // Judged only when there is a ratio. Without one Met keeps its initial value, so a run
            // without peers neither passes nor fails.
            if (Out.Ratio != "-")
                Out.Met = Metric.LowerBetter ? AtMost(Config, Ratio, 1.0) : AtLeast(Config, Ratio, 1.0);
            break;
        case TGoal::Within12:
            Out.Target = "<= 1.2x best peer";
            if (Out.Ratio != "-")
                Out.Met = AtMost(Config, Ratio, 1.2);
            break;
        case TGoal::Report:
            Out.Target = "report";
            break;
        }
        // Comes after the judgement by ratio and overrides it: a high rate does not count if our
        // own value carries a remark.
        if (Row[0].Value && !Row[0].Text.empty())
            Out.Met = Config.Smoke ? TMet::NotChecked : TMet::No; // ours lost lines
        // The same row for a machine to read: unrounded values with null where there are none,
        // next to the texts as shown.
        Out.Figures = {{"unit", Metric.Unit},     {"lower_better", Metric.LowerBetter},
                       {"values", Values},        {"cells", Texts},
                       {"note", Metric.Note},     {"best_peer", Best ? All[*Best].Name : ""},
                       {"ratio", Out.Ratio == "-" ? nlohmann::json(nullptr) : nlohmann::json(Ratio)}};
        Rows.push_back(Out);
    }

    GPlot.clear();
    for (std::size_t S = 0; S < All.size(); ++S) {
        // Every system gets its point, including skipped ones. The value -1 stands for a missing
        // figure, which cannot be mistaken for a real one because times and rates are not
        // negative.
        GPlot.push_back({All[S].Name, Cells["P1a"][S].Value.value_or(-1), Cells["P1b"][S].Value.value_or(-1),
                         Cells["P2a"][S].Value.value_or(-1), Cells["P6a"][S].Value.value_or(-1),
                         Cells["P6b"][S].Value.value_or(-1)});
        // Ours a second time, with its handlers in OnReceive (rows P1c and P6c), labelled "OnReceive"
        // (short enough to stand under its bars); no fan-out bar.
        if (All[S].Kind == TKind::Ours)
            GPlot.push_back({"OnReceive", Cells["P1c"][S].Value.value_or(-1),
                             Cells["P1d"][S].Value.value_or(-1), -1, Cells["P6c"][S].Value.value_or(-1),
                             Cells["P6d"][S].Value.value_or(-1)});
    }
}

} // namespace linkwell::bench
