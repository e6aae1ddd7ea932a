#include "server/Network.h"

namespace linkwell::server {

namespace {

// Alone: the node's own clients are everyone, so a name its own clients do not hold is free.
class TLocalNetwork final : public TNetwork {
public:
    explicit TLocalNetwork(TNetworkHost& Host) : FHost(Host) {}
    void ClaimUserName(uint64_t Serial, const std::string&) override { FHost.UserNameClaimed(Serial, {}); }
    void ReleaseUserName(const std::string&) override {}
    void Joined(const std::string&, const TRemoteClient&) override {}
    void Left(const std::string&) override {}
    void Chat(const std::string&) override {}
    const std::map<std::string, TRemoteClient>& Remote() const override { return FNobody; }

private:
    TNetworkHost& FHost;
    const std::map<std::string, TRemoteClient> FNobody;
};

} // namespace

std::unique_ptr<TNetwork> MakeLocalNetwork(TNetworkHost& Host) {
    return std::make_unique<TLocalNetwork>(Host);
}

} // namespace linkwell::server
