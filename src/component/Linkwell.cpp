#include "linkwell/component/Linkwell.h"

#include <mutex>
#include <utility>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Text.h"

namespace linkwell {

namespace {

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
}

TLinkwellClient::~TLinkwellClient() {
    // The thread uses the queues and Parameters: it ends before any of them goes.
    Disconnect();
    ActionMessageQueue.reset();
    IncomingMessageQueue.reset();
    ClientList.reset();
    FParameters.reset();
    User.reset();
}

void TLinkwellClient::Connect() {
    Disconnect();

    TTCPClientParameters Record;
    Record.Parent = this;
    Record.Host = FHost;
    Record.Port = FPort;
    Record.LoginName = FLoginName;
    Record.PassWord = FPassWord;
    Record.UserName = FUserName;
    Record.LoggingOn = FLoggingOn;
    Record.SSLTLSUse = FSSLTLSUse;
    Record.LoginHashingMode = FLoginHashingMode;
    Record.SSLCAFile = FSSLCAFile;
    Record.Parameters = FParameters.get();
    Record.ActionMessageQueue = ActionMessageQueue.get();
    Record.IncomingMessageQueue = IncomingMessageQueue.get();
    Record.OnCommandReceive = ThreadSide(this, FOnCommandReceive);
    Record.OnConnected = ThreadSide(this, FOnConnected);
    Record.OnDisconnected = ThreadSide(this, FOnDisconnected);
    Record.OnCustomSend = ThreadSide(this, FOnCustomSend);

    // The thread starts running as its construction completes.
    TCPClientThread = std::make_unique<TTCPClientThread>(Record);
}

void TLinkwellClient::Disconnect() {
    if (!TCPClientThread)
        return;
    if (InThreadSideEvent == this)
        throw ELinkwellError("TLinkwellClient.Disconnect (or Connect) called from an event handler that runs on its "
                             "own connection thread; the thread cannot wait for itself");
    TCPClientThread->Terminate();
    TCPClientThread->WaitFor();
    // The thread has ended, so its termination message, if it posted one, already waits in the
    // queue (unless the poll is handing it on right now). Disown it before the thread object is
    // freed: the next thread may well be allocated at the same address.
    DisownTerminations(TCPClientThread.get());
    TCPClientThread.reset();
}

void TLinkwellClient::DisownTerminations(const TTCPClientThread* Ended) {
    const void* EndedOwner = static_cast<const void*>(Ended);
    // Pop every message and add it back in the same order, holding the queue's (re-entrant) lock
    // throughout so that nothing can come between.
    std::lock_guard Guard(*IncomingMessageQueue);
    const int32_t Waiting = IncomingMessageQueue->Count();
    for (int32_t I = 0; I < Waiting; ++I) {
        std::unique_ptr<TObject> Message = IncomingMessageQueue->Pop();
        if (auto* Terminated = dynamic_cast<TMessageTerminated*>(Message.get());
            Terminated != nullptr && Terminated->OwnerThread == EndedOwner)
            Terminated->OwnerThread = &EndedThreadOwner;
        IncomingMessageQueue->Add(std::move(Message));
    }
}

void TLinkwellClient::CheckIncomingMessages() {
    int32_t Waiting = 0;
    do {
        // Read afresh on every pass: a handler may have run a nested poll meanwhile.
        Waiting = IncomingMessageQueue->Count();
        if (Waiting <= 0)
            break;
        std::unique_ptr<TObject> Message = IncomingMessageQueue->Pop();

        // Only the current thread's own termination ends it; the termination of a thread that was
        // already replaced must not end the new connection. The message is handed on either way.
        if (const auto* Terminated = dynamic_cast<const TMessageTerminated*>(Message.get());
            Terminated != nullptr && TCPClientThread != nullptr &&
            Terminated->OwnerThread == static_cast<const void*>(TCPClientThread.get()))
            Disconnect();

        // The server's client-list documents are consumed here; the message is freed on every
        // path, also when the update raises. One the server cut short is dropped unapplied.
        if (auto* Document = dynamic_cast<TMessageBinaryMemory*>(Message.get());
            Document != nullptr && IsServerClientList(*Document)) {
            if (IsWhole(*Document))
                ProcessIncomingClientList(*Document);
            continue;
        }

        // Only result messages can be handed on; anything else (and an empty entry) is freed.
        auto* Result = dynamic_cast<TTCPServerMessage*>(Message.get());
        if (Result == nullptr || !FOnResultMessage)
            continue;
        std::unique_ptr<TTCPServerMessage> Owned(Result);
        (void)Message.release();
        // A copy, so that a handler that replaces itself does not destroy the running callable.
        const TClientResultMessageEvent Handler = FOnResultMessage;
        Handler(this, std::move(Owned));
    } while (Waiting >= 2);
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
