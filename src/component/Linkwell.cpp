#include "linkwell/component/Linkwell.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "engine/Resume.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Random.h"
#include "linkwell/platform/Text.h"
#include "net/SocketTransport.h"

namespace linkwell {

namespace {

// The rate budgets of the components that have one, by component. Kept here rather than in the
// component so that the component's layout stays as the installed header has it. Made on first
// use and never destroyed, so that a component with static storage may still reach it when it is
// destroyed at exit, whatever the order of destruction.
struct TBudgetTable {
    std::mutex Lock;
    std::map<const TLinkwellClient*, std::shared_ptr<TRateBudget>> Budgets;
};

TBudgetTable& Budgets() {
    static TBudgetTable* const Table = new TBudgetTable;
    return *Table;
}

std::shared_ptr<TRateBudget> BudgetOf(const TLinkwellClient* Client) {
    TBudgetTable& Table = Budgets();
    std::lock_guard Guard(Table.Lock);
    const auto It = Table.Budgets.find(Client);
    return It == Table.Budgets.end() ? nullptr : It->second;
}

// The component's budget, made (without limits) when it has none.
std::shared_ptr<TRateBudget> BudgetFor(const TLinkwellClient* Client) {
    TBudgetTable& Table = Budgets();
    std::lock_guard Guard(Table.Lock);
    std::shared_ptr<TRateBudget>& Entry = Table.Budgets[Client];
    if (!Entry)
        Entry = std::make_shared<TRateBudget>();
    return Entry;
}

// The resume setting of each component that set it, and the store of the transfers a break cut
// (made at the first Connect with it on); here beside the budgets, for the same reason. The store
// outlives every thread of its component, which ends its thread before it goes.
struct TResumeSide {
    bool On = false;
    std::unique_ptr<TResumeStore> Store;
};
std::mutex GResumeLock;
std::map<const TLinkwellClient*, TResumeSide> GResume;

// The store for the next thread of Client: null unless resume is on (with Reconnect).
TResumeStore* ResumeStoreFor(const TLinkwellClient* Client, bool Reconnect) {
    std::lock_guard Guard(GResumeLock);
    const auto It = GResume.find(Client);
    if (It == GResume.end() || !It->second.On || !Reconnect)
        return nullptr;
    if (!It->second.Store)
        It->second.Store = std::make_unique<TResumeStore>();
    return It->second.Store.get();
}

// Ends every transfer Client's store keeps as failed: the series that would have resumed them is
// over.
void FailKeptTransfers(const TLinkwellClient* Client, TTransferCounters& Counters, TThreadMessageQueue& Queue,
                       const std::string& Reason) {
    std::vector<TResumeStore::TUpload> Uploads;
    std::vector<TResumeStore::TDownload> Downloads;
    {
        std::lock_guard Guard(GResumeLock);
        const auto It = GResume.find(Client);
        if (It == GResume.end() || !It->second.Store)
            return;
        Uploads = It->second.Store->TakeUploads();
        Downloads = It->second.Store->TakeDownloads();
    }
    const auto Fail = [&](std::unique_ptr<TMessageBinary> Binary, bool Upload) {
        (Upload ? Counters.UploadsFailed : Counters.DownloadsFailed).fetch_add(1);
        auto Message = std::make_unique<TMessageTransferFailed>();
        Message->ID = Binary->ID;
        Message->Upload = Upload;
        Message->Reason = Reason;
        Message->Binary = std::move(Binary);
        Queue.Add(std::move(Message));
    };
    for (TResumeStore::TUpload& Kept : Uploads)
        Fail(std::move(Kept.Binary), true);
    for (TResumeStore::TDownload& Kept : Downloads)
        Fail(std::move(Kept.Binary), false);
}

// The owner given to termination messages whose thread has already been ended and freed. Its
// address is never that of a thread object.
const char EndedThreadOwner = 0;

// The component whose thread-side event handler runs on this thread right now, if any. Such a
// handler runs on the connection thread, which Disconnect would have to wait for: Disconnect
// (and so Connect) refuses instead of ending the connection under the handler's feet.
thread_local const TLinkwellClient* InThreadSideEvent = nullptr;

class TThreadSideEventScope {
public:
    explicit TThreadSideEventScope(const TLinkwellClient* Client) : FPrevious(InThreadSideEvent) {
        InThreadSideEvent = Client;
    }
    ~TThreadSideEventScope() { InThreadSideEvent = FPrevious; }
    TThreadSideEventScope(const TThreadSideEventScope&) = delete;
    TThreadSideEventScope& operator=(const TThreadSideEventScope&) = delete;

private:
    const TLinkwellClient* FPrevious;
};

// Handler, marked as running on the connection thread of Client; an empty handler stays empty
// (the thread skips it).
template <class TEvent> TEvent ThreadSide(const TLinkwellClient* Client, const TEvent& Handler) {
    if (!Handler)
        return {};
    return [Client, Handler](auto&&... Args) {
        TThreadSideEventScope Scope(Client);
        Handler(std::forward<decltype(Args)>(Args)...);
    };
}

} // namespace

TLinkwellClient::TLinkwellClient() {
    ActionMessageQueue = std::make_unique<TThreadMessageQueue>();
    IncomingMessageQueue = std::make_unique<TThreadMessageQueue>();
    ClientList = std::make_unique<TClientList>(this);
    FHost = "127.0.0.1";
    FPort = 2013;
    FLoginName = "zelvar";
    FUserName = "zelvar";
    FLoginHashingMode = hmMD5;
    FParameters = std::make_unique<TTCPClientParams>();
    FTransfers = std::make_unique<TTransferCounters>();
}

// Signals the application's loop when a result is queued: the wake signal of WakeHandle (an
// eventfd, on Windows a loopback socket pair) and the application's callback. Runs on whichever
// thread adds, under the queue's lock, which also guards its fields.
class TLinkwellClient::TResultsWaker final : public TThreadMessageQueue::TWaker {
public:
    void Wake() noexcept override {
        // A full counter (never in practice) leaves it readable anyway.
        if (Signal)
            Signal->Wake();
        if (Callback) {
            try {
                Callback();
            } catch (...) {
                // A callback that raises must not end the connection thread.
            }
        }
    }
    std::unique_ptr<TWakeSignal> Signal;
    std::function<void()> Callback;
};

void TLinkwellClient::InstallWaker() {
    if (!FResultsWaker) {
        FResultsWaker = std::make_unique<TResultsWaker>();
        IncomingMessageQueue->SetWaker(FResultsWaker.get());
    }
}

TWakeHandle TLinkwellClient::WakeHandle() {
    std::lock_guard Guard(*IncomingMessageQueue);
    InstallWaker();
    if (!FResultsWaker->Signal) {
        try {
            FResultsWaker->Signal = std::make_unique<TWakeSignal>();
        } catch (const ESocketError&) {
            return -1;
        }
        RaiseWakeIfWaiting(); // results queued before the handle existed
    }
    return static_cast<TWakeHandle>(FResultsWaker->Signal->Handle());
}

#ifndef _WIN32
int TLinkwellClient::WakeFd() {
    return static_cast<int>(WakeHandle());
}
#endif

void TLinkwellClient::SetOnResultsWaiting(std::function<void()> Value) {
    std::lock_guard Guard(*IncomingMessageQueue);
    InstallWaker();
    FResultsWaker->Callback = std::move(Value);
}

void TLinkwellClient::DrainWake() {
    if (FResultsWaker && FResultsWaker->Signal)
        FResultsWaker->Signal->Clear();
}

void TLinkwellClient::RaiseWakeIfWaiting() {
    if (FResultsWaker && FResultsWaker->Signal && IncomingMessageQueue->Count() > 0)
        FResultsWaker->Signal->Wake();
}

TLinkwellClient::~TLinkwellClient() {
    // Nobody polls a component that goes: what the ending thread posts wakes nothing (the
    // application's callback may capture what it destroys first).
    IncomingMessageQueue->SetWaker(nullptr);
    // The thread uses the queues and Parameters: it ends before any of them goes.
    Disconnect();
    ActionMessageQueue.reset();
    IncomingMessageQueue.reset();
    ClientList.reset();
    FParameters.reset();
    User.reset();
    {
        std::lock_guard Guard(GResumeLock);
        GResume.erase(this);
    }
    TBudgetTable& Table = Budgets();
    std::lock_guard Guard(Table.Lock);
    Table.Budgets.erase(this);
}

bool TLinkwellClient::ResumeTransfers() const {
    std::lock_guard Guard(GResumeLock);
    const auto It = GResume.find(this);
    return It != GResume.end() && It->second.On;
}

void TLinkwellClient::SetResumeTransfers(bool Value) {
    std::lock_guard Guard(GResumeLock);
    if (Value)
        GResume[this].On = true;
    else if (auto It = GResume.find(this); It != GResume.end())
        It->second.On = false; // a store that holds transfers stays until they end
}

void TLinkwellClient::SetRateLimits(const TRateLimits& Value) {
    BudgetFor(this)->SetLimits(Value); // outside the table's lock: the budget's lock is innermost
}

TRateLimits TLinkwellClient::RateLimits() const {
    const std::shared_ptr<TRateBudget> Budget = BudgetOf(this);
    return Budget ? Budget->Limits() : TRateLimits{};
}

void TLinkwellClient::SetRateBudget(std::shared_ptr<TRateBudget> Budget) {
    TBudgetTable& Table = Budgets();
    std::lock_guard Guard(Table.Lock);
    if (Budget)
        Table.Budgets[this] = std::move(Budget);
    else
        Table.Budgets.erase(this);
}

std::shared_ptr<TRateBudget> TLinkwellClient::RateBudget() const {
    return BudgetOf(this);
}

void TLinkwellClient::Connect() {
    Disconnect();
    // A new session: its figures start from zero (a reconnect series keeps them).
    FCarriedTraffic = {};
    FReconnects = 0;
    for (auto* Counter :
         {&FTransfers->UploadsCompleted, &FTransfers->UploadsFailed, &FTransfers->UploadsCancelled,
          &FTransfers->DownloadsCompleted, &FTransfers->DownloadsFailed, &FTransfers->DownloadsCancelled})
        Counter->store(0);
    StartThread();
}

namespace {
// Adds the traffic of one connection to a sum; the later of the two last bytes stays.
void AddTraffic(TTCPClient::TTraffic& Sum, const TTCPClient::TTraffic& More) {
    Sum.BytesIn += More.BytesIn;
    Sum.BytesOut += More.BytesOut;
    Sum.LinesIn += More.LinesIn;
    Sum.LinesOut += More.LinesOut;
    if (More.LastByte && (!Sum.LastByte || *More.LastByte > *Sum.LastByte))
        Sum.LastByte = More.LastByte;
}
} // namespace

TLinkwellStats TLinkwellClient::Stats() const {
    // The running thread's client lives as long as the thread object, which only this (the
    // application's) thread frees; its figures are atomics.
    TTCPClient::TTraffic Traffic = FCarriedTraffic;
    if (TCPClientThread)
        AddTraffic(Traffic, TCPClientThread->IdTCPClient->Traffic());
    TLinkwellStats Result;
    Result.BytesIn = Traffic.BytesIn;
    Result.BytesOut = Traffic.BytesOut;
    Result.LinesIn = Traffic.LinesIn;
    Result.LinesOut = Traffic.LinesOut;
    Result.UploadsCompleted = FTransfers->UploadsCompleted.load();
    Result.UploadsFailed = FTransfers->UploadsFailed.load();
    Result.UploadsCancelled = FTransfers->UploadsCancelled.load();
    Result.DownloadsCompleted = FTransfers->DownloadsCompleted.load();
    Result.DownloadsFailed = FTransfers->DownloadsFailed.load();
    Result.DownloadsCancelled = FTransfers->DownloadsCancelled.load();
    Result.Reconnects = FReconnects;
    {
        std::lock_guard Guard(*IncomingMessageQueue);
        Result.QueueResults = IncomingMessageQueue->Count();
        Result.QueueBytes = IncomingMessageQueue->HeldBytes();
        Result.QueueDropped = IncomingMessageQueue->Dropped();
        Result.QueueBlocked = IncomingMessageQueue->Waiting();
        Result.QueueWaits = IncomingMessageQueue->Waits();
    }
    if (Traffic.LastByte)
        Result.MsSinceLastByte =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *Traffic.LastByte)
                .count();
    return Result;
}

void TLinkwellClient::StartThread() {
    TTCPClientParameters Record;
    Record.Parent = this;
    Record.Host = FHost;
    Record.Port = FPort;
    Record.LoginName = FLoginName;
    Record.PassWord = FPassWord;
    Record.UserName = FUserName;
    Record.LoggingOn = FLoggingOn;
    Record.SSLTLSUse = FTLS.Enabled;
    Record.LoginHashingMode = FLoginHashingMode;
    Record.TLS = FTLS;
    Record.OnTLSVerifyFailed = ThreadSide(this, FOnTLSVerifyFailed);
    Record.Deadlines = FDeadlines;
    Record.AutoSendBuffer = FAutoSendBuffer;
    Record.QuietIdle = FQuietIdle;
    Record.Network = FNetwork;
    // With reconnect on, a command the break leaves without its answer is reported as such.
    Record.AwaitCommandAnswers = FReconnectSettings.Enabled;
    // An attempt of a series is announced only once the server has taken the user name too.
    Record.AnnounceAfterUserName = FReconnectSettings.Enabled && FSessionUp;
    Record.Parameters = FParameters.get();
    Record.ActionMessageQueue = ActionMessageQueue.get();
    Record.IncomingMessageQueue = IncomingMessageQueue.get();
    Record.OnCommandReceive = ThreadSide(this, FOnCommandReceive);
    Record.OnConnected = ThreadSide(this, FOnConnected);
    Record.OnDisconnected = ThreadSide(this, FOnDisconnected);
    Record.OnCustomSend = ThreadSide(this, FOnCustomSend);
    Record.OnLog = ThreadSide(this, FOnLog);
    Record.Counters = FTransfers.get();

    // The thread starts running as its construction completes.
    // Every connection gets the component's budget (made here when there is none yet, without
    // limits), so that limits set while it runs reach it. With resume on (and Reconnect), it keeps
    // what a break cuts for the next connection of the series, which takes it up.
    TCPClientThread =
        std::make_unique<TTCPClientThread>(Record, BudgetFor(this), ResumeStoreFor(this, FReconnectSettings.Enabled));
}

void TLinkwellClient::Disconnect() {
    if (TCPClientThread && InThreadSideEvent == this)
        throw ELinkwellError("TLinkwellClient.Disconnect (or Connect) called from an event handler that runs on its "
                             "own connection thread; the thread cannot wait for itself");
    // A series under way whose current connection has not logged in posts no end of its own.
    const bool EndUntold =
        FSessionUp && FReconnectAttempt > 0 && (TCPClientThread == nullptr || !TCPClientThread->LoginAccepted());
    FReconnectAt.reset();
    FReconnectAttempt = 0;
    FSessionUp = false;
    StopThread(false);
    FailKeptTransfers(this, *FTransfers, *IncomingMessageQueue,
                      "the connection was closed before the transfer could resume");
    if (EndUntold)
        PostTerminatedAfterSeries();
}

void TLinkwellClient::StopThread(bool RemoveTerminations) {
    if (!TCPClientThread)
        return;
    TCPClientThread->Terminate();
    TCPClientThread->WaitFor();
    // The thread has ended, so its termination message, if it posted one, already waits in the
    // queue (unless the poll is handing it on right now). Disown it before the thread object is
    // freed: the next thread may well be allocated at the same address.
    DisownTerminations(TCPClientThread.get(), RemoveTerminations);
    AddTraffic(FCarriedTraffic, TCPClientThread->IdTCPClient->Traffic());
    TCPClientThread.reset();
}

void TLinkwellClient::PostTerminatedAfterSeries() {
    auto Message = std::make_unique<TMessageTerminated>();
    Message->Terminated = true;
    Message->OwnerThread = &EndedThreadOwner;
    IncomingMessageQueue->Add(std::move(Message));
}

uint32_t TLinkwellClient::ReconnectDelay(int32_t Attempt) const {
    const uint64_t Low = FReconnectSettings.MinDelay;
    const uint64_t High = std::max<uint64_t>(FReconnectSettings.MaxDelay, Low);
    uint64_t Step = Low;
    for (int32_t I = 1; I < Attempt && Step < High; ++I)
        Step *= 2;
    Step = std::min(Step, High);
    // Clients that lost the same server at the same moment spread their attempts out.
    const uint64_t Jittered = Step - Step / 4 + static_cast<uint64_t>(RandomBelow(static_cast<int64_t>(Step / 2) + 1));
    return static_cast<uint32_t>(std::clamp(Jittered, Low, High));
}

// A connection whose login the server accepted has been reported to the application as
// connected, so its end is taken up by the series even when it breaks before the answer to the
// user name; an attempt of the series counts as back only once that answer accepted the name.
// A first connection whose name the server refused never was a session: it starts no series.
bool TLinkwellClient::InReconnectSeries() const {
    return FReconnectSettings.Enabled &&
           (FSessionUp ||
            (TCPClientThread != nullptr && TCPClientThread->LoginAccepted() && !TCPClientThread->NameRefused()));
}

void TLinkwellClient::WatchReconnect() {
    if (!FReconnectSettings.Enabled)
        return;
    if (!TCPClientThread) {
        if (FReconnectAt && std::chrono::steady_clock::now() >= *FReconnectAt) {
            FReconnectAt.reset();
            StartThread();
        }
        return;
    }
    // A session once the server took the user name as well, or once a connection it logged in
    // has ended before the answer to the name; a connection whose name it refused is none, and
    // in a series a failed attempt.
    if (TCPClientThread->SessionReady() ||
        (TCPClientThread->Finished() && TCPClientThread->LoginAccepted() && !TCPClientThread->NameRefused()))
        FSessionUp = true;
    if (TCPClientThread->SessionReady()) {
        if (FReconnectAttempt > 0) {
            auto Again = std::make_unique<TMessageReconnected>();
            Again->Attempts = FReconnectAttempt;
            ++FReconnects;
            FReconnectAttempt = 0;
            IncomingMessageQueue->Add(std::move(Again));
        }
    }
    // An attempt that could not connect or log in ends without a termination message.
    if (FSessionUp && TCPClientThread->Finished())
        TakeUpThreadEnd();
}

// The current thread of a series has ended (or is about to: its termination message was popped).
// Decides between the next attempt and giving up; the thread's own termination is dropped.
void TLinkwellClient::TakeUpThreadEnd() {
    TCPClientThread->Terminate();
    TCPClientThread->WaitFor();
    const bool LoggedIn = TCPClientThread->SessionReady();
    const bool Rejected = TCPClientThread->ErrorIncorrectLogIn.load();
    std::string Reason = TCPClientThread->EndReason();
    StopThread(true);
    if (LoggedIn && FReconnectAttempt > 0) {
        // Logged in and lost again before a poll saw it: still tell the application it was back.
        auto Again = std::make_unique<TMessageReconnected>();
        Again->Attempts = FReconnectAttempt;
        ++FReconnects;
        IncomingMessageQueue->Add(std::move(Again));
    }
    if (LoggedIn)
        FReconnectAttempt = 0;
    if (Reason.empty())
        Reason = "The connection ended.";

    if (Rejected || (FReconnectSettings.MaxAttempts > 0 &&
                     static_cast<uint32_t>(FReconnectAttempt) >= FReconnectSettings.MaxAttempts)) {
        auto GaveUp = std::make_unique<TMessageReconnectGaveUp>();
        GaveUp->Attempts = FReconnectAttempt;
        GaveUp->Reason = Rejected ? "The server rejected the login." : Reason;
        FReconnectAttempt = 0;
        FSessionUp = false;
        FailKeptTransfers(this, *FTransfers, *IncomingMessageQueue, "the reconnect series gave up: " + GaveUp->Reason);
        IncomingMessageQueue->Add(std::move(GaveUp));
        PostTerminatedAfterSeries();
        return;
    }
    ++FReconnectAttempt;
    auto Next = std::make_unique<TMessageReconnecting>();
    Next->Attempt = FReconnectAttempt;
    Next->DelayMs = ReconnectDelay(FReconnectAttempt);
    Next->Reason = std::move(Reason);
    FReconnectAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(Next->DelayMs);
    IncomingMessageQueue->Add(std::move(Next));
}

void TLinkwellClient::DisownTerminations(const TTCPClientThread* Ended, bool Remove) {
    const void* EndedOwner = static_cast<const void*>(Ended);
    // In place: the other results keep their order and their queue's bookkeeping (a pending drop
    // notice stays the one later drops are added to), and nothing wakes the application, since
    // nothing new waits.
    IncomingMessageQueue->Revise([&](TObject* Message) {
        auto* Terminated = dynamic_cast<TMessageTerminated*>(Message);
        if (Terminated == nullptr || Terminated->OwnerThread != EndedOwner)
            return true;
        if (Remove)
            return false;
        Terminated->OwnerThread = &EndedThreadOwner;
        return true;
    });
}

namespace {
// Leaves the wake-up descriptor readable when a poll ends (also by an exception) with results
// still waiting.
template <class TRaise> struct TRaiseOnExit {
    TRaise Raise;
    ~TRaiseOnExit() { Raise(); }
};
template <class TRaise> TRaiseOnExit(TRaise) -> TRaiseOnExit<TRaise>;
} // namespace

void TLinkwellClient::CheckIncomingMessages() {
    DrainWake();
    TRaiseOnExit Raise{[this] { RaiseWakeIfWaiting(); }};
    WatchReconnect();
    int32_t Waiting = 0;
    do {
        // Read afresh on every pass: a handler may have run a nested poll meanwhile.
        Waiting = IncomingMessageQueue->Count();
        if (Waiting <= 0)
            break;
        HandleIncoming(IncomingMessageQueue->Pop());
    } while (Waiting >= 2);
}

bool TLinkwellClient::CheckIncomingMessages(int32_t MaxCount) {
    DrainWake();
    TRaiseOnExit Raise{[this] { RaiseWakeIfWaiting(); }};
    WatchReconnect();
    for (int32_t Handled = 0; Handled < MaxCount && IncomingMessageQueue->Count() > 0; ++Handled)
        HandleIncoming(IncomingMessageQueue->Pop());
    return IncomingMessageQueue->Count() > 0;
}

void TLinkwellClient::HandleIncoming(std::unique_ptr<TObject> Message) {
    // A copy of the handler, so that a handler that replaces itself does not destroy the running
    // callable.
    const auto HandOn = [this](std::unique_ptr<TTCPServerMessage> Owned) {
        if (!FOnResultMessage)
            return;
        const TClientResultMessageEvent Handler = FOnResultMessage;
        Handler(this, std::move(Owned));
    };
    // A chat line, the commonest result by far, is none of the cases below: known by its exact
    // class at the cost of one comparison, where each failed cast costs a walk of the class
    // hierarchy. A class derived from TMessageChat takes the casts, with the same outcome.
    if (Message && typeid(*Message) == typeid(TMessageChat)) {
        HandOn(std::unique_ptr<TTCPServerMessage>(static_cast<TMessageChat*>(Message.release())));
        return;
    }

    // Only the current thread's own termination ends it; the termination of a thread that was
    // already replaced must not end the new connection. The message is handed on either way.
    if (const auto* Terminated = dynamic_cast<const TMessageTerminated*>(Message.get());
        Terminated != nullptr && TCPClientThread != nullptr &&
        Terminated->OwnerThread == static_cast<const void*>(TCPClientThread.get())) {
        // With reconnect on, the end of a connection of the series is taken up here instead,
        // and its termination is not handed on.
        if (InReconnectSeries()) {
            FSessionUp = true;
            TakeUpThreadEnd();
            return;
        }
        Disconnect();
    }

    // The server's client-list documents are consumed here; the message is freed on every
    // path, also when the update raises. One the server cut short is dropped unapplied.
    if (auto* Document = dynamic_cast<TMessageBinaryMemory*>(Message.get());
        Document != nullptr && IsServerClientList(*Document)) {
        if (IsWhole(*Document))
            ProcessIncomingClientList(*Document);
        return;
    }
    // Nor is the failure of one that the end of the connection cut short the application's.
    if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(Message.get()); Failed != nullptr) {
        if (auto* Document = dynamic_cast<TMessageBinaryMemory*>(Failed->Binary.get());
            Document != nullptr && IsServerClientList(*Document))
            return;
    }

    // Only result messages can be handed on; anything else (and an empty entry) is freed.
    auto* Result = dynamic_cast<TTCPServerMessage*>(Message.get());
    if (Result == nullptr || !FOnResultMessage)
        return;
    (void)Message.release();
    HandOn(std::unique_ptr<TTCPServerMessage>(Result));
}

// Only the server pushes a transfer that no offer announced, and only the server's document is
// the client list. A client's upload of the same data type reaches us as an offer, so it arrives
// as an announced download, and an upload of our own that the server cancels comes back as
// itself: both are the application's binaries, not the list.
bool TLinkwellClient::IsServerClientList(const TMessageBinaryMemory& Message) {
    return Message.Unannounced && Message.DataType == ClientListDataType;
}

// A download the server cancelled comes back with the bytes received so far. A document that is
// not whole would read as a snapshot without the clients still to come (all of them leaving) and
// with a cut last line.
bool TLinkwellClient::IsWhole(const TMessageBinaryMemory& Message) {
    return Message.Data != nullptr && Message.Data->Size() == Message.TotalSize;
}

void TLinkwellClient::ProcessIncomingClientList(TMessageBinaryMemory& MessageClientList) {
    if (!MessageClientList.Data)
        throw EReadError("The client-list document has no data stream");
    MessageClientList.Data->Seek(0);
    const TStrings Lines = LoadStringsFromStream(*MessageClientList.Data);
    ClientList->AssignUpdate(Lines);
}

} // namespace linkwell
