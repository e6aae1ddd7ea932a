#pragma once

// What the nodes of one network keep in Redis, and how long it lives. Each node keeps:
//   linkwell:nodes              the set of node IDs
//   linkwell:alive:<node>       present while the node lives (expires NodeTTL after its last beat)
//   linkwell:clients:<node>     a hash of its clients (GUID -> "user TAB list line") and "#v",
//                               the version of that hash, raised with every change
//   linkwell:name:<user name>   the node that holds the name (expires unless renewed)
//   linkwell:payload:<id>:<n>   chunk n of a completed upload, and linkwell:payload:<id>:left,
//                               the nodes yet to fetch it (all expire after the transfer time-out)
//   linkwell:part:<login hex>:<key> and :<n>   the description and chunk n of the part of an
//                               upload a break cut, for its client to resume through any node
//                               (RedisParts.h; they expire after the resume grace period)
// and announces changes on three channels: linkwell:presence ("J"oin, "L"eave, node "D"one),
// linkwell:chat (each line with the node it comes from) and linkwell:upload ("U"pload ready,
// "X": every node has fetched it). Everything read back may have been written by any process
// that reaches Redis, so it is parsed and checked (NodeMessages.h) before it counts: what fails
// is dropped and logged. Private to the server.

#include <chrono>
#include <cstddef>
#include <string>

namespace linkwell::server::redis {

// A node's keys (its alive key, its presence hash, the names it holds) expire this long after
// its last beat.
inline constexpr int NodeTTLSeconds = 10;

inline const std::string Prefix = "linkwell:";
inline const std::string NodesKey = Prefix + "nodes";
inline const std::string PresenceChannel = Prefix + "presence";
inline const std::string ChatChannel = Prefix + "chat";
inline const std::string UploadChannel = Prefix + "upload";

inline std::string AliveKey(const std::string& Node) {
    return Prefix + "alive:" + Node;
}
inline std::string ClientsKey(const std::string& Node) {
    return Prefix + "clients:" + Node;
}
inline std::string NameKey(const std::string& Key) {
    return Prefix + "name:" + Key;
}
inline std::string ChunkKey(const std::string& ID, std::size_t Index) {
    return Prefix + "payload:" + ID + ":" + std::to_string(Index);
}
inline std::string LeftKey(const std::string& ID) {
    return Prefix + "payload:" + ID + ":left";
}

} // namespace linkwell::server::redis
