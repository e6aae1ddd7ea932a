// Row 12: rate limits. 12a: an upload limited by the component's budget, measured by the peer
// that receives it: the payload bytes that arrived over 10 s against the limit (target within
// 5 %). 12d: the limit lowered while the upload runs, the rate of the second after against the
// new limit. 12b: the chat round trip while a limited 1 GiB upload runs, against the same round trip
// on the idle connection (target at most twice). 12c: a download paced by the reference server at
// the recipient's request, measured by the recipient over 10 s (target within 5 %).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "PeerScripts.h"
#include "Rows.h"
#include "linkwell/core/RateLimits.h"
#include "linkwell/engine/Protocol.h"
#ifndef LINKWELL_BENCH_NO_SERVER
#include "BenchServer.h"
#endif

namespace linkwell::bench {

namespace {

constexpr int64_t MiB = 1ll << 20;

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

std::string RateText(double BytesPerSecond) {
    return Fixed(BytesPerSecond / static_cast<double>(MiB), 3) + " MiB/s";
}

// A sparse file of Size bytes (zeros) that an upload reads without the disk doing any work.
std::string SparseFile(const TScratchFolder& Folder, const std::string& Name, int64_t Size) {
    const std::string Path = Folder.File(Name);
    const int Fd = ::open(Path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (Fd < 0 || ::ftruncate(Fd, Size) != 0)
        Fail("rate rows: cannot make the sparse file " + Path);
    ::close(Fd);
    return Path;
}

// Size bytes of zeros that an upload reads without any file or memory behind them.
class TZeroStream : public TStream {
public:
    explicit TZeroStream(int64_t Size) : FSize(Size) {}
    int64_t Size() const override { return FSize; }
    int64_t Position() const override { return FPosition; }
    void Seek(int64_t Offset) override { FPosition = std::clamp<int64_t>(Offset, 0, FSize); }
    std::size_t Read(void* Buffer, std::size_t Count) override {
        const auto Piece = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(Count), FSize - FPosition));
        std::memset(Buffer, 0, Piece);
        FPosition += static_cast<int64_t>(Piece);
        return Piece;
    }
    void Write(const void*, std::size_t) override { Fail("rate rows: the zero stream is read only"); }

private:
    int64_t FSize;
    int64_t FPosition = 0;
};

std::unique_ptr<TMessageBinaryMemory> ZeroUpload(int64_t Size) {
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data = std::make_unique<TZeroStream>(Size);
    Upload->DataType = BenchDataType;
    Upload->FileName = "limited.bin";
    Upload->RequireAgreement = raTrue;
    return Upload;
}

std::unique_ptr<TMessageBinaryFile> FileUpload(const std::string& Path) {
    auto Upload = std::make_unique<TMessageBinaryFile>(Path, false);
    Upload->DataType = BenchDataType;
    Upload->FileName = "limited.bin";
    Upload->RequireAgreement = raTrue;
    return Upload;
}

// The peer's side of rows 12a and 12b: accepts the upload, reads its blocks and echoes every chat
// line at once. Reports, when Window has passed since the first block, the payload bytes whose
// block had fully arrived by then (Start and End span exactly the window); then goes on reading
// until the client goes.
void LimitedUploadPeer(TLink& Link, TPeer& Peer, TNanos Window, std::atomic<int64_t>* Arrived = nullptr) {
    ServeLogin(Link);
    Peer.Results.Push({});
    TPeerResult Result;
    bool Reported = false;
    try {
        for (;;) {
            const std::string Line(protocol::Strip(Link.ReadLineView()));
            const std::vector<std::string> Items = protocol::SplitItems(Line);
            if (Items.size() < 2)
                continue;
            if (Items[1] == protocol::CodeChat) {
                Link.WriteLine(Line);
                continue;
            }
            if (Items[1] == protocol::CodeOffer) {
                Link.WriteLine(protocol::FormatAcceptance(protocol::ReadInt32(Items[0], 0)));
                continue;
            }
            if (Items[1] != protocol::CodeBlock)
                continue;
            const int64_t Size = protocol::ParseSizeLine(protocol::Strip(Link.ReadLineView()));
            if (Size < 0)
                Fail("peer: a bad size line");
            Link.ReadRaw(Size, [](const uint8_t*, std::size_t) {});
            if (Arrived)
                Arrived->fetch_add(Size, std::memory_order_relaxed);
            const TNanos Now = NowNs();
            if (Result.Start == 0 && Size > 0)
                Result.Start = Now;
            if (Reported || Result.Start == 0)
                continue;
            if (Now - Result.Start <= Window) {
                Result.Bytes += Size;
            } else {
                Result.End = Result.Start + Window;
                Peer.Results.Push(Result);
                Reported = true;
            }
        }
    } catch (const std::exception&) {
        // The client went.
    }
}

TRow UploadAccuracyRow(const TConfig& Config, const TScratchFolder& Folder) {
    const int64_t Limit = Config.Smoke ? 1 * MiB : 8 * MiB;
    const TNanos Window = static_cast<TNanos>(Config.Smoke ? 1e9 : 10e9);
    const std::string Path = SparseFile(Folder, "accuracy.bin", Limit * 20);
    TPeer Peer;
    Peer.Start([&](TLink& Link) { LimitedUploadPeer(Link, Peer, Window); });
    TBenchClient Client(Peer.Port(), {});
    Client.Client().SetRateLimits({.Upload = Limit});
    Client.Connect();
    Peer.Next();
    Client.Add(FileUpload(Path));
    const TPeerResult Got = Peer.Next(IoTimeoutMs);
    Client.Client().Disconnect();
    Client.Drain();
    const double Achieved = static_cast<double>(Got.Bytes) / Seconds(Window);
    const double Ratio = Achieved / static_cast<double>(Limit);
    TRow Row;
    Row.Key = "12a";
    Row.What = "Upload under a limit (component budget), " + Fixed(Seconds(Window), 0) + " s";
    Row.Library = RateText(Achieved);
    Row.Limit = RateText(static_cast<double>(Limit)) + " limit";
    Row.Ratio = Fixed(Ratio, 3) + "x of the limit";
    Row.Target = "0.95x - 1.05x";
    Row.Met = Config.Smoke ? TMet::NotChecked : (std::abs(Ratio - 1.0) <= 0.05 ? TMet::Yes : TMet::No);
    Row.Figures = {{"limit_bytes_per_second", Limit},
                   {"achieved_bytes_per_second", Achieved},
                   {"window_seconds", Seconds(Window)},
                   {"bytes", Got.Bytes}};
    return Row;
}

// The limit lowered while the upload runs: the payload bytes that arrive in the second after the
// change, and in the two seconds after that, against the new limit.
TRow LimitChangeRow(const TConfig& Config, const TScratchFolder& Folder) {
    const int64_t Before = 8 * MiB;
    const int64_t After = 2 * MiB;
    const std::string Path = SparseFile(Folder, "change.bin", 256 * MiB);
    std::atomic<int64_t> Arrived{0};
    TPeer Peer;
    Peer.Start([&](TLink& Link) { LimitedUploadPeer(Link, Peer, static_cast<TNanos>(3600e9), &Arrived); });
    TBenchClient Client(Peer.Port(), {});
    Client.Client().SetRateLimits({.Upload = Before});
    Client.Connect();
    Peer.Next();
    Client.Add(FileUpload(Path));
    Client.Wait<TMessageProgress>();
    std::this_thread::sleep_for(std::chrono::milliseconds(Config.Smoke ? 300 : 2000));
    Client.Client().SetRateLimits({.Upload = After});
    const int64_t AtChange = Arrived.load();
    const TNanos Changed = NowNs();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    const int64_t AtOne = Arrived.load();
    const double FirstSeconds = Seconds(NowNs() - Changed);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    const int64_t AtThree = Arrived.load();
    const double AllSeconds = Seconds(NowNs() - Changed);
    Client.Client().Disconnect();
    Client.Drain();
    const double First = static_cast<double>(AtOne - AtChange) / FirstSeconds;
    const double Later = static_cast<double>(AtThree - AtOne) / (AllSeconds - FirstSeconds);
    const double Ratio = First / static_cast<double>(After);
    TRow Row;
    Row.Key = "12d";
    Row.What = "Upload limit lowered from " + RateText(static_cast<double>(Before)) + " while it runs";
    Row.Library = RateText(First) + " in the first second, " + RateText(Later) + " in the next two";
    Row.Limit = RateText(static_cast<double>(After)) + " new limit";
    Row.Ratio = Fixed(Ratio, 3) + "x of the new limit in the first second";
    Row.Target = "<= 1.15x";
    Row.Met = AtMost(Config, Ratio, 1.15);
    Row.Figures = {{"limit_before", Before},
                   {"limit_after", After},
                   {"first_second_bytes_per_second", First},
                   {"next_two_seconds_bytes_per_second", Later}};
    return Row;
}

// Round trips of Count chat lines, one after the other, Gap apart; microseconds each.
std::vector<double> ChatRoundTrips(TBenchClient& Client, int Count, std::chrono::milliseconds Gap) {
    std::vector<double> Trips;
    for (int I = 0; I < Count; ++I) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = "rt " + std::to_string(I);
        const std::string Expected = Chat->Text;
        const TNanos Sent = NowNs();
        Client.Add(std::move(Chat));
        Client.Wait<TMessageChat>([&](TMessageChat& Got) { return Got.Text == Expected; });
        Trips.push_back(static_cast<double>(NowNs() - Sent) / 1000.0);
        std::this_thread::sleep_for(Gap);
    }
    return Trips;
}

// FromFile: the upload reads a sparse file (12b); else a stream of zeros with nothing behind it
// (12e), which leaves out what reading the file costs the connection thread.
TRow ChatUnderLimitRow(const TConfig& Config, const TScratchFolder& Folder, bool FromFile) {
    const int64_t Limit = Config.Smoke ? 4 * MiB : 32 * MiB;
    const int Samples = Config.Smoke ? 20 : 200;
    const auto Gap = std::chrono::milliseconds(20);
    const std::string Path = FromFile ? SparseFile(Folder, "gigabyte.bin", 1ll << 30) : std::string();
    TPeer Peer;
    Peer.Start([&](TLink& Link) { LimitedUploadPeer(Link, Peer, static_cast<TNanos>(3600e9)); });
    TBenchClient Client(Peer.Port(), {});
    Client.Client().SetRateLimits({.Upload = Limit});
    Client.Connect();
    Peer.Next();
    const std::vector<double> Idle = ChatRoundTrips(Client, Samples, Gap);
    if (FromFile)
        Client.Add(FileUpload(Path));
    else
        Client.Add(ZeroUpload(1ll << 30));
    // The upload's start report, then a moment for the pace to settle.
    Client.Wait<TMessageProgress>();
    std::this_thread::sleep_for(std::chrono::milliseconds(Config.Smoke ? 100 : 1000));
    const uint64_t BytesBefore = Client.Client().Stats().BytesOut;
    const TNanos LimitedStart = NowNs();
    const std::vector<double> Limited = ChatRoundTrips(Client, Samples, Gap);
    const double UploadRate =
        static_cast<double>(Client.Client().Stats().BytesOut - BytesBefore) / Seconds(NowNs() - LimitedStart);
    Client.Client().Disconnect();
    Client.Drain();
    const double IdleP50 = Median(Idle);
    const double LimitedP50 = Median(Limited);
    const double Ratio = LimitedP50 / IdleP50;
    TRow Row;
    Row.Key = FromFile ? "12b" : "12e";
    Row.What = "Chat round trip during a 1 GiB upload " + std::string(FromFile ? "from a file" : "from no file") +
               " limited to " + RateText(static_cast<double>(Limit));
    Row.Library = Fixed(LimitedP50, 0) + " us p50, " + Fixed(Percentile(Limited, 99), 0) + " us p99 (upload at " +
                  RateText(UploadRate) + ")";
    Row.Limit = Fixed(IdleP50, 0) + " us p50 idle, " + Fixed(Percentile(Idle, 99), 0) + " us p99";
    Row.Ratio = Fixed(Ratio, 2) + "x idle";
    Row.Target = "<= 2x idle";
    Row.Met = AtMost(Config, Ratio, 2.0);
    Row.Figures = {{"limit_bytes_per_second", Limit},
                   {"idle_p50_us", IdleP50},
                   {"idle_p99_us", Percentile(Idle, 99)},
                   {"limited_p50_us", LimitedP50},
                   {"limited_p99_us", Percentile(Limited, 99)},
                   {"upload_bytes_per_second", UploadRate},
                   {"samples", Samples}};
    return Row;
}

#ifndef LINKWELL_BENCH_NO_SERVER
TRow DownloadAccuracyRow(const TConfig& Config) {
    const int64_t Limit = Config.Smoke ? 1 * MiB : 4 * MiB;
    const double Window = Config.Smoke ? 1.0 : 10.0;
    const int64_t Size = static_cast<int64_t>(static_cast<double>(Limit) * (Window + 2));
    server::TServerOptions Options;
    Options.MaxTransferBytes = Size;
    TBenchServer Server(Options);
    TBenchClient Sender(Server.Port(), {});
    TBenchClient Recipient(Server.Port(), {});
    Recipient.Client().SetUserName("bench-recipient"); // user names are unique on a server
    Recipient.Client().SetRateLimits({.Download = Limit});
    Sender.Connect();
    Recipient.Connect();
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    std::vector<uint8_t> Payload(static_cast<std::size_t>(Size));
    FillPattern(Payload.data(), 0, Payload.size(), 12);
    Upload->Data->Write(Payload.data(), Payload.size());
    Upload->DataType = BenchDataType;
    Upload->FileName = "paced.bin";
    Upload->RequireAgreement = raTrue;
    Sender.Add(std::move(Upload));
    auto Offer = Recipient.Wait<TMessageTransferRequest>();
    Offer->Accept = true;
    Recipient.Add(std::move(Offer));
    Recipient.Wait<TMessageProgress>(); // the first block arrived
    const uint64_t Before = Recipient.Client().Stats().BytesIn;
    const TNanos Start = NowNs();
    while (Seconds(NowNs() - Start) < Window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Recipient.Drain();
        Sender.Drain();
    }
    const uint64_t After = Recipient.Client().Stats().BytesIn;
    const double Measured = Seconds(NowNs() - Start);
    const double Achieved = static_cast<double>(After - Before) / Measured;
    const double Ratio = Achieved / static_cast<double>(Limit);
    TRow Row;
    Row.Key = "12c";
    Row.What = "Download paced by linkwell-server at the recipient's request, " + Fixed(Window, 0) + " s";
    Row.Library = RateText(Achieved) + " (bytes in, block lines included)";
    Row.Limit = RateText(static_cast<double>(Limit)) + " limit";
    Row.Ratio = Fixed(Ratio, 3) + "x of the limit";
    Row.Target = "0.95x - 1.05x";
    Row.Met = Config.Smoke ? TMet::NotChecked : (std::abs(Ratio - 1.0) <= 0.05 ? TMet::Yes : TMet::No);
    Row.Figures = {
        {"limit_bytes_per_second", Limit}, {"achieved_bytes_per_second", Achieved}, {"window_seconds", Measured}};
    return Row;
}
#endif

} // namespace

void RunRateLimitRows(const TConfig& Config, std::vector<TRow>& Rows) {
    const TScratchFolder Folder("rate-rows");
    if (Config.Wants("12a"))
        Rows.push_back(UploadAccuracyRow(Config, Folder));
    if (Config.Wants("12b"))
        Rows.push_back(ChatUnderLimitRow(Config, Folder, true));
    if (Config.Wants("12e"))
        Rows.push_back(ChatUnderLimitRow(Config, Folder, false));
    if (Config.Wants("12d"))
        Rows.push_back(LimitChangeRow(Config, Folder));
#ifndef LINKWELL_BENCH_NO_SERVER
    if (Config.Wants("12c"))
        Rows.push_back(DownloadAccuracyRow(Config));
#endif
}

} // namespace linkwell::bench
