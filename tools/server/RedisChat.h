#pragma once

// Chat between the nodes: each line a client of this node says goes out on the chat channel
// with this node's ID, and the lines of other nodes' clients come back to be relayed here.
// Private to the server; used only on the server's thread.

#include <string>

#include "server/Network.h"
#include "server/RedisLink.h"

namespace linkwell::server {

class TRedisChat {
public:
    TRedisChat(TRedisLink& Link, TNetworkHost& Host, const std::string& Node) : FLink(Link), FHost(Host), FNode(Node) {}

    // A line of a client of this node, already relayed to this node's other clients.
    void Say(const std::string& Line);
    // A message on the chat channel: a line of another node's client goes to the host, one of
    // no node's shape is dropped and logged.
    void Heard(const std::string& Payload);

private:
    TRedisLink& FLink;
    TNetworkHost& FHost;
    const std::string& FNode;
};

} // namespace linkwell::server
