#include "server/RedisPresence.h"

#include <memory>
#include <optional>
#include <vector>

#include "server/NodeMessages.h"
#include "server/RedisKeys.h"
#include "server/ServerConnection.h"

namespace linkwell::server {

namespace {

// Distinct problems of values read again at every beat are logged once; past this many the
// memory of them starts over.
constexpr std::size_t MostReported = 4096;

} // namespace

void TRedisPresence::Joined(const std::string& ID, const TRemoteClient& Client) {
    FLocal[ID] = Client;
    ++FVersion;
    if (FLink.Up()) {
        FLink.Command(
            {"HSET", redis::ClientsKey(FNode), ID, FormatClientEntry(Client), "#v", std::to_string(FVersion)});
        FLink.Command({"PUBLISH", redis::PresenceChannel, FormatJoin(FNode, FVersion, ID, Client)});
    }
}

void TRedisPresence::Left(const std::string& ID) {
    FLocal.erase(ID);
    ++FVersion;
    if (FLink.Up()) {
        FLink.Command({"HDEL", redis::ClientsKey(FNode), ID});
        FLink.Command({"HSET", redis::ClientsKey(FNode), "#v", std::to_string(FVersion)});
        FLink.Command({"PUBLISH", redis::PresenceChannel, FormatLeave(FNode, FVersion, ID)});
    }
}

void TRedisPresence::Renew() {
    std::string TTL = std::to_string(redis::NodeTTLSeconds);
    FLink.Command({"SET", redis::AliveKey(FNode), "1", "EX", TTL});
    FLink.Command({"SADD", redis::NodesKey, FNode});
    FLink.Command({"EXPIRE", redis::ClientsKey(FNode), TTL});
}

void TRedisPresence::Register() {
    FGraceUntil = TClock::now() + std::chrono::seconds(redis::NodeTTLSeconds);
    std::vector<std::string> Hash{"HSET", redis::ClientsKey(FNode), "#v", std::to_string(FVersion)};
    for (const auto& [ID, Client] : FLocal) {
        Hash.push_back(ID);
        Hash.push_back(FormatClientEntry(Client));
    }
    FLink.Command({"DEL", redis::ClientsKey(FNode)});
    FLink.Command(Hash);
    FLink.Command({"EXPIRE", redis::ClientsKey(FNode), std::to_string(redis::NodeTTLSeconds)});
}

void TRedisPresence::Leave() {
    FLink.Command({"DEL", redis::AliveKey(FNode), redis::ClientsKey(FNode)});
    FLink.Command({"SREM", redis::NodesKey, FNode});
    FLink.Command({"PUBLISH", redis::PresenceChannel, FormatNodeDone(FNode)});
}

// A value read again at every beat that fails its checks: logged the first time.
void TRedisPresence::DroppedValue(const std::string& What, const std::string& Problem) {
    if (FReported.size() >= MostReported) {
        FReported.clear();
    }
    if (FReported.insert(What + "\n" + Problem).second) {
        FHost.NetworkLog(What + " from Redis dropped: " + Problem);
    }
}

void TRedisPresence::Heard(const std::string& Payload) {
    std::string Problem;
    auto Message = ParsePresence(Payload, Problem);
    if (!Message) {
        LogDropped(FHost, redis::PresenceChannel, Problem);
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

void TRedisPresence::Reload() {
    const TClock::time_point Asked = TClock::now();
    FLink.Command({"SMEMBERS", redis::NodesKey}, [this, Asked](redisReply* Reply) {
        if (Reply == nullptr || Reply->type != REDIS_REPLY_ARRAY || FLink.Freeing()) {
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
            FLink.Command({"EXISTS", redis::AliveKey(Node)}, [Snapshot, Node](redisReply* R) {
                Snapshot->Alive[Node] = R != nullptr && R->type == REDIS_REPLY_INTEGER && R->integer == 1;
            });
            FLink.Command({"HGETALL", redis::ClientsKey(Node)}, [this, Snapshot, Node, Asked](redisReply* R) {
                if (R == nullptr || FLink.Freeing()) {
                    return;
                }
                TNodeView& View = Snapshot->Views[Node];
                if (R->type == REDIS_REPLY_ARRAY) {
                    for (std::size_t I = 0; I + 1 < R->elements; I += 2) {
                        std::optional<std::string> BoundedField = BoundedText(R->element[I]);
                        std::optional<std::string> BoundedValue = BoundedText(R->element[I + 1]);
                        if (!BoundedField || !BoundedValue) {
                            DroppedValue("entry of " + std::to_string(R->element[I]->len + R->element[I + 1]->len) +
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
void TRedisPresence::ApplySnapshot(const std::map<std::string, bool>& Alive,
                                   const std::map<std::string, TNodeView>& Views, TClock::time_point Asked) {
    bool Grace = TClock::now() < FGraceUntil;
    for (auto It = FNodes.begin(); It != FNodes.end();) {
        auto Seen = Alive.find(It->first);
        bool Newer = It->second.Heard >= Asked;
        bool Gone = !Grace && !Newer && (Seen == Alive.end() || !Seen->second);
        if (Gone) {
            FHost.NetworkLog("node " + It->first + " is gone; its " + std::to_string(It->second.Clients.size()) +
                             " client(s) leave");
            if (Seen != Alive.end()) {
                FLink.Command({"SREM", redis::NodesKey, It->first});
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
                FLink.Command({"SREM", redis::NodesKey, Node});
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

void TRedisPresence::Rebuild() {
    std::map<std::string, TRemoteClient> Remote;
    for (const auto& [Node, View] : FNodes) {
        Remote.insert(View.Clients.begin(), View.Clients.end());
    }
    if (Remote != FRemote) {
        FRemote = std::move(Remote);
        FHost.RemoteClientsChanged();
    }
}

} // namespace linkwell::server
