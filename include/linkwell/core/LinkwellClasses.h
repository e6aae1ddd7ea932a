#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Guid.h"
#include "linkwell/platform/Network.h"
#include "linkwell/platform/Object.h"
#include "linkwell/platform/Stream.h"
#include "linkwell/platform/Text.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

// The message objects exchanged between an application and its connection thread, the
// connection settings, the event types, the locked transfer and command lists, and the server
// side's record of a connected client.
//
// Ownership: every message has one owner at a time; queues and lists hold std::unique_ptr and
// hand ownership back on Pop / Delete. Context, User, Client and a command's Data are references
// that are never owned (raw pointers). Every object starts zeroed.

namespace linkwell {

class TThreadMessageQueue;
class TTCPClient;
class TClient;
class TConnectedClient;

// ---------------------------------------------------------------------------------------------
// Enumerations (one byte, fixed ordinals)

enum TTransferType : uint8_t { ttAsynchronous = 0, ttSynchronous = 1 };
enum TRequireAgreement : uint8_t { raTrue = 0, raFalse = 1 };
enum TLinkwellHashingMode : uint8_t { hmOpenSSL = 0, hmMD5 = 1 };

// The text encoding of the wire: every line is UTF-8.
enum class TTextEncoding : uint8_t { UTF8 = 0 };

// ---------------------------------------------------------------------------------------------
// Messages

// Root of every message. Context is the server-side connection a message belongs to; never
// owned and always null in the client.
class TTCPServerMessage : public TObject {
public:
    TObject* Context = nullptr;
};

// Result: true once the login is accepted; false when the connection has closed.
class TMessageConnected : public TTCPServerMessage {
public:
    bool Connected = false;
    // With Connected true: the numeric address the connection was made to ("::1", "127.0.0.1";
    // through a proxy, the proxy's address).
    std::string Address;
};

// Result: the connection thread has ended its run. OwnerThread identifies the thread that posted
// it, so that the component ignores a late one from a thread it has already replaced.
class TMessageTerminated : public TTCPServerMessage {
public:
    bool Terminated = false;
    const void* OwnerThread = nullptr;
};

// Result: posted with Successfull false when the server rejects the login.
class TMessageLogIn : public TTCPServerMessage {
public:
    bool Successfull = false;
};

// Result: one log line. Debug is false only for the two lines about the connection attempt.
class TMessageLog : public TTCPServerMessage {
public:
    std::string Text;
    bool Debug = false;
};

// Base of every message that carries a number (transfer ID, command ID, 0 for chat).
class TTCPServerMessageID : public TTCPServerMessage {
public:
    int32_t ID = 0;
};

// Result: one progress report of an upload or a download. Times are TDateTime spans (days).
class TMessageProgress : public TTCPServerMessageID {
public:
    int32_t Progress = 0;
    TDateTime ElapsedTime = 0;
    TDateTime EstimatedTime = 0;
    // Always derived: EstimatedTime - ElapsedTime when EstimatedTime is not 0, else 0.
    TDateTime RemainingTime = 0;
    uint32_t TransferRate = 0;

    // Sets the two given spans and derives RemainingTime from them; the one way to fill the times.
    void SetTimes(TDateTime AElapsedTime, TDateTime AEstimatedTime) {
        ElapsedTime = AElapsedTime;
        EstimatedTime = AEstimatedTime;
        RemainingTime = AEstimatedTime != 0 ? AEstimatedTime - AElapsedTime : 0;
    }
};

// Result when the server offers a payload; action by which the application answers it.
class TMessageTransferRequest : public TTCPServerMessageID {
public:
    int32_t DataType = 0;
    std::string Arguments;
    std::string FileName;
    int32_t TotalSize = 0; // 32 bits, unlike TMessageBinary::TotalSize
    bool Resume = false;
    int64_t StartPosition = 0;
    bool Accept = false;
    bool SaveToFile = false;
    std::string SaveToFileName;
    TObject* User = nullptr; // not owned
    // The connection whose offer this is (a number the connection thread gives itself), 0 for a
    // request the application makes on its own. Offer IDs are the server's, numbered per
    // connection: an answer that carries another connection's number (one posted after that
    // connection ended) is dropped instead of accepting whatever bears the same ID on the new
    // one. An application that answers with a new object copies this field from the offer.
    uint64_t OfferedOn = 0;
};

// Action: cancel the transfer with this ID.
class TMessageTransferCancel : public TTCPServerMessageID {};

// Action that uploads a payload; result that hands over a received or cancelled payload.
class TMessageBinary : public TTCPServerMessageID {
public:
    TMessageBinary() = default;
    ~TMessageBinary() override;

    std::string FileName;
    int32_t DataType = 0;
    std::string Arguments;
    std::unique_ptr<TStream> Data; // owned: the payload
    int64_t TotalSize = 0;
    bool Resume = false;
    int64_t StartPosition = 0;
    TDateTime DownloadStartTime = 0;
    int64_t DownloadProgress = 0;
    int64_t DownloadProgressMax = 0;
    TDateTime DownloadLastReport = 0;
    TDateTime LastTouchTime = 0;
    bool RequestSent = false;
    bool DoTransfer = false;
    TTransferType TransferType = ttAsynchronous;
    TRequireAgreement RequireAgreement = raTrue;
    TObject* User = nullptr; // not owned
    // Set by the connection thread on a download it opened itself for a block that no offer
    // announced: only the server pushes such transfers (a client's upload always reaches others
    // as an offer), so only these can be the server's own documents (the client list). Never set
    // on an upload or on a download the application accepted.
    bool Unannounced = false;
    // Monotonic twins of DownloadStartTime, DownloadLastReport and LastTouchTime, set with them.
    // Every interval (the purge's staleness, progress pacing, elapsed and estimated times) is
    // measured on these, so that a step of the wall clock or a change of the UTC offset neither
    // purges a fresh upload nor stops the purge; the TDateTime fields stay what the application
    // is shown.
    std::chrono::steady_clock::time_point StartedAt{};
    std::chrono::steady_clock::time_point LastReportAt{};
    std::chrono::steady_clock::time_point TouchedAt{};
};

// A binary whose Data is an in-memory stream.
class TMessageBinaryMemory : public TMessageBinary {
public:
    // Data becomes a new, empty memory stream.
    TMessageBinaryMemory();
    // Data holds the UTF-16 LE code units of Text (no mark, no terminator), positioned at 0.
    explicit TMessageBinaryMemory(const std::string& Text);
    // Data holds the lines as a fresh string list saves them (Windows-1252, CR LF after each).
    explicit TMessageBinaryMemory(const TStrings& Strings);
    // Data is a copy of the whole of Stream (rewound first; Stream ends at its end).
    explicit TMessageBinaryMemory(TStream& Stream);

    TMemoryStream& Memory() { return static_cast<TMemoryStream&>(*Data); }
};

// A binary whose Data is a file stream on LocalFileName. A file that does not exist is created
// (read and write); an existing one is opened read-write when Resume is true, else read-only.
// Raises EFOpenError / EFCreateError when the file cannot be opened or created.
class TMessageBinaryFile : public TMessageBinary {
public:
    TMessageBinaryFile(const std::string& FileName, bool Resume);
    std::string LocalFileName;
};

// Result: a transfer ended without completing, for a reason of this side's (a write to the
// server failed, the upload's data shrank or could not be read, the download's data could not
// be written). Posted exactly once per transfer, and only for transfers that neither completed
// nor were cancelled (a cancel hands the binary itself back, as before). Binary hands back the
// transfer object (owned), with its data as far as it got: an upload's payload, or a download's
// bytes received so far (a file download's stream is still open, so that the application can
// remove or keep the partial file as after a cancel). Upload tells which way it went.
class TMessageTransferFailed : public TTCPServerMessageID {
public:
    bool Upload = false;
    std::string Reason;
    std::unique_ptr<TMessageBinary> Binary; // owned
};

// Action and result: a chat line. Only Text travels on the wire.
class TMessageChat : public TTCPServerMessageID {
public:
    std::string UserName;
    std::string Text;
};

// Action and result: a command line.
class TMessageCommand : public TTCPServerMessageID {
public:
    ~TMessageCommand() override = default; // Data and Client stay alive
    std::string Command;
    std::string Arguments;
    TConnectedClient* Client = nullptr; // not owned; always null in the client
    TObject* Data = nullptr;            // not owned
};

// Result: a command this side sent got no answer (a command line from the server with the same
// ID). Only posted while the connection awaits answers (TLinkwellClient::CommandTimeout set, or
// Reconnect on). TimedOut: the command's deadline ran out, the connection goes on; otherwise the
// connection ended first ("disconnected"). Posted exactly once per command, never for one that
// was answered; an answer that comes after the timeout is still handed on as a command.
class TMessageCommandFailed : public TTCPServerMessageID {
public:
    std::string Command;
    std::string Arguments;
    bool TimedOut = false;
    std::string Reason;
};

// Result, posted by the component when Reconnect is on: the connection broke and attempt number
// Attempt (1, 2, ...) starts after DelayMs milliseconds. Reason is why the last connection or
// attempt ended.
class TMessageReconnecting : public TTCPServerMessage {
public:
    int32_t Attempt = 0;
    uint32_t DelayMs = 0;
    std::string Reason;
};

// Result, posted by the component when Reconnect is on: the login of a reconnect attempt was
// accepted (after the TMessageConnected true of that connection). Attempts is how many it took.
class TMessageReconnected : public TTCPServerMessage {
public:
    int32_t Attempts = 0;
};

// Result, posted by the component once when Reconnect is on and it stops trying: the server
// rejected the login, or ReconnectMaxAttempts attempts failed. A TMessageTerminated follows.
class TMessageReconnectGaveUp : public TTCPServerMessage {
public:
    int32_t Attempts = 0;
    std::string Reason;
};

// ---------------------------------------------------------------------------------------------
// Settings

// Transfer tuning values shared, without a lock, between the component and its connection
// thread. Each value is one 32-bit integer read and written whole (atomic).
class TTCPClientParams : public TObject {
public:
    static constexpr int32_t DefaultTransferDataInvalidInterval = 300000;
    static constexpr int32_t DefaultDataTransferPacketSize = 32768;
    static constexpr int32_t DefaultTransferDataPurgeInterval = 60000;

    int32_t TransferDataInvalidInterval() const { return FTransferDataInvalidInterval.load(std::memory_order_relaxed); }
    void SetTransferDataInvalidInterval(int32_t Value) { FTransferDataInvalidInterval.store(Value, std::memory_order_relaxed); }
    int32_t DataTransferPacketSize() const { return FDataTransferPacketSize.load(std::memory_order_relaxed); }
    void SetDataTransferPacketSize(int32_t Value) { FDataTransferPacketSize.store(Value, std::memory_order_relaxed); }
    int32_t TransferDataPurgeInterval() const { return FTransferDataPurgeInterval.load(std::memory_order_relaxed); }
    void SetTransferDataPurgeInterval(int32_t Value) { FTransferDataPurgeInterval.store(Value, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> FTransferDataInvalidInterval{DefaultTransferDataInvalidInterval};
    std::atomic<int32_t> FDataTransferPacketSize{DefaultDataTransferPacketSize};
    std::atomic<int32_t> FTransferDataPurgeInterval{DefaultTransferDataPurgeInterval};
};

// ---------------------------------------------------------------------------------------------
// Events. Sender is always the component. An empty std::function is not called.

// Connection thread: every inbound line (stripped) before the built-in handling; set Handled to
// take the line over.
using TClientCommandReceiveEvent =
    std::function<void(TObject* Sender, TTCPClient* IdTCPClient, const std::string& Command, TTextEncoding Encoding, bool& Handled)>;
// Connection thread: after an accepted login.
using TClientConnectedEvent = std::function<void(TObject* Sender, TTCPClient* IdTCPClient, TTextEncoding Encoding)>;
// Connection thread: when the connection closes.
using TClientDisconnectedEvent = std::function<void(TObject* Sender, TTCPClient* IdTCPClient)>;
// Connection thread: an action of a class the thread does not handle; the handler owns it.
using TClientCustomSendEvent =
    std::function<void(TObject* Sender, TTCPClient* IdTCPClient, TTextEncoding Encoding, std::unique_ptr<TObject> MessageObject)>;
// Application thread (poll): one result; the handler owns it.
using TClientResultMessageEvent = std::function<void(TObject* Sender, std::unique_ptr<TTCPServerMessage> TCPClientMessage)>;
// Application thread (poll): another client joined or left.
using TClientConnectionChangeEvent = std::function<void(TObject* Sender, TClient* Client)>;

// Everything the connection thread needs, filled by the component's Connect and passed by value.
struct TTCPClientParameters {
    TObject* Parent = nullptr;
    std::string Host;
    uint32_t Port = 0;
    std::string LoginName;
    std::string PassWord;
    std::string UserName;
    bool LoggingOn = false;
    bool SSLTLSUse = false;
    TLinkwellHashingMode LoginHashingMode = hmOpenSSL;
    // Extra trusted CA certificates (PEM file) for TLS, beside the system's; empty for none.
    std::string SSLCAFile;
    // Time limits in milliseconds, 0 for none (the component's settings of the same names).
    uint32_t ConnectTimeout = 0;
    uint32_t HandshakeTimeout = 0;
    uint32_t LoginTimeout = 0;
    uint32_t WriteTimeout = 0;
    uint32_t CommandTimeout = 0;
    uint32_t IdleTimeout = 0;
    // Commands sent wait for their answer and end with TMessageCommandFailed when none comes.
    bool AwaitCommandAnswers = false;
    // Address families, staggered attempts, proxy (the component's settings of the same names).
    TNetworkSettings Network;
    TTCPClientParams* Parameters = nullptr;               // shared, not owned
    TThreadMessageQueue* ActionMessageQueue = nullptr;    // shared, not owned
    TThreadMessageQueue* IncomingMessageQueue = nullptr;  // shared, not owned
    TClientCommandReceiveEvent OnCommandReceive;
    TClientConnectedEvent OnConnected;
    TClientDisconnectedEvent OnDisconnected;
    TClientCustomSendEvent OnCustomSend;
};

// ---------------------------------------------------------------------------------------------
// Transfer and command lists. Each list owns its items and has its own re-entrant lock, which
// the list's operations do not take: callers bracket groups of operations with Lock/UnLock (or a
// std::lock_guard on the list). Several list locks are taken only in the order download list,
// SendList, SendListSynchronous.

template <class TItem>
class TOwnedMessageList : public TObject {
public:
    TOwnedMessageList() = default;
    ~TOwnedMessageList() override { Clear(); }
    TOwnedMessageList(const TOwnedMessageList&) = delete;
    TOwnedMessageList& operator=(const TOwnedMessageList&) = delete;

    std::vector<std::unique_ptr<TItem>> List;

    int32_t Count() const { return static_cast<int32_t>(List.size()); }
    // The item at Index; raises EArgumentOutOfRangeException outside 0 .. Count-1.
    TItem* Items(int32_t Index) const;
    // Index of the first item whose ID equals ID, or -1.
    int32_t Find(int32_t ID) const;
    // Removes the item at Index without freeing it and hands it back; raises
    // EArgumentOutOfRangeException outside 0 .. Count-1 and leaves the list unchanged.
    std::unique_ptr<TItem> Delete(int32_t Index);
    // Frees every item, last to first.
    void Clear();

    void Lock() const { FCriticalSection.lock(); }
    void UnLock() const { FCriticalSection.unlock(); }
    void lock() const { Lock(); }
    void unlock() const { UnLock(); }

private:
    mutable std::recursive_mutex FCriticalSection;
};

// Uploads waiting for acceptance or being sent. Add stores a copy made by class.
class TSendList : public TOwnedMessageList<TTCPServerMessageID> {
public:
    // Appends a copy of Item made by its class (memory upload, file upload, command, chat);
    // Item stays with the caller. Other classes add nothing.
    void Add(const TTCPServerMessageID& Item);
    // Appends the same entry as Add would for a memory upload, but moves Item's data stream into
    // it instead of copying its bytes; Item is left with an empty memory stream. For a caller that
    // frees Item right afterwards, so the entry's stream is still one of its own.
    void AddTakingData(TMessageBinaryMemory& Item);
};

// Downloads being received. Add stores the item itself and returns its index.
class TDownloadList : public TOwnedMessageList<TMessageBinary> {
public:
    int32_t Add(std::unique_ptr<TMessageBinary> Item);
};

// Commands that were sent.
class TCommandList : public TOwnedMessageList<TMessageCommand> {
public:
    void Add(std::unique_ptr<TMessageCommand> Item);
};

// ---------------------------------------------------------------------------------------------
// The server side's record of one connected client.
class TConnectedClient : public TObject {
public:
    TConnectedClient();
    ~TConnectedClient() override;

    TObject* Context = nullptr; // not owned
    std::string LoginName;
    std::string UserName;
    uint32_t ProtocolLevel = 0;
    std::unique_ptr<TSendList> SendList;
    std::unique_ptr<TSendList> SendListSynchronous;
    uint64_t UserRights = 0;
    std::string IPAddress;
    std::unique_ptr<TObject> Data; // owned
    std::unique_ptr<TDownloadList> DownloadList;
    std::unique_ptr<TCommandList> CommandList;
    TGUID ID;
    bool ExpectsClientList = false;

    // A positive transfer ID unique among the three transfer lists. The caller holds
    // LockTransferLists and the lock of SendListSynchronous.
    int32_t GenerateUniqueTransferID();
    // A positive command ID, as decimal text, unique in CommandList. The caller holds its lock.
    std::string GenerateUniqueCommandID();
    // Locks DownloadList, then SendList (not SendListSynchronous).
    void LockTransferLists();
    // Releases DownloadList, then SendList.
    void UnLockTransferLists();
};

// The whole milliseconds from FromTime to ToTime: the rounded difference split into days and
// milliseconds of the day, recombined in wrapping 32-bit arithmetic, widened to 64 bits.
int64_t MilliSecondsSpan(TDateTime FromTime, TDateTime ToTime);

} // namespace linkwell

LINKWELL_PUBLIC_END
