// The connection thread: construction, the thread body with its loop and end sequence, the
// closed-connection handler, logging, IDs, the purge and the transfer-list locks. The actions
// and the inbound dispatch live in TCPClientThread_Actions.cpp and TCPClientThread_Inbound.cpp;
// the login, the downloads' blocks, the upload pump and the commands awaiting answers are classes
// of their own (Login, Downloads, Uploads, AwaitedCommands).

#include "TCPClientThreadImpl.h"

#include <algorithm>
#include <exception>
#include <mutex>
#ifdef _WIN32
#include "platform/win32/Win32.h"
#else
#include "PosixCalls.h"
#endif

#include "Downloads.h"
#include "Login.h"
#include "Pacing.h"
#include "Resume.h"
#include "TCPClientThreadHelpers.h"
#include "Uploads.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Random.h"

namespace linkwell {

using engine_detail::ElapsedMs;
using engine_detail::TakeAs;
using engine_detail::TSteadyClock;

namespace {
// IDs are drawn from 0 .. IDDrawRange-1 and negated.
constexpr int64_t IDDrawRange = 2147483647;
// Numbers the connection threads of the process.
std::atomic<uint64_t> GConnectionCount{0};

} // namespace

TTCPClientThread::TTCPClientThread(const TTCPClientParameters& TCPClientParameters)
    : FImpl(std::make_unique<TImpl>(*this, TCPClientParameters)) {
    Start();
}

TTCPClientThread::TTCPClientThread(const TTCPClientParameters& TCPClientParameters, std::shared_ptr<TRateBudget> Budget)
    : FImpl(std::make_unique<TImpl>(*this, TCPClientParameters, std::move(Budget))) {
    Start();
}

TTCPClientThread::TTCPClientThread(const TTCPClientParameters& TCPClientParameters, std::shared_ptr<TRateBudget> Budget,
                                   TResumeStore* Resume)
    : FImpl(std::make_unique<TImpl>(*this, TCPClientParameters, std::move(Budget), Resume)) {
    Start();
}

TTCPClientThread::~TTCPClientThread() {
    // The owner normally has waited already; never let Execute outlive the members it uses.
    if (!Finished())
        Terminate();
    WaitFor();
    FImpl->Shutdown();
}

void TTCPClientThread::Execute() {
    FImpl->Execute();
}

void TTCPClientThread::OnTerminateRequested() {
    FImpl->OnTerminateRequested();
}

void TTCPClientThread::Log(const std::string& Text, bool Debug) {
    FImpl->Log(Text, Debug);
}

void TTCPClientThread::Log(const std::string& Text, bool Debug, TLinkwellLogLevel Level) {
    FImpl->Log(Text, Debug, Level);
}

int32_t TTCPClientThread::GenerateUniqueTransferID() {
    return FImpl->GenerateUniqueTransferID();
}

int32_t TTCPClientThread::GenerateUniqueCommandID() {
    return FImpl->GenerateUniqueCommandID();
}

void TTCPClientThread::LockTransferLists() {
    FImpl->LockTransferLists();
}

void TTCPClientThread::UnLockTransferLists() {
    FImpl->UnLockTransferLists();
}

uint64_t TTCPClientThread::ConnectionNumber() const {
    return FImpl->FConnectionNumber;
}

bool TTCPClientThread::LoginAccepted() const {
    return FImpl->FLogin->Accepted.load();
}

bool TTCPClientThread::SessionReady() const {
    return FImpl->FLogin->SessionReady.load();
}

bool TTCPClientThread::NameRefused() const {
    return FImpl->FLogin->NameRefused.load();
}

const std::string& TTCPClientThread::EndReason() const {
    return FImpl->FEndReason;
}

TTCPClientThread::TImpl::TImpl(TTCPClientThread& Owner, const TTCPClientParameters& TCPClientParameters)
    : TImpl(Owner, TCPClientParameters, nullptr, nullptr) {}

TTCPClientThread::TImpl::TImpl(TTCPClientThread& Owner, const TTCPClientParameters& TCPClientParameters,
                               std::shared_ptr<TRateBudget> Budget, TResumeStore* Resume)
    : FOwner(Owner), Parent(Owner.Parent), IdTCPClient(Owner.IdTCPClient), ByteEncoding(Owner.ByteEncoding),
      LoginName(Owner.LoginName), PassWord(Owner.PassWord), UserName(Owner.UserName), LoggingOn(Owner.LoggingOn),
      DownloadList(Owner.DownloadList), SendList(Owner.SendList), SendListSynchronous(Owner.SendListSynchronous),
      CommandList(Owner.CommandList), ActionMessageQueue(Owner.ActionMessageQueue),
      IncomingMessageQueue(Owner.IncomingMessageQueue), ErrorIncorrectLogIn(Owner.ErrorIncorrectLogIn),
      FConnectionNumber(++GConnectionCount) {
    ByteEncoding = TTextEncoding::UTF8;
    LoggingOn = TCPClientParameters.LoggingOn;
    DownloadList = std::make_unique<TDownloadList>();
    SendList = std::make_unique<TSendList>();
    SendListSynchronous = std::make_unique<TSendList>();
    CommandList = std::make_unique<TCommandList>();
    Parent = TCPClientParameters.Parent;
    FParameters = TCPClientParameters.Parameters;
    if (!FParameters) {
        // Without shared settings the thread runs on the defaults.
        FOwnParameters = std::make_unique<TTCPClientParams>();
        FParameters = FOwnParameters.get();
    }

    IdTCPClient = std::make_unique<TTCPClient>();
    IdTCPClient->Host = TCPClientParameters.Host;
    // The connection's port is 16 bits wide: only the low 16 bits of the setting are used.
    IdTCPClient->Port = static_cast<uint16_t>(TCPClientParameters.Port & 0xFFFFu);
    IdTCPClient->OnConnected = [this] { FLogin->Run(); };
    IdTCPClient->OnDisconnected = [this] { HandleDisconnected(); };

    LoginName = TCPClientParameters.LoginName;
    PassWord = TCPClientParameters.PassWord;
    UserName = TCPClientParameters.UserName;
    ActionMessageQueue = TCPClientParameters.ActionMessageQueue;
    IncomingMessageQueue = TCPClientParameters.IncomingMessageQueue;

    FOnCommandReceive = TCPClientParameters.OnCommandReceive;
    FOnConnected = TCPClientParameters.OnConnected;
    FOnDisconnected = TCPClientParameters.OnDisconnected;
    FOnCustomSend = TCPClientParameters.OnCustomSend;
    FOnLog = TCPClientParameters.OnLog;
    FCounters = TCPClientParameters.Counters;
    if (!FCounters) {
        FOwnCounters = std::make_unique<TTransferCounters>();
        FCounters = FOwnCounters.get();
    }

    // TLS (1.2 or later, certificate and host name verified) is run by the TCP client itself
    // right after the TCP connect and before the first line.
    // Either of the record's two switches asks for TLS: a record filled through the group alone
    // never falls back to a plain connection.
    IdTCPClient->TLS = TCPClientParameters.TLS;
    IdTCPClient->TLS.Enabled = TCPClientParameters.SSLTLSUse || TCPClientParameters.TLS.Enabled;
    IdTCPClient->TLS.OnVerifyFailed = nullptr;
    if (TCPClientParameters.OnTLSVerifyFailed) {
        IdTCPClient->TLS.OnVerifyFailed = [Hook = TCPClientParameters.OnTLSVerifyFailed,
                                           Sender = Parent](const TTLSVerifyFailure& Failure) {
            bool Accept = false;
            Hook(Sender, Failure, Accept);
            return Accept;
        };
    }

    // Deadlines, all off at 0. A block read that gets no byte counts as a silent server, like a
    // line wait in the loop.
    IdTCPClient->ConnectTimeoutMs = TCPClientParameters.Deadlines.ConnectTimeout;
    IdTCPClient->HandshakeTimeoutMs = TCPClientParameters.Deadlines.HandshakeTimeout;
    IdTCPClient->Network = TCPClientParameters.Network;
    IdTCPClient->SetWriteStallLimit(TCPClientParameters.Deadlines.WriteTimeout);
    IdTCPClient->SetReadStallLimit(TCPClientParameters.Deadlines.IdleTimeout);
    FIdleTimeout = TCPClientParameters.Deadlines.IdleTimeout;
    FAutoSendBuffer = TCPClientParameters.AutoSendBuffer;
    FQuietIdle = TCPClientParameters.QuietIdle;
    if (TCPClientParameters.AwaitCommandAnswers || TCPClientParameters.Deadlines.CommandTimeout > 0)
        FAwaited = std::make_unique<engine_detail::TAwaitedCommands>(MaxAwaitedCommands,
                                                                     TCPClientParameters.Deadlines.CommandTimeout);

    FWaker = std::make_unique<TActionWaker>(*IdTCPClient);
    FDownloads = std::make_unique<TDownloads>(*this);
    FUploads = std::make_unique<TUploads>(*this);
    FPacing = std::make_unique<TPacing>(*this, std::move(Budget));
    FLogin = std::make_unique<TLogin>(*this, TCPClientParameters);
    if (Resume)
        FResume = std::make_unique<TResume>(*this, *Resume);
}

void TTCPClientThread::TImpl::Shutdown() {
    // Normally closed already by the end sequence; when still open this runs HandleDisconnected
    // on the destroying thread, whose posts must never wait for room in a full queue.
    FStopRequested.store(true);
    try {
        IdTCPClient->Disconnect();
    } catch (const std::exception&) {
        // A destructor raises nothing; the connection is gone either way.
    }
    IdTCPClient.reset();
    DownloadList.reset();
    CommandList.reset();
    SendList.reset();
    SendListSynchronous.reset();
}

// ---------------------------------------------------------------------------------------------
// Termination

TTCPClientThread::TImpl::TBlockingScope::TBlockingScope(TImpl& Thread)
    : FThread(Thread), FWasInside(Thread.FInBlocking.exchange(true)) {
    // Paired with OnTerminateRequested: either the owner sees FInBlocking and aborts the
    // transport, or this thread sees the request here. Both atomics are sequentially consistent.
    if (FThread.FStopRequested.load()) {
        FThread.FInBlocking.store(FWasInside);
        throw EAbortedError("Connection closed: the connection thread is terminating.");
    }
}

TTCPClientThread::TImpl::TBlockingScope::~TBlockingScope() {
    FThread.FInBlocking.store(FWasInside);
}

void TTCPClientThread::TImpl::OnTerminateRequested() {
    FStopRequested.store(true);
    // Ends a line wait at once; a thread blocked on the peer (login, size line, raw bytes, a
    // write the peer does not take, an application handler) is aborted so that the owner's
    // wait always ends.
    IdTCPClient->Wake();
    // A post waiting for room in a full incoming queue gives up waiting (FStopRequested is set).
    if (IncomingMessageQueue)
        IncomingMessageQueue->WakeWaiting();
    if (FInBlocking.load())
        AbortTransport();
}

void TTCPClientThread::TImpl::AbortTransport() noexcept {
    if (!FAborted.exchange(true))
        IdTCPClient->Abort();
}

// ---------------------------------------------------------------------------------------------
// Thread body

void TTCPClientThread::TImpl::Execute() {
    // A name that top -H, perf and debuggers show for this connection's thread.
#ifdef _WIN32
    win32::NameThisThread(L"linkwell-conn");
#else
    posix::NameThisThread("linkwell-conn");
#endif
    if (ActionMessageQueue)
        ActionMessageQueue->SetWaker(FWaker.get());
    struct TUnregister {
        TThreadMessageQueue* Queue;
        ~TUnregister() {
            if (Queue)
                Queue->SetWaker(nullptr);
        }
    } Unregister{ActionMessageQueue};

    ErrorIncorrectLogIn = false;
    Log("Connecting to server: " + IdTCPClient->Host + ":" + std::to_string(IdTCPClient->Port), false);
    try {
        TBlockingScope Blocking(*this);
        IdTCPClient->Connect(); // the login runs inside (TLogin::Run)
    } catch (const std::exception& E) {
        Log(std::string("Error connecting to server: ") + E.what(), false, TLinkwellLogLevel::Error);
        if (!StopRequested())
            FEndReason = E.what();
        if (!FLogin->Accepted)
            return;
        // The connection broke after the login was accepted (during the user name exchange or in
        // the application's OnConnected): the application has been told it is connected, so it
        // is told the end as well, as after any other connection.
        try {
            EndConnection();
            PostTerminated();
        } catch (const std::exception& EndError) {
            Log(EndError.what(), true, TLinkwellLogLevel::Error);
        }
        Log("Client connection thread terminated.", true);
        return;
    }

    FTimeOutCleanUpDateTime = TSteadyClock::now();
    try {
        if (FResume)
            FResume->Start();
        while (!StopRequested() && !Terminated() && IdTCPClient->Connected()) {
            if (ActionMessageQueue && ActionMessageQueue->Count() > 0)
                DispatchAction(ActionMessageQueue->Pop());
            ProcessIncoming();
            FPacing->Tick(TSteadyClock::now());
            if (ElapsedMs(FTimeOutCleanUpDateTime, TSteadyClock::now()) > FParameters->TransferDataPurgeInterval()) {
                PurgeStaleTransfers();
                FTimeOutCleanUpDateTime = TSteadyClock::now();
            }
            if (FAwaited && !FAwaited->Empty())
                ExpireCommands();
            if (ServerSilent()) {
                FEndReason = "Nothing came from the server for more than " + std::to_string(FIdleTimeout) + " ms.";
                Log(FEndReason + " Connection dropped.", true, TLinkwellLogLevel::Warning);
                break;
            }
        }
        if (FEndReason.empty() && !StopRequested() && !Terminated())
            FEndReason = "The connection was closed by the server.";
    } catch (const std::exception& E) {
        Log(E.what(), true, TLinkwellLogLevel::Error);
        if (!StopRequested())
            FEndReason = E.what();
    }

    try {
        FailUnfinishedTransfers();
    } catch (const std::exception& E) {
        Log(E.what(), true, TLinkwellLogLevel::Error);
    }
    try {
        FailAwaitedCommands("disconnected");
    } catch (const std::exception& E) {
        Log(E.what(), true, TLinkwellLogLevel::Error);
    }
    try {
        EndConnection();
        PostTerminated();
    } catch (const std::exception& E) {
        Log(E.what(), true, TLinkwellLogLevel::Error);
    }
    Log("Client connection thread terminated.", true);
}

// Closes the connection and reports it once: through the closed notification when the
// connection is still open, directly otherwise (so a connection the thread itself closed
// earlier is reported a second time).
void TTCPClientThread::TImpl::EndConnection() {
    if (!FAborted.load()) {
        bool Open = false;
        try {
            Open = IdTCPClient->Connected();
        } catch (const std::exception&) {
            if (!FAborted.load())
                throw;
            // Aborted by a terminate request just now: handled below.
        }
        if (!FAborted.load()) {
            if (Open)
                IdTCPClient->Disconnect();
            else
                HandleDisconnected();
            return;
        }
    }
    // The transport was aborted: it can only be closed. Close it without the notification and
    // report the disconnection once, directly.
    auto Notification = std::move(IdTCPClient->OnDisconnected);
    IdTCPClient->OnDisconnected = nullptr;
    try {
        IdTCPClient->Disconnect();
    } catch (const std::exception&) {
        // Nothing more can be done with an aborted transport.
    }
    IdTCPClient->OnDisconnected = std::move(Notification);
    HandleDisconnected();
}

void TTCPClientThread::TImpl::DispatchAction(std::unique_ptr<TObject> Action) {
    if (!Action)
        return; // a null entry carries nothing to send
    if (auto Chat = TakeAs<TMessageChat>(Action))
        SendChat(std::move(Chat));
    else if (auto Command = TakeAs<TMessageCommand>(Action))
        SendCommand(std::move(Command));
    else if (auto Binary = TakeAs<TMessageBinary>(Action))
        SendBinary(std::move(Binary));
    else if (auto Request = TakeAs<TMessageTransferRequest>(Action))
        AcceptTransferRequest(std::move(Request));
    else if (auto Cancel = TakeAs<TMessageTransferCancel>(Action))
        CancelTransfer(std::move(Cancel));
    else if (auto Limit = TakeAs<TMessageTransferLimit>(Action))
        FPacing->Limit(*Limit);
    else if (auto Pause = TakeAs<TMessageTransferPause>(Action))
        FPacing->Pause(*Pause);
    else if (auto Limits = TakeAs<TMessageRateLimits>(Action))
        FPacing->SetConnectionLimits(Limits->Limits);
    else if (FOnCustomSend) {
        TBlockingScope Blocking(*this);
        FOnCustomSend(Parent, IdTCPClient.get(), ByteEncoding, std::move(Action));
    }
    // else: a class the thread does not handle; freed here.
}

// ---------------------------------------------------------------------------------------------
// Notifications and messages

void TTCPClientThread::TImpl::HandleDisconnected() {
    if (FOnDisconnected)
        FOnDisconnected(Parent, IdTCPClient.get());
    auto Message = std::make_unique<TMessageConnected>();
    Message->Connected = false;
    Post(std::move(Message));
    Log("Disconnected from server.", true, TLinkwellLogLevel::Info);
}

void TTCPClientThread::TImpl::PostTerminated() {
    auto Message = std::make_unique<TMessageTerminated>();
    Message->Terminated = true;
    Message->OwnerThread = &FOwner;
    Post(std::move(Message));
}

void TTCPClientThread::TImpl::Post(std::unique_ptr<TObject> Message) {
    // Within the application's limits; a terminate request ends a wait for room.
    if (IncomingMessageQueue && IncomingMessageQueue->AddWithin(std::move(Message), FStopRequested))
        FQueueWaitEnded = TSteadyClock::now();
}

void TTCPClientThread::TImpl::Log(const std::string& Text, bool Debug) {
    Log(Text, Debug, Debug ? TLinkwellLogLevel::Debug : TLinkwellLogLevel::Info);
}

void TTCPClientThread::TImpl::Log(const std::string& Text, bool Debug, TLinkwellLogLevel Level) {
    if (FOnLog) {
        try {
            FOnLog(Parent, Level, FConnectionNumber, Text);
        } catch (...) {
            // A log handler that raises must not change what the connection does.
        }
    }
    if (!LoggingOn)
        return;
    auto Message = std::make_unique<TMessageLog>();
    Message->Text = Text;
    Message->Debug = Debug;
    Post(std::move(Message));
}

// ---------------------------------------------------------------------------------------------
// IDs, locks and the purge

int32_t TTCPClientThread::TImpl::GenerateUniqueTransferID() {
    for (;;) {
        const auto Candidate = static_cast<int32_t>(-RandomBelow(IDDrawRange));
        if (Candidate != 0 && DownloadList->Find(Candidate) < 0 && SendList->Find(Candidate) < 0 &&
            SendListSynchronous->Find(Candidate) < 0)
            return Candidate;
    }
}

int32_t TTCPClientThread::TImpl::GenerateUniqueCommandID() {
    for (;;) {
        const auto Candidate = static_cast<int32_t>(-RandomBelow(IDDrawRange));
        if (Candidate != 0 && CommandList->Find(Candidate) < 0)
            return Candidate;
    }
}

// Lock order, everywhere in the thread: DownloadList, then SendList, then SendListSynchronous.
void TTCPClientThread::TImpl::LockTransferLists() {
    DownloadList->Lock();
    SendList->Lock();
    SendListSynchronous->Lock();
}

void TTCPClientThread::TImpl::UnLockTransferLists() {
    DownloadList->UnLock();
    SendList->UnLock();
    SendListSynchronous->UnLock();
}

// An upload untouched for longer than the invalid interval (on the monotonic clock) ends as
// failed: the application is told, and so is the server when it knows of the upload, so that it
// drops the offer instead of waiting for blocks that never come.
void TTCPClientThread::TImpl::PurgeStaleTransfers() {
    const auto Current = TSteadyClock::now();
    const auto PurgeList = [&](TSendList& List) {
        std::lock_guard Guard(List);
        for (int32_t I = List.Count() - 1; I >= 0; --I) {
            const auto* Upload = dynamic_cast<const TMessageBinary*>(List.Items(I));
            if (!Upload || ElapsedMs(Upload->TouchedAt, Current) <= FParameters->TransferDataInvalidInterval())
                continue;
            std::unique_ptr<TTCPServerMessageID> Entry = List.Delete(I);
            std::unique_ptr<TMessageBinary> Stale(static_cast<TMessageBinary*>(Entry.release()));
            const bool TellPeer = PeerKnowsUpload(*Stale);
            FailTransfer(std::move(Stale), true,
                         "no activity for more than " + std::to_string(FParameters->TransferDataInvalidInterval()) +
                             " ms",
                         TellPeer);
        }
    };
    PurgeList(*SendList);
    PurgeList(*SendListSynchronous);
}

bool TTCPClientThread::TImpl::PeerKnowsUpload(const TMessageBinary& Upload) {
    return (Upload.RequireAgreement == raTrue && Upload.RequestSent) || Upload.DownloadStartTime != 0;
}

void TTCPClientThread::TImpl::FailTransfer(std::unique_ptr<TMessageBinary> Binary, bool Upload,
                                           const std::string& Reason, bool TellPeer) {
    const int32_t ID = Binary->ID;
    if (FResume)
        FResume->Forget(ID);
    (Upload ? FCounters->UploadsFailed : FCounters->DownloadsFailed).fetch_add(1, std::memory_order_relaxed);
    Log(std::string(Upload ? "Upload failed: " : "Download failed: ") + std::to_string(ID) + " " + Binary->FileName +
            ": " + Reason,
        true, TLinkwellLogLevel::Warning);
    if (TellPeer) {
        try {
            WriteLine(protocol::FormatCancel(ID));
        } catch (const std::exception& E) {
            Log(std::string("Exception: ") + E.what(), true, TLinkwellLogLevel::Error);
        }
    }
    if (!Upload)
        engine_detail::GiveBackRoomAhead(Binary->Data.get());
    auto Message = std::make_unique<TMessageTransferFailed>();
    Message->ID = ID;
    Message->Upload = Upload;
    Message->Reason = Reason;
    Message->Binary = std::move(Binary);
    Post(std::move(Message));
}

void TTCPClientThread::TImpl::FailUnfinishedTransfers() {
    const std::string Reason = "the connection ended before the transfer was complete";
    if (FResume && FResume->KeepsTransfers()) {
        // Kept for the next connection of the series, with what arrived whole written first.
        LockTransferLists();
        try {
            FDownloads->FlushHeldBlocks(false);
            FResume->KeepListed();
        } catch (...) {
            UnLockTransferLists();
            throw;
        }
        UnLockTransferLists();
    }
    for (TSendList* List : {SendList.get(), SendListSynchronous.get()}) {
        std::lock_guard Guard(*List);
        while (List->Count() > 0) {
            std::unique_ptr<TTCPServerMessageID> Entry = List->Delete(0);
            if (auto* Upload = dynamic_cast<TMessageBinary*>(Entry.get())) {
                Entry.release();
                FailTransfer(std::unique_ptr<TMessageBinary>(Upload), true, Reason, false);
            }
        }
    }
    std::lock_guard Guard(*DownloadList);
    // Blocks that arrived whole reach their download's data before it is handed back.
    FDownloads->FlushHeldBlocks(false);
    // Every download ends with one result: also one that no offer announced, whose start the
    // application was shown (its first block posted the 0 % report).
    while (DownloadList->Count() > 0)
        FailTransfer(DownloadList->Delete(0), false, Reason, false);
}

// Silence is the server's only: time this thread spent waiting for room in the incoming queue
// was time it read nothing, whatever the server sent meanwhile, so the deadline counts from the
// end of such a wait at the earliest. A whole line already read in and not yet handled came from
// the server too: what was received is handled before the connection may be dropped.
bool TTCPClientThread::TImpl::ServerSilent() const {
    if (FIdleTimeout == 0)
        return false;
    const auto Since = std::max(IdTCPClient->LastReceived(), FQueueWaitEnded);
    return ElapsedMs(Since, TSteadyClock::now()) > FIdleTimeout && !IdTCPClient->HasBufferedLine();
}

void TTCPClientThread::TImpl::AwaitAnswer(const TMessageCommand& Sent) {
    if (FAwaited)
        if (auto Ended = FAwaited->Await(Sent, TSteadyClock::now()))
            PostCommandFailure(std::move(Ended));
}

void TTCPClientThread::TImpl::ExpireCommands() {
    for (auto& Ended : FAwaited->Expire(TSteadyClock::now()))
        PostCommandFailure(std::move(Ended));
}

void TTCPClientThread::TImpl::FailAwaitedCommands(const std::string& Reason) {
    if (!FAwaited)
        return;
    for (auto& Ended : FAwaited->FailAll(Reason))
        Post(std::move(Ended));
}

void TTCPClientThread::TImpl::PostCommandFailure(std::unique_ptr<TMessageCommandFailed> Failure) {
    Log("Command " + std::string(Failure->TimedOut ? "timed out" : "no longer awaited") + ": " +
            std::to_string(Failure->ID) + " " + Failure->Command,
        true, TLinkwellLogLevel::Warning);
    Post(std::move(Failure));
}

void TTCPClientThread::TImpl::PostProgress(int32_t Progress, int32_t ID, TDateTime ElapsedTime, TDateTime EstimatedTime,
                                           uint32_t TransferRate) {
    auto Message = std::make_unique<TMessageProgress>();
    Message->ID = ID;
    Message->Progress = Progress;
    Message->ElapsedTime = ElapsedTime;
    Message->EstimatedTime = EstimatedTime;
    Message->RemainingTime = EstimatedTime != 0 ? EstimatedTime - ElapsedTime : 0;
    Message->TransferRate = TransferRate;
    Post(std::move(Message));
}

} // namespace linkwell
