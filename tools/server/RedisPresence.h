#pragma once

// Presence across the nodes: this node's clients, kept in its presence hash in Redis and
// announced on the presence channel as they join and leave, and the clients of every other node,
// as this node knows them. Every beat the node reads all hashes again, which repairs whatever a
// message could not (a node that died, a message raced by a snapshot, Redis restarted).
// Private to the server; used only on the server's thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "server/Network.h"
#include "server/RedisLink.h"

namespace linkwell::server {

class TRedisPresence {
public:
    using TClock = std::chrono::steady_clock;

    TRedisPresence(TRedisLink& Link, TNetworkHost& Host, const std::string& Node)
        : FLink(Link), FHost(Host), FNode(Node) {}

    // As TNetwork's Joined, Left and Remote.
    void Joined(const std::string& ID, const TRemoteClient& Client);
    void Left(const std::string& ID);
    const std::map<std::string, TRemoteClient>& Remote() const { return FRemote; }
    // Whether this node knows of any other node.
    bool Alone() const { return FNodes.empty(); }
    std::size_t OtherNodes() const { return FNodes.size(); }

    // At a beat: keeps this node alive, listed, and its hash from expiring. Alive before listed,
    // so that no node reads this one as listed but dead; listing itself again each time puts it
    // back should a node that read it as dead have taken it off.
    void Renew();
    // Once Redis is (back) up: writes this node's hash anew, and for a while takes no node as
    // gone that has not come back yet.
    void Register();
    // Reads every node's clients again and makes the view agree with it.
    void Reload();
    // A message on the presence channel.
    void Heard(const std::string& Payload);
    // At a clean stop: this node's clients leave everyone's lists.
    void Leave();

private:
    // What this node knows of another node's clients.
    struct TNodeView {
        int64_t Version = -1;
        std::map<std::string, TRemoteClient> Clients;
        TClock::time_point Heard{}; // its last announcement
    };

    void ApplySnapshot(const std::map<std::string, bool>& Alive, const std::map<std::string, TNodeView>& Views,
                       TClock::time_point Asked);
    void Rebuild();
    void DroppedValue(const std::string& What, const std::string& Problem);

    TRedisLink& FLink;
    TNetworkHost& FHost;
    const std::string& FNode;
    TClock::time_point FGraceUntil{};
    int64_t FVersion = 0;
    std::map<std::string, TRemoteClient> FLocal;
    std::map<std::string, TNodeView> FNodes;
    std::map<std::string, TRemoteClient> FRemote;
    std::set<std::string> FReported; // values dropped at a reload and logged
};

} // namespace linkwell::server
