/*
 * Runs two asynchronous hiredis connections from the server's poll loop. AddPollFds turns the
 * readiness hiredis asked for into poll entries, Handle feeds the results back, and Tick does the
 * timed work: connecting, beating and giving up on silence. Callbacks that meet a failure just set
 * FLost and note a reason in FReason; Handle or Tick then calls Lost, which frees both connections
 * and sets the next attempt. FFreeing marks answers that come back null because of that freeing,
 * so that they do not count as another loss.
 */
#include "server/RedisLink.h"

#include <algorithm>
#include <memory>

#include "server/RedisKeys.h"
#include "server/Server.h"

namespace linkwell::server {

namespace {

using namespace std::chrono_literals;

// A key that lasts NodeTTLSeconds (10 s) after its last beat outlives four missed beats in a row.
constexpr auto BeatPeriod = 2s;
constexpr auto FirstRetry = 250ms;
constexpr auto LongestRetry = 5s;
// A connection to Redis that has not answered within this time is given up and tried again.
constexpr auto ConnectDeadline = 5s;
// A Redis that holds the connection but has answered no beat for this long (stopped, or behind a
// link that lost its packets without a reset) is given up like one that closed: by then the other
// nodes take this node as gone, and what waits on its answers (name claims, the transfers in
// turn) must not wait for ever.
constexpr auto AnswerDeadline = std::chrono::seconds(redis::NodeTTLSeconds);

// Takes ownership of the function that Send allocated and deletes it after one call. This suits
// commands with a single answer, not a subscription, whose callback runs again and again.
void OnReply(redisAsyncContext*, void* Reply, void* Data) {
    std::unique_ptr<TRedisReplyFn> Fn(static_cast<TRedisReplyFn*>(Data));
    (*Fn)(static_cast<redisReply*>(Reply));
}

} // namespace

const std::size_t MostRedisValueBytes = 2 * MaxLineLength;

std::string ReplyText(const redisReply* Reply) {
    return Reply != nullptr && (Reply->type == REDIS_REPLY_STRING || Reply->type == REDIS_REPLY_STATUS ||
                                Reply->type == REDIS_REPLY_ERROR)
               ? std::string(Reply->str, Reply->len)
               : std::string();
}

std::optional<std::string> BoundedText(const redisReply* Reply, std::size_t Most) {
    if (Reply != nullptr && Reply->len > Most) {
        return std::nullopt;
    }
    return ReplyText(Reply);
}

void LogDropped(TNetworkHost& Host, const std::string& Channel, const std::string& Problem) {
    Host.NetworkLog("message on " + Channel + " from Redis dropped: " + Problem);
}

TRedisLink::TRedisLink(TNetworkHost& Host, TRedisLinkListener& Listener, std::string Address, uint16_t Port,
                       std::string Password, std::vector<std::string> Channels)
    : FHost(Host), FListener(Listener), FAddress(std::move(Address)), FPort(Port), FPassword(std::move(Password)),
      FChannels(std::move(Channels)), FRetry(FirstRetry), FNextAttempt(TClock::now()) {}

TRedisLink::~TRedisLink() {
    // Only a link its owner did not close still holds connections; their answers are not wanted.
    FClosing = true;
    // Not Free, which would also call the listener's LinkFreed; the callbacks still waiting do
    // run, with a null reply.
    FreeContexts();
}

std::string TRedisLink::Where() const {
    return FAddress + ":" + std::to_string(FPort);
}

void TRedisLink::AddPollFds(std::vector<pollfd>& Fds) {
    // FPolled keeps the order in which descriptors are added here, so that Handle can match each
    // result to its connection. Fds must therefore reach Handle starting at this link's first
    // entry.
    FPolled.clear();
    for (TConnection* Connection : {&FCommands, &FEvents}) {
        if (Connection->Context == nullptr) {
            continue;
        }
        // Events may be 0, yet the descriptor is still added: poll reports POLLERR and POLLHUP
        // unasked.
        short Events = static_cast<short>((Connection->WantRead ? POLLIN : 0) | (Connection->WantWrite ? POLLOUT : 0));
        Fds.push_back({Connection->Context->c.fd, Events, 0});
        FPolled.push_back(Connection);
    }
}

void TRedisLink::Handle(const pollfd* Fds, std::size_t Count) {
    for (std::size_t I = 0; I < Count && I < FPolled.size(); ++I) {
        TConnection* Connection = FPolled[I];
        // An error or hang-up goes to the handlers as if the socket were ready, so that hiredis
        // runs into the failure itself and reports it through the callbacks.
        if (Connection->Context != nullptr && (Fds[I].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            redisAsyncHandleRead(Connection->Context);
        }
        // Looked at again because the read above may have ended the connection, and the cleanup
        // hook then clears Context.
        if (Connection->Context != nullptr && (Fds[I].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            redisAsyncHandleWrite(Connection->Context);
        }
    }
    FPolled.clear();
    // The loss is dealt with here, after the hiredis handlers have returned, rather than inside
    // their callbacks.
    if (FLost) {
        Lost();
    }
}

TRedisLink::TClock::time_point TRedisLink::Due() const {
    // The answer deadline needs no wake-up of its own: Tick checks it whenever it runs, and a beat
    // is due every BeatPeriod.
    if (FUp) {
        return FNextBeat;
    }
    return FCommands.Context == nullptr ? FNextAttempt : FConnectStarted + ConnectDeadline;
}

void TRedisLink::Tick(TClock::time_point Now) {
    if (FLost) {
        Lost();
    }
    // The front is the oldest beat without an answer. With beats asked at 0, 2, 4, 6 and 8 s and
    // none answered, the Tick at 10 s gives the link up before it sends another.
    if (FUp && !FBeatsAsked.empty() && Now - FBeatsAsked.front() >= AnswerDeadline) {
        FReason = "no answer within " + std::to_string(std::chrono::seconds(AnswerDeadline).count()) + " s";
        Lost();
    }
    // This deadline covers the whole way up, so a Redis that accepts the connection but never
    // answers the PING or the SUBSCRIBE also ends here.
    if (!FUp && FCommands.Context != nullptr && Now >= FConnectStarted + ConnectDeadline) {
        FReason = "no answer within " + std::to_string(std::chrono::seconds(ConnectDeadline).count()) + " s";
        Lost();
    }
    // A loss handled above does not reconnect in the same Tick, since Lost has just set
    // FNextAttempt at least FirstRetry ahead.
    if (!FUp && FCommands.Context == nullptr && FEvents.Context == nullptr && Now >= FNextAttempt) {
        FConnectStarted = Now;
        Connect();
    }
    if (FUp && Now >= FNextBeat) {
        FListener.LinkBeat();
        // Counted from Now, not from the missed due time, so a loop that was held up sends one
        // beat and not a burst.
        FNextBeat = Now + BeatPeriod;
    }
}

void TRedisLink::Command(const std::vector<std::string>& Args, TRedisReplyFn Fn) {
    Send(FCommands, Args, std::move(Fn));
}

void TRedisLink::Settle() {
    // Noted before the PING goes out, so the queue holds one time per PING in sending order, and
    // each answer removes the oldest.
    FBeatsAsked.push_back(TClock::now());
    Command({"PING"}, [this](redisReply* Reply) {
        if (Reply != nullptr && !FFreeing && !FBeatsAsked.empty()) {
            FBeatsAsked.pop_front();
        }
    });
}

void TRedisLink::Flush(std::chrono::milliseconds For) {
    bool Done = false;
    Command({"PING"}, [&Done](redisReply*) { Done = true; });
    auto Deadline = TClock::now() + For;
    // Drives the commands connection by itself, outside the poll loop. It waits in steps of 100 ms
    // so that the deadline is looked at even when nothing arrives, and stops early if the
    // connection goes.
    while (!Done && FCommands.Context != nullptr && TClock::now() < Deadline) {
        pollfd Fd{FCommands.Context->c.fd, static_cast<short>(POLLIN | (FCommands.WantWrite ? POLLOUT : 0)), 0};
        if (::poll(&Fd, 1, 100) > 0) {
            if ((Fd.revents & POLLOUT) != 0) {
                redisAsyncHandleWrite(FCommands.Context);
            }
            if (FCommands.Context != nullptr && (Fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                redisAsyncHandleRead(FCommands.Context);
            }
        }
    }
}

void TRedisLink::Connect() {
    FCommands.Owner = this;
    FEvents.Owner = this;
    // When one connection opens and the other does not, Lost frees the one that did; the link
    // never runs on half.
    if (!Open(FCommands) || !Open(FEvents)) {
        FLost = true;
        Lost();
        return;
    }
    // The events connection subscribes, the commands connection answers a PING; the link is up
    // once both have answered.
    auto Pending = std::make_shared<int>(2);
    // The count is shared because both callbacks run long after Connect has returned.
    auto Ready = [this, Pending](bool Good) {
        if (!Good) {
            FLost = true;
            return;
        }
        if (--*Pending == 0) {
            Answered();
        }
    };
    // AUTH is queued first on each connection, and Redis works in order, so it takes effect before
    // the SUBSCRIBE and PING below. An empty password sends none.
    if (!FPassword.empty()) {
        for (TConnection* Connection : {&FCommands, &FEvents}) {
            Send(*Connection, {"AUTH", FPassword}, [this](redisReply* Reply) {
                if (Reply != nullptr && Reply->type == REDIS_REPLY_ERROR) {
                    // The first cause, which the refusals that follow must not hide.
                    FReason = "authentication failed: " + ReplyText(Reply);
                    FLost = true;
                }
            });
        }
    }
    std::vector<std::string> Subscribe{"SUBSCRIBE"};
    Subscribe.insert(Subscribe.end(), FChannels.begin(), FChannels.end());
    std::vector<const char*> Argv;
    std::vector<std::size_t> Lengths;
    for (const std::string& Arg : Subscribe) {
        Argv.push_back(Arg.data());
        Lengths.push_back(Arg.size());
    }
    FSubscribedCount = 0;
    FOnSubscribed = [Ready]() { Ready(true); };
    // Sent directly and not through Send: hiredis calls this callback for every confirmation and
    // message, while OnReply would delete its function after the first.
    redisAsyncCommandArgv(FEvents.Context, &TRedisLink::OnEvent, this, static_cast<int>(Argv.size()), Argv.data(),
                          Lengths.data());
    Send(FCommands, {"PING"},
         [Ready](redisReply* Reply) { Ready(Reply != nullptr && Reply->type != REDIS_REPLY_ERROR); });
}

bool TRedisLink::Open(TConnection& Connection) {
    Connection.Context = redisAsyncConnect(FAddress.c_str(), FPort);
    if (Connection.Context == nullptr) {
        FReason = "out of memory";
        return false;
    }
    // An immediate failure still returns a context, which has to be freed here.
    if (Connection.Context->err != 0) {
        FReason = Connection.Context->errstr;
        redisAsyncFree(Connection.Context);
        Connection.Context = nullptr;
        return false;
    }
    // The hooks only record what hiredis wants to wait for. They must be set before the connect
    // callback below, because setting that callback already asks for write readiness.
    Connection.Context->ev.data = &Connection;
    Connection.Context->ev.addRead = [](void* Data) { static_cast<TConnection*>(Data)->WantRead = true; };
    Connection.Context->ev.delRead = [](void* Data) { static_cast<TConnection*>(Data)->WantRead = false; };
    Connection.Context->ev.addWrite = [](void* Data) { static_cast<TConnection*>(Data)->WantWrite = true; };
    Connection.Context->ev.delWrite = [](void* Data) { static_cast<TConnection*>(Data)->WantWrite = false; };
    // Runs when hiredis lets go of the context, whoever caused it. Clearing the pointer keeps the
    // other methods off freed memory.
    Connection.Context->ev.cleanup = [](void* Data) {
        auto* C = static_cast<TConnection*>(Data);
        C->Context = nullptr;
        C->WantRead = C->WantWrite = false;
        if (!C->Owner->FFreeing) {
            C->Owner->FLost = true;
        }
    };
    Connection.Context->data = this;
    redisAsyncSetConnectCallback(Connection.Context, [](const redisAsyncContext* Context, int Status) {
        if (Status != REDIS_OK) {
            auto* Self = static_cast<TRedisLink*>(Context->data);
            // The first reason is kept: when both connections fail, the log names the earlier
            // cause.
            if (Self->FReason.empty()) {
                Self->FReason = Context->errstr;
            }
            Self->FLost = true;
        }
    });
    redisAsyncSetDisconnectCallback(Connection.Context, [](const redisAsyncContext* Context, int Status) {
        auto* Self = static_cast<TRedisLink*>(Context->data);
        if (!Self->FFreeing) {
            if (Self->FReason.empty()) {
                Self->FReason = Status == REDIS_OK ? "closed" : Context->errstr;
            }
            Self->FLost = true;
        }
    });
    return true;
}

void TRedisLink::Send(TConnection& Connection, const std::vector<std::string>& Args, TRedisReplyFn Fn) {
    // Tests the connection and not FUp, because Connect sends AUTH and PING before the link is up.
    // Without a connection Fn is dropped uncalled.
    if (Connection.Context == nullptr) {
        return;
    }
    std::vector<const char*> Argv;
    std::vector<std::size_t> Lengths;
    for (const std::string& Arg : Args) {
        Argv.push_back(Arg.data());
        Lengths.push_back(Arg.size());
    }
    auto* Data = Fn ? new TRedisReplyFn(std::move(Fn)) : nullptr;
    // Once the command is accepted, OnReply deletes Data; when it is refused no callback will run,
    // so it is deleted here. The lengths let arguments hold any bytes, zero bytes included.
    if (redisAsyncCommandArgv(Connection.Context, Data != nullptr ? &OnReply : nullptr, Data,
                              static_cast<int>(Argv.size()), Argv.data(), Lengths.data()) != REDIS_OK) {
        delete Data;
        FLost = true;
    }
}

// Messages and subscription confirmations on the events connection.
void TRedisLink::OnEvent(redisAsyncContext* Context, void* Data, void*) {
    auto* Self = static_cast<TRedisLink*>(Context->data);
    auto* Reply = static_cast<redisReply*>(Data);
    // Confirmations and messages both have three elements: the kind, the channel, then a count or
    // the payload. A null reply means the connection is ending.
    if (Reply == nullptr || Self->FFreeing || Reply->type != REDIS_REPLY_ARRAY || Reply->elements < 3) {
        return;
    }
    std::string Kind = ReplyText(Reply->element[0]);
    if (Kind == "subscribe") {
        // Redis confirms each channel separately, so with three channels the third confirmation
        // completes the subscription.
        if (++Self->FSubscribedCount == Self->FChannels.size() && Self->FOnSubscribed) {
            // Moved out before the call, so the member is already empty while LinkUp runs.
            auto Done = std::move(Self->FOnSubscribed);
            Self->FOnSubscribed = nullptr;
            Done();
        }
        return;
    }
    if (Kind != "message") {
        return;
    }
    std::string Channel = ReplyText(Reply->element[1]);
    std::optional<std::string> Bounded = BoundedText(Reply->element[2]);
    if (!Bounded) {
        LogDropped(Self->FHost, Channel,
                   "message of " + std::to_string(Reply->element[2]->len) + " bytes, longer than any node writes");
        return;
    }
    Self->FListener.LinkMessage(Channel, *Bounded);
}

void TRedisLink::Answered() {
    FUp = true;
    FRetry = FirstRetry;
    FListener.LinkUp();
    // The first beat comes a full period after LinkUp, in which the node has just registered what
    // it holds.
    FNextBeat = TClock::now() + BeatPeriod;
}

void TRedisLink::Lost() {
    FLost = false;
    bool WasUp = FUp;
    // Cleared before Free, so that callbacks cut short by it already see the link as down.
    FUp = false;
    Free();
    // Logs each loss of a working link and the first failed attempt; later failed retries stay
    // silent.
    if (WasUp || !FSaidAway) {
        FHost.NetworkLog("redis at " + Where() + ": " + (FReason.empty() ? std::string("unreachable") : FReason) +
                         "; serving this node's clients alone until it is back");
        FSaidAway = true;
    }
    FReason.clear();
    FNextAttempt = TClock::now() + FRetry;
    // Doubled after use: the waits run 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5 s each time until
    // Answered resets them.
    FRetry = std::min<TClock::duration>(FRetry * 2, LongestRetry);
}

void TRedisLink::Free() {
    FFreeing = true;
    FreeContexts();
    FPolled.clear();
    FOnSubscribed = nullptr;
    // Told after the contexts are gone, when the callbacks awaiting answers have already run with
    // null.
    FListener.LinkFreed();
    FBeatsAsked.clear();
    FFreeing = false;
    FLost = false; // answers cut short by the freeing are not a new loss
}

void TRedisLink::FreeContexts() {
    // Restored at the end, since Free relies on the mark staying set through LinkFreed.
    bool Freeing = FFreeing;
    FFreeing = true;
    for (TConnection* Connection : {&FCommands, &FEvents}) {
        if (Connection->Context != nullptr) {
            redisAsyncContext* Context = Connection->Context;
            redisAsyncFree(Context); // runs the cleanup hook, which clears Connection->Context
            Connection->Context = nullptr;
        }
        Connection->WantRead = Connection->WantWrite = false;
    }
    FFreeing = Freeing;
}

} // namespace linkwell::server
