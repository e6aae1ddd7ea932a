// A peer's announcements and the ends of downloads, seen as a hostile peer would use them: what a
// download reserved ahead of its bytes must not outlive its place in the download list, or a
// peer that ends each download early (a cancel, a break) pins as much address space as it likes
// in the results the application has not freed yet.

#include "ClientThreadFixture.h"
#include "platform/LargeStorage.h"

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

} // namespace
} // namespace linkwell::test
