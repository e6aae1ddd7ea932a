#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Guid.h"
#include "server/Network.h"
#include "server/NodeMessages.h"
#include "server/Server.h"
#include "server/ServerConnection.h"

// A node of several that share one network through Redis. Each node keeps, in Redis:
//   linkwell:nodes              the set of node IDs
//   linkwell:alive:<node>       present while the node lives (expires NodeTTL after its last beat)
//   linkwell:clients:<node>     a hash of its clients (GUID -> "user TAB list line") and "#v",
//                               the version of that hash, raised with every change
//   linkwell:name:<user name>   the node that holds the name (expires unless renewed)
//   linkwell:payload:<id>:<n>   chunk n of a completed upload, and linkwell:payload:<id>:left,
//                               the nodes yet to fetch it (all expire after the transfer time-out)
// Everything read back may have been written by any process that reaches Redis, so it is parsed
// and checked (NodeMessages.h) before it counts: what fails is dropped and logged.
// and announces changes on three channels: linkwell:presence ("J"oin, "L"eave, node "D"one),
// linkwell:chat (each line with the node it comes from) and linkwell:upload ("U"pload ready,
// "X": every node has fetched it). An upload's bytes never travel through a channel: the
// uploading node writes them in chunks, each node that has clients fetches them chunk by chunk
// into a store of its own (spooled to disk like a local upload) and offers them to its clients.
// The nodes that fetch are those that heard the announcement, as Redis counts them when it is
// published (a node that has just started is among them though the uploading node has not read
// it yet); the last one done has the uploading node delete the keys. A node moves one chunk at a
// time, whatever number of uploads it shares or fetches. The uploading node keeps its own copy, counted
// in its held bytes, until then or until the time-out, so the bytes Redis holds never exceed
// what the nodes' caps on held bytes allow. Every node also reads all hashes
// again every beat, which repairs whatever a message could not (a node that died, a message
// raced by a snapshot, Redis restarted). All Redis traffic runs on the server's poll loop
// through hiredis's asynchronous interface; nothing here blocks the loop.

namespace linkwell::server {

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto BeatPeriod = 2s;
constexpr int NodeTTLSeconds = 10;
constexpr auto FirstRetry = 250ms;
constexpr auto LongestRetry = 5s;
// A connection to Redis that has not answered within this time is given up and tried again.
constexpr auto ConnectDeadline = 5s;
// A Redis that holds the connection but has answered no beat for this long (stopped, or behind a
// link that lost its packets without a reset) is given up like one that closed: by then the other
// nodes take this node as gone, and what waits on its answers (name claims, the transfers in
// turn) must not wait for ever.
constexpr auto AnswerDeadline = std::chrono::seconds(NodeTTLSeconds);
const std::string Prefix = "linkwell:";
const std::string NodesKey = Prefix + "nodes";
const std::string PresenceChannel = Prefix + "presence";
const std::string ChatChannel = Prefix + "chat";
const std::string UploadChannel = Prefix + "upload";
constexpr std::size_t ChunkBytes = NodeChunkBytes;
// Deletes a name only while this node holds it, so a name that expired and was taken by
// another node's client is left alone.
const std::string ReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0";
// Adds ARGV[1] to the count of nodes yet to fetch an upload and keeps it expiring with the chunks.
// The uploading node adds the number of nodes the announcement reached and every node that is done
// adds -1; whichever order they come in, the count reaches 0 exactly once, when all are done.
const std::string CountScript =
    "local n = redis.call('incrby', KEYS[1], ARGV[1]) redis.call('expire', KEYS[1], ARGV[2]) return n";
// Distinct problems of values read again at every beat are logged once; past this many the
// memory of them starts over.
constexpr std::size_t MostReported = 4096;
// Uploads of other nodes that may wait for their turn to be fetched; more are not taken. (Each
// waiting one holds its store, counted in the caps on held bytes with its file name and
// arguments.)
constexpr std::size_t MostWaitingTransfers = 1024;
// Uploads of other nodes whose IDs are remembered (for the transfer time-out, as long as their
// chunks live) so that an announcement repeated with one of them is dropped; past this many the
// oldest are forgotten.
constexpr std::size_t MostAnnouncedRemembered = 4096;

using TReplyFn = std::function<void(redisReply*)>;

void OnReply(redisAsyncContext*, void* Reply, void* Data) {
    std::unique_ptr<TReplyFn> Fn(static_cast<TReplyFn*>(Data));
    (*Fn)(static_cast<redisReply*>(Reply));
}

std::string ReplyText(const redisReply* Reply) {
    return Reply != nullptr && (Reply->type == REDIS_REPLY_STRING || Reply->type == REDIS_REPLY_STATUS ||
                                Reply->type == REDIS_REPLY_ERROR)
               ? std::string(Reply->str, Reply->len)
               : std::string();
}

// The longest value a node writes (a message holds at most one protocol line and a few short
// fields). A longer one read from Redis is dropped before it is copied: Redis holds values of up
// to 512 MB, and hiredis has already taken twice that to read it.
constexpr std::size_t MostValueBytes = 2 * MaxLineLength;

// The text of a string reply of at most Most bytes; nullopt for a longer one or none.
std::optional<std::string> BoundedText(const redisReply* Reply, std::size_t Most = MostValueBytes) {
    if (Reply != nullptr && Reply->len > Most) {
        return std::nullopt;
    }
    return ReplyText(Reply);
}

int64_t ToInt(const std::string& Text) {
    try {
        return std::stoll(Text);
    } catch (const std::exception&) {
        return -1;
    }
}

class TRedisNetwork final : public TNetwork {
public:
    TRedisNetwork(TNetworkHost& Host, std::string Address, uint16_t Port, std::string Password,
                  std::chrono::milliseconds TransferTimeout)
        : FHost(Host), FAddress(std::move(Address)), FPort(Port), FPassword(std::move(Password)),
          FPayloadTTL(std::to_string(std::max<int64_t>(1, (TransferTimeout.count() + 999) / 1000))),
          FTransferTimeout(TransferTimeout) {
        FNode = NewNodeID();
        FNextAttempt = TClock::now();
    }
    ~TRedisNetwork() override {
        FClosing = true;
        FreeLinks();
    }

    void AddPollFds(std::vector<pollfd>& Fds) override {
        FPolled.clear();
        for (TLink* Link : {&FCommands, &FEvents}) {
            if (Link->Context == nullptr) {
                continue;
            }
            short Events = static_cast<short>((Link->WantRead ? POLLIN : 0) | (Link->WantWrite ? POLLOUT : 0));
            Fds.push_back({Link->Context->c.fd, Events, 0});
            FPolled.push_back(Link);
        }
    }

    void Handle(const pollfd* Fds, std::size_t Count) override {
        for (std::size_t I = 0; I < Count && I < FPolled.size(); ++I) {
            TLink* Link = FPolled[I];
            if (Link->Context != nullptr && (Fds[I].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                redisAsyncHandleRead(Link->Context);
            }
            if (Link->Context != nullptr && (Fds[I].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                redisAsyncHandleWrite(Link->Context);
            }
        }
        FPolled.clear();
        if (FLost) {
            LinkLost();
        }
    }

    TClock::time_point Due() const override {
        if (FUp) {
            return FNextBeat;
        }
        return FCommands.Context == nullptr ? FNextAttempt : FConnectStarted + ConnectDeadline;
    }

    void Tick(TClock::time_point Now) override {
        if (FLost) {
            LinkLost();
        }
        if (FUp && !FBeatsAsked.empty() && Now - FBeatsAsked.front() >= AnswerDeadline) {
            FReason = "no answer within " + std::to_string(std::chrono::seconds(AnswerDeadline).count()) + " s";
            LinkLost();
        }
        if (!FUp && FCommands.Context != nullptr && Now >= FConnectStarted + ConnectDeadline) {
            FReason = "no answer within " + std::to_string(std::chrono::seconds(ConnectDeadline).count()) + " s";
            LinkLost();
        }
        if (!FUp && FCommands.Context == nullptr && FEvents.Context == nullptr && Now >= FNextAttempt) {
            FConnectStarted = Now;
            Connect();
        }
        if (FUp && Now >= FNextBeat) {
            Beat();
            Reload();
            FNextBeat = Now + BeatPeriod;
        }
        for (auto It = FShared.begin(); It != FShared.end();) {
            It = Now >= It->second.Until ? FShared.erase(It) : std::next(It);
        }
        while (!FAnnouncedOrder.empty() && Now - FAnnouncedOrder.front().first > FTransferTimeout) {
            FAnnounced.erase(FAnnouncedOrder.front().second);
            FAnnouncedOrder.pop_front();
        }
    }

    void ClaimUserName(uint64_t Serial, const std::string& Key) override {
        if (!FUp) {
            // Only this node's clients can be checked while Redis is away.
            FNames.insert(Key);
            FHost.UserNameClaimed(Serial, {});
            return;
        }
        Command({"SET", NameKey(Key), FNode, "NX", "EX", std::to_string(NodeTTLSeconds)},
                [this, Serial, Key](redisReply* Reply) {
                    if (FClosing) {
                        return;
                    }
                    if (Reply != nullptr && Reply->type == REDIS_REPLY_NIL) {
                        FHost.UserNameClaimed(Serial, "is in use by a client of another node");
                        return;
                    }
                    if (Reply != nullptr && Reply->type == REDIS_REPLY_ERROR) {
                        // Redis is there but did not set it: another node's client may hold it.
                        FHost.UserNameClaimed(Serial, "cannot be claimed with the other nodes: Redis answered \"" +
                                                          ReplyText(Reply).substr(0, 200) + "\"");
                        return;
                    }
                    // Set, or Redis went away meanwhile: the name is checked on this node only.
                    FNames.insert(Key);
                    FHost.UserNameClaimed(Serial, {});
                });
    }

    void ReleaseUserName(const std::string& Key) override {
        FNames.erase(Key);
        if (FUp) {
            Command({"EVAL", ReleaseScript, "1", NameKey(Key), FNode});
        }
    }

    void Joined(const std::string& ID, const TRemoteClient& Client) override {
        FLocal[ID] = Client;
        ++FVersion;
        if (FUp) {
            Command({"HSET", ClientsKey(FNode), ID, FormatClientEntry(Client), "#v", std::to_string(FVersion)});
            Command({"PUBLISH", PresenceChannel, FormatJoin(FNode, FVersion, ID, Client)});
        }
    }

    void Left(const std::string& ID) override {
        FLocal.erase(ID);
        ++FVersion;
        if (FUp) {
            Command({"HDEL", ClientsKey(FNode), ID});
            Command({"HSET", ClientsKey(FNode), "#v", std::to_string(FVersion)});
            Command({"PUBLISH", PresenceChannel, FormatLeave(FNode, FVersion, ID)});
        }
    }

    void Chat(const std::string& Line) override {
        if (FUp) {
            Command({"PUBLISH", ChatChannel, FormatChatMessage(FNode, Line)});
        }
    }

    const std::map<std::string, TRemoteClient>& Remote() const override { return FRemote; }

    void Upload(const TSharedUpload& Upload) override {
        if (!FUp || FNodes.empty()) {
            return; // nobody else to offer it to
        }
        auto Job = std::make_shared<TOutbound>();
        Job->Upload = Upload;
        Job->ID = NewNodeID();
        Job->Chunks = ChunkCount(Upload.Payload->Size());
        Queue(TTransfer{Job, nullptr});
    }

    void Shutdown() override {
        FClosing = true;
        if (!FUp) {
            FreeLinks();
            return;
        }
        for (const std::string& Key : FNames) {
            Command({"EVAL", ReleaseScript, "1", NameKey(Key), FNode});
        }
        Command({"DEL", AliveKey(FNode), ClientsKey(FNode)});
        Command({"SREM", NodesKey, FNode});
        Command({"PUBLISH", PresenceChannel, FormatNodeDone(FNode)});
        // Waits, briefly, for Redis to confirm the last of them.
        bool Done = false;
        Command({"PING"}, [&Done](redisReply*) { Done = true; });
        auto Deadline = TClock::now() + 1s;
        while (!Done && FCommands.Context != nullptr && TClock::now() < Deadline) {
            pollfd Fd{FCommands.Context->c.fd,
                      static_cast<short>(POLLIN | (FCommands.WantWrite ? POLLOUT : 0)), 0};
            if (::poll(&Fd, 1, 100) > 0) {
                if ((Fd.revents & POLLOUT) != 0) {
                    redisAsyncHandleWrite(FCommands.Context);
                }
                if (FCommands.Context != nullptr && (Fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                    redisAsyncHandleRead(FCommands.Context);
                }
            }
        }
        FreeLinks();
    }

private:
    // One connection to Redis and the readiness hiredis asks for.
    struct TLink {
        TRedisNetwork* Owner = nullptr;
        redisAsyncContext* Context = nullptr;
        bool WantRead = false;
        bool WantWrite = false;
        bool Ready = false;
    };

    // An upload of this node's client on its way into Redis.
    struct TOutbound {
        TSharedUpload Upload;
        std::string ID;
        std::size_t Chunks = 0;
    };
    // An upload of another node's client on its way out of Redis into a store of this node.
    struct TInbound {
        TSharedUpload Upload;
        std::unique_ptr<TPayloadStore> Store;
        std::string ID;
        std::size_t Chunks = 0;
        int64_t Size = 0;
    };
    // A payload this node keeps (and counts) while other nodes may still fetch it from Redis.
    struct TSharedCopy {
        std::shared_ptr<const TPayloadStore> Payload;
        TClock::time_point Until;
        std::size_t Chunks = 0;
    };
    // One upload to move between this node and Redis: one of the two is set.
    struct TTransfer {
        std::shared_ptr<TOutbound> Out;
        std::shared_ptr<TInbound> In;
    };

    static std::string ChunkKey(const std::string& ID, std::size_t Index) {
        return Prefix + "payload:" + ID + ":" + std::to_string(Index);
    }
    static std::string LeftKey(const std::string& ID) { return Prefix + "payload:" + ID + ":left"; }

    // Uploads move between this node and Redis one after the other, each a chunk at a time, so
    // that this node holds at most one chunk for the network in memory.
    void Queue(TTransfer Transfer) {
        FTransfers.push_back(std::move(Transfer));
        if (!FTransferBusy) {
            NextTransfer();
        }
    }
    // Starts the next upload once one is done. An upload that is done at once (no chunks) asks
    // for the next from within; the loop takes that turn instead of a deeper call.
    void NextTransfer() {
        if (FStartingTransfer) {
            FStartAgain = true;
            return;
        }
        FStartingTransfer = true;
        do {
            FStartAgain = false;
            FTransferBusy = !FTransfers.empty();
            if (!FTransferBusy) {
                break;
            }
            TTransfer Transfer = std::move(FTransfers.front());
            FTransfers.pop_front();
            if (Transfer.Out) {
                StoreChunk(Transfer.Out, 0);
            } else {
                FetchChunk(Transfer.In, 0);
            }
        } while (FStartAgain);
        FStartingTransfer = false;
    }

    // Writes the upload's chunks one after the other (each waits for the previous to be stored),
    // then announces it and counts the nodes the announcement reached as those yet to fetch it.
    void StoreChunk(const std::shared_ptr<TOutbound>& Job, std::size_t Index) {
        const TSharedUpload& Upload = Job->Upload;
        if (Index == Job->Chunks) {
            TUploadMessage Ready;
            Ready.Kind = 'U';
            Ready.Node = FNode;
            Ready.Upload = Job->ID;
            Ready.Chunks = Job->Chunks;
            Ready.Size = Upload.Payload->Size();
            Ready.DataType = Upload.DataType;
            Ready.Login = Upload.Login;
            Ready.FileName = Upload.FileName;
            Ready.Arguments = Upload.Arguments;
            FShared[Job->ID] = TSharedCopy{Upload.Payload, TClock::now() + FTransferTimeout, Job->Chunks};
            std::string ID = Job->ID;
            Command({"PUBLISH", UploadChannel, FormatUploadReady(Ready)}, [this, ID](redisReply* Reply) {
                if (FClosing || FFreeing || Reply == nullptr || Reply->type != REDIS_REPLY_INTEGER) {
                    return; // the keys expire
                }
                // This node's own subscription is among those Redis counted.
                CountDone(ID, std::max<long long>(Reply->integer - 1, 0));
            });
            NextTransfer();
            return;
        }
        int64_t Offset = static_cast<int64_t>(Index * ChunkBytes);
        std::size_t Count = static_cast<std::size_t>(
            std::min<int64_t>(static_cast<int64_t>(ChunkBytes), Upload.Payload->Size() - Offset));
        std::string Bytes;
        if (!Upload.Payload->AppendTo(Bytes, Offset, Count)) {
            FHost.NetworkLog("upload \"" + Upload.FileName + "\" not shared with the other nodes: its spool file cannot be read");
            NextTransfer();
            return;
        }
        Command({"SET", ChunkKey(Job->ID, Index), Bytes, "EX", FPayloadTTL}, [this, Job, Index](redisReply* Reply) {
            if (FClosing || FFreeing) {
                return;
            }
            if (Reply == nullptr || Reply->type == REDIS_REPLY_ERROR) {
                FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" not shared with the other nodes: " +
                                 (Reply == nullptr ? std::string("Redis went away") : ReplyText(Reply)));
                NextTransfer();
                return;
            }
            StoreChunk(Job, Index + 1);
        });
    }

    // A message on a channel that no node writes (or not of this shape): dropped and logged.
    void Dropped(const std::string& Channel, const std::string& Problem) {
        FHost.NetworkLog("message on " + Channel + " from Redis dropped: " + Problem);
    }
    // A value read again at every beat that fails its checks: logged the first time.
    void DroppedValue(const std::string& What, const std::string& Problem) {
        if (FReported.size() >= MostReported) {
            FReported.clear();
        }
        if (FReported.insert(What + "\n" + Problem).second) {
            FHost.NetworkLog(What + " from Redis dropped: " + Problem);
        }
    }

    void UploadMessage(const std::string& Payload) {
        std::string Problem;
        auto Message = ParseUploadMessage(Payload, Problem);
        if (!Message) {
            Dropped(UploadChannel, Problem);
            return;
        }
        if (Message->Kind == 'X') {
            // Every node has it: this node's copy is its own clients' only, and the keys go.
            auto It = FShared.find(Message->Upload);
            if (It != FShared.end()) {
                DeleteShared(Message->Upload, It->second.Chunks);
                FShared.erase(It);
            }
            return;
        }
        if (Message->Node == FNode) {
            return;
        }
        // No node announces an upload twice: a copy would be fetched, offered and counted as
        // done again.
        if (!FAnnounced.insert(Message->Upload).second) {
            Dropped(UploadChannel, "upload " + Message->Upload + " announced again");
            return;
        }
        FAnnouncedOrder.emplace_back(TClock::now(), Message->Upload);
        if (FAnnouncedOrder.size() > MostAnnouncedRemembered) {
            FAnnounced.erase(FAnnouncedOrder.front().second);
            FAnnouncedOrder.pop_front();
        }
        auto Job = std::make_shared<TInbound>();
        Job->ID = Message->Upload;
        Job->Chunks = Message->Chunks;
        Job->Size = Message->Size;
        Job->Upload.DataType = Message->DataType;
        Job->Upload.Login = std::move(Message->Login);
        Job->Upload.FileName = std::move(Message->FileName);
        Job->Upload.Arguments = std::move(Message->Arguments);
        if (FTransfers.size() >= MostWaitingTransfers) {
            Problem = std::to_string(FTransfers.size()) + " uploads wait already";
        } else {
            auto NameBytes = static_cast<int64_t>(Job->Upload.FileName.size() + Job->Upload.Arguments.size());
            Job->Store = FHost.NewRemotePayload(Job->Upload.Login, Job->Size, NameBytes, Problem);
        }
        if (!Job->Store) {
            if (!Problem.empty()) {
                FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from another node not taken: " + Problem);
            }
            Fetched(Job->ID);
            return;
        }
        Queue(TTransfer{nullptr, Job});
    }

    // Reads the chunks one after the other into the node's own store, then offers the upload.
    // Each read asks for one byte more than the chunk must hold, so that a longer value shows
    // without being read whole.
    void FetchChunk(const std::shared_ptr<TInbound>& Job, std::size_t Index) {
        if (Index == Job->Chunks) {
            Job->Upload.Payload = std::shared_ptr<const TPayloadStore>(std::move(Job->Store));
            FHost.RemoteUpload(Job->Upload);
            Fetched(Job->ID);
            NextTransfer();
            return;
        }
        std::size_t Length = ChunkLength(Job->Size, Index);
        Command({"GETRANGE", ChunkKey(Job->ID, Index), "0", std::to_string(Length)},
                [this, Job, Index, Length](redisReply* Reply) {
                    if (FClosing || FFreeing || Reply == nullptr) {
                        return;
                    }
                    std::string Problem;
                    if (Reply->type != REDIS_REPLY_STRING || Reply->len == 0) {
                        Problem = "chunk " + std::to_string(Index) + " is gone";
                    } else if (Reply->len != Length) {
                        Problem = "chunk " + std::to_string(Index) + " does not hold the " + std::to_string(Length) +
                                  " bytes announced";
                    } else {
                        try {
                            Job->Store->Write(Reply->str, Reply->len);
                        } catch (const std::exception& Error) {
                            FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from another node dropped: " +
                                             Error.what());
                            Fetched(Job->ID);
                            NextTransfer();
                            return;
                        }
                        FetchChunk(Job, Index + 1);
                        return;
                    }
                    FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from Redis dropped: " + Problem);
                    Fetched(Job->ID);
                    NextTransfer();
                });
    }

    // Adds Nodes (the uploading node: those its announcement reached; -1: a node that is done)
    // to the count of nodes yet to fetch an upload; the one that brings it to 0 has the keys
    // deleted: by the uploading node, which alone knows how many chunks it wrote.
    void CountDone(const std::string& ID, long long Nodes) {
        Command({"EVAL", CountScript, "1", LeftKey(ID), std::to_string(Nodes), FPayloadTTL},
                [this, ID](redisReply* Reply) {
                    if (FClosing || FFreeing || Reply == nullptr || Reply->type != REDIS_REPLY_INTEGER ||
                        Reply->integer != 0) {
                        return;
                    }
                    auto It = FShared.find(ID);
                    if (It != FShared.end()) {
                        DeleteShared(ID, It->second.Chunks);
                        FShared.erase(It);
                        return;
                    }
                    Command({"PUBLISH", UploadChannel, FormatUploadDone(ID)});
                });
    }
    // This node is done with an upload in Redis.
    void Fetched(const std::string& ID) { CountDone(ID, -1); }

    void DeleteShared(const std::string& ID, std::size_t Chunks) {
        std::vector<std::string> Delete{"DEL", LeftKey(ID)};
        for (std::size_t I = 0; I < Chunks; ++I) {
            Delete.push_back(ChunkKey(ID, I));
        }
        Command(Delete);
    }

    // What this node knows of another node's clients.
    struct TNodeView {
        int64_t Version = -1;
        std::map<std::string, TRemoteClient> Clients;
        TClock::time_point Heard{}; // its last announcement
    };

    static std::string AliveKey(const std::string& Node) { return Prefix + "alive:" + Node; }
    static std::string ClientsKey(const std::string& Node) { return Prefix + "clients:" + Node; }
    static std::string NameKey(const std::string& Key) { return Prefix + "name:" + Key; }

    void Connect() {
        FCommands.Owner = this;
        FEvents.Owner = this;
        if (!Open(FCommands) || !Open(FEvents)) {
            FLost = true;
            LinkLost();
            return;
        }
        // The events link subscribes, the commands link registers this node; the node is up once
        // both have answered.
        auto Pending = std::make_shared<int>(2);
        auto Ready = [this, Pending](bool Good) {
            if (!Good) {
                FLost = true;
                return;
            }
            if (--*Pending == 0) {
                Up();
            }
        };
        if (!FPassword.empty()) {
            for (TLink* Link : {&FCommands, &FEvents}) {
                Send(*Link, {"AUTH", FPassword}, [this](redisReply* Reply) {
                    if (Reply != nullptr && Reply->type == REDIS_REPLY_ERROR) {
                        // The first cause, which the refusals that follow must not hide.
                        FReason = "authentication failed: " + ReplyText(Reply);
                        FLost = true;
                    }
                });
            }
        }
        std::vector<std::string> Subscribe{"SUBSCRIBE", PresenceChannel, ChatChannel, UploadChannel};
        std::vector<const char*> Argv;
        std::vector<std::size_t> Lengths;
        for (const std::string& Arg : Subscribe) {
            Argv.push_back(Arg.data());
            Lengths.push_back(Arg.size());
        }
        FSubscribedCount = 0;
        FOnSubscribed = [Ready]() { Ready(true); };
        redisAsyncCommandArgv(FEvents.Context, &TRedisNetwork::OnEvent, this, static_cast<int>(Argv.size()),
                              Argv.data(), Lengths.data());
        Send(FCommands, {"PING"}, [Ready](redisReply* Reply) { Ready(Reply != nullptr && Reply->type != REDIS_REPLY_ERROR); });
    }

    bool Open(TLink& Link) {
        Link.Context = redisAsyncConnect(FAddress.c_str(), FPort);
        if (Link.Context == nullptr) {
            FReason = "out of memory";
            return false;
        }
        if (Link.Context->err != 0) {
            FReason = Link.Context->errstr;
            redisAsyncFree(Link.Context);
            Link.Context = nullptr;
            return false;
        }
        Link.Context->ev.data = &Link;
        Link.Context->ev.addRead = [](void* Data) { static_cast<TLink*>(Data)->WantRead = true; };
        Link.Context->ev.delRead = [](void* Data) { static_cast<TLink*>(Data)->WantRead = false; };
        Link.Context->ev.addWrite = [](void* Data) { static_cast<TLink*>(Data)->WantWrite = true; };
        Link.Context->ev.delWrite = [](void* Data) { static_cast<TLink*>(Data)->WantWrite = false; };
        Link.Context->ev.cleanup = [](void* Data) {
            auto* L = static_cast<TLink*>(Data);
            L->Context = nullptr;
            L->WantRead = L->WantWrite = false;
            if (!L->Owner->FFreeing) {
                L->Owner->FLost = true;
            }
        };
        Link.Context->data = this;
        redisAsyncSetConnectCallback(Link.Context, [](const redisAsyncContext* Context, int Status) {
            if (Status != REDIS_OK) {
                auto* Self = static_cast<TRedisNetwork*>(Context->data);
                if (Self->FReason.empty()) {
                    Self->FReason = Context->errstr;
                }
                Self->FLost = true;
            }
        });
        redisAsyncSetDisconnectCallback(Link.Context, [](const redisAsyncContext* Context, int Status) {
            auto* Self = static_cast<TRedisNetwork*>(Context->data);
            if (!Self->FFreeing) {
                if (Self->FReason.empty()) {
                    Self->FReason = Status == REDIS_OK ? "closed" : Context->errstr;
                }
                Self->FLost = true;
            }
        });
        return true;
    }

    void Send(TLink& Link, const std::vector<std::string>& Args, TReplyFn Fn = nullptr) {
        if (Link.Context == nullptr) {
            return;
        }
        std::vector<const char*> Argv;
        std::vector<std::size_t> Lengths;
        for (const std::string& Arg : Args) {
            Argv.push_back(Arg.data());
            Lengths.push_back(Arg.size());
        }
        auto* Data = Fn ? new TReplyFn(std::move(Fn)) : nullptr;
        if (redisAsyncCommandArgv(Link.Context, Data != nullptr ? &OnReply : nullptr, Data,
                                  static_cast<int>(Argv.size()), Argv.data(), Lengths.data()) != REDIS_OK) {
            delete Data;
            FLost = true;
        }
    }
    void Command(const std::vector<std::string>& Args, TReplyFn Fn = nullptr) { Send(FCommands, Args, std::move(Fn)); }

    // Messages and subscription confirmations on the events link.
    static void OnEvent(redisAsyncContext* Context, void* Data, void*) {
        auto* Self = static_cast<TRedisNetwork*>(Context->data);
        auto* Reply = static_cast<redisReply*>(Data);
        if (Reply == nullptr || Self->FFreeing || Reply->type != REDIS_REPLY_ARRAY || Reply->elements < 3) {
            return;
        }
        std::string Kind = ReplyText(Reply->element[0]);
        if (Kind == "subscribe") {
            if (++Self->FSubscribedCount == 3 && Self->FOnSubscribed) {
                auto Done = std::move(Self->FOnSubscribed);
                Self->FOnSubscribed = nullptr;
                Done();
            }
            return;
        }
        if (Kind != "message") {
            return;
        }
        std::string Channel = ReplyText(Reply->element[1]);
        std::optional<std::string> Bounded = BoundedText(Reply->element[2]);
        if (!Bounded) {
            Self->Dropped(Channel, "message of " + std::to_string(Reply->element[2]->len) +
                                       " bytes, longer than any node writes");
            return;
        }
        std::string Payload = std::move(*Bounded);
        if (Channel == ChatChannel) {
            std::string Problem;
            auto Message = ParseChatMessage(Payload, Problem);
            if (!Message) {
                Self->Dropped(ChatChannel, Problem);
            } else if (Message->Node != Self->FNode) {
                Self->FHost.RemoteChat(Message->Line);
            }
        } else if (Channel == PresenceChannel) {
            Self->Presence(Payload);
        } else if (Channel == UploadChannel) {
            Self->UploadMessage(Payload);
        }
    }

    void Presence(const std::string& Payload) {
        std::string Problem;
        auto Message = ParsePresence(Payload, Problem);
        if (!Message) {
            Dropped(PresenceChannel, Problem);
            return;
        }
        if (Message->Node == FNode) {
            return;
        }
        if (Message->Kind == 'D') {
            FNodes.erase(Message->Node);
            Rebuild();
            return;
        }
        TNodeView& View = FNodes[Message->Node];
        View.Heard = TClock::now();
        if (Message->Version <= View.Version) {
            return; // already in a newer snapshot
        }
        View.Version = Message->Version;
        if (Message->Kind == 'J') {
            View.Clients[Message->ClientID] = std::move(Message->Client);
        } else {
            View.Clients.erase(Message->ClientID);
        }
        Rebuild();
    }

    // Both links answered: registers this node and everything it holds, then reads the others.
    void Up() {
        FUp = true;
        FRetry = FirstRetry;
        FGraceUntil = TClock::now() + std::chrono::seconds(NodeTTLSeconds);
        FHost.NetworkLog("redis at " + FAddress + ":" + std::to_string(FPort) + ": connected as node " + FNode);
        // Alive before listed (Beat), so that no node reads this one as listed but dead.
        Beat();
        std::vector<std::string> Hash{"HSET", ClientsKey(FNode), "#v", std::to_string(FVersion)};
        for (const auto& [ID, Client] : FLocal) {
            Hash.push_back(ID);
            Hash.push_back(FormatClientEntry(Client));
        }
        Command({"DEL", ClientsKey(FNode)});
        Command(Hash);
        Command({"EXPIRE", ClientsKey(FNode), std::to_string(NodeTTLSeconds)});
        for (const std::string& Key : FNames) {
            Command({"SET", NameKey(Key), FNode, "NX", "EX", std::to_string(NodeTTLSeconds)},
                    [this, Key](redisReply* Reply) {
                        if (Reply != nullptr && Reply->type == REDIS_REPLY_NIL) {
                            FHost.NetworkLog("user name \"" + Key +
                                             "\" is held on another node as well (taken while Redis was away)");
                        }
                    });
        }
        Reload();
        FNextBeat = TClock::now() + BeatPeriod;
    }

    // Renews this node's keys; listing itself again each time puts it back should a node that
    // read it as dead have taken it off.
    void Beat() {
        std::string TTL = std::to_string(NodeTTLSeconds);
        Command({"SET", AliveKey(FNode), "1", "EX", TTL});
        Command({"SADD", NodesKey, FNode});
        Command({"EXPIRE", ClientsKey(FNode), TTL});
        for (const std::string& Key : FNames) {
            Command({"EXPIRE", NameKey(Key), TTL});
        }
        // Redis answers in order: this beat's answer also settles every command sent before it.
        FBeatsAsked.push_back(TClock::now());
        Command({"PING"}, [this](redisReply* Reply) {
            if (Reply != nullptr && !FFreeing && !FBeatsAsked.empty()) {
                FBeatsAsked.pop_front();
            }
        });
    }

    // Reads every node's clients again and makes the view agree with it.
    void Reload() {
        const TClock::time_point Asked = TClock::now();
        Command({"SMEMBERS", NodesKey}, [this, Asked](redisReply* Reply) {
            if (Reply == nullptr || Reply->type != REDIS_REPLY_ARRAY || FFreeing) {
                return;
            }
            struct TSnapshot {
                std::map<std::string, bool> Alive;
                std::map<std::string, TNodeView> Views;
                std::size_t Left = 0;
            };
            auto Snapshot = std::make_shared<TSnapshot>();
            std::vector<std::string> Nodes;
            for (std::size_t I = 0; I < Reply->elements; ++I) {
                std::string Node = BoundedText(Reply->element[I]).value_or(std::string());
                if (!IsNodeID(Node)) {
                    DroppedValue("node ID \"" + ForLog(Node, 40) + "\"", "not of a node ID's shape");
                } else if (Node != FNode) {
                    Nodes.push_back(Node);
                }
            }
            Snapshot->Left = Nodes.size();
            if (Nodes.empty()) {
                ApplySnapshot({}, {}, Asked);
                return;
            }
            for (const std::string& Node : Nodes) {
                Command({"EXISTS", AliveKey(Node)}, [Snapshot, Node](redisReply* R) {
                    Snapshot->Alive[Node] = R != nullptr && R->type == REDIS_REPLY_INTEGER && R->integer == 1;
                });
                Command({"HGETALL", ClientsKey(Node)}, [this, Snapshot, Node, Asked](redisReply* R) {
                    if (R == nullptr || FFreeing) {
                        return;
                    }
                    TNodeView& View = Snapshot->Views[Node];
                    if (R->type == REDIS_REPLY_ARRAY) {
                        for (std::size_t I = 0; I + 1 < R->elements; I += 2) {
                            std::optional<std::string> BoundedField = BoundedText(R->element[I]);
                            std::optional<std::string> BoundedValue = BoundedText(R->element[I + 1]);
                            if (!BoundedField || !BoundedValue) {
                                DroppedValue("entry of " +
                                                 std::to_string(R->element[I]->len + R->element[I + 1]->len) +
                                                 " bytes of node " + Node,
                                             "longer than any node writes");
                                continue;
                            }
                            std::string Field = std::move(*BoundedField);
                            std::string Value = std::move(*BoundedValue);
                            std::string Problem;
                            if (Field == "#v") {
                                auto Version = ParseVersion(Value);
                                if (Version) {
                                    View.Version = *Version;
                                } else {
                                    DroppedValue("version of node " + Node, "not a count");
                                }
                            } else if (auto Client = ParseClientEntry(Field, Value, Problem)) {
                                View.Clients[Field] = std::move(*Client);
                            } else {
                                DroppedValue("entry \"" + ForLog(Field, 40) + "\" of node " + Node, Problem);
                            }
                        }
                    }
                    if (--Snapshot->Left == 0) {
                        ApplySnapshot(Snapshot->Alive, Snapshot->Views, Asked);
                    }
                });
            }
        });
    }

    // Asked: when the snapshot was asked for. A node announced since is newer than the snapshot
    // (one that has just started, say) and is not taken as gone for being missing from it.
    void ApplySnapshot(const std::map<std::string, bool>& Alive, const std::map<std::string, TNodeView>& Views,
                       TClock::time_point Asked) {
        bool Grace = TClock::now() < FGraceUntil;
        for (auto It = FNodes.begin(); It != FNodes.end();) {
            auto Seen = Alive.find(It->first);
            bool Newer = It->second.Heard >= Asked;
            bool Gone = !Grace && !Newer && (Seen == Alive.end() || !Seen->second);
            if (Gone) {
                FHost.NetworkLog("node " + It->first + " is gone; its " + std::to_string(It->second.Clients.size()) +
                                 " client(s) leave");
                if (Seen != Alive.end()) {
                    Command({"SREM", NodesKey, It->first});
                }
                It = FNodes.erase(It);
            } else {
                ++It;
            }
        }
        for (const auto& [Node, View] : Views) {
            auto Seen = Alive.find(Node);
            if (Seen == Alive.end() || (!Seen->second && !Grace)) {
                if (Seen != Alive.end() && !Grace) {
                    Command({"SREM", NodesKey, Node});
                }
                continue;
            }
            if (!Seen->second) {
                continue; // during the grace after a reconnect, a node not yet back keeps its view
            }
            TNodeView& Known = FNodes[Node];
            // A node writes its hash before it announces a change, so a hash read after the
            // last announcement heard from it holds that change: it is taken even when the
            // version it shows is lower, which only a version no node wrote (a forged message
            // or hash) can make, and which would otherwise hide the node's changes for ever. A
            // hash without a version is one being written again (after a reconnect): not taken.
            bool Settled = View.Version >= 0 && Known.Heard < Asked;
            if (View.Version >= Known.Version || Settled) {
                TClock::time_point Heard = Known.Heard;
                Known = View;
                Known.Heard = Heard;
            }
        }
        Rebuild();
    }

    void Rebuild() {
        std::map<std::string, TRemoteClient> Remote;
        for (const auto& [Node, View] : FNodes) {
            Remote.insert(View.Clients.begin(), View.Clients.end());
        }
        if (Remote != FRemote) {
            FRemote = std::move(Remote);
            FHost.RemoteClientsChanged();
        }
    }

    void LinkLost() {
        FLost = false;
        bool WasUp = FUp;
        FUp = false;
        FreeLinks();
        if (WasUp || !FSaidAway) {
            FHost.NetworkLog("redis at " + FAddress + ":" + std::to_string(FPort) + ": " +
                             (FReason.empty() ? std::string("unreachable") : FReason) +
                             "; serving this node's clients alone until it is back");
            FSaidAway = true;
        }
        FReason.clear();
        FNextAttempt = TClock::now() + FRetry;
        FRetry = std::min<TClock::duration>(FRetry * 2, LongestRetry);
    }

    void FreeLinks() {
        FFreeing = true;
        for (TLink* Link : {&FCommands, &FEvents}) {
            if (Link->Context != nullptr) {
                redisAsyncContext* Context = Link->Context;
                redisAsyncFree(Context); // runs the cleanup hook, which clears Link->Context
                Link->Context = nullptr;
            }
            Link->WantRead = Link->WantWrite = false;
        }
        FPolled.clear();
        FOnSubscribed = nullptr;
        FTransfers.clear(); // their replies are cut short; the keys expire
        FTransferBusy = false;
        FBeatsAsked.clear();
        FFreeing = false;
        FLost = false; // replies cut short by the freeing are not a new loss
    }

    TNetworkHost& FHost;
    std::string FAddress;
    uint16_t FPort;
    std::string FPassword;
    std::string FNode;
    TLink FCommands;
    TLink FEvents;
    std::vector<TLink*> FPolled;
    bool FUp = false;
    bool FLost = false;
    bool FFreeing = false;
    bool FClosing = false; // the server is stopping: answers no longer reach it
    bool FSaidAway = false;
    std::string FReason;
    TClock::duration FRetry = FirstRetry;
    TClock::time_point FNextAttempt{};
    TClock::time_point FConnectStarted{};
    TClock::time_point FNextBeat{};
    TClock::time_point FGraceUntil{};
    int FSubscribedCount = 0;
    std::function<void()> FOnSubscribed;
    int64_t FVersion = 0;
    std::map<std::string, TRemoteClient> FLocal;
    std::set<std::string> FNames;
    std::map<std::string, TNodeView> FNodes;
    std::map<std::string, TRemoteClient> FRemote;
    std::string FPayloadTTL; // seconds, as Redis takes them
    std::chrono::milliseconds FTransferTimeout;
    std::map<std::string, TSharedCopy> FShared; // by upload ID
    std::deque<TTransfer> FTransfers;           // waiting their turn
    bool FTransferBusy = false;                 // one is moving
    bool FStartingTransfer = false;
    bool FStartAgain = false;
    std::deque<TClock::time_point> FBeatsAsked; // beats whose PING Redis has not answered yet
    std::set<std::string> FAnnounced;           // uploads of other nodes announced lately
    std::deque<std::pair<TClock::time_point, std::string>> FAnnouncedOrder; // the same, oldest first
    std::set<std::string> FReported;            // values dropped at a reload and logged
};

} // namespace

std::unique_ptr<TNetwork> MakeRedisNetwork(TNetworkHost& Host, const TServerOptions& Options) {
    const std::string& Address = Options.RedisAddress;
    std::size_t Colon = Address.rfind(':');
    std::string HostName = Colon == std::string::npos ? std::string() : Address.substr(0, Colon);
    if (HostName.size() >= 2 && HostName.front() == '[' && HostName.back() == ']') {
        HostName = HostName.substr(1, HostName.size() - 2);
    }
    int64_t Port = Colon == std::string::npos ? -1 : ToInt(Address.substr(Colon + 1));
    in6_addr Probe6{};
    in_addr Probe4{};
    if (HostName.empty() || Port <= 0 || Port > 65535 ||
        (inet_pton(AF_INET, HostName.c_str(), &Probe4) != 1 && inet_pton(AF_INET6, HostName.c_str(), &Probe6) != 1)) {
        throw ESocketError("Redis address \"" + Address + "\" is not HOST:PORT with a numeric host");
    }
    return std::make_unique<TRedisNetwork>(Host, HostName, static_cast<uint16_t>(Port), Options.RedisPassword,
                                           Options.TransferTimeout);
}

} // namespace linkwell::server
