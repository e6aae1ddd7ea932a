#pragma once

// Parts of uploads that a break cut, shared between the nodes so that a client that comes back
// through another node resumes there. The node where the connection broke writes the part to
// Redis in chunks (one at a time, each read from what it keeps when its turn comes), then its
// description, all expiring with the grace period; a node whose client asks for a part it does
// not keep reads the description, then the chunks into a store of its own (counted in its held
// bytes like a local upload), checks them against the digest the description gives, and deletes
// the keys once it has them. A part is shared again at every break, so the description always
// names chunks written before it. Private to the server; used only on the server's thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/Network.h"
#include "server/RedisLink.h"

namespace linkwell::server {

class TRedisParts {
public:
    TRedisParts(TRedisLink& Link, TNetworkHost& Host, std::chrono::milliseconds Grace);

    void Share(const std::string& Login, const std::string& Key, const TKeptPart& Part);
    void Find(const std::string& Login, const std::string& Key, TPartFound Found);
    // Deletes what was shared of a part of Held bytes (a part this node forgot).
    void Forget(const std::string& Login, const std::string& Key, int64_t Held);

private:
    struct TOut;
    struct TIn;
    bool Wanted() const { return !FLink.Closing() && !FLink.Freeing(); }
    void StoreChunk(const std::shared_ptr<TOut>& Job, std::size_t Index);
    void FetchChunk(const std::shared_ptr<TIn>& Job, std::size_t Index);
    void Done(const std::shared_ptr<TIn>& Job, bool Whole);

    TRedisLink& FLink;
    TNetworkHost& FHost;
    std::string FTTL; // seconds, as Redis takes them
};

} // namespace linkwell::server
