// Row 4: the latency of a chat line through the library, in both directions, against the round
// trip of a 20-byte line between two plain sockets on loopback.
//
// Outbound: from ActionMessageQueue.Add of a TMessageChat to the line read at the peer.
// Inbound: from the peer's write of a chat line to the TMessageChat entering the incoming queue
// (stamped by a waker on that queue, so no polling delay is counted).
// The added latency is the library's figure less the one-way trip of the wire (half the round
// trip); the target is at most one round trip. Samples of the three kinds are taken in
// alternating slices, so that the noise of the shared machine falls on all three alike.
//
// Rows 4c and 4d take the inbound line on to the application's handler: from the peer's write to
// the TMessageChat in OnReceiveMessage, the application waking on the component's WakeFd in a
// poll() loop (4c), or polling on a 100 ms timer as the tutorial does (4d). The timer's samples
// are written at moments spread evenly over its period, as lines arrive at any moment; the
// reference is the same round trip as above.
//
// Where the threads run decides these figures more than anything else: a wake-up that lands on
// an idle CPU of a virtual machine takes tens of microseconds, one on the waker's own CPU a few.
// Left to the scheduler, the echo thread and the connection thread end up on either side by
// chance, so the threads are placed explicitly and alike: the bench's own thread on one CPU, the
// echo thread and the connection thread (both made while the bench's thread is on the other CPU,
// whose placement they inherit) on the other. Every sample then crosses CPUs the same way.

#include <cstdio>
#include <poll.h>
#include <stdexcept>

#include "BenchSupport.h"
#include "Rows.h"
#include "linkwell/engine/Protocol.h"

namespace linkwell::bench {

namespace {

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

// "L" and 11 digits: 12 characters, so that "0 111 " + text + CR LF is a 20-byte line.
std::string SampleText(int Index) {
    char Text[16];
    std::snprintf(Text, sizeof Text, "L%011d", Index);
    return Text;
}

struct TSamples {
    std::vector<double> Micros;
    void Add(TNanos Span) { Micros.push_back(static_cast<double>(Span) / 1000.0); }
};

std::string LatencyText(const TSamples& Samples) {
    return "p50 " + Fixed(Percentile(Samples.Micros, 50), 0) + " us, p99 " + Fixed(Percentile(Samples.Micros, 99), 0) +
           " us";
}

// A client logged in to a peer that then idles, leaving its link to the bench until the end.
struct TIdleLogin {
    TIdleLogin() : Client(Peer.Port(), {}) {
        Peer.Start([this](TLink& Accepted) {
            ServeLogin(Accepted);
            Peer.Results.Push({});
            Peer.Orders.Pop(); // idle until the end; the bench uses the link meanwhile
        });
        Client.Connect();
        Peer.Next();
        Link = Peer.Link();
    }
    ~TIdleLogin() { Peer.Orders.Push(0); }
    TIdleLogin(const TIdleLogin&) = delete;
    TIdleLogin& operator=(const TIdleLogin&) = delete;

    TPeer Peer;
    TBenchClient Client;
    TLink* Link = nullptr;
};

TRow LatencyRow(const TConfig& Config, std::string Key, std::string What, const TSamples& Library,
                const TSamples& RoundTrip) {
    const double P50 = Percentile(Library.Micros, 50);
    const double Rtt = Percentile(RoundTrip.Micros, 50);
    const double Added = P50 - Rtt / 2;
    const double InRoundTrips = Rtt > 0 ? Added / Rtt : 0;
    TRow Row;
    Row.Key = std::move(Key);
    Row.What = std::move(What);
    Row.Library = LatencyText(Library) + "; added p50 " + Fixed(Added, 0) + " us";
    Row.Limit = "round trip " + LatencyText(RoundTrip);
    Row.Ratio = Fixed(InRoundTrips, 2) + " RTT";
    Row.Target = "added p50 <= 1 RTT";
    Row.Met = AtMost(Config, InRoundTrips, 1.0);
    Row.Figures = {{"samples", Library.Micros.size()},
                   {"p50_us", P50},
                   {"p99_us", Percentile(Library.Micros, 99)},
                   {"rtt_p50_us", Rtt},
                   {"rtt_p99_us", Percentile(RoundTrip.Micros, 99)},
                   {"added_p50_us", Added},
                   {"added_in_rtt", InRoundTrips},
                   {"target_max_rtt", 1.0}};
    return Row;
}

} // namespace

void RunLatencyRows(const TConfig& Config, std::vector<TRow>& Rows) {
    TPlacement Placement;
    Placement.MoveTo(1); // the threads made now: the echo, the peers, the connection thread

    // The reference: a 20-byte line echoed between two plain sockets.
    TPeer Echo;
    Echo.Start([&Echo](TLink& Link) {
        uint8_t Line[20];
        for (;;) {
            std::size_t Got = 0;
            while (Got < sizeof Line) {
                const std::size_t Piece = Link.ReadSome(Line + Got, sizeof Line - Got);
                if (Piece == 0)
                    return; // the bench closed its side
                Got += Piece;
            }
            Link.WriteAll(Line, sizeof Line);
        }
    });
    std::unique_ptr<TLink> Pinger = ConnectLink(Echo.Port());

    // The library: a client logged in to a peer whose link the bench then drives itself.
    TIdleLogin Login;
    TBenchClient& Client = Login.Client;
    TLink& PeerLink = *Login.Link;
    // Rows 4c and 4d: another such client, woken through its own WakeFd, its results handed to
    // a handler that notes when the awaited line arrived.
    TIdleLogin Woken;
    const int WakeFd = Woken.Client.HandOverWakeUp();
    std::string Awaited;
    TNanos HandledAt = 0;
    Woken.Client.Client().SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Chat = dynamic_cast<TMessageChat*>(Message.get()); Chat && Chat->Text == Awaited)
            HandledAt = NowNs();
    });
    Placement.MoveTo(0); // the bench's own thread

    int Index = 0;
    const auto RoundTrip = [&] {
        const std::string Line = protocol::FormatChat(SampleText(++Index)) + "\r\n";
        const TNanos Start = NowNs();
        Pinger->WriteAll(Line.data(), Line.size());
        std::string Back;
        Pinger->ReadRaw(static_cast<int64_t>(Line.size()), [&Back](const uint8_t* Bytes, std::size_t Count) {
            Back.append(reinterpret_cast<const char*>(Bytes), Count);
        });
        const TNanos Span = NowNs() - Start;
        if (Back != Line)
            Fail("the echo returned other bytes than sent");
        return Span;
    };
    const auto Outbound = [&] {
        const std::string Text = SampleText(++Index);
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = Text;
        const TNanos Start = NowNs();
        Client.Add(std::move(Chat));
        const std::string Line = PeerLink.ReadLine();
        const TNanos Span = NowNs() - Start;
        if (Line != protocol::FormatChat(Text))
            Fail("the peer received \"" + Line.substr(0, 60) + "\" instead of the chat line " + Text);
        return Span;
    };
    const auto Inbound = [&] {
        const std::string Text = SampleText(++Index);
        const std::string Line = protocol::FormatChat(Text);
        const TNanos Start = NowNs();
        PeerLink.WriteLine(Line);
        auto Chat = Client.Wait<TMessageChat>([](TMessageChat&) { return true; });
        const TNanos Span = Client.LastPostNs() - Start;
        if (Chat->Text != Text)
            Fail("the client received the chat \"" + Chat->Text.substr(0, 60) + "\" instead of " + Text);
        return Span;
    };

    // Writes a chat line at the woken client's peer and returns the line's text, now awaited.
    const auto SendAwaited = [&] {
        Awaited = SampleText(++Index);
        HandledAt = 0;
        Woken.Link->WriteLine(protocol::FormatChat(Awaited));
    };
    const auto ToHandler = [&](const TNanos Start) {
        if (HandledAt == 0)
            Fail("the handler did not receive the chat line " + Awaited);
        return HandledAt - Start;
    };
    const auto ViaDescriptor = [&] {
        const TNanos Start = NowNs();
        SendAwaited();
        while (HandledAt == 0) {
            pollfd Readable{WakeFd, POLLIN, 0};
            if (::poll(&Readable, 1, IoTimeoutMs) <= 0)
                Fail("WakeFd did not become readable for the chat line " + Awaited);
            Woken.Client.Client().CheckIncomingMessages(64);
        }
        return ToHandler(Start);
    };
    // One line written Phase (0 to 1) of a period after a tick of a 100 ms timer that polls.
    const auto ViaTimer = [&](double Phase) {
        constexpr TNanos Period = 100'000'000;
        const TNanos Tick = NowNs();
        SleepUntil(Tick + static_cast<TNanos>(Phase * static_cast<double>(Period)));
        const TNanos Start = NowNs();
        SendAwaited();
        for (TNanos Next = Tick + Period; HandledAt == 0 && Next - Tick < IoTimeoutMs * 1'000'000ll; Next += Period) {
            SleepUntil(Next);
            Woken.Client.Client().CheckIncomingMessages();
        }
        return ToHandler(Start);
    };

    // Warm-up, then alternating slices of each kind.
    const int WarmUp = Config.Smoke ? 20 : 500;
    for (int I = 0; I < WarmUp; ++I) {
        RoundTrip();
        Outbound();
        Inbound();
        ViaDescriptor();
    }
    TSamples Rtt, Out, In, Descriptor, Timer;
    const int Slices = 10;
    for (int Slice = 0; Slice < Slices; ++Slice) {
        const int Count = Config.LatencySamples / Slices;
        for (int I = 0; I < Count; ++I)
            Rtt.Add(RoundTrip());
        for (int I = 0; I < Count; ++I)
            Out.Add(Outbound());
        for (int I = 0; I < Count; ++I)
            In.Add(Inbound());
        for (int I = 0; I < Count; ++I)
            Descriptor.Add(ViaDescriptor());
    }
    for (int I = 0; I < Config.TimerPollSamples; ++I)
        Timer.Add(ViaTimer((I + 0.5) / Config.TimerPollSamples));
    Pinger->ShutdownWrite();

    Rows.push_back(LatencyRow(Config, "4a", "Chat line out: ActionMessageQueue.Add -> line at the peer", Out, Rtt));
    Rows.push_back(LatencyRow(Config, "4b", "Chat line in: peer's line -> message in the incoming queue", In, Rtt));
    Rows.push_back(LatencyRow(Config, "4c", "Chat line in: peer's line -> OnReceiveMessage, WakeFd in poll()",
                              Descriptor, Rtt));
    TRow TimerRow = LatencyRow(Config, "4d", "Chat line in: peer's line -> OnReceiveMessage, 100 ms timer poll",
                               Timer, Rtt);
    TimerRow.Target = "none (reference for 4c)";
    TimerRow.Met = TMet::NotChecked;
    Rows.push_back(std::move(TimerRow));
    for (std::size_t I = Rows.size() - 4; I < Rows.size(); ++I)
        Rows[I].Figures["placement"] = Placement.TwoCpus() ? "bench thread on CPU " + Placement.Cpu(0) +
                                                                 ", echo and connection thread on CPU " +
                                                                 Placement.Cpu(1)
                                                           : "not placed";
}

} // namespace linkwell::bench
