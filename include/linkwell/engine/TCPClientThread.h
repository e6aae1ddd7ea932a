#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/platform/TCPClient.h"
#include "linkwell/platform/Thread.h"

// The protocol engine of one client connection: a worker thread that owns the TCP connection,
// logs in, then turns a loop of one action, one inbound line (waiting at most 1 ms), the upload
// pump and the periodic purge. It reports everything through the incoming queue and never
// raises an error to its owner.
//
// Threads: constructed, terminated, waited for and destroyed on the owner's thread; Execute and
// the four events (OnCommandReceive, OnConnected, OnDisconnected, OnCustomSend) run on the
// connection thread. The owner must not destroy it before WaitFor() has returned, and must not
// call Terminate/WaitFor from the thread's own event handlers.

namespace linkwell {

class TTCPClientThread : public TThread {
public:
    // Builds the connection objects and starts the thread; does not connect.
    explicit TTCPClientThread(const TTCPClientParameters& TCPClientParameters);
    ~TTCPClientThread() override;

    // Posts a TMessageLog when LoggingOn is true.
    void Log(const std::string& Text, bool Debug);
    // A negative transfer ID, never 0, unique in the three transfer lists (caller holds
    // LockTransferLists).
    int32_t GenerateUniqueTransferID();
    // A negative command ID, never 0, unique in CommandList.
    int32_t GenerateUniqueCommandID();
    // Locks DownloadList, SendList, SendListSynchronous in that order; UnLock releases them in
    // the same order.
    void LockTransferLists();
    void UnLockTransferLists();

    TObject* Parent = nullptr;                 // not owned: the component, Sender of the events
    std::unique_ptr<TTCPClient> IdTCPClient;    // owned
    TTextEncoding ByteEncoding = TTextEncoding::UTF8;
    std::string LoginName;
    std::string PassWord;
    std::string UserName;
    bool LoggingOn = false;
    std::unique_ptr<TDownloadList> DownloadList;
    std::unique_ptr<TSendList> SendList;
    std::unique_ptr<TSendList> SendListSynchronous;
    std::unique_ptr<TCommandList> CommandList;
    TThreadMessageQueue* ActionMessageQueue = nullptr;   // not owned
    TThreadMessageQueue* IncomingMessageQueue = nullptr; // not owned
    std::atomic<bool> ErrorIncorrectLogIn{false};

protected:
    void Execute() override;
    void OnTerminateRequested() override;

private:
    // Declared by the engine's implementation (members of the login, loop, actions, dispatch,
    // downloads and upload pump).
    struct TPrivate;
    std::unique_ptr<TPrivate> FPrivate;
};

} // namespace linkwell
