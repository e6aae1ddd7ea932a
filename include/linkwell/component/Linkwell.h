#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linkwell/component/LinkwellClientList.h"
#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/engine/TCPClientThread.h"
#include "linkwell/platform/Export.h"
#include "linkwell/platform/Object.h"

LINKWELL_PUBLIC_BEGIN

/// @class linkwell::TLinkwellClient
/// The client component an application owns (a window holds it in a
/// std::unique_ptr, or code creates it). It keeps the connection settings, starts and ends one
/// connection thread (TTCPClientThread) per connection, owns the two message queues shared with
/// that thread, and hands every result to the application on the application's own thread when
/// the application polls it (CheckIncomingMessages). The server's client-list documents it
/// consumes itself, turning them into join and leave events through ClientList.
///
/// Threads: construct, Connect, Disconnect, CheckIncomingMessages, ProcessIncomingClientList and
/// destroy on the application's thread. The queues are the only channel to the connection thread;
/// actions go into ActionMessageQueue (which takes ownership), results come out of
/// IncomingMessageQueue through the poll only.
///
/// Reconnect (off by default): once a connection has logged in, its end for any reason other than
/// the application's Disconnect (or Connect) starts a series of attempts, each after a delay that
/// doubles from ReconnectMinDelay up to ReconnectMaxDelay, with jitter, until one logs in again,
/// the server rejects the login, or ReconnectMaxAttempts attempts have failed. A first connection
/// whose user name the server refused is no session and starts no series; an attempt is announced
/// (TMessageConnected true) only once the server took its user name, and one whose name is refused
/// posts no TMessageConnected and counts as a failed attempt. The poll runs it:
/// the ended thread's TMessageTerminated is kept back (the TMessageConnected false before it is
/// handed on), TMessageReconnecting announces each attempt, TMessageReconnected follows a login
/// accepted again, and TMessageReconnectGaveUp followed by a TMessageTerminated ends the series.
/// An attempt starts at the first poll after its delay; Disconnect, Connect and the destructor
/// cancel a pending one at once. ClientList is kept across the break: the next client-list
/// document raises joins and leaves only for real differences.

namespace linkwell {

/// A snapshot of a component's figures (TLinkwellClient::Stats), a plain value.
///
/// Reset by the application's Connect, kept across the connections of a reconnect series and
/// after Disconnect (until the next Connect): the traffic, transfer and reconnect figures and the
/// time of the last byte. Kept for the component's life: QueueDropped and QueueWaits. Read live:
/// QueueResults, QueueBytes and QueueBlocked.
struct TLinkwellStats {
    /// Bytes and lines to and from the server (every line read or written, login and block size
    /// lines included; a block's raw bytes count as bytes only).
    /// @{
    uint64_t BytesIn = 0;
    uint64_t BytesOut = 0;
    uint64_t LinesIn = 0;
    uint64_t LinesOut = 0;
    /// @}
    /// Transfers ended, each way. Cancelled counts the server's cancels and the application's.
    /// Downloads include the server's client-list documents.
    /// @{
    uint64_t UploadsCompleted = 0;
    uint64_t UploadsFailed = 0;
    uint64_t UploadsCancelled = 0;
    uint64_t DownloadsCompleted = 0;
    uint64_t DownloadsFailed = 0;
    uint64_t DownloadsCancelled = 0;
    /// @}
    /// Reconnect attempts that logged in again (each TMessageReconnected).
    uint64_t Reconnects = 0;
    /// The incoming queue: results waiting, the bytes they hold (ResultHeldBytes), and results
    /// dropped under TQueueFullPolicy::DropOldest.
    /// @{
    int32_t QueueResults = 0;
    int64_t QueueBytes = 0;
    uint64_t QueueDropped = 0;
    /// @}
    /// Under TQueueFullPolicy::Block (or DropOldest with nothing left to drop): whether the
    /// connection thread waits for room right now, and how often it has waited (component's life).
    /// @{
    bool QueueBlocked = false;
    uint64_t QueueWaits = 0;
    /// @}
    /// Milliseconds since the last byte came from the server; -1 when none came since Connect.
    int64_t MsSinceLastByte = -1;
};

/// What TLinkwellClient::WakeHandle returns: a POSIX descriptor, or on Windows a SOCKET (an
/// unsigned pointer-sized value that fits here); -1 for none.
using TWakeHandle = std::intptr_t;

class TLinkwellClient : public TObject {
public:
    /// The data type of a client-list document.
    static constexpr int32_t ClientListDataType = 1000;

    /// Creates both queues, the client list and Parameters; Host "127.0.0.1", Port 2013, LoginName
    /// and UserName "zelvar", LoginHashingMode hmMD5; everything else empty, false or unassigned.
    TLinkwellClient();
    /// Ends the thread first (Disconnect), then frees ActionMessageQueue, IncomingMessageQueue
    /// (with the messages left in them), ClientList (without events), Parameters and User.
    ~TLinkwellClient() override;
    TLinkwellClient(const TLinkwellClient&) = delete;
    TLinkwellClient& operator=(const TLinkwellClient&) = delete;

    /// @name Settings
    /// Settings. Plain fields: a change after Connect reaches the running thread only through
    /// the shared Parameters object; everything else is copied at the next Connect.
    /// @{

    /// The server's host name or address.
    const std::string& Host() const { return FHost; }
    /// Sets Host().
    void SetHost(const std::string& Value) { FHost = Value; }
    /// The server's TCP port.
    uint32_t Port() const { return FPort; }
    /// Sets Port().
    void SetPort(uint32_t Value) { FPort = Value; }
    /// The account to log in with.
    const std::string& LoginName() const { return FLoginName; }
    /// Sets LoginName().
    void SetLoginName(const std::string& Value) { FLoginName = Value; }
    /// There is no built-in password; the application sets it. Never logged or stored here.
    const std::string& PassWord() const { return FPassWord; }
    /// Sets PassWord().
    void SetPassWord(const std::string& Value) { FPassWord = Value; }
    /// The name the others see in chat and in their client lists.
    const std::string& UserName() const { return FUserName; }
    /// Sets UserName().
    void SetUserName(const std::string& Value) { FUserName = Value; }
    /// True exactly while TCPClientThread holds a thread object (from Connect until Disconnect,
    /// whether or not the connection and login succeed). With Reconnect on, also false while an
    /// attempt waits for its delay (ReconnectPending).
    bool Active() const { return TCPClientThread != nullptr; }
    /// Post a TMessageLog result for each step of the connection (the password never appears).
    bool LoggingOn() const { return FLoggingOn; }
    /// Sets LoggingOn().
    void SetLoggingOn(bool Value) { FLoggingOn = Value; }
    /// Run TLS over the TCP connection, verifying the server's certificate and host name.
    bool SSLTLSUse() const { return FTLS.Enabled; }
    /// Sets SSLTLSUse().
    void SetSSLTLSUse(bool Value) { FTLS.Enabled = Value; }
    /// A PEM file of the CA certificates TLS trusts, then the only trusted roots; empty: the
    /// system's trusted certificates.
    const std::string& SSLCAFile() const { return FTLS.CAFile; }
    /// Sets SSLCAFile().
    void SetSSLCAFile(const std::string& Value) { FTLS.CAFile = Value; }
    /// The digest of the login answer: hmMD5 or hmOpenSSL (SHA-512); the server decides which.
    TLinkwellHashingMode LoginHashingMode() const { return FLoginHashingMode; }
    /// Sets LoginHashingMode().
    void SetLoginHashingMode(TLinkwellHashingMode Value) { FLoginHashingMode = Value; }
    /// @}

    /// @name TLS trust the application controls
    /// TLS trust the application controls (all off by default; see TTLSSettings for details).
    /// @{

    /// SHA-256 digests of the server's public key in base64 ("sha256/" optional); the server's key
    /// must match one, in addition to its chain verifying. A mismatch always refuses.
    const std::vector<std::string>& SSLPinnedKeys() const { return FTLS.PinnedKeys; }
    /// Sets SSLPinnedKeys().
    void SetSSLPinnedKeys(std::vector<std::string> Value) { FTLS.PinnedKeys = std::move(Value); }
    /// With pins set, a matching key alone is enough: the chain, dates and name are not required.
    bool SSLPinOnly() const { return FTLS.PinOnly; }
    /// Sets SSLPinOnly().
    void SetSSLPinOnly(bool Value) { FTLS.PinOnly = Value; }
    /// A PEM client certificate and its unencrypted PEM key, for servers that require one.
    const std::string& SSLClientCertFile() const { return FTLS.ClientCertFile; }
    /// Sets SSLClientCertFile().
    void SetSSLClientCertFile(const std::string& Value) { FTLS.ClientCertFile = Value; }
    const std::string& SSLClientKeyFile() const { return FTLS.ClientKeyFile; }
    /// Sets SSLClientKeyFile().
    void SetSSLClientKeyFile(const std::string& Value) { FTLS.ClientKeyFile = Value; }
    /// The name the server's certificate must carry (and the SNI), when it differs from Host.
    const std::string& SSLServerName() const { return FTLS.ServerName; }
    /// Sets SSLServerName().
    void SetSSLServerName(const std::string& Value) { FTLS.ServerName = Value; }
    /// @}

    /// @name Deadlines
    /// Deadlines, in milliseconds, copied at Connect; 0 (the default) means none. A deadline
    /// that runs out ends the connection like a broken one (with Reconnect on, it is retried),
    /// except CommandTimeout, which ends only the command.
    /// @{

    /// The name resolution, the TCP connect and, through a proxy, the handshake with the proxy
    /// together.
    uint32_t ConnectTimeout() const { return FDeadlines.ConnectTimeout; }
    /// Sets ConnectTimeout().
    void SetConnectTimeout(uint32_t Value) { FDeadlines.ConnectTimeout = Value; }
    /// The TLS handshake.
    uint32_t HandshakeTimeout() const { return FDeadlines.HandshakeTimeout; }
    /// Sets HandshakeTimeout().
    void SetHandshakeTimeout(uint32_t Value) { FDeadlines.HandshakeTimeout = Value; }
    /// The login exchange, from the greeting to the answer to the user name.
    uint32_t LoginTimeout() const { return FDeadlines.LoginTimeout; }
    /// Sets LoginTimeout().
    void SetLoginTimeout(uint32_t Value) { FDeadlines.LoginTimeout = Value; }
    /// A write during which the peer takes no byte for this long.
    uint32_t WriteTimeout() const { return FDeadlines.WriteTimeout; }
    /// Sets WriteTimeout().
    void SetWriteTimeout(uint32_t Value) { FDeadlines.WriteTimeout = Value; }
    /// A command with no answer (a command line from the server with its ID) in this time ends
    /// with TMessageCommandFailed, TimedOut true.
    uint32_t CommandTimeout() const { return FDeadlines.CommandTimeout; }
    /// Sets CommandTimeout().
    void SetCommandTimeout(uint32_t Value) { FDeadlines.CommandTimeout = Value; }
    /// Nothing read from the server for this long drops the connection. The server probes every
    /// client at its own keep-alive period, which the client cannot learn: set a multiple of it
    /// (three periods leave room for one lost probe and a slow answer).
    uint32_t IdleTimeout() const { return FDeadlines.IdleTimeout; }
    /// Sets IdleTimeout().
    void SetIdleTimeout(uint32_t Value) { FDeadlines.IdleTimeout = Value; }

    /// @}

    /// @name Send buffer
    /// How large the connection's socket send buffer is, copied at Connect.
    /// @{

    /// false (the default): the login sets the send buffer to hold four transfer packets
    /// (DataTransferPacketSize), so that what an upload has handed to the system stays close to
    /// what has left, and a cancel or the end of a connection strands little. That also stops the
    /// system from sizing the buffer itself, which caps an upload at about the buffer divided by
    /// the round trip (some 5 MB/s over a 50 ms link with the default packet size). true: the
    /// system sizes the buffer as the link needs, up to its own limit (net.ipv4.tcp_wmem), which
    /// also bounds what a peer that stops reading can leave waiting there.
    bool AutoSendBuffer() const { return FAutoSendBuffer; }
    /// Sets AutoSendBuffer().
    void SetAutoSendBuffer(bool Value) { FAutoSendBuffer = Value; }

    /// @}

    /// @name Idle connection
    /// How the connection thread waits when there is nothing to do, copied at Connect.
    /// @{

    /// false (the default): the connection thread waits at most 1 ms for a line between two
    /// turns of its loop, some thousand wake-ups a second on an idle connection. true: it waits
    /// until a line arrives, an action is queued, Disconnect is called or the next thing the loop
    /// does on its own falls due (the purge of stale uploads, an awaited command's deadline, the
    /// idle deadline), so an idle connection costs next to no CPU. Keep-alive probes, actions and
    /// results go as fast either way. A change of the purge interval while connected is seen at
    /// the end of the current wait.
    bool QuietIdle() const { return FQuietIdle; }
    /// Sets QuietIdle().
    void SetQuietIdle(bool Value) { FQuietIdle = Value; }

    /// @}

    /// @name Addresses and proxies
    /// Addresses and proxies, copied at Connect. The defaults connect as always: every
    /// address of Host one at a time in the resolver's order, no proxy.
    /// Only IPv4 or only IPv6 addresses of Host (of the proxy, with one).
    /// @{
    TAddressFamily AddressFamily() const { return FNetwork.Family; }
    /// Sets AddressFamily().
    void SetAddressFamily(TAddressFamily Value) { FNetwork.Family = Value; }
    /// Above 0: staggered parallel attempts over the addresses, IPv6 first and the families
    /// interleaved, the next started after this many milliseconds (250 is usual); the first
    /// connection made wins. 0: one address at a time.
    uint32_t ConnectAttemptDelay() const { return FNetwork.AttemptDelayMs; }
    /// Sets ConnectAttemptDelay().
    void SetConnectAttemptDelay(uint32_t Value) { FNetwork.AttemptDelayMs = Value; }
    /// An HTTP (CONNECT) or SOCKS5 proxy to reach Host through; TLS then runs through the tunnel
    /// and verifies Host, not the proxy. ParseProxyUrl reads one from a URL.
    const TProxySettings& Proxy() const { return FNetwork.Proxy; }
    /// Sets Proxy().
    void SetProxy(const TProxySettings& Value) { FNetwork.Proxy = Value; }
    /// With no Proxy set: take it from https_proxy / all_proxy / no_proxy at Connect.
    bool ProxyFromEnvironment() const { return FNetwork.ProxyFromEnvironment; }
    /// Sets ProxyFromEnvironment().
    void SetProxyFromEnvironment(bool Value) { FNetwork.ProxyFromEnvironment = Value; }

    /// @}

    /// @name Settings groups
    /// Each group of settings as one value, for code that keeps or passes its settings whole (a
    /// configuration, a tool's options). The single accessors read and write the same values;
    /// both take effect at the next Connect, where each group is copied whole.
    /// @{

    /// What TLS trusts; Enabled is SSLTLSUse. The group's OnVerifyFailed is not used and is set
    /// empty: the component's hook is OnTLSVerifyFailed, raised with the component as Sender.
    const TTLSSettings& TLS() const { return FTLS; }
    /// Sets TLS().
    void SetTLS(TTLSSettings Value) {
        Value.OnVerifyFailed = nullptr;
        FTLS = std::move(Value);
    }
    /// ConnectTimeout, HandshakeTimeout, LoginTimeout, WriteTimeout, CommandTimeout, IdleTimeout.
    const TDeadlines& Deadlines() const { return FDeadlines; }
    /// Sets Deadlines().
    void SetDeadlines(const TDeadlines& Value) { FDeadlines = Value; }
    /// AddressFamily, ConnectAttemptDelay, Proxy, ProxyFromEnvironment, and a resolver of the
    /// application's own (empty: the system's).
    const TNetworkSettings& Network() const { return FNetwork; }
    /// Sets Network().
    void SetNetwork(const TNetworkSettings& Value) { FNetwork = Value; }
    /// Reconnect, ReconnectMinDelay, ReconnectMaxDelay, ReconnectMaxAttempts.
    const TReconnectSettings& ReconnectSettings() const { return FReconnectSettings; }
    /// Sets ReconnectSettings().
    void SetReconnectSettings(const TReconnectSettings& Value) { FReconnectSettings = Value; }

    /// @}

    /// @name Reconnect
    /// Reconnect (see the class comment). Off by default.
    /// Reconnect after a logged-in connection ends (see the class comment).
    /// @{
    bool Reconnect() const { return FReconnectSettings.Enabled; }
    /// Sets Reconnect().
    void SetReconnect(bool Value) { FReconnectSettings.Enabled = Value; }
    /// Reconnect delays, in milliseconds.
    static constexpr uint32_t DefaultReconnectMinDelay = TReconnectSettings{}.MinDelay; ///< ReconnectMinDelay's default
    static constexpr uint32_t DefaultReconnectMaxDelay = TReconnectSettings{}.MaxDelay; ///< ReconnectMaxDelay's default
    /// The delay before the first attempt.
    uint32_t ReconnectMinDelay() const { return FReconnectSettings.MinDelay; }
    /// Sets ReconnectMinDelay().
    void SetReconnectMinDelay(uint32_t Value) { FReconnectSettings.MinDelay = Value; }
    /// The most any delay grows to.
    uint32_t ReconnectMaxDelay() const { return FReconnectSettings.MaxDelay; }
    /// Sets ReconnectMaxDelay().
    void SetReconnectMaxDelay(uint32_t Value) { FReconnectSettings.MaxDelay = Value; }
    /// How many failed attempts in a row end the series; 0: no limit.
    uint32_t ReconnectMaxAttempts() const { return FReconnectSettings.MaxAttempts; }
    /// Sets ReconnectMaxAttempts().
    void SetReconnectMaxAttempts(uint32_t Value) { FReconnectSettings.MaxAttempts = Value; }
    /// True while an attempt waits for its delay.
    bool ReconnectPending() const { return FReconnectAt.has_value(); }
    /// The delay before attempt number Attempt (1, 2, ...): ReconnectMinDelay doubled per earlier
    /// attempt, capped at ReconnectMaxDelay, then moved by up to a quarter either way at random and
    /// kept within the two.
    uint32_t ReconnectDelay(int32_t Attempt) const;

    /// @}

    /// @name Resume
    /// ResumeTransfers (off by default; takes effect with Reconnect on, at the next Connect): an
    /// upload or accepted download cut by a lost connection is kept and carried on from where the
    /// server (upload) or its data (download) stands once the next attempt of the series logs in,
    /// if that server resumes transfers; each resumed one posts a TMessageTransferResumed, and an
    /// upload completes only once the server confirms its last byte. Transfers still kept when the
    /// series gives up, or at Disconnect, fail as without it. See docs/using-the-library.md
    /// ("Resume after a break").
    /// @{
    bool ResumeTransfers() const;
    /// Sets ResumeTransfers().
    void SetResumeTransfers(bool Value);
    /// @}

    /// @name Limits of the incoming queue
    /// Limits of the incoming queue (off by default; see TQueueLimits and TQueueFullPolicy).
    /// They hold what waits for the application's poll, not a download still arriving. Set on
    /// IncomingMessageQueue, so they take effect at once, also on a running connection.
    ///
    ///     Client.SetIncomingLimits({.MaxResults = 1000, .MaxBytes = 8 << 20,
    ///                               .Policy = TQueueFullPolicy::Block});
    /// @{
    /// Sets the limits; application's thread.
    void SetIncomingLimits(const TQueueLimits& Value) { IncomingMessageQueue->SetLimits(Value); }
    /// The limits in force.
    TQueueLimits IncomingLimits() const { return IncomingMessageQueue->Limits(); }

    /// @}

    /// @name Rate limits
    /// Limits of the component's transfers in payload bytes per second (off by default; see
    /// TRateLimits): all its uploads together are paced here, and the server is asked to pace all
    /// its downloads together (an older server ignores the request). They are held in a
    /// TRateBudget that every connection of the component shares, so a reconnect keeps the pace;
    /// a change reaches a running connection within a second. One transfer is limited, paused and
    /// continued with the actions TMessageTransferLimit and TMessageTransferPause, the running
    /// connection alone with TMessageRateLimits.
    ///
    ///     Client.SetRateLimits({.Upload = 512 * 1024, .Download = 0});
    /// @{
    /// Sets the limits (application's thread); makes the budget if there is none yet.
    void SetRateLimits(const TRateLimits& Value);
    /// The limits in force (no limits when there is no budget).
    TRateLimits RateLimits() const;
    /// Shares Budget with this component, for example one budget for several components (null:
    /// the component makes one of its own, without limits, at the next Connect). Takes effect at
    /// the next Connect; the budget lives as long as someone holds it.
    void SetRateBudget(std::shared_ptr<TRateBudget> Budget);
    /// The budget, null before the first Connect or SetRateLimits when none was given.
    std::shared_ptr<TRateBudget> RateBudget() const;

    /// @}

    /// @name Figures
    /// Figures (application's thread, at any time; see TLinkwellStats).
    /// @{
    TLinkwellStats Stats() const;

    /// Transfer tuning values, owned by the component and shared with the running thread, which
    /// reads them as it goes (a change takes effect at once). Exists for the component's life.
    TTCPClientParams* Parameters() const { return FParameters.get(); }

    /// @}

    /// @name Events raised on the application's thread
    /// Events raised on the application's thread, inside CheckIncomingMessages. Sender is
    /// this component.
    /// @{

    /// One result message; the handler owns it (it is freed when the handler lets it go). The
    /// handler may call Connect, Disconnect and CheckIncomingMessages (a nested poll takes over
    /// the remaining messages); it must not destroy the component.
    const TClientResultMessageEvent& OnReceiveMessage() const { return FOnResultMessage; }
    /// Sets OnReceiveMessage().
    void SetOnReceiveMessage(TClientResultMessageEvent Value) { FOnResultMessage = std::move(Value); }
    /// Another client joined / left, raised by ClientList with its lock held. The client of a
    /// leave event is freed when the handler returns. Handlers may call ClientList->Find and read
    /// ClientList->Clients(); they must not change ClientList, poll, or destroy the component.
    const TClientConnectionChangeEvent& OnClientConnected() const { return FOnClientConnected; }
    /// Sets OnClientConnected().
    void SetOnClientConnected(TClientConnectionChangeEvent Value) { FOnClientConnected = std::move(Value); }
    /// Another client left; see OnClientConnected.
    const TClientConnectionChangeEvent& OnClientDisconnected() const { return FOnClientDisconnected; }
    /// Sets OnClientDisconnected().
    void SetOnClientDisconnected(TClientConnectionChangeEvent Value) { FOnClientDisconnected = std::move(Value); }

    /// @}

    /// @name Events handed to the connection thread at Connect and raised ON THAT THREAD
    /// Events handed to the connection thread at Connect and raised ON THAT THREAD,
    /// concurrently with the application. Their handlers must not touch the application's user
    /// interface directly, must not block for long (the connection waits), and must never call
    /// Connect, Disconnect or destroy the component (the thread would wait for itself; Connect and
    /// Disconnect raise ELinkwellError when called there). They may use the queues. A change
    /// reaches the thread at the next Connect.
    /// @{

    /// Every inbound line before the built-in handling; set Handled to take the line over.
    const TClientCommandReceiveEvent& OnReceive() const { return FOnCommandReceive; }
    /// Sets OnReceive().
    void SetOnReceive(TClientCommandReceiveEvent Value) { FOnCommandReceive = std::move(Value); }
    /// After an accepted login.
    const TClientConnectedEvent& OnConnected() const { return FOnConnected; }
    /// Sets OnConnected().
    void SetOnConnected(TClientConnectedEvent Value) { FOnConnected = std::move(Value); }
    /// When the connection closes.
    const TClientDisconnectedEvent& OnDisconnected() const { return FOnDisconnected; }
    /// Sets OnDisconnected().
    void SetOnDisconnected(TClientDisconnectedEvent Value) { FOnDisconnected = std::move(Value); }
    /// An action object of a class the thread does not handle; the handler owns it.
    const TClientCustomSendEvent& OnCustomSend() const { return FOnCustomSend; }
    /// Sets OnCustomSend().
    void SetOnCustomSend(TClientCustomSendEvent Value) { FOnCustomSend = std::move(Value); }
    /// During the TLS handshake, when the server's certificate fails verification (chain, dates or
    /// name): raised once for each failure, Failure showing the chain and that failure; set Accept
    /// to accept that failure. The connection is made only when every failure is accepted; the
    /// first one left refused ends it (later ones are not shown), so accepting one failure never
    /// accepts another. Without a handler the connection fails as it always has. Not raised for a
    /// pin mismatch, which always refuses, nor in SSLPinOnly mode; a certificate with more than 256
    /// failures is refused without it, since they could not all be shown. The handshake waits for it.
    const TClientTLSVerifyEvent& OnTLSVerifyFailed() const { return FOnTLSVerifyFailed; }
    /// Sets OnTLSVerifyFailed().
    void SetOnTLSVerifyFailed(TClientTLSVerifyEvent Value) { FOnTLSVerifyFailed = std::move(Value); }

    /// Every log line of the connection (the lines TMessageLog carries when LoggingOn is set;
    /// given here whether or not it is) with its level and the connection's number. Raised ON THE
    /// CONNECTION THREAD like the events above, also under the same rules (and, in one rare case,
    /// on the thread that ends the connection); what it raises is ignored. Log lines never hold
    /// the password, the server's challenge or the login answer.
    const TClientLogEvent& OnLog() const { return FOnLog; }
    /// Sets OnLog().
    void SetOnLog(TClientLogEvent Value) { FOnLog = std::move(Value); }

    /// @}

    /// @name Public fields
    /// Public fields
    /// @{

    /// The current connection thread, or null. Owned; replaced by Connect, freed by Disconnect.
    std::unique_ptr<TTCPClientThread> TCPClientThread;
    /// Actions from the application to the thread. Owned; exists for the component's life.
    std::unique_ptr<TThreadMessageQueue> ActionMessageQueue;
    /// Results from the thread to the application, popped only by CheckIncomingMessages. Owned.
    std::unique_ptr<TThreadMessageQueue> IncomingMessageQueue;
    /// Free for the application's use; freed with the component.
    std::unique_ptr<TObject> User;
    /// The other clients connected to the same server. Owned; exists for the component's life.
    std::unique_ptr<TClientList> ClientList;

    /// @}

    /// @name Operations
    /// Operations (application's thread)
    /// @{

    /// Ends any running thread (Disconnect), then starts a new connection thread with the current
    /// settings. Returns without waiting for the connection; the outcome arrives as messages.
    void Connect();
    /// Asks the thread, if any, to terminate, waits until it has ended and frees it. Queues and
    /// ClientList are left as they are: what the ending thread posted waits for the next poll.
    /// Cancels a pending reconnect; when a reconnect series was under way and no connection of it
    /// is logged in, a TMessageTerminated is posted so that the end reaches the application as
    /// after any connection.
    void Disconnect();
    /// The poll: hands every waiting result on, in queue order. Per pass it reads the count, pops
    /// one message when the count is positive, and repeats while the count read was 2 or more, so
    /// a nested call from inside a handler simply takes over the remaining messages.
    ///  - a TMessageTerminated posted by the current thread first ends it (Disconnect); one left
    ///    behind by an earlier, already replaced thread does not. Either is then handed on;
    ///  - a TMessageBinaryMemory of data type ClientListDataType that the server pushed
    ///    unannounced (Unannounced) is the client list: applied to ClientList when all of its
    ///    announced bytes came (its size equals TotalSize), dropped when the server cut it short,
    ///    and freed, never handed on; so is a TMessageTransferFailed for such a document (the
    ///    connection ended inside it). Any other binary of that data type (an offer the
    ///    application accepted, its own upload handed back after a cancel) is handed on like any
    ///    binary;
    ///  - anything else goes to OnReceiveMessage, or is freed when no handler is assigned.
    /// With Reconnect on, it first starts an attempt whose delay has passed, posts
    /// TMessageReconnected for an attempt that logged in, and takes up the end of a connection (see
    /// the class comment).
    /// An error raised by a handler or by the client-list update leaves the poll at once and
    /// reaches the caller; the message at hand is freed, later messages stay queued.
    void CheckIncomingMessages();
    /// The same poll for at most MaxCount results (MaxCount <= 0: none); returns whether results
    /// still wait, so that a busy stream never holds the application's loop for long.
    bool CheckIncomingMessages(int32_t MaxCount);

    /// @}

    /// @name Waking the application's loop instead of polling on a timer
    /// Waking the application's loop instead of polling on a timer (opt-in)
    /// @{

    /// What an application's loop waits on instead of a poll timer: readable while results wait
    /// in IncomingMessageQueue. Made on the first call, closed with the component. On POSIX
    /// systems a descriptor (an eventfd, or a pipe's reading end on systems without one; the same as WakeFd): watch it
    /// with poll/epoll, a QSocketNotifier, GLib or asio. On Windows a SOCKET, the read end of a connected pair of
    /// loopback sockets: watch it with select or WSAPoll, hand it to a QSocketNotifier, or tie it
    /// to an event for WaitForMultipleObjects with WSAEventSelect(Handle, Event, FD_READ) (the
    /// event is set again by every byte that arrives, so reset it before each poll). Call
    /// CheckIncomingMessages when it is readable: every poll drains it and makes it readable again
    /// when it leaves results waiting. Application's thread; -1 when it cannot be made. Never
    /// read, write or close it yourself.
    TWakeHandle WakeHandle();
#ifndef _WIN32
    /// WakeHandle as a POSIX descriptor (kept from before WakeHandle; the same descriptor).
    int WakeFd();
#endif
    /// Called each time a result is queued, on the thread that queues it, with the incoming queue's
    /// lock held: it says only that results wait. That is the connection thread, and the
    /// application's own thread inside Connect, Disconnect and the poll for the results the
    /// component posts itself (TMessageReconnecting, TMessageReconnected, TMessageReconnectGaveUp,
    /// the TMessageTerminated that ends a series), which would otherwise wake nobody. It must return
    /// at once, must not touch the user interface, the component or its queues (post a note to the
    /// application's own loop instead), and must not take a lock that the application holds while
    /// it calls the component.
    /// It may run until the component is destroyed (the destructor removes it first), so what it
    /// captures must live as long. Null removes it.
    void SetOnResultsWaiting(std::function<void()> Value);

    /// Applies one client-list document (the whole Data stream, from its start) to ClientList,
    /// raising the join and leave events. The message stays with the caller.
    void ProcessIncomingClientList(TMessageBinaryMemory& MessageClientList);

    /// @}
private:
    /// Takes one popped message through the poll's steps.
    void HandleIncoming(std::unique_ptr<TObject> Message);
    /// The wake-up of WakeHandle and SetOnResultsWaiting, registered on IncomingMessageQueue.
    class TResultsWaker;
    void InstallWaker();
    void DrainWake();
    void RaiseWakeIfWaiting();
    std::unique_ptr<TResultsWaker> FResultsWaker;

    /// Gives every termination message of Ended that still waits in IncomingMessageQueue an owner
    /// that no thread can ever have, so that it cannot be taken for the termination of a later
    /// thread allocated at the same address; with Remove, drops them instead (a reconnect follows).
    void DisownTerminations(const TTCPClientThread* Ended, bool Remove = false);
    /// Starts a connection thread with the current settings (none may be running).
    void StartThread();
    /// Terminates, waits for and frees the thread, if any.
    void StopThread(bool RemoveTerminations);
    /// Reconnect: the poll's look at the thread and the pending attempt; the end of the current
    /// thread of a series (logged in once since Connect).
    void WatchReconnect();
    bool InReconnectSeries() const;
    void TakeUpThreadEnd();
    void PostTerminatedAfterSeries();
    /// Whether Message is a client-list document the server pushed, and whether all of its
    /// announced bytes arrived.
    static bool IsServerClientList(const TMessageBinaryMemory& Message);
    static bool IsWhole(const TMessageBinaryMemory& Message);

    /// Figures: the ended connections' traffic since Connect, added up when each thread is freed,
    /// and the transfer counters shared with every thread. Application's thread.
    TTCPClient::TTraffic FCarriedTraffic;
    std::unique_ptr<TTransferCounters> FTransfers;
    uint64_t FReconnects = 0;
    TClientLogEvent FOnLog;

    std::string FHost;
    uint32_t FPort = 0;
    std::string FLoginName;
    std::string FPassWord;
    std::string FUserName;
    TClientResultMessageEvent FOnResultMessage;
    TClientCommandReceiveEvent FOnCommandReceive;
    TClientConnectedEvent FOnConnected;
    TClientDisconnectedEvent FOnDisconnected;
    TClientCustomSendEvent FOnCustomSend;
    bool FLoggingOn = false;
    /// The settings groups, each copied whole into the connection's record at Connect; the
    /// accessors of single settings read and write them.
    TTLSSettings FTLS; ///< SSLTLSUse is its Enabled; its OnVerifyFailed stays empty (see OnTLSVerifyFailed)
    TDeadlines FDeadlines;
    TNetworkSettings FNetwork;
    TReconnectSettings FReconnectSettings;
    TClientTLSVerifyEvent FOnTLSVerifyFailed;
    TLinkwellHashingMode FLoginHashingMode = hmOpenSSL;
    TClientConnectionChangeEvent FOnClientConnected;
    TClientConnectionChangeEvent FOnClientDisconnected;
    std::unique_ptr<TTCPClientParams> FParameters;
    bool FAutoSendBuffer = false;
    /// A connection since the application's Connect has logged in: its end starts reconnecting.
    bool FSessionUp = false;
    /// QuietIdle(); in the padding after the flags, so that the class's layout stays as it was.
    bool FQuietIdle = false;
    /// Attempts made since the last connection that logged in; 0 when none is under way.
    int32_t FReconnectAttempt = 0;
    /// When the next attempt may start; empty when none waits.
    std::optional<std::chrono::steady_clock::time_point> FReconnectAt;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
