#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/RateLimits.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Export.h"
#include "linkwell/platform/Thread.h"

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
/// earliest, and never while a whole line waits to be handled), and each command awaiting its answer by CommandTimeout.
/// A deadline that runs out ends the connection like a broken one, except the command's, which posts
/// TMessageCommandFailed and goes on.

namespace linkwell {

/// Transfers kept between the connections of a reconnect series (src/engine/Resume.h).
class TResumeStore;

class TTCPClientThread : public TThread {
public:
    /// Builds the connection objects and starts the thread; does not connect.
    explicit TTCPClientThread(const TTCPClientParameters& TCPClientParameters);
    /// The same, with the budget whose limits this connection's transfers share with the
    /// component's other connections (null for none); the thread holds it while it runs and reads
    /// a change of its limits within a second.
    TTCPClientThread(const TTCPClientParameters& TCPClientParameters, std::shared_ptr<TRateBudget> Budget);
    /// The same, with the store where transfers a lost connection cut are kept for the next
    /// connection of a reconnect series, which resumes them (the component's ResumeTransfers;
    /// null: they fail as without it). Not owned; it outlives the thread.
    TTCPClientThread(const TTCPClientParameters& TCPClientParameters, std::shared_ptr<TRateBudget> Budget,
                     TResumeStore* Resume);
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

    TObject* Parent = nullptr;                        ///< not owned: the component, Sender of the events
    std::unique_ptr<TTCPClient> IdTCPClient;          ///< owned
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
    std::atomic<bool> ErrorIncorrectLogIn{false};        ///< the server rejected the login

    /// The most commands that await their answer at once (AwaitCommandAnswers): sending one more
    /// ends the wait of the oldest with TMessageCommandFailed (TimedOut false), so that a server
    /// that answers only some commands cannot make the list grow for the connection's life. It is
    /// also the most commands CommandList keeps.
    static constexpr std::size_t MaxAwaitedCommands = 1024;

    /// This connection's number, unique in the process (never 0); given to OnLog.
    uint64_t ConnectionNumber() const;

    /// Whether TMessageConnected true was posted: the server accepted this connection's login
    /// (and, with AnnounceAfterUserName, its user name).
    bool LoginAccepted() const;
    /// Whether the login was accepted and the server took the user name too (or did not ask
    /// for one): the connection is a session. False when the server answered the user name with
    /// anything but "200 OK".
    bool SessionReady() const;
    /// Whether the server answered the user name with anything but "200 OK". Such a connection
    /// never was a session: it starts no reconnect series.
    bool NameRefused() const;
    /// Why the connection or the attempt ended ("" while it runs, or when the owner ended it).
    /// Read by the owner after WaitFor().
    const std::string& EndReason() const;

protected:
    void Execute() override;
    void OnTerminateRequested() override;

private:
    /// The connection's own state and work, private to the library (src/engine), so that a
    /// change inside the connection never changes this header.
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
