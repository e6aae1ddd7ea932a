#include "server/RedisNames.h"

#include "server/RedisKeys.h"

namespace linkwell::server {

namespace {

// Deletes a name only while this node holds it, so a name that expired and was taken by
// another node's client is left alone.
const std::string ReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0";

} // namespace

void TRedisNames::Claim(uint64_t Serial, const std::string& Key) {
    if (!FLink.Up()) {
        // Only this node's clients can be checked while Redis is away.
        FNames.insert(Key);
        FHost.UserNameClaimed(Serial, {});
        return;
    }
    FLink.Command({"SET", redis::NameKey(Key), FNode, "NX", "EX", std::to_string(redis::NodeTTLSeconds)},
                  [this, Serial, Key](redisReply* Reply) {
                      if (FLink.Closing()) {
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

void TRedisNames::Release(const std::string& Key) {
    FNames.erase(Key);
    if (FLink.Up()) {
        FLink.Command({"EVAL", ReleaseScript, "1", redis::NameKey(Key), FNode});
    }
}

void TRedisNames::Renew() {
    std::string TTL = std::to_string(redis::NodeTTLSeconds);
    for (const std::string& Key : FNames) {
        FLink.Command({"EXPIRE", redis::NameKey(Key), TTL});
    }
}

void TRedisNames::Reclaim() {
    for (const std::string& Key : FNames) {
        FLink.Command({"SET", redis::NameKey(Key), FNode, "NX", "EX", std::to_string(redis::NodeTTLSeconds)},
                      [this, Key](redisReply* Reply) {
                          if (Reply != nullptr && Reply->type == REDIS_REPLY_NIL) {
                              FHost.NetworkLog("user name \"" + Key +
                                               "\" is held on another node as well (taken while Redis was away)");
                          }
                      });
    }
}

void TRedisNames::ReleaseAll() {
    for (const std::string& Key : FNames) {
        FLink.Command({"EVAL", ReleaseScript, "1", redis::NameKey(Key), FNode});
    }
}

} // namespace linkwell::server
