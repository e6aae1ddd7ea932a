// Limits and pauses through a real connection thread, checked on the bytes the peer receives: a
// paused upload sends no payload while chat and the keep-alive answer go on, continues to the
// last byte, is kept alive and never purged; a limit below the block size sends smaller blocks at
// every level (the transfer's own, the connection's, the component's budget); a download's pause
// and limit are pace lines to the server, and what the application sees with a server that
// answers them and with one that does not.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ClientThreadFixture.h"

namespace linkwell::test {
namespace {

constexpr int32_t PatternDataType = 3;

std::unique_ptr<TMessageBinaryMemory> MemoryUpload(int32_t ID, const std::string& Bytes, TRequireAgreement Agreement,
                                                   TTransferType Type = ttAsynchronous) {
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = ID;
    Upload->DataType = PatternDataType;
    Upload->FileName = "data file.bin";
    Upload->RequireAgreement = Agreement;
    Upload->TransferType = Type;
    return Upload;
}

std::unique_ptr<TMessageChat> Chat(const std::string& Text) {
    auto Message = std::make_unique<TMessageChat>();
    Message->Text = Text;
    return Message;
}

std::unique_ptr<TMessageTransferPause> Pause(int32_t ID, bool Paused) {
    auto Message = std::make_unique<TMessageTransferPause>();
    Message->ID = ID;
    Message->Pause = Paused;
    return Message;
}

// What the peer received, cut into the lines that are not blocks, the blocks' payload sizes
// and their bytes. Stops at an incomplete line or block (Consumed says how far it got).
struct TWire {
    std::vector<std::string> Lines;
    std::vector<int64_t> Blocks;
    std::string Payload;
    std::size_t Consumed = 0;
};

TWire ParseWire(const std::string& Stream, int32_t ID) {
    TWire Wire;
    const std::string Block = std::to_string(ID) + " 802";
    std::size_t At = 0;
    for (;;) {
        const std::size_t End = Stream.find("\r\n", At);
        if (End == std::string::npos)
            break;
        const std::string Line = Stream.substr(At, End - At);
        if (Line.rfind(Block, 0) != 0) {
            Wire.Lines.push_back(Line);
            At = End + 2;
            Wire.Consumed = At;
            continue;
        }
        const std::size_t SizeEnd = Stream.find("\r\n", End + 2);
        if (SizeEnd == std::string::npos)
            break;
        const int64_t Size = std::stoll(Stream.substr(End + 2, SizeEnd - End - 2));
        if (Stream.size() < SizeEnd + 2 + static_cast<std::size_t>(Size))
            break;
        Wire.Blocks.push_back(Size);
        Wire.Payload.append(Stream, SizeEnd + 2, static_cast<std::size_t>(Size));
        At = SizeEnd + 2 + static_cast<std::size_t>(Size);
        Wire.Consumed = At;
    }
    return Wire;
}

class PacingTest : public ClientThreadTest {
protected:
    std::string Received; // everything the peer took so far

    // Takes what the peer receives until Received ends with Suffix (bounded).
    bool ReceiveUntil(const std::string& Suffix) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        while (!(Received.size() >= Suffix.size() &&
                 Received.compare(Received.size() - Suffix.size(), Suffix.size(), Suffix) == 0)) {
            if (std::chrono::steady_clock::now() > Deadline) {
                ADD_FAILURE() << "\"" << Suffix << "\" never came";
                return false;
            }
            Received += Peer->TakeReceived();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Takes what the peer receives until the blocks of upload ID carry Total payload bytes.
    TWire ReceivePayload(int32_t ID, std::size_t Total) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs * 3);
        for (;;) {
            Received += Peer->TakeReceived();
            TWire Wire = ParseWire(Received, ID);
            if (Wire.Payload.size() >= Total || std::chrono::steady_clock::now() > Deadline)
                return Wire;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::size_t Listed(TSendList& List) {
        std::lock_guard Guard(List);
        return static_cast<std::size_t>(List.Count());
    }
};

struct PauseCase {
    TRequireAgreement Agreement;
    TTransferType Type;
};

class PauseTable : public PacingTest, public ::testing::WithParamInterface<PauseCase> {};

// Paused in the middle: no payload byte goes out while chat lines and the answer to PING still
// do; continued, the upload ends with every byte in order, exactly once.
TEST_P(PauseTable, PausedUploadLetsChatAndPongThroughAndContinues) {
    const PauseCase& C = GetParam();
    StartAndLogIn();
    const std::string Bytes = Pattern(4 * 1024 * 1024);
    if (C.Agreement == raTrue) {
        Queue(MemoryUpload(-70, Bytes, raTrue, C.Type));
        ASSERT_TRUE(Peer->ExpectLine(
            protocol::FormatOffer(-70, PatternDataType, static_cast<int64_t>(Bytes.size()), "data file.bin", "0")));
        Peer->StopReading(); // the upload cannot end before the pause is taken
        Peer->SendLine("-70 200 801");
    } else {
        Peer->StopReading();
        Queue(MemoryUpload(-70, Bytes, raFalse, C.Type));
    }
    ASSERT_EQ(Collect("log: Upload started: -70 data file.bin").back(), "log: Upload started: -70 data file.bin");
    Queue(Pause(-70, true));
    Peer->ResumeReading();
    ASSERT_EQ(Collect("paused: upload -70").back(), "paused: upload -70");

    Queue(Chat("during"));
    ASSERT_TRUE(ReceiveUntil("0 111 during\r\n"));
    const std::size_t Before = ParseWire(Received, -70).Payload.size();
    EXPECT_LT(Before, Bytes.size());
    Peer->SendLine("PING");
    ASSERT_TRUE(ReceiveUntil("PONG\r\n"));
    Queue(Chat("still paused"));
    ASSERT_TRUE(ReceiveUntil("0 111 still paused\r\n"));
    EXPECT_EQ(ParseWire(Received, -70).Payload.size(), Before) << "payload went out while paused";
    EXPECT_EQ(Listed(C.Type == ttSynchronous ? *Thread->SendListSynchronous : *Thread->SendList), 1u);

    Queue(Pause(-70, false));
    const TWire Wire = ReceivePayload(-70, Bytes.size());
    EXPECT_TRUE(Wire.Payload == Bytes) << "payload differs: " << Wire.Payload.size() << " of " << Bytes.size();
    const std::vector<std::string> Seen = Collect("log: Successfully sent binary: -70 data file.bin");
    EXPECT_EQ(Seen.back(), "log: Successfully sent binary: -70 data file.bin");
    EXPECT_NE(std::find(Seen.begin(), Seen.end(), "continued: upload -70"), Seen.end());
    // The lines between the blocks: the two chat lines and the answer, in order.
    const std::vector<std::string> Lines(Wire.Lines.begin(), Wire.Lines.end());
    EXPECT_EQ(Lines, (std::vector<std::string>{"0 111 during", "PONG", "0 111 still paused"}));
    EndByOwner();
}

INSTANTIATE_TEST_SUITE_P(ClientThread, PauseTable,
                         ::testing::Values(PauseCase{raFalse, ttAsynchronous}, PauseCase{raTrue, ttSynchronous}),
                         [](const auto& Info) {
                             return Info.param.Agreement == raTrue ? "OfferedSynchronous" : "UnannouncedAsynchronous";
                         });

enum class TLevel { Transfer, Connection, Budget };

struct LimitCase {
    TLevel Level;
    int64_t Rate;
    std::size_t Size;
};

class LimitTable : public PacingTest, public ::testing::WithParamInterface<LimitCase> {};
class ShareTable : public PacingTest, public ::testing::WithParamInterface<TLevel> {};

// A limit below the block size does not stall the upload: its blocks are cut to what the bucket
// holds (never more than its capacity), whichever level sets the limit, and every byte arrives.
TEST_P(LimitTable, LimitBelowTheBlockSizeSendsSmallerBlocks) {
    const LimitCase& C = GetParam();
    Params.SetDataTransferPacketSize(32768);
    auto Budget = std::make_shared<TRateBudget>();
    if (C.Level == TLevel::Budget)
        Budget->SetLimits({.Upload = C.Rate});
    Thread = std::make_unique<TTCPClientThread>(Parameters, Budget);
    LogIn();
    if (C.Level == TLevel::Connection) {
        auto Limits = std::make_unique<TMessageRateLimits>();
        Limits->Limits.Upload = C.Rate;
        Queue(std::move(Limits));
    }
    const std::string Bytes = Pattern(C.Size);
    Queue(MemoryUpload(-71, Bytes, raTrue));
    ASSERT_TRUE(Peer->ExpectLine(
        protocol::FormatOffer(-71, PatternDataType, static_cast<int64_t>(Bytes.size()), "data file.bin", "0")));
    if (C.Level == TLevel::Transfer) {
        auto Limit = std::make_unique<TMessageTransferLimit>();
        Limit->ID = -71;
        Limit->BytesPerSecond = C.Rate;
        Queue(std::move(Limit));
        const std::string Applied = "log: Upload -71 limited to " + std::to_string(C.Rate) + " bytes/s";
        ASSERT_EQ(Collect(Applied).back(), Applied);
    }
    Peer->SendLine("-71 200 801");
    const TWire Wire = ReceivePayload(-71, Bytes.size());
    EXPECT_TRUE(Wire.Payload == Bytes);
    const int64_t Capacity = TTokenBucket(C.Rate, {}).Capacity();
    ASSERT_GT(Wire.Blocks.size(), 1u);
    for (int64_t Block : Wire.Blocks) {
        EXPECT_LE(Block, Capacity);
        EXPECT_GT(Block, 0);
    }
    EXPECT_EQ(Collect("log: Successfully sent binary: -71 data file.bin").back(),
              "log: Successfully sent binary: -71 data file.bin");
    EndByOwner();
}

INSTANTIATE_TEST_SUITE_P(ClientThread, LimitTable,
                         ::testing::Values(LimitCase{TLevel::Transfer, 20000, 30000},
                                           LimitCase{TLevel::Connection, 20000, 30000},
                                           LimitCase{TLevel::Budget, 40000, 50000}),
                         [](const auto& Info) {
                             return Info.param.Level == TLevel::Transfer     ? "TransfersOwn"
                                    : Info.param.Level == TLevel::Connection ? "Connections"
                                                                             : "ComponentsBudget";
                         });

// Uploads that share a limit (the connection's, or the component's budget) take turns: each block
// the bucket allows goes to the next upload in turn, so none waits until the others are done (the
// server cancels an upload whose payload does not grow for its longest pause).
TEST_P(ShareTable, UploadsSharingALimitTakeTurns) {
    const TLevel Level = GetParam();
    auto Budget = std::make_shared<TRateBudget>();
    if (Level == TLevel::Budget)
        Budget->SetLimits({.Upload = 40000});
    Thread = std::make_unique<TTCPClientThread>(Parameters, Budget);
    LogIn();
    if (Level == TLevel::Connection) {
        auto Limits = std::make_unique<TMessageRateLimits>();
        Limits->Limits.Upload = 40000;
        Queue(std::move(Limits));
        const std::string Applied = "log: Connection limits: uploads 40000 bytes/s, downloads no limit";
        ASSERT_EQ(Collect(Applied).back(), Applied);
    }
    const std::string First = Pattern(30000);
    const std::string Second = Pattern(30001);
    Queue(MemoryUpload(-74, First, raFalse));
    Queue(MemoryUpload(-75, Second, raFalse));
    // The blocks in the order they came: upload ID and payload size.
    std::vector<std::pair<int32_t, int64_t>> Order;
    std::map<int32_t, std::string> Payload;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs * 3);
    std::size_t At = 0;
    while ((Payload[-74].size() < First.size() || Payload[-75].size() < Second.size()) &&
           std::chrono::steady_clock::now() < Deadline) {
        Received += Peer->TakeReceived();
        for (;;) {
            const std::size_t End = Received.find("\r\n", At);
            if (End == std::string::npos)
                break;
            const std::vector<std::string> Items = protocol::SplitItems(Received.substr(At, End - At));
            if (Items.size() < 2 || Items[1] != "802") {
                At = End + 2;
                continue;
            }
            const std::size_t SizeEnd = Received.find("\r\n", End + 2);
            if (SizeEnd == std::string::npos)
                break;
            const auto Size = static_cast<std::size_t>(std::stoll(Received.substr(End + 2, SizeEnd - End - 2)));
            if (Received.size() < SizeEnd + 2 + Size)
                break;
            const int32_t ID = std::stoi(Items[0]);
            Order.emplace_back(ID, static_cast<int64_t>(Size));
            Payload[ID].append(Received, SizeEnd + 2, Size);
            At = SizeEnd + 2 + Size;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(Payload[-74] == First);
    EXPECT_TRUE(Payload[-75] == Second);
    const auto FirstOf75 = std::find_if(Order.begin(), Order.end(),
                                        [](const auto& Block) { return Block.first == -75 && Block.second > 0; });
    const auto LastOf74 = std::find_if(Order.rbegin(), Order.rend(), [](const auto& Block) {
                              return Block.first == -74 && Block.second > 0;
                          }).base();
    ASSERT_NE(FirstOf75, Order.end());
    EXPECT_LT(FirstOf75 - Order.begin(), LastOf74 - Order.begin())
        << "the second upload sent nothing before the first had sent everything";
    // Both complete, whichever ends first.
    const std::string Sent74 = "log: Successfully sent binary: -74 data file.bin";
    const std::string Sent75 = "log: Successfully sent binary: -75 data file.bin";
    const std::vector<std::string> Seen = Collect(Sent75);
    EXPECT_EQ(Seen.back(), Sent75);
    if (std::find(Seen.begin(), Seen.end(), Sent74) == Seen.end()) {
        EXPECT_EQ(Collect(Sent74).back(), Sent74);
    }
    EndByOwner();
}

INSTANTIATE_TEST_SUITE_P(ClientThread, ShareTable, ::testing::Values(TLevel::Connection, TLevel::Budget),
                         [](const auto& Info) {
                             return Info.param == TLevel::Connection ? "Connections" : "ComponentsBudget";
                         });

// A held upload the server knows of sends an empty block now and then (here once a second, the
// shortest period), so that no side takes it for stalled, and the purge leaves it alone: an upload
// offered at the same time and never accepted is purged, the paused one is not, and continues.
TEST_F(PacingTest, PausedUploadIsKeptAliveAndNotPurged) {
    Params.SetTransferDataInvalidInterval(400);
    Params.SetTransferDataPurgeInterval(20);
    StartAndLogIn();
    const std::string Bytes = Pattern(100000);
    Queue(MemoryUpload(-72, Bytes, raTrue));
    ASSERT_TRUE(Peer->ExpectLine(
        protocol::FormatOffer(-72, PatternDataType, static_cast<int64_t>(Bytes.size()), "data file.bin", "0")));
    Queue(Pause(-72, true));
    ASSERT_EQ(Collect("paused: upload -72").back(), "paused: upload -72");
    Peer->SendLine("-72 200 801");
    Queue(MemoryUpload(-73, "never accepted", raTrue));
    // The first keep-alive carries the full header (the upload had not started), later ones the
    // short one; neither carries payload.
    ASSERT_TRUE(ReceiveUntil("-72 802\r\n0\r\n"));
    EXPECT_NE(Received.find(protocol::FormatFirstBlockHeader(-72, PatternDataType, static_cast<int64_t>(Bytes.size()),
                                                             "data file.bin", "0") +
                            "\r\n0\r\n"),
              std::string::npos);
    EXPECT_EQ(ParseWire(Received, -72).Payload.size(), 0u);
    const std::vector<std::string> Seen = Collect("failed: upload -73: no activity for more than 400 ms");
    ASSERT_EQ(Seen.back(), "failed: upload -73: no activity for more than 400 ms");
    for (const std::string& Line : Seen)
        EXPECT_EQ(Line.find("failed: upload -72"), std::string::npos) << Line;
    EXPECT_EQ(Listed(*Thread->SendList), 1u);

    Queue(Pause(-72, false));
    EXPECT_TRUE(ReceivePayload(-72, Bytes.size()).Payload == Bytes);
    EXPECT_EQ(Collect("log: Successfully sent binary: -72 data file.bin").back(),
              "log: Successfully sent binary: -72 data file.bin");
    EndByOwner();
}

// A download's pause, continue and limit are pace lines to the server. A server that paces
// answers each with the same line, and the application is told of the pause and the continue;
// an older server ignores them: the application is told nothing and the download arrives as
// without them. The connection's download limit is a pace line for ID 0.
TEST_F(PacingTest, DownloadPaceIsAskedOfTheServer) {
    for (const bool ServerPaces : {true, false}) {
        SCOPED_TRACE(ServerPaces ? "a server that paces" : "an older server");
        StartAndLogIn();
        Peer->SendLine(protocol::FormatOfferWithStart(7, 2, 5000, 0, "f.bin", "0"));
        ASSERT_EQ(Collect("offer: 7 2 5000 0 [f.bin] [0]").back(), "offer: 7 2 5000 0 [f.bin] [0]");
        auto* Offer = KeptAs<TMessageTransferRequest>(Kept.size() - 1);
        ASSERT_NE(Offer, nullptr);
        Offer->Accept = true;
        Queue(std::unique_ptr<TObject>(Kept.back().release()));
        Kept.pop_back();
        ASSERT_TRUE(Peer->ExpectLine("7 200 801"));

        Queue(Pause(7, true));
        ASSERT_TRUE(Peer->ExpectLine("7 803 0"));
        if (ServerPaces) {
            Peer->SendLine("7 803 0");
            EXPECT_EQ(Collect("paused: download 7").back(), "paused: download 7");
        }
        auto Limit = std::make_unique<TMessageTransferLimit>();
        Limit->ID = 7;
        Limit->BytesPerSecond = 3000;
        Queue(std::move(Limit));
        ASSERT_TRUE(Peer->ExpectLine("7 803 0")); // still paused: the limit waits for the continue
        Queue(Pause(7, false));
        ASSERT_TRUE(Peer->ExpectLine("7 803 3000"));
        if (ServerPaces) {
            Peer->SendLine("7 803 3000");
            EXPECT_EQ(Collect("continued: download 7").back(), "continued: download 7");
        }
        auto Limits = std::make_unique<TMessageRateLimits>();
        Limits->Limits.Download = 5000;
        Queue(std::move(Limits));
        ASSERT_TRUE(Peer->ExpectLine("0 803 5000"));
        Queue(std::make_unique<TMessageRateLimits>());
        ASSERT_TRUE(Peer->ExpectLine("0 803 -1"));

        const std::string Bytes = Pattern(5000);
        Peer->SendLine(protocol::FormatFirstBlockHeader(7, 2, 5000, "f.bin", "0"));
        Peer->SendLine("5000");
        Peer->SendRaw(Bytes);
        const std::vector<std::string> Seen = Collect("binary: 7 2 5000 [f.bin] [0] size 5000 at 0");
        ASSERT_EQ(Seen.back(), "binary: 7 2 5000 [f.bin] [0] size 5000 at 0");
        for (const std::string& Line : Seen)
            EXPECT_EQ(Line.find("paused: "), std::string::npos) << Line;
        auto* Download = KeptAs<TMessageBinary>(Kept.size() - 1);
        ASSERT_NE(Download, nullptr);
        EXPECT_EQ(StreamBytes(*Download->Data), Bytes);
        EndByOwner();
        Kept.clear();
        Peer.emplace();
        Parameters.Host = Peer->Host();
        Parameters.Port = Peer->Port();
    }
}

// A limit or pause for an ID the connection does not hold is logged, sends nothing and posts
// nothing; default settings send no pace line at all.
TEST_F(PacingTest, UnknownIDsAndDefaultsSendNothing) {
    StartAndLogIn();
    Queue(Pause(-99, true));
    auto Limit = std::make_unique<TMessageTransferLimit>();
    Limit->ID = 12;
    Limit->BytesPerSecond = 100;
    Queue(std::move(Limit));
    EXPECT_EQ(Collect("log: Limit for transfer 12 ignored: no such transfer"),
              (std::vector<std::string>{"log: Pause of transfer -99 ignored: no such transfer",
                                        "log: Limit for transfer 12 ignored: no such transfer"}));
    Queue(Chat("next"));
    ASSERT_TRUE(ReceiveUntil("0 111 next\r\n"));
    EXPECT_EQ(Received, "0 111 next\r\n");
    EndByOwner();
}

} // namespace
} // namespace linkwell::test
