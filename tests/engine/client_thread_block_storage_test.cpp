// Where the bytes of a data block go when they cannot be kept, when the read breaks inside the
// block, and how much storage downloads hold: a peer's block or announcement never turns payload
// into server lines, a file download holds a bounded amount of memory, and what announced totals
// reserve is bounded across downloads. Large storage is limited through the library's internal
// bound, which refuses a mapping as an address-space limit would.

#include <atomic>
#include <filesystem>
#include <mutex>

#include "ClientThreadFixture.h"
#include "platform/LargeStorage.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

constexpr std::size_t MiB = 1048576;

// Payload that reads as chat lines if it ever reaches the line reader.
std::string LineLikePayload(std::size_t Size) {
    static const std::string Line = "0 111 payload\r\n";
    std::string Bytes;
    Bytes.reserve(Size);
    while (Bytes.size() < Size)
        Bytes += Line;
    Bytes.resize(Size);
    return Bytes;
}

std::size_t CountStartingWith(const std::vector<std::string>& Seen, const std::string& Prefix) {
    std::size_t Count = 0;
    for (const std::string& Text : Seen)
        Count += Text.rfind(Prefix, 0) == 0 ? 1 : 0;
    return Count;
}

class BlockStorageTest : public ClientThreadTest {
protected:
    std::size_t Baseline = 0;

    void SetUp() override {
        ClientThreadTest::SetUp();
        Baseline = detail::LargeStorageMapped();
    }
    void TearDown() override {
        ClientThreadTest::TearDown();
        detail::SetLargeStorageLimit(SIZE_MAX);
    }

    // Offers a transfer, accepts it (into memory, or into the file Path) and waits for the
    // acceptance on the wire.
    void OfferAndAccept(int32_t ID, int64_t Total, const std::string& Path = "") {
        Peer->SendLine(std::to_string(ID) + " 800 5 " + std::to_string(Total) + " 0 \"big\" x");
        const std::string Offer = "offer: " + std::to_string(ID) + " 5 " + std::to_string(Total) + " 0 [big] [x]";
        ASSERT_EQ(Collect(Offer).back(), Offer);
        std::unique_ptr<TObject> Owned = std::move(Kept.back());
        Kept.pop_back();
        auto* Request = dynamic_cast<TMessageTransferRequest*>(Owned.get());
        ASSERT_NE(Request, nullptr);
        Request->Accept = true;
        Request->SaveToFile = !Path.empty();
        Request->SaveToFileName = Path;
        Queue(std::move(Owned));
        ASSERT_TRUE(Peer->ExpectLine(std::to_string(ID) + " 200 801"));
    }
};

struct RefusedCase {
    const char* Name;
    bool Accepted; // an offer accepted into memory; otherwise a download no offer announced
};

class RefusedStorage : public BlockStorageTest, public ::testing::WithParamInterface<RefusedCase> {};

// Storage refused in the middle of an 8 MiB block: the rest of the block is read and dropped, the
// download ends with one failure and a cancel to the server, and the next line is read as the
// next line; none of the payload is taken for chat.
TEST_P(RefusedStorage, EndsTheDownloadNotTheLineReading) {
    detail::SetLargeStorageLimit(0);
    StartAndLogIn();
    const int32_t ID = GetParam().Accepted ? 33 : -5;
    const std::string Bytes = LineLikePayload(8 * MiB);
    if (GetParam().Accepted) {
        OfferAndAccept(ID, static_cast<int64_t>(Bytes.size()));
        Peer->SendLine(std::to_string(ID) + " 802");
    } else {
        Peer->SendLine(std::to_string(ID) + " 802 5 " + std::to_string(Bytes.size()) + " \"big\" x");
    }
    Peer->SendLine(std::to_string(Bytes.size()));
    Peer->SendRaw(Bytes);
    Peer->SendLine("0 111 after");
    const auto Seen = Collect("chat: after");
    const std::string Id = std::to_string(ID);
    EXPECT_EQ(CountStartingWith(Seen, "chat: "), 1u) << Seen.size() << " messages";
    ASSERT_LE(Seen.size(), 8u) << ::testing::PrintToString(Seen);
    EXPECT_EQ(CountStartingWith(Seen, "failed: download " + Id + ": the block could not be stored: "), 1u)
        << ::testing::PrintToString(Seen);
    EXPECT_EQ(Seen.front(), "progress: " + Id + " 0");
    EXPECT_EQ(Seen.back(), "chat: after");
    EXPECT_TRUE(Peer->ExpectLine(Id + " 809"));
    EndByOwner();
    EXPECT_EQ(detail::LargeStorageMapped(), Baseline);
}

INSTANTIATE_TEST_SUITE_P(ClientThread, RefusedStorage,
                         ::testing::Values(RefusedCase{"Unannounced", false}, RefusedCase{"AcceptedIntoMemory", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The idle deadline running out inside a block is a failure of the read: the connection ends, and
// what the peer sends after it (the rest of the block) is never read as lines, however soon it
// comes. The peer sends that rest from the log hook, at the moment the thread reports the lapse.
TEST_F(BlockStorageTest, IdleDeadlineInsideABlockEndsTheConnection) {
    Parameters.Deadlines.IdleTimeout = 300;
    std::atomic<bool> RestSent{false};
    const std::string Bytes = LineLikePayload(1000);
    Parameters.OnLog = [&](TObject*, TLinkwellLogLevel, uint64_t, const std::string& Text) {
        if (Text.find("No byte came from the peer") != std::string::npos && !RestSent.exchange(true)) {
            Peer->SendRaw(Bytes.substr(15));
            Peer->SendLine("0 111 after");
        }
    };
    StartAndLogIn();
    Peer->SendLine("-5 802 5 1000 \"big\" x");
    Peer->SendLine("1000");
    Peer->SendRaw(Bytes.substr(0, 15));
    const auto Seen = Collect("log: Client connection thread terminated.");
    EXPECT_TRUE(RestSent.load());
    EXPECT_EQ(CountStartingWith(Seen, "chat: "), 0u) << ::testing::PrintToString(Seen);
    EXPECT_EQ(CountStartingWith(Seen, "connected: false"), 1u) << ::testing::PrintToString(Seen);
    EXPECT_EQ(Seen.back(), "log: Client connection thread terminated.");
    Finish();
}

struct FileCase {
    const char* Name;
    bool Cut; // the connection ends inside the large block
};

class FileDownload : public BlockStorageTest, public ::testing::WithParamInterface<FileCase> {};

// A file download takes an 8 MiB block with no large storage at all: the block reaches the file
// in batches while it arrives (the file is written before the block is complete). A block cut by
// the end of the connection does not stay in the file: the download handed back holds the whole
// blocks before it, and no storage stays held for it.
TEST_P(FileDownload, HoldsABoundedBatchWhateverTheBlockSize) {
    TTempDir Dir;
    const std::string Path = Dir.File("saved.bin");
    if (!GetParam().Cut)
        detail::SetLargeStorageLimit(0);
    StartAndLogIn();
    const std::string Bytes = Pattern(8 * MiB + 1000);
    OfferAndAccept(33, static_cast<int64_t>(Bytes.size()), Path);
    Peer->SendLine("33 802");
    Peer->SendLine("1000");
    Peer->SendRaw(Bytes.substr(0, 1000));
    Peer->SendLine("33 802");
    Peer->SendLine(std::to_string(8 * MiB));
    Peer->SendRaw(Bytes.substr(1000, 5 * MiB));
    ASSERT_TRUE(Peer->Flush());
    // While the block is incomplete the file lags at most a batch behind what arrived.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    std::error_code Error;
    while (std::filesystem::file_size(Path, Error) < 1000 + 4 * MiB && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(std::filesystem::file_size(Path, Error), 1000 + 4 * MiB);
    if (GetParam().Cut) {
        Peer->Close();
        const auto Seen = Collect("log: Client connection thread terminated.");
        EXPECT_EQ(CountStartingWith(Seen, "failed: download 33: the connection ended before the transfer was complete"),
                  1u)
            << ::testing::PrintToString(Seen);
        // The thread lives on until its owner frees it: it keeps no storage for the cut block.
        EXPECT_EQ(detail::LargeStorageMapped(), Baseline);
        Finish();
        EXPECT_EQ(TTempDir::ReadFile(Path), Bytes.substr(0, 1000));
    } else {
        Peer->SendRaw(Bytes.substr(1000 + 5 * MiB));
        const std::vector<std::string> Want = {"progress: 33 0", "log: Download started: 33 big", "progress: 33 100",
                                               "log: Download completed: 33 big",
                                               "binary: 33 5 " + std::to_string(Bytes.size()) + " [big] [x] size " +
                                                   std::to_string(Bytes.size()) + " at 0"};
        EXPECT_EQ(Collect(Want.back()), Want);
        Kept.clear();
        EXPECT_TRUE(TTempDir::ReadFile(Path) == Bytes);
        EndByOwner();
    }
    EXPECT_EQ(detail::LargeStorageMapped(), Baseline);
}

INSTANTIATE_TEST_SUITE_P(ClientThread, FileDownload,
                         ::testing::Values(FileCase{"Complete", false}, FileCase{"CutByTheEnd", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Sixteen downloads no offer announced, each announcing 1 GiB with a one-byte block: what their
// announcements reserve together stays within 1 GiB (beyond it a download grows with its bytes).
TEST_F(BlockStorageTest, AnnouncementsReserveABoundedTotal) {
    StartAndLogIn();
    for (int I = 1; I <= 16; ++I) {
        Peer->SendLine("-" + std::to_string(I) + " 802 5 1073741824 \"n\" 0");
        Peer->SendLine("1");
        Peer->SendRaw("x");
    }
    Peer->SendLine("0 111 after");
    EXPECT_EQ(Collect("chat: after").back(), "chat: after");
    EXPECT_LE(detail::LargeStorageMapped() - Baseline, std::size_t{1} << 30);
    Thread->Terminate();
    const auto Seen = Collect("log: Client connection thread terminated.");
    EXPECT_EQ(CountStartingWith(Seen, "failed: download -"), 16u) << ::testing::PrintToString(Seen);
    Finish();
}

// A download no offer announced that a break cuts short ends with one failure, like every
// download that was started: the application saw it start.
TEST_F(BlockStorageTest, UnannouncedDownloadCutByABreakFails) {
    StartAndLogIn();
    Peer->SendLine("-5 802 5 100 \"n\" 0");
    Peer->SendLine("3");
    Peer->SendRaw("abc");
    Peer->Close();
    const auto Seen = Collect("log: Client connection thread terminated.");
    const std::string Reason = "the connection ended before the transfer was complete";
    const std::vector<std::string> Want = {"progress: -5 0",
                                           "log: Download started: -5 n",
                                           "log: Download failed: -5 n: " + Reason,
                                           "failed: download -5: " + Reason,
                                           "connected: false",
                                           "log: Disconnected from server.",
                                           "terminated",
                                           "log: Client connection thread terminated."};
    EXPECT_EQ(Seen, Want);
    Finish();
}

} // namespace
} // namespace linkwell::test
