// Row 7: the peak resident memory the process gains while the library uploads a 1 GiB file and
// while it downloads 1 GiB into a file. The peers stream (they generate or checksum block by
// block), so the growth is the library's. The peak is reset before each transfer
// (/proc/self/clear_refs) and read from VmHWM afterwards; the files live in a temporary directory
// that is removed at the end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "BenchSupport.h"
#include "PeerScripts.h"
#include "Rows.h"
#include "linkwell/platform/Stream.h"

namespace linkwell::bench {

namespace {

// Each direction has its own seed. DownloadSeed is used twice, by the peer that generates the
// bytes and by the final checksum, and both must agree.
constexpr uint64_t UploadSeed = 0x5EED0701;
constexpr uint64_t DownloadSeed = 0x5EED0702;
// 67108864 bytes. The row's target text spells out the same 64 MiB by hand, so the two change
// together.
constexpr int64_t TargetBytes = 64ll << 20;

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

// Writes Size pattern bytes into a new file; returns their checksum.
uint64_t WritePatternFile(const std::string& Path, int64_t Size, uint64_t Seed) {
    TFileStream File(Path, TFileOpenMode::CreateNew);
    std::vector<uint8_t> Chunk(1 << 20);
    TChecksum Sum;
    // Offset advances in the body by what was written. 1 GiB takes 1024 passes of 1 MiB, the last
    // piece is cut to what remains, and a Size of 0 leaves an empty file.
    for (int64_t Offset = 0; Offset < Size;) {
        const auto Piece = static_cast<std::size_t>(std::min<int64_t>(Size - Offset, Chunk.size()));
        FillPattern(Chunk.data(), Offset, Piece, Seed);
        File.Write(Chunk.data(), Piece);
        // Summing the bytes as they are written saves reading the file back.
        Sum.Update(Chunk.data(), Piece);
        Offset += static_cast<int64_t>(Piece);
    }
    return Sum.Value();
}

// Bytes hands back the length, so that the caller can check size and content separately.
uint64_t FileChecksum(const std::string& Path, int64_t& Bytes) {
    TFileStream File(Path, TFileOpenMode::OpenReadOnly);
    std::vector<uint8_t> Chunk(1 << 20);
    TChecksum Sum;
    // A read of 0 bytes is the end of the file; short reads before it are simply summed as they
    // come.
    for (std::size_t Got; (Got = File.Read(Chunk.data(), Chunk.size())) > 0;)
        Sum.Update(Chunk.data(), Got);
    Bytes = Sum.Bytes();
    return Sum.Value();
}

// Below 1 MiB the text switches to whole KiB: 524288 gives "512 KiB", 1 << 30 gives "1024.0 MiB".
std::string MiB(int64_t Bytes) {
    if (Bytes < (1 << 20))
        return Fixed(static_cast<double>(Bytes) / 1024.0, 0) + " KiB";
    return Fixed(static_cast<double>(Bytes) / 1048576.0, 1) + " MiB";
}

// Samples the resident size every few milliseconds while it lives, beside the kernel's own peak
// (which a release of memory by madvise may not record).
class TResidentSampler {
public:
    // FPeak starts from a real reading, so Stop has a sample even if the thread has not run yet.
    TResidentSampler() : FPeak(ResidentBytes()) {
        FThread = std::thread([this] {
            while (!FStop.load()) {
                const int64_t Now = ResidentBytes();
                // After construction only this thread writes FPeak, so a separate load and store
                // lose no update.
                if (Now > FPeak.load())
                    FPeak.store(Now);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~TResidentSampler() { Stop(); }
    // Stops sampling; the highest of the samples and the kernel's peak.
    int64_t Stop() {
        // The joinable test lets Stop run twice: once by the caller for the figure, once more by
        // the destructor.
        if (FThread.joinable()) {
            FStop = true;
            FThread.join();
        }
        return std::max(FPeak.load(), PeakResidentBytes());
    }

private:
    std::atomic<int64_t> FPeak;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The ratio is growth against payload, so 16 MiB for 1 GiB reads "1.6 %". Met ignores the payload
// and compares the growth in bytes with TargetBytes.
TRow MemoryRow(const TConfig& Config, std::string Key, std::string What, int64_t Growth, bool PeakReset) {
    TRow Row;
    Row.Key = std::move(Key);
    Row.What = std::move(What);
    Row.Library = "peak RSS +" + MiB(Growth);
    Row.Limit = "payload " + MiB(Config.MemoryBytes);
    Row.Ratio = Fixed(100.0 * static_cast<double>(Growth) / static_cast<double>(Config.MemoryBytes), 1) + " %";
    Row.Target = "<= 64 MiB growth";
    Row.Met = AtMost(Config, static_cast<double>(Growth), static_cast<double>(TargetBytes));
    Row.Figures = {{"peak_growth_bytes", Growth},
                   {"payload_bytes", Config.MemoryBytes},
                   {"target_max_bytes", TargetBytes},
                   {"peak_reset", PeakReset}};
    return Row;
}

} // namespace

void RunMemoryRows(const TConfig& Config, std::vector<TRow>& Rows) {
    const TScratchFolder Tmp("linkwell-bench-memory");
    const std::string UploadFile = Tmp.File("upload.bin");
    const std::string DownloadFile = Tmp.File("download.bin");
    const int64_t Size = Config.MemoryBytes;
    // The file is written before the first peak reset, so the cost of making it is not counted as
    // growth.
    const uint64_t UploadSum = WritePatternFile(UploadFile, Size, UploadSeed);

    TPeer Peer;
    // The peer's thread logs the client in, then obeys orders: 1 receives the upload, 2 offers and
    // pushes the download, 0 or an ended queue returns. Each transfer pushes one result.
    Peer.Start([&](TLink& Link) {
        ServeLogin(Link);
        // An empty result signals that the login is over; the first Peer.Next() below takes it, so
        // that it cannot be mistaken for the upload's.
        Peer.Results.Push({});
        for (;;) {
            const std::optional<int64_t> Order = Peer.Orders.Pop();
            if (!Order || *Order == 0)
                return;
            if (*Order == 1) {
                Peer.Results.Push(ReceiveUpload(Link, Size));
            } else {
                OfferAndAwaitAcceptance(Link, 77, Size);
                Peer.Results.Push(PushGenerated(Link, Size, DownloadSeed, 77, Config.BlockBytes));
            }
        }
    });
    TBenchClient Client(Peer.Port(), {});
    Client.Connect();
    Peer.Next();

    // Upload of the file.
    const bool UploadReset = ResetPeakResident();
    // Without a reset the kernel's peak still holds earlier highs, so the base must be that old
    // peak; growth then counts only what rises above it.
    int64_t Base = UploadReset ? ResidentBytes() : PeakResidentBytes();
    int64_t Peak = 0;
    {
        TResidentSampler Sampler;
        auto Upload = std::make_unique<TMessageBinaryFile>(UploadFile, false);
        Upload->DataType = BenchDataType;
        Upload->FileName = "upload.bin";
        Upload->RequireAgreement = raFalse;
        Peer.Orders.Push(1);
        Client.Add(std::move(Upload));
        const TPeerResult Received = Peer.Next();
        if (Received.Bytes != Size || Received.Sum != UploadSum)
            Fail("memory row: the peer received a different upload than the file holds");
        // The sampler runs on until the client has reported full progress and its messages are
        // drained, so the end of the transfer is measured too.
        Client.Wait<TMessageProgress>([](TMessageProgress& Progress) { return Progress.Progress == 100; });
        Client.Drain();
        Peak = Sampler.Stop();
    }
    // A resident size that ends up under the base counts as no growth, not as a negative one.
    const int64_t UploadGrowth = std::max<int64_t>(0, Peak - Base);
    // Removed now so that the disk need not hold both payloads at once.
    std::filesystem::remove(UploadFile);

    // Download into a file.
    const bool DownloadReset = ResetPeakResident();
    // The base is taken afresh, so that the download is not charged for memory the upload left
    // behind.
    Base = DownloadReset ? ResidentBytes() : PeakResidentBytes();
    {
        TResidentSampler Sampler;
        Peer.Orders.Push(2);
        // 77 is the ID the peer offers. The peer waits in OfferAndAwaitAcceptance until the
        // request goes back through Client.Add with Accept set.
        auto Request = Client.Wait<TMessageTransferRequest>([](TMessageTransferRequest& R) { return R.ID == 77; });
        Request->Accept = true;
        Request->SaveToFile = true;
        Request->SaveToFileName = DownloadFile;
        Client.Add(std::move(Request));
        auto Done = Client.Wait<TMessageBinaryFile>([](TMessageBinaryFile& File) { return File.ID == 77; });
        // Takes the peer's result off the queue; its content is not needed, as the file itself is
        // checked below.
        Peer.Next();
        Peak = Sampler.Stop();
    }
    const int64_t DownloadGrowth = std::max<int64_t>(0, Peak - Base);
    Peer.Orders.Push(0);
    // The file is checked after the sampler has stopped, so reading it back adds nothing to the
    // figure.
    int64_t Bytes = 0;
    if (FileChecksum(DownloadFile, Bytes) != PatternChecksum(Size, DownloadSeed) || Bytes != Size)
        Fail("memory row: the downloaded file differs from what the peer sent");

    const std::string Text = MiB(Size);
    // Rows are added only once both transfers have passed their checks; a mismatch in either
    // raises before this point.
    Rows.push_back(
        MemoryRow(Config, "7a", "Peak memory growth uploading a " + Text + " file", UploadGrowth, UploadReset));
    Rows.push_back(MemoryRow(Config, "7b", "Peak memory growth downloading " + Text + " into a file", DownloadGrowth,
                             DownloadReset));
}

} // namespace linkwell::bench
