#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <set>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Guid.h"
#include "server/Network.h"
#include "server/Server.h"

// A node of several that share one network through Redis. Each node keeps, in Redis:
//   linkwell:nodes              the set of node IDs
//   linkwell:alive:<node>       present while the node lives (expires NodeTTL after its last beat)
//   linkwell:clients:<node>     a hash of its clients (GUID -> "user TAB list line") and "#v",
//                               the version of that hash, raised with every change
//   linkwell:name:<user name>   the node that holds the name (expires unless renewed)
//   linkwell:payload:<id>:<n>   chunk n of a completed upload, and linkwell:payload:<id>:left,
//                               the nodes yet to fetch it (all expire after the transfer time-out)
// and announces changes on three channels: linkwell:presence ("J"oin, "L"eave, node "D"one),
// linkwell:chat (each line with the node it comes from) and linkwell:upload ("U"pload ready,
// "X": every node has fetched it). An upload's bytes never travel through a channel: the
// uploading node writes them in chunks, each node that has clients fetches them chunk by chunk
// into a store of its own (spooled to disk like a local upload) and offers them to its clients,
// and the last node to fetch deletes the keys. The uploading node keeps its own copy, counted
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
const std::string Prefix = "linkwell:";
const std::string NodesKey = Prefix + "nodes";
const std::string PresenceChannel = Prefix + "presence";
const std::string ChatChannel = Prefix + "chat";
const std::string UploadChannel = Prefix + "upload";
constexpr std::size_t ChunkBytes = 1024 * 1024;
// Deletes a name only while this node holds it, so a name that expired and was taken by
// another node's client is left alone.
const std::string ReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0";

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

// Cuts Text at the first Count-1 tabs; the last field keeps the rest.
std::vector<std::string> Fields(const std::string& Text, std::size_t Count) {
    std::vector<std::string> Out;
    std::size_t Start = 0;
    while (Out.size() + 1 < Count) {
        std::size_t Tab = Text.find('\t', Start);
        if (Tab == std::string::npos) {
            break;
        }
        Out.push_back(Text.substr(Start, Tab - Start));
        Start = Tab + 1;
    }
    Out.push_back(Text.substr(Start));
    return Out;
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
        std::string ID = GUIDToString(NewGUID());
        FNode = ID.substr(1, ID.size() - 2);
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
            std::string Entry = Client.UserName + "\t" + Client.ListLine;
            Command({"HSET", ClientsKey(FNode), ID, Entry, "#v", std::to_string(FVersion)});
            Command({"PUBLISH", PresenceChannel, "J\t" + FNode + "\t" + std::to_string(FVersion) + "\t" + ID + "\t" + Entry});
        }
    }

    void Left(const std::string& ID) override {
        FLocal.erase(ID);
        ++FVersion;
        if (FUp) {
            Command({"HDEL", ClientsKey(FNode), ID});
            Command({"HSET", ClientsKey(FNode), "#v", std::to_string(FVersion)});
            Command({"PUBLISH", PresenceChannel, "L\t" + FNode + "\t" + std::to_string(FVersion) + "\t" + ID});
        }
    }

    void Chat(const std::string& Line) override {
        if (FUp) {
            Command({"PUBLISH", ChatChannel, FNode + "\t" + Line});
        }
    }

    const std::map<std::string, TRemoteClient>& Remote() const override { return FRemote; }

    void Upload(const TSharedUpload& Upload) override {
        if (!FUp || FNodes.empty()) {
            return; // nobody else to offer it to
        }
        auto Job = std::make_shared<TOutbound>();
        Job->Upload = Upload;
        std::string ID = GUIDToString(NewGUID());
        Job->ID = ID.substr(1, ID.size() - 2);
        Job->Chunks = static_cast<std::size_t>((Upload.Payload->Size() + static_cast<int64_t>(ChunkBytes) - 1) /
                                               static_cast<int64_t>(ChunkBytes));
        Job->Nodes = FNodes.size();
        StoreChunk(Job, 0);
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
        Command({"PUBLISH", PresenceChannel, "D\t" + FNode});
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
        std::size_t Nodes = 0;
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
    };

    static std::string ChunkKey(const std::string& ID, std::size_t Index) {
        return Prefix + "payload:" + ID + ":" + std::to_string(Index);
    }
    static std::string LeftKey(const std::string& ID) { return Prefix + "payload:" + ID + ":left"; }

    // Writes the upload's chunks one after the other (each waits for the previous to be stored,
    // so at most one chunk is in this node's memory), then announces it.
    void StoreChunk(const std::shared_ptr<TOutbound>& Job, std::size_t Index) {
        const TSharedUpload& Upload = Job->Upload;
        if (Index == Job->Chunks) {
            Command({"SET", LeftKey(Job->ID), std::to_string(Job->Nodes), "EX", FPayloadTTL});
            Command({"PUBLISH", UploadChannel,
                     "U\t" + FNode + "\t" + Job->ID + "\t" + std::to_string(Job->Chunks) + "\t" +
                         std::to_string(Upload.Payload->Size()) + "\t" + std::to_string(Upload.DataType) + "\t" +
                         Upload.Login + "\t" + Upload.FileName + "\t" + Upload.Arguments});
            FShared[Job->ID] = TSharedCopy{Upload.Payload, TClock::now() + FTransferTimeout};
            return;
        }
        int64_t Offset = static_cast<int64_t>(Index * ChunkBytes);
        std::size_t Count = static_cast<std::size_t>(
            std::min<int64_t>(static_cast<int64_t>(ChunkBytes), Upload.Payload->Size() - Offset));
        std::string Bytes;
        if (!Upload.Payload->AppendTo(Bytes, Offset, Count)) {
            FHost.NetworkLog("upload \"" + Upload.FileName + "\" not shared with the other nodes: its spool file cannot be read");
            return;
        }
        Command({"SET", ChunkKey(Job->ID, Index), Bytes, "EX", FPayloadTTL}, [this, Job, Index](redisReply* Reply) {
            if (FClosing || FFreeing) {
                return;
            }
            if (Reply == nullptr || Reply->type == REDIS_REPLY_ERROR) {
                FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" not shared with the other nodes: " +
                                 (Reply == nullptr ? std::string("Redis went away") : ReplyText(Reply)));
                return;
            }
            StoreChunk(Job, Index + 1);
        });
    }

    void UploadMessage(const std::string& Payload) {
        auto Parts = Fields(Payload, 9);
        if (Parts.size() == 2 && Parts[0] == "X") {
            FShared.erase(Parts[1]); // every node has it: this node's copy is its own clients' only
            return;
        }
        if (Parts.size() != 9 || Parts[0] != "U" || Parts[1] == FNode) {
            return;
        }
        auto Job = std::make_shared<TInbound>();
        Job->ID = Parts[2];
        Job->Chunks = static_cast<std::size_t>(std::max<int64_t>(ToInt(Parts[3]), 0));
        Job->Size = ToInt(Parts[4]);
        Job->Upload.DataType = static_cast<int32_t>(ToInt(Parts[5]));
        Job->Upload.Login = Parts[6];
        Job->Upload.FileName = Parts[7];
        Job->Upload.Arguments = Parts[8];
        std::string Problem;
        if (Job->Size >= 0) {
            Job->Store = FHost.NewRemotePayload(Job->Upload.Login, Job->Size, Problem);
        }
        if (!Job->Store) {
            if (!Problem.empty()) {
                FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from another node not taken: " + Problem);
            }
            Fetched(Job->ID, Job->Chunks);
            return;
        }
        FetchChunk(Job, 0);
    }

    // Reads the chunks one after the other into the node's own store, then offers the upload.
    void FetchChunk(const std::shared_ptr<TInbound>& Job, std::size_t Index) {
        if (Index == Job->Chunks) {
            if (Job->Store->Size() != Job->Size) {
                FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from another node dropped: " +
                                 std::to_string(Job->Store->Size()) + " of " + std::to_string(Job->Size) + " bytes");
            } else {
                Job->Upload.Payload = std::shared_ptr<const TPayloadStore>(std::move(Job->Store));
                FHost.RemoteUpload(Job->Upload);
            }
            Fetched(Job->ID, Job->Chunks);
            return;
        }
        Command({"GET", ChunkKey(Job->ID, Index)}, [this, Job, Index](redisReply* Reply) {
            if (FClosing || FFreeing || Reply == nullptr) {
                return;
            }
            if (Reply->type != REDIS_REPLY_STRING) {
                FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from another node dropped: chunk " +
                                 std::to_string(Index) + " is gone from Redis");
                return;
            }
            try {
                Job->Store->Write(Reply->str, Reply->len);
            } catch (const std::exception& Error) {
                FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from another node dropped: " + Error.what());
                Fetched(Job->ID, Job->Chunks);
                return;
            }
            FetchChunk(Job, Index + 1);
        });
    }

    // This node is done with an upload in Redis; the last node to be done deletes it.
    void Fetched(const std::string& ID, std::size_t Chunks) {
        Command({"DECR", LeftKey(ID)}, [this, ID, Chunks](redisReply* Reply) {
            if (FClosing || FFreeing || Reply == nullptr || Reply->type != REDIS_REPLY_INTEGER || Reply->integer > 0) {
                return;
            }
            std::vector<std::string> Delete{"DEL", LeftKey(ID)};
            for (std::size_t I = 0; I < Chunks; ++I) {
                Delete.push_back(ChunkKey(ID, I));
            }
            Command(Delete);
            Command({"PUBLISH", UploadChannel, "X\t" + ID});
        });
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
        std::string Payload = ReplyText(Reply->element[2]);
        if (Channel == ChatChannel) {
            auto Parts = Fields(Payload, 2);
            if (Parts.size() == 2 && Parts[0] != Self->FNode) {
                Self->FHost.RemoteChat(Parts[1]);
            }
        } else if (Channel == PresenceChannel) {
            Self->Presence(Payload);
        } else if (Channel == UploadChannel) {
            Self->UploadMessage(Payload);
        }
    }

    void Presence(const std::string& Payload) {
        auto Parts = Fields(Payload, 6);
        if (Parts.size() < 2 || Parts[1] == FNode) {
            return;
        }
        const std::string& Node = Parts[1];
        if (Parts[0] == "D") {
            FNodes.erase(Node);
            Rebuild();
            return;
        }
        if (Parts.size() < 4) {
            return;
        }
        int64_t Version = ToInt(Parts[2]);
        TNodeView& View = FNodes[Node];
        View.Heard = TClock::now();
        if (Version <= View.Version) {
            return; // already in a newer snapshot
        }
        View.Version = Version;
        if (Parts[0] == "J" && Parts.size() == 6) {
            View.Clients[Parts[3]] = TRemoteClient{Parts[4], Parts[5]};
        } else if (Parts[0] == "L") {
            View.Clients.erase(Parts[3]);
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
            Hash.push_back(Client.UserName + "\t" + Client.ListLine);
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
                std::string Node = ReplyText(Reply->element[I]);
                if (Node != FNode) {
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
                            std::string Field = ReplyText(R->element[I]);
                            std::string Value = ReplyText(R->element[I + 1]);
                            if (Field == "#v") {
                                View.Version = ToInt(Value);
                                continue;
                            }
                            auto Parts = Fields(Value, 2);
                            if (Parts.size() == 2) {
                                View.Clients[Field] = TRemoteClient{Parts[0], Parts[1]};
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
            if (View.Version >= Known.Version) {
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
