// The server's side of pace requests ("<id> 803 <rate>"): a recipient holds a relayed transfer
// and continues it, is answered with the same line, gets nothing while it holds, is not taken
// for stalled while its pace makes it wait, is cancelled when it holds longer than MaxPause, and
// requests the server cannot read are ignored without an answer.

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "ServerTestPeer.h"

namespace linkwell::test {
namespace {

using server::TServerOptions;

constexpr const char* Password = "s3cret pw";

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User), "200 OK") << Login;
    return Peer;
}

std::string RandomBytes(std::size_t Count, unsigned Seed) {
    std::mt19937 Generator(Seed);
    std::string Bytes(Count, '\0');
    for (char& Byte : Bytes)
        Byte = static_cast<char>(Generator() & 0xFF);
    return Bytes;
}

// Alice uploads Payload; Bob's offer ID is returned (Bob has read the offer line).
int32_t RelayToBob(TRawPeer& Alice, TRawPeer& Bob, const std::string& Payload) {
    Alice.SendBlocks(-5, 7, Payload, "file.bin");
    auto Offer = Bob.NextLine();
    EXPECT_TRUE(Offer);
    if (!Offer)
        return 0;
    std::smatch Match;
    EXPECT_TRUE(std::regex_match(*Offer, Match, std::regex(R"((\d+) 800 7 (\d+) 0 "file.bin" 0)"))) << *Offer;
    return Match.empty() ? 0 : std::stoi(Match[1]);
}

// Held before it is accepted, the transfer sends no byte while commands are still answered; the
// continue (rate -1) sends all of it.
TEST(ServerPacing, HeldTransferSendsNothingUntilContinued) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    const std::string Payload = RandomBytes(300000, 3);
    const int32_t ID = RelayToBob(*Alice, *Bob, Payload);
    ASSERT_GT(ID, 0);
    const std::string Hold = std::to_string(ID) + " 803 0";
    Bob->SendLine(Hold);
    EXPECT_EQ(Bob->NextLine(), Hold);
    Bob->SendLine(std::to_string(ID) + " 200 801");
    for (int I = 1; I <= 3; ++I) {
        Bob->SendLine(std::to_string(I) + " 700 echo held");
        EXPECT_EQ(Bob->NextLine(), std::to_string(I) + " 700 echo held");
    }
    EXPECT_EQ(Bob->PartialBytes(ID), 0u);
    EXPECT_FALSE(Bob->HasDownload(ID));
    const std::string Free = std::to_string(ID) + " 803 -1";
    Bob->SendLine(Free);
    EXPECT_EQ(Bob->NextLine(), Free);
    auto Received = Bob->NextDownload(7);
    ASSERT_TRUE(Received);
    EXPECT_TRUE(Received->Bytes == Payload);
}

// A pace below what the transfer timeout would allow between two blocks at full speed: waiting
// for its pace is not a stall, so the transfer completes (at 1000 bytes/s, a block every half
// second against a timeout of 300 ms). The connection's pace (ID 0) applies the same way.
TEST(ServerPacing, PacedTransferIsNotTakenForStalled) {
    for (const bool WholeConnection : {false, true}) {
        SCOPED_TRACE(WholeConnection ? "the connection's pace" : "the transfer's pace");
        TServerOptions Options;
        Options.TransferTimeout = std::chrono::milliseconds(300);
        TServerUnderTest Server(Options);
        auto Alice = Join(Server, "alice", "Alice");
        auto Bob = Join(Server, "bob", "Bob");
        const std::string Payload = RandomBytes(2000, 4);
        const int32_t ID = RelayToBob(*Alice, *Bob, Payload);
        ASSERT_GT(ID, 0);
        const std::string Pace = (WholeConnection ? "0" : std::to_string(ID)) + " 803 1000";
        Bob->SendLine(Pace);
        EXPECT_EQ(Bob->NextLine(), Pace);
        Bob->SendLine(std::to_string(ID) + " 200 801");
        auto Received = Bob->NextDownload(7);
        if (!Received)
            for (const std::string& Line : Server.Log())
                ADD_FAILURE() << Line;
        ASSERT_TRUE(Received) << Bob->PartialBytes(ID) << " bytes arrived";
        EXPECT_TRUE(Received->Bytes == Payload);
        for (const std::string& Line : Server.Log())
            EXPECT_EQ(Line.find("no byte moved in time"), std::string::npos) << Line;
    }
}

// A hold is bounded: after MaxPause the transfer is cancelled like a stalled one, so a recipient
// cannot pin its sender's held bytes for ever.
TEST(ServerPacing, HoldLongerThanMaxPauseIsCancelled) {
    TServerOptions Options;
    Options.MaxPause = std::chrono::milliseconds(100);
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    const int32_t ID = RelayToBob(*Alice, *Bob, RandomBytes(5000, 5));
    ASSERT_GT(ID, 0);
    Bob->SendLine(std::to_string(ID) + " 200 801");
    Bob->SendLine(std::to_string(ID) + " 803 0");
    // The first block may have gone out before the hold; the cancel comes after MaxPause.
    auto Line = Bob->NextLineSkipping([&](const std::string& L) { return L == std::to_string(ID) + " 803 0"; });
    EXPECT_EQ(Line, std::to_string(ID) + " 809");
}

// Requests the server cannot read, or for a transfer it does not send this client, get no answer
// and change nothing: the next line Bob sees is the answer to his command.
TEST(ServerPacing, UnreadableRequestsAreIgnored) {
    TServerUnderTest Server;
    auto Bob = Join(Server, "bob", "Bob");
    for (const char* Request : {"x 803 5", "5 803", "5 803 -2", "5 803 abc", "-3 803 0", "0 803 99999999999999999999",
                                "12345 803 100", "0 803 -9223372036854775808"}) {
        Bob->SendLine(Request);
        Bob->SendLine("9 700 echo next");
        EXPECT_EQ(Bob->NextLine(), "9 700 echo next") << Request;
    }
}

} // namespace
} // namespace linkwell::test
