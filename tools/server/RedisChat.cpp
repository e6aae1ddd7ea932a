/*
 * Publishes each line said here tagged with this node's ID while the link is up, and passes over
 * lines heard with that same ID, which its own clients already have.
 */
#include "server/RedisChat.h"

#include "server/NodeMessages.h"
#include "server/RedisKeys.h"

namespace linkwell::server {

void TRedisChat::Say(const std::string& Line) {
    if (FLink.Up()) {
        FLink.Command({"PUBLISH", redis::ChatChannel, FormatChatMessage(FNode, Line)});
    }
}

void TRedisChat::Heard(const std::string& Payload) {
    std::string Problem;
    auto Message = ParseChatMessage(Payload, Problem);
    if (!Message) {
        LogDropped(FHost, redis::ChatChannel, Problem);
    } else if (Message->Node != FNode) {
        FHost.RemoteChat(Message->Line);
    }
}

} // namespace linkwell::server
