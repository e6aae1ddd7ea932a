#include <arpa/inet.h>

#include "linkwell/platform/Errors.h"
#include "server/Network.h"
#include "server/NodeMessages.h"
#include "server/RedisChat.h"
#include "server/RedisKeys.h"
#include "server/RedisLink.h"
#include "server/RedisNames.h"
#include "server/RedisParts.h"
#include "server/RedisPresence.h"
#include "server/RedisTransfers.h"
#include "server/Server.h"

// A node of several that share one network through Redis (what each keeps there: RedisKeys.h).
// The node is its parts, one job each, over one link to Redis (RedisLink.h): presence (its
// clients and every other node's), user name claims, chat, and shared uploads. This class hands
// the server's calls to the part whose job they are and the link's events to the parts that
// wait on them.

namespace linkwell::server {

namespace {

using namespace std::chrono_literals;

// How long a clean stop waits for Redis to confirm that this node has left.
constexpr auto ShutdownWait = 1s;

int64_t ToInt(const std::string& Text) {
    try {
        return std::stoll(Text);
    } catch (const std::exception&) {
        return -1;
    }
}

class TRedisNetwork final : public TNetwork, TRedisLinkListener {
public:
    TRedisNetwork(TNetworkHost& Host, std::string Address, uint16_t Port, std::string Password,
                  std::chrono::milliseconds TransferTimeout, std::chrono::milliseconds ResumeGrace)
        : FHost(Host), FNode(NewNodeID()), FLink(Host, *this, std::move(Address), Port, std::move(Password),
                                                 {redis::PresenceChannel, redis::ChatChannel, redis::UploadChannel}),
          FPresence(FLink, Host, FNode), FNames(FLink, Host, FNode), FChat(FLink, Host, FNode),
          FTransfers(FLink, Host, FNode, TransferTimeout), FParts(FLink, Host, ResumeGrace) {}
    // The answers cut short by the freeing still reach the parts, which live until it is done.
    ~TRedisNetwork() override { FLink.Close(); }

    void AddPollFds(std::vector<pollfd>& Fds) override { FLink.AddPollFds(Fds); }
    void Handle(const pollfd* Fds, std::size_t Count) override { FLink.Handle(Fds, Count); }
    TClock::time_point Due() const override { return FLink.Due(); }
    void Tick(TClock::time_point Now) override {
        FLink.Tick(Now);
        FTransfers.Tick(Now);
    }

    void ClaimUserName(uint64_t Serial, const std::string& Key) override { FNames.Claim(Serial, Key); }
    void ReleaseUserName(const std::string& Key) override { FNames.Release(Key); }
    void Joined(const std::string& ID, const TRemoteClient& Client) override { FPresence.Joined(ID, Client); }
    void Left(const std::string& ID) override { FPresence.Left(ID); }
    void Chat(const std::string& Line) override { FChat.Say(Line); }
    const std::map<std::string, TRemoteClient>& Remote() const override { return FPresence.Remote(); }
    bool Linked() const override { return FLink.Up(); }
    std::size_t NodesSeen() const override { return 1 + (FLink.Up() ? FPresence.OtherNodes() : 0); }

    void Upload(const TSharedUpload& Upload) override {
        if (!FLink.Up() || FPresence.Alone()) {
            return; // nobody else to offer it to
        }
        FTransfers.Share(Upload);
    }

    // Shared and looked for also while this node sees no other: one may start, or be seen,
    // before the client comes back.
    void ShareKeptPart(const std::string& Login, const std::string& Key, const TKeptPart& Part) override {
        if (FLink.Up()) {
            FParts.Share(Login, Key, Part);
        }
    }
    void ForgetKeptPart(const std::string& Login, const std::string& Key, int64_t Held) override {
        if (FLink.Up()) {
            FParts.Forget(Login, Key, Held);
        }
    }
    void FindKeptPart(const std::string& Login, const std::string& Key, TPartFound Found) override {
        if (!FLink.Up()) {
            Found(nullptr, TKeptPart{}, nullptr);
            return;
        }
        FParts.Find(Login, Key, std::move(Found));
    }

    void Shutdown() override {
        FLink.MarkClosing();
        if (FLink.Up()) {
            FNames.ReleaseAll();
            FPresence.Leave();
            FLink.Flush(ShutdownWait);
        }
        FLink.Free();
    }

private:
    // Registers this node and everything it holds, then reads the others.
    void LinkUp() override {
        FHost.NetworkLog("redis at " + FLink.Where() + ": connected as node " + FNode);
        Renew();
        FPresence.Register();
        FNames.Reclaim();
        FPresence.Reload();
    }
    void LinkBeat() override {
        Renew();
        FPresence.Reload();
    }
    void LinkMessage(const std::string& Channel, const std::string& Payload) override {
        if (Channel == redis::ChatChannel) {
            FChat.Heard(Payload);
        } else if (Channel == redis::PresenceChannel) {
            FPresence.Heard(Payload);
        } else if (Channel == redis::UploadChannel) {
            FTransfers.Heard(Payload);
        }
    }
    void LinkFreed() override { FTransfers.Clear(); }

    // A beat's renewals: this node's keys, then the names it holds, settled by one answer.
    void Renew() {
        FPresence.Renew();
        FNames.Renew();
        FLink.Settle();
    }

    TNetworkHost& FHost;
    const std::string FNode;
    TRedisLink FLink; // first in, last out: the parts send through it
    TRedisPresence FPresence;
    TRedisNames FNames;
    TRedisChat FChat;
    TRedisTransfers FTransfers;
    TRedisParts FParts;
};

} // namespace

std::unique_ptr<TNetwork> MakeRedisNetwork(TNetworkHost& Host, const TServerOptions& Options) {
    const std::string& Address = Options.RedisAddress;
    std::size_t Colon = Address.rfind(':');
    std::string HostName = Colon == std::string::npos ? std::string() : Address.substr(0, Colon);
    if (HostName.size() >= 2 && HostName.front() == '[' && HostName.back() == ']') {
        HostName = HostName.substr(1, HostName.size() - 2);
    }
    int64_t Port = Colon == std::string::npos ? -1 : ToInt(Address.substr(Colon + 1));
    in6_addr Probe6{};
    in_addr Probe4{};
    if (HostName.empty() || Port <= 0 || Port > 65535 ||
        (inet_pton(AF_INET, HostName.c_str(), &Probe4) != 1 && inet_pton(AF_INET6, HostName.c_str(), &Probe6) != 1)) {
        throw ESocketError("Redis address \"" + Address + "\" is not HOST:PORT with a numeric host");
    }
    return std::make_unique<TRedisNetwork>(Host, HostName, static_cast<uint16_t>(Port), Options.RedisPassword,
                                           Options.TransferTimeout, Options.ResumeGrace);
}

} // namespace linkwell::server
