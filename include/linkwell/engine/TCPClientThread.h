#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Thread.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @class linkwell::TTCPClientThread
/// The protocol engine of one client connection: a worker thread that owns the TCP connection,
/// logs in, then turns a loop of one action, one inbound line (waiting at most 1 ms), the upload
/// pump and the periodic purge. It reports everything through the incoming queue and never
/// raises an error to its owner.
///
/// Threads: constructed, terminated, waited for and destroyed on the owner's thread; Execute and
/// the four events (OnCommandReceive, OnConnected, OnDisconnected, OnCustomSend) run on the
/// connection thread. The owner must not destroy it before WaitFor() has returned, and must not
/// call Terminate/WaitFor from the thread's own event handlers.
///
/// Ending: Terminate() wakes the line wait at once, and when the thread is blocked on the peer
/// (connect, login, a size line or raw bytes of a block, a write the peer does not take, or an
/// application handler) it aborts the transport, so WaitFor() never waits on a silent or stuck
/// peer. An abort during the connect or login takes the connect-error road; an abort later still
/// runs the end sequence (TMessageConnected false, "Disconnected from server.",
/// TMessageTerminated).
///
/// Results go into the incoming queue with AddWithin: when the application has set limits on it,
/// a full queue under the Block policy holds this thread (it then reads nothing, so TCP holds the
/// server back) until the application polls, or until Terminate(), which ends the wait at once;
/// what the thread posts from then on is queued over the limits.
///
/// Deadlines (all off by default, from TTCPClientParameters): the connect and TLS handshake are
/// bounded by the TCP client, the login exchange by a step deadline, a write the peer does not
/// take and a block read that gets no byte by stall limits, a silent server by the loop (nothing
/// read for IdleTimeout, counted from the end of a wait for room in the incoming queue at the
/// earliest, and never while a whole line waits to be handled), and each command awaiting its answer by CommandTimeout. A deadline that
/// runs out ends the connection like a broken one, except the command's, which posts
/// TMessageCommandFailed and goes on.

namespace linkwell {

class TTCPClientThread : public TThread {
public:
    /// Builds the connection objects and starts the thread; does not connect.
    explicit TTCPClientThread(const TTCPClientParameters& TCPClientParameters);
    ~TTCPClientThread() override;

    /// Posts a TMessageLog when LoggingOn is true, and hands the line to OnLog when one is set
    /// (whether or not LoggingOn is). Without a level, a Debug line is at level Debug, another at
    /// Info.
    /// @{
    void Log(const std::string& Text, bool Debug);
    void Log(const std::string& Text, bool Debug, TLinkwellLogLevel Level);
    /// @}
    /// A negative transfer ID, never 0, unique in the three transfer lists (caller holds
    /// LockTransferLists).
    int32_t GenerateUniqueTransferID();
    /// A negative command ID, never 0, unique in CommandList (the latest commands sent).
    int32_t GenerateUniqueCommandID();
    /// Locks DownloadList, SendList, SendListSynchronous in that order; UnLock releases them in
    /// the same order.
    void LockTransferLists();
    /// Releases what LockTransferLists took.
    void UnLockTransferLists();

    TObject* Parent = nullptr;               ///< not owned: the component, Sender of the events
    std::unique_ptr<TTCPClient> IdTCPClient; ///< owned
    TTextEncoding ByteEncoding = TTextEncoding::UTF8; ///< the wire's text encoding
    std::string LoginName;                            ///< the account to log in with
    std::string PassWord;                             ///< its password; never logged
    std::string UserName;                             ///< the name shown in chat
    bool LoggingOn = false;                           ///< post TMessageLog lines
    std::unique_ptr<TDownloadList> DownloadList;      ///< payloads being received; owned
    std::unique_ptr<TSendList> SendList;              ///< uploads sent side by side; owned
    std::unique_ptr<TSendList> SendListSynchronous;   ///< uploads sent one at a time; owned
    /// The latest commands sent, in order, at most MaxAwaitedCommands of them; owned.
    std::unique_ptr<TCommandList> CommandList;
    TThreadMessageQueue* ActionMessageQueue = nullptr;   ///< not owned
    TThreadMessageQueue* IncomingMessageQueue = nullptr; ///< not owned
    std::atomic<bool> ErrorIncorrectLogIn{false}; ///< the server rejected the login

    /// The most commands that await their answer at once (AwaitCommandAnswers): sending one more
    /// ends the wait of the oldest with TMessageCommandFailed (TimedOut false), so that a server
    /// that answers only some commands cannot make the list grow for the connection's life. It is
    /// also the most commands CommandList keeps.
    static constexpr std::size_t MaxAwaitedCommands = 1024;

    /// This connection's number, unique in the process (never 0); given to OnLog.
    uint64_t ConnectionNumber() const { return FConnectionNumber; }

    /// Whether TMessageConnected true was posted: the server accepted this connection's login
    /// (and, with AnnounceAfterUserName, its user name).
    bool LoginAccepted() const { return FLoginAccepted.load(); }
    /// Whether the login was accepted and the server took the user name too (or did not ask
    /// for one): the connection is a session. False when the server answered the user name with
    /// anything but "200 OK".
    bool SessionReady() const { return FSessionReady.load(); }
    /// Whether the server answered the user name with anything but "200 OK". Such a connection
    /// never was a session: it starts no reconnect series.
    bool NameRefused() const { return FNameRefused.load(); }
    /// Why the connection or the attempt ended ("" while it runs, or when the owner ended it).
    /// Read by the owner after WaitFor().
    const std::string& EndReason() const { return FEndReason; }

protected:
    void Execute() override;
    void OnTerminateRequested() override;

private:
    /// Wakes the line wait when the application queues an action (registered on the action queue
    /// while Execute runs).
    class TActionWaker : public TThreadMessageQueue::TWaker {
    public:
        explicit TActionWaker(TTCPClient& Client) : FClient(Client) {}
        void Wake() noexcept override { FClient.Wake(); }

    private:
        TTCPClient& FClient;
    };
    /// Marks the connection thread as inside an operation that may block on the peer (login,
    /// blocking reads, writes, the application's handlers), so that a terminate request aborts
    /// the transport instead of waiting for the peer. Entered after a terminate request, it
    /// raises EAbortedError at once.
    class TBlockingScope {
    public:
        explicit TBlockingScope(TTCPClientThread& Thread);
        ~TBlockingScope();
        TBlockingScope(const TBlockingScope&) = delete;
        TBlockingScope& operator=(const TBlockingScope&) = delete;

    private:
        TTCPClientThread& FThread;
        bool FWasInside;
    };

    /// Login (connection-opened notification) and the closed notification.
    void HandleConnected();
    void HandleDisconnected();
    void PostTerminated();
    void Post(std::unique_ptr<TObject> Message);
    void EndConnection();

    /// Loop.
    void DispatchAction(std::unique_ptr<TObject> Action);
    void PurgeStaleTransfers();
    bool StopRequested() const { return FStopRequested.load(); }
    void AbortTransport() noexcept;

    /// Outbound actions.
    void SendChat(std::unique_ptr<TMessageChat> MessageChat);
    void SendCommand(std::unique_ptr<TMessageCommand> MessageCommand);
    void SendBinary(std::unique_ptr<TMessageBinary> MessageBinary);
    void AcceptTransferRequest(std::unique_ptr<TMessageTransferRequest> MessageTransferRequest);
    void CancelTransfer(std::unique_ptr<TMessageTransferCancel> MessageTransferCancel);
    void WriteLine(std::string_view Text);

    /// Inbound dispatch and downloads.
    bool ProcessIncoming();
    bool DispatchLine(const std::string& Line, const std::vector<std::string>& Items);
    void ReceiveBlock(const std::string& Line, const std::vector<std::string>& Items);
    bool StartAcceptedUpload(int32_t ID, TSendList& List);
    bool CancelOutgoingTransfer(int32_t ID, TSendList& List);
    void CancelDownload(int32_t ID);
    /// Held blocks (see FBlockBuffer); DownloadList must be locked. WriteHeldBlocks writes them
    /// to Download's Data and returns the reason it could not (empty when it could); the held
    /// bytes are gone either way. FlushHeldBlocks does so for whichever download they belong to,
    /// and ends that download as failed when the write fails (telling the peer when TellPeer).
    /// DropHeldBlocks forgets them when their download ID was cancelled here.
    std::string WriteHeldBlocks(TMessageBinary& Download);
    void FlushHeldBlocks(bool TellPeer);
    void DropHeldBlocks(int32_t ID);
    /// Empties FBlockBuffer down to Keep bytes, giving its storage back when it grew beyond what
    /// holding needs.
    void TrimHeldBlocks(int64_t Keep);
    /// The reading of one block's bytes (ReceiveBlock): into a download appended to in memory, or
    /// through FBlockBuffer. Each returns the reason the bytes could not be stored (empty when
    /// they were); a failure of the read itself raises and ends the connection.
    std::string ReceiveIntoMemory(TMessageBinary& Download, TMemoryStream& Memory, int64_t Size);
    std::string ReceiveHeld(TMessageBinary& Download, int64_t Size);
    /// Reads and drops Count raw bytes of a block; a failure of the read raises.
    void DiscardBlockBytes(int32_t ID, int64_t Count);
    /// Runs Read (a read of a block's bytes) and turns its failure into the end of the connection.
    template <class TRead>
    void ReadBlockBytes(int32_t ID, TRead&& Read);
    /// Room ahead in a download appended to in memory, for at least the next of Left bytes.
    void GrowDownloadMemory(const TMessageBinary& Download, TMemoryStream& Memory, int64_t Left);
    /// The bytes Download holds, counting those held for it.
    int64_t ReceivedBytes(const TMessageBinary& Download) const;

    /// Upload pump and progress.
    bool AnyUploadCleared();
    /// How many uploads would send a block in the next pump pass, counted up to Limit.
    int32_t ClearedUploads(int32_t Limit);
    void PumpUploads();
    /// MayBatch: nothing else is due (no other upload, no action, no line waiting), so the blocks
    /// that follow this one may go out in the same write.
    bool SendNextBlock(TMessageBinary* MessageBinary, TSendList& UploadList, bool MayBatch);
    bool FailUpload(TMessageBinary* MessageBinary, TSendList& UploadList, const std::string& Reason);
    /// Ends a transfer that cannot complete: logs it, tells the peer with a cancel line when
    /// TellPeer (a failed cancel write is logged, not raised) and posts one
    /// TMessageTransferFailed handing Binary back.
    void FailTransfer(std::unique_ptr<TMessageBinary> Binary, bool Upload, const std::string& Reason, bool TellPeer);
    /// Whether the server knows of this upload (its offer or its first block went out), so that
    /// ending it needs a cancel line.
    static bool PeerKnowsUpload(const TMessageBinary& Upload);
    /// Synchronous uploads behind the first wait their turn: renewed while the first one sends.
    void TouchWaitingSynchronous();
    /// At the end of a connection: every upload and every download still listed (accepted, or
    /// opened by a block no offer announced) ends as failed.
    void FailUnfinishedTransfers();
    /// Remembers a download this side ended (cancelled or failed), so that its blocks still on
    /// their way are dropped instead of opening a new download under its ID.
    void ForgetDownload(int32_t ID);
    bool DownloadWasEnded(int32_t ID) const;
    void PostProgress(int32_t Progress, int32_t ID, TDateTime ElapsedTime, TDateTime EstimatedTime,
                      uint32_t TransferRate);

    /// Commands awaiting their answer (AwaitCommandAnswers): a command line from the server with
    /// the ID of one ends its wait; one whose CommandTimeout ran out, and every one left when the
    /// connection ends, is reported with TMessageCommandFailed. Connection thread only.
    struct TAwaitedCommand {
        int32_t ID = 0;
        std::string Command;
        std::string Arguments;
        std::chrono::steady_clock::time_point SentAt{};
    };
    void AwaitAnswer(const TMessageCommand& Sent);
    void AnswerArrived(int32_t ID);
    void ExpireCommands();
    void FailAwaitedCommands(const std::string& Reason);
    /// Whether the server has been silent for longer than IdleTimeout.
    bool ServerSilent() const;
    /// When a post last ended a wait for room in the incoming queue (the idle deadline does not
    /// count the thread's own wait as the server's silence).
    std::chrono::steady_clock::time_point FQueueWaitEnded{};

    TLinkwellHashingMode FLoginHashingMode = hmOpenSSL;
    /// When the loop began or last purged, on the monotonic clock.
    std::chrono::steady_clock::time_point FTimeOutCleanUpDateTime{};
    /// IDs of downloads this side cancelled or failed, newest last, at most EndedDownloadsKept.
    std::vector<int32_t> FEndedDownloads;
    TClientCommandReceiveEvent FOnCommandReceive;
    TClientConnectedEvent FOnConnected;
    TClientDisconnectedEvent FOnDisconnected;
    TClientCustomSendEvent FOnCustomSend;
    TClientLogEvent FOnLog;
    /// Where transfers are counted (the component's), or FOwnCounters.
    TTransferCounters* FCounters = nullptr;
    std::unique_ptr<TTransferCounters> FOwnCounters;
    TTCPClientParams* FParameters = nullptr;          ///< shared, not owned; read live
    std::unique_ptr<TTCPClientParams> FOwnParameters; ///< defaults when none were given
    std::unique_ptr<TActionWaker> FWaker;
    /// Whole blocks of the download FHeldID when it is not simply appended to in memory (a file,
    /// or a position inside the data). They gather here, so that a block reaches the download
    /// whole or not at all and a stream of blocks costs one write per HeldWriteBytes rather than
    /// one per block, and reach its Data in one write (WriteHeldBlocks) when they fill that
    /// amount, when the download is complete, before it leaves the list in any way but the
    /// application's own cancel, before another download's block, and when the connection goes
    /// quiet. It never holds more than HeldWriteBytes: a larger block is written batch by batch
    /// as it arrives and cut off Data again when it does not arrive whole (ReceiveHeld). Reused;
    /// given back when a cancel or a failure empties it. Connection thread.
    std::unique_ptr<TMemoryStream> FBlockBuffer;
    int32_t FHeldID = 0;           ///< the download whose blocks FBlockBuffer holds, when it holds any
    int64_t FHeldBaseSize = 0;     ///< that download's Data size when its first held block came
    std::chrono::steady_clock::time_point FHeldSince{}; ///< when the first held block came
    /// The next block of an upload, taken from its data before the block's header goes out.
    /// Reused from block to block; connection thread.
    std::vector<char> FUploadBuffer;
    /// The blocks of an upload from memory that go out in one write: their header and size lines
    /// one after the other in FBatchHeads, each with its bytes in FBatchPieces. Connection thread.
    std::string FBatchHeads;
    std::vector<TWritePiece> FBatchPieces;
    /// Set by the owner's terminate request (sequentially consistent, paired with FInBlocking).
    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FInBlocking{false};
    std::atomic<bool> FAborted{false};
    /// TMessageConnected (true) has been posted; from then on the application is always told the
    /// end (TMessageConnected false, TMessageTerminated), even when the connect step fails later.
    /// Written by the connection thread; the owner reads it through LoginAccepted().
    std::atomic<bool> FLoginAccepted{false};
    /// Written by the connection thread; the owner reads it through SessionReady().
    std::atomic<bool> FSessionReady{false};
    /// Written by the connection thread; the owner reads it through NameRefused().
    std::atomic<bool> FNameRefused{false};
    /// TTCPClientParameters::AnnounceAfterUserName.
    bool FAnnounceAfterUserName = false;
    std::string FEndReason;
    uint32_t FLoginTimeout = 0;
    uint32_t FCommandTimeout = 0;
    uint32_t FIdleTimeout = 0;
    bool FAutoSendBuffer = false; ///< leave the send buffer's size to the system
    bool FAwaitCommandAnswers = false;
    /// Awaited commands by the order they were sent (the oldest first), and the same by ID, so
    /// that an answer finds the oldest command under its ID without a search.
    std::map<uint64_t, TAwaitedCommand> FAwaitedCommands;
    std::set<std::pair<int32_t, uint64_t>> FAwaitedByID;
    uint64_t FAwaitedSent = 0;
    /// Ends the wait of the oldest awaited command with TMessageCommandFailed.
    void FailOldestAwaited(bool TimedOut, const std::string& Reason);
    /// This connection's number, unique in the process (never 0); marks the offers it posts.
    const uint64_t FConnectionNumber;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
