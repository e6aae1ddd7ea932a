// A second look at the nodes that share one Redis, as a hostile writer to Redis and a careless
// operator would try them: a Redis that stops answering, and uploads of other nodes whose file
// names and arguments must count against the caps as a local upload's do.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "linkwell/platform/Guid.h"

#include "support/RedisUnderTest.h"
#include "ServerTestPeer.h"
#include "PosixCalls.h"

namespace linkwell::test {
namespace {

using server::TServerOptions;

constexpr const char* Password = "s3cret pw";
constexpr int LongWaitMs = 60000;

// Commands written to Redis as any process that reaches it can: each answered by one line
// (status, error or integer), which is all the commands used here answer.
void SendToRedis(uint16_t Port, const std::vector<std::vector<std::string>>& Commands) {
    int Socket = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    ASSERT_EQ(::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    std::string Bytes;
    for (const auto& Args : Commands) {
        Bytes += "*" + std::to_string(Args.size()) + "\r\n";
        for (const std::string& Arg : Args) {
            Bytes += "$" + std::to_string(Arg.size()) + "\r\n" + Arg + "\r\n";
        }
    }
    for (std::size_t Sent = 0; Sent < Bytes.size();) {
        ssize_t N = posix::SendNoSignal(Socket, Bytes.data() + Sent, Bytes.size() - Sent);
        ASSERT_GT(N, 0);
        Sent += static_cast<std::size_t>(N);
    }
    std::string Replies;
    auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
    while (static_cast<std::size_t>(std::count(Replies.begin(), Replies.end(), '\n')) < Commands.size() &&
           TSteady::now() < Deadline) {
        pollfd Fd{Socket, POLLIN, 0};
        char Buffer[4096];
        if (::poll(&Fd, 1, 100) > 0) {
            ssize_t N = ::recv(Socket, Buffer, sizeof Buffer, 0);
            if (N <= 0) {
                break;
            }
            Replies.append(Buffer, static_cast<std::size_t>(N));
        }
    }
    ::close(Socket);
    EXPECT_EQ(Replies.find('-'), std::string::npos) << Replies;
}

TServerOptions NodeOptions(const TRedisUnderTest& Redis) {
    TServerOptions Options;
    Options.RedisAddress = Redis.Address();
    Options.ClientListInterval = std::chrono::milliseconds(50);
    Options.PingInterval = std::chrono::hours(1);
    return Options;
}

std::size_t LogCount(const TServerUnderTest& Node, const std::string& Text) {
    auto Log = Node.Log();
    return static_cast<std::size_t>(std::count_if(
        Log.begin(), Log.end(), [&](const std::string& Line) { return Line.find(Text) != std::string::npos; }));
}

bool LogSays(const TServerUnderTest& Node, const std::string& Text, std::size_t Times = 1) {
    auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
    while (LogCount(Node, Text) < Times) {
        if (TSteady::now() > Deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string Dump(const TServerUnderTest& Node) {
    std::string Text;
    for (const std::string& Line : Node.Log()) {
        Text += Line + "\n";
    }
    return Text;
}

std::string NodeID() {
    std::string ID = GUIDToString(NewGUID());
    return ID.substr(1, ID.size() - 2);
}

std::string NextText(TRawPeer& Peer) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; }, LongWaitMs).value_or("");
}

// A Redis that holds its connections but answers nothing (stopped, swapped out, a partition that
// sends no reset) is given up like one that closed: logins go on without it, checked on this
// node alone, instead of waiting for a claim of their user name that no answer ever settles.
TEST(ServerSecondLook, ARedisThatStopsAnsweringIsGivenUpAndLoginsGoOn) {
    TRedisUnderTest Redis;
    TServerUnderTest Node(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(Node, "connected as node"));
    Redis.Signal(SIGSTOP);
    struct TResume {
        TRedisUnderTest& Redis;
        ~TResume() { Redis.Signal(SIGCONT); }
    } Resume{Redis};

    TRawPeer Ann(Node.Port());
    EXPECT_EQ(Ann.Login("a", TRawPeer::Digest(Password), "Ann", LongWaitMs), "200 OK") << Dump(Node);
    EXPECT_TRUE(LogSays(Node, "serving this node's clients alone")) << Dump(Node);

    // Once Redis answers again the node joins the network again.
    Redis.Signal(SIGCONT);
    EXPECT_TRUE(LogSays(Node, "connected as node", 2)) << Dump(Node);
}

// An upload of another node is counted in the caps on held bytes with its file name and
// arguments, as a local upload is: one of no bytes whose name alone passes the caps is not taken,
// so a writer to Redis cannot pin names of any length on a node through its queue and offers.
TEST(ServerSecondLook, AnotherNodesUploadCountsItsNamesAgainstTheCaps) {
    TRedisUnderTest Redis;
    TServerOptions Options = NodeOptions(Redis);
    Options.MaxHeldBytes = 1000;
    Options.MaxHeldBytesPerLogin = 1000;
    TServerUnderTest Node(Options);
    ASSERT_TRUE(LogSays(Node, "connected as node"));
    TRawPeer Ann(Node.Port());
    ASSERT_EQ(Ann.Login("a", TRawPeer::Digest(Password), "Ann", LongWaitMs), "200 OK");
    ASSERT_TRUE(Node.WaitLoggedIn(1));

    const std::string Other = NodeID();
    const std::string Fine = NodeID();
    const std::string Long(4000, 'n');
    auto Announce = [&](const std::string& Upload, const std::string& Chunks, const std::string& Size,
                        const std::string& FileName, const std::string& Arguments) {
        return std::vector<std::string>{"PUBLISH", "linkwell:upload",
                                        "U\t" + Other + "\t" + Upload + "\t" + Chunks + "\t" + Size + "\t7\tzed\t" +
                                            FileName + "\t" + Arguments};
    };
    SendToRedis(Redis.Port(), {
                                  Announce(NodeID(), "0", "0", Long + ".bin", "0"),
                                  Announce(NodeID(), "0", "0", "args.bin", Long),
                                  {"SET", "linkwell:payload:" + Fine + ":0", "abc", "EX", "300"},
                                  Announce(Fine, "1", "3", "fine.txt", "0"),
                              });

    // The first offer Ann sees is the one within the caps.
    std::string Offer = NextText(Ann);
    EXPECT_TRUE(std::regex_match(Offer, std::regex(R"(\d+ 800 7 3 0 "fine.txt" 0)"))) << Offer.substr(0, 80);
    EXPECT_EQ(LogCount(Node, "from another node not taken"), 2u) << Dump(Node);
}

// An announcement repeated with the same upload ID (which no node sends: each upload has an ID of
// its own) is dropped: the upload is fetched, offered and counted as done by this node once, not
// once per copy of the message.
TEST(ServerSecondLook, AnUploadAnnouncedAgainIsFetchedAndOfferedOnce) {
    TRedisUnderTest Redis;
    TServerUnderTest Node(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(Node, "connected as node"));
    TRawPeer Ann(Node.Port());
    ASSERT_EQ(Ann.Login("a", TRawPeer::Digest(Password), "Ann", LongWaitMs), "200 OK");
    ASSERT_TRUE(Node.WaitLoggedIn(1));

    const std::string Other = NodeID();
    auto Announce = [&](const std::string& Upload, const std::string& Name) {
        return std::vector<std::string>{"PUBLISH", "linkwell:upload",
                                        "U\t" + Other + "\t" + Upload + "\t1\t3\t7\tzed\t" + Name + "\t0"};
    };
    const std::string Twice = NodeID();
    const std::string After = NodeID();
    SendToRedis(Redis.Port(), {{"SET", "linkwell:payload:" + Twice + ":0", "abc", "EX", "300"},
                               {"SET", "linkwell:payload:" + After + ":0", "xyz", "EX", "300"},
                               Announce(Twice, "twice.txt"), Announce(Twice, "twice.txt"),
                               Announce(Twice, "twice.txt"), Announce(After, "after.txt")});

    std::string First = NextText(Ann);
    std::string Second = NextText(Ann);
    EXPECT_TRUE(std::regex_match(First, std::regex(R"(\d+ 800 7 3 0 "twice.txt" 0)"))) << First;
    EXPECT_TRUE(std::regex_match(Second, std::regex(R"(\d+ 800 7 3 0 "after.txt" 0)"))) << Second << Dump(Node);
    EXPECT_EQ(LogCount(Node, "announced again"), 2u) << Dump(Node);
}

// Redis lost with uploads of another node in flight and waiting: the node's one-at-a-time queue
// does not stay taken by the transfer whose answer never comes; once Redis is back an upload
// announced then is fetched and offered.
TEST(ServerSecondLook, AQueueCutByTheLossOfRedisTakesTheNextUploadOnceItIsBack) {
    TRedisUnderTest Redis;
    TServerUnderTest Node(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(Node, "connected as node"));
    TRawPeer Ann(Node.Port());
    ASSERT_EQ(Ann.Login("a", TRawPeer::Digest(Password), "Ann", LongWaitMs), "200 OK");
    ASSERT_TRUE(Node.WaitLoggedIn(1));

    const std::string Other = NodeID();
    auto Announce = [&](const std::string& Upload, std::size_t Chunks, std::size_t Size, const std::string& Name) {
        return std::vector<std::string>{"PUBLISH", "linkwell:upload",
                                        "U\t" + Other + "\t" + Upload + "\t" + std::to_string(Chunks) + "\t" +
                                            std::to_string(Size) + "\t7\tzed\t" + Name + "\t0"};
    };
    // Three uploads of 3 MiB each: the node fetches one chunk at a time, so the loss comes while
    // one is in flight or waiting.
    std::vector<std::vector<std::string>> Commands;
    const std::string Chunk(1024 * 1024, 'c');
    for (int I = 0; I < 3; ++I) {
        std::string Upload = NodeID();
        for (int C = 0; C < 3; ++C) {
            Commands.push_back({"SET", "linkwell:payload:" + Upload + ":" + std::to_string(C), Chunk, "EX", "300"});
        }
        Commands.push_back(Announce(Upload, 3, 3 * Chunk.size(), "cut" + std::to_string(I) + ".bin"));
    }
    SendToRedis(Redis.Port(), Commands);
    Redis.Stop(SIGKILL);
    Redis.Start();
    ASSERT_TRUE(LogSays(Node, "connected as node", 2)) << Dump(Node);

    const std::string After = NodeID();
    SendToRedis(Redis.Port(), {{"SET", "linkwell:payload:" + After + ":0", "abc", "EX", "300"},
                               Announce(After, 1, 3, "after.txt")});
    std::string Offer;
    for (int I = 0; I < 4 && Offer.find("after.txt") == std::string::npos; ++I) {
        Offer = NextText(Ann);
    }
    EXPECT_TRUE(std::regex_match(Offer, std::regex(R"(\d+ 800 7 3 0 "after.txt" 0)"))) << Offer << Dump(Node);
}

} // namespace
} // namespace linkwell::test
