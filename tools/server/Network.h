#pragma once

// The network a server node is part of: alone (the node's own clients are everyone) or several
// nodes that share presence, user names and chat through Redis. The session code (login,
// presence, chat) talks to TNetwork and hears back through TNetworkHost; it does not know which
// network runs. Private to the server; used only on the server's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "server/Payload.h"

namespace linkwell::server {

struct TServerOptions;

// A completed upload as the clients of every node are offered it.
struct TSharedUpload {
    std::shared_ptr<const TPayloadStore> Payload;
    int32_t DataType = 0;
    std::string FileName;  // already repaired for relaying
    std::string Arguments; // likewise
    std::string Login;     // the uploader's login name, under which receiving nodes hold it
    std::string ResumeKey; // names it to recipients that resume; made by the node that offers it
};

// The part of an upload that a break cut, as a node keeps it for its login name and key and as
// another node may take it up (Resume.cpp).
struct TKeptPart {
    int64_t Total = 0;  // the upload's announced size
    int64_t Held = 0;   // the bytes kept
    std::string Digest; // their SHA-256, in lower-case hexadecimal
    int32_t DataType = 0;
    std::string FileName;  // already repaired for relaying
    std::string Arguments; // likewise
};
// What a look for a part kept at another node finds: a store of this node holding it (counted in
// its held bytes) with the running digest of its bytes, or a null store.
using TPartFound =
    std::function<void(std::unique_ptr<TPayloadStore> Store, const TKeptPart& Part, TDigestContext Digest)>;

// A client logged in at another node, as this node shows it: its user name (for `who` and the
// name rule) and its line in the client-list documents.
struct TRemoteClient {
    std::string UserName;
    std::string ListLine;
    bool operator==(const TRemoteClient&) const = default;
};

// What a network calls back on the server. Every call comes from within a TNetwork call made
// on the server's thread (a poll turn, a timer turn or a request).
class TNetworkHost {
public:
    virtual ~TNetworkHost() = default;
    // The answer to ClaimUserName for the connection with this serial: empty when the name is
    // this client's now, else why not.
    virtual void UserNameClaimed(uint64_t Serial, const std::string& Problem) = 0;
    // A chat line (as relayed, "0 111 <user>: text") said by a client of another node.
    virtual void RemoteChat(const std::string& Line) = 0;
    // The clients of other nodes changed; Remote() holds the new set.
    virtual void RemoteClientsChanged() = 0;
    // A store for Size bytes of an upload from another node, counted in this node's held bytes
    // under Login with NameBytes, the bytes of its file name and arguments, as a local upload is;
    // null, with the reason in Problem, when this node cannot or need not take it.
    virtual std::unique_ptr<TPayloadStore> NewRemotePayload(const std::string& Login, int64_t Size, int64_t NameBytes,
                                                            std::string& Problem) = 0;
    // An upload from a client of another node, whole: offered to this node's clients.
    virtual void RemoteUpload(const TSharedUpload& Upload) = 0;
    // Appends Count bytes from Offset of the part this node keeps for Login and Key to Out;
    // false when it keeps none (any more), or not that many bytes, or cannot read them.
    virtual bool ReadKeptPart(const std::string& Login, const std::string& Key, int64_t Offset, std::size_t Count,
                              std::string& Out) = 0;
    virtual void NetworkLog(const std::string& Text) = 0;
};

class TNetwork {
public:
    using TClock = std::chrono::steady_clock;
    virtual ~TNetwork() = default;

    // The poll loop: the descriptors the network wants watched are appended to Fds; after the
    // poll, Handle gets the same entries back (with their revents). Due is the next time the
    // network wants a turn (Tick), even without any descriptor ready.
    virtual void AddPollFds(std::vector<pollfd>& Fds) { (void)Fds; }
    virtual void Handle(const pollfd* Fds, std::size_t Count) {
        (void)Fds;
        (void)Count;
    }
    virtual TClock::time_point Due() const { return TClock::time_point::max(); }
    virtual void Tick(TClock::time_point Now) { (void)Now; }

    // Claims a user name (in its compared form) for a client of this node; the answer comes
    // through UserNameClaimed, possibly before this returns. The node has already checked its
    // own clients.
    virtual void ClaimUserName(uint64_t Serial, const std::string& Key) = 0;
    // Gives back a name claimed for a client that has left (or never finished logging in).
    virtual void ReleaseUserName(const std::string& Key) = 0;
    // A client of this node logged in or left; ID is its GUID as text.
    virtual void Joined(const std::string& ID, const TRemoteClient& Client) = 0;
    virtual void Left(const std::string& ID) = 0;
    // A chat line of a client of this node, already relayed to this node's other clients.
    virtual void Chat(const std::string& Line) = 0;
    // An upload of a client of this node, complete and already offered to this node's clients.
    virtual void Upload(const TSharedUpload& Upload) { (void)Upload; }
    // The part of an upload a break cut, kept here for Login and Key: shared with the other
    // nodes for the grace period (read through ReadKeptPart), so that its client may resume
    // through another node.
    virtual void ShareKeptPart(const std::string& Login, const std::string& Key, const TKeptPart& Part) {
        (void)Login;
        (void)Key;
        (void)Part;
    }
    // The part kept for Login and Key (Held bytes of it) is forgotten here: what was shared of it
    // goes too, so that no node takes it up again.
    virtual void ForgetKeptPart(const std::string& Login, const std::string& Key, int64_t Held) {
        (void)Login;
        (void)Key;
        (void)Held;
    }
    // Looks for a part another node shared for Login and Key; Found gets it (possibly before
    // this returns), or a null store.
    virtual void FindKeptPart(const std::string& Login, const std::string& Key, TPartFound Found) {
        (void)Login;
        (void)Key;
        Found(nullptr, TKeptPart{}, nullptr);
    }
    // The clients of the other nodes, by GUID text.
    virtual const std::map<std::string, TRemoteClient>& Remote() const = 0;
    // Whether the node is linked to the others (always, alone), and how many nodes it sees in
    // the network, itself included.
    virtual bool Linked() const { return true; }
    virtual std::size_t NodesSeen() const { return 1; }
    // Ends the node's part in the network at a clean stop: its clients leave everyone's lists.
    virtual void Shutdown() {}
};

// The network of a server that runs alone: nobody else.
std::unique_ptr<TNetwork> MakeLocalNetwork(TNetworkHost& Host);
// A node of several that share Redis at Options.RedisAddress; raises ESocketError when the
// address is not "HOST:PORT" with a numeric host. Connects in the background; while Redis is
// away the node serves its own clients alone and says so in its log.
std::unique_ptr<TNetwork> MakeRedisNetwork(TNetworkHost& Host, const TServerOptions& Options);

} // namespace linkwell::server
