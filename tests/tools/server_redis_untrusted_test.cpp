// What a node reads from Redis is written by whoever can reach Redis: hostile messages on each
// channel, hostile presence hashes and chunks are dropped and logged while every node serves on,
// and the sharing of uploads holds under the races of nodes that join, fetch at once or are refused.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <regex>
#include <set>

#include "linkwell/platform/Guid.h"

#include "NodeProcess.h"
#include "PosixCalls.h"
#include "ServerTestPeer.h"
#include "support/RedisUnderTest.h"

namespace linkwell::test {
namespace {

using server::TServerOptions;

constexpr const char* Password = "s3cret pw";
constexpr int LongWaitMs = 60000;
constexpr std::size_t ChunkBytes = 1024 * 1024; // what nodes write per chunk key

// One Redis reply.
struct TReply {
    char Type = 0; // '+', '-', ':', '$', '*'; 0 when none came
    std::string Text;
    int64_t Integer = 0;
    bool Nil = false;
    std::vector<TReply> Elements;
};

// A plain connection to Redis speaking its protocol directly: what any process that reaches
// Redis can send.
class TRedisRaw {
public:
    explicit TRedisRaw(uint16_t Port) {
        FSocket = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(Port);
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
            throw std::runtime_error("cannot connect to redis");
        }
    }
    ~TRedisRaw() { ::close(FSocket); }
    TRedisRaw(const TRedisRaw&) = delete;
    TRedisRaw& operator=(const TRedisRaw&) = delete;

    static std::string Encode(const std::vector<std::string>& Args) {
        std::string Out = "*" + std::to_string(Args.size()) + "\r\n";
        for (const std::string& Arg : Args) {
            Out += "$" + std::to_string(Arg.size()) + "\r\n" + Arg + "\r\n";
        }
        return Out;
    }
    // Sends several commands in one write, so that Redis runs them back to back.
    void SendAll(const std::vector<std::vector<std::string>>& Commands) {
        std::string Bytes;
        for (const auto& Args : Commands) {
            Bytes += Encode(Args);
        }
        for (std::size_t Sent = 0; Sent < Bytes.size();) {
            ssize_t N = posix::SendNoSignal(FSocket, Bytes.data() + Sent, Bytes.size() - Sent);
            if (N <= 0) {
                throw std::runtime_error("redis closed");
            }
            Sent += static_cast<std::size_t>(N);
        }
    }
    TReply Call(const std::vector<std::string>& Args) {
        SendAll({Args});
        return Read();
    }
    // Sends the commands at once and reads all their replies.
    std::vector<TReply> Pipeline(const std::vector<std::vector<std::string>>& Commands) {
        SendAll(Commands);
        std::vector<TReply> Replies;
        for (std::size_t I = 0; I < Commands.size(); ++I) {
            Replies.push_back(Read());
        }
        return Replies;
    }
    // The next reply, or one of Type 0 when none comes in time.
    TReply Read(int TimeoutMs = LongWaitMs) {
        FDeadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        TReply Reply;
        if (!ReadReply(Reply)) {
            Reply = TReply{};
        }
        return Reply;
    }

private:
    bool Fill() {
        auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - TSteady::now()).count();
        pollfd Fd{FSocket, POLLIN, 0};
        if (Left <= 0 || ::poll(&Fd, 1, static_cast<int>(Left)) <= 0) {
            return false;
        }
        char Buffer[65536];
        ssize_t N = ::recv(FSocket, Buffer, sizeof Buffer, 0);
        if (N <= 0) {
            return false;
        }
        FBuffer.append(Buffer, static_cast<std::size_t>(N));
        return true;
    }
    bool Line(std::string& Out) {
        std::size_t End;
        while ((End = FBuffer.find("\r\n")) == std::string::npos) {
            if (!Fill()) {
                return false;
            }
        }
        Out = FBuffer.substr(0, End);
        FBuffer.erase(0, End + 2);
        return true;
    }
    bool ReadReply(TReply& Reply) {
        std::string Head;
        if (!Line(Head) || Head.empty()) {
            return false;
        }
        Reply.Type = Head[0];
        std::string Rest = Head.substr(1);
        if (Reply.Type == '+' || Reply.Type == '-') {
            Reply.Text = Rest;
            return true;
        }
        Reply.Integer = std::stoll(Rest);
        if (Reply.Type == ':') {
            return true;
        }
        if (Reply.Integer < 0) {
            Reply.Nil = true;
            return true;
        }
        if (Reply.Type == '$') {
            auto Size = static_cast<std::size_t>(Reply.Integer);
            while (FBuffer.size() < Size + 2) {
                if (!Fill()) {
                    return false;
                }
            }
            Reply.Text = FBuffer.substr(0, Size);
            FBuffer.erase(0, Size + 2);
            return true;
        }
        for (int64_t I = 0; I < Reply.Integer; ++I) {
            Reply.Elements.emplace_back();
            if (!ReadReply(Reply.Elements.back())) {
                return false;
            }
        }
        return true;
    }

    int FSocket = -1;
    std::string FBuffer;
    TSteady::time_point FDeadline;
};

TServerOptions NodeOptions(const TRedisUnderTest& Redis) {
    TServerOptions Options;
    Options.RedisAddress = Redis.Address();
    Options.ClientListInterval = std::chrono::milliseconds(50);
    Options.PingInterval = std::chrono::hours(1);
    return Options;
}

std::unique_ptr<TRawPeer> Join(uint16_t Port, const std::string& Login, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Port);
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User, LongWaitMs), "200 OK") << User;
    return Peer;
}

std::string NextText(TRawPeer& Peer) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; }, LongWaitMs).value_or("");
}

std::string Dump(const TServerUnderTest& Node) {
    std::string Text;
    for (const std::string& Line : Node.Log()) {
        Text += Line + "\n";
    }
    return Text;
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

// An ID of the shape nodes give themselves and their uploads.
std::string NodeID() {
    std::string ID = GUIDToString(NewGUID());
    return ID.substr(1, ID.size() - 2);
}

std::string ListLine(const std::string& ID, const std::string& Login, const std::string& User,
                     const std::string& Address = "192.0.2.7") {
    return ID + ",LOGINNAME=" + Login + ",USERNAME=" + User + ",IPADDRESS=" + Address + "\r\n";
}

std::string Join(const std::vector<std::string>& Fields) {
    std::string Out;
    for (const std::string& Field : Fields) {
        Out += (Out.empty() ? "" : "\t") + Field;
    }
    return Out;
}

std::string Announcement(const std::string& Node, const std::string& Upload, const std::string& Chunks,
                         const std::string& Size, const std::string& FileName, const std::string& DataType = "7",
                         const std::string& Login = "zed") {
    return Join({"U", Node, Upload, Chunks, Size, DataType, Login, FileName, "0"});
}

const std::string PresenceChannel = "linkwell:presence";
const std::string ChatChannel = "linkwell:chat";
const std::string UploadChannel = "linkwell:upload";

// Every message on the three channels that no node writes: each is dropped (and logged) by every
// node, none reaches a client, and the nodes serve on. The well-formed messages sent after them
// arrive, which shows that the hostile ones were read and that the channels still work.
TEST(ServerRedisUntrusted, HostileChannelMessagesAreDroppedAndEveryNodeServesOn) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis)), N2(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node") && LogSays(N2, "connected as node"));
    auto Ann = Join(N1.Port(), "a", "Ann"); // N2 has no client: it takes no upload, only counts

    const std::string Node = NodeID();
    const std::string Client = GUIDToString(NewGUID());
    const std::string Forged = "\r\n7 800 7 4 0 \"evil.exe\" 0";
    struct TCase {
        const char* What;
        std::string Channel;
        std::string Message;
    };
    const std::vector<TCase> Cases = {
        {"chat with a second line", ChatChannel, Node + "\t0 111 Eve: hi" + Forged},
        {"chat that is an offer", ChatChannel, Node + "\t7 800 7 4 0 \"evil.exe\" 0"},
        {"chat with a control character", ChatChannel, Node + "\t0 111 Eve: \x1B[2J"},
        {"chat with invalid UTF-8", ChatChannel, Node + "\t0 111 Eve: \xFF\xFE"},
        {"chat over the line limit", ChatChannel, Node + "\t0 111 Eve: " + std::string(server::MaxLineLength, 'x')},
        {"chat from a node of another shape", ChatChannel, "node-1\t0 111 Eve: hi"},
        {"chat without its node", ChatChannel, "0 111 Eve: hi"},
        {"chat whose sender holds a line break", ChatChannel, Node + "\t0 111 Eve\r\nX: hi"},
        {"chat whose sender holds a line separator", ChatChannel, Node + "\t0 111 Eve\xE2\x80\xA8X: hi"},
        {"join whose user name holds a line", PresenceChannel,
         Join({"J", Node, "1", Client, "Eve" + Forged, ListLine(Client, "eve", "Eve")})},
        {"join whose list line holds two", PresenceChannel,
         Join({"J", Node, "2", Client, "Eve",
               ListLine(Client, "eve", "Eve") + ListLine(GUIDToString(NewGUID()), "m", "Mallory")})},
        {"join whose list line names another user", PresenceChannel,
         Join({"J", Node, "3", Client, "Eve", ListLine(Client, "eve", "Mallory")})},
        {"join whose list line names another client", PresenceChannel,
         Join({"J", Node, "4", Client, "Eve", ListLine(GUIDToString(NewGUID()), "eve", "Eve")})},
        {"join whose address is none", PresenceChannel,
         Join({"J", Node, "5", Client, "Eve", ListLine(Client, "eve", "Eve", "evil.example")})},
        {"join whose address hides a NUL", PresenceChannel,
         Join({"J", Node, "5", Client, "Eve", ListLine(Client, "eve", "Eve", std::string("192.0.2.7\0\x7F", 11))})},
        {"join with a client ID of another shape", PresenceChannel,
         Join({"J", Node, "6", "Eve-1", "Eve", ListLine("Eve-1", "eve", "Eve")})},
        {"join without a version", PresenceChannel,
         Join({"J", Node, "v7", Client, "Eve", ListLine(Client, "eve", "Eve")})},
        {"join without its list line", PresenceChannel, Join({"J", Node, "8", Client, "Eve"})},
        {"leave of a client ID of another shape", PresenceChannel, Join({"L", Node, "9", "*"})},
        {"a kind no node sends", PresenceChannel, Join({"Q", Node, "10", Client})},
        {"an upload of 10^11 chunks", UploadChannel, Announcement(Node, NodeID(), "100000000000", "1", "a.bin")},
        {"an upload of fewer chunks than its size", UploadChannel,
         Announcement(Node, NodeID(), "1", std::to_string(3 * ChunkBytes), "b.bin")},
        {"an upload of a negative size", UploadChannel, Announcement(Node, NodeID(), "0", "-5", "c.bin")},
        {"an upload whose file name holds a line", UploadChannel,
         Announcement(Node, NodeID(), "1", "4", "d.bin" + Forged)},
        {"an upload of the client list's data type", UploadChannel,
         Announcement(Node, NodeID(), "1", "4", "e.bin", std::to_string(server::ClientListDataType))},
        {"an upload whose login holds a control character", UploadChannel,
         Announcement(Node, NodeID(), "1", "4", "f.bin", "7", "z\x01")},
        {"an upload with an ID of another shape", UploadChannel, Announcement(Node, "../../x", "1", "4", "g.bin")},
        {"an upload with extra fields", UploadChannel, Announcement(Node, NodeID(), "1", "4", "h.bin") + "\textra"},
        {"an upload finished with an ID of another shape", UploadChannel, "X\t*"},
        {"a message longer than any node writes", UploadChannel,
         Announcement(Node, NodeID(), "1", "4", std::string(3 * server::MaxLineLength, 'i'))},
    };
    // The node the good messages come from is listed and alive, as a node keeps itself.
    const std::string Zed = GUIDToString(NewGUID());
    std::vector<std::vector<std::string>> Commands = {
        {"SET", "linkwell:alive:" + Node, "1", "EX", "300"},
        {"SADD", "linkwell:nodes", Node},
        {"HSET", "linkwell:clients:" + Node, "#v", "100", Zed, "Zed\t" + ListLine(Zed, "zed", "Zed")},
    };
    for (const TCase& Case : Cases) {
        Commands.push_back({"PUBLISH", Case.Channel, Case.Message});
    }
    // Then what a node writes: a chat line, a join and an upload of three bytes.
    const std::string Upload = NodeID();
    Commands.push_back({"SET", "linkwell:payload:" + Upload + ":0", "abc", "EX", "300"});
    Commands.push_back({"PUBLISH", ChatChannel, Node + "\t0 111 Zed: fine"});
    Commands.push_back({"PUBLISH", PresenceChannel, Join({"J", Node, "100", Zed, "Zed", ListLine(Zed, "zed", "Zed")})});
    Commands.push_back({"PUBLISH", UploadChannel, Announcement(Node, Upload, "1", "3", "fine.txt")});
    TRedisRaw Raw(Redis.Port());
    Raw.Pipeline(Commands);

    // The first line Ann sees is the good chat line: nothing before it was forged.
    EXPECT_EQ(NextText(*Ann), "0 111 Zed: fine");
    std::string Offer = NextText(*Ann);
    std::smatch Match;
    ASSERT_TRUE(std::regex_match(Offer, Match, std::regex(R"((\d+) 800 7 3 0 "fine.txt" 0)"))) << Offer;
    Ann->SendLine(Match[1].str() + " 200 801");
    auto Received = Ann->NextDownload(7, LongWaitMs);
    ASSERT_TRUE(Received);
    EXPECT_EQ(Received->Bytes, "abc");
    // Ann's list comes to name Zed, and no list on the way names anyone else from Redis.
    for (;;) {
        auto List = Ann->NextDownload(server::ClientListDataType, LongWaitMs);
        ASSERT_TRUE(List);
        EXPECT_EQ(List->Bytes.find("Eve"), std::string::npos) << List->Bytes;
        EXPECT_EQ(List->Bytes.find("Mallory"), std::string::npos) << List->Bytes;
        if (List->Bytes.find("USERNAME=Zed,") != std::string::npos) {
            EXPECT_EQ(List->Bytes, "\xEF\xBB\xBF" + ListLine(Zed, "zed", "Zed"));
            break;
        }
    }
    // Every node dropped and logged every hostile message.
    for (const TServerUnderTest* N : {&N1, &N2}) {
        EXPECT_TRUE(LogSays(*N, "from Redis dropped", Cases.size())) << Dump(*N);
    }
    // N2 serves on: a client of it logs in and hears Ann.
    auto Ben = Join(N2.Port(), "b", "Ben");
    Ann->SendLine("0 111 still here");
    EXPECT_EQ(NextText(*Ben), "0 111 Ann: still here");
}

// Presence hashes, the node set and chunk values are read by every node again and again; what no
// node writes is dropped and logged, what a node writes is shown.
TEST(ServerRedisUntrusted, HostileHashesAndNodeIDsAreDroppedAtEveryReload) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node"));
    auto Ann = Join(N1.Port(), "a", "Ann");

    const std::string Node = NodeID();
    const std::string Zed = GUIDToString(NewGUID()), Eve = GUIDToString(NewGUID()), Mal = GUIDToString(NewGUID());
    const std::string Hash = "linkwell:clients:" + Node;
    TRedisRaw Raw(Redis.Port());
    Raw.Pipeline({
        {"SET", "linkwell:alive:" + Node, "1", "EX", "300"},
        {"SET", "linkwell:alive:../x", "1", "EX", "300"},
        {"SADD", "linkwell:nodes", Node, "../x"},
        {"HSET", "linkwell:clients:../x", Eve, "Eve\t" + ListLine(Eve, "eve", "Eve")},
        {"HSET", Hash, "#v", "1", Zed, "Zed\t" + ListLine(Zed, "zed", "Zed"),
         // a user name that holds a line, a list line of two lines, a field of another shape
         Eve, "Eve\r\n0 111 x\t" + ListLine(Eve, "eve", "Eve"), Mal,
         "Mallory\t" + ListLine(Mal, "m", "Mallory") + ListLine(Eve, "eve", "Eve"), "Eve-2",
         "Eve\t" + ListLine("Eve-2", "eve", "Eve")},
    });

    for (;;) {
        auto List = Ann->NextDownload(server::ClientListDataType, LongWaitMs);
        ASSERT_TRUE(List);
        EXPECT_EQ(List->Bytes.find("Eve"), std::string::npos) << List->Bytes;
        EXPECT_EQ(List->Bytes.find("Mallory"), std::string::npos) << List->Bytes;
        if (List->Bytes.find("Zed") != std::string::npos) {
            EXPECT_EQ(List->Bytes, "\xEF\xBB\xBF" + ListLine(Zed, "zed", "Zed"));
            break;
        }
    }
    // The node ID of another shape and the three entries.
    EXPECT_TRUE(LogSays(N1, "from Redis dropped", 4)) << Dump(N1);
    Ann->SendLine("1 700 who");
    EXPECT_EQ(NextText(*Ann), "1 700 who Ann, Zed");
}

// The ID a node gave itself, from its log.
std::string NodeIDOf(const TServerUnderTest& Node) {
    static const std::regex Connected(R"(connected as node ([0-9A-Fa-f-]{36}))");
    for (const std::string& Line : Node.Log()) {
        std::smatch Match;
        if (std::regex_search(Line, Match, Connected)) {
            return Match[1].str();
        }
    }
    return {};
}

// Waits until Peer's client list holds Wanted and none of Unwanted; false when no list does by
// the deadline.
bool ListComesTo(TRawPeer& Peer, const std::string& Wanted, const std::string& Unwanted) {
    auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
    while (TSteady::now() < Deadline) {
        auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
        auto List = Peer.NextDownload(server::ClientListDataType, static_cast<int>(std::max<int64_t>(Left, 1)));
        if (List && List->Bytes.find(Wanted) != std::string::npos && List->Bytes.find(Unwanted) == std::string::npos) {
            return true;
        }
    }
    return false;
}

// A version no node wrote (the largest there is), on a real node's presence message or in its
// hash, does not freeze what the other nodes show of that node: its hash read after the last
// message heard from it is what they show, so its later clients appear and the forged one goes.
TEST(ServerRedisUntrusted, AForgedPresenceVersionDoesNotFreezeANodesClients) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis)), N2(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node") && LogSays(N2, "connected as node"));
    const std::string Node2 = NodeIDOf(N2);
    ASSERT_FALSE(Node2.empty()) << Dump(N2);
    auto Ann = Join(N1.Port(), "a", "Ann");
    TRedisRaw Raw(Redis.Port());
    const std::string Highest = std::to_string(INT64_MAX);
    const std::string Eve = GUIDToString(NewGUID());
    struct TCase {
        const char* What;
        std::vector<std::string> Forgery;
    };
    const std::vector<TCase> Cases = {
        {"a join message", {"PUBLISH", PresenceChannel, Join({"J", Node2, Highest, Eve, "Eve", ListLine(Eve, "eve", "Eve")})}},
        {"the hash's version", {"HSET", "linkwell:clients:" + Node2, "#v", Highest}},
    };
    std::vector<std::unique_ptr<TRawPeer>> Later;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TRedisRaw Monitor(Redis.Port());
        ASSERT_EQ(Monitor.Call({"MONITOR"}).Type, '+');
        Raw.Call(Case.Forgery);
        // N1 reads N2's hash (again) after the forgery, before N2 has a new client.
        for (int Reads = 0; Reads < 2;) {
            TReply Seen = Monitor.Read();
            ASSERT_EQ(Seen.Type, '+') << "N1 read N2's hash " << Reads << " times";
            if (Seen.Text.find("\"HGETALL\" \"linkwell:clients:" + Node2 + "\"") != std::string::npos) {
                ++Reads;
            }
        }
        const std::string User = "Ben" + std::to_string(Later.size());
        Later.push_back(Join(N2.Port(), "b" + std::to_string(Later.size()), User));
        EXPECT_TRUE(ListComesTo(*Ann, "USERNAME=" + User + ",", "USERNAME=Eve,"))
            << "N1 never showed " << User << " without the forged Eve";
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

// A value far longer than any a node writes (Redis takes up to 512 MB) in a hash every node
// reads at each beat is dropped without being copied: a node under a limit of address space that
// holds what reading it takes survives it and serves on.
TEST(ServerRedisUntrusted, AHugeValueInAPresenceHashIsDroppedUncopied) {
    if (Sanitized) {
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a limit of address space";
    }
    constexpr std::size_t ValueMiB = 256;
    TRedisUnderTest Redis;
    // What hiredis takes to read the value (its buffer and the reply), and room besides, but not
    // a third copy.
    TNodeProcess Node(Redis, Password, (2 * ValueMiB + 128) * 1024);
    const std::string Fake = NodeID();
    const std::string Client = GUIDToString(NewGUID());
    TRedisRaw Raw(Redis.Port());
    Raw.Pipeline({
        {"SET", "linkwell:alive:" + Fake, "1", "EX", "300"},
        {"SADD", "linkwell:nodes", Fake},
        {"EVAL", "return redis.call('hset', KEYS[1], ARGV[1], string.rep('x', tonumber(ARGV[2])))", "1",
         "linkwell:clients:" + Fake, Client, std::to_string(ValueMiB * 1024 * 1024)},
    });
    TRedisRaw Monitor(Redis.Port());
    ASSERT_EQ(Monitor.Call({"MONITOR"}).Type, '+');
    // The node reads the hash at every beat: a third read shows it survived the first two.
    for (int Reads = 0; Reads < 3;) {
        TReply Seen = Monitor.Read();
        ASSERT_EQ(Seen.Type, '+') << "the node read the hash " << Reads << " times, alive: " << Node.Alive();
        if (Seen.Text.find("\"HGETALL\" \"linkwell:clients:" + Fake + "\"") != std::string::npos) {
            ++Reads;
        }
    }
    EXPECT_TRUE(Node.Alive());
    TRawPeer Ann(Node.Port());
    EXPECT_EQ(Ann.Login("a", TRawPeer::Digest(Password), "Ann", LongWaitMs), "200 OK");
}

// Chunks are checked against the announced size: a chunk of another length drops the upload even
// when the lengths add up to the size, and a chunk far longer than announced is not read whole.
TEST(ServerRedisUntrusted, ChunksOfAnotherLengthThanAnnouncedDropTheUpload) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node"));
    auto Ann = Join(N1.Port(), "a", "Ann");
    const std::string Node = NodeID();
    struct TCase {
        const char* FileName;
        int64_t Size;
        std::vector<std::size_t> Chunks; // the lengths in Redis
    };
    const std::vector<TCase> Cases = {
        {"shifted.bin", static_cast<int64_t>(ChunkBytes) + 1, {ChunkBytes - 1, 2}},
        {"long.bin", 10, {ChunkBytes}},
        {"short.bin", 10, {9}},
        {"empty.bin", 10, {0}},
    };
    TRedisRaw Raw(Redis.Port());
    std::vector<std::vector<std::string>> Commands;
    for (const TCase& Case : Cases) {
        std::string Upload = NodeID();
        for (std::size_t I = 0; I < Case.Chunks.size(); ++I) {
            Commands.push_back({"SET", "linkwell:payload:" + Upload + ":" + std::to_string(I),
                                std::string(Case.Chunks[I], 'e'), "EX", "300"});
        }
        Commands.push_back({"PUBLISH", UploadChannel,
                            Announcement(Node, Upload, std::to_string(Case.Chunks.size()), std::to_string(Case.Size),
                                         Case.FileName)});
    }
    const std::string Good = NodeID();
    Commands.push_back({"SET", "linkwell:payload:" + Good + ":0", std::string(ChunkBytes, 'g'), "EX", "300"});
    Commands.push_back({"SET", "linkwell:payload:" + Good + ":1", "G", "EX", "300"});
    Commands.push_back({"PUBLISH", UploadChannel,
                        Announcement(Node, Good, "2", std::to_string(ChunkBytes + 1), "good.bin")});
    Raw.Pipeline(Commands);

    // The only offer is the good upload's.
    std::string Offer = NextText(*Ann);
    std::smatch Match;
    ASSERT_TRUE(std::regex_match(Offer, Match, std::regex(R"((\d+) 800 7 1048577 0 "good.bin" 0)"))) << Offer;
    Ann->SendLine(Match[1].str() + " 200 801");
    auto Received = Ann->NextDownload(7, LongWaitMs);
    ASSERT_TRUE(Received);
    EXPECT_EQ(Received->Bytes, std::string(ChunkBytes, 'g') + "G");
    EXPECT_TRUE(LogSays(N1, "from Redis dropped", Cases.size())) << Dump(N1);
}

// The fields of a message as a node writes them.
std::vector<std::string> Split(const std::string& Text) {
    std::vector<std::string> Out(1);
    for (char C : Text) {
        if (C == '\t') {
            Out.emplace_back();
        } else {
            Out.back() += C;
        }
    }
    return Out;
}

// A node that subscribed after the uploading node last read the node set (one that has just
// started) is sent the announcement and counted among those that fetch: the chunks stay until
// it is done, and the last one done has them deleted.
TEST(ServerRedisUntrusted, ANodeNotYetKnownWhenAnUploadIsSharedStillFindsItsChunks) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis)), N2(NodeOptions(Redis));
    auto Ann = Join(N1.Port(), "a", "Ann");
    auto Ben = Join(N2.Port(), "b", "Ben");
    for (;;) { // Ann's node knows Ben's
        auto List = Ann->NextDownload(server::ClientListDataType, LongWaitMs);
        ASSERT_TRUE(List);
        if (List->Bytes.find("Ben") != std::string::npos) {
            break;
        }
    }
    TRedisRaw Late(Redis.Port()); // subscribed to uploads, unknown to the nodes
    TReply Subscribed = Late.Call({"SUBSCRIBE", UploadChannel});
    ASSERT_EQ(Subscribed.Type, '*');

    const std::string Payload(2 * ChunkBytes + 5, 'p');
    Ann->SendLine(protocol::FormatOffer(-5, 7, static_cast<int64_t>(Payload.size()), "late.bin", "0"));
    ASSERT_EQ(NextText(*Ann), "-5 200 801");
    Ann->SendBlocks(-5, 7, Payload, "late.bin");
    std::string Offer = NextText(*Ben);
    std::smatch Match;
    ASSERT_TRUE(std::regex_match(Offer, Match, std::regex(R"((\d+) 800 7 \d+ 0 "late.bin" 0)"))) << Offer;
    Ben->SendLine(Match[1].str() + " 200 801");
    auto Received = Ben->NextDownload(7, LongWaitMs);
    ASSERT_TRUE(Received);
    EXPECT_EQ(Received->Bytes, Payload);
    TReply Message = Late.Read();
    ASSERT_EQ(Message.Elements.size(), 3u);
    std::vector<std::string> Fields = Split(Message.Elements[2].Text);
    ASSERT_EQ(Fields.size(), 9u) << Message.Elements[2].Text;
    ASSERT_EQ(Fields[0], "U");
    const std::string Prefix = "linkwell:payload:" + Fields[2] + ":";

    // Ben's node is done once a chat line it sends after its fetch has crossed Redis.
    Ben->SendLine("0 111 done");
    ASSERT_EQ(NextText(*Ann), "0 111 Ben: done");
    TRedisRaw Raw(Redis.Port());
    // The count of nodes yet to fetch comes to one: the late one (the uploading node adds its
    // share when Redis answers its announcement).
    std::string Left;
    for (auto Until = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
         (Left = Raw.Call({"GET", Prefix + "left"}).Text) != "1" && TSteady::now() < Until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Left, "1") << "one node has yet to fetch";
    std::string Fetched;
    for (int I = 0; I < 3; ++I) {
        TReply Chunk = Raw.Call({"GET", Prefix + std::to_string(I)});
        ASSERT_EQ(Chunk.Type, '$');
        ASSERT_FALSE(Chunk.Nil) << "chunk " << I << " was deleted before every node had it";
        Fetched += Chunk.Text;
    }
    EXPECT_EQ(Fetched, Payload);
    // Done as a node is: the last one has the keys deleted.
    ASSERT_EQ(Raw.Call({"DECR", Prefix + "left"}).Integer, 0);
    Raw.Call({"PUBLISH", UploadChannel, "X\t" + Fields[2]});
    auto Deadline = TSteady::now() + std::chrono::milliseconds(LongWaitMs);
    std::string Keys;
    while (TSteady::now() < Deadline && (Keys = Redis.Ask("KEYS linkwell:payload:*")) != "*0\r\n") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Keys, "*0\r\n");
}

// A claim of a user name that Redis refuses (here: out of memory) claims nothing: the name is
// refused, as one in use would be, rather than held unchecked.
TEST(ServerRedisUntrusted, AUserNameClaimRedisRefusesIsNoClaim) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node"));
    TRedisRaw Raw(Redis.Port());
    ASSERT_EQ(Raw.Call({"CONFIG", "SET", "maxmemory", "1"}).Type, '+');
    TRawPeer Refused(N1.Port());
    EXPECT_EQ(Refused.Login("a", TRawPeer::Digest(Password), "Ann", LongWaitMs), "501 User name rejected");
    EXPECT_TRUE(LogSays(N1, "refused: it cannot be claimed")) << Dump(N1);
    ASSERT_EQ(Raw.Call({"CONFIG", "SET", "maxmemory", "0"}).Type, '+');
    auto Ann = Join(N1.Port(), "a", "Ann");
    EXPECT_EQ(Raw.Call({"EXISTS", "linkwell:name:Ann"}).Integer, 1);
}

// A node fetches the chunks of one upload at a time, so it holds at most one chunk in memory
// however many uploads arrive at once: the chunk reads of two announcements sent together do
// not interleave.
TEST(ServerRedisUntrusted, UploadsAnnouncedTogetherAreFetchedOneChunkAtATime) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis));
    ASSERT_TRUE(LogSays(N1, "connected as node"));
    auto Ann = Join(N1.Port(), "a", "Ann");
    TRedisRaw Monitor(Redis.Port());
    ASSERT_EQ(Monitor.Call({"MONITOR"}).Type, '+');

    const std::string Node = NodeID();
    const std::vector<std::string> Uploads = {NodeID(), NodeID()};
    std::vector<std::vector<std::string>> Commands;
    for (const std::string& Upload : Uploads) {
        for (int I = 0; I < 3; ++I) {
            Commands.push_back({"SET", "linkwell:payload:" + Upload + ":" + std::to_string(I),
                                std::string(I < 2 ? ChunkBytes : 1, 'c'), "EX", "300"});
        }
    }
    for (const std::string& Upload : Uploads) {
        Commands.push_back({"PUBLISH", UploadChannel,
                            Announcement(Node, Upload, "3", std::to_string(2 * ChunkBytes + 1), Upload + ".bin")});
    }
    TRedisRaw Raw(Redis.Port());
    Raw.Pipeline(Commands);

    // The node's reads of chunk keys, in the order Redis ran them.
    std::vector<std::string> Reads;
    while (Reads.size() < 6) {
        TReply Seen = Monitor.Read();
        ASSERT_EQ(Seen.Type, '+') << "the node read " << Reads.size() << " chunks";
        static const std::regex Read(R"re("(GET|GETRANGE)" "linkwell:payload:([0-9A-Fa-f-]+):\d+")re");
        std::smatch Match;
        if (std::regex_search(Seen.Text, Match, Read)) {
            Reads.push_back(Match[2].str());
        }
    }
    std::vector<std::string> Grouped = Reads;
    std::stable_sort(Grouped.begin(), Grouped.end(),
                     [&](const std::string& A, const std::string& B) { return A == Reads[0] && B != Reads[0]; });
    EXPECT_EQ(Reads, Grouped) << "the chunk reads of two uploads interleave";
    for (int I = 0; I < 2; ++I) {
        std::string Offer = NextText(*Ann);
        EXPECT_NE(Offer.find(" 800 7 2097153 0 "), std::string::npos) << Offer;
    }
}

std::string Sha256Hex(const std::string& Bytes) {
    unsigned char Value[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Value, &Length, EVP_sha256(), nullptr);
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Hex;
    for (unsigned int I = 0; I < Length; ++I) {
        Hex += Digits[Value[I] >> 4];
        Hex += Digits[Value[I] & 0x0F];
    }
    return Hex;
}

// The part of a cut upload that another node shares is taken up only when its description reads
// right and its chunks are the bytes its digest names; anything else leaves the upload to start
// again from 0. The one taken up is this node's from then on, and its keys leave Redis.
TEST(ServerRedisUntrusted, APartSharedForResumeIsTakenUpOnlyWhenItsBytesMatchItsDigest) {
    TRedisUnderTest Redis;
    TServerUnderTest N1(NodeOptions(Redis));
    TServerUnderTest N2(NodeOptions(Redis));
    TRedisRaw Raw(Redis.Port());
    const std::string Part(50, 'y');
    const std::string Prefix = "linkwell:part:616e6e:"; // the login name "ann" in hexadecimal
    struct TCase {
        const char* Key;
        std::string Description;
        std::string Chunk;
        int64_t Held; // what the node answers it holds
    };
    const std::vector<TCase> Cases = {
        {"good", "100 50 " + Sha256Hex(Part) + " 7\nf\n0", Part, 50},
        {"digest", "100 50 " + Sha256Hex(std::string(50, 'x')) + " 7\nf\n0", Part, 0},
        {"short", "100 50 " + Sha256Hex(Part) + " 7\nf\n0", Part.substr(0, 40), 0},
        {"beyond", "40 50 " + Sha256Hex(Part) + " 7\nf\n0", Part, 0},
        {"shape", "100 fifty " + Sha256Hex(Part) + " 7\nf\n0", Part, 0},
        {"lines", "100 50 " + Sha256Hex(Part) + " 7", Part, 0},
    };
    for (const TCase& Case : Cases) {
        Raw.Call({"SET", Prefix + Case.Key, Case.Description});
        Raw.Call({"SET", Prefix + Case.Key + ":0", Case.Chunk});
    }
    auto Ann = Join(N1.Port(), "ann", "Ann");
    Ann->SendLine("1 700 resume hello");
    EXPECT_EQ(NextText(*Ann), "1 700 resume hello 120");
    // The first case is asked until the node sees the other one (a node alone asks nobody).
    std::string Answer;
    for (int Attempt = 0; Attempt < 300 && Answer != "-1 700 resume upload good 50 " + Sha256Hex(Part); ++Attempt) {
        if (Attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Ann->SendLine("-1 700 resume upload good 100");
        Answer = NextText(*Ann);
    }
    EXPECT_EQ(Answer, "-1 700 resume upload good 50 " + Sha256Hex(Part)) << Dump(N1);
    for (std::size_t I = 1; I < Cases.size(); ++I) {
        SCOPED_TRACE(Cases[I].Key);
        const std::string ID = std::to_string(-1 - static_cast<int>(I));
        Ann->SendLine(ID + " 700 resume upload " + Cases[I].Key + " 100");
        EXPECT_EQ(NextText(*Ann), ID + " 700 resume upload " + Cases[I].Key + " 0 -");
    }
    // Taken: its keys are gone from Redis, and the node holds it itself now.
    EXPECT_EQ(Raw.Call({"EXISTS", Prefix + "good", Prefix + "good:0"}).Integer, 0);
    Ann->SendLine("-9 700 resume upload good 100");
    EXPECT_EQ(NextText(*Ann), "-9 700 resume upload good 50 " + Sha256Hex(Part));
    // Another login name never reaches ann's parts.
    Raw.Call({"SET", Prefix + "other", "100 50 " + Sha256Hex(Part) + " 7\nf\n0"});
    Raw.Call({"SET", Prefix + "other:0", Part});
    auto Bob = Join(N1.Port(), "bob", "Bob");
    Bob->SendLine("1 700 resume hello");
    EXPECT_EQ(NextText(*Bob), "1 700 resume hello 120");
    Bob->SendLine("-1 700 resume upload other 100");
    EXPECT_EQ(NextText(*Bob), "-1 700 resume upload other 0 -");
}

} // namespace
} // namespace linkwell::test
