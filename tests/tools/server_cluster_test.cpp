// Server nodes that share one network through a real redis-server on loopback: client lists,
// chat, `who` and user names across nodes; a node that stops or is killed; Redis restarted.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <regex>
#include <set>

#include "linkwell/component/Linkwell.h"

#include "support/RedisUnderTest.h"
#include "LoopbackRelay.h"
#include "NodeProcess.h"
#include "ServerTestPeer.h"

namespace linkwell::test {
namespace {

using server::TServerOptions;

constexpr const char* Password = "s3cret pw";
constexpr int LongWaitMs = 60000;

TServerOptions NodeOptions(const TRedisUnderTest& Redis) {
    TServerOptions Options;
    Options.RedisAddress = Redis.Address();
    Options.ClientListInterval = std::chrono::milliseconds(50);
    // The raw clients answer keep-alive probes only while the test reads from them.
    Options.PingInterval = std::chrono::hours(1);
    return Options;
}

std::unique_ptr<TRawPeer> Join(uint16_t Port, const std::string& Login, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Port);
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User, LongWaitMs), "200 OK") << User;
    return Peer;
}

std::size_t Lines(const std::string& Document) {
    return static_cast<std::size_t>(std::count(Document.begin(), Document.end(), '\n'));
}

// Reads the peer's client-list documents until one satisfies Ready; each one read on the way
// is passed to Each first (to check that nothing wrong was shown meanwhile).
template <class TReady, class TEach>
bool ListUntil(TRawPeer& Peer, TReady Ready, TEach Each) {
    for (;;) {
        auto Document = Peer.NextDownload(server::ClientListDataType, LongWaitMs);
        if (!Document) {
            return false;
        }
        Each(Document->Bytes);
        if (Ready(Document->Bytes)) {
            return true;
        }
    }
}
template <class TReady> bool ListUntil(TRawPeer& Peer, TReady Ready) {
    return ListUntil(Peer, Ready, [](const std::string&) {});
}
bool ListNames(TRawPeer& Peer, std::size_t Count) {
    return ListUntil(Peer, [Count](const std::string& Bytes) { return Lines(Bytes) == Count; });
}

// The next line that is not a keep-alive probe.
std::string NextText(TRawPeer& Peer) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; }, LongWaitMs).value_or("");
}

// The node's log, for a failure message.
std::string Dump(const TServerUnderTest& Node) {
    std::string Text;
    for (const std::string& Line : Node.Log()) {
        Text += Line + "\n";
    }
    return Text;
}

// Waits (bounded) until the node's log holds Times lines with Text.
bool LogSays(const TServerUnderTest& Node, const std::string& Text, std::size_t Times = 1) {
    auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
    while (TSteady::now() < Deadline) {
        auto Log = Node.Log();
        if (static_cast<std::size_t>(std::count_if(Log.begin(), Log.end(), [&](const std::string& Line) {
                return Line.find(Text) != std::string::npos;
            })) >= Times) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ServerCluster, ThreeNodesShowOneNetworkOfClientsChatAndNames) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis)), N2(NodeOptions(Redis)), N3(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node") && LogSays(N2, "connected as node") &&
                LogSays(N3, "connected as node"));
    auto Ann = Join(N1.Port(), "a", "Ann");
    auto Ben = Join(N2.Port(), "b", "Ben");
    auto Cat = Join(N3.Port(), "c", "Cat");
    for (TRawPeer* Peer : {Ann.get(), Ben.get(), Cat.get()}) {
        ASSERT_TRUE(ListNames(*Peer, 2)) << "every client's list names the clients of the other nodes";
    }

    // A name held at one node is refused at another, also in another Unicode form.
    TRawPeer Copy(N2.Port());
    EXPECT_EQ(Copy.Login("d", TRawPeer::Digest(Password), "Ann", LongWaitMs), "501 User name rejected");
    TRawPeer Composed(N3.Port());
    auto Benoit = Join(N1.Port(), "e", "Beno\xC3\xAEt"); // precomposed i with circumflex
    EXPECT_EQ(Composed.Login("f", TRawPeer::Digest(Password), "Benoi\xCC\x82t", LongWaitMs), "501 User name rejected");

    // Each line once to every client of every other node, in the sender's order. Cat's line may
    // come before or among Ann's (they crossed different nodes); a line Cat sends once all have
    // arrived must be the next, so nothing came twice.
    constexpr int Count = 20;
    for (int I = 0; I < Count; ++I) {
        Ann->SendLine("0 111 line " + std::to_string(I));
    }
    Cat->SendLine("0 111 after");
    for (TRawPeer* Peer : {Ben.get(), Cat.get(), Benoit.get()}) {
        std::vector<std::string> Got;
        for (int I = 0; I < Count + (Peer == Cat.get() ? 0 : 1); ++I) {
            Got.push_back(NextText(*Peer));
        }
        std::vector<std::string> Want;
        for (int I = 0; I < Count; ++I) {
            Want.push_back("0 111 Ann: line " + std::to_string(I));
        }
        if (Peer != Cat.get()) {
            Want.push_back("0 111 Cat: after");
        }
        std::stable_partition(Got.begin(), Got.end(),
                              [](const std::string& Line) { return Line.find("Ann:") != std::string::npos; });
        EXPECT_EQ(Got, Want);
    }
    Cat->SendLine("0 111 last");
    EXPECT_EQ(NextText(*Ben), "0 111 Cat: last");
    EXPECT_EQ(NextText(*Benoit), "0 111 Cat: last");

    // `who` answers for every node.
    Cat->SendLine("7 700 who");
    std::string Answer = NextText(*Cat);
    ASSERT_EQ(Answer.rfind("7 700 who ", 0), 0u) << Answer;
    std::set<std::string> Names;
    std::string List = Answer.substr(10);
    for (std::size_t Start = 0; Start <= List.size();) {
        std::size_t Comma = List.find(", ", Start);
        Names.insert(List.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
        Start = Comma == std::string::npos ? List.size() + 1 : Comma + 2;
    }
    EXPECT_EQ(Names, (std::set<std::string>{"Ann", "Ben", "Cat", "Beno\xC3\xAEt"}));

    // A client that leaves one node leaves every list; its name is free again everywhere.
    Ben.reset();
    ASSERT_TRUE(ListUntil(*Cat, [](const std::string& Bytes) { return Bytes.find("USERNAME=Ben,") == std::string::npos; }));
    auto Again = Join(N3.Port(), "b", "Ben");
    ASSERT_TRUE(ListUntil(*Ann, [](const std::string& Bytes) { return Bytes.find("USERNAME=Ben,") != std::string::npos; }));
}

TEST(ServerCluster, AnUploadIsOfferedAtEveryNodeAndArrivesWhole) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis)), N2(NodeOptions(Redis)), N3(NodeOptions(Redis));
    auto Ann = Join(N1.Port(), "a", "Ann");
    auto Ben = Join(N2.Port(), "b", "Ben");
    auto Cat = Join(N3.Port(), "c", "Cat");
    auto Amy = Join(N1.Port(), "a2", "Amy");
    for (TRawPeer* Peer : {Ann.get(), Ben.get(), Cat.get(), Amy.get()}) {
        ASSERT_TRUE(ListNames(*Peer, 3));
    }
    std::string Payload(20 * 1024 * 1024, '\0');
    std::mt19937_64 Random(19);
    for (std::size_t I = 0; I + 8 <= Payload.size(); I += 8) {
        uint64_t Word = Random();
        std::memcpy(&Payload[I], &Word, 8);
    }
    Ann->SendLine(protocol::FormatOffer(-5, 7, static_cast<int64_t>(Payload.size()), "big file.bin", "0"));
    ASSERT_EQ(NextText(*Ann), "-5 200 801");
    Ann->SendBlocks(-5, 7, Payload, "big file.bin");

    // Offered at the uploader's node and at every other one; each copy arrives whole.
    const std::regex OfferLine(R"((\d+) 800 7 20971520 0 "big file.bin" 0)");
    for (TRawPeer* Peer : {Amy.get(), Ben.get(), Cat.get()}) {
        std::string Offer = NextText(*Peer);
        std::smatch Match;
        ASSERT_TRUE(std::regex_match(Offer, Match, OfferLine)) << Offer;
        Peer->SendLine(Match[1].str() + " 200 801");
        auto Received = Peer->NextDownload(7, LongWaitMs);
        ASSERT_TRUE(Received);
        EXPECT_EQ(Sha256(Received->Bytes), Sha256(Payload));
    }
    // Once every node has fetched it, Redis holds none of it.
    auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
    std::string Keys;
    while (TSteady::now() < Deadline && (Keys = Redis.Ask("KEYS linkwell:payload:*")) != "*0\r\n") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Keys, "*0\r\n");
}

TEST(ServerCluster, ClientsOfANodeThatStopsOrDiesLeaveEveryList) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis));
    auto N2 = std::make_unique<TServerUnderTest>(NodeOptions(Redis));
    TNodeProcess N3(Redis, Password);
    auto Ann = Join(N1.Port(), "a", "Ann");
    auto Ben = Join(N2->Port(), "b", "Ben");
    auto Dan = Join(N3.Port(), "d", "Dan");
    ASSERT_TRUE(ListNames(*Ann, 2));

    // A node that stops cleanly takes its clients off every list.
    N2.reset();
    ASSERT_TRUE(ListUntil(*Ann, [](const std::string& Bytes) {
        return Bytes.find("USERNAME=Ben,") == std::string::npos && Bytes.find("USERNAME=Dan,") != std::string::npos;
    }));
    // A node that is killed: its entries expire, and the others notice.
    N3.Kill();
    ASSERT_TRUE(ListNames(*Ann, 0)) << Dump(N1);
    EXPECT_TRUE(LogSays(N1, "is gone; its 1 client(s) leave"));
    // Its client's name is free again once its claim has expired (the client comes back here).
    std::unique_ptr<TRawPeer> Back;
    auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
    std::string Verdict;
    while (Verdict != "200 OK" && TSteady::now() < Deadline) {
        Back = std::make_unique<TRawPeer>(N1.Port());
        Verdict = Back->Login("d", TRawPeer::Digest(Password), "Dan", LongWaitMs);
        if (Verdict != "200 OK") {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    EXPECT_EQ(Verdict, "200 OK");
}

TEST(ServerCluster, AClientWithReconnectComesBackThroughAnotherNode) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis));
    auto N2 = std::make_unique<TNodeProcess>(Redis, Password);
    TLoopbackRelay Balancer({N2->Port(), N1.Port()}); // N2 while it lives, then N1
    auto Ann = Join(N1.Port(), "a", "Ann");

    TLinkwellClient Dan;
    Dan.SetHost("127.0.0.1");
    Dan.SetPort(Balancer.Port());
    Dan.SetLoginName("d");
    Dan.SetPassWord(Password);
    Dan.SetUserName("Dan");
    Dan.SetReconnect(true);
    Dan.SetReconnectMinDelay(100);
    Dan.SetReconnectMaxDelay(1000);
    int LoggedIn = 0, Reconnected = 0, GaveUp = 0;
    Dan.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Up = dynamic_cast<TMessageConnected*>(Message.get()); Up != nullptr && Up->Connected) {
            ++LoggedIn;
        } else if (dynamic_cast<TMessageReconnected*>(Message.get()) != nullptr) {
            ++Reconnected;
        } else if (dynamic_cast<TMessageReconnectGaveUp*>(Message.get()) != nullptr) {
            ++GaveUp;
        }
    });
    auto PollUntil = [&](auto Done) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
        while (!Done() && TSteady::now() < Deadline) {
            Dan.CheckIncomingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Done();
    };
    Dan.Connect();
    ASSERT_TRUE(PollUntil([&] { return LoggedIn == 1; }));
    ASSERT_TRUE(ListUntil(*Ann, [](const std::string& Bytes) { return Bytes.find("USERNAME=Dan,") != std::string::npos; }));

    // Its node dies; it comes back through the other one, under its name once the dead node's
    // claim on it has expired, and Ann sees it again.
    N2->Kill();
    auto BackAtN1 = [&] {
        auto Log = N1.Log();
        return std::any_of(Log.begin(), Log.end(),
                           [](const std::string& Line) { return Line.find("d/Dan logged in") != std::string::npos; });
    };
    // Attempts that the surviving node refuses the name (the claim not yet expired) are failed
    // attempts; the one it takes is reported as the reconnection.
    ASSERT_TRUE(PollUntil([&] { return (BackAtN1() && Reconnected > 0) || GaveUp > 0; })) << Dump(N1);
    EXPECT_EQ(GaveUp, 0);
    EXPECT_EQ(Reconnected, 1);
    // Ann's view ends with Dan once, the new connection at N1, once the dead node's entry is gone.
    ASSERT_TRUE(ListUntil(*Ann, [](const std::string& Bytes) {
        return Lines(Bytes) == 1 && Bytes.find("USERNAME=Dan,") != std::string::npos;
    }));
    Dan.Disconnect();
}

TEST(ServerCluster, ARedisPasswordIsSentAndAWrongOneKeepsTheNodeAlone) {
    TRedisUnderTest Redis("red1s pw");
    TServerOptions Right = NodeOptions(Redis);
    Right.RedisPassword = "red1s pw";
    TServerOptions Wrong = NodeOptions(Redis);
    Wrong.RedisPassword = "guess";
    TServerUnderTest N1(Right), N2(Right), Outsider(Wrong);
    ASSERT_TRUE(LogSays(Outsider, "authentication failed")) << Dump(Outsider);
    auto Ann = Join(N1.Port(), "a", "Ann");
    auto Ben = Join(N2.Port(), "b", "Ben");
    auto Oda = Join(Outsider.Port(), "o", "Oda");
    ASSERT_TRUE(ListNames(*Ann, 1));
    Ann->SendLine("0 111 hi");
    EXPECT_EQ(NextText(*Ben), "0 111 Ann: hi");
    // The node that could not join serves its own client alone and never logs the password.
    Oda->SendLine("3 700 who");
    EXPECT_EQ(NextText(*Oda), "3 700 who Oda");
    for (const TServerUnderTest* Node : {&N1, &N2, &Outsider}) {
        for (const std::string& Line : Node->Log()) {
            EXPECT_EQ(Line.find("red1s"), std::string::npos) << Line;
            EXPECT_EQ(Line.find("guess"), std::string::npos) << Line;
        }
    }
}

TEST(ServerCluster, NodesKeepServingWhileRedisIsAwayAndCatchUpWithoutFalseLeaves) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis)), N2(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node") && LogSays(N2, "connected as node"));
    auto Ann = Join(N1.Port(), "a", "Ann");
    auto Ben = Join(N2.Port(), "b", "Ben");
    ASSERT_TRUE(ListNames(*Ann, 1));
    ASSERT_TRUE(ListNames(*Ben, 1));

    Redis.Stop(SIGKILL);
    ASSERT_TRUE(LogSays(N1, "serving this node's clients alone"));
    // The node serves its own clients: a login and a chat line within it.
    auto Amy = Join(N1.Port(), "a2", "Amy");
    Ann->SendLine("0 111 while away");
    EXPECT_EQ(NextText(*Amy), "0 111 Ann: while away");

    Redis.Start();
    // Ben's view gains Amy without ever losing Ann, who stayed.
    bool AnnAlwaysThere = true;
    ASSERT_TRUE(ListUntil(
        *Ben, [](const std::string& Bytes) { return Bytes.find("USERNAME=Amy,") != std::string::npos; },
        [&](const std::string& Bytes) { AnnAlwaysThere = AnnAlwaysThere && Bytes.find("USERNAME=Ann,") != std::string::npos; }))
        << Dump(N1) << Dump(N2);
    EXPECT_TRUE(AnnAlwaysThere) << Dump(N1) << Dump(N2);
    // Chat crosses the nodes again (the subscription is back once the view is).
    ASSERT_TRUE(LogSays(N2, "connected as node", 2) && LogSays(N1, "connected as node", 2));
    Ben->SendLine("0 111 back");
    EXPECT_EQ(NextText(*Ann), "0 111 Ben: back");
    EXPECT_EQ(NextText(*Amy), "0 111 Ben: back");
}

} // namespace
} // namespace linkwell::test
