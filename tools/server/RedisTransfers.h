#pragma once

// Uploads shared between the nodes. An upload's bytes never travel through a channel: the
// uploading node writes them to Redis in chunks and announces them on the upload channel; each
// node that has clients fetches them chunk by chunk into a store of its own (spooled to disk
// like a local upload) and offers them to its clients. The nodes that fetch are those that heard
// the announcement, as Redis counts them when it is published (a node that has just started is
// among them though the uploading node has not read it yet); the last one done has the uploading
// node delete the keys. A node moves one chunk at a time, whatever number of uploads it shares or
// fetches. The uploading node keeps its own copy, counted in its held bytes, until then or until
// the time-out, so the bytes Redis holds never exceed what the nodes' caps on held bytes allow.
// Private to the server; used only on the server's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "server/Network.h"
#include "server/RedisLink.h"

namespace linkwell::server {

class TRedisTransfers {
public:
    using TClock = std::chrono::steady_clock;

    // TransferTimeout: how long the chunks live in Redis, and the uploading node its copy.
    TRedisTransfers(TRedisLink& Link, TNetworkHost& Host, const std::string& Node,
                    std::chrono::milliseconds TransferTimeout);

    // An upload of a client of this node, complete and already offered to this node's clients:
    // written to Redis for the other nodes (the caller has checked that there are some).
    void Share(const TSharedUpload& Upload);
    // A message on the upload channel.
    void Heard(const std::string& Payload);
    // Forgets the copies and announcements past the transfer time-out.
    void Tick(TClock::time_point Now);
    // The link was freed: the uploads waiting their turn are dropped (their keys expire).
    void Clear();

private:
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

    // Whether an answer still reaches this node (not stopping, and not cut short by a freeing).
    bool Wanted() const { return !FLink.Closing() && !FLink.Freeing(); }
    void Queue(TTransfer Transfer);
    void NextTransfer();
    void StoreChunk(const std::shared_ptr<TOutbound>& Job, std::size_t Index);
    void FetchChunk(const std::shared_ptr<TInbound>& Job, std::size_t Index);
    void CountDone(const std::string& ID, long long Nodes);
    // This node is done with an upload in Redis.
    void Fetched(const std::string& ID) { CountDone(ID, -1); }
    void DeleteShared(const std::string& ID, std::size_t Chunks);

    TRedisLink& FLink;
    TNetworkHost& FHost;
    const std::string& FNode;
    std::string FPayloadTTL; // seconds, as Redis takes them
    std::chrono::milliseconds FTransferTimeout;
    std::map<std::string, TSharedCopy> FShared; // by upload ID
    std::deque<TTransfer> FTransfers;           // waiting their turn
    bool FTransferBusy = false;                 // one is moving
    bool FStartingTransfer = false;
    bool FStartAgain = false;
    std::set<std::string> FAnnounced;                                       // uploads of other nodes announced lately
    std::deque<std::pair<TClock::time_point, std::string>> FAnnouncedOrder; // the same, oldest first
};

} // namespace linkwell::server
