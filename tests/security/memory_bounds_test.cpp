// Hostile input is bounded in memory: a line far over 16384 bytes, a size line that announces
// an enormous block, transfers over the server's limit, and finished uploads that a silent
// recipient never answers. The client and the reference server are each fed 64 MiB of hostile
// bytes, the server 256 MiB of held uploads; the process's resident memory must not grow by
// anything near that, and both go on working afterwards.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../faults/FaultHarness.h"
#include "../tools/ServerTestPeer.h"

namespace linkwell::test {
namespace {

constexpr std::size_t HostileBytes = 64u << 20;
constexpr std::size_t AllowedGrowth = 24u << 20;

// Resident memory of this process, in bytes.
std::size_t ResidentBytes() {
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("VmRSS:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(Line.substr(6))) * 1024;
    return 0;
}

// Sends Count bytes of Fill in pieces through Write (a writer that may fail: then it stops).
template <class TWrite> bool Stream(std::size_t Count, char Fill, TWrite Write) {
    const std::string Piece(1 << 20, Fill);
    for (std::size_t Sent = 0; Sent < Count; Sent += Piece.size())
        if (!Write(Piece))
            return false;
    return true;
}

TEST(MemoryBounds, ClientReadsHostileLinesAndSizesInBoundedMemory) {
    uint16_t Port = 0;
    const int Listener = fuzz::ListenLoopback(Port);
    ASSERT_GE(Listener, 0);
    TFaultClient F(Port);
    F.Client.Connect();
    TPeerSocket Peer(fuzz::AcceptWithin(Listener, 10000));
    ASSERT_GE(Peer.Fd(), 0);
    ASSERT_TRUE(Peer.WriteAll(LoginScript(), 10000));

    const std::size_t Before = ResidentBytes();
    // One line of 64 MiB: refused after 16384 bytes and skipped as it arrives.
    ASSERT_TRUE(Stream(HostileBytes, 'x', [&](const std::string& Piece) {
        F.Client.CheckIncomingMessages();
        return Peer.WriteAll(Piece, 30000);
    }));
    ASSERT_TRUE(Peer.WriteAll("\r\n0 111 after the long line\r\n", 10000));
    // Downloads that announce the largest total an offer can carry (2 GiB) but send 1 KiB each:
    // whatever is set aside for them must not become resident.
    std::string Announced;
    for (int ID = 100; ID < 164; ++ID)
        Announced += Block(std::to_string(ID) + " 802 2 2147483647 \"big\" 0", std::string(1024, 'b'));
    // And some that announce 1 GiB, which is reserved whole (as address space) at the first block.
    for (int ID = 200; ID < 208; ++ID)
        Announced += Block(std::to_string(ID) + " 802 2 1073741824 \"big\" 0", std::string(1024, 'b'));
    ASSERT_TRUE(Peer.WriteAll(Announced, 30000));
    // A block that announces a petabyte: nothing is reserved for it up front.
    ASSERT_TRUE(Peer.WriteAll("7 802 2 100 \"huge\" 0\r\n1000000000000000\r\n" + std::string(1000, 'z'), 10000));
    auto Deadline = TSteady::now() + std::chrono::seconds(60);
    while (std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat after the long line") == F.Run.Results.end() &&
           TSteady::now() < Deadline) {
        Peer.Pump(5);
        F.Client.CheckIncomingMessages();
    }
    const std::size_t After = ResidentBytes();
    EXPECT_NE(std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat after the long line"), F.Run.Results.end());
    EXPECT_NE(std::find(F.Run.Logs.begin(), F.Run.Logs.end(), "Exception: Max line length exceeded."),
              F.Run.Logs.end());
    EXPECT_LT(After, Before + AllowedGrowth) << "resident memory grew from " << Before << " to " << After;
    Peer.ShutdownWrite();
    EXPECT_TRUE(F.WaitEnd(&Peer, 20000));
    ::close(Listener);
}

TEST(MemoryBounds, ServerReadsHostileLinesAndTransfersInBoundedMemory) {
    server::TServerOptions Options;
    Options.MaxTransferBytes = 1 << 20;
    TServerUnderTest Server(Options);
    auto Alice = std::make_unique<TRawPeer>(Server.Port());
    ASSERT_EQ(Alice->Login("alice", TRawPeer::Digest("s3cret pw"), "Alice"), "200 OK");

    const std::size_t Before = ResidentBytes();
    // A 64 MiB line, then an ordinary command: the line is skipped, the command answered.
    ASSERT_TRUE(Stream(HostileBytes, 'y', [&](const std::string& Piece) {
        Alice->Send(Piece);
        return true;
    }));
    Alice->SendLine("");
    Alice->SendLine("5 700 echo after the long line");
    auto Reply =
        Alice->NextLineSkipping([](const std::string& Line) { return Line.find(" 700 ") == std::string::npos; });
    EXPECT_EQ(Reply, "5 700 echo after the long line");
    // Transfers over the limit are cancelled at once, offered or unannounced.
    Alice->SendLine(protocol::FormatOffer(-1, 2, int64_t{1} << 40, "big", "0"));
    EXPECT_EQ(Alice->NextLineSkipping([](const std::string& Line) { return Line.find(" 809") == std::string::npos; }),
              "-1 809");
    Alice->SendLine(protocol::FormatFirstBlockHeader(-2, 2, int64_t{1} << 40, "big", "0"));
    Alice->SendLine("10");
    Alice->Send("0123456789");
    EXPECT_EQ(Alice->NextLineSkipping([](const std::string& Line) { return Line.find(" 809") == std::string::npos; }),
              "-2 809");
    const std::size_t After = ResidentBytes();
    EXPECT_LT(After, Before + AllowedGrowth) << "resident memory grew from " << Before << " to " << After;

    // A size line that announces more than the limit drops the sender, before any byte is kept.
    auto Bob = std::make_unique<TRawPeer>(Server.Port());
    ASSERT_EQ(Bob->Login("bob", TRawPeer::Digest("s3cret pw"), "Bob"), "200 OK");
    Bob->SendLine(protocol::FormatFirstBlockHeader(-3, 2, 100, "x", "0"));
    Bob->SendLine("1000000000000000");
    EXPECT_TRUE(Bob->WaitClosed());
}

// A second login of the same user that never answers an offer keeps every finished upload held.
// With the default caps and spooling, held payloads are refused beyond the cap per login and
// those held wait on disk: resident memory stays far below what was uploaded and held.
TEST(MemoryBounds, ServerHoldsUnansweredUploadsWithinCapsAndOffMemory) {
    std::string Spool = (std::filesystem::temp_directory_path() / "linkwell-spool-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(Spool.data()), nullptr);
    server::TServerOptions Options;
    Options.SpoolDirectory = Spool;
    constexpr std::size_t Size = 16u << 20;
    constexpr int Uploads = 20;
    // Each upload is counted at its size plus its file name "big" and arguments "0".
    const auto Held = static_cast<int>(Options.MaxHeldBytesPerLogin / static_cast<int64_t>(Size + 4));
    ASSERT_LT(Held, Uploads);
    {
        TServerUnderTest Server(Options);
        auto Alice = std::make_unique<TRawPeer>(Server.Port());
        ASSERT_EQ(Alice->Login("alice", TRawPeer::Digest("s3cret pw"), "Alice"), "200 OK");
        auto Silent = std::make_unique<TRawPeer>(Server.Port());
        ASSERT_EQ(Silent->Login("alice", TRawPeer::Digest("s3cret pw"), "Alice elsewhere"), "200 OK");
        const std::string Payload(Size, 'u');
        const std::string_view Bytes(Payload);

        const std::size_t Before = ResidentBytes();
        int Accepted = 0;
        int Refused = 0;
        for (int ID = 1; ID <= Uploads; ++ID) {
            Alice->SendLine(protocol::FormatOffer(ID, 2, static_cast<int64_t>(Size), "big", "0"));
            auto Answer = Alice->NextLineSkipping([](const std::string& Line) { return Line == "PING"; });
            if (Answer == std::to_string(ID) + " 809") {
                ++Refused;
                continue;
            }
            ASSERT_EQ(Answer, std::to_string(ID) + " 200 801");
            ++Accepted;
            // Blocks straight from one buffer, so that the test itself allocates next to nothing.
            for (std::size_t Position = 0; Position < Size; Position += 32768) {
                Alice->Send((Position == 0
                                 ? protocol::FormatFirstBlockHeader(ID, 2, static_cast<int64_t>(Size), "big", "0")
                                 : protocol::FormatShortBlockHeader(ID)) +
                            "\r\n32768\r\n");
                Alice->Send(Bytes.substr(Position, 32768));
            }
        }
        // Every accepted upload has been offered to the silent login, which holds them all.
        for (int Offer = 0; Offer < Accepted; ++Offer) {
            auto Line = Silent->NextLineSkipping([](const std::string& Text) { return Text == "PING"; }, 60000);
            ASSERT_TRUE(Line) << "offer " << Offer << " did not arrive";
            EXPECT_NE(Line->find(" 800 2 " + std::to_string(Size) + " "), std::string::npos) << *Line;
        }
        const std::size_t After = ResidentBytes();
        EXPECT_EQ(Accepted, Held);
        EXPECT_EQ(Refused, Uploads - Held);
        EXPECT_LT(After, Before + 4 * AllowedGrowth) << "resident memory grew from " << Before << " to " << After
                                                     << " while " << Accepted * (Size >> 20) << " MiB were held";
    }
    // The server is gone: its spool files with it; none ever had a name.
    EXPECT_TRUE(std::filesystem::is_empty(Spool));
    std::filesystem::remove_all(Spool);
}

} // namespace
} // namespace linkwell::test
