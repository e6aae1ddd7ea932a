// linkwell-server's side of resuming transfers, spoken line by line by raw peers: the part of an
// upload a break cut stays counted in its login's held bytes, only that login may take it up
// again (with the digest of what is held), and it completes and is relayed once; what was kept
// goes when the grace period ends; resume lines that lie are answered without effect; a server
// with resume off answers the hello as a server without it would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestPeer.h"
#include "support/RedisUnderTest.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "s3cret pw";
constexpr int32_t DataType = 7;

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, bool Hello = true) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), "User " + Login), "200 OK");
    if (Hello) {
        Peer->SendLine("1 700 resume hello");
        EXPECT_EQ(Peer->NextLineSkipping([](const std::string& Line) { return Line == "PING"; }),
                  "1 700 resume hello 120");
    }
    return Peer;
}

std::optional<std::string> NextLine(TRawPeer& Peer) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; });
}

// Waits until the server has handled everything Peer sent before.
void InStep(TRawPeer& Peer, const std::string& Tag) {
    Peer.SendLine("99 700 echo " + Tag);
    EXPECT_EQ(NextLine(Peer), "99 700 echo " + Tag);
}

std::string Payload(std::size_t Size) {
    std::string Bytes(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>((I * 131 + I / 977) & 0xFF);
    return Bytes;
}

// The parts of cut uploads Server has written whole to Redis for the other nodes (each part's
// description is written last, and logged then).
long PartsShared(TServerUnderTest& Server) {
    const std::vector<std::string> Log = Server.Log();
    return std::count_if(Log.begin(), Log.end(), [](const std::string& Line) {
        return Line.find("shared with the other nodes") != std::string::npos;
    });
}
bool AwaitPartsShared(TServerUnderTest& Server, long Count) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PartsShared(Server) < Count && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return PartsShared(Server) >= Count;
}

// Two nodes of one network, sharing a Redis of their own.
struct TTwoNodes {
    static server::TServerOptions Linked(const TRedisUnderTest& Redis) {
        server::TServerOptions Options;
        Options.RedisAddress = Redis.Address();
        return Options;
    }
    TRedisUnderTest Redis;
    TServerUnderTest First{Linked(Redis)};
    TServerUnderTest Second{Linked(Redis)};
};

// Joins as ann a server whose grace period is 1 s.
std::unique_ptr<TRawPeer> JoinWithSecondOfGrace(TServerUnderTest& Server) {
    auto Peer = Join(Server, "ann", false);
    Peer->SendLine("1 700 resume hello");
    EXPECT_EQ(NextLine(*Peer), "1 700 resume hello 1");
    return Peer;
}

// Cuts upload -5 of ann (60000 bytes, under Key) with its first 1000 bytes held, at a server whose
// grace period is 1 s.
void CutAfterThousandBytes(TServerUnderTest& Server, const std::string& Key) {
    {
        auto Cut = JoinWithSecondOfGrace(Server);
        Cut->SendLine("-5 700 resume upload " + Key + " 60000");
        EXPECT_EQ(NextLine(*Cut), "-5 700 resume upload " + Key + " 0 -");
        Cut->SendLine(protocol::FormatOffer(-5, DataType, 60000, "f", "0"));
        EXPECT_EQ(NextLine(*Cut), "-5 200 801");
        Cut->SendBlocks(-5, DataType, Payload(1000), "f");
        InStep(*Cut, "cut");
    }
    EXPECT_TRUE(Server.WaitLoggedIn(0));
}

TEST(ServerResume, ACutUploadStaysHeldForItsLoginAndCompletesOnceFromWhereItWasCut) {
    server::TServerOptions Options;
    Options.MaxHeldBytesPerLogin = 100000;
    Options.ClientListInterval = std::chrono::milliseconds(20);
    TServerUnderTest Server(Options);
    const std::string Bytes = Payload(60000);
    auto Recipient = Join(Server, "bob");
    {
        auto Cut = Join(Server, "ann");
        Cut->SendLine("-5 700 resume upload k1 60000");
        EXPECT_EQ(NextLine(*Cut), "-5 700 resume upload k1 0 -");
        Cut->SendLine(protocol::FormatOffer(-5, DataType, 60000, "f", "0"));
        EXPECT_EQ(NextLine(*Cut), "-5 200 801");
        Cut->SendBlocks(-5, DataType, Bytes.substr(0, 20000), "f");
        InStep(*Cut, "cut");
    } // the connection breaks with 20000 of 60000 bytes held
    ASSERT_TRUE(Server.WaitLoggedIn(2));
    // Bob was offered it when it started, and is told at the break that it ends.
    {
        const auto Key = NextLine(*Recipient);
        ASSERT_TRUE(Key);
        const std::string ID = protocol::SplitItems(*Key)[0];
        EXPECT_EQ(NextLine(*Recipient), ID + " 800 7 60000 0 \"f\" 0");
        EXPECT_EQ(NextLine(*Recipient), ID + " 809");
    }

    auto Again = Join(Server, "ann");
    // The kept part is still counted: a second upload of the same size passes the cap.
    Again->SendLine(protocol::FormatOffer(-6, DataType, 60000, "g", "0"));
    EXPECT_EQ(NextLine(*Again), "-6 809");
    // Another login, or another size, finds nothing under the key.
    auto Other = Join(Server, "cyd");
    Other->SendLine("-5 700 resume upload k1 60000");
    EXPECT_EQ(NextLine(*Other), "-5 700 resume upload k1 0 -");
    Again->SendLine("-5 700 resume upload k1 59999");
    EXPECT_EQ(NextLine(*Again), "-5 700 resume upload k1 0 -");
    // Its own login finds what is held, with the digest of those bytes, and carries on.
    Again->SendLine("-5 700 resume upload k1 60000");
    EXPECT_EQ(NextLine(*Again), "-5 700 resume upload k1 20000 " + Sha256(Bytes.substr(0, 20000)));
    Again->SendLine("-5 700 resume from k1 20000");
    Again->Send("-5 802\r\n40000\r\n" + Bytes.substr(20000));
    EXPECT_EQ(NextLine(*Again), "-5 700 resume done k1 60000");

    // Relayed afresh, whole, to each other client; the ones that resume hear its key first.
    for (TRawPeer* Peer : {Recipient.get(), Other.get()}) {
        const auto Key = NextLine(*Peer);
        ASSERT_TRUE(Key);
        const std::vector<std::string> KeyItems = protocol::SplitItems(*Key);
        ASSERT_EQ(KeyItems.size(), 5U) << *Key;
        EXPECT_EQ(KeyItems[3], "key");
        const auto Offer = NextLine(*Peer);
        ASSERT_TRUE(Offer);
        EXPECT_EQ(*Offer, KeyItems[0] + " 800 7 60000 0 \"f\" 0");
        Peer->SendLine(KeyItems[0] + " 200 801");
        const auto Download = Peer->NextDownload(DataType);
        ASSERT_TRUE(Download);
        EXPECT_EQ(Download->Bytes, Bytes);
    }
    // Once it is relayed, the same key names an upload that arrived whole.
    Again->SendLine("-7 700 resume upload k1 60000");
    EXPECT_EQ(NextLine(*Again), "-7 700 resume upload k1 60000 " + Sha256(Bytes));
}

TEST(ServerResume, WhatACutKeptGoesWhenTheGracePeriodEnds) {
    server::TServerOptions Options;
    Options.MaxHeldBytesPerLogin = 100000;
    Options.ResumeGrace = std::chrono::milliseconds(1000);
    TServerUnderTest Server(Options);
    CutAfterThousandBytes(Server, "k2");
    auto Again = JoinWithSecondOfGrace(Server);
    // Asked again until nothing is held any more (a generous bound, not a measure of time).
    bool Gone = false;
    for (int Attempt = 0; Attempt < 600 && !Gone; ++Attempt) {
        Again->SendLine("-5 700 resume upload k2 60000");
        const auto Answer = NextLine(*Again);
        ASSERT_TRUE(Answer);
        Gone = *Answer == "-5 700 resume upload k2 0 -";
        if (!Gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(Gone);
    // Its bytes no longer count: an upload of the same size fits again.
    Again->SendLine(protocol::FormatOffer(-6, DataType, 60000, "g", "0"));
    EXPECT_EQ(NextLine(*Again), "-6 200 801");
}

// An uploader that takes up its cut upload and breaks again, again and again, without sending
// anything more, keeps the grace period of the first break (it cannot keep its held bytes for
// ever, as the pause bound keeps a connected one from doing), and the part it had is given to the
// other nodes once, not written to Redis again at every break.
TEST(ServerResume, AnUploaderBreakingAgainAndAgainWithoutSendingMoreKeepsTheFirstGracePeriod) {
    TRedisUnderTest Redis;
    server::TServerOptions Options;
    Options.RedisAddress = Redis.Address();
    Options.ResumeGrace = std::chrono::milliseconds(1000);
    TServerUnderTest Server(Options);
    CutAfterThousandBytes(Server, "k3");
    // Taken up and cut, round after round (a generous bound, not a measure of time), until the
    // server no longer holds it.
    bool Gone = false;
    int Rounds = 0;
    for (; Rounds < 600 && !Gone; ++Rounds) {
        {
            auto Again = JoinWithSecondOfGrace(Server);
            Again->SendLine("-5 700 resume upload k3 60000");
            const auto Answer = NextLine(*Again);
            ASSERT_TRUE(Answer);
            Gone = *Answer == "-5 700 resume upload k3 0 -";
            if (!Gone) {
                ASSERT_EQ(*Answer, "-5 700 resume upload k3 1000 " + Sha256(Payload(1000)));
                Again->SendLine("-5 700 resume from k3 1000");
                InStep(*Again, "taken up");
            }
        }
        ASSERT_TRUE(Server.WaitLoggedIn(0));
        if (!Gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(Gone);
    EXPECT_GT(Rounds, 2);
    EXPECT_EQ(PartsShared(Server), 1);
}

// A recipient that breaks again and again, each time before the server has sent it anything
// beyond the furthest byte it sent before, keeps the grace period of the first break: it cannot
// pin its sender's held bytes for ever, neither by holding the download nor by asking for the
// same bytes again each time.
TEST(ServerResume, BreakingAgainAndAgainWithoutGoingFurtherKeepsTheFirstGracePeriod) {
    struct TCase {
        const char* Name;
        const char* Pace; // the pace the recipient asks for before it accepts
        bool AwaitsBlock; // it breaks only once a block has come
    };
    const std::vector<TCase> Cases = {
        {"held", "0", false},
        {"paced, the first block again from 0 each time", "1000", true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        server::TServerOptions Options;
        Options.MaxHeldBytesPerLogin = 100000;
        Options.ResumeGrace = std::chrono::milliseconds(1000);
        TServerUnderTest Server(Options);
        auto Sender = Join(Server, "ann", false);
        // Accepts offer ID at the case's pace, and returns once the server has handled that.
        const auto Take = [&](TRawPeer& Recipient, const std::string& ID) {
            Recipient.SendLine(ID + " 803 " + Case.Pace);
            EXPECT_EQ(NextLine(Recipient), ID + " 803 " + Case.Pace);
            Recipient.SendLine(ID + " 200 801");
            InStep(Recipient, "taken");
            for (int Look = 0; Case.AwaitsBlock && Look < 500 && Recipient.PartialBytes(std::stoi(ID)) == 0; ++Look) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                InStep(Recipient, "block");
            }
            EXPECT_EQ(Recipient.PartialBytes(std::stoi(ID)) > 0, Case.AwaitsBlock);
        };
        std::string Key;
        {
            auto Recipient = Join(Server, "bob", false);
            Recipient->SendLine("1 700 resume hello");
            EXPECT_EQ(NextLine(*Recipient), "1 700 resume hello 1");
            Sender->SendLine(protocol::FormatOffer(-5, DataType, 60000, "f", "0"));
            EXPECT_EQ(NextLine(*Sender), "-5 200 801");
            Sender->SendBlocks(-5, DataType, Payload(60000), "f");
            const auto KeyLine = NextLine(*Recipient);
            ASSERT_TRUE(KeyLine);
            const std::vector<std::string> Items = protocol::SplitItems(*KeyLine);
            ASSERT_EQ(Items.size(), 5U) << *KeyLine;
            Key = Items[4];
            ASSERT_TRUE(NextLine(*Recipient)); // the offer
            Take(*Recipient, Items[0]);
        }
        ASSERT_TRUE(Server.WaitLoggedIn(1));
        // Asked for again and cut, round after round (a generous bound, not a measure of time),
        // until the server no longer holds it.
        bool Gone = false;
        for (int Round = 0; Round < 100 && !Gone; ++Round) {
            {
                auto Recipient = Join(Server, "bob", false);
                Recipient->SendLine("1 700 resume hello");
                EXPECT_EQ(NextLine(*Recipient), "1 700 resume hello 1");
                Recipient->SendLine("2 700 resume download " + Key + " 0");
                const auto Answer = NextLine(*Recipient);
                ASSERT_TRUE(Answer);
                Gone = *Answer == "2 700 resume download " + Key + " gone";
                if (!Gone) {
                    const std::vector<std::string> Items = protocol::SplitItems(*Answer);
                    ASSERT_EQ(Items.size(), 5U) << *Answer;
                    EXPECT_EQ(Items[3], "key");
                    EXPECT_EQ(NextLine(*Recipient), Items[0] + " 800 7 60000 0 \"f\" 0");
                    Take(*Recipient, Items[0]);
                }
            }
            ASSERT_TRUE(Server.WaitLoggedIn(1));
            if (!Gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(Gone);
        // The sender's held bytes are free again: an upload of the same size fits.
        Sender->SendLine(protocol::FormatOffer(-6, DataType, 60000, "g", "0"));
        EXPECT_EQ(NextLine(*Sender), "-6 200 801");
    }
}

// Cuts Count uploads of Login (keys k<First>, k<First + 1>, ...), each of 10 bytes with 1 byte
// held, eight connections' worth at a time (the uploads a connection may have open).
void CutUploads(TServerUnderTest& Server, const std::string& Login, int First, int Count) {
    for (int Done = 0; Done < Count;) {
        {
            auto Cut = Join(Server, Login);
            for (int Slot = 0; Slot < 8 && Done < Count; ++Slot, ++Done) {
                const int N = First + Done;
                const std::string ID = std::to_string(-100 - N);
                const std::string Key = "k" + std::to_string(N);
                Cut->SendLine(ID + " 700 resume upload " + Key + " 10");
                EXPECT_EQ(NextLine(*Cut), ID + " 700 resume upload " + Key + " 0 -");
                Cut->SendLine(protocol::FormatOffer(-100 - N, DataType, 10, "f", "0"));
                EXPECT_EQ(NextLine(*Cut), ID + " 200 801");
                Cut->Send(protocol::FormatFirstBlockHeader(-100 - N, DataType, 10, "f", "0") + "\r\n1\r\nx");
            }
            InStep(*Cut, "cut");
        }
        ASSERT_TRUE(Server.WaitLoggedIn(0));
    }
}

struct TKeptCase {
    int N;
    bool Kept;
};

// Asks Peer's server what it holds under each case's key (uploads that CutUploads made).
void ExpectKept(TRawPeer& Peer, const std::vector<TKeptCase>& Cases) {
    for (const TKeptCase& Case : Cases) {
        const std::string Key = "k" + std::to_string(Case.N);
        Peer.SendLine("-9 700 resume upload " + Key + " 10");
        EXPECT_EQ(NextLine(Peer),
                  "-9 700 resume upload " + Key + (Case.Kept ? " 1 " + Sha256("x") : std::string(" 0 -")));
    }
}

// The cut uploads kept for one login name are bounded in number, however many connections cut
// them (each costs memory beyond the few bytes counted in the held bytes): beyond the bound the
// oldest is forgotten, the newest are kept.
TEST(ServerResume, CutUploadsKeptForOneLoginAreBounded) {
    TServerUnderTest Server;
    CutUploads(Server, "ann", 0, 72); // more than the 64 kept
    auto Again = Join(Server, "ann");
    ExpectKept(*Again, {{0, false}, {7, false}, {8, true}, {71, true}});
}

// A cut upload's record costs memory far beyond the few bytes of a tiny payload, so it counts in
// the held bytes while it is kept: login names without number, each cutting a few such uploads,
// keep no more than the held-bytes cap allows; one that drops its part makes room again.
TEST(ServerResume, CutUploadsOfManyLoginsAreBoundedByTheHeldBytes) {
    server::TServerOptions Options;
    Options.MaxHeldBytes = 16384; // room for 7 records of about 2 KiB
    TServerUnderTest Server(Options);
    for (int N = 0; N < 10; ++N)
        CutUploads(Server, "u" + std::to_string(N), N, 1);
    for (int N = 0; N < 10; ++N) {
        SCOPED_TRACE(N);
        auto Asker = Join(Server, "u" + std::to_string(N));
        ExpectKept(*Asker, {{N, N < 7}});
    }
    {
        auto Dropper = Join(Server, "u0");
        Dropper->SendLine("-9 700 resume upload k0 10");
        EXPECT_EQ(NextLine(*Dropper), "-9 700 resume upload k0 1 " + Sha256("x"));
        Dropper->SendLine("-9 700 resume from k0 0");
        InStep(*Dropper, "dropped");
    }
    ASSERT_TRUE(Server.WaitLoggedIn(0));
    CutUploads(Server, "u10", 10, 1);
    auto Asker = Join(Server, "u10");
    ExpectKept(*Asker, {{10, true}});
}

// A cut upload taken up from another node counts in the bound like one cut here: taking it up
// when the login already has the most kept here forgets the oldest of those.
TEST(ServerResume, ACutUploadTakenUpFromAnotherNodeCountsInTheBoundOfItsLogin) {
    TTwoNodes Nodes;
    TServerUnderTest& First = Nodes.First;
    TServerUnderTest& Second = Nodes.Second;
    CutUploads(First, "ann", 100, 1);
    ASSERT_TRUE(AwaitPartsShared(First, 1));
    CutUploads(Second, "ann", 0, 64); // as many as are kept for one login
    auto Again = Join(Second, "ann");
    ExpectKept(*Again, {{100, true}, {0, false}, {1, true}, {63, true}});
}

// A cut upload that leaves the node that kept it, because its client resumes it there or drops
// it ("from 0": its data changed, or the application cancelled it), leaves Redis too: no part is
// kept there until the grace period ends, and no other node takes it up afterwards.
TEST(ServerResume, ACutUploadResumedOrDroppedAtItsNodeLeavesWhatWasSharedWithTheOthers) {
    TTwoNodes Nodes;
    TRedisUnderTest& Redis = Nodes.Redis;
    TServerUnderTest& First = Nodes.First;
    TServerUnderTest& Second = Nodes.Second;
    struct TCase {
        const char* Name;
        bool Resumed; // else dropped
    };
    for (const TCase& Case : {TCase{"resumed", true}, TCase{"dropped", false}}) {
        SCOPED_TRACE(Case.Name);
        const int N = Case.Resumed ? 200 : 201;
        const std::string Key = "k" + std::to_string(N);
        CutUploads(First, "ann", N, 1);
        ASSERT_TRUE(AwaitPartsShared(First, Case.Resumed ? 1 : 2));
        const auto PartKeys = [&] { return Redis.Ask("KEYS *part:*"); };
        ASSERT_NE(PartKeys().find(Key), std::string::npos) << PartKeys();
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        {
            auto Again = Join(First, "ann");
            Again->SendLine("-9 700 resume upload " + Key + " 10");
            EXPECT_EQ(NextLine(*Again), "-9 700 resume upload " + Key + " 1 " + Sha256("x"));
            if (Case.Resumed) {
                Again->SendLine("-9 700 resume from " + Key + " 1");
                Again->Send("-9 802\r\n9\r\nyyyyyyyyy");
                EXPECT_EQ(NextLine(*Again), "-9 700 resume done " + Key + " 10");
            } else {
                Again->SendLine("-9 700 resume from " + Key + " 0");
                InStep(*Again, "dropped");
            }
        }
        ASSERT_TRUE(First.WaitLoggedIn(0));
        while (PartKeys() != "*0\r\n" && std::chrono::steady_clock::now() < Deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(PartKeys(), "*0\r\n");
        auto Elsewhere = Join(Second, "ann");
        Elsewhere->SendLine("-9 700 resume upload " + Key + " 10");
        EXPECT_EQ(NextLine(*Elsewhere), "-9 700 resume upload " + Key + " 0 -");
        Elsewhere.reset();
        ASSERT_TRUE(Second.WaitLoggedIn(0));
    }
}

// A client that cancels a kept upload asks about it and drops it at once ("from 0" right behind
// "upload", without waiting for the answer). When the part is at another node, the answer waits
// for it to be taken up from Redis: the drop said meanwhile still counts, and the part is not
// kept at the node that took it up.
TEST(ServerResume, ADropSaidWhileAnotherNodesPartIsTakenUpCounts) {
    TTwoNodes Nodes;
    TRedisUnderTest& Redis = Nodes.Redis;
    TServerUnderTest& First = Nodes.First;
    TServerUnderTest& Second = Nodes.Second;
    CutUploads(First, "ann", 300, 1);
    ASSERT_TRUE(AwaitPartsShared(First, 1));
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto Again = Join(Second, "ann");
    Again->Send("-9 700 resume upload k300 10\r\n-9 700 resume from k300 0\r\n");
    EXPECT_EQ(NextLine(*Again), "-9 700 resume upload k300 0 -");
    Again->SendLine("-8 700 resume upload k300 10");
    EXPECT_EQ(NextLine(*Again), "-8 700 resume upload k300 0 -");
    // Nor is it left in Redis for a third node to take up.
    while (Redis.Ask("KEYS *part:*") != "*0\r\n" && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Redis.Ask("KEYS *part:*"), "*0\r\n");
}

// Completes Count uploads of one byte under the keys <Prefix>0, <Prefix>1, ... (pipelined, a
// batch at a time, each batch waited for).
void CompleteUploads(TRawPeer& Peer, const std::string& Prefix, int Count) {
    constexpr int Batch = 256;
    for (int First = 0; First < Count; First += Batch) {
        std::string Lines;
        const int End = std::min(Count, First + Batch);
        for (int N = First; N < End; ++N) {
            const int32_t ID = -1000 - N % 4096;
            const std::string Key = Prefix + std::to_string(N);
            Lines += std::to_string(ID) + " 700 resume upload " + Key + " 1\r\n" +
                     protocol::FormatFirstBlockHeader(ID, DataType, 1, "f", "0") + "\r\n1\r\nx";
        }
        Peer.Send(Lines);
        const std::string Last =
            std::to_string(-1000 - (End - 1) % 4096) + " 700 resume done " + Prefix + std::to_string(End - 1) + " 1";
        int Done = 0;
        for (;;) {
            const auto Line = NextLine(Peer);
            ASSERT_TRUE(Line) << "waiting for " << Last;
            Done += Line->find(" 700 resume done ") != std::string::npos ? 1 : 0;
            if (*Line == Last)
                break;
        }
        ASSERT_EQ(Done, End - First);
    }
}

// The records that uploads arrived whole are bounded per login name as well as in all: a login
// that completes more uploads than the server remembers forgets its own oldest records, and
// another login's record stays.
TEST(ServerResume, CompletedUploadsRememberedForOneLoginAreBoundedAndPushOutNoOtherLogins) {
    TServerUnderTest Server;
    {
        auto Other = Join(Server, "bob");
        CompleteUploads(*Other, "b", 1);
    }
    ASSERT_TRUE(Server.WaitLoggedIn(0));
    auto Filler = Join(Server, "ann");
    CompleteUploads(*Filler, "d", 4097); // more than the server remembers in all
    auto Asker = Join(Server, "bob");
    struct TCase {
        TRawPeer* Peer;
        std::string Key;
        bool Remembered;
    };
    const std::vector<TCase> Cases = {
        {Asker.get(), "b0", true},     {Filler.get(), "d0", false},   {Filler.get(), "d4032", false},
        {Filler.get(), "d4033", true}, {Filler.get(), "d4096", true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Key);
        Case.Peer->SendLine("-9 700 resume upload " + Case.Key + " 1");
        EXPECT_EQ(NextLine(*Case.Peer),
                  "-9 700 resume upload " + Case.Key + (Case.Remembered ? " 1 " + Sha256("x") : std::string(" 0 -")));
    }
}

TEST(ServerResume, ResumeLinesThatLieAreAnsweredWithoutEffect) {
    TServerUnderTest Server;
    auto Peer = Join(Server, "ann", false);
    struct TCase {
        const char* Line;
        const char* Answer; // nullptr: none
    };
    const std::vector<TCase> Cases = {
        {"2 700 resume upload k 10", "2 700 error resume: say hello first"},
        {"1 700 resume hello", "1 700 resume hello 120"},
        {"3 700 resume upload bad\"key 10", "3 700 resume upload - 0 -"},
        {"4 700 resume upload k -5", "4 700 resume upload k 0 -"},
        {"5 700 resume upload kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk 10",
         "5 700 resume upload - 0 -"},
        {"6 700 resume download nokey 0", "6 700 resume download nokey gone"},
        {"7 700 resume what", "7 700 error resume: unknown request"},
        {"8 700 resume", "8 700 error unknown command: resume"},
        {"9 700 resume from k 5", nullptr}, // nothing asked under ID 9
        {"10 700 resume upload k 10", "10 700 resume upload k 0 -"},
        {"10 700 resume from other 5", nullptr}, // not the key it asked about
        {"10 700 resume from k 5", "10 809"},    // nothing is held to resume from there
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Line);
        Peer->SendLine(Case.Line);
        if (Case.Answer) {
            EXPECT_EQ(NextLine(*Peer), Case.Answer);
        }
        InStep(*Peer, "next");
    }
}

TEST(ServerResume, WithResumeOffTheHelloIsAnsweredAsByAServerWithoutIt) {
    server::TServerOptions Options;
    Options.ResumeGrace = std::chrono::milliseconds(0);
    TServerUnderTest Server(Options);
    auto Peer = Join(Server, "ann", false);
    Peer->SendLine("1 700 resume hello");
    EXPECT_EQ(NextLine(*Peer), "1 700 error unknown command: resume");
    Peer->SendLine("2 700 nosuch hello");
    EXPECT_EQ(NextLine(*Peer), "2 700 error unknown command: nosuch");
}

} // namespace
} // namespace linkwell::test
