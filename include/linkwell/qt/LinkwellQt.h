#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "linkwell/component/Linkwell.h"

class QSocketNotifier;
class QTimer;

/// @class linkwell::TLinkwellQtClient
/// A TLinkwellClient for a Qt program, in a library of its own
/// (Linkwell::linkwell_qt) beside the core, which knows nothing of Qt.
///
/// It watches the component's WakeHandle() with a QSocketNotifier and polls when results wait, so no
/// timer is needed and no result waits for a tick. Each poll handles at most BatchSize() results;
/// when more wait it continues on a queued call of its own (a posted event), so the timers, input
/// and paint events queued meanwhile run between two batches and a busy stream never holds the
/// loop. Every result becomes one Qt signal, in the order the results were queued (joins and
/// leaves among them where the client-list document stood).
///
/// Ownership: the adapter owns the component it makes (the default constructor or the one taking
/// a std::unique_ptr), or only refers to one that the caller keeps alive for the adapter's whole
/// life (the constructor taking a reference). Either way it sets the component's OnReceiveMessage,
/// OnClientConnected and OnClientDisconnected to its own handlers and clears them when it is
/// destroyed; the application connects to the signals instead. The connection-thread events
/// (OnReceive, OnConnected, ...) are left to the application.
///
/// Threads: construct, use and destroy the adapter on the thread of its QObject; every signal is
/// emitted on that thread, from inside the poll. Signals carry values that the receiver gets a
/// copy of (Qt copies the arguments of a queued connection); nothing a signal carries refers to
/// the component or to a message, which are freed when the emission returns. A slot may call
/// Connect, Disconnect, Poll and the send slots; it must not delete the adapter (use
/// deleteLater()). Joins and leaves are emitted once the client list's update is over, so their
/// slots are under the same rules as the others.

namespace linkwell {

/// A client on the same server, as the client-list document described it.
struct TLinkwellQtPeer {
    QString ID; ///< the braced GUID, upper case
    QString LoginName; ///< the account it logged in with
    QString UserName;  ///< the name it shows in chat
    QString IPAddress; ///< its address as the server saw it
};

/// An offer of a payload by the server (TMessageTransferRequest); answer it with AnswerOffer.
struct TLinkwellQtOffer {
    /// The offer's fields of the same names (see TMessageTransferRequest).
    /// @{
    int32_t ID = 0;
    int32_t DataType = 0;
    QString FileName;
    QString Arguments;
    int32_t TotalSize = 0;
    bool Resume = false;
    int64_t StartPosition = 0;
    /// @}
    uint64_t OfferedOn = 0; ///< the connection that made the offer (see TMessageTransferRequest)
};

/// One progress report of an upload or a download (TMessageProgress), the spans in milliseconds.
struct TLinkwellQtProgress {
    int32_t ID = 0;            ///< the transfer's ID
    int32_t Progress = 0;      ///< percent done, 0 to 100
    int64_t ElapsedMs = 0;     ///< since the transfer started
    int64_t EstimatedMs = 0;   ///< the whole transfer's expected length; 0: unknown
    int64_t RemainingMs = 0;   ///< EstimatedMs - ElapsedMs, or 0
    uint32_t TransferRate = 0; ///< bytes per second since the transfer started
};

/// A payload handed over (TMessageBinaryMemory or TMessageBinaryFile): received, or one of this
/// side's uploads handed back after a cancel. A memory payload's bytes are in Data (a copy the
/// receiver shares, QByteArray being implicitly shared); a file payload is in LocalFileName, whose
/// stream the adapter has closed before the signal is emitted.
struct TLinkwellQtBinary {
    /// The payload's fields of the same names (see TMessageBinary).
    /// @{
    int32_t ID = 0;
    int32_t DataType = 0;
    QString FileName;
    QString Arguments;
    int64_t TotalSize = 0;
    /// @}
    QByteArray Data;       ///< binaryReceived only
    QString LocalFileName; ///< fileReceived only
};

/// A transfer that ended without completing (TMessageTransferFailed). Binary holds what had
/// arrived or was to be sent (Data for a memory transfer, LocalFileName for a file, closed).
struct TLinkwellQtTransferFailure {
    int32_t ID = 0;           ///< the transfer's ID
    bool Upload = false;      ///< true: an upload; false: a download
    QString Reason;           ///< why, for people
    TLinkwellQtBinary Binary; ///< the transfer as far as it got
};

/// A command this side sent that got no answer (TMessageCommandFailed).
struct TLinkwellQtCommandFailure {
    int32_t ID = 0;        ///< the command's ID
    QString Command;       ///< the command's name as it was sent
    QString Arguments;     ///< its arguments as they were sent
    bool TimedOut = false; ///< true: its deadline ran out; false: the connection ended first
    QString Reason;        ///< why, for people
};

class TLinkwellQtClient : public QObject {
    Q_OBJECT
public:
    /// The most results one poll hands on before it yields to the event loop.
    static constexpr int32_t DefaultBatchSize = 64;

    /// Makes and owns a component with its default settings.
    explicit TLinkwellQtClient(QObject* Parent = nullptr);
    /// Takes over Client (not null).
    explicit TLinkwellQtClient(std::unique_ptr<TLinkwellClient> Client, QObject* Parent = nullptr);
    /// Uses Client, which the caller owns and keeps alive until the adapter is destroyed.
    explicit TLinkwellQtClient(TLinkwellClient& Client, QObject* Parent = nullptr);
    /// Clears the handlers it set on the component; an owned component is then destroyed (which
    /// ends its connection thread).
    ~TLinkwellQtClient() override;
    TLinkwellQtClient(const TLinkwellQtClient&) = delete;
    TLinkwellQtClient& operator=(const TLinkwellQtClient&) = delete;

    /// The component, for its settings and everything the slots below do not cover.
    TLinkwellClient& Client() const { return *FClient; }

    /// The most results one poll hands on (DefaultBatchSize unless set).
    int32_t BatchSize() const { return FBatchSize; }
    /// Values below 1 are taken as 1.
    void SetBatchSize(int32_t Value) { FBatchSize = Value < 1 ? 1 : Value; }

public slots:
    /// The component's Connect.
    void Connect();
    /// The component's Disconnect.
    void Disconnect();
    /// Queues a chat line (sent when a connection takes it from the action queue).
    void SendChat(const QString& Text);
    /// Queues a command line.
    void SendCommand(const QString& Command, const QString& Arguments);
    /// Accepts Offer into memory (SaveToFileName empty) or into that file, or declines it.
    void AnswerOffer(const linkwell::TLinkwellQtOffer& Offer, bool Accept, const QString& SaveToFileName = QString());
    /// One bounded poll now; the notifier calls it, and so may the application (for instance right
    /// after Connect, to run the component's reconnect clock without waiting for a result).
    void Poll();

signals:
    /// TMessageConnected: the login was accepted / the connection has closed.
    /// @{
    void connected();
    void disconnected();
    /// @}
    /// TMessageLogIn: Accepted false when the server rejected the login.
    void loginResult(bool Accepted);
    /// TMessageTerminated: the connection thread has ended.
    void terminated();
    /// TMessageLog.
    void logLine(const QString& Text, bool Debug);
    /// TMessageChat: Text is the line as the server sent it ("name: text").
    void chatReceived(const QString& Text);
    /// TMessageCommand: a command line from the server (with the ID of the command it answers).
    void commandReceived(int ID, const QString& Command, const QString& Arguments);
    /// TMessageCommandFailed.
    void commandFailed(const linkwell::TLinkwellQtCommandFailure& Failure);
    /// TMessageTransferRequest: the server offers a payload; answer with AnswerOffer.
    void transferOffered(const linkwell::TLinkwellQtOffer& Offer);
    /// TMessageTransferCancel: the transfer with this ID was cancelled.
    void transferCancelled(int ID);
    /// TMessageProgress.
    void progress(const linkwell::TLinkwellQtProgress& Progress);
    /// TMessageBinaryMemory / TMessageBinaryFile.
    /// @{
    void binaryReceived(const linkwell::TLinkwellQtBinary& Binary);
    void fileReceived(const linkwell::TLinkwellQtBinary& Binary);
    /// @}
    /// TMessageTransferFailed.
    void transferFailed(const linkwell::TLinkwellQtTransferFailure& Failure);
    /// Another client joined / left (OnClientConnected / OnClientDisconnected).
    /// @{
    void clientJoined(const linkwell::TLinkwellQtPeer& Peer);
    void clientLeft(const linkwell::TLinkwellQtPeer& Peer);
    /// @}
    /// TMessageReconnecting, TMessageReconnected, TMessageReconnectGaveUp (Reconnect on).
    /// @{
    void reconnecting(int Attempt, unsigned DelayMs, const QString& Reason);
    void reconnected(int Attempts);
    void reconnectGaveUp(int Attempts, const QString& Reason);
    /// @}
    /// A result of a class this adapter does not know (a custom one), shared with every receiver.
    void otherResult(std::shared_ptr<linkwell::TTCPServerMessage> Message);
    /// The poll raised an error (a malformed client-list document from the server, or an error
    /// raised by a slot connected to one of these signals): What is its text. The result at hand is
    /// lost; the ones after it are handed on by the next batch.
    void pollFailed(const QString& What);

private:
    void Attach();
    void Emit(std::unique_ptr<TTCPServerMessage> Message);
    void EmitMembership();
    void ContinueLater();
    void WatchReconnect();

    std::unique_ptr<TLinkwellClient> FOwned;
    TLinkwellClient* FClient = nullptr; ///< FOwned's, or the caller's
    QSocketNotifier* FNotifier = nullptr; ///< child of this object
    /// Runs the component's reconnect clock: an attempt starts at the first poll after its delay,
    /// and no result may arrive to cause one.
    QTimer* FReconnectTimer = nullptr; ///< child of this object
    int32_t FBatchSize = DefaultBatchSize;
    bool FContinuationQueued = false;
    /// Joins (true) and leaves noted by the client list's handlers, emitted once its lock is free.
    std::vector<std::pair<bool, TLinkwellQtPeer>> FMembership;
};

} // namespace linkwell

Q_DECLARE_METATYPE(linkwell::TLinkwellQtPeer)
Q_DECLARE_METATYPE(linkwell::TLinkwellQtOffer)
Q_DECLARE_METATYPE(linkwell::TLinkwellQtProgress)
Q_DECLARE_METATYPE(linkwell::TLinkwellQtBinary)
Q_DECLARE_METATYPE(linkwell::TLinkwellQtTransferFailure)
Q_DECLARE_METATYPE(linkwell::TLinkwellQtCommandFailure)
