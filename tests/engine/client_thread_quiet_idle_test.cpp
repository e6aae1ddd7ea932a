// The quiet idle mode (QuietIdle): the connection thread waits for a line until its next
// deadline instead of 1 ms. Everything the loop does must still happen when it should: a probe
// is answered, a queued action goes out, the purge, a command's deadline and the idle deadline
// run out, held download blocks reach their file, and a terminate request ends the thread. The
// purge interval stays at its default (a minute) unless a test needs it, so that a loop that
// slept past one of these events would miss the test's deadline of a few seconds.

#include <filesystem>

#include "ClientThreadFixture.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

class QuietIdleTest : public ClientThreadTest {
protected:
    void SetUp() override {
        ClientThreadTest::SetUp();
        Parameters.QuietIdle = true;
    }

    // Waits until the thread has sat in its line wait for a while, so that what the test does
    // next reaches a sleeping loop rather than one that is still turning after the login.
    static void LetItSleep() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

std::unique_ptr<TMessageChat> Chat(const std::string& Text) {
    auto Message = std::make_unique<TMessageChat>();
    Message->Text = Text;
    return Message;
}

// Probes, actions queued from the application's thread and the terminate request each wake the
// sleeping loop; each is checked twice, since the first wake could be the one left from the login.
TEST_F(QuietIdleTest, ProbesAndActionsWakeTheLoop) {
    StartAndLogIn();
    for (int Round = 0; Round < 2; ++Round) {
        LetItSleep();
        Peer->SendLine("PING");
        EXPECT_TRUE(Peer->ExpectLine("PONG", 5000));
        LetItSleep();
        Queue(Chat("line " + std::to_string(Round)));
        EXPECT_TRUE(Peer->ExpectLine("0 111 line " + std::to_string(Round), 5000));
    }
    // A chat line from the server is posted while the loop sleeps.
    Peer->SendLine("0 111 from the server");
    EXPECT_EQ(Collect("chat: from the server", 5000).back(), "chat: from the server");
    LetItSleep();
    EndByOwner();
}

struct DeadlineCase {
    const char* Name;
    int32_t PurgeInterval;    // 0: the default
    uint32_t CommandTimeout;  // 0: off
    uint32_t IdleTimeout;     // 0: off
    std::string Expected;     // the log line that shows the deadline ran out
};

class QuietDeadline : public QuietIdleTest, public ::testing::WithParamInterface<DeadlineCase> {};

// Each deadline of the loop ends the wait in time: an upload never accepted is purged, a command
// with no answer fails, a silent server drops the connection.
TEST_P(QuietDeadline, EndsTheWaitInTime) {
    const DeadlineCase& C = GetParam();
    if (C.PurgeInterval > 0) {
        Params.SetTransferDataPurgeInterval(C.PurgeInterval);
        Params.SetTransferDataInvalidInterval(300);
    }
    Parameters.Deadlines.CommandTimeout = C.CommandTimeout;
    Parameters.Deadlines.IdleTimeout = C.IdleTimeout;
    StartAndLogIn();
    if (C.PurgeInterval > 0) {
        auto Upload = std::make_unique<TMessageBinaryMemory>();
        Upload->Data->Write("payload", 7);
        Upload->ID = -60;
        Upload->DataType = 3;
        Upload->FileName = "data.bin";
        Upload->RequireAgreement = raTrue;
        Queue(std::move(Upload));
        ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-60, 3, 7, "data.bin", "0")));
    }
    if (C.CommandTimeout > 0) {
        auto Command = std::make_unique<TMessageCommand>();
        Command->ID = 7;
        Command->Command = "ask";
        Queue(std::move(Command));
        ASSERT_TRUE(Peer->ExpectLine("7 700 ask "));
    }
    const auto Seen = Collect(C.Expected, 5000);
    EXPECT_EQ(Seen.back(), C.Expected) << ::testing::PrintToString(Seen);
    if (C.PurgeInterval > 0) {
        EXPECT_TRUE(Peer->ExpectLine("-60 809"));
        EXPECT_EQ(Describe(Pop().get()), "failed: upload -60: no activity for more than 300 ms");
    }
    if (C.CommandTimeout > 0) {
        const auto Failed = Pop();
        const auto* Result = dynamic_cast<const TMessageCommandFailed*>(Failed.get());
        ASSERT_NE(Result, nullptr) << Describe(Failed.get());
        EXPECT_EQ(Result->ID, 7);
        EXPECT_TRUE(Result->TimedOut);
    }
    if (C.IdleTimeout > 0) {
        EXPECT_EQ(Collect("log: Client connection thread terminated.").back(),
                  "log: Client connection thread terminated.");
        Finish();
    } else {
        EndByOwner();
    }
}

INSTANTIATE_TEST_SUITE_P(
    ClientThread, QuietDeadline,
    ::testing::Values(
        DeadlineCase{"Purge", 200, 0, 0, "log: Upload failed: -60 data.bin: no activity for more than 300 ms"},
        DeadlineCase{"Command", 0, 300, 0, "log: Command timed out: 7 ask"},
        DeadlineCase{"Idle", 0, 0, 400, "log: Nothing came from the server for more than 400 ms. Connection dropped."}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Blocks held for a file download reach the file while the rest of the download has not come:
// the quiet loop keeps the short wait whose finding nothing writes them.
TEST_F(QuietIdleTest, HeldBlocksReachTheFile) {
    TTempDir Dir;
    const std::string Path = Dir.File("saved.bin");
    StartAndLogIn();
    Peer->SendLine("33 800 5 2000 0 \"big\" x");
    ASSERT_EQ(Collect("offer: 33 5 2000 0 [big] [x]").back(), "offer: 33 5 2000 0 [big] [x]");
    std::unique_ptr<TObject> Owned = std::move(Kept.back());
    Kept.pop_back();
    auto* Request = dynamic_cast<TMessageTransferRequest*>(Owned.get());
    ASSERT_NE(Request, nullptr);
    Request->Accept = true;
    Request->SaveToFile = true;
    Request->SaveToFileName = Path;
    Queue(std::move(Owned));
    ASSERT_TRUE(Peer->ExpectLine("33 200 801"));
    const std::string Bytes = Pattern(1000);
    Peer->SendLine("33 802");
    Peer->SendLine("1000");
    Peer->SendRaw(Bytes);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    std::error_code Error;
    while (std::filesystem::file_size(Path, Error) < 1000 && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(TTempDir::ReadFile(Path), Bytes);
    Peer->SendLine("33 802");
    Peer->SendLine("1000");
    Peer->SendRaw(Bytes);
    EXPECT_EQ(Collect("log: Download completed: 33 big").back(), "log: Download completed: 33 big");
    EXPECT_EQ(Describe(Pop().get()), "binary: 33 5 2000 [big] [x] size 2000 at 0");
    EXPECT_EQ(TTempDir::ReadFile(Path), Bytes + Bytes);
    EndByOwner();
}

} // namespace
} // namespace linkwell::test
