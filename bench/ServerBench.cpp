// Row 8: the reference server, run in-process. A swarm of lean clients (one epoll thread, the
// protocol spoken by hand) connects and logs in all at once, timed from the first connect to the
// last confirmed user name. Then a chat fan-out: each of the first Senders clients sends its lines
// in one burst, and every other client must receive every line, in order per sender, with none
// lost; the figure is the lines delivered per second from the first send to the last delivery.
// The swarm also skips the client-list documents the server pushes (parsing their blocks) and
// answers keep-alive probes, as any client must. Rows 8g and 8h run the same with the metrics
// endpoint scraped throughout against runs without it; row 8i times held login verdicts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "BenchSupport.h"
#include "Rows.h"

#ifdef LINKWELL_BENCH_NO_SERVER

namespace linkwell::bench {
void RunServerRows(const TConfig&, std::vector<TRow>&) {
    throw std::runtime_error("server row: the reference server was not built (LINKWELL_TOOLS is OFF)");
}
} // namespace linkwell::bench

#else

#include "linkwell/engine/HashFunctions.h"
#include "BenchServer.h"
#include "linkwell/engine/Protocol.h"
#include "server/Server.h"
#include "support/RedisUnderTest.h"

namespace linkwell::bench {

namespace {

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error("server row: " + What);
}

// The login steps in the order a client passes through them. Each received line moves the client
// one step on, until LoggedIn, where it stays.
enum class TPhase : uint8_t { Greeting, LoginPrompt, Challenge, Verdict, UserPrompt, UserConfirm, LoggedIn };

// The state of one connection. In and Out are byte queues with a head index: what lies before the
// head is already parsed or sent, and is dropped later in bulk so that not every line moves the
// rest of the buffer.
struct TSwarmClient {
    int Fd = -1;
    int Index = 0;
    TPhase Phase = TPhase::Greeting;
    std::string In;
    std::size_t InHead = 0;
    std::string Out;
    std::size_t OutHead = 0;
    // Mirrors whether EPOLLOUT is set for the socket, so that Flush calls epoll_ctl only on a
    // change.
    bool WantWrite = false;
    // Set by a block header: the next line is a size, not a message.
    bool ExpectSizeLine = false;
    // Raw bytes of the current block still to come. While it is above 0, Parse must not look for
    // line ends.
    int64_t RawLeft = 0;
    std::vector<int> NextFrom; // per sender: the number of its next line
    int64_t Received = 0;
    // The client-list document being received: its ID, bytes still due and lines so far.
    int32_t ListID = 0;
    // Counts down over the whole document, which may span several blocks, while RawLeft covers one
    // block.
    int64_t ListLeft = 0;
    int ListLines = 0;
    bool RawIsList = false;   // the block's bytes being read belong to the document
    bool ListComplete = false; // a whole document has named every other client
};

// One thread drives every client: non-blocking sockets on an epoll set.
class TSwarm {
public:
    // Client I connects to Ports[I % Ports.size()].
    // NamePrefix goes before every login and user name, so that a swarm that follows another at
    // once does not ask for names the servers may still hold for the one before.
    TSwarm(std::vector<uint16_t> Ports, int Clients, int Senders, std::string Password, std::string NamePrefix = {})
        : FPorts(std::move(Ports)), FSenders(Senders), FPassword(std::move(Password)),
          FNamePrefix(std::move(NamePrefix)), FClients(static_cast<std::size_t>(Clients)) {
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (FEpoll < 0)
            Fail(std::string("epoll_create1: ") + std::strerror(errno));
    }
    // Closing the sockets ends the sessions; the server sees the clients leave without any
    // farewell.
    ~TSwarm() {
        for (TSwarmClient& Client : FClients)
            if (Client.Fd >= 0)
                ::close(Client.Fd);
        ::close(FEpoll);
    }

    // Connects and logs in every client; returns the nanoseconds from the first connect to the
    // last confirmation.
    TNanos LogInAll(int TimeoutMs) {
        const TNanos Start = NowNs();
        // All connections are opened before any event is handled, so the server meets the whole
        // crowd at once and the logins advance side by side in Run.
        for (std::size_t I = 0; I < FClients.size(); ++I)
            Open(FClients[I], static_cast<int>(I));
        Run(
            TimeoutMs, [this] { return FLoggedIn == static_cast<int>(FClients.size()); }, "logged in");
        // The end is the moment noted when the last confirmation was parsed, not the moment Run
        // returned.
        return FLastLogin - Start;
    }

    // Every sender sends Lines chat lines in one burst; returns the nanoseconds until the last
    // line has reached the last receiver.
    TNanos FanOut(int Lines, int TimeoutMs) {
        // Each line goes to everyone but its sender: 50 senders, 1000 lines and 500 clients make
        // 50 * 1000 * 499 = 24950000 deliveries. The casts keep the product in 64 bits.
        FExpected = static_cast<int64_t>(FSenders) * Lines * (static_cast<int64_t>(FClients.size()) - 1);
        FDelivered = 0;
        // Numbering starts again at 0 in each call, so FanOut can be repeated on one swarm. That
        // works because a call returns only after all its lines have arrived.
        for (TSwarmClient& Client : FClients) {
            Client.NextFrom.assign(static_cast<std::size_t>(FSenders), 0);
            Client.Received = 0;
        }
        // Putting the lines together is part of the measured time.
        const TNanos Start = NowNs();
        for (int S = 0; S < FSenders; ++S) {
            TSwarmClient& Sender = FClients[static_cast<std::size_t>(S)];
            for (int L = 0; L < Lines; ++L)
                Sender.Out += protocol::FormatChat("m " + std::to_string(S) + " " + std::to_string(L)) + "\r\n";
            // Sends as much of the burst as the socket takes now; the rest stays in Out and leaves
            // when Run sees EPOLLOUT. A slow reader therefore does not hold up the other senders.
            Flush(Sender);
        }
        Run(
            TimeoutMs, [this] { return FDelivered >= FExpected; }, "fan-out lines delivered");
        const TNanos End = FLastDelivery;
        // Every receiver got every line of every other sender.
        for (const TSwarmClient& Client : FClients) {
            // A sender does not get its own lines. With 50 senders of 1000 lines each, a sender
            // must have 49000 and any other client 50000. The total alone could hide one client's
            // surplus behind another's shortage.
            const int64_t Want = static_cast<int64_t>(FSenders - (Client.Index < FSenders ? 1 : 0)) * Lines;
            if (Client.Received != Want)
                Fail("client " + std::to_string(Client.Index) + " received " + std::to_string(Client.Received) +
                     " lines, expected " + std::to_string(Want));
        }
        return End - Start;
    }

    // Waits until every client has received a whole client-list document naming every other
    // client; returns the nanoseconds from the last login confirmation to the last such document.
    TNanos ListsComplete(int TimeoutMs) {
        // Call after LogInAll. Documents are already counted while logins run, so this may return
        // without waiting.
        Run(
            TimeoutMs, [this] { return FListsComplete == static_cast<int>(FClients.size()); }, "shown every other client");
        // The last document can be parsed before the last confirmation; that counts as 0, not as a
        // negative time.
        return std::max<TNanos>(FLastListComplete - FLastLogin, 0);
    }

    int64_t Delivered() const { return FDelivered; }

private:
    void Open(TSwarmClient& Client, int Index) {
        Client.Index = Index;
        Client.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (Client.Fd < 0)
            Fail(std::string("socket: ") + std::strerror(errno));
        // Switches off Nagle's algorithm, which could hold back short lines and would then show up
        // in the latency figures.
        const int One = 1;
        ::setsockopt(Client.Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Clients are dealt out in turn: with three ports, clients 0, 3 and 6 go to the first, 1,
        // 4 and 7 to the second.
        Address.sin_port = htons(FPorts[static_cast<std::size_t>(Index) % FPorts.size()]);
        // EINPROGRESS is the normal answer of a non-blocking connect. If the connection fails
        // later, epoll reports it and recv in Receive raises the error.
        if (::connect(Client.Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 && errno != EINPROGRESS)
            Fail(std::string("connect: ") + std::strerror(errno));
        epoll_event Event{};
        // Only reading at first: the server speaks first, so there is nothing to send, which
        // agrees with WantWrite being false.
        Event.events = EPOLLIN;
        // The index leads from an event back to its client; it stays valid because FClients keeps
        // its size.
        Event.data.u32 = static_cast<uint32_t>(Index);
        if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Client.Fd, &Event) != 0)
            Fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    // The event loop behind every wait of the swarm. It handles events until Done holds and raises
    // at the deadline, with What and the counters in the message. Done is tested first, so a
    // condition that already holds returns at once.
    template <class TDone> void Run(int TimeoutMs, TDone Done, const char* What) {
        const TNanos Deadline = NowNs() + static_cast<TNanos>(TimeoutMs) * 1000000;
        std::vector<epoll_event> Events(256);
        while (!Done()) {
            if (NowNs() > Deadline)
                Fail(std::string("time-out waiting until all were ") + What + " (" + std::to_string(FLoggedIn) +
                     " logged in, " + std::to_string(FDelivered) + " of " + std::to_string(FExpected) +
                     " lines delivered)");
            // The wait is capped at 100 ms so that the deadline is checked even when no socket
            // stirs.
            const int Count = ::epoll_wait(FEpoll, Events.data(), static_cast<int>(Events.size()), 100);
            // An interrupted wait leaves Count at -1; the loop below then does nothing and the
            // next pass waits again.
            if (Count < 0 && errno != EINTR)
                Fail(std::string("epoll_wait: ") + std::strerror(errno));
            for (int I = 0; I < Count; ++I) {
                TSwarmClient& Client = FClients[Events[static_cast<std::size_t>(I)].data.u32];
                // Hang-ups and errors go to Receive as well, where recv tells which it was and
                // raises.
                if (Events[static_cast<std::size_t>(I)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    Receive(Client);
                if (Events[static_cast<std::size_t>(I)].events & EPOLLOUT)
                    Flush(Client);
            }
        }
    }

    void Receive(TSwarmClient& Client) {
        char Buffer[65536];
        for (;;) {
            const ssize_t Got = ::recv(Client.Fd, Buffer, sizeof Buffer, 0);
            if (Got > 0) {
                Client.In.append(Buffer, static_cast<std::size_t>(Got));
                Parse(Client);
                // A partly filled buffer suggests that the socket is empty, which saves a further
                // recv. Should more arrive meanwhile, the level-triggered epoll reports it again.
                // A full buffer is followed by another read.
                if (static_cast<std::size_t>(Got) < sizeof Buffer)
                    return;
                continue;
            }
            // The swarm does not expect the server to hang up in any phase, so an orderly close is
            // a failure too.
            if (Got == 0)
                Fail("the server closed client " + std::to_string(Client.Index) + "'s connection");
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            Fail("recv on client " + std::to_string(Client.Index) + ": " + std::strerror(errno));
        }
    }

    // Takes as many whole lines and raw bytes from In as are there, and leaves an unfinished line
    // for the next call. Called after each read, it depends on the state Dispatch sets: a size
    // line turns the bytes after it into raw data.
    void Parse(TSwarmClient& Client) {
        std::string& In = Client.In;
        for (;;) {
            // Raw data goes first, since it may contain line feeds that must not be taken for line
            // ends. With 1000 bytes due and 400 buffered, 400 are skipped and the next call goes
            // on with 600.
            if (Client.RawLeft > 0) {
                const auto Skip = std::min<int64_t>(Client.RawLeft, static_cast<int64_t>(In.size() - Client.InHead));
                if (Client.RawIsList)
                    CountListBytes(Client, std::string_view(In.data() + Client.InHead, static_cast<std::size_t>(Skip)));
                Client.InHead += static_cast<std::size_t>(Skip);
                Client.RawLeft -= Skip;
                if (Client.RawLeft > 0)
                    break;
            }
            const std::size_t Lf = In.find('\n', Client.InHead);
            if (Lf == std::string::npos)
                break;
            std::string_view Line(In.data() + Client.InHead, Lf - Client.InHead);
            // Moved on before the line is handled. Line still points into In, so handling it must
            // not change that buffer.
            Client.InHead = Lf + 1;
            if (!Line.empty() && Line.back() == '\r')
                Line.remove_suffix(1);
            HandleLine(Client, Line);
        }
        // A fully parsed buffer is cleared at no cost. Otherwise the parsed part is cut off only
        // once it exceeds 64 KiB, as erasing moves all bytes behind it.
        if (Client.InHead == In.size()) {
            In.clear();
            Client.InHead = 0;
        } else if (Client.InHead > 65536) {
            In.erase(0, Client.InHead);
            Client.InHead = 0;
        }
    }

    // Counts the lines of a client-list document as its bytes arrive (one CR LF per client).
    void CountListBytes(TSwarmClient& Client, std::string_view Bytes) {
        // A document may arrive in many pieces, so line ends are added up across calls.
        Client.ListLines += static_cast<int>(std::count(Bytes.begin(), Bytes.end(), '\n'));
        Client.ListLeft -= static_cast<int64_t>(Bytes.size());
        if (Client.ListLeft > 0)
            return;
        // The document is finished. Without an ID, later blocks are not counted until a new first
        // block names one.
        Client.RawIsList = false;
        Client.ListID = 0;
        // A list leaves out its receiver, so with 1000 clients it is whole at 999 lines. Shorter
        // ones, sent while others were still logging in, are passed over. ListComplete makes each
        // client count once.
        if (!Client.ListComplete && Client.ListLines == static_cast<int>(FClients.size()) - 1) {
            Client.ListComplete = true;
            ++FListsComplete;
            FLastListComplete = NowNs();
        }
    }

    // The line joins the end of the queue, so it cannot overtake bytes that are still waiting.
    void Send(TSwarmClient& Client, std::string_view Line) {
        Client.Out.append(Line);
        Client.Out += "\r\n";
        Flush(Client);
    }

    void Flush(TSwarmClient& Client) {
        const std::string Error = FlushSwarmOutput(FEpoll, static_cast<uint32_t>(Client.Index), Client.Fd, Client.Out,
                                                   Client.OutHead, Client.WantWrite);
        if (!Error.empty())
            Fail("send on client " + std::to_string(Client.Index) + ": " + Error);
    }

    // With the prefix "same-" client 1 becomes "same-login1" and "same-u1". Dispatch recognises
    // the swarm's own chat lines by the prefix and the "u", so the two must stay in step.
    std::string Name(const char* Prefix, const TSwarmClient& Client) const {
        return FNamePrefix + Prefix + std::to_string(Client.Index);
    }

    // Answers one line according to the phase. A line that does not fit its phase raises, except
    // the greeting and the challenge, whose text is taken as it comes.
    void HandleLine(TSwarmClient& Client, std::string_view Line) {
        switch (Client.Phase) {
        case TPhase::Greeting:
            Client.Phase = TPhase::LoginPrompt;
            return;
        case TPhase::LoginPrompt:
            if (Line != protocol::LoginNamePrompt)
                Fail("unexpected login prompt \"" + std::string(Line.substr(0, 60)) + "\"");
            Send(Client, Name("login", Client));
            Client.Phase = TPhase::Challenge;
            return;
        case TPhase::Challenge:
            // The reply is the MD5 of the challenge directly followed by the password, in hex, so
            // the password itself does not cross the wire. Stray blanks around the challenge would
            // change the hash.
            Send(Client, HashMD5Hex(std::string(protocol::Strip(Line)) + FPassword));
            Client.Phase = TPhase::Verdict;
            return;
        case TPhase::Verdict:
            if (Line != protocol::LoginOK)
                Fail("login of client " + std::to_string(Client.Index) +
                     " refused: " + std::string(Line.substr(0, 60)));
            Client.Phase = TPhase::UserPrompt;
            return;
        case TPhase::UserPrompt:
            if (Line != protocol::UserNamePrompt)
                Fail("unexpected user name prompt \"" + std::string(Line.substr(0, 60)) + "\"");
            Send(Client, Name("u", Client));
            Client.Phase = TPhase::UserConfirm;
            return;
        case TPhase::UserConfirm:
            if (Line != protocol::LoginOK)
                Fail("user name of client " + std::to_string(Client.Index) + " refused");
            Client.Phase = TPhase::LoggedIn;
            // LoggedIn is not left again, so each client is counted once, and the last one to get
            // here sets the end time.
            ++FLoggedIn;
            FLastLogin = NowNs();
            return;
        case TPhase::LoggedIn:
            Dispatch(Client, protocol::Strip(Line));
            return;
        }
    }

    // Handles a line after login: block headers and sizes, keep-alive probes and chat. Other
    // messages are ignored, as the server may send events that the measurement does not need.
    void Dispatch(TSwarmClient& Client, std::string_view Line) {
        // Must come before all other tests: a size line carries no code and would otherwise be
        // dropped, and the raw bytes after it read as lines.
        if (Client.ExpectSizeLine) {
            Client.ExpectSizeLine = false;
            Client.RawLeft = protocol::ParseSizeLine(Line);
            if (Client.RawLeft < 0)
                Fail("negative block size");
            // With no raw bytes due, Parse would not reach CountListBytes, so an empty block that
            // ends a document is settled here.
            if (Client.RawIsList && Client.RawLeft == 0)
                CountListBytes(Client, {});
            return;
        }
        if (protocol::IsPing(Line)) {
            Send(Client, protocol::Pong);
            return;
        }
        const std::size_t First = Line.find(' ');
        if (First == std::string_view::npos)
            return;
        const std::string_view Rest = Line.substr(First + 1);
        // The code must be the whole item: it either ends the line or is followed by a space, so a
        // longer number starting with the same digits does not match.
        if (Rest.rfind(protocol::CodeBlock, 0) == 0 && (Rest.size() == 3 || Rest[3] == ' ')) {
            Client.ExpectSizeLine = true;
            const int32_t ID = protocol::ReadInt32(Line.substr(0, First), 0);
            if (Rest.size() > 3) {
                // A first block: "<id> 802 <data type> <total> ..."; data type 1000 is the list.
                const std::vector<std::string> Items = protocol::SplitItems(Rest);
                // The items are split from Rest, without the ID: 0 is the code, 1 the data type, 2
                // the total size.
                if (protocol::ItemInt32(Items, 1, -1) == 1000) {
                    Client.ListID = ID;
                    // A missing or unreadable total becomes -1 and raises below, because the end
                    // of the document could not be found without it.
                    Client.ListLeft = Items.size() > 2 ? protocol::ReadInt64(Items[2], -1) : -1;
                    Client.ListLines = 0;
                    if (Client.ListLeft < 0)
                        Fail("a client-list block without a size");
                }
            }
            // Later blocks carry no data type and are matched by ID. Zero means that no document
            // is open. Blocks of other transfers are skipped unread.
            Client.RawIsList = ID != 0 && ID == Client.ListID;
            return;
        }
        // Of the remaining messages only chat lines count.
        if (Rest.rfind("111 ", 0) != 0)
            return;
        // A line that a swarm before this one sent may still be on its way between the nodes of
        // a cluster when this one logs in: the server delivers it, and it is not this swarm's.
        if (Rest.substr(4).rfind(FNamePrefix + "u", 0) != 0)
            return;
        // "<prefix>u<S>: m <S> <L>"
        const std::size_t Mark = Rest.find(": m ");
        if (Mark == std::string_view::npos)
            Fail("unexpected chat line \"" + std::string(Line.substr(0, 60)) + "\"");
        const std::string_view Numbers = Rest.substr(Mark + 4);
        const std::size_t Space = Numbers.find(' ');
        const int Sender = protocol::ReadInt32(Numbers.substr(0, Space), -1);
        const int Number = protocol::ReadInt32(Numbers.substr(Space + 1), -1);
        // The server must not send a line back to its sender, so the client's own number raises
        // too. The size test catches chat that arrives before FanOut has set up NextFrom.
        if (Sender < 0 || Sender >= FSenders || Sender == Client.Index ||
            static_cast<std::size_t>(Sender) >= Client.NextFrom.size())
            Fail("chat line from an unexpected sender: \"" + std::string(Line.substr(0, 60)) + "\"");
        int& Next = Client.NextFrom[static_cast<std::size_t>(Sender)];
        if (Number != Next)
            Fail("client " + std::to_string(Client.Index) + " got line " + std::to_string(Number) + " of sender " +
                 std::to_string(Sender) + " where " + std::to_string(Next) + " was due (a line lost or reordered)");
        ++Next;
        ++Client.Received;
        // The swarm's total ends the wait in FanOut; the client's own count is compared
        // afterwards.
        ++FDelivered;
        // Noted for every line, so the last one leaves the end time.
        FLastDelivery = NowNs();
    }

    std::vector<uint16_t> FPorts;
    int FSenders;
    std::string FPassword;
    std::string FNamePrefix;
    // Sized once in the constructor. Events refer to clients by index, and code holds references
    // while sending.
    std::vector<TSwarmClient> FClients;
    int FEpoll = -1;
    int FLoggedIn = 0;
    TNanos FLastLogin = 0;
    // Still 0 during the login, so a time-out there reports 0 of 0 lines.
    int64_t FExpected = 0;
    int64_t FDelivered = 0;
    TNanos FLastDelivery = 0;
    int FListsComplete = 0;
    TNanos FLastListComplete = 0;
};

// GET /metrics from 127.0.0.1:Port every IntervalMs on a thread of its own until stopped, each
// answer read whole and checked for its status.
class TScraper {
public:
    TScraper(uint16_t Port, int IntervalMs) : FPort(Port), FInterval(IntervalMs) {
        FThread = std::thread([this] { Loop(); });
    }
    ~TScraper() {
        if (FThread.joinable())
            Stop();
    }
    TScraper(const TScraper&) = delete;
    TScraper& operator=(const TScraper&) = delete;
    // Stops and returns the number of whole answers; raises when one was not 200 with metrics.
    int Stop() {
        FStop.store(true);
        FThread.join();
        if (!FError.empty())
            Fail("scrape: " + FError);
        return FScrapes;
    }

private:
    void Loop() {
        TNanos Next = NowNs();
        while (!FStop.load()) {
            std::string Error = ScrapeOnce();
            if (!Error.empty()) {
                FError = Error;
                return;
            }
            ++FScrapes;
            Next += static_cast<TNanos>(FInterval) * 1000000;
            while (!FStop.load() && NowNs() < Next)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string ScrapeOnce() {
        auto Link = ConnectLink(FPort);
        static constexpr std::string_view Request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        Link->WriteAll(Request.data(), Request.size());
        std::string Answer;
        char Buffer[65536];
        for (std::size_t Got; (Got = Link->ReadSome(Buffer, sizeof Buffer)) > 0;)
            Answer.append(Buffer, Got);
        if (Answer.rfind("HTTP/1.1 200", 0) != 0 || Answer.find("linkwell_chat_lines_in_total") == std::string::npos)
            return "an answer without the metrics: " + Answer.substr(0, 60);
        return {};
    }

    uint16_t FPort;
    int FInterval;
    std::atomic<bool> FStop{false};
    int FScrapes = 0;
    std::string FError;
    std::thread FThread;
};

struct TServerRun {
    TNanos LoginNs = 0;
    TNanos FanOutNs = 0;
    int64_t Delivered = 0;
    int Scrapes = 0;
};

// The login and the fan-out of rows 8a and 8b on a fresh server, with or without the metrics
// endpoint (scraped throughout when it is there).
TServerRun RunLoginAndFanOut(const TConfig& Config, bool WithMetrics) {
    server::TServerOptions Options;
    if (WithMetrics)
        Options.MetricsListen = "127.0.0.1:0";
    TBenchServer Server(Options);
    std::unique_ptr<TScraper> Scraper;
    if (WithMetrics)
        Scraper = std::make_unique<TScraper>(Server.MetricsPort(), Config.ScrapeIntervalMs);
    TServerRun Run;
    {
        TSwarm Swarm({Server.Port()}, Config.ServerClients, Config.ServerSenders, BenchPassword());
        Run.LoginNs = Swarm.LogInAll(IoTimeoutMs);
        Run.FanOutNs = Swarm.FanOut(Config.ServerLinesPerSender, 2 * IoTimeoutMs);
        Run.Delivered = Swarm.Delivered();
    }
    if (Scraper)
        Run.Scrapes = Scraper->Stop();
    return Run;
}

// How much later than its hold each failed login's verdict arrives, in nanoseconds: a server that
// holds every failed verdict for Hold, one failed login after another from one connection each.
std::vector<double> VerdictLateness(int Samples, std::chrono::milliseconds Hold) {
    server::TServerOptions Options;
    Options.Throttle.FreeFailures = 0;
    Options.Throttle.FirstDelay = Hold;
    Options.Throttle.MaxDelay = Hold;
    Options.Throttle.AddressRefuseAfter = 0;
    Options.Throttle.NameRefuseAfter = 0;
    TBenchServer Server(Options);
    std::vector<double> Late;
    for (int I = 0; I < Samples; ++I) {
        auto Link = ConnectLink(Server.Port());
        Link->ReadLine(); // greeting
        if (Link->ReadLine() != protocol::LoginNamePrompt)
            Fail("no login prompt");
        Link->WriteLine("nobody");
        Link->ReadLine(); // challenge
        Link->WriteLine("not the answer");
        const TNanos Sent = NowNs();
        const std::string Verdict = Link->ReadLine();
        const TNanos Read = NowNs();
        if (Verdict != "530 Login rejected")
            Fail("a failed login answered \"" + Verdict.substr(0, 60) + "\"");
        Late.push_back(static_cast<double>(Read - Sent) -
                       static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Hold).count()));
    }
    return Late;
}

// Waits (bounded) until Count nodes have registered in Redis.
void WaitForNodes(const test::TRedisUnderTest& Redis, int Count) {
    const TNanos Deadline = NowNs() + static_cast<TNanos>(IoTimeoutMs) * 1000000;
    // Redis answers SCARD with an integer reply: three nodes give ":3" and CR LF. The raw reply is
    // compared, so an error reply counts as not yet.
    const std::string Want = ":" + std::to_string(Count) + "\r\n";
    while (Redis.Ask("SCARD linkwell:nodes") != Want) {
        if (NowNs() > Deadline)
            Fail("the nodes did not register in Redis");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Median nanoseconds for one chat line from one client to another, the two logged in at
// Ports (one port: the same node).
double MedianLineNs(std::vector<uint16_t> Ports, int Rounds, const std::string& NamePrefix) {
    // Two clients, one sender: client 0 sends and client 1 receives. With two ports they sit on
    // different nodes, with one port on the same.
    TSwarm Swarm(std::move(Ports), 2, 1, BenchPassword(), NamePrefix);
    Swarm.LogInAll(IoTimeoutMs);
    std::vector<double> Spans;
    // Each round sends one line and waits until it has arrived, so the spans do not overlap.
    for (int Round = 0; Round < Rounds; ++Round)
        Spans.push_back(static_cast<double>(Swarm.FanOut(1, IoTimeoutMs)));
    std::sort(Spans.begin(), Spans.end());
    // For an even count this is the upper of the two middle values: of 500 spans, the 251st.
    return Spans[Spans.size() / 2];
}

} // namespace

void RunServerRows(const TConfig& Config, std::vector<TRow>& Rows) {
    const int MostClients = std::max(Config.ServerClients, Config.ServerListClients);
    if (server::RaiseOpenFileLimit() < static_cast<std::size_t>(2 * MostClients + 100))
        Fail("the open-file limit is too low for " + std::to_string(MostClients) + " clients");

    // A crowd logs in at once; the figure is how long after the last login every client's view
    // is complete (a whole document naming every other client), at the server's default pacing.
    TNanos ListLoginNs = 0, ListNs = 0;
    {
        TBenchServer Server;
        TSwarm Swarm({Server.Port()}, Config.ServerListClients, 0, BenchPassword());
        ListLoginNs = Swarm.LogInAll(IoTimeoutMs);
        ListNs = Swarm.ListsComplete(IoTimeoutMs);
    }

    TBenchServer Server;
    TNanos LoginNs = 0, FanOutNs = 0;
    int64_t Delivered = 0;
    {
        TSwarm Swarm({Server.Port()}, Config.ServerClients, Config.ServerSenders, BenchPassword());
        LoginNs = Swarm.LogInAll(IoTimeoutMs);
        FanOutNs = Swarm.FanOut(Config.ServerLinesPerSender, 2 * IoTimeoutMs);
        Delivered = Swarm.Delivered();
    }

    const double LinesPerSecond = FanOutNs > 0 ? static_cast<double>(Delivered) / Seconds(FanOutNs) : 0;
    TRow Login;
    Login.Key = "8a";
    Login.What = "Reference server: " + std::to_string(Config.ServerClients) + " clients connect and log in";
    Login.Library = Fixed(static_cast<double>(LoginNs) / 1e6, 0) + " ms";
    Login.Limit = "-";
    Login.Ratio = Fixed(static_cast<double>(LoginNs) / 1e6 / Config.ServerClients, 2) + " ms/client";
    Login.Target = "report";
    Login.Figures = {{"clients", Config.ServerClients}, {"login_ms", static_cast<double>(LoginNs) / 1e6}};
    Rows.push_back(Login);

    TRow Fan;
    Fan.Key = "8b";
    Fan.What = "Reference server: chat fan-out, " + std::to_string(Config.ServerSenders) + " senders x " +
               std::to_string(Config.ServerLinesPerSender) + " lines to every other client";
    Fan.Library = Fixed(LinesPerSecond, 0) + " lines/s";
    Fan.Limit = "-";
    Fan.Ratio = std::to_string(Delivered) + " delivered, 0 lost";
    Fan.Target = "report; no line lost";
    Fan.Met = Config.Smoke ? TMet::NotChecked : TMet::Yes; // a lost or reordered line raises above
    Fan.Figures = {{"senders", Config.ServerSenders}, {"lines_per_sender", Config.ServerLinesPerSender},
                   {"delivered", Delivered},          {"lost", 0},
                   {"seconds", Seconds(FanOutNs)},    {"lines_per_s", LinesPerSecond}};
    Rows.push_back(Fan);

    // Three nodes that share one Redis, driven by the same swarm as the one node above.
    TNanos ClusterLoginNs = 0, ClusterFanOutNs = 0;
    int64_t ClusterDelivered = 0;
    double SameNodeNs = 0, CrossNodeNs = 0;
    {
        test::TRedisUnderTest Redis;
        server::TServerOptions Options;
        Options.RedisAddress = Redis.Address();
        TBenchServer N1(Options), N2(Options), N3(Options);
        WaitForNodes(Redis, 3);
        {
            TSwarm Swarm({N1.Port(), N2.Port(), N3.Port()}, Config.ServerClients, Config.ServerSenders,
                         BenchPassword());
            ClusterLoginNs = Swarm.LogInAll(IoTimeoutMs);
            ClusterFanOutNs = Swarm.FanOut(Config.ServerLinesPerSender, 2 * IoTimeoutMs);
            ClusterDelivered = Swarm.Delivered();
        }
        SameNodeNs = MedianLineNs({N1.Port()}, Config.ServerLatencyRounds, "same-");
        CrossNodeNs = MedianLineNs({N1.Port(), N2.Port()}, Config.ServerLatencyRounds, "across-");
    }

    // The metrics endpoint, scraped throughout, against none: alternating runs, medians of each.
    std::vector<double> LoginWith, LoginWithout, FanWith, FanWithout;
    int Scrapes = 0;
    for (int Rep = 0; Rep < Config.MetricsRepetitions; ++Rep) {
        for (bool WithMetrics : {Rep % 2 == 0, Rep % 2 != 0}) {
            const TServerRun Run = RunLoginAndFanOut(Config, WithMetrics);
            (WithMetrics ? LoginWith : LoginWithout).push_back(static_cast<double>(Run.LoginNs) / 1e6);
            (WithMetrics ? FanWith : FanWithout)
                .push_back(Run.FanOutNs > 0 ? static_cast<double>(Run.Delivered) / Seconds(Run.FanOutNs) : 0);
            Scrapes += Run.Scrapes;
        }
    }
    constexpr auto VerdictHold = std::chrono::milliseconds(20);
    const std::vector<double> Late = VerdictLateness(Config.VerdictSamples, VerdictHold);

    const double ListSeconds = Seconds(ListNs);
    TRow Lists;
    Lists.Key = "8c";
    Lists.What = "Reference server: " + std::to_string(Config.ServerListClients) +
                 " clients log in at once; every client-list view complete after the last login";
    Lists.Library = Fixed(ListSeconds * 1e3, 0) + " ms";
    Lists.Limit = "-";
    Lists.Ratio = "logins took " + Fixed(static_cast<double>(ListLoginNs) / 1e6, 0) + " ms";
    Lists.Target = "<= 2 s";
    Lists.Met = Config.Smoke ? TMet::NotChecked : (ListSeconds <= 2.0 ? TMet::Yes : TMet::No);
    Lists.Figures = {{"clients", Config.ServerListClients},
                     {"login_ms", static_cast<double>(ListLoginNs) / 1e6},
                     {"complete_ms", ListSeconds * 1e3}};
    Rows.push_back(Lists);

    TRow ClusterLogin;
    ClusterLogin.Key = "8d";
    ClusterLogin.What = "Reference server, 3 nodes sharing Redis: the " + std::to_string(Config.ServerClients) +
                        " clients of 8a spread over them connect and log in";
    ClusterLogin.Library = Fixed(static_cast<double>(ClusterLoginNs) / 1e6, 0) + " ms";
    ClusterLogin.Limit = Fixed(static_cast<double>(LoginNs) / 1e6, 0) + " ms on one node";
    ClusterLogin.Ratio = Fixed(static_cast<double>(ClusterLoginNs) / static_cast<double>(std::max<TNanos>(LoginNs, 1)), 2) +
                         "x the time";
    ClusterLogin.Target = "report";
    ClusterLogin.Figures = {{"login_ms", static_cast<double>(ClusterLoginNs) / 1e6},
                            {"one_node_login_ms", static_cast<double>(LoginNs) / 1e6}};
    Rows.push_back(ClusterLogin);

    const double ClusterLinesPerSecond =
        ClusterFanOutNs > 0 ? static_cast<double>(ClusterDelivered) / Seconds(ClusterFanOutNs) : 0;
    TRow ClusterFan;
    ClusterFan.Key = "8e";
    ClusterFan.What = "Reference server, 3 nodes sharing Redis: the chat fan-out of 8b";
    ClusterFan.Library = Fixed(ClusterLinesPerSecond, 0) + " lines/s";
    ClusterFan.Limit = Fixed(LinesPerSecond, 0) + " lines/s on one node";
    ClusterFan.Ratio = Fixed(ClusterLinesPerSecond / std::max(LinesPerSecond, 1.0), 2) + ", " +
                       std::to_string(ClusterDelivered) + " delivered, 0 lost";
    ClusterFan.Target = "report; no line lost";
    ClusterFan.Met = Config.Smoke ? TMet::NotChecked : TMet::Yes; // a lost or reordered line raises above
    ClusterFan.Figures = {{"delivered", ClusterDelivered}, {"lines_per_s", ClusterLinesPerSecond},
                          {"one_node_lines_per_s", LinesPerSecond}};
    Rows.push_back(ClusterFan);

    TRow Across;
    Across.Key = "8f";
    Across.What = "Reference server, 3 nodes sharing Redis: one chat line from a client to a client of another node "
                  "(median of " +
                  std::to_string(Config.ServerLatencyRounds) + ")";
    Across.Library = Fixed(CrossNodeNs / 1e3, 0) + " us";
    Across.Limit = Fixed(SameNodeNs / 1e3, 0) + " us within one node";
    Across.Ratio = "+" + Fixed((CrossNodeNs - SameNodeNs) / 1e3, 0) + " us";
    Across.Target = "report";
    Across.Figures = {{"cross_node_us", CrossNodeNs / 1e3}, {"same_node_us", SameNodeNs / 1e3}};
    Rows.push_back(Across);

    const std::string Scraped =
        "Reference server with --metrics-listen, scraped every " + std::to_string(Config.ScrapeIntervalMs) + " ms: ";
    TRow MetricsLogin;
    MetricsLogin.Key = "8g";
    MetricsLogin.What = Scraped + "the " + std::to_string(Config.ServerClients) + " logins of 8a (median of " +
                        std::to_string(Config.MetricsRepetitions) + ")";
    MetricsLogin.Library = Fixed(Median(LoginWith), 0) + " ms";
    MetricsLogin.Limit = Fixed(Median(LoginWithout), 0) + " ms without it";
    MetricsLogin.Ratio = Fixed(Median(LoginWith) / std::max(Median(LoginWithout), 1e-3), 2) + "x the time";
    MetricsLogin.Target = "report";
    MetricsLogin.Figures = {{"with_ms", LoginWith}, {"without_ms", LoginWithout}, {"scrapes", Scrapes}};
    Rows.push_back(MetricsLogin);

    TRow MetricsFan;
    MetricsFan.Key = "8h";
    MetricsFan.What = Scraped + "the chat fan-out of 8b (median of " + std::to_string(Config.MetricsRepetitions) + ")";
    MetricsFan.Library = Fixed(Median(FanWith), 0) + " lines/s";
    MetricsFan.Limit = Fixed(Median(FanWithout), 0) + " lines/s without it";
    MetricsFan.Ratio = Fixed(Median(FanWith) / std::max(Median(FanWithout), 1.0), 2) + " of the rate, " +
                       std::to_string(Scrapes) + (Scrapes == 1 ? " scrape" : " scrapes") + " in all";
    MetricsFan.Target = "report; no line lost";
    MetricsFan.Met = Config.Smoke ? TMet::NotChecked : TMet::Yes; // a lost or reordered line raises above
    MetricsFan.Figures = {{"with_lines_per_s", FanWith}, {"without_lines_per_s", FanWithout}, {"scrapes", Scrapes}};
    Rows.push_back(MetricsFan);

    TRow Verdicts;
    Verdicts.Key = "8i";
    Verdicts.What = "Reference server: a failed login's verdict held " + std::to_string(VerdictHold.count()) +
                    " ms, how late it arrives (" + std::to_string(Config.VerdictSamples) + " in a row)";
    Verdicts.Library = "p50 " + Fixed(Median(Late) / 1e6, 1) + " ms, max " +
                       Fixed(*std::max_element(Late.begin(), Late.end()) / 1e6, 1) + " ms late";
    Verdicts.Limit = "-";
    Verdicts.Ratio = Fixed(Median(Late) / 1e6 / static_cast<double>(VerdictHold.count()), 2) + " of the hold";
    Verdicts.Target = "report";
    Verdicts.Figures = {{"hold_ms", VerdictHold.count()},
                        {"late_p50_ms", Median(Late) / 1e6},
                        {"late_max_ms", *std::max_element(Late.begin(), Late.end()) / 1e6}};
    Rows.push_back(Verdicts);
}

} // namespace linkwell::bench

#endif
