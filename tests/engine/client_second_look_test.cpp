// A peer's announcements, block sizes and the ends of downloads, used as a hostile peer would:
// what a download reserved ahead of its bytes must not outlive its place in the download list
// nor add up over the downloads a peer opens, and a block size at the top of its range must not
// upset the held blocks of a file download.

#include "ClientThreadFixture.h"
#include "platform/LargeStorage.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

constexpr std::size_t MiB = 1048576;
constexpr std::size_t GiB = 1024 * MiB;

// The memory of a download an incoming message hands to the application, if any.
const TMemoryStream* DownloadMemory(const TObject* Message) {
    const TMessageBinary* Binary = dynamic_cast<const TMessageBinary*>(Message);
    if (const auto* Failed = dynamic_cast<const TMessageTransferFailed*>(Message))
        Binary = Failed->Binary.get();
    return Binary ? dynamic_cast<const TMemoryStream*>(Binary->Data.get()) : nullptr;
}

class SecondLookTest : public ClientThreadTest {
protected:
    std::size_t Baseline = 0;
    std::vector<std::unique_ptr<TObject>> Held; // results the application has not freed yet

    void SetUp() override {
        ClientThreadTest::SetUp();
        Baseline = detail::LargeStorageMapped();
    }
    void TearDown() override {
        Held.clear();
        ClientThreadTest::TearDown();
    }

    // Takes every incoming message and keeps it, as an application that has not freed its
    // results yet, until one reads Last (included). The descriptions, without interim progress.
    std::vector<std::string> Hold(const std::string& Last) {
        std::vector<std::string> Seen;
        while (auto Message = Pop()) {
            const std::string Text = Describe(Message.get());
            if (Text != "progress~")
                Seen.push_back(Text);
            Held.push_back(std::move(Message));
            if (Text == Last)
                return Seen;
        }
        Seen.push_back("<time-out>");
        return Seen;
    }
};

struct EarlyEndCase {
    const char* Name;
    int Downloads;  // each announces 1 GiB and sends one byte
    bool Cancelled; // the server cancels each; otherwise the connection breaks after the last
};

class EarlyEnd : public SecondLookTest, public ::testing::WithParamInterface<EarlyEndCase> {};

// Downloads no offer announced, each announcing 1 GiB with a one-byte block and then ended by
// the server's cancel or by a break: the downloads handed back hold their byte, not the room
// their announcement reserved, so what announcements reserve stays bounded also once they have
// left the list and wait in the application's results.
TEST_P(EarlyEnd, HandsBackNoRoomReservedAhead) {
    StartAndLogIn();
    for (int I = 1; I <= GetParam().Downloads; ++I) {
        const std::string Id = "-" + std::to_string(I);
        Peer->SendLine(Id + " 802 5 1073741824 \"n\" 0");
        Peer->SendLine("1");
        Peer->SendRaw("x");
        if (GetParam().Cancelled)
            Peer->SendLine(Id + " 809");
    }
    std::vector<std::string> Seen;
    if (GetParam().Cancelled) {
        Peer->SendLine("0 111 after");
        Seen = Hold("chat: after");
    } else {
        Peer->Close();
        Seen = Hold("log: Client connection thread terminated.");
    }
    ASSERT_NE(Seen.back(), "<time-out>") << ::testing::PrintToString(Seen);
    int Handed = 0;
    for (const auto& Message : Held) {
        if (const TMemoryStream* Memory = DownloadMemory(Message.get())) {
            ++Handed;
            EXPECT_EQ(Memory->Size(), 1);
            EXPECT_LT(Memory->Bytes().capacity(), 65536u) << Describe(Message.get());
        }
    }
    EXPECT_EQ(Handed, GetParam().Downloads);
    EXPECT_LE(detail::LargeStorageMapped() - Baseline, GiB);
}

INSTANTIATE_TEST_SUITE_P(ClientThread, EarlyEnd,
                         ::testing::Values(EarlyEndCase{"CancelledByTheServer", 16, true},
                                           EarlyEndCase{"CutByABreak", 1, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Many downloads no offer announced, each announcing 64 KiB and sending one byte: a download
// below the size reserved whole grows with its bytes, so what they reserve ahead together stays
// within what arrived, however many a peer opens (their memory is seen as the break hands them
// back; a room no larger than the first step is handed back as it was).
TEST_F(SecondLookTest, ManyAnnouncementsReserveNoMoreThanArrived) {
    constexpr int Downloads = 2000;
    StartAndLogIn();
    std::string Script;
    for (int I = 1; I <= Downloads; ++I)
        Script += "-" + std::to_string(I) + " 802 5 65536 \"n\" 0\r\n1\r\nx";
    Peer->SendRaw(Script);
    Peer->Close();
    const auto Seen = Hold("log: Client connection thread terminated.");
    ASSERT_NE(Seen.back(), "<time-out>");
    int Handed = 0;
    std::size_t Arrived = 0;
    std::size_t Ahead = 0;
    for (const auto& Message : Held) {
        if (const TMemoryStream* Memory = DownloadMemory(Message.get())) {
            ++Handed;
            Arrived += static_cast<std::size_t>(Memory->Size());
            Ahead += Memory->Bytes().capacity() - static_cast<std::size_t>(Memory->Size());
        }
    }
    EXPECT_EQ(Handed, Downloads);
    EXPECT_EQ(Arrived, static_cast<std::size_t>(Downloads));
    EXPECT_LE(Ahead, Arrived);
}

// A file download holds a whole block of 1,000 bytes; the next block gives the largest size a
// size line can hold, sends 2 MiB of it and the connection ends: the held block reaches the file
// whole and first, and nothing of the cut block stays (adding the size to what is held must not
// overflow into a block that seems to fit beside it).
TEST_F(SecondLookTest, LargestBlockSizeAfterAHeldBlockLeavesTheHeldBlock) {
    TTempDir Dir;
    const std::string Path = Dir.File("saved.bin");
    StartAndLogIn();
    Peer->SendLine("33 800 5 5000000 0 \"big\" x");
    const std::string Offer = "offer: 33 5 5000000 0 [big] [x]";
    ASSERT_EQ(Collect(Offer).back(), Offer);
    std::unique_ptr<TObject> Owned = std::move(Kept.back());
    Kept.pop_back();
    auto* Request = dynamic_cast<TMessageTransferRequest*>(Owned.get());
    ASSERT_NE(Request, nullptr);
    Request->Accept = true;
    Request->SaveToFile = true;
    Request->SaveToFileName = Path;
    Queue(std::move(Owned));
    ASSERT_TRUE(Peer->ExpectLine("33 200 801"));
    const std::string First = Pattern(1000);
    Peer->SendLine("33 802");
    Peer->SendLine("1000");
    Peer->SendRaw(First);
    Peer->SendLine("33 802");
    Peer->SendLine(std::to_string(std::numeric_limits<int64_t>::max()));
    Peer->SendRaw(std::string(2 * MiB, 'Z'));
    ASSERT_TRUE(Peer->Flush());
    Peer->Close();
    const auto Seen = Hold("log: Client connection thread terminated.");
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(),
                         "failed: download 33: the connection ended before the transfer was complete"),
              1)
        << ::testing::PrintToString(Seen);
    Held.clear(); // the file is closed with the download
    Finish();
    EXPECT_TRUE(TTempDir::ReadFile(Path) == First) << TTempDir::ReadFile(Path).size() << " bytes";
}

} // namespace
} // namespace linkwell::test
