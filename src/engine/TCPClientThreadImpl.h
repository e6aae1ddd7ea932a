#pragma once

// The connection thread's private part: its state and the work of the connection (login,
// actions, inbound lines and blocks, the upload pump, commands awaiting answers). Only the
// library's engine sources include it; TTCPClientThread owns one and forwards to it.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "AwaitedCommands.h"
#include "linkwell/engine/TCPClientThread.h"

namespace linkwell {

class TTCPClientThread::TImpl {
public:
    TImpl(TTCPClientThread& Owner, const TTCPClientParameters& TCPClientParameters);
    /// The same with the component's rate budget (null for none) and the store that keeps what a
    /// break cuts for the next connection (null: nothing is kept).
    TImpl(TTCPClientThread& Owner, const TTCPClientParameters& TCPClientParameters, std::shared_ptr<TRateBudget> Budget,
          TResumeStore* Resume = nullptr);
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    /// The thread body and the owner's terminate request (TTCPClientThread forwards both).
    void Execute();
    void OnTerminateRequested();
    /// What the owner's destructor does once the thread has ended: closes what is still open.
    void Shutdown();

    void Log(const std::string& Text, bool Debug);
    void Log(const std::string& Text, bool Debug, TLinkwellLogLevel Level);
    int32_t GenerateUniqueTransferID();
    int32_t GenerateUniqueCommandID();
    void LockTransferLists();
    void UnLockTransferLists();
    bool Terminated() const { return FOwner.Terminated(); }

    TTCPClientThread& FOwner; ///< the thread object that owns this part
    /// The owner's public fields under their own names: the connection's code reads and writes
    /// them where the application may see them.
    /// @{
    TObject*& Parent;
    std::unique_ptr<TTCPClient>& IdTCPClient;
    TTextEncoding& ByteEncoding;
    std::string& LoginName;
    std::string& PassWord;
    std::string& UserName;
    bool& LoggingOn;
    std::unique_ptr<TDownloadList>& DownloadList;
    std::unique_ptr<TSendList>& SendList;
    std::unique_ptr<TSendList>& SendListSynchronous;
    std::unique_ptr<TCommandList>& CommandList;
    TThreadMessageQueue*& ActionMessageQueue;
    TThreadMessageQueue*& IncomingMessageQueue;
    std::atomic<bool>& ErrorIncorrectLogIn;
    /// @}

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
        explicit TBlockingScope(TImpl& Thread);
        ~TBlockingScope();
        TBlockingScope(const TBlockingScope&) = delete;
        TBlockingScope& operator=(const TBlockingScope&) = delete;

    private:
        TImpl& FThread;
        bool FWasInside;
    };

    /// The closed notification.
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
    /// Sends an upload's offer (with agreement) or clears it for sending (without); Entry is the
    /// listed upload.
    void AnnounceUpload(TMessageBinary& Entry);

    /// Inbound dispatch and downloads.
    bool ProcessIncoming();
    /// How long the quiet idle mode waits for a line when there is no work (milliseconds).
    int QuietWaitMs() const;
    bool DispatchLine(const std::string& Line, const std::vector<std::string>& Items);

    /// Ends a transfer that cannot complete: logs it, tells the peer with a cancel line when
    /// TellPeer (a failed cancel write is logged, not raised) and posts one
    /// TMessageTransferFailed handing Binary back.
    void FailTransfer(std::unique_ptr<TMessageBinary> Binary, bool Upload, const std::string& Reason, bool TellPeer);
    /// Whether the server knows of this upload (its offer or its first block went out), so that
    /// ending it needs a cancel line.
    static bool PeerKnowsUpload(const TMessageBinary& Upload);
    /// At the end of a connection: every upload and every download still listed (accepted, or
    /// opened by a block no offer announced) ends as failed.
    void FailUnfinishedTransfers();
    /// Posts a TMessageProgress for transfer ID.
    void PostProgress(int32_t Progress, int32_t ID, TDateTime ElapsedTime, TDateTime EstimatedTime,
                      uint32_t TransferRate);

    /// Commands awaiting their answer (AwaitCommandAnswers, see TAwaitedCommands): each wait
    /// that ends without its answer is logged and posted as TMessageCommandFailed.
    void AwaitAnswer(const TMessageCommand& Sent);
    void ExpireCommands();
    void FailAwaitedCommands(const std::string& Reason);
    void PostCommandFailure(std::unique_ptr<TMessageCommandFailed> Failure);
    /// Whether the server has been silent for longer than IdleTimeout.
    bool ServerSilent() const;
    /// When a post last ended a wait for room in the incoming queue (the idle deadline does not
    /// count the thread's own wait as the server's silence).
    std::chrono::steady_clock::time_point FQueueWaitEnded{};

    /// When the loop began or last purged, on the monotonic clock.
    std::chrono::steady_clock::time_point FTimeOutCleanUpDateTime{};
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
    /// Set by the owner's terminate request (sequentially consistent, paired with FInBlocking).
    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FInBlocking{false};
    std::atomic<bool> FAborted{false};
    std::string FEndReason;
    uint32_t FIdleTimeout = 0;
    bool FAutoSendBuffer = false; ///< leave the send buffer's size to the system
    bool FQuietIdle = false;      ///< wait for a line until the next deadline instead of 1 ms
    /// The login exchange and its outcome (TLogin).
    class TLogin;
    std::unique_ptr<TLogin> FLogin;
    /// The upload pump (TUploads).
    class TUploads;
    std::unique_ptr<TUploads> FUploads;
    /// The downloads' blocks: where their bytes go, what is held for a file (TDownloads).
    class TDownloads;
    std::unique_ptr<TDownloads> FDownloads;
    /// Resuming transfers a break cut (TResume, Resume.h); null without a resume store.
    class TResume;
    std::unique_ptr<TResume> FResume;
    /// Limits and pauses of the transfers (TPacing).
    class TPacing;
    std::unique_ptr<TPacing> FPacing;
    /// Null unless commands await their answer.
    std::unique_ptr<engine_detail::TAwaitedCommands> FAwaited;
    /// This connection's number, unique in the process (never 0); marks the offers it posts.
    const uint64_t FConnectionNumber;
};

} // namespace linkwell
