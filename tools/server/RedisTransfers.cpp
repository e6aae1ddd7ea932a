#include "server/RedisTransfers.h"

#include <algorithm>
#include <vector>

#include "server/NodeMessages.h"
#include "server/RedisKeys.h"

namespace linkwell::server {

namespace {

constexpr std::size_t ChunkBytes = NodeChunkBytes;
// Adds ARGV[1] to the count of nodes yet to fetch an upload and keeps it expiring with the chunks.
// The uploading node adds the number of nodes the announcement reached and every node that is done
// adds -1; whichever order they come in, the count reaches 0 exactly once, when all are done.
const std::string CountScript =
    "local n = redis.call('incrby', KEYS[1], ARGV[1]) redis.call('expire', KEYS[1], ARGV[2]) return n";
// Uploads of other nodes that may wait for their turn to be fetched; more are not taken. (Each
// waiting one holds its store, counted in the caps on held bytes with its file name and
// arguments.)
constexpr std::size_t MostWaitingTransfers = 1024;
// Uploads of other nodes whose IDs are remembered (for the transfer time-out, as long as their
// chunks live) so that an announcement repeated with one of them is dropped; past this many the
// oldest are forgotten.
constexpr std::size_t MostAnnouncedRemembered = 4096;

} // namespace

TRedisTransfers::TRedisTransfers(TRedisLink& Link, TNetworkHost& Host, const std::string& Node,
                                 std::chrono::milliseconds TransferTimeout)
    : FLink(Link), FHost(Host), FNode(Node),
      FPayloadTTL(std::to_string(std::max<int64_t>(1, (TransferTimeout.count() + 999) / 1000))),
      FTransferTimeout(TransferTimeout) {}

void TRedisTransfers::Share(const TSharedUpload& Upload) {
    auto Job = std::make_shared<TOutbound>();
    Job->Upload = Upload;
    Job->ID = NewNodeID();
    Job->Chunks = ChunkCount(Upload.Payload->Size());
    Queue(TTransfer{Job, nullptr});
}

void TRedisTransfers::Tick(TClock::time_point Now) {
    for (auto It = FShared.begin(); It != FShared.end();) {
        It = Now >= It->second.Until ? FShared.erase(It) : std::next(It);
    }
    while (!FAnnouncedOrder.empty() && Now - FAnnouncedOrder.front().first > FTransferTimeout) {
        FAnnounced.erase(FAnnouncedOrder.front().second);
        FAnnouncedOrder.pop_front();
    }
}

void TRedisTransfers::Clear() {
    FTransfers.clear(); // their replies are cut short; the keys expire
    FTransferBusy = false;
}

// Uploads move between this node and Redis one after the other, each a chunk at a time, so
// that this node holds at most one chunk for the network in memory.
void TRedisTransfers::Queue(TTransfer Transfer) {
    FTransfers.push_back(std::move(Transfer));
    if (!FTransferBusy) {
        NextTransfer();
    }
}

// Starts the next upload once one is done. An upload that is done at once (no chunks) asks
// for the next from within; the loop takes that turn instead of a deeper call.
void TRedisTransfers::NextTransfer() {
    if (FStartingTransfer) {
        FStartAgain = true;
        return;
    }
    FStartingTransfer = true;
    do {
        FStartAgain = false;
        FTransferBusy = !FTransfers.empty();
        if (!FTransferBusy) {
            break;
        }
        TTransfer Transfer = std::move(FTransfers.front());
        FTransfers.pop_front();
        if (Transfer.Out) {
            StoreChunk(Transfer.Out, 0);
        } else {
            FetchChunk(Transfer.In, 0);
        }
    } while (FStartAgain);
    FStartingTransfer = false;
}

// Writes the upload's chunks one after the other (each waits for the previous to be stored),
// then announces it and counts the nodes the announcement reached as those yet to fetch it.
void TRedisTransfers::StoreChunk(const std::shared_ptr<TOutbound>& Job, std::size_t Index) {
    const TSharedUpload& Upload = Job->Upload;
    if (Index == Job->Chunks) {
        TUploadMessage Ready;
        Ready.Kind = 'U';
        Ready.Node = FNode;
        Ready.Upload = Job->ID;
        Ready.Chunks = Job->Chunks;
        Ready.Size = Upload.Payload->Size();
        Ready.DataType = Upload.DataType;
        Ready.Login = Upload.Login;
        Ready.FileName = Upload.FileName;
        Ready.Arguments = Upload.Arguments;
        FShared[Job->ID] = TSharedCopy{Upload.Payload, TClock::now() + FTransferTimeout, Job->Chunks};
        std::string ID = Job->ID;
        FLink.Command({"PUBLISH", redis::UploadChannel, FormatUploadReady(Ready)}, [this, ID](redisReply* Reply) {
            if (!Wanted() || Reply == nullptr || Reply->type != REDIS_REPLY_INTEGER) {
                return; // the keys expire
            }
            // This node's own subscription is among those Redis counted.
            CountDone(ID, std::max<long long>(Reply->integer - 1, 0));
        });
        NextTransfer();
        return;
    }
    int64_t Offset = static_cast<int64_t>(Index * ChunkBytes);
    std::size_t Count =
        static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(ChunkBytes), Upload.Payload->Size() - Offset));
    std::string Bytes;
    if (!Upload.Payload->AppendTo(Bytes, Offset, Count)) {
        FHost.NetworkLog("upload \"" + Upload.FileName +
                         "\" not shared with the other nodes: its spool file cannot be read");
        NextTransfer();
        return;
    }
    FLink.Command({"SET", redis::ChunkKey(Job->ID, Index), Bytes, "EX", FPayloadTTL},
                  [this, Job, Index](redisReply* Reply) {
                      if (!Wanted()) {
                          return;
                      }
                      if (Reply == nullptr || Reply->type == REDIS_REPLY_ERROR) {
                          FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" not shared with the other nodes: " +
                                           (Reply == nullptr ? std::string("Redis went away") : ReplyText(Reply)));
                          NextTransfer();
                          return;
                      }
                      StoreChunk(Job, Index + 1);
                  });
}

void TRedisTransfers::Heard(const std::string& Payload) {
    std::string Problem;
    auto Message = ParseUploadMessage(Payload, Problem);
    if (!Message) {
        LogDropped(FHost, redis::UploadChannel, Problem);
        return;
    }
    if (Message->Kind == 'X') {
        // Every node has it: this node's copy is its own clients' only, and the keys go.
        auto It = FShared.find(Message->Upload);
        if (It != FShared.end()) {
            DeleteShared(Message->Upload, It->second.Chunks);
            FShared.erase(It);
        }
        return;
    }
    if (Message->Node == FNode) {
        return;
    }
    // No node announces an upload twice: a copy would be fetched, offered and counted as
    // done again.
    if (!FAnnounced.insert(Message->Upload).second) {
        LogDropped(FHost, redis::UploadChannel, "upload " + Message->Upload + " announced again");
        return;
    }
    FAnnouncedOrder.emplace_back(TClock::now(), Message->Upload);
    if (FAnnouncedOrder.size() > MostAnnouncedRemembered) {
        FAnnounced.erase(FAnnouncedOrder.front().second);
        FAnnouncedOrder.pop_front();
    }
    auto Job = std::make_shared<TInbound>();
    Job->ID = Message->Upload;
    Job->Chunks = Message->Chunks;
    Job->Size = Message->Size;
    Job->Upload.DataType = Message->DataType;
    Job->Upload.Login = std::move(Message->Login);
    Job->Upload.FileName = std::move(Message->FileName);
    Job->Upload.Arguments = std::move(Message->Arguments);
    if (FTransfers.size() >= MostWaitingTransfers) {
        Problem = std::to_string(FTransfers.size()) + " uploads wait already";
    } else {
        auto NameBytes = static_cast<int64_t>(Job->Upload.FileName.size() + Job->Upload.Arguments.size());
        Job->Store = FHost.NewRemotePayload(Job->Upload.Login, Job->Size, NameBytes, Problem);
    }
    if (!Job->Store) {
        if (!Problem.empty()) {
            FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from another node not taken: " + Problem);
        }
        Fetched(Job->ID);
        return;
    }
    Queue(TTransfer{nullptr, Job});
}

// Reads the chunks one after the other into the node's own store, then offers the upload.
// Each read asks for one byte more than the chunk must hold, so that a longer value shows
// without being read whole.
void TRedisTransfers::FetchChunk(const std::shared_ptr<TInbound>& Job, std::size_t Index) {
    if (Index == Job->Chunks) {
        Job->Upload.Payload = std::shared_ptr<const TPayloadStore>(std::move(Job->Store));
        FHost.RemoteUpload(Job->Upload);
        Fetched(Job->ID);
        NextTransfer();
        return;
    }
    std::size_t Length = ChunkLength(Job->Size, Index);
    FLink.Command({"GETRANGE", redis::ChunkKey(Job->ID, Index), "0", std::to_string(Length)},
                  [this, Job, Index, Length](redisReply* Reply) {
                      if (!Wanted() || Reply == nullptr) {
                          return;
                      }
                      std::string Problem;
                      if (Reply->type != REDIS_REPLY_STRING || Reply->len == 0) {
                          Problem = "chunk " + std::to_string(Index) + " is gone";
                      } else if (Reply->len != Length) {
                          Problem = "chunk " + std::to_string(Index) + " does not hold the " + std::to_string(Length) +
                                    " bytes announced";
                      } else {
                          try {
                              Job->Store->Write(Reply->str, Reply->len);
                          } catch (const std::exception& Error) {
                              FHost.NetworkLog("upload \"" + Job->Upload.FileName +
                                               "\" from another node dropped: " + Error.what());
                              Fetched(Job->ID);
                              NextTransfer();
                              return;
                          }
                          FetchChunk(Job, Index + 1);
                          return;
                      }
                      FHost.NetworkLog("upload \"" + Job->Upload.FileName + "\" from Redis dropped: " + Problem);
                      Fetched(Job->ID);
                      NextTransfer();
                  });
}

// Adds Nodes (the uploading node: those its announcement reached; -1: a node that is done)
// to the count of nodes yet to fetch an upload; the one that brings it to 0 has the keys
// deleted: by the uploading node, which alone knows how many chunks it wrote.
void TRedisTransfers::CountDone(const std::string& ID, long long Nodes) {
    FLink.Command({"EVAL", CountScript, "1", redis::LeftKey(ID), std::to_string(Nodes), FPayloadTTL},
                  [this, ID](redisReply* Reply) {
                      if (!Wanted() || Reply == nullptr || Reply->type != REDIS_REPLY_INTEGER || Reply->integer != 0) {
                          return;
                      }
                      auto It = FShared.find(ID);
                      if (It != FShared.end()) {
                          DeleteShared(ID, It->second.Chunks);
                          FShared.erase(It);
                          return;
                      }
                      FLink.Command({"PUBLISH", redis::UploadChannel, FormatUploadDone(ID)});
                  });
}

void TRedisTransfers::DeleteShared(const std::string& ID, std::size_t Chunks) {
    std::vector<std::string> Delete{"DEL", redis::LeftKey(ID)};
    for (std::size_t I = 0; I < Chunks; ++I) {
        Delete.push_back(redis::ChunkKey(ID, I));
    }
    FLink.Command(Delete);
}

} // namespace linkwell::server
