#pragma once

// The link of a node to Redis: two connections (one for commands, one subscribed to the
// network's channels) driven by the server's poll loop through hiredis's asynchronous interface,
// so that nothing blocks the loop. The link connects in the background and again, later and
// later, after a loss; it beats while up and gives Redis up when a beat goes unanswered too long.
// What the node keeps in Redis is the business of the parts that use the link (presence, names,
// chat, transfers); the link only moves commands, answers and messages. Private to the server;
// used only on the server's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <poll.h>

#include "server/Network.h"

namespace linkwell::server {

using TRedisReplyFn = std::function<void(redisReply*)>;

// The text of a string, status or error reply; empty for any other or none.
std::string ReplyText(const redisReply* Reply);
// The longest value a node writes (a message holds at most one protocol line and a few short
// fields). A longer one read from Redis is dropped before it is copied: Redis holds values of up
// to 512 MB, and hiredis has already taken twice that to read it.
extern const std::size_t MostRedisValueBytes;
// The text of a string reply of at most Most bytes; nullopt for a longer one or none.
std::optional<std::string> BoundedText(const redisReply* Reply, std::size_t Most = MostRedisValueBytes);
// Logs a message on Channel that no node writes (or not of this shape): it is dropped.
void LogDropped(TNetworkHost& Host, const std::string& Channel, const std::string& Problem);

// What the link tells the node. Every call comes from within a link call made on the server's
// thread.
class TRedisLinkListener {
public:
    virtual ~TRedisLinkListener() = default;
    // Both connections answered: the node registers itself and everything it holds.
    virtual void LinkUp() = 0;
    // A beat is due: the node renews its keys (and asks the link to Settle them).
    virtual void LinkBeat() = 0;
    // A message, of at most MostRedisValueBytes, on one of the channels subscribed to.
    virtual void LinkMessage(const std::string& Channel, const std::string& Payload) = 0;
    // The connections are gone; the answers still awaited have been cut short.
    virtual void LinkFreed() = 0;
};

class TRedisLink {
public:
    using TClock = std::chrono::steady_clock;

    // Channels: those the events connection subscribes to.
    TRedisLink(TNetworkHost& Host, TRedisLinkListener& Listener, std::string Address, uint16_t Port,
               std::string Password, std::vector<std::string> Channels);
    // The owner frees the link (Close) before the parts that sent commands through it go: the
    // answers cut short by the freeing reach them.
    ~TRedisLink();
    TRedisLink(const TRedisLink&) = delete;
    TRedisLink& operator=(const TRedisLink&) = delete;

    // The poll loop, as TNetwork has it.
    void AddPollFds(std::vector<pollfd>& Fds);
    void Handle(const pollfd* Fds, std::size_t Count);
    TClock::time_point Due() const;
    void Tick(TClock::time_point Now);

    // Sends a command on the commands connection; Fn, when set, gets the answer (null when the
    // connection went away before it came). Nothing is sent while the link is down.
    void Command(const std::vector<std::string>& Args, TRedisReplyFn Fn = nullptr);
    // Ends a beat's commands: Redis answers in order, so the answer to this one settles every
    // command sent before it. One that does not come within the answer deadline gives Redis up.
    void Settle();

    // The server is stopping: answers no longer reach it (parts check Closing()).
    void MarkClosing() { FClosing = true; }
    // Waits, at most For, for Redis to answer every command sent so far.
    void Flush(std::chrono::milliseconds For);
    // Frees both connections (the answers awaited are cut short).
    void Free();
    // Marks the link closing and frees it.
    void Close() {
        MarkClosing();
        Free();
    }

    bool Up() const { return FUp; }
    bool Closing() const { return FClosing; }
    // The connections are being freed: answers are cut short, not lost to a new loss.
    bool Freeing() const { return FFreeing; }
    // "ADDRESS:PORT", for the log.
    std::string Where() const;

private:
    // One connection to Redis and the readiness hiredis asks for.
    struct TConnection {
        TRedisLink* Owner = nullptr;
        redisAsyncContext* Context = nullptr;
        bool WantRead = false;
        bool WantWrite = false;
    };

    void Connect();
    bool Open(TConnection& Connection);
    void Send(TConnection& Connection, const std::vector<std::string>& Args, TRedisReplyFn Fn = nullptr);
    static void OnEvent(redisAsyncContext* Context, void* Data, void*);
    void Answered();
    void Lost();
    void FreeContexts();

    TNetworkHost& FHost;
    TRedisLinkListener& FListener;
    std::string FAddress;
    uint16_t FPort;
    std::string FPassword;
    std::vector<std::string> FChannels;
    TConnection FCommands;
    TConnection FEvents;
    std::vector<TConnection*> FPolled;
    bool FUp = false;
    bool FLost = false;
    bool FFreeing = false;
    bool FClosing = false;
    bool FSaidAway = false;
    std::string FReason;
    TClock::duration FRetry;
    TClock::time_point FNextAttempt{};
    TClock::time_point FConnectStarted{};
    TClock::time_point FNextBeat{};
    std::size_t FSubscribedCount = 0;
    std::function<void()> FOnSubscribed;
    std::deque<TClock::time_point> FBeatsAsked; // beats whose answer Redis has not given yet
};

} // namespace linkwell::server
