// The server relays an upload block by block as it arrives: the other clients of its node are
// offered it when it starts, and each that accepts gets the blocks received so far and the rest
// as they come, byte for byte (checked by SHA-256), from memory or from a spool file. An upload
// that breaks off (cancelled, its sender gone, overrun, timed out, paused too long) is cancelled
// at every recipient and leaves nothing held; a client that logs in meanwhile is offered it once
// complete; recipients that accept late, cancel, leave, read slowly, pace or resume get what they
// asked for; one waiting for a slow sender is neither timed out nor left without blocks. With
// RelayWhole an upload is offered only once complete.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestPeer.h"
#include "linkwell/component/Linkwell.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "s3cret pw";
constexpr int32_t DataType = 7;
constexpr std::size_t Block = 32768;
constexpr std::size_t PayloadSize = 8 * Block + 1000; // eight full blocks and a short last one

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, int ReceiveBuffer = 0) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port(), false, ReceiveBuffer);
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), "User " + Login), "200 OK") << Login;
    return Peer;
}

std::optional<std::string> NextLine(TRawPeer& Peer, int TimeoutMs = TRawPeer::DefaultTimeoutMs) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; }, TimeoutMs);
}

// Waits until the server has handled everything Peer sent before, and returns the lines that came
// before the echo.
std::vector<std::string> InStep(TRawPeer& Peer, const std::string& Tag) {
    Peer.SendLine("99 700 echo " + Tag);
    std::vector<std::string> Before;
    for (int I = 0; I < 20; ++I) {
        auto Line = NextLine(Peer);
        if (!Line || *Line == "99 700 echo " + Tag) {
            EXPECT_TRUE(Line) << "no echo of " << Tag;
            return Before;
        }
        Before.push_back(*Line);
    }
    ADD_FAILURE() << "no echo of " << Tag;
    return Before;
}

std::string RandomPayload(std::size_t Size, unsigned Seed) {
    std::mt19937 Random(Seed);
    std::string Bytes(Size, '\0');
    for (char& C : Bytes) {
        C = static_cast<char>(Random());
    }
    return Bytes;
}

// Sends the blocks of Payload that cover [From, To), the first of the upload with the full header.
void SendPart(TRawPeer& Peer, int32_t ID, const std::string& Payload, std::size_t From, std::size_t To) {
    for (std::size_t Pos = From; Pos < To;) {
        std::size_t Count = std::min(Block, To - Pos);
        std::string Header =
            Pos == 0 ? protocol::FormatFirstBlockHeader(ID, DataType, static_cast<int64_t>(Payload.size()), "f", "0")
                     : protocol::FormatShortBlockHeader(ID);
        Peer.Send(Header + "\r\n" + std::to_string(Count) + "\r\n" + Payload.substr(Pos, Count));
        Pos += Count;
    }
}

// The ID under which Peer is offered the upload (the next line must be its offer).
int32_t TakeOffer(TRawPeer& Peer, std::size_t Size = PayloadSize) {
    auto Offer = NextLine(Peer);
    EXPECT_TRUE(Offer);
    if (!Offer) {
        return 0;
    }
    std::vector<std::string> Items = protocol::SplitItems(*Offer);
    EXPECT_NE(Offer->find(" 800 7 " + std::to_string(Size) + " 0 \"f\" 0"), std::string::npos) << *Offer;
    return protocol::ReadInt32(Items[0], 0);
}

void Accept(TRawPeer& Peer, int32_t ID) {
    Peer.SendLine(std::to_string(ID) + " 200 801");
}

std::string Received(TRawPeer& Peer) {
    auto Download = Peer.NextDownload(DataType);
    return Download ? Download->Bytes : std::string("(none)");
}

struct TStreamCase {
    const char* Name;
    bool Offered;
    bool Spooled;
};

class StreamRelay : public ::testing::TestWithParam<TStreamCase> {};

TEST_P(StreamRelay, RecipientsGetTheBlocksThatHaveArrivedBeforeTheUploadEnds) {
    const TStreamCase Case = GetParam();
    server::TServerOptions Options;
    Options.SpoolThreshold = Case.Spooled ? 1000 : 1 << 20;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice");
    auto Bob = Join(Server, "bob");
    ASSERT_TRUE(Server.WaitLoggedIn(2));
    const std::string Payload = RandomPayload(PayloadSize, 1);

    if (Case.Offered) {
        Alice->SendLine(protocol::FormatOffer(-1, DataType, PayloadSize, "f", "0"));
        ASSERT_EQ(NextLine(*Alice), "-1 200 801");
        // Offered before a byte arrived, at its full size.
        int32_t ID = TakeOffer(*Bob);
        Accept(*Bob, ID);
        InStep(*Bob, "accepted");
        SendPart(*Alice, -1, Payload, 0, 4 * Block);
        // The four blocks arrive while the upload is still open.
        ASSERT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(ID) == 4 * Block; }));
    } else {
        SendPart(*Alice, -1, Payload, 0, 4 * Block);
        int32_t ID = TakeOffer(*Bob);
        Accept(*Bob, ID);
        ASSERT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(ID) == 4 * Block; }));
    }
    EXPECT_FALSE(Bob->HasDownload(-1));
    SendPart(*Alice, -1, Payload, 4 * Block, PayloadSize);
    EXPECT_EQ(Sha256(Received(*Bob)), Sha256(Payload));
}

INSTANTIATE_TEST_SUITE_P(Uploads, StreamRelay,
                         ::testing::Values(TStreamCase{"OfferedInMemory", true, false},
                                           TStreamCase{"OfferedSpooled", true, true},
                                           TStreamCase{"UnannouncedInMemory", false, false},
                                           TStreamCase{"UnannouncedSpooled", false, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(StreamRelayWhole, WithRelayWholeAnUploadIsOfferedOnlyOnceComplete) {
    server::TServerOptions Options;
    Options.RelayWhole = true;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice");
    auto Bob = Join(Server, "bob");
    ASSERT_TRUE(Server.WaitLoggedIn(2));
    const std::string Payload = RandomPayload(PayloadSize, 2);
    SendPart(*Alice, -1, Payload, 0, PayloadSize - 1000);
    InStep(*Alice, "most sent");
    EXPECT_TRUE(InStep(*Bob, "nothing offered yet").empty());
    SendPart(*Alice, -1, Payload, PayloadSize - 1000, PayloadSize);
    Accept(*Bob, TakeOffer(*Bob));
    EXPECT_EQ(Sha256(Received(*Bob)), Sha256(Payload));
}

enum class TBreak { SenderCancels, SenderLeaves, BlockOverruns, NoBlockInTime, PausedTooLong };

struct TBreakCase {
    const char* Name;
    TBreak How;
};

class StreamRelayBreak : public ::testing::TestWithParam<TBreakCase> {};

// Bob is receiving, Carol has not answered: both are told the transfer ends, and the sender's
// held bytes are free again (a second upload of the same size passes the cap).
TEST_P(StreamRelayBreak, EveryRecipientIsCancelledAndNothingStaysHeld) {
    const TBreakCase Case = GetParam();
    server::TServerOptions Options;
    Options.MaxHeldBytesPerLogin = static_cast<int64_t>(PayloadSize) + 10;
    if (Case.How == TBreak::NoBlockInTime) {
        Options.TransferTimeout = std::chrono::milliseconds(1500);
    }
    if (Case.How == TBreak::PausedTooLong) {
        Options.MaxPause = std::chrono::milliseconds(1500);
    }
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice");
    auto Bob = Join(Server, "bob");
    auto Carol = Join(Server, "carol");
    ASSERT_TRUE(Server.WaitLoggedIn(3));
    const std::string Payload = RandomPayload(PayloadSize, 3);
    SendPart(*Alice, -1, Payload, 0, 2 * Block);
    int32_t BobID = TakeOffer(*Bob);
    int32_t CarolID = TakeOffer(*Carol);
    Accept(*Bob, BobID);
    ASSERT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(BobID) == 2 * Block; }));

    switch (Case.How) {
    case TBreak::SenderCancels:
        Alice->SendLine("-1 809");
        break;
    case TBreak::SenderLeaves:
        Alice.reset();
        ASSERT_TRUE(Server.WaitLoggedIn(2));
        Alice = Join(Server, "alice");
        break;
    case TBreak::BlockOverruns:
        Alice->Send(protocol::FormatShortBlockHeader(-1) + "\r\n" + std::to_string(PayloadSize) + "\r\n" +
                    std::string(PayloadSize, 'x'));
        EXPECT_EQ(NextLine(*Alice), "-1 809");
        break;
    case TBreak::NoBlockInTime:
        EXPECT_EQ(NextLine(*Alice, 20000), "-1 809");
        break;
    case TBreak::PausedTooLong: {
        // Empty blocks keep the upload from timing out, but not beyond the longest pause.
        std::optional<std::string> Cancel;
        for (int I = 0; I < 200 && !Cancel; ++I) {
            Alice->Send(protocol::FormatShortBlockHeader(-1) + "\r\n0\r\n");
            Cancel = NextLine(*Alice, 100);
        }
        EXPECT_EQ(Cancel, "-1 809");
        break;
    }
    }
    EXPECT_EQ(NextLine(*Bob, 20000), std::to_string(BobID) + " 809");
    EXPECT_EQ(NextLine(*Carol, 20000), std::to_string(CarolID) + " 809");
    EXPECT_FALSE(Bob->HasDownload(BobID));
    // An acceptance that was on its way when the upload broke off is answered with the cancel
    // again: that ends the download a client opens when it accepts.
    Accept(*Carol, CarolID);
    EXPECT_EQ(NextLine(*Carol), std::to_string(CarolID) + " 809");
    Alice->SendLine(protocol::FormatOffer(-2, DataType, PayloadSize, "f", "0"));
    EXPECT_EQ(NextLine(*Alice), "-2 200 801");
}

INSTANTIATE_TEST_SUITE_P(Breaks, StreamRelayBreak,
                         ::testing::Values(TBreakCase{"SenderCancels", TBreak::SenderCancels},
                                           TBreakCase{"SenderLeaves", TBreak::SenderLeaves},
                                           TBreakCase{"BlockOverruns", TBreak::BlockOverruns},
                                           TBreakCase{"NoBlockInTime", TBreak::NoBlockInTime},
                                           TBreakCase{"PausedTooLong", TBreak::PausedTooLong}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Around one upload: Bob accepts only after most of it has arrived, Carol cancels after her first
// block, Dave leaves halfway, Erin logs in halfway, Frank reads nothing until the end through a
// small receive buffer. Each that stays gets every byte.
TEST(StreamRelayRecipients, LateSlowCancellingAndLeavingRecipientsGetWhatTheyAskFor) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice");
    auto Bob = Join(Server, "bob");
    auto Carol = Join(Server, "carol");
    auto Dave = Join(Server, "dave");
    auto Frank = Join(Server, "frank", 4096);
    ASSERT_TRUE(Server.WaitLoggedIn(5));
    const std::string Payload = RandomPayload(PayloadSize, 4);
    SendPart(*Alice, -1, Payload, 0, 2 * Block);
    int32_t BobID = TakeOffer(*Bob);
    int32_t CarolID = TakeOffer(*Carol);
    int32_t DaveID = TakeOffer(*Dave);
    int32_t FrankID = TakeOffer(*Frank);
    Accept(*Carol, CarolID);
    Accept(*Dave, DaveID);
    Accept(*Frank, FrankID);
    ASSERT_TRUE(Carol->PumpUntil([&] { return Carol->PartialBytes(CarolID) >= Block; }));
    Carol->SendLine(std::to_string(CarolID) + " 809");
    InStep(*Carol, "cancelled");
    ASSERT_TRUE(Dave->PumpUntil([&] { return Dave->PartialBytes(DaveID) == 2 * Block; }));
    Dave.reset();
    auto Erin = Join(Server, "erin");
    ASSERT_TRUE(Server.WaitLoggedIn(5));
    SendPart(*Alice, -1, Payload, 2 * Block, 6 * Block);
    InStep(*Alice, "most sent");
    // Erin, who logged in while it arrived, is not offered it before it is complete.
    EXPECT_TRUE(InStep(*Erin, "nothing offered yet").empty());
    Accept(*Bob, BobID);
    ASSERT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(BobID) == 6 * Block; }));
    SendPart(*Alice, -1, Payload, 6 * Block, PayloadSize);
    const std::string Digest = Sha256(Payload);
    EXPECT_EQ(Sha256(Received(*Bob)), Digest);
    int32_t ErinID = TakeOffer(*Erin);
    Accept(*Erin, ErinID);
    EXPECT_EQ(Sha256(Received(*Erin)), Digest);
    EXPECT_EQ(Sha256(Received(*Frank)), Digest);
    // Carol got nothing more after her cancel beyond blocks already on their way.
    InStep(*Carol, "after the end");
    EXPECT_FALSE(Carol->HasDownload(CarolID));
    EXPECT_LT(Carol->PartialBytes(CarolID), PayloadSize);
}

// The sender pauses for longer than the transfer timeout, keeping its upload open with empty
// blocks: Bob, who has all that arrived, is not taken for stalled, gets blocks meanwhile (what has
// arrived, or empty ones) so that his client does not purge the download, and then the rest.
TEST(StreamRelayWaiting, ARecipientWaitingForASlowSenderKeepsItsTransfer) {
    server::TServerOptions Options;
    Options.TransferTimeout = std::chrono::milliseconds(1200);
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice");
    auto Bob = Join(Server, "bob");
    ASSERT_TRUE(Server.WaitLoggedIn(2));
    const std::string Payload = RandomPayload(PayloadSize, 5);
    SendPart(*Alice, -1, Payload, 0, Block);
    int32_t ID = TakeOffer(*Bob);
    Accept(*Bob, ID);
    ASSERT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(ID) == Block; }));
    const auto Until = TSteady::now() + std::chrono::milliseconds(3000);
    std::vector<std::string> BobLines;
    while (TSteady::now() < Until) {
        Alice->Send(protocol::FormatShortBlockHeader(-1) + "\r\n0\r\n");
        if (auto Line = NextLine(*Bob, 200)) {
            BobLines.push_back(*Line);
        }
    }
    EXPECT_TRUE(BobLines.empty()) << BobLines.front();
    EXPECT_GT(Bob->EmptyBlocks, 0U);
    // A short piece waits for a full block, but goes out at the next keep-alive.
    SendPart(*Alice, -1, Payload, Block, Block + 100);
    EXPECT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(ID) == Block + 100; }, 10000));
    Alice->Send(protocol::FormatShortBlockHeader(-1) + "\r\n" + std::to_string(PayloadSize - Block - 100) + "\r\n" +
                Payload.substr(Block + 100));
    EXPECT_EQ(Sha256(Received(*Bob)), Sha256(Payload));
}

// The same wait with our client as the recipient: the keep-alive blocks it gets while the sender
// pauses (empty, or what has arrived) leave its download intact and running.
TEST(StreamRelayWaiting, OurClientTakesTheKeepAlivesOfASlowUploadAndGetsItWhole) {
    server::TServerOptions Options;
    Options.TransferTimeout = std::chrono::milliseconds(1200);
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice");
    TLinkwellClient Client;
    Client.SetHost("127.0.0.1");
    Client.SetPort(Server.Port());
    Client.SetLoginName("bob");
    Client.SetUserName("Bob");
    Client.SetPassWord(Password);
    Client.Parameters()->SetTransferDataInvalidInterval(1000);
    std::string Bytes;
    std::vector<std::string> Failures;
    bool Got = false;
    Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
            Offer->Accept = true;
            Client.ActionMessageQueue->Add(std::move(Message));
        } else if (auto* Binary = dynamic_cast<TMessageBinary*>(Message.get());
                   Binary && Binary->DataType == DataType) {
            Bytes.assign(static_cast<std::size_t>(Binary->Data->Size()), '\0');
            Binary->Data->Seek(0);
            Binary->Data->Read(Bytes.data(), Bytes.size());
            Got = Binary->DownloadProgress == 100;
        } else if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(Message.get())) {
            Failures.push_back(Failed->Reason);
        }
    });
    const auto PollFor = [&](int Ms, const std::function<bool()>& Done) {
        const auto Deadline = TSteady::now() + std::chrono::milliseconds(Ms);
        while (TSteady::now() < Deadline) {
            Client.CheckIncomingMessages();
            if (Done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    Client.Connect();
    ASSERT_TRUE(Server.WaitLoggedIn(2));
    const std::string Payload = RandomPayload(PayloadSize, 7);
    SendPart(*Alice, -1, Payload, 0, Block);
    // Three seconds of empty blocks from the sender, then a short piece, then the rest.
    for (int I = 0; I < 15; ++I) {
        Alice->Send(protocol::FormatShortBlockHeader(-1) + "\r\n0\r\n");
        PollFor(200, [] { return false; });
    }
    SendPart(*Alice, -1, Payload, Block, Block + 100);
    PollFor(1000, [] { return false; });
    Alice->Send(protocol::FormatShortBlockHeader(-1) + "\r\n" + std::to_string(PayloadSize - Block - 100) + "\r\n" +
                Payload.substr(Block + 100));
    ASSERT_TRUE(PollFor(20000, [&] { return Got || !Failures.empty(); }));
    EXPECT_TRUE(Failures.empty()) << Failures.front();
    EXPECT_EQ(Sha256(Bytes), Sha256(Payload));
    Client.Disconnect();
}

// Bob paces his download and, cut off halfway, resumes it from the byte he has while the upload
// is still arriving: the rest comes from there, at his pace, and the whole is intact.
TEST(StreamRelayRecipients, APacedRecipientResumesAPayloadStillArriving) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice");
    auto Bob = Join(Server, "bob");
    Bob->SendLine("1 700 resume hello");
    EXPECT_EQ(NextLine(*Bob), "1 700 resume hello 120");
    ASSERT_TRUE(Server.WaitLoggedIn(2));
    const std::string Payload = RandomPayload(PayloadSize, 6);
    SendPart(*Alice, -1, Payload, 0, 4 * Block);
    auto KeyLine = NextLine(*Bob);
    ASSERT_TRUE(KeyLine);
    std::vector<std::string> KeyItems = protocol::SplitItems(*KeyLine);
    ASSERT_EQ(KeyItems.size(), 5U) << *KeyLine;
    const std::string Key = KeyItems[4];
    int32_t ID = TakeOffer(*Bob);
    Accept(*Bob, ID);
    Bob->SendLine(std::to_string(ID) + " 803 65536");
    ASSERT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(ID) >= 2 * Block; }));
    std::string Have = Bob->PartialPayload(ID);
    Bob.reset();
    ASSERT_TRUE(Server.WaitLoggedIn(1));

    auto Again = Join(Server, "bob");
    Again->SendLine("1 700 resume hello");
    EXPECT_EQ(NextLine(*Again), "1 700 resume hello 120");
    Again->SendLine("2 700 resume download " + Key + " " + std::to_string(Have.size()));
    auto Answer = NextLine(*Again);
    ASSERT_TRUE(Answer);
    std::vector<std::string> Items = protocol::SplitItems(*Answer);
    ASSERT_EQ(Items.size(), 5U) << *Answer;
    EXPECT_EQ(NextLine(*Again),
              Items[0] + " 800 7 " + std::to_string(PayloadSize) + " " + std::to_string(Have.size()) + " \"f\" 0");
    int32_t Resumed = protocol::ReadInt32(Items[0], 0);
    Accept(*Again, Resumed);
    Again->SendLine(Items[0] + " 803 65536");
    SendPart(*Alice, -1, Payload, 4 * Block, PayloadSize);
    ASSERT_TRUE(Again->PumpUntil([&] { return Have.size() + Again->PartialBytes(Resumed) == PayloadSize; }, 30000));
    EXPECT_EQ(Sha256(Have + Again->PartialPayload(Resumed)), Sha256(Payload));
}

} // namespace
} // namespace linkwell::test
