#pragma once

// The state and the steps of the server's event loop, private to the server. The loop in
// ServerLoop.cpp polls the sockets and calls down into the parts, each in a file of its own:
// Connections.cpp (accepting, reading and cutting input into lines and blocks, queueing and
// writing output, dropping), Login.cpp (greeting, challenge, user name), Presence.cpp (who is
// logged in and the paced client-list documents), Chat.cpp (chat lines and commands) and
// Relay.cpp (uploads received, offers and blocks sent on). Everything here runs on the thread
// that calls Run(); only the owner's atomics are shared with other threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <unistd.h>

#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"
#include "server/ControlSocket.h"
#include "server/MetricsHttp.h"
#include "server/Network.h"
#include "server/Server.h"
#include "server/ServerConnection.h"

namespace linkwell::server {

// Bytes asked of a socket in one read.
inline constexpr std::size_t ReadChunk = 64 * 1024;

// 128 random bits in hexadecimal: the key a relayed payload is asked for again by (Resume.cpp).
std::string NewResumeKey();

struct TLinkwellServer::TImpl final : TNetworkHost {
    TImpl(TLinkwellServer& AOwner, TServerOptions AOptions, TAccounts AAccounts)
        : Owner(AOwner), Options(std::move(AOptions)), Accounts(std::move(AAccounts)),
          Held(Options.MaxHeldBytesPerLogin, Options.MaxHeldBytes), Throttle(Options.Throttle) {}
    ~TImpl() override {
        Network.reset();
        Connections.clear();
        if (Listener >= 0) {
            ::close(Listener);
        }
        if (TLSContext != nullptr) {
            SSL_CTX_free(TLSContext);
        }
    }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    TLinkwellServer& Owner;
    TServerOptions Options;
    TAccounts Accounts;
    SSL_CTX* TLSContext = nullptr;
    int Listener = -1;
    bool Opened = false;
    std::string BoundAddress;
    uint16_t BoundPort = 0;
    // The payload bytes held for uploads; declared before the connections, whose payloads hold
    // reservations in it.
    TPayloadLedger Held;
    // Failed logins and refusals per address and login name, and what each address holds now.
    TLoginThrottle Throttle;
    struct TAddressCount {
        std::size_t Open = 0;
        std::size_t InLogin = 0;
    };
    std::map<std::string, TAddressCount> PerAddress;
    // Connections whose TLS handshake has begun and not finished, over all addresses.
    std::size_t HandshakesInProgress = 0;
    // The held verdicts of failed logins by the time they are due, so that the poll wakes for
    // the first of them (VerdictAt, serial).
    std::set<std::pair<TClock::time_point, uint64_t>> HeldVerdicts;
    TClock::time_point NextThrottleExpiry{};
    // The bytes of the client lists held for documents on their way (counted, never capped).
    TPayloadLedger ListHeld{INT64_MAX, INT64_MAX};

    std::map<uint64_t, std::unique_ptr<TServerConnection>> Connections; // by accept order
    uint64_t NextSerial = 1;
    TClock::time_point NextPing{};
    TClock::time_point NextHousekeeping{};
    // An output buffer was given back since the heap was last trimmed, and when that was.
    bool HeapFreed = false;
    TClock::time_point LastHeapTrim{};
    TClock::time_point AcceptPausedUntil{};
    std::vector<char> ReadBuffer = std::vector<char>(ReadChunk);

    // Presence: who is logged in and the client-list documents still to send.
    std::size_t LoggedInCount = 0;
    std::size_t ListBytes = 0; // the lines of every logged-in client: one full document
    bool ListsPending = false;
    // The newest list of every logged-in client (local and at other nodes), shared by the
    // documents that start while it is current; made again after each change of presence.
    TPayload ListSnapshot;
    uint64_t ListGeneration = 1;     // counts changes of presence
    uint64_t SnapshotGeneration = 0; // the generation ListSnapshot shows
    TClock::time_point NextListDue = TClock::time_point::max();
    // The soonest a paced transfer waiting for its pace may send its next block.
    TClock::time_point NextPaceDue = TClock::time_point::max();
    std::set<std::string> UserNames; // the logged-in clients' user names in NFC
    std::size_t RemoteBytes = 0;     // the lines of the other nodes' clients
    // Alone, or a node of several (Network.h); made by Open().
    std::unique_ptr<TNetwork> Network;
    // What is counted, and the HTTP endpoint that serves it (when --metrics-listen is given).
    TServerMetrics Metrics;
    std::string MetricsNode;
    std::unique_ptr<TMetricsEndpoint> MetricsHttp;
    // The control socket (when --control-socket is given).
    std::unique_ptr<TControlEndpoint> Control;
    // Whether the service manager has been told READY=1.
    bool ToldReady = false;

    // -- the loop, setup, log and timers (ServerLoop.cpp) ------------------------------------
    void Log(const std::string& Text) const;
    static std::string Who(const TServerConnection& Connection);
    void Open();
    void OpenTLS();
    SSL_CTX* MakeTLSContext() const;
    struct TReloadOutcome {
        bool Ok = false;
        std::string Text; // the log line: "reloaded: ..." or "reload failed: ..."
    };
    TReloadOutcome Reload();
    void OpenControl();
    std::string ServeControl(const std::string& Command);
    void TellReadyOnce();
    void ReleaseVerdicts(TClock::time_point Now);
    void Run();
    int TimeoutUntilNextEvent(bool ListenerPolled) const;
    void PublishCounts();
    void PublishListCounts();
    void OpenMetrics();
    THttpResponse ServeHttp(const std::string& Path);
    void Probe();
    void Housekeeping(TClock::time_point Now);

    // -- connections: accepting, input framing, output (Connections.cpp) ----------------------
    void AcceptNew();
    // Why a connection from Address is refused before its handshake, or false.
    bool RefuseAddress(const std::string& Address);
    void LeaveLogin(TServerConnection& Connection);
    // Logs Text about Key at most once per the throttle's log interval.
    void LogOnce(const std::string& Key, const std::string& Text);
    void Queue(TServerConnection& Connection, std::string_view Bytes);
    void QueueLine(TServerConnection& Connection, std::string_view Line);
    void Flush(TServerConnection& Connection);
    void BeginClose(TServerConnection& Connection);
    void Drop(TServerConnection& Connection, std::string Reason);
    void Sweep();
    void HandleReadable(TServerConnection& Connection);
    void ProcessInput(TServerConnection& Connection);
    void LineTooLong(TServerConnection& Connection);
    void HandleLine(TServerConnection& Connection, std::string_view Line);

    // -- login (Login.cpp) --------------------------------------------------------------------
    // Raises ESocketError unless what every login needs works: see Login.cpp.
    void CheckLoginTools() const;
    void StartLogin(TServerConnection& Connection);
    void ReceiveLoginName(TServerConnection& Connection, std::string_view Login);
    void ReceiveAnswer(TServerConnection& Connection, std::string_view Answer);
    void ReceiveUserName(TServerConnection& Connection, std::string_view User);
    void UserNameClaimed(uint64_t Serial, const std::string& Problem) override;

    // -- chat and commands (Chat.cpp) -----------------------------------------------------------
    void Dispatch(TServerConnection& Connection, std::string_view Stripped);
    void Chat(TServerConnection& Connection, std::string_view Stripped);
    void Command(TServerConnection& Connection, std::string_view Stripped, const std::vector<std::string>& Items);
    void RemoteChat(const std::string& Line) override;

    // -- transfers: uploads in, offers and blocks out (Relay.cpp) -------------------------------
    std::string UploadProblem(TServerConnection& Connection, int32_t DataType, int64_t Total,
                              const protocol::TQuotedFields& Relayed, TTransferRefusal& Reason) const;
    std::string OpenUpload(TServerConnection& Connection, int32_t ID, int32_t DataType, int64_t Total,
                           protocol::TQuotedFields Relayed);
    bool AdmitUpload(TServerConnection& Connection, int32_t ID, int32_t DataType, int64_t Total,
                     std::string_view Stripped, std::string_view What);
    void Offer(TServerConnection& Connection, std::string_view Stripped, const std::vector<std::string>& Items);
    void BlockHeader(TServerConnection& Connection, std::string_view Stripped, const std::vector<std::string>& Items);
    void HandleSizeLine(TServerConnection& Connection, std::string_view Line);
    void StoreBlockBytes(TServerConnection& Connection, const char* Bytes, std::size_t Count);
    void FinishBlock(TServerConnection& Connection);
    void Relay(TServerConnection& Sender, TMessageBinary& Upload);
    std::size_t OfferToClients(const TSharedUpload& Upload, const TServerConnection* Except);
    bool OfferTo(TServerConnection& Other, const TSharedUpload& Upload,
                 const std::shared_ptr<const TTransferNames>& Names);
    // Uploads of this node's clients still arriving, offered from their start (not with
    // --relay-whole), with the payload as its readers see it.
    struct TLiveUpload {
        TSharedUpload Upload;
        std::shared_ptr<const TTransferNames> Names;
        int32_t ID = 0;
        TClock::time_point StartedAt{}; // clients logged in since are offered it once complete
        std::size_t Offered = 0;
    };
    std::vector<TLiveUpload> LiveUploads;
    void StartLiveUpload(TServerConnection& Sender, TMessageBinary& Upload);
    // Offers a live upload that has just completed to the clients that logged in while it arrived.
    std::size_t OfferToLateClients(const TLiveUpload& Live, const TServerConnection& Sender);
    // Cancels, at every recipient, the transfers of uploads that broke off.
    void SettleLiveUploads();
    // The connection's uploads end here (it is dropped): their recipients are cancelled, also
    // for those kept for a resume, which are offered afresh once they complete.
    void BreakUploads(TServerConnection& Connection);
    std::unique_ptr<TPayloadStore> NewRemotePayload(const std::string& Login, int64_t Size, int64_t NameBytes,
                                                    std::string& Problem) override;
    void RemoteUpload(const TSharedUpload& Upload) override;
    static int32_t NewOutgoingID(TServerConnection& Connection);
    void Acceptance(TServerConnection& Connection, const std::vector<std::string>& Items);
    void Cancel(TServerConnection& Connection, const std::vector<std::string>& Items);
    std::map<int32_t, TOutgoingTransfer>::iterator EndOutgoing(TServerConnection& Connection,
                                                               std::map<int32_t, TOutgoingTransfer>::iterator It);
    bool HasBlocksToSend(TServerConnection& Connection);
    // A recipient's pace request ("<id> 803 <rate>"), answered with the same line once applied.
    void PaceRequest(TServerConnection& Connection, const std::vector<std::string>& Items);
    // How often a recipient waiting for the rest of an upload gets a block (possibly empty).
    TClock::duration KeepAliveInterval() const;
    // The lowest pace applied: one block per transfer timeout.
    int64_t MinPaceRate() const;
    void RefreshConnectionPace(TServerConnection& Connection, TClock::time_point Now);
    // How many bytes Transfer's next block may carry now (its pace and its connection's), 0 when
    // it waits: held, or short of tokens (then NextPaceDue says when to look again).
    std::size_t PacedBlock(TServerConnection& Connection, TOutgoingTransfer& Transfer, TClock::time_point Now);
    void PumpAndFlush(TServerConnection& Connection);
    void Pump(TServerConnection& Connection);
    void ExpireTransfers(TServerConnection& Connection, TClock::time_point Now);

    // -- resuming what a break cut (Resume.cpp) --------------------------------------------------
    // Kept per login name and key, each until its grace period ends.
    using TResumeName = std::pair<std::string, std::string>;
    struct TKeptUpload {
        std::unique_ptr<TMessageBinary> Upload; // its store holds its reservation of held bytes
        TDigestContext Digest;
        std::string DigestHex;
        TClock::time_point Until{};
        TPayloadReservation Record; // the memory of this record, counted in the held bytes
        int64_t SharedHeld = 0;     // the bytes of it the other nodes were given (0: none)
    };
    struct TDoneUpload {
        int64_t Total = 0;
        std::string DigestHex;
        TClock::time_point Until{};
    };
    struct TKeptDownload {
        TPayload Payload;
        std::shared_ptr<const TTransferNames> Names;
        int32_t DataType = 0;
        TClock::time_point Until{};
        std::size_t Reached = 0; // the furthest byte sent of it, over every break
    };
    std::map<TResumeName, TKeptUpload> KeptUploads;
    std::map<TResumeName, TDoneUpload> DoneUploads;
    std::map<TResumeName, TKeptDownload> KeptDownloads;
    void ResumeCommand(TServerConnection& Connection, const std::vector<std::string>& Items);
    void ResumeUpload(TServerConnection& Connection, int32_t ID, const std::vector<std::string>& Items);
    // The answer to "resume upload", once what is held (here, or taken up from another node) is known.
    void AnswerResumeUpload(TServerConnection& Connection, int32_t ID, const std::string& Key, int64_t Total);
    bool ReadKeptPart(const std::string& Login, const std::string& Key, int64_t Offset, std::size_t Count,
                      std::string& Out) override;
    void ResumeFrom(TServerConnection& Connection, int32_t ID, const std::vector<std::string>& Items);
    void ResumeDownload(TServerConnection& Connection, int32_t ID, const std::vector<std::string>& Items);
    void ForgetOldestKept(const std::string& Login);
    void ForgetKept(std::map<TResumeName, TKeptUpload>::iterator Kept);
    bool KeepCut(const TResumeName& Name, TKeptUpload Kept);
    void KeepResumable(TServerConnection& Connection, int32_t ID, TServerConnection::TResumable Resumable);
    // Bytes of a block stored for upload ID of Connection.
    void ResumableBytes(TServerConnection& Connection, int32_t ID, const char* Bytes, std::size_t Count);
    // Upload is complete: a client that resumes is told, and the server remembers it for a while.
    void ResumableComplete(TServerConnection& Connection, const TMessageBinary& Upload);
    // Connection is being dropped: what it was sending or receiving and may resume is kept.
    void KeepCutTransfers(TServerConnection& Connection);
    void ExpireKept(TClock::time_point Now);

    // -- presence and client lists (Presence.cpp) -----------------------------------------------
    // A client logged in or left: its line in the client lists, its user name, the counts.
    void Joined(TServerConnection& Connection);
    void Left(TServerConnection& Connection);
    void PresenceChanged();
    void SendClientLists(TClock::time_point Now);
    void BindClientList(TServerConnection& Connection, TOutgoingTransfer& Transfer);
    void RemoteClientsChanged() override;
    void NetworkLog(const std::string& Text) override { Log(Text); }
};

} // namespace linkwell::server
