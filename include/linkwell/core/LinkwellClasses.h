#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linkwell/net/Network.h"
#include "linkwell/net/TLSSettings.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Export.h"
#include "linkwell/platform/Guid.h"
#include "linkwell/platform/Object.h"
#include "linkwell/platform/Stream.h"
#include "linkwell/platform/Text.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// The message objects exchanged between an application and its connection thread, the
/// connection settings, the event types, the locked transfer and command lists, and the server
/// side's record of a connected client.
///
/// Ownership: every message has one owner at a time; queues and lists hold std::unique_ptr and
/// hand ownership back on Pop / Delete. Context, User, Client and a command's Data are references
/// that are never owned (raw pointers). Every object starts zeroed.

namespace linkwell {

class TThreadMessageQueue;
class TTCPClient;
struct TTLSVerifyFailure;
class TClient;
class TConnectedClient;

// ---------------------------------------------------------------------------------------------
// Enumerations (one byte, fixed ordinals)

/// Whether an upload waits in the queue that sends one payload at a time (synchronous) or in the
/// one whose payloads are sent side by side.
enum TTransferType : uint8_t { ttAsynchronous = 0, ttSynchronous = 1 };
/// Whether an upload is offered first and sent only once the receivers accept it (raTrue), or
/// sent at once (raFalse).
enum TRequireAgreement : uint8_t { raTrue = 0, raFalse = 1 };
/// The digest of the login answer: SHA-512 (hmOpenSSL) or MD5 (hmMD5).
enum TLinkwellHashingMode : uint8_t { hmOpenSSL = 0, hmMD5 = 1 };

/// The text encoding of the wire: every line is UTF-8.
enum class TTextEncoding : uint8_t { UTF8 = 0 };

// ---------------------------------------------------------------------------------------------
// Messages

/// Root of every message. Context is the server-side connection a message belongs to; never
/// owned and always null in the client.
class TTCPServerMessage : public TObject {
public:
    TObject* Context = nullptr; ///< the server-side connection; never owned, null in the client
};

/// Result: true once the login is accepted; false when the connection has closed.
class TMessageConnected : public TTCPServerMessage {
public:
    bool Connected = false; ///< true: logged in; false: the connection has closed
    /// With Connected true: the numeric address the connection was made to ("::1", "127.0.0.1";
    /// through a proxy, the proxy's address).
    std::string Address;
};

/// Result: the connection thread has ended its run. OwnerThread identifies the thread that posted
/// it, so that the component ignores a late one from a thread it has already replaced.
class TMessageTerminated : public TTCPServerMessage {
public:
    bool Terminated = false;           ///< always true when posted
    const void* OwnerThread = nullptr; ///< the thread that posted it; compared, never used
};

/// Result: posted with Successfull false when the server rejects the login.
class TMessageLogIn : public TTCPServerMessage {
public:
    bool Successfull = false; ///< false: the server rejected the login
};

/// Result: one log line. Debug is false only for the two lines about the connection attempt.
class TMessageLog : public TTCPServerMessage {
public:
    std::string Text;   ///< the line, without a time stamp
    bool Debug = false; ///< false only for the two lines about the connection attempt
};

/// Base of every message that carries a number (transfer ID, command ID, 0 for chat).
class TTCPServerMessageID : public TTCPServerMessage {
public:
    int32_t ID = 0; ///< the transfer's or command's number; 0 for chat
};

/// Result: one progress report of an upload or a download. Times are TDateTime spans (days).
class TMessageProgress : public TTCPServerMessageID {
public:
    int32_t Progress = 0;        ///< percent done, 0 to 100
    TDateTime ElapsedTime = 0;   ///< since the transfer started
    TDateTime EstimatedTime = 0; ///< the whole transfer's expected length at the rate so far; 0: unknown
    /// Always derived: EstimatedTime - ElapsedTime when EstimatedTime is not 0, else 0.
    TDateTime RemainingTime = 0;
    uint32_t TransferRate = 0; ///< bytes per second since the transfer started

    /// Sets the two given spans and derives RemainingTime from them; the one way to fill the times.
    void SetTimes(TDateTime AElapsedTime, TDateTime AEstimatedTime) {
        ElapsedTime = AElapsedTime;
        EstimatedTime = AEstimatedTime;
        RemainingTime = AEstimatedTime != 0 ? AEstimatedTime - AElapsedTime : 0;
    }
};

/// Result when the server offers a payload; action by which the application answers it.
class TMessageTransferRequest : public TTCPServerMessageID {
public:
    int32_t DataType = 0;       ///< the sender's number saying what the payload is
    std::string Arguments;      ///< the sender's free text about the payload
    std::string FileName;       ///< the name the sender gave; never a path to trust as it is
    int32_t TotalSize = 0;      ///< 32 bits, unlike TMessageBinary::TotalSize
    bool Resume = false;        ///< the answer continues a partial download from StartPosition
    int64_t StartPosition = 0;  ///< where a resumed download starts, in bytes
    bool Accept = false;        ///< the answer: true takes the payload, false refuses it
    bool SaveToFile = false;    ///< the answer: receive into SaveToFileName instead of memory
    std::string SaveToFileName; ///< the local file an accepted payload is written to
    TObject* User = nullptr;    ///< the application's own; not owned
    /// The connection whose offer this is (a number the connection thread gives itself), 0 for a
    /// request the application makes on its own. Offer IDs are the server's, numbered per
    /// connection: an answer that carries another connection's number (one posted after that
    /// connection ended) is dropped instead of accepting whatever bears the same ID on the new
    /// one. An application that answers with a new object copies this field from the offer.
    uint64_t OfferedOn = 0;
};

/// Action: cancel the transfer with this ID.
class TMessageTransferCancel : public TTCPServerMessageID {};

/// Action that uploads a payload; result that hands over a received or cancelled payload.
class TMessageBinary : public TTCPServerMessageID {
public:
    TMessageBinary() = default;
    ~TMessageBinary() override;

    std::string FileName;                        ///< the payload's name as the wire carries it
    int32_t DataType = 0;                        ///< what the payload is (1000: a client list)
    std::string Arguments;                       ///< free text that travels with the payload
    std::unique_ptr<TStream> Data;               ///< owned: the payload
    int64_t TotalSize = 0;                       ///< the payload's size in bytes
    bool Resume = false;                         ///< a transfer that continues from StartPosition
    int64_t StartPosition = 0;                   ///< the first byte sent or received
    TDateTime DownloadStartTime = 0;             ///< when the bytes started to move; 0 before
    int64_t DownloadProgress = 0;                ///< bytes moved so far
    int64_t DownloadProgressMax = 0;             ///< bytes to move: TotalSize - StartPosition
    TDateTime DownloadLastReport = 0;            ///< when the last progress report was posted
    TDateTime LastTouchTime = 0;                 ///< when the transfer last moved (for the purge)
    bool RequestSent = false;                    ///< an upload's offer has gone out
    bool DoTransfer = false;                     ///< an upload may send its bytes now
    TTransferType TransferType = ttAsynchronous; ///< which upload queue it waits in
    TRequireAgreement RequireAgreement = raTrue; ///< offered first, or sent at once
    TObject* User = nullptr;                     ///< the application's own; not owned
    /// Set by the connection thread on a download it opened itself for a block that no offer
    /// announced: only the server pushes such transfers (a client's upload always reaches others
    /// as an offer), so only these can be the server's own documents (the client list). Never set
    /// on an upload or on a download the application accepted.
    bool Unannounced = false;
    /// Monotonic twins of DownloadStartTime, DownloadLastReport and LastTouchTime, set with them.
    /// Every interval (the purge's staleness, progress pacing, elapsed and estimated times) is
    /// measured on these, so that a step of the wall clock or a change of the UTC offset neither
    /// purges a fresh upload nor stops the purge; the TDateTime fields stay what the application
    /// is shown.
    std::chrono::steady_clock::time_point StartedAt{};    ///< with DownloadStartTime
    std::chrono::steady_clock::time_point LastReportAt{}; ///< with DownloadLastReport
    std::chrono::steady_clock::time_point TouchedAt{};    ///< with LastTouchTime
};

/// A binary whose Data is an in-memory stream.
class TMessageBinaryMemory : public TMessageBinary {
public:
    /// Data becomes a new, empty memory stream.
    TMessageBinaryMemory();
    /// Data holds the UTF-16 LE code units of Text (no mark, no terminator), positioned at 0.
    explicit TMessageBinaryMemory(const std::string& Text);
    /// Data holds the lines as a fresh string list saves them (Windows-1252, CR LF after each).
    explicit TMessageBinaryMemory(const TStrings& Strings);
    /// Data is a copy of the whole of Stream (rewound first; Stream ends at its end).
    explicit TMessageBinaryMemory(TStream& Stream);

    /// Data as the memory stream it is.
    TMemoryStream& Memory() { return static_cast<TMemoryStream&>(*Data); }
};

/// A binary whose Data is a file stream on LocalFileName. A file that does not exist is created
/// (read and write); an existing one is opened read-write when Resume is true, else read-only.
/// Raises EFOpenError / EFCreateError when the file cannot be opened or created.
class TMessageBinaryFile : public TMessageBinary {
public:
    /// Opens or creates FileName (see the class comment); FileName also becomes LocalFileName.
    TMessageBinaryFile(const std::string& FileName, bool Resume);
    std::string LocalFileName; ///< the local file Data is open on
};

/// Result: a transfer ended without completing, for a reason of this side's (a write to the
/// server failed, the upload's data shrank or could not be read, the download's data could not
/// be written). Posted exactly once per transfer, and only for transfers that neither completed
/// nor were cancelled (a cancel hands the binary itself back, as before). Binary hands back the
/// transfer object (owned), with its data as far as it got: an upload's payload, or a download's
/// bytes received so far (a file download's stream is still open, so that the application can
/// remove or keep the partial file as after a cancel). Upload tells which way it went.
class TMessageTransferFailed : public TTCPServerMessageID {
public:
    bool Upload = false;                    ///< true: an upload; false: a download
    std::string Reason;                     ///< why, for people
    std::unique_ptr<TMessageBinary> Binary; ///< owned: the transfer as far as it got
};

/// Result, posted only with ResumeTransfers (and Reconnect) on: a transfer that a lost connection
/// cut carries on, on the next connection, from Offset. For an upload, Reached is how far it had
/// handed its bytes to the network before the break, so Reached - Offset bytes are sent again;
/// for a download, Reached is what its data held. Restarted: the transfer starts again from 0
/// instead (Offset 0), because its source changed since the break or the server no longer holds
/// what it had; Reason then says which. A download comes back under the server's new ID (ID),
/// PreviousID being the one it had; an upload keeps its ID.
class TMessageTransferResumed : public TTCPServerMessageID {
public:
    bool Upload = false;    ///< true: an upload; false: a download
    int32_t PreviousID = 0; ///< the transfer's ID before the break
    int64_t Offset = 0;     ///< the byte it continues from
    int64_t Reached = 0;    ///< how far it had got before the break
    bool Restarted = false; ///< it starts again from 0 instead of resuming
    std::string Reason;     ///< why it restarted, for people; empty when it resumed
};

/// Action and result: a chat line. Only Text travels on the wire.
class TMessageChat : public TTCPServerMessageID {
public:
    std::string UserName; ///< the sender's user name (a result); unused in an action
    std::string Text;     ///< the line's text
};

/// Action and result: a command line.
class TMessageCommand : public TTCPServerMessageID {
public:
    ~TMessageCommand() override = default; ///< Data and Client stay alive
    std::string Command;                   ///< the command's name
    std::string Arguments;                 ///< the rest of the line after the name
    TConnectedClient* Client = nullptr;    ///< not owned; always null in the client
    TObject* Data = nullptr;               ///< not owned
};

/// Result: a command this side sent got no answer (a command line from the server with the same
/// ID). Only posted while the connection awaits answers (TLinkwellClient::CommandTimeout set, or
/// Reconnect on). TimedOut: the command's deadline ran out, the connection goes on; otherwise the
/// connection ended first ("disconnected"). Posted exactly once per command, never for one that
/// was answered; an answer that comes after the timeout is still handed on as a command.
class TMessageCommandFailed : public TTCPServerMessageID {
public:
    std::string Command;   ///< the command's name as it was sent
    std::string Arguments; ///< its arguments as they were sent
    bool TimedOut = false; ///< true: its deadline ran out; false: the connection ended first
    std::string Reason;    ///< why, for people
};

/// Result, posted by the component when Reconnect is on: the connection broke and attempt number
/// Attempt (1, 2, ...) starts after DelayMs milliseconds. Reason is why the last connection or
/// attempt ended.
class TMessageReconnecting : public TTCPServerMessage {
public:
    int32_t Attempt = 0;  ///< 1 for the first attempt of a series
    uint32_t DelayMs = 0; ///< the wait before it starts
    std::string Reason;   ///< why the last connection or attempt ended
};

/// Result, posted by the component when Reconnect is on: the login of a reconnect attempt was
/// accepted (after the TMessageConnected true of that connection). Attempts is how many it took.
class TMessageReconnected : public TTCPServerMessage {
public:
    int32_t Attempts = 0; ///< the attempts it took, this one included
};

/// Result, posted by the component once when Reconnect is on and it stops trying: the server
/// rejected the login, or ReconnectMaxAttempts attempts failed. A TMessageTerminated follows.
class TMessageReconnectGaveUp : public TTCPServerMessage {
public:
    int32_t Attempts = 0; ///< the attempts made
    std::string Reason;   ///< why it stopped
};

/// Result, posted by a bounded incoming queue under TQueueFullPolicy::DropOldest: results were
/// dropped to keep the queue within its limits. One notice waits at a time, placed behind what was
/// queued when the first of its drops happened; later drops are added to it until the application
/// takes it. Only chat lines (Chats) and progress reports (Progress) are ever dropped; Count is
/// their sum.
class TMessageResultsDropped : public TTCPServerMessage {
public:
    int32_t Count = 0;    ///< results dropped in all: Chats + Progress
    int32_t Chats = 0;    ///< chat lines dropped
    int32_t Progress = 0; ///< progress reports dropped
};

/// What a queued result holds in memory, as the bounded queue counts it: the bytes of a binary's
/// in-memory data (also inside a TMessageTransferFailed; a file's bytes are on disk and count 0),
/// the text of a chat line, a command (name and arguments), a log line, an offer (name and
/// arguments). Everything else counts 0. Null counts 0.
int64_t ResultHeldBytes(const TObject* Result);
/// Whether a bounded queue under DropOldest may drop Result: chat lines and progress reports
/// only. A transfer's end (binary, failed, cancelled), a command, a login or connection state, a
/// termination, a log line and a drop notice are never dropped.
bool ResultDroppable(const TObject* Result);

// ---------------------------------------------------------------------------------------------
// Settings

/// Transfer tuning values shared, without a lock, between the component and its connection
/// thread. Each value is one 32-bit integer read and written whole (atomic).
class TTCPClientParams : public TObject {
public:
    static constexpr int32_t DefaultTransferDataInvalidInterval = 300000; ///< 5 minutes
    static constexpr int32_t DefaultDataTransferPacketSize = 32768;       ///< 32 KiB
    static constexpr int32_t DefaultTransferDataPurgeInterval = 60000;    ///< 1 minute

    /// Milliseconds a transfer may stand still before the purge drops it.
    /// @{
    int32_t TransferDataInvalidInterval() const { return FTransferDataInvalidInterval.load(std::memory_order_relaxed); }
    /// Sets TransferDataInvalidInterval().
    void SetTransferDataInvalidInterval(int32_t Value) {
        FTransferDataInvalidInterval.store(Value, std::memory_order_relaxed);
    }
    /// @}
    /// Bytes of payload per block sent.
    /// @{
    int32_t DataTransferPacketSize() const { return FDataTransferPacketSize.load(std::memory_order_relaxed); }
    /// Sets DataTransferPacketSize().
    void SetDataTransferPacketSize(int32_t Value) { FDataTransferPacketSize.store(Value, std::memory_order_relaxed); }
    /// @}
    /// Milliseconds between two runs of the purge of standing transfers.
    /// @{
    int32_t TransferDataPurgeInterval() const { return FTransferDataPurgeInterval.load(std::memory_order_relaxed); }
    /// Sets TransferDataPurgeInterval().
    void SetTransferDataPurgeInterval(int32_t Value) {
        FTransferDataPurgeInterval.store(Value, std::memory_order_relaxed);
    }
    /// @}

private:
    std::atomic<int32_t> FTransferDataInvalidInterval{DefaultTransferDataInvalidInterval};
    std::atomic<int32_t> FDataTransferPacketSize{DefaultDataTransferPacketSize};
    std::atomic<int32_t> FTransferDataPurgeInterval{DefaultTransferDataPurgeInterval};
};

// ---------------------------------------------------------------------------------------------
// Events. Sender is always the component. An empty std::function is not called.

/// Connection thread: every inbound line (stripped) before the built-in handling; set Handled to
/// take the line over.
using TClientCommandReceiveEvent = std::function<void(
    TObject* Sender, TTCPClient* IdTCPClient, const std::string& Command, TTextEncoding Encoding, bool& Handled)>;
/// Connection thread: after an accepted login.
using TClientConnectedEvent = std::function<void(TObject* Sender, TTCPClient* IdTCPClient, TTextEncoding Encoding)>;
/// Connection thread: when the connection closes.
using TClientDisconnectedEvent = std::function<void(TObject* Sender, TTCPClient* IdTCPClient)>;
/// Connection thread: an action of a class the thread does not handle; the handler owns it.
using TClientCustomSendEvent = std::function<void(TObject* Sender, TTCPClient* IdTCPClient, TTextEncoding Encoding,
                                                  std::unique_ptr<TObject> MessageObject)>;
/// Connection thread, during the TLS handshake: the server's certificate failed verification;
/// raised once per failure, set Accept to accept that one (it starts false). Every failure must be
/// accepted for the connection to be made.
using TClientTLSVerifyEvent = std::function<void(TObject* Sender, const TTLSVerifyFailure& Failure, bool& Accept)>;
/// Application thread (poll): one result; the handler owns it.
using TClientResultMessageEvent =
    std::function<void(TObject* Sender, std::unique_ptr<TTCPServerMessage> TCPClientMessage)>;
/// Application thread (poll): another client joined or left.
using TClientConnectionChangeEvent = std::function<void(TObject* Sender, TClient* Client)>;

/// The level of a log line given to a TClientLogEvent.
enum class TLinkwellLogLevel : uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };
/// Connection thread (see TLinkwellClient::SetOnLog): one log line of connection Connection (a
/// number unique in the process, never 0).
using TClientLogEvent =
    std::function<void(TObject* Sender, TLinkwellLogLevel Level, uint64_t Connection, const std::string& Text)>;

/// Transfer figures counted by the connection thread and read by the component from any thread:
/// each value is one atomic counter. Shared, not owned, by the thread; the component owns it.
struct TTransferCounters {
    /// Uploads and downloads that completed, failed or were cancelled (see TLinkwellStats).
    /// @{
    std::atomic<uint64_t> UploadsCompleted{0};
    std::atomic<uint64_t> UploadsFailed{0};
    std::atomic<uint64_t> UploadsCancelled{0};
    std::atomic<uint64_t> DownloadsCompleted{0};
    std::atomic<uint64_t> DownloadsFailed{0};
    std::atomic<uint64_t> DownloadsCancelled{0};
    /// @}
};

/// Time limits of one connection, in milliseconds, each 0 (the default) for none. A deadline
/// that runs out ends the connection like a broken one (with reconnect on, it is retried),
/// except CommandTimeout, which ends only the command.
struct TDeadlines {
    /// The name resolution, the TCP connect and, through a proxy, the handshake with the proxy
    /// together.
    uint32_t ConnectTimeout = 0;
    uint32_t HandshakeTimeout = 0; ///< the TLS handshake
    uint32_t LoginTimeout = 0;     ///< the login exchange, from the greeting to the user name's answer
    uint32_t WriteTimeout = 0;     ///< a write during which the peer takes no byte for this long
    /// A command with no answer (a command line from the server with its ID) in this time ends
    /// with TMessageCommandFailed, TimedOut true.
    uint32_t CommandTimeout = 0;
    /// Nothing read from the server for this long drops the connection. Set a multiple of the
    /// server's keep-alive period (three periods leave room for one lost probe and a slow answer).
    uint32_t IdleTimeout = 0;
};

/// Reconnecting after a logged-in connection ends (off by default; see TLinkwellClient).
struct TReconnectSettings {
    bool Enabled = false;      ///< try again after a logged-in connection ends (Reconnect)
    uint32_t MinDelay = 500;   ///< the delay before the first attempt, in milliseconds
    uint32_t MaxDelay = 30000; ///< the most any delay grows to, in milliseconds
    uint32_t MaxAttempts = 0;  ///< how many failed attempts in a row end the series; 0: no limit
};

/// Everything the connection thread needs, filled by the component's Connect and passed by value.
struct TTCPClientParameters {
    TObject* Parent = nullptr;                         ///< the component, Sender of the events; not owned
    std::string Host;                                  ///< the server's name or address
    uint32_t Port = 0;                                 ///< the server's port
    std::string LoginName;                             ///< the account to log in with
    std::string PassWord;                              ///< its password; never logged
    std::string UserName;                              ///< the name shown in chat
    bool LoggingOn = false;                            ///< post TMessageLog lines
    bool SSLTLSUse = false;                            ///< TLS over the TCP connection
    TLinkwellHashingMode LoginHashingMode = hmOpenSSL; ///< the login answer's digest
    /// What TLS trusts (the component's TLS settings): the CA file, pins, pin-only mode, the
    /// client certificate and the server name. TLS runs when SSLTLSUse or the group's Enabled is
    /// true; the group's OnVerifyFailed is not read (the hook is OnTLSVerifyFailed).
    TTLSSettings TLS;
    /// The component's OnTLSVerifyFailed, raised on the connection thread.
    TClientTLSVerifyEvent OnTLSVerifyFailed;
    /// Time limits (the component's deadlines).
    TDeadlines Deadlines;
    /// The system sizes the socket send buffer (the component's AutoSendBuffer).
    bool AutoSendBuffer = false;
    /// Commands sent wait for their answer and end with TMessageCommandFailed when none comes.
    bool AwaitCommandAnswers = false;
    /// A reconnect attempt: TMessageConnected true is posted only once the server has taken the
    /// user name (or asked for none); a refused name ends the attempt like a failed connect,
    /// without any result.
    bool AnnounceAfterUserName = false;
    /// The loop waits for a line until its next deadline instead of at most 1 ms (the
    /// component's QuietIdle). Placed in the padding after the flags, so that the record's layout
    /// stays as it was.
    bool QuietIdle = false;
    /// Address families, staggered attempts, proxy (the component's settings of the same names).
    TNetworkSettings Network;
    TTCPClientParams* Parameters = nullptr;              ///< shared, not owned
    TThreadMessageQueue* ActionMessageQueue = nullptr;   ///< shared, not owned
    TThreadMessageQueue* IncomingMessageQueue = nullptr; ///< shared, not owned
    /// The component's connection-thread events (OnReceive, OnConnected, OnDisconnected,
    /// OnCustomSend), raised on the connection thread.
    /// @{
    TClientCommandReceiveEvent OnCommandReceive;
    TClientConnectedEvent OnConnected;
    TClientDisconnectedEvent OnDisconnected;
    TClientCustomSendEvent OnCustomSend;
    /// @}
    /// Every log line, whether or not LoggingOn is set; empty for none.
    TClientLogEvent OnLog;
    /// Where the thread counts its transfers; null for nowhere.
    TTransferCounters* Counters = nullptr; ///< shared, not owned
};

// ---------------------------------------------------------------------------------------------
// Transfer and command lists. Each list owns its items and has its own re-entrant lock, which
// the list's operations do not take: callers bracket groups of operations with Lock/UnLock (or a
// std::lock_guard on the list). Several list locks are taken only in the order download list,
// SendList, SendListSynchronous.

/// A list that owns its items, with a re-entrant lock the caller takes (see above).
template <class TItem> class TOwnedMessageList : public TObject {
public:
    TOwnedMessageList() = default;
    ~TOwnedMessageList() override { Clear(); }
    TOwnedMessageList(const TOwnedMessageList&) = delete;
    TOwnedMessageList& operator=(const TOwnedMessageList&) = delete;

    std::vector<std::unique_ptr<TItem>> List; ///< the items, owned

    /// The number of items.
    int32_t Count() const { return static_cast<int32_t>(List.size()); }
    /// The item at Index; raises EArgumentOutOfRangeException outside 0 .. Count-1.
    TItem* Items(int32_t Index) const;
    /// Index of the first item whose ID equals ID, or -1.
    int32_t Find(int32_t ID) const;
    /// Removes the item at Index without freeing it and hands it back; raises
    /// EArgumentOutOfRangeException outside 0 .. Count-1 and leaves the list unchanged.
    std::unique_ptr<TItem> Delete(int32_t Index);
    /// Frees every item, last to first.
    void Clear();

    /// Takes the list's re-entrant lock.
    void Lock() const { FCriticalSection.lock(); }
    /// Releases the list's lock.
    void UnLock() const { FCriticalSection.unlock(); }
    /// Lock, under the name std::lock_guard calls.
    void lock() const { Lock(); }
    /// UnLock, under the name std::lock_guard calls.
    void unlock() const { UnLock(); }

private:
    mutable std::recursive_mutex FCriticalSection;
};

/// Uploads waiting for acceptance or being sent. Add stores a copy made by class.
class TSendList : public TOwnedMessageList<TTCPServerMessageID> {
public:
    /// Appends a copy of Item made by its class (memory upload, file upload, command, chat);
    /// Item stays with the caller. Other classes add nothing.
    void Add(const TTCPServerMessageID& Item);
    /// Appends the same entry as Add would for a memory upload, but moves Item's data stream into
    /// it instead of copying its bytes; Item is left with an empty memory stream. For a caller that
    /// frees Item right afterwards, so the entry's stream is still one of its own.
    void AddTakingData(TMessageBinaryMemory& Item);
};

/// Downloads being received. Add stores the item itself and returns its index.
class TDownloadList : public TOwnedMessageList<TMessageBinary> {
public:
    /// Appends Item, taking it over, and returns its index.
    int32_t Add(std::unique_ptr<TMessageBinary> Item);
};

/// Commands that were sent.
class TCommandList : public TOwnedMessageList<TMessageCommand> {
public:
    /// Appends Item, taking it over.
    void Add(std::unique_ptr<TMessageCommand> Item);
};

// ---------------------------------------------------------------------------------------------
// Server side

/// The server side's record of one connected client.
class TConnectedClient : public TObject {
public:
    TConnectedClient();
    ~TConnectedClient() override;

    TObject* Context = nullptr;                     ///< the server's connection; not owned
    std::string LoginName;                          ///< the account it logged in with
    std::string UserName;                           ///< the name it shows in chat
    uint32_t ProtocolLevel = 0;                     ///< the protocol level it speaks
    std::unique_ptr<TSendList> SendList;            ///< payloads sent side by side; owned
    std::unique_ptr<TSendList> SendListSynchronous; ///< payloads sent one at a time; owned
    uint64_t UserRights = 0;                        ///< the server's rights bits for it
    std::string IPAddress;                          ///< its address
    std::unique_ptr<TObject> Data;                  ///< the server's own data; owned
    std::unique_ptr<TDownloadList> DownloadList;    ///< payloads being received from it; owned
    std::unique_ptr<TCommandList> CommandList;      ///< commands sent to it; owned
    TGUID ID;                                       ///< its identity in client lists
    bool ExpectsClientList = false;                 ///< it asked to receive client lists

    /// A positive transfer ID unique among the three transfer lists. The caller holds
    /// LockTransferLists and the lock of SendListSynchronous.
    int32_t GenerateUniqueTransferID();
    /// A positive command ID, as decimal text, unique in CommandList. The caller holds its lock.
    std::string GenerateUniqueCommandID();
    /// Locks DownloadList, then SendList (not SendListSynchronous).
    void LockTransferLists();
    /// Releases DownloadList, then SendList.
    void UnLockTransferLists();
};

/// The whole milliseconds from FromTime to ToTime: the rounded difference split into days and
/// milliseconds of the day, recombined in wrapping 32-bit arithmetic, widened to 64 bits.
int64_t MilliSecondsSpan(TDateTime FromTime, TDateTime ToTime);

} // namespace linkwell

LINKWELL_PUBLIC_END
