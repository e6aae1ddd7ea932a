// linkwell_bench: measures, in one run and side by side on loopback, each figure of the library
// against this machine's own limit for the same work, and prints a table plus one JSON line.
//
//   linkwell_bench                 the full run (about five minutes at most)
//   linkwell_bench --smoke         small sizes, seconds, no targets checked (run by ctest)
//   linkwell_bench --rows 1,4      only the named row groups (1-3 are measured together;
//                                  "peers" names the rows beside the brokers, P1 to P7)
//   linkwell_bench --peer-data F   also write the peer rows' plot figures to F (for gnuplot)
//   linkwell_bench --markdown F    also write the table and the machine it ran on to F
//   linkwell_bench --profile F     with --markdown: take in F, the round trip's profile that
//                                  scripts/profile-round-trip wrote, beside the peer rows
//   linkwell_bench --only 1b,3a    only the named rows of their groups (for profiling; P4b and
//                                  the like run the peer rows' group of that row)
//   linkwell_bench --verbose       every single measurement on standard error
//   linkwell_bench --reps N --payload-mib M   fewer repetitions / another payload (for profiling)
//   linkwell_bench --profile-round-trip N     only N of our round trips of row P1, for callgrind
//                                  (scripts/profile-round-trip)
//
// Exit status: 0 when every target is met (or none is checked), 2 when a target is missed,
// 1 when a measurement could not be made.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

#include "BenchSupport.h"
#include "Rows.h"

namespace linkwell::bench {

TConfig TConfig::SmokeRun() {
    TConfig Config;
    Config.Smoke = true;
    Config.WarmUps = 0;
    Config.Repetitions = 1;
    Config.PayloadBytes = 4ll << 20;
    Config.LatencySamples = 200;
    Config.TimerPollSamples = 5;
    Config.ClientListSizes = {100, 1000};
    Config.IdleSeconds = 0.5;
    Config.MemoryBytes = 16ll << 20;
    Config.ServerClients = 20;
    Config.ServerListClients = 20;
    Config.ServerSenders = 4;
    Config.ServerLinesPerSender = 50;
    Config.ServerLatencyRounds = 20;
    Config.MetricsRepetitions = 1;
    Config.VerdictSamples = 5;
    Config.LongLinkBytes = 1 << 20;
    Config.LongLinkRepetitions = 1;
    Config.PeerRoundTrips = 50;
    Config.PeerReceivers = 5;
    Config.PeerFanLines = 20;
    Config.PeerBulkBytes = 4ll << 20;
    Config.PeerMessageBytes = 256ll << 10;
    Config.OurUploadBytes = 1ll << 20;
    Config.PeerClients = 20;
    Config.PeerIdleSeconds = 0.3;
    return Config;
}

TMet AtLeast(const TConfig& Config, double Value, double Min) {
    if (Config.Smoke)
        return TMet::NotChecked;
    return Value >= Min ? TMet::Yes : TMet::No;
}

TMet AtMost(const TConfig& Config, double Value, double Max) {
    if (Config.Smoke)
        return TMet::NotChecked;
    return Value <= Max ? TMet::Yes : TMet::No;
}

std::string Fixed(double Value, int Digits) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.*f", Digits, Value);
    return Text;
}

namespace {

struct TMachine {
    unsigned Cores = 0;
    std::string CPU;
    std::string Kernel;
    // What decides the throughput figures on a virtual machine, measured at start.
    std::string Virtualisation; // "paravirtualised (pvm)", "virtual machine" or "none seen"
    double FreshPageNs = 0;     // the first touch of a fresh 4 KiB page (fault and zeroing)
    double WakeUpNs = 0;        // one thread waking another blocked in read(), one way
};

// The cheapest of three rounds that each touch the pages of a fresh 32 MiB mapping once.
double MeasureFreshPageNs() {
    constexpr std::size_t Bytes = 32u << 20;
    constexpr std::size_t Page = 4096;
    double Best = 0;
    for (int Round = 0; Round < 3; ++Round) {
        void* Area = ::mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (Area == MAP_FAILED)
            return 0;
        auto* Bytes8 = static_cast<volatile char*>(Area);
        const TNanos Start = NowNs();
        for (std::size_t Offset = 0; Offset < Bytes; Offset += Page)
            Bytes8[Offset] = 1;
        const double PerPage = static_cast<double>(NowNs() - Start) / static_cast<double>(Bytes / Page);
        ::munmap(Area, Bytes);
        Best = Round == 0 ? PerPage : std::min(Best, PerPage);
    }
    return Best;
}

// Half the median round trip of a counter passed between two threads through two eventfds.
double MeasureWakeUpNs() {
    constexpr int Rounds = 2000;
    const int There = ::eventfd(0, EFD_CLOEXEC);
    const int Back = ::eventfd(0, EFD_CLOEXEC);
    if (There < 0 || Back < 0)
        return 0;
    std::thread Echo([There, Back] {
        uint64_t Value = 0;
        for (int I = 0; I < Rounds; ++I) {
            if (::read(There, &Value, sizeof Value) != sizeof Value || ::write(Back, &Value, sizeof Value) != sizeof Value)
                return;
        }
    });
    std::vector<double> Trips;
    Trips.reserve(Rounds);
    uint64_t Value = 1;
    for (int I = 0; I < Rounds; ++I) {
        const TNanos Start = NowNs();
        if (::write(There, &Value, sizeof Value) != sizeof Value || ::read(Back, &Value, sizeof Value) != sizeof Value)
            break;
        Trips.push_back(static_cast<double>(NowNs() - Start));
    }
    Echo.join();
    ::close(There);
    ::close(Back);
    return Trips.empty() ? 0 : Median(Trips) / 2;
}

std::string DescribeVirtualisation() {
    std::ifstream Symbols("/proc/kallsyms");
    for (std::string Line; std::getline(Symbols, Line);)
        if (Line.find(" pvm_") != std::string::npos)
            return "paravirtualised (pvm)";
    std::ifstream CpuInfo("/proc/cpuinfo");
    for (std::string Line; std::getline(CpuInfo, Line);)
        if (Line.rfind("flags", 0) == 0)
            return Line.find(" hypervisor") != std::string::npos ? "virtual machine" : "none seen";
    return "unknown";
}

// One line of the facts that decide the figures, for the table's header.
std::string HostFacts(const TMachine& Machine) {
    return "virtualisation " + Machine.Virtualisation + ", fresh 4 KiB page " + Fixed(Machine.FreshPageNs, 0) +
           " ns, thread wake-up " + Fixed(Machine.WakeUpNs / 1e3, 1) + " us";
}

TMachine DescribeMachine() {
    TMachine Machine;
    Machine.Cores = static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN));
    std::ifstream CpuInfo("/proc/cpuinfo");
    for (std::string Line; std::getline(CpuInfo, Line);) {
        if (Line.rfind("model name", 0) == 0) {
            Machine.CPU = Line.substr(Line.find(':') + 2);
            break;
        }
    }
    utsname Names{};
    if (::uname(&Names) == 0)
        Machine.Kernel = std::string(Names.sysname) + " " + Names.release + " " + Names.machine;
    Machine.Virtualisation = DescribeVirtualisation();
    Machine.FreshPageNs = MeasureFreshPageNs();
    Machine.WakeUpNs = MeasureWakeUpNs();
    return Machine;
}

const char* MetText(TMet Met) {
    switch (Met) {
    case TMet::Yes:
        return "yes";
    case TMet::No:
        return "NO";
    default:
        return "-";
    }
}

void PrintTable(std::ostream& Out, const std::vector<TRow>& Rows) {
    std::size_t Widths[7] = {1, 4, 7, 13, 5, 6, 3};
    const auto Cells = [](const TRow& Row) {
        return std::vector<std::string>{Row.Key,   Row.What,   Row.Library,     Row.Limit,
                                        Row.Ratio, Row.Target, MetText(Row.Met)};
    };
    for (const TRow& Row : Rows) {
        const auto C = Cells(Row);
        for (int I = 0; I < 7; ++I)
            Widths[I] = std::max(Widths[I], C[I].size());
    }
    const auto Line = [&](const std::vector<std::string>& C) {
        for (int I = 0; I < 7; ++I) {
            Out << C[I] << std::string(Widths[I] - C[I].size(), ' ');
            Out << (I < 6 ? "  " : "\n");
        }
    };
    Line({"#", "What", "Library", "Machine limit", "Ratio", "Target", "Met"});
    for (const TRow& Row : Rows)
        Line(Cells(Row));
}

std::string MarkdownCell(std::string Text) {
    std::string Escaped;
    for (char C : Text) {
        if (C == '|')
            Escaped += "\\|";
        else
            Escaped += C;
    }
    return Escaped;
}

std::string UtcDate() {
    const std::time_t Time = std::time(nullptr);
    std::tm Parts{};
    gmtime_r(&Time, &Parts);
    char Text[32];
    std::strftime(Text, sizeof Text, "%Y-%m-%d %H:%M UTC", &Parts);
    return Text;
}

std::string Count(int64_t Value, const char* One, const char* Many) {
    return std::to_string(Value) + " " + (Value == 1 ? One : Many);
}

std::string Thousands(int64_t Value) {
    std::string Digits = std::to_string(Value);
    for (int I = static_cast<int>(Digits.size()) - 3; I > 0; I -= 3)
        Digits.insert(static_cast<std::size_t>(I), ",");
    return Digits;
}

std::string Bytes(int64_t Value) {
    if (Value >= (1ll << 30) && Value % (1ll << 30) == 0)
        return std::to_string(Value >> 30) + " GiB";
    if (Value >= (1ll << 20))
        return std::to_string(Value >> 20) + " MiB";
    return std::to_string(Value >> 10) + " KiB";
}

// How each row is measured, for the generated document (sizes and counts from the run's own
// configuration).
std::vector<std::string> Legend(const TConfig& Config) {
    const std::string Block = Bytes(Config.BlockBytes);
    return {
        "**1** The client component's connection thread uploads " + Bytes(Config.PayloadBytes) +
            " from a `TMessageBinaryMemory` in " + Block +
            " blocks (with agreement: offer, acceptance, blocks; without: blocks at once) to an in-process peer "
            "that parses every block; timed from `ActionMessageQueue.Add` to the peer's last byte. Limit: `write()` "
            "of " +
            Block +
            " blocks from memory to a reader on a long-lived loopback connection, one `write()` per block. The "
            "library, uploading from memory with nothing else to do, hands up to 256 KiB of blocks (each with its "
            "own header lines) to the kernel in one write, which is why its uploads can beat that loop. Beside it "
            "the same loop "
            "sending a copy of the payload made just before its clock starts, as an application fills an upload's "
            "message just before it queues it (the plain loop sends one buffer again and again, whose pages the "
            "kernel has read before). On both sides the first round "
            "checksums every byte received and later rounds only move the bytes, so the limit is not held back by "
            "checking and the library is measured on the same terms.",
        "**2** The peer pushes " + Bytes(Config.PayloadBytes) + " as one transfer in " + Block +
            " blocks (unannounced: into memory; offered and accepted by the application: into a file); timed from "
            "the peer's first block to the finished download entering the incoming queue, after which the "
            "application checksums what it got (after the clocks: checking is the application's work). Beside the "
            "plain limit, the same raw loop into fresh memory and "
            "into a file shows what the sink itself costs: where the plain ratio misses its target while the ratio to "
            "the same-sink loop is near 1, the gap is the platform's (faulting in fresh pages, the page cache), "
            "not the library's.",
        "**3** The same over TLS 1.3 (the peer serves a per-run test certificate, which the library verifies). "
        "Limit: `SSL_write()` of " +
            Block +
            " blocks to an `SSL_read()` reader over loopback. In rows 1 to 3 every sender (the raw loop's writer, "
            "the connection thread of an upload, the peer of a download) runs on one CPU and every receiver on "
            "the other, so that both sides of each ratio run with the same placement.",
        "**1ac** to **3bc** The CPU time of the whole process (both ends of the transfer; the idle connections "
        "beside it add nothing measurable) per MiB during each library run of rows 1 to 3, against the same during "
        "the raw loop that puts the bytes in the same place (the plain loop for uploads, into fresh memory or a "
        "file for downloads); medians of the runs. CPU time moves less with the host than wall-clock time. An "
        "upload's message is filled before the clocks start (the application's work) and a download is checked "
        "after they stop. `linkwell_bench --verbose` prints, for every run, what each thread did (time run, time "
        "waiting to run, context switches; the connection thread is named `linkwell-conn`, the peers "
        "`bench-peer`).",
        "**9** Uploads and downloads (into memory) of " + Bytes(Config.LongLinkBytes) +
            " through a relay on loopback that delays each direction by half the round trip without limiting "
            "bandwidth (at most 64 MiB held per direction), against the plain raw loop through the same relay, "
            "and also the raw loop from a just-filled buffer (uploads) and into fresh memory (downloads) "
            "through it; medians of " +
            Count(Config.LongLinkRepetitions, "run", "runs") +
            " after one warm-up run. Uploads run with `AutoSendBuffer` on, as an application for long links sets "
            "them up. The relay delays what it forwards but takes every byte at once, so the sender's own "
            "acknowledgements come back at loopback speed: it cannot show the cap a fixed send buffer puts on a real "
            "long link (the buffer over the round trip; with the login's buffer of four 32 KiB packets, which the "
            "system doubles, 256 KiB / 50 ms = 5 MiB/s), which `AutoSendBuffer` lifts. **9ac** to **9dc**: CPU "
            "time per MiB of the same runs, as for rows 1 to 3 but without the relay's threads (named "
            "`bench-relay`): the relay stands for the link, not for either end. A transfer through the relay "
            "takes a few round trips, so its wall-clock ratio moves with how the relay's threads happen to be "
            "scheduled on two cores; the CPU figure does not.",
        "**10** A peer streams chat lines and pushed 256 KiB binaries to a client whose application does not "
        "poll, until it has sent " +
            Bytes(Config.Smoke ? (8ll << 20) : (64ll << 20)) +
            " or a few seconds have passed; the process's peak resident growth and what the incoming queue holds, "
            "with limits (4 MiB, 1000 results) under Block and DropOldest, and without limits. Figures only.",
        "**12** Rate limits. **12a**: a 20 s file upload under the component's limit (`SetRateLimits`, 8 MiB/s; "
        "smoke: 1 MiB/s for 1 s) into a peer that counts the payload bytes whose block arrived within 10 s of "
        "the first; target within 5 % of the limit. **12b**: the median chat round trip (the peer echoes each "
        "line; 200 lines 20 ms apart) while a 1 GiB upload from a sparse file runs at a limit of 32 MiB/s, "
        "against the same round trip on the idle connection just before; target at most twice. **12e**: the same "
        "with an upload that reads a stream of zeros with no file behind it: the difference between the two is "
        "what reading the file costs the connection thread, which reads each block before it writes it, so a "
        "chat line that comes during a slow read waits for it. **12c**: "
        "linkwell-server relays an upload to a recipient whose component asked for 4 MiB/s of downloads (a pace "
        "line); the recipient's bytes in over 10 s from its first block; target within 5 % of the limit. "
        "**12d**: the component's upload limit lowered from 8 to 2 MiB/s while a file upload runs; the payload "
        "bytes the peer received in the second after the change (target at most 1.15 times the new limit: the "
        "bucket keeps at most a tenth of a second at the new rate) and in the two seconds after that.",
        "**Host facts** in the header, measured at start: whether page faults are paravirtualised (kernel "
        "symbols `pvm_*`) or the CPU reports a hypervisor, the first touch of a fresh 4 KiB page (the cheapest of "
        "three rounds over a fresh 32 MiB mapping), and one thread waking another blocked in `read()` (half the "
        "median round trip through two eventfds).",
        "**4** " + Thousands(Config.LatencySamples) +
            " samples per direction, in slices alternating with the reference: a chat line from "
            "`ActionMessageQueue.Add` to the line read at the peer, and from the peer's write to the `TMessageChat` "
            "entering the incoming queue (stamped by a waker on the queue, so no polling delay counts). Limit: the "
            "round trip of a 20-byte line between two plain sockets. Added latency is the library's p50 less half "
            "a round trip (the wire's one-way trip). Both sides run with the same placement: the bench's thread on "
            "one CPU, the echo thread and the connection thread on the other, because a wake-up that lands on an "
            "idle CPU of a virtual machine costs tens of microseconds and, left to the scheduler, which side gets "
            "it is chance. Rows 4c and 4d carry the inbound line on to the application's `OnReceiveMessage`: 4c "
            "with the application blocked in `poll()` on the component's `WakeFd()` (" +
            Thousands(Config.LatencySamples) + " samples in the same slices), 4d polling on a 100 ms timer (" +
            Thousands(Config.TimerPollSamples) +
            " lines, each written at its own moment of the period, spread evenly over it); both against the same "
            "round trip.",
        "**P1** to **P7** The same work through `linkwell-server` and through the brokers a user would pick "
        "instead, each started by the benchmark as a process of its own on a free loopback port with a minimal "
        "configuration (no persistence, no authentication but ours) and killed after each measurement; every system "
        "gets a fresh server for each row group, and the systems take turns group by group. Clients: ours a "
        "`TLinkwellClient` per client, each owned by an application thread waiting in `poll()` on its `WakeFd` (a "
        "chat line stands for a message: the server relays it to every other client); NATS through libnats "
        "(`natsConnection_Publish`, asynchronous subscriptions), MQTT through libmosquitto (QoS 0, "
        "`mosquitto_loop_start`), Redis through hiredis (`PUBLISH` pipelined, 64 replies at a time, `SUBSCRIBE` on "
        "a second connection read by a thread of its own). **P1**: " +
            Thousands(Config.PeerRoundTrips) +
            " exchanges one at a time after a warm-up: A sends a short line, B's handler answers it, A's handler "
            "wakes the sender (chat, not commands: a command is answered by our server itself, while the peers' round "
            "trip goes through a second client, as chat does). **P1a/P1b** take every line of ours through the "
            "component's result queue to the application thread and answer through the action queue, the path the "
            "guide recommends to an application with a user interface; **P1c/P1d** run our handlers where the "
            "peers' clients run theirs, on the thread that read the line: B's in `OnReceive` on its connection "
            "thread, answering there on the hook's connection with the line that `protocol::FormatChat` makes, A's "
            "in `OnReceive` waking A's sender, which still sends through the action queue (the library has no "
            "documented call that writes from the application's thread). P1c/P1d is the fair headline beside the "
            "peers, since every system then runs its handlers on its reading thread; P1a/P1b says what the queue "
            "path costs on top (four more thread hand-offs per exchange). The peers have one model, so their "
            "figures stand in both. **P2**: the sender publishes " +
            Thousands(Config.PeerFanLines) + " lines in one burst to " + Thousands(Config.PeerReceivers) +
            " receivers, every line counted in order at every receiver; lines per second from the first publish to "
            "the last delivery, and the server's CPU time over the same span from `/proc/<pid>/stat` (10 ms ticks). "
            "**P3**: " +
            Bytes(Config.PeerBulkBytes) + " checksummed at the receiver; ours as uploads of " +
            Bytes(Config.OurUploadBytes) +
            " (`linkwell-server`'s default largest transfer), each offered to the recipient when it starts and relayed "
            "block by block as it arrives, two on their way at once; the peers as " +
            Bytes(Config.PeerMessageBytes) +
            " messages (NATS's default largest payload), each acknowledged by the receiver, at most 8 unacknowledged "
            "(what an application must do over a delivery that drops what a slow receiver cannot take); CPU of the "
            "benchmark process (all clients) and of the server together. **P4**: " +
            Thousands(Config.PeerClients) +
            " lean clients on one epoll thread speak each protocol's own opening: ours logs in (challenge, user name), "
            "NATS sends CONNECT, SUB and PING and waits for the PONG, MQTT sends CONNECT and SUBSCRIBE and waits for "
            "the SUBACK, Redis sends SUBSCRIBE; the server's resident size (VmRSS) one second after the last is ready "
            "less before the first connects, per client (ours also pushes every client the list of the others: the "
            "peers have no such list). **P5**: the benchmark process's CPU time with one connected, subscribed client "
            "and nothing else, over " +
            Fixed(Config.PeerIdleSeconds, 0) +
            " s at default settings; **P5q** the same for ours with the opt-in `QuietIdle` (its connection thread "
            "waits for a line until its next deadline instead of 1 ms), beside the peers' P5 figures, which are "
            "their defaults. **P6** and **P7**: P1 and P3 over TLS, each server serving a certificate made for the "
            "run (signed by a CA made for the run, names 127.0.0.1) that each client verifies against that CA: "
            "`linkwell-server --tls-cert`, `nats-server --tls`, a mosquitto listener with `certfile` and `keyfile`; "
            "Redis is left out because Debian's hiredis (0.14) has no TLS.",
        "**5** `TClientList.AssignUpdate` of a document naming every client into an empty list, then of one "
        "naming every other client (half leave), with join and leave handlers assigned; median over rounds that "
        "measure each size in turn.",
        "**6** CPU time of an idle connected connection thread, read from that thread's own clock, against a "
        "bare `poll()` loop with a 1 ms time-out on an idle socket, over the same seconds.",
        "**7** Peak resident-size growth of the whole process (the peers stream block by block) while the library "
        "uploads a " +
            Bytes(Config.MemoryBytes) + " file and downloads " + Bytes(Config.MemoryBytes) +
            " into a file; the peak is reset before each and sampled during it.",
        "**8** The reference server in-process, driven by lean clients on one epoll thread: " +
            Thousands(Config.ServerClients) +
            " connect and log in at once (first connect to last confirmation); then " +
            Thousands(Config.ServerSenders) + " of them send " + Thousands(Config.ServerLinesPerSender) +
            " chat lines each in one burst, and every other client must receive every line, in order per sender. "
            "Then, on a fresh server, " +
            Thousands(Config.ServerListClients) +
            " clients log in at once; row 8c is the time from the last login confirmation until every client has "
            "received a whole client-list document naming every other client. Rows 8d to 8f run three nodes that "
            "share one redis-server on loopback: the swarm of 8a and 8b spread over them (client i at node i mod 3), "
            "and one line at a time between two clients at two nodes against two at one node. Rows 8g and 8h run "
            "the work of 8a and 8b " +
            Count(Config.MetricsRepetitions, "time", "times") +
            " on a fresh server with `--metrics-listen` while a thread scrapes `/metrics` every " +
            std::to_string(Config.ScrapeIntervalMs) +
            " ms (Prometheus's usual interval is 15 s), alternating with as many runs on a server without it; "
            "medians of each (the counters themselves are counted with or without the endpoint: what the rows "
            "compare is serving and scraping them). Row 8i: " +
            Thousands(Config.VerdictSamples) +
            " failed logins one after another against a server that holds every failed verdict for 20 ms; the "
            "figure is how much later than that the verdict arrives (from the answer sent to the verdict read).",
    };
}

// The peer rows as a table of their own: our figure, each peer's, the ratio to the best peer.
void WritePeerMarkdown(std::ostream& Out, const std::vector<TRow>& Rows) {
    std::vector<const TRow*> Peers;
    for (const TRow& Row : Rows)
        if (Row.Key.rfind("P", 0) == 0 && Row.Figures.contains("cells"))
            Peers.push_back(&Row);
    if (Peers.empty())
        return;
    Out << "## Beside the brokers\n\n";
    Out << "The same work through `linkwell-server` and through NATS, MQTT and Redis pub/sub in the same run "
           "(`scripts/bench --rows peers`; how: **P1** to **P7** below). The ratio is ours over the best peer's "
           "figure; below 1 is better where less is better (times, CPU, memory), above 1 where more is better "
           "(rates). What each system ran, asked of its programs and libraries during the run, and what its "
           "delivery promises:\n\n";
    for (const std::string& Fact : PeerFacts())
        Out << "- " << MarkdownCell(Fact) << "\n";
    Out << "\n| # | What |";
    std::vector<std::string> Systems;
    for (auto It = Peers.front()->Figures["cells"].begin(); It != Peers.front()->Figures["cells"].end(); ++It)
        Systems.push_back(It.key());
    // Ours first, then the peers as the run had them.
    std::stable_partition(Systems.begin(), Systems.end(), [](const std::string& Name) { return Name == "Linkwell"; });
    for (const std::string& System : Systems)
        Out << " " << System << " |";
    Out << " Ratio to best peer | Target | Met |\n|---|---|";
    for (std::size_t I = 0; I < Systems.size(); ++I)
        Out << "---|";
    Out << "---|---|---|\n";
    for (const TRow* Row : Peers) {
        Out << "| " << Row->Key << " | " << MarkdownCell(Row->What);
        const std::string Note = Row->Figures.value("note", "");
        if (!Note.empty())
            Out << " (" << MarkdownCell(Note) << ")";
        Out << " |";
        for (const std::string& System : Systems)
            Out << " " << MarkdownCell(Row->Figures["cells"].value(System, "-")) << " |";
        Out << " " << MarkdownCell(Row->Ratio) << " | " << MarkdownCell(Row->Target) << " | " << MetText(Row->Met)
            << " |\n";
    }
    Out << "\n![Round-trip percentiles (plain and over TLS) and fan-out throughput per system, ours a second "
           "time with its handlers in OnReceive (P1c, P6c), from the same run](peers.png)\n\n";
}

// Where we trail: the round trip's client-side profile that scripts/profile-round-trip wrote
// (taken in as it is; its figures are that script's), and what the bulk relay would need.
void WhereWeTrail(std::ostream& Out, const std::string& ProfilePath) {
    Out << "## Where we trail, and why\n\n";
    Out << "**Round trip (P1, P6).** Each exchange crosses four threads on the client side: A's application "
           "thread queues the line for A's connection thread, which writes it; B's connection thread reads it and "
           "posts it to B's application thread, whose handler queues the answer for B's connection thread; and "
           "back to A the same way. Each crossing is a wake-up of a sleeping thread (the header's thread wake-up "
           "figure; on a virtual machine tens of microseconds), where the peers' clients call the handler on the "
           "thread that read the message (and hiredis writes from the caller's thread). The profile below counts "
           "what an exchange costs in instructions and system calls; the kernel's share (the wake-ups) is not in "
           "its instruction counts:\n\n";
    std::ifstream Profile(ProfilePath);
    std::string Line;
    bool Any = false;
    while (std::getline(Profile, Line)) {
        if (Line.rfind("<!--", 0) == 0 || (!Any && Line.empty()))
            continue;
        Out << Line << "\n";
        Any = true;
    }
    if (!Any)
        Out << "(No profile: run `scripts/profile-round-trip`, then `scripts/bench`.)\n";
    Out << "\nRows **P1c/P1d** and **P6c/P6d** show the other model the library already offers: handlers in "
           "`OnReceive` on the connection thread, as the peers' clients run theirs, which takes the result queue "
           "and the answer's action queue out of the exchange (two crossings less on each side). What would close "
           "the rest of the queue path: the application's thread writing a small action itself when the "
           "connection thread is idle (one crossing less each way); that changes which thread writes to the "
           "connection, which the library's threading promises fix today. On the queue path itself, a line wait "
           "that found nothing now stands for the connected test that follows it and a wait after an empty look "
           "polls before it reads (fewer reads that find nothing, here and on an idle connection), and a line "
           "goes out and comes in without the copies it used to take.\n\n";
    Out << "**Memory per client (P4b).** What stays is each connection's own records: the server's, the "
           "library's client record with its upload list, the socket's channel and the entries in the table of "
           "connections and in the set of user names; the client's line in the shared list document every client "
           "is pushed (the peers push none); and the bookkeeping of the client-list documents still on their way "
           "a second after the logins. The rest of the figure is code pages of the server touched by the first "
           "logins. Output and input buffers are given back once drained, also between the blocks of a round of "
           "client lists, a client's list line is made when a list is, and the login's digests and random "
           "generator are tried, and so loaded, when the server starts (the design notes say how). Closing the gap "
           "would take one allocation per connection for the server's and the library's records together, and the "
           "fields only transfers use (resumption, pacing, upload times) kept apart until a transfer starts.\n\n";
    Out << "**Bulk (P3, P7).** `linkwell-server` offers an upload to the recipient when it starts and sends each "
           "block on as it arrives (`--relay-whole` brings back offering it only once whole), so a transfer no "
           "longer crosses the two links one after the other. With two uploads on their way at once, relaying "
           "whole had already kept both links busy for most of the run, so what streaming gains is the start and "
           "the end of each upload, not CPU: the server still keeps the whole upload in its store (in a spool file "
           "past 1 MiB, each byte written to the file and read back from it), and the sending client, the server "
           "and the receiving client each copy every byte. That store is what the brokers have no counterpart "
           "for: it lets a recipient accept later, a client that logs in during the upload get it, and a cut upload "
           "or download resume, where a broker passes each message on and forgets it. What would close the CPU gap "
           "without giving that up: a recipient that is caught up served from the bytes just read rather than from "
           "the spool file, and a plain-TCP recipient that lags served from the file by sendfile (one copy less in "
           "each case).\n\n";
}

// The peer rows' figures for the plot: one line per system, "name p50_us p99_us lines_per_s
// tls_p50_us tls_p99_us".
void WritePeerData(const std::string& Path) {
    std::ofstream Out(Path, std::ios::trunc);
    if (!Out)
        throw std::runtime_error("Cannot write " + Path);
    Out << "# system p50_us p99_us fanout_lines_per_s tls_p50_us tls_p99_us (-1: no figure)\n";
    for (const TPeerPlotPoint& Point : PeerPlot())
        Out << "\"" << Point.System << "\" " << Point.RoundTripP50Us << " " << Point.RoundTripP99Us << " "
            << Point.FanOutLinesPerSecond << " " << Point.TLSRoundTripP50Us << " " << Point.TLSRoundTripP99Us << "\n";
}

void WriteMarkdown(const std::string& Path, const std::vector<TRow>& Rows, const TMachine& Machine,
                   const TConfig& Config, double TotalSeconds, const std::string& ProfilePath) {
    std::ofstream Out(Path, std::ios::trunc);
    if (!Out)
        throw std::runtime_error("Cannot write " + Path);
    Out << "<!-- Generated by scripts/bench (linkwell_bench --markdown); do not edit by hand. -->\n\n";
    Out << "# Performance\n\n";
    Out << "<!-- readme:begin -->\n";
    Out << "Measured by `scripts/bench` on " << UtcDate() << ": " << Machine.Cores << " cores ("
        << MarkdownCell(Machine.CPU) << "), " << Machine.Kernel << ", " << HostFacts(Machine) << " (measured at start), "
        << Fixed(TotalSeconds, 0) << " s for the whole run. Each ratio compares the library with this machine's own limit for the same "
           "work, measured side by side in the same run on loopback; throughput figures are medians of "
        << Count(Config.Repetitions, "run", "runs") << " after " << Count(Config.WarmUps, "warm-up run", "warm-up runs")
        << ". The machine is shared with other work, so absolute figures drift from run to run; the targets are "
           "about the ratios.\n\n";
    Out << "| # | What | Library | Machine limit | Ratio | Target | Met |\n";
    Out << "|---|---|---|---|---|---|---|\n";
    for (const TRow& Row : Rows)
        Out << "| " << Row.Key << " | " << MarkdownCell(Row.What) << " | " << MarkdownCell(Row.Library) << " | "
            << MarkdownCell(Row.Limit) << " | " << MarkdownCell(Row.Ratio) << " | " << MarkdownCell(Row.Target) << " | "
            << MetText(Row.Met) << " |\n";
    Out << "<!-- readme:end -->\n\n";
    WritePeerMarkdown(Out, Rows);
    if (std::any_of(Rows.begin(), Rows.end(), [](const TRow& Row) { return Row.Key == "P1a"; }))
        WhereWeTrail(Out, ProfilePath);
    Out << "## How each row is measured\n\n";
    for (const std::string& Line : Legend(Config))
        Out << "- " << Line << "\n";
    Out << "\nEvery byte of every transfer is checked at its receiving end (a checksum) at least once per run, "
           "so a fast wrong answer cannot pass. The program cleans up every thread, socket and file it makes.\n";
}

int Usage(const char* Program) {
    std::cerr
        << "usage: " << Program
        << " [--smoke] [--rows 1,4,...,peers] [--markdown FILE] [--peer-data FILE] [--only 1b,...] [--verbose] [--reps N] [--payload-mib M] [--profile FILE] [--profile-round-trip N]\n";
    return 1;
}

} // namespace
} // namespace linkwell::bench

int main(int argc, char** argv) {
    using namespace linkwell::bench;
    std::signal(SIGPIPE, SIG_IGN);

    bool Smoke = false;
    std::string MarkdownPath;
    constexpr int PeerGroup = 11;
    std::set<int> Groups{1, 4, 5, 6, 7, 8, 9, 10, 12, PeerGroup};
    std::string PeerDataPath;
    std::string ProfilePath; // the round trip's profile taken into the markdown (--profile)
    int Repetitions = 0;
    int64_t PayloadMiB = 0;
    std::set<std::string> OnlyKeys;
    bool Verbose = false;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        if (Arg == "--smoke") {
            Smoke = true;
        } else if (Arg == "--verbose") {
            Verbose = true;
        } else if (Arg == "--markdown" && I + 1 < argc) {
            MarkdownPath = argv[++I];
        } else if (Arg == "--only" && I + 1 < argc) {
            std::stringstream List(argv[++I]);
            Groups.clear();
            for (std::string Item; std::getline(List, Item, ',');) {
                OnlyKeys.insert(Item);
                if (!Item.empty() && Item[0] == 'P') { // a peer row: its group of the peer rows
                    Groups.insert(PeerGroup);
                    continue;
                }
                const int Group = std::stoi(Item);
                Groups.insert(Group >= 1 && Group <= 3 ? 1 : Group);
            }
        } else if (Arg == "--reps" && I + 1 < argc) {
            Repetitions = std::stoi(argv[++I]);
        } else if (Arg == "--payload-mib" && I + 1 < argc) {
            PayloadMiB = std::stoll(argv[++I]);
        } else if (Arg == "--rows" && I + 1 < argc) {
            Groups.clear();
            std::stringstream List(argv[++I]);
            for (std::string Item; std::getline(List, Item, ',');) {
                if (Item == "peers") {
                    Groups.insert(PeerGroup);
                    continue;
                }
                const int Group = std::stoi(Item);
                Groups.insert(Group >= 1 && Group <= 3 ? 1 : Group);
            }
        } else if (Arg == "--peer-data" && I + 1 < argc) {
            PeerDataPath = argv[++I];
        } else if (Arg == "--profile" && I + 1 < argc) {
            ProfilePath = argv[++I];
        } else if (Arg == "--profile-round-trip" && I + 1 < argc) {
            try {
                ProfileOurRoundTrip(std::stoi(argv[++I]));
                return 0;
            } catch (const std::exception& Error) {
                std::cerr << "linkwell_bench: " << Error.what() << std::endl;
                return 1;
            }
        } else {
            return Usage(argv[0]);
        }
    }
    TConfig Config = Smoke ? TConfig::SmokeRun() : TConfig::Full();
    if (Repetitions > 0)
        Config.Repetitions = Repetitions;
    if (PayloadMiB > 0)
        Config.PayloadBytes = PayloadMiB << 20;
    Config.OnlyKeys = OnlyKeys;
    Config.Verbose = Verbose;
    const TMachine Machine = DescribeMachine();

    struct TGroup {
        int Number;
        const char* Name;
        void (*Run)(const TConfig&, std::vector<TRow>&);
    };
    const TGroup All[] = {
        {1, "throughput (rows 1-3)", RunThroughputRows},
        {4, "chat latency (row 4)", RunLatencyRows},
        {5, "client list (row 5)", RunClientListRows},
        {6, "idle CPU (row 6)", RunIdleCpuRows},
        {7, "memory (row 7)", RunMemoryRows},
        {8, "reference server (row 8)", RunServerRows},
        {9, "long links (row 9)", RunLongLinkRows},
        {10, "stalled application (row 10)", RunStalledRows},
        {12, "rate limits (row 12)", RunRateLimitRows},
        {PeerGroup, "beside the brokers (rows P1-P7)", RunPeerRows},
    };

    std::vector<TRow> Rows;
    bool Failed = false;
    const TNanos Start = NowNs();
    for (const TGroup& Group : All) {
        if (!Groups.count(Group.Number))
            continue;
        std::cerr << "linkwell_bench: " << Group.Name << "..." << std::endl;
        const TNanos GroupStart = NowNs();
        try {
            Group.Run(Config, Rows);
        } catch (const std::exception& Error) {
            std::cerr << "linkwell_bench: " << Group.Name << " failed: " << Error.what() << std::endl;
            Failed = true;
        }
        std::cerr << "linkwell_bench: " << Group.Name << " took " << Fixed(Seconds(NowNs() - GroupStart), 1) << " s"
                  << std::endl;
    }
    const double Total = Seconds(NowNs() - Start);

    std::cout << "Host: " << Machine.Cores << " cores (" << Machine.CPU << "), " << Machine.Kernel << ", "
              << HostFacts(Machine) << "\n";
    PrintTable(std::cout, Rows);
    if (Groups.count(PeerGroup)) {
        std::cout << "Peer rows ran against:\n";
        for (const std::string& Fact : PeerFacts())
            std::cout << "  " << Fact << "\n";
    }
    bool Missed = false;
    nlohmann::json Json = {{"bench", "linkwell"},
                           {"smoke", Config.Smoke},
                           {"machine",
                            {{"cores", Machine.Cores},
                             {"cpu", Machine.CPU},
                             {"kernel", Machine.Kernel},
                             {"virtualisation", Machine.Virtualisation},
                             {"fresh_page_ns", Machine.FreshPageNs},
                             {"wake_up_ns", Machine.WakeUpNs}}},
                           {"seconds", Total},
                           {"rows", nlohmann::json::array()}};
    for (const TRow& Row : Rows) {
        Missed = Missed || Row.Met == TMet::No;
        Json["rows"].push_back({{"key", Row.Key},
                                {"what", Row.What},
                                {"library", Row.Library},
                                {"limit", Row.Limit},
                                {"ratio", Row.Ratio},
                                {"target", Row.Target},
                                {"met", Row.Met == TMet::Yes  ? nlohmann::json(true)
                                        : Row.Met == TMet::No ? nlohmann::json(false)
                                                              : nlohmann::json(nullptr)},
                                {"figures", Row.Figures}});
    }
    Json["failed"] = Failed;
    Json["all_met"] = !Missed && !Failed;
    std::cout << Json.dump() << std::endl;

    if (!PeerDataPath.empty() && Groups.count(PeerGroup)) {
        try {
            WritePeerData(PeerDataPath);
        } catch (const std::exception& Error) {
            std::cerr << "linkwell_bench: " << Error.what() << std::endl;
            return 1;
        }
    }
    if (!MarkdownPath.empty()) {
        try {
            WriteMarkdown(MarkdownPath, Rows, Machine, Config, Total, ProfilePath);
        } catch (const std::exception& Error) {
            std::cerr << "linkwell_bench: " << Error.what() << std::endl;
            return 1;
        }
    }
    if (Failed)
        return 1;
    return Missed ? 2 : 0;
}
