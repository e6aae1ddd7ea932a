#pragma once

// The user names a node's clients hold, claimed in Redis so that no two nodes' clients hold the
// same one. A claim expires unless the node renews it at its beat; while Redis is away only this
// node's clients are checked, and the names taken meanwhile are claimed again once it is back.
// Private to the server; used only on the server's thread.

#include <cstdint>
#include <set>
#include <string>

#include "server/Network.h"
#include "server/RedisLink.h"

namespace linkwell::server {

class TRedisNames {
public:
    TRedisNames(TRedisLink& Link, TNetworkHost& Host, const std::string& Node)
        : FLink(Link), FHost(Host), FNode(Node) {}

    // As TNetwork's ClaimUserName and ReleaseUserName.
    void Claim(uint64_t Serial, const std::string& Key);
    void Release(const std::string& Key);
    // At a beat: keeps every name held from expiring.
    void Renew();
    // Once Redis is (back) up: claims again every name held; one another node's client took
    // meanwhile is logged (both keep it).
    void Reclaim();
    // At a clean stop: gives every name held back.
    void ReleaseAll();

private:
    TRedisLink& FLink;
    TNetworkHost& FHost;
    const std::string& FNode;
    std::set<std::string> FNames;
};

} // namespace linkwell::server
