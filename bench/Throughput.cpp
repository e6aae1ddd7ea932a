// Rows 1 to 3: upload and download throughput of the connection thread, plain and over TLS,
// against a raw loop of 32 KiB writes (write() or SSL_write()) to a reader on loopback. Every
// repetition runs the raw loop and each library variant one after the other, so that the noise of
// the shared machine falls on both sides of each ratio alike. Every byte is checksummed where it
// lands at least once per run: raw and uploaded bytes in the first round, downloads every round
// (after the timing).

#include <cstdio>
#include <functional>
#include <memory>
#include <type_traits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "BenchSupport.h"
#include "DelayRelay.h"
#include "PeerScripts.h"
#include "Rows.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Stream.h"

namespace linkwell::bench {

namespace {

constexpr uint64_t PayloadSeed = 0x5EED0001;

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

void CheckSum(const char* What, int64_t Bytes, uint64_t Sum, int64_t ExpectedBytes, uint64_t ExpectedSum) {
    if (Bytes != ExpectedBytes || Sum != ExpectedSum)
        Fail(std::string(What) + ": the receiver got " + std::to_string(Bytes) + " bytes with checksum " +
             std::to_string(Sum) + ", expected " + std::to_string(ExpectedBytes) + " bytes with checksum " +
             std::to_string(ExpectedSum));
}

// ---- one measurement each --------------------------------------------------------------------

struct TContexts {
    SSL_CTX* Server = nullptr;
    SSL_CTX* Client = nullptr;
};

// Where the raw loop's reader puts the bytes: nowhere (the plain limit), into fresh memory, or
// into a file; the last two are the same work as a download into memory or into a file.
enum class TSink : uint8_t { Discard = 1, Memory = 2, File = 3 };

// The machine's limit: 32 KiB writes (write() or SSL_write()) from memory to a reader on one
// long-lived connection, like the library's. Each sink's first round checksums every byte that
// arrived (outside the timing for memory and file); later rounds only move the bytes, so that the
// limit is not held back by checking.
class TRawLoop {
public:
    // With OneWay > 0 the writer reaches the reader through a relay that delays each direction.
    TRawLoop(const TConfig& Config, const std::vector<uint8_t>& Payload, uint64_t ExpectedSum, TContexts TLS,
             std::string FilePath = {}, TNanos OneWay = 0)
        : FConfig(Config), FPayload(Payload), FExpectedSum(ExpectedSum), FReader(TLS.Server),
          FTLS(TLS.Server != nullptr), FFilePath(std::move(FilePath)) {
        FReader.Start([this](TLink& Link) {
            for (;;) {
                const std::optional<int64_t> Order = FReader.Orders.Pop();
                if (!Order || *Order == 0)
                    return;
                FReader.Results.Push(Receive(Link, static_cast<TSink>(*Order % 10), *Order >= 10));
            }
        });
        if (OneWay > 0)
            FRelay = std::make_unique<TDelayRelay>(FReader.Port(), OneWay);
        FWriter = ConnectLink(FRelay ? FRelay->Port() : FReader.Port(), TLS.Client);
    }
    ~TRawLoop() { FReader.Orders.Push(0); }

    // FreshSource: the writer sends from a copy of the payload made just before the clock starts,
    // in a memory stream as an application fills an upload's message just before it queues it,
    // instead of from the one buffer every round sends again. On some hosts the kernel's first
    // read of pages just written costs as much as a page fault; this shows that cost apart from
    // the library's.
    TNanos Run(TSink Sink = TSink::Discard, bool FreshSource = false) {
        bool& Verified = FVerified[static_cast<int>(Sink)];
        const bool Verify = !Verified;
        FReader.Orders.Push(static_cast<int64_t>(Sink) + (Verify ? 10 : 0));
        const auto Size = static_cast<int64_t>(FPayload.size());
        // The copy is held as an application's upload message holds it (a memory stream's storage).
        TMemoryStream Fresh;
        const uint8_t* Source = FPayload.data();
        if (FreshSource) {
            Fresh.Write(FPayload.data(), FPayload.size());
            Source = Fresh.Memory();
        }
        const TNanos Start = NowNs();
        for (int64_t Offset = 0; Offset < Size;) {
            const int64_t Piece = std::min<int64_t>(FConfig.BlockBytes, Size - Offset);
            FWriter->WriteAll(Source + Offset, static_cast<std::size_t>(Piece));
            Offset += Piece;
        }
        const TPeerResult Result = FReader.Next();
        if (Verify) {
            CheckSum("raw loop", Result.Bytes, Result.Sum, Size, FExpectedSum);
            Verified = true;
        }
        if (FConfig.Verbose)
            std::fprintf(stderr, "  raw loop%s%s%s: %.1f ms\n", FTLS ? " (TLS)" : "",
                         Sink == TSink::Memory ? " into memory"
                         : Sink == TSink::File ? " into a file"
                                               : "",
                         Verify ? ", checked" : "", (Result.End - Start) / 1e6);
        return Result.End - Start;
    }

private:
    // The reader's side of one round (on the peer thread).
    TPeerResult Receive(TLink& Link, TSink Sink, bool Verify) {
        const auto Size = static_cast<int64_t>(FPayload.size());
        TPeerResult Result;
        Result.Bytes = Size;
        TChecksum Sum;
        if (Sink == TSink::Discard) {
            Link.ReadRaw(Size, [&](const uint8_t* Bytes, std::size_t Count) {
                if (Verify)
                    Sum.Update(Bytes, Count);
            });
            Result.End = NowNs();
        } else if (Sink == TSink::Memory) {
            // Fresh memory each round, as a download gets: new[] leaves the pages untouched, so
            // the receive faults them in just like the library's buffer.
            std::unique_ptr<uint8_t[]> Target(new uint8_t[static_cast<std::size_t>(Size)]);
            int64_t Got = 0;
            Link.ReadRaw(std::min<int64_t>(Size, static_cast<int64_t>(Link.Buffered())),
                         [&](const uint8_t* Bytes, std::size_t Count) {
                             std::memcpy(Target.get() + Got, Bytes, Count);
                             Got += static_cast<int64_t>(Count);
                         });
            while (Got < Size) {
                const std::size_t Piece = Link.ReadSome(Target.get() + Got, static_cast<std::size_t>(Size - Got));
                if (Piece == 0)
                    throw std::runtime_error("raw loop: the writer closed early");
                Got += static_cast<int64_t>(Piece);
            }
            Result.End = NowNs();
            if (Verify)
                Sum.Update(Target.get(), static_cast<std::size_t>(Size));
        } else {
            const int Fd = ::open(FFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (Fd < 0)
                throw std::runtime_error("raw loop: cannot create " + FFilePath);
            Link.ReadRaw(Size, [&](const uint8_t* Bytes, std::size_t Count) {
                for (std::size_t Done = 0; Done < Count;) {
                    const ssize_t Written = ::write(Fd, Bytes + Done, Count - Done);
                    if (Written <= 0)
                        throw std::runtime_error("raw loop: cannot write " + FFilePath);
                    Done += static_cast<std::size_t>(Written);
                }
            });
            Result.End = NowNs();
            ::close(Fd);
            if (Verify) {
                TFileStream File(FFilePath, TFileOpenMode::OpenReadOnly);
                std::vector<uint8_t> Chunk(1 << 20);
                for (std::size_t Got; (Got = File.Read(Chunk.data(), Chunk.size())) > 0;)
                    Sum.Update(Chunk.data(), Got);
            }
            std::filesystem::remove(FFilePath);
        }
        if (Verify) {
            Result.Bytes = Sum.Bytes();
            Result.Sum = Sum.Value();
        }
        return Result;
    }

    const TConfig& FConfig;
    const std::vector<uint8_t>& FPayload;
    uint64_t FExpectedSum;
    TPeer FReader;
    bool FTLS;
    std::string FFilePath;
    std::unique_ptr<TDelayRelay> FRelay;
    std::unique_ptr<TLink> FWriter;
    bool FVerified[4] = {};
};

// From ActionMessageQueue.Add of a memory upload to the peer's last byte. With Verify (the first
// round of a run) the peer checksums every byte; later rounds only parse the blocks, like the raw
// loop that only moves the bytes after its first round.
// The upload an application hands over: its payload copied into a new memory message. Built
// before the clocks start, so the copy into fresh memory counts as the application's work, not
// the library's (the raw loop writes from a buffer that is resident already).
std::unique_ptr<TMessageBinaryMemory> UploadMessage(const std::vector<uint8_t>& Payload, TRequireAgreement Agreement) {
    auto Message = std::make_unique<TMessageBinaryMemory>();
    Message->Memory().Write(Payload.data(), Payload.size());
    Message->DataType = BenchDataType;
    Message->FileName = "bench.bin";
    Message->TransferType = ttAsynchronous;
    Message->RequireAgreement = Agreement;
    return Message;
}

TNanos LibraryUpload(const TConfig& Config, TBenchClient& Client, TPeer& Peer, std::unique_ptr<TMessageBinaryMemory> Message,
                     const std::vector<uint8_t>& Payload, uint64_t ExpectedSum, bool Verify) {
    const TRequireAgreement Agreement = Message->RequireAgreement;
    Peer.Orders.Push(2 * static_cast<int64_t>(Payload.size()) + (Verify ? 1 : 0));
    const TNanos Start = NowNs();
    Client.Add(std::move(Message));
    const TPeerResult Result = Peer.Next();
    if (Result.Bytes != static_cast<int64_t>(Payload.size()))
        Fail("library upload: the peer received " + std::to_string(Result.Bytes) + " bytes");
    if (Verify)
        CheckSum("library upload", Result.Bytes, Result.Sum, static_cast<int64_t>(Payload.size()), ExpectedSum);
    // The thread reports 100 % after its last write; wait for it so the next round starts clean.
    Client.Wait<TMessageProgress>([](TMessageProgress& Progress) { return Progress.Progress == 100; });
    if (Config.Verbose)
        std::fprintf(stderr, "  upload (%s%s): first block after %.1f ms, done after %.1f ms\n",
                     Agreement == raTrue ? "agreed" : "free", Verify ? ", checked" : "", (Result.Start - Start) / 1e6,
                     (Result.End - Start) / 1e6);
    return Result.End - Start;
}

// A measured span and what the bench does with the result after the clocks have stopped (checking
// and releasing it: the application's work, not the library's).
struct TTimed {
    TNanos Span = 0;
    std::function<void()> After;
};

// Checks every byte of a finished download where it landed, then lets the result go.
void CheckDownload(const TConfig& Config, TBenchClient& Client, const std::vector<uint8_t>& Payload, uint64_t ExpectedSum,
                   const std::string& FilePath, std::shared_ptr<TMessageBinary> Done, const TPeerResult& Pushed,
                   TNanos End) {
    const bool ToFile = !FilePath.empty();
    TChecksum Sum;
    if (ToFile) {
        Done.reset(); // closes the file
        TFileStream File(FilePath, TFileOpenMode::OpenReadOnly);
        std::vector<uint8_t> Chunk(1 << 20);
        for (std::size_t Got; (Got = File.Read(Chunk.data(), Chunk.size())) > 0;)
            Sum.Update(Chunk.data(), Got);
        std::filesystem::remove(FilePath);
    } else {
        auto* Memory = dynamic_cast<TMemoryStream*>(Done->Data.get());
        if (!Memory)
            Fail("library download: the result is not held in memory");
        Sum.Update(Memory->Memory(), static_cast<std::size_t>(Memory->Size()));
    }
    CheckSum(ToFile ? "library download into a file" : "library download into memory", Sum.Bytes(), Sum.Value(),
             static_cast<int64_t>(Payload.size()), ExpectedSum);
    Client.Drain();
    if (Config.Verbose)
        std::fprintf(stderr, "  download (%s): pushed in %.1f ms, posted after %.1f ms\n", ToFile ? "file" : "memory",
                     (Pushed.End - Pushed.Start) / 1e6, (End - Pushed.Start) / 1e6);
}

// From the peer's first block to the finished download entering the incoming queue. Into memory
// (an unannounced transfer) or, with FilePath, into a file (an offer the application accepts).
// Every byte is checked where it landed, after the clocks.
TTimed LibraryDownload(const TConfig& Config, TBenchClient& Client, TPeer& Peer, const std::vector<uint8_t>& Payload,
                       uint64_t ExpectedSum, int32_t ID, const std::string& FilePath) {
    const bool ToFile = !FilePath.empty();
    Peer.Orders.Push(ToFile ? -ID : ID);
    if (ToFile) {
        auto Request = Client.Wait<TMessageTransferRequest>([ID](TMessageTransferRequest& R) { return R.ID == ID; });
        Request->Accept = true;
        Request->SaveToFile = true;
        Request->SaveToFileName = FilePath;
        Client.Add(std::move(Request));
    }
    std::shared_ptr<TMessageBinary> Done =
        Client.Wait<TMessageBinary>([ID](TMessageBinary& Binary) { return Binary.ID == ID; });
    const TNanos End = Client.LastPostNs();
    const TPeerResult Pushed = Peer.Next();
    return {End - Pushed.Start, [&Config, &Client, &Payload, ExpectedSum, FilePath, Done, Pushed, End]() mutable {
                CheckDownload(Config, Client, Payload, ExpectedSum, FilePath, std::move(Done), Pushed, End);
            }};
}

// The peer scripts: log the client in, then serve the orders.
void ServeUploads(TPeer& Peer, TLink& Link) {
    ServeLogin(Link);
    for (;;) {
        // Twice the size, plus one when every byte is to be checked; 0 ends.
        const std::optional<int64_t> Order = Peer.Orders.Pop();
        if (!Order || *Order <= 0)
            return;
        Peer.Results.Push(ReceiveUpload(Link, *Order / 2, *Order % 2 == 1));
    }
}

void ServeDownloads(TPeer& Peer, TLink& Link, const std::vector<uint8_t>& Payload, int BlockBytes) {
    ServeLogin(Link);
    for (;;) {
        const std::optional<int64_t> Order = Peer.Orders.Pop();
        if (!Order || *Order == 0)
            return;
        const auto ID = static_cast<int32_t>(*Order > 0 ? *Order : -*Order);
        if (*Order < 0)
            OfferAndAwaitAcceptance(Link, ID, static_cast<int64_t>(Payload.size()));
        Peer.Results.Push(PushDownload(Link, Payload, ID, BlockBytes));
    }
}

double MiBPerSecond(int64_t Bytes, double Nanos) {
    return Nanos > 0 ? static_cast<double>(Bytes) / 1048576.0 / (Nanos / 1e9) : 0;
}

struct TSeries {
    std::vector<double> Nanos;
    std::vector<double> CpuNanos; // CPU time of the process in the same runs, less the relay's (both ends)
    double Median() const { return bench::Median(Nanos); }
};

// CPU time the long-link relay's threads have run so far.
TNanos RelayCpuNs() {
    TNanos Ran = 0;
    for (const auto& [Id, Figures] : ThreadFigures())
        if (Figures.Name == RelayThreadName)
            Ran += Figures.Ran;
    return Ran;
}

// Runs one measurement, keeping its wall-clock span and the process's CPU time during it (less
// the time of a long-link relay, which stands for the link and is no end of the transfer).
template <class TRun> void Measure(const TConfig& Config, bool Keep, TSeries& Series, const TRun& Run) {
    Measure(Config, Keep, Series, [] { return 0; }, [&](int) { return Run(); });
}

// The same with a Setup that runs before the clocks start; its result is handed to Run.
template <class TSetup, class TRun>
void Measure(const TConfig& Config, bool Keep, TSeries& Series, const TSetup& Setup, const TRun& Run) {
    auto Prepared = Setup();
    const auto Threads = Config.Verbose ? ThreadFigures() : std::map<int, TThreadFigures>{};
    const int64_t Switches = ContextSwitches();
    const TNanos Relay = RelayCpuNs();
    const TNanos Cpu = ProcessCpuNs();
    auto Result = Run(std::move(Prepared));
    const TNanos Used = ProcessCpuNs() - Cpu - (RelayCpuNs() - Relay);
    TNanos Span = 0;
    if constexpr (std::is_same_v<decltype(Result), TTimed>)
        Span = Result.Span;
    else
        Span = Result;
    if (Config.Verbose) {
        std::fprintf(stderr, "    %lld context switches, %.0f ms CPU\n",
                     static_cast<long long>(ContextSwitches() - Switches), static_cast<double>(Used) / 1e6);
        PrintThreadFigures(Threads, ThreadFigures());
    }
    if constexpr (std::is_same_v<decltype(Result), TTimed>)
        Result.After();
    if (Keep) {
        Series.Nanos.push_back(static_cast<double>(Span));
        Series.CpuNanos.push_back(static_cast<double>(Used));
    }
}

// CPU time per MiB of both ends of the library's transfer against both ends of the raw loop that
// puts the bytes in the same place: a figure that moves less with the host than wall-clock time.
TRow CpuRow(const TConfig& Config, const std::string& Key, const std::string& What, const TSeries& Library,
            const TSeries& Raw, const std::string& RawName) {
    const double MiB = static_cast<double>(Config.PayloadBytes) / 1048576.0;
    const double LibraryMs = bench::Median(Library.CpuNanos) / 1e6 / MiB;
    const double RawMs = bench::Median(Raw.CpuNanos) / 1e6 / MiB;
    const double Ratio = RawMs > 0 ? LibraryMs / RawMs : 0;
    TRow Row;
    Row.Key = Key + "c";
    Row.What = What + ": CPU time per MiB, both ends";
    Row.Library = Fixed(LibraryMs * 1e3, 0) + " us/MiB";
    Row.Limit = Fixed(RawMs * 1e3, 0) + " us/MiB (" + RawName + ")";
    Row.Ratio = Fixed(Ratio, 2);
    Row.Target = "<= 1.3";
    Row.Met = AtMost(Config, Ratio, 1.3);
    Row.Figures = {{"library_cpu_us_per_mib", LibraryMs * 1e3}, {"limit_cpu_us_per_mib", RawMs * 1e3}, {"ratio", Ratio}};
    return Row;
}

TRow ThroughputRow(const TConfig& Config, std::string Key, std::string What, const TSeries& Library, const TSeries& Raw,
                   double Target, std::string RawName) {
    const double LibraryRate = MiBPerSecond(Config.PayloadBytes, Library.Median());
    const double RawRate = MiBPerSecond(Config.PayloadBytes, Raw.Median());
    const double Ratio = RawRate > 0 ? LibraryRate / RawRate : 0;
    TRow Row;
    Row.Key = std::move(Key);
    Row.What = std::move(What);
    Row.Library = Fixed(LibraryRate, 0) + " MiB/s";
    Row.Limit = Fixed(RawRate, 0) + " MiB/s (" + RawName + ")";
    Row.Ratio = Fixed(Ratio, 2);
    Row.Target = ">= " + Fixed(Target, 1);
    Row.Met = AtLeast(Config, Ratio, Target);
    Row.Figures = {{"library_mib_s", LibraryRate},
                   {"limit_mib_s", RawRate},
                   {"ratio", Ratio},
                   {"target_min", Target},
                   {"library_runs_ms", nlohmann::json::array()},
                   {"limit_runs_ms", nlohmann::json::array()}};
    for (double Nanos : Library.Nanos)
        Row.Figures["library_runs_ms"].push_back(Nanos / 1e6);
    for (double Nanos : Raw.Nanos)
        Row.Figures["limit_runs_ms"].push_back(Nanos / 1e6);
    return Row;
}

// Adds to row Key the raw loop that puts the bytes where the library does (fresh memory, a
// file): the platform's own cost for that sink, beside the plain limit the target is about.
void AddSameSink(const TConfig& Config, std::vector<TRow>& Rows, const char* Key, const TSeries& Series,
                 const char* Name, const std::string& Figure = "same_sink") {
    if (!Config.Wants(Key))
        return;
    for (TRow& Row : Rows) {
        if (Row.Key != Key)
            continue;
        const double Rate = MiBPerSecond(Config.PayloadBytes, Series.Median());
        const double Ratio = Rate > 0 ? Row.Figures["library_mib_s"].get<double>() / Rate : 0;
        Row.Limit += "; raw loop " + std::string(Name) + " " + Fixed(Rate, 0) + " MiB/s";
        Row.Ratio += " (" + Fixed(Ratio, 2) + " of raw " + Name + ")";
        Row.Figures[Figure + "_mib_s"] = Rate;
        Row.Figures["ratio_to_" + Figure] = Ratio;
        Row.Figures[Figure + "_runs_ms"] = nlohmann::json::array();
        for (double Nanos : Series.Nanos)
            Row.Figures[Figure + "_runs_ms"].push_back(Nanos / 1e6);
    }
}

std::string SizeText(int64_t Bytes) {
    return Bytes >= (1 << 20) ? std::to_string(Bytes >> 20) + " MiB" : std::to_string(Bytes >> 10) + " KiB";
}

} // namespace

void RunThroughputRows(const TConfig& Config, std::vector<TRow>& Rows) {
    std::vector<uint8_t> Payload(static_cast<std::size_t>(Config.PayloadBytes));
    FillPattern(Payload.data(), 0, Payload.size(), PayloadSeed);
    TChecksum Whole;
    Whole.Update(Payload.data(), Payload.size());
    const uint64_t ExpectedSum = Whole.Value();

    const TScratchFolder Tmp("linkwell-bench");
    const std::string DownloadFile = Tmp.File("download.bin");

    const std::string Size = SizeText(Config.PayloadBytes);
    int32_t NextID = 1000;
    // Every sender on the first CPU, every receiver on the second, for the raw loops and the library
    // alike: threads inherit the placement of the bench's thread when they are made.
    TPlacement Placement;

    // ---- plain TCP
    if (Config.Wants("1a") || Config.Wants("1b") || Config.Wants("2a") || Config.Wants("2b")) {
        Placement.MoveTo(1);
        TPeer UploadPeer; // receives
        UploadPeer.Start([&UploadPeer](TLink& Link) { ServeUploads(UploadPeer, Link); });
        Placement.MoveTo(0);
        TBenchClient Uploader(UploadPeer.Port(), {}); // its connection thread sends
        Uploader.Connect();
        TPeer DownloadPeer; // sends
        DownloadPeer.Start([&](TLink& Link) { ServeDownloads(DownloadPeer, Link, Payload, Config.BlockBytes); });
        Placement.MoveTo(1);
        TBenchClient Downloader(DownloadPeer.Port(), {}); // its connection thread receives
        Downloader.Connect();
        TRawLoop RawLoop(Config, Payload, ExpectedSum, {}, Tmp.File("raw.bin")); // its reader thread receives
        Placement.MoveTo(0); // the bench's thread writes the raw loop
        TSeries Raw, RawFresh, RawMemory, RawFile, UpAgreed, UpFree, DownMemory, DownFile;
        for (int Round = -Config.WarmUps; Round < Config.Repetitions; ++Round) {
            const bool Keep = Round >= 0;
            const bool First = Round == -Config.WarmUps;
            Measure(Config, Keep, Raw, [&] { return RawLoop.Run(); });
            if (Config.Wants("1a") || Config.Wants("1b"))
                Measure(Config, Keep, RawFresh, [&] { return RawLoop.Run(TSink::Discard, true); });
            if (Config.Wants("1a"))
                Measure(Config, Keep, UpAgreed, [&] { return UploadMessage(Payload, raTrue); }, [&](auto Message) {
                    return LibraryUpload(Config, Uploader, UploadPeer, std::move(Message), Payload, ExpectedSum, First);
                });
            if (Config.Wants("1b"))
                Measure(Config, Keep, UpFree, [&] { return UploadMessage(Payload, raFalse); }, [&](auto Message) {
                    return LibraryUpload(Config, Uploader, UploadPeer, std::move(Message), Payload, ExpectedSum, First);
                });
            if (Config.Wants("2a"))
                Measure(Config, Keep, RawMemory, [&] { return RawLoop.Run(TSink::Memory); });
            if (Config.Wants("2b"))
                Measure(Config, Keep, RawFile, [&] { return RawLoop.Run(TSink::File); });
            if (Config.Wants("2a"))
                Measure(Config, Keep, DownMemory, [&] {
                    return LibraryDownload(Config, Downloader, DownloadPeer, Payload, ExpectedSum, NextID++, "");
                });
            if (Config.Wants("2b"))
                Measure(Config, Keep, DownFile, [&] {
                    return LibraryDownload(Config, Downloader, DownloadPeer, Payload, ExpectedSum, NextID++,
                                           DownloadFile);
                });
        }
        UploadPeer.Orders.Push(0);
        DownloadPeer.Orders.Push(0);
        const auto Add = [&](const char* Key, std::string What, const TSeries& Series, double Target) {
            if (Config.Wants(Key))
                Rows.push_back(ThroughputRow(Config, Key, std::move(What), Series, Raw, Target, "write() loop"));
        };
        Add("1a", "Upload " + Size + " from memory, with agreement", UpAgreed, 0.8);
        Add("1b", "Upload " + Size + " from memory, without agreement", UpFree, 0.8);
        Add("2a", "Download " + Size + " into memory", DownMemory, 0.7);
        Add("2b", "Download " + Size + " into a file", DownFile, 0.7);
        // The same work done raw: what the platform itself costs for each sink.
        AddSameSink(Config, Rows, "2a", RawMemory, "into memory");
        AddSameSink(Config, Rows, "2b", RawFile, "into a file");
        // And for uploads the raw loop that sends a just-filled buffer, as the library sends a
        // message the application has just filled.
        AddSameSink(Config, Rows, "1a", RawFresh, "from a just-filled buffer", "same_source");
        AddSameSink(Config, Rows, "1b", RawFresh, "from a just-filled buffer", "same_source");
        // CPU per MiB against the raw loop that puts the bytes in the same place.
        if (Config.Wants("1a"))
            Rows.push_back(CpuRow(Config, "1a", "Upload with agreement", UpAgreed, Raw, "write() loop"));
        if (Config.Wants("1b"))
            Rows.push_back(CpuRow(Config, "1b", "Upload without agreement", UpFree, Raw, "write() loop"));
        if (Config.Wants("2a"))
            Rows.push_back(CpuRow(Config, "2a", "Download into memory", DownMemory, RawMemory, "raw loop into memory"));
        if (Config.Wants("2b"))
            Rows.push_back(CpuRow(Config, "2b", "Download into a file", DownFile, RawFile, "raw loop into a file"));
    }

    // ---- TLS 1.3
    if (Config.Wants("3a") || Config.Wants("3b")) {
        TSSLContext Server = MakeServerContext();
        TSSLContext ClientContext = MakeClientContext();
        Placement.MoveTo(1);
        TPeer UploadPeer(Server.get());
        UploadPeer.Start([&UploadPeer](TLink& Link) { ServeUploads(UploadPeer, Link); });
        Placement.MoveTo(0);
        TBenchClient Uploader(UploadPeer.Port(), {.TLS = true});
        Uploader.Connect();
        TPeer DownloadPeer(Server.get());
        DownloadPeer.Start([&](TLink& Link) { ServeDownloads(DownloadPeer, Link, Payload, Config.BlockBytes); });
        Placement.MoveTo(1);
        TBenchClient Downloader(DownloadPeer.Port(), {.TLS = true});
        Downloader.Connect();
        TRawLoop RawLoop(Config, Payload, ExpectedSum, {Server.get(), ClientContext.get()});
        Placement.MoveTo(0);
        TSeries Raw, RawMemory, Up, Down;
        for (int Round = -Config.WarmUps; Round < Config.Repetitions; ++Round) {
            const bool Keep = Round >= 0;
            const bool First = Round == -Config.WarmUps;
            Measure(Config, Keep, Raw, [&] { return RawLoop.Run(); });
            if (Config.Wants("3b"))
                Measure(Config, Keep, RawMemory, [&] { return RawLoop.Run(TSink::Memory); });
            if (Config.Wants("3a"))
                Measure(Config, Keep, Up, [&] { return UploadMessage(Payload, raFalse); }, [&](auto Message) {
                    return LibraryUpload(Config, Uploader, UploadPeer, std::move(Message), Payload, ExpectedSum, First);
                });
            if (Config.Wants("3b"))
                Measure(Config, Keep, Down, [&] {
                    return LibraryDownload(Config, Downloader, DownloadPeer, Payload, ExpectedSum, NextID++, "");
                });
        }
        UploadPeer.Orders.Push(0);
        DownloadPeer.Orders.Push(0);
        if (Config.Wants("3a"))
            Rows.push_back(ThroughputRow(Config, "3a", "TLS 1.3 upload " + Size + " from memory", Up, Raw, 0.8,
                                         "SSL_write() loop"));
        if (Config.Wants("3b"))
            Rows.push_back(ThroughputRow(Config, "3b", "TLS 1.3 download " + Size + " into memory", Down, Raw, 0.8,
                                         "SSL_write() loop"));
        AddSameSink(Config, Rows, "3b", RawMemory, "into memory");
        if (Config.Wants("3a"))
            Rows.push_back(CpuRow(Config, "3a", "TLS upload", Up, Raw, "SSL_write() loop"));
        if (Config.Wants("3b"))
            Rows.push_back(CpuRow(Config, "3b", "TLS download into memory", Down, RawMemory, "SSL_write() loop into memory"));
    }
}

void RunLongLinkRows(const TConfig& Config, std::vector<TRow>& Rows) {
    TConfig Long = Config;
    Long.PayloadBytes = Config.LongLinkBytes;
    std::vector<uint8_t> Payload(static_cast<std::size_t>(Long.PayloadBytes));
    FillPattern(Payload.data(), 0, Payload.size(), PayloadSeed);
    TChecksum Whole;
    Whole.Update(Payload.data(), Payload.size());
    const uint64_t ExpectedSum = Whole.Value();
    const std::string Size = SizeText(Long.PayloadBytes);
    int32_t NextID = 5000;
    struct TLinkCase {
        const char* UploadKey;
        const char* DownloadKey;
        int RoundTripMs;
    };
    for (const TLinkCase Case : {TLinkCase{"9a", "9b", 10}, TLinkCase{"9c", "9d", 50}}) {
        if (!Config.Wants(Case.UploadKey) && !Config.Wants(Case.DownloadKey))
            continue;
        const TNanos OneWay = static_cast<TNanos>(Case.RoundTripMs) * 1000000 / 2;
        TPeer UploadPeer;
        UploadPeer.Start([&UploadPeer](TLink& Link) { ServeUploads(UploadPeer, Link); });
        TDelayRelay UploadRelay(UploadPeer.Port(), OneWay);
        // Uploads over a long link run as an application for such links sets them up: with the
        // send buffer left to the system.
        TBenchClient Uploader(UploadRelay.Port(), {.AutoSendBuffer = true});
        Uploader.Connect();
        TPeer DownloadPeer;
        DownloadPeer.Start([&](TLink& Link) { ServeDownloads(DownloadPeer, Link, Payload, Config.BlockBytes); });
        TDelayRelay DownloadRelay(DownloadPeer.Port(), OneWay);
        TBenchClient Downloader(DownloadRelay.Port(), {});
        Downloader.Connect();
        TRawLoop RawLoop(Long, Payload, ExpectedSum, {}, {}, OneWay);
        TSeries Raw, RawFresh, RawMemory, Up, Down;
        for (int Round = -1; Round < Config.LongLinkRepetitions; ++Round) {
            const bool Keep = Round >= 0;
            Measure(Long, Keep, Raw, [&] { return RawLoop.Run(); });
            if (Config.Wants(Case.UploadKey))
                Measure(Long, Keep, RawFresh, [&] { return RawLoop.Run(TSink::Discard, true); });
            if (Config.Wants(Case.DownloadKey))
                Measure(Long, Keep, RawMemory, [&] { return RawLoop.Run(TSink::Memory); });
            if (Config.Wants(Case.UploadKey))
                Measure(Long, Keep, Up, [&] { return UploadMessage(Payload, raFalse); }, [&](auto Message) {
                    return LibraryUpload(Long, Uploader, UploadPeer, std::move(Message), Payload, ExpectedSum,
                                         Round == -1);
                });
            if (Config.Wants(Case.DownloadKey))
                Measure(Long, Keep, Down, [&] {
                    return LibraryDownload(Long, Downloader, DownloadPeer, Payload, ExpectedSum, NextID++, "");
                });
        }
        UploadPeer.Orders.Push(0);
        DownloadPeer.Orders.Push(0);
        const std::string Link = std::to_string(Case.RoundTripMs) + " ms round trip";
        const std::string RawName = "write() loop, same link";
        if (Config.Wants(Case.UploadKey))
            Rows.push_back(ThroughputRow(Long, Case.UploadKey, "Upload " + Size + " over a " + Link + ", AutoSendBuffer",
                                         Up, Raw, 0.8, RawName));
        if (Config.Wants(Case.DownloadKey))
            Rows.push_back(
                ThroughputRow(Long, Case.DownloadKey, "Download " + Size + " into memory over a " + Link, Down, Raw, 0.8, RawName));
        AddSameSink(Long, Rows, Case.DownloadKey, RawMemory, "into memory");
        AddSameSink(Long, Rows, Case.UploadKey, RawFresh, "from a just-filled buffer", "same_source");
        // CPU per MiB over the link: the wall-clock ratio of a short transfer through the relay
        // moves with how the relay's threads are scheduled; CPU time shows what each side costs.
        if (Config.Wants(Case.UploadKey))
            Rows.push_back(CpuRow(Long, Case.UploadKey, "Upload over a " + Link, Up, Raw, RawName));
        if (Config.Wants(Case.DownloadKey))
            Rows.push_back(CpuRow(Long, Case.DownloadKey, "Download into memory over a " + Link, Down, RawMemory,
                                  "raw loop into memory, same link"));
        for (TRow& Row : Rows)
            if (Row.Key == Case.UploadKey || Row.Key == Case.DownloadKey)
                Row.Figures["relay_peak_held_bytes"] =
                    std::max({UploadRelay.PeakHeldBytes(), DownloadRelay.PeakHeldBytes()});
    }
}

} // namespace linkwell::bench
