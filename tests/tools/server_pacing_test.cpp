// The server's side of pace requests ("<id> 803 <rate>"): a recipient holds a relayed transfer
// and continues it, is answered with the same line, gets nothing while it holds, is not taken
// for stalled while its pace makes it wait, is cancelled when it holds longer than MaxPause, and
// requests the server cannot read are ignored without an answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// A pace is never below one block per transfer timeout (the answer says what is applied), and a
// transfer waiting for its pace is not stalled: ten transfers sharing the connection's pace each
// wait about half a second between their blocks, against a transfer timeout of 300 ms, and all
// of them complete.
TEST(ServerPacing, PacedTransfersAreNotTakenForStalled) {
    TServerOptions Options;
    Options.TransferTimeout = std::chrono::milliseconds(300);
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    const int64_t Floor = (static_cast<int64_t>(server::BlockSize) * 1000 + 299) / 300;
    Bob->SendLine("0 803 1");
    EXPECT_EQ(Bob->NextLine(), "0 803 " + std::to_string(Floor));
    constexpr int Count = 10;
    std::map<int32_t, std::string> Payloads;
    for (int I = 0; I < Count; ++I) {
        const std::string Payload = RandomBytes(20000, 100 + I);
        Alice->SendBlocks(-5 - I, 7, Payload, "file.bin");
        auto Offer = Bob->NextLine();
        ASSERT_TRUE(Offer);
        std::smatch Match;
        ASSERT_TRUE(std::regex_match(*Offer, Match, std::regex(R"((\d+) 800 7 20000 0 "file.bin" 0)"))) << *Offer;
        Payloads[std::stoi(Match[1])] = Payload;
    }
    for (const auto& [ID, Payload] : Payloads)
        Bob->SendLine(std::to_string(ID) + " 200 801");
    for (int I = 0; I < Count; ++I) {
        auto Received = Bob->NextDownload(7);
        if (!Received)
            for (const std::string& Line : Server.Log())
                ADD_FAILURE() << Line;
        ASSERT_TRUE(Received) << I << " of " << Count;
        EXPECT_TRUE(Received->Bytes == Payloads[Received->ID]) << Received->ID;
    }
    for (const std::string& Line : Server.Log())
        EXPECT_EQ(Line.find("no byte moved in time"), std::string::npos) << Line;
}

// A hold is bounded: after MaxPause the transfer is cancelled like a stalled one, so a recipient
// cannot pin its sender's held bytes for ever, also not by continuing and holding again at once
// (no byte moves in between, so the hold counts from the first).
TEST(ServerPacing, HoldLongerThanMaxPauseIsCancelled) {
    for (const bool Toggling : {false, true}) {
        SCOPED_TRACE(Toggling ? "held again and again" : "held once");
        TServerOptions Options;
        Options.MaxPause = std::chrono::milliseconds(100);
        TServerUnderTest Server(Options);
        auto Alice = Join(Server, "alice", "Alice");
        auto Bob = Join(Server, "bob", "Bob");
        const int32_t ID = RelayToBob(*Alice, *Bob, RandomBytes(200000, 5));
        ASSERT_GT(ID, 0);
        const std::string Hold = std::to_string(ID) + " 803 0";
        Bob->SendLine(Hold);
        EXPECT_EQ(Bob->NextLine(), Hold);
        Bob->SendLine(std::to_string(ID) + " 200 801");
        // The cancel comes after MaxPause, at the next housekeeping (once a second).
        bool Cancelled = false;
        for (int Round = 0; Round < 200 && !Cancelled; ++Round) {
            if (Toggling)
                Bob->Send(std::to_string(ID) + " 803 -1\r\n" + Hold + "\r\n"); // in one read
            while (auto Line = Bob->NextLine(25)) {
                if (*Line == std::to_string(ID) + " 809") {
                    Cancelled = true;
                    break;
                }
            }
        }
        EXPECT_TRUE(Cancelled);
        EXPECT_EQ(Bob->PartialBytes(ID), 0u);
    }
}

// A paused client keeps its upload alive with empty blocks: past the transfer timeout, the
// upload still completes when the rest comes. But not for ever: an upload whose payload has not
// grown for MaxPause is cancelled, empty blocks or not.
TEST(ServerPacing, EmptyBlocksKeepAnUploadOnlyUntilMaxPause) {
    for (const bool Short : {false, true}) {
        SCOPED_TRACE(Short ? "MaxPause shorter than the pause" : "MaxPause longer than the pause");
        TServerOptions Options;
        Options.TransferTimeout = std::chrono::milliseconds(1000);
        Options.MaxPause = Short ? std::chrono::milliseconds(200) : std::chrono::milliseconds(600000);
        TServerUnderTest Server(Options);
        auto Alice = Join(Server, "alice", "Alice");
        auto Bob = Join(Server, "bob", "Bob");
        const std::string Payload = RandomBytes(10000, 6);
        Alice->SendLine(protocol::FormatOffer(-5, 7, 10000, "file.bin", "0"));
        ASSERT_EQ(Alice->NextLine(), "-5 200 801");
        Alice->Send(protocol::FormatFirstBlockHeader(-5, 7, 10000, "file.bin", "0") + "\r\n1000\r\n" +
                    Payload.substr(0, 1000));
        // At least four seconds of empty blocks, 25 ms apart: past the transfer timeout, and past
        // three housekeeping rounds (once a second).
        bool Cancelled = false;
        for (int Round = 0; Round < 160 && !Cancelled; ++Round) {
            Alice->Send("-5 802\r\n0\r\n");
            while (auto Line = Alice->NextLine(25))
                Cancelled = Cancelled || *Line == "-5 809";
        }
        EXPECT_EQ(Cancelled, Short);
        if (Short)
            continue;
        Alice->Send("-5 802\r\n9000\r\n" + Payload.substr(1000));
        auto Offer = Bob->NextLine();
        ASSERT_TRUE(Offer);
        EXPECT_TRUE(std::regex_match(*Offer, std::regex(R"(\d+ 800 7 10000 0 "file.bin" 0)"))) << *Offer;
    }
}

// Requests the server cannot read, or for a transfer it does not send this client, get no answer
// and change nothing: the next line Bob sees is the answer to his command.
// Every request is answered, but one repeated many times is logged once, when it changes the
// pace: a client cannot fill the server's log at the rate it writes.
TEST(ServerPacing, RepeatedRequestsAreAnsweredAndLoggedOnce) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    const int32_t ID = RelayToBob(*Alice, *Bob, RandomBytes(300000, 5));
    ASSERT_GT(ID, 0);
    const std::string Transfer = "transfer " + std::to_string(ID);
    struct TCase {
        std::string Request;
        std::string Logged; // the end of the one log line it makes
    };
    const std::vector<TCase> Cases = {
        {std::to_string(ID) + " 803 0", Transfer + " held"},
        {"0 803 5000", "all transfers paced at 5000 bytes/s"},
        {std::to_string(ID) + " 803 4000", Transfer + " paced at 4000 bytes/s"},
        {std::to_string(ID) + " 803 -1", Transfer + " sent without a limit"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Request);
        for (int Repeat = 0; Repeat < 200; ++Repeat)
            Bob->SendLine(Case.Request);
        for (int Repeat = 0; Repeat < 200; ++Repeat)
            ASSERT_EQ(Bob->NextLine(), Case.Request);
        const std::vector<std::string> Log = Server.Log();
        EXPECT_EQ(std::count_if(Log.begin(), Log.end(),
                                [&](const std::string& Line) {
                                    return Line.size() >= Case.Logged.size() &&
                                           Line.compare(Line.size() - Case.Logged.size(), Case.Logged.size(),
                                                        Case.Logged) == 0;
                                }),
                  1);
    }
}

TEST(ServerPacing, UnreadableRequestsAreIgnored) {
    TServerUnderTest Server;
    auto Bob = Join(Server, "bob", "Bob");
    for (const char* Request : {"x 803 5", "5 803", "5 803 -2", "5 803 abc", "-3 803 0", "0 803 99999999999999999999",
                                "12345 803 100", "0 803 -9223372036854775808", "0 803 0"}) {
        Bob->SendLine(Request);
        Bob->SendLine("9 700 echo next");
        EXPECT_EQ(Bob->NextLine(), "9 700 echo next") << Request;
    }
}

} // namespace
} // namespace linkwell::test
