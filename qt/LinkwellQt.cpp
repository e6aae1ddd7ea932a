#include "linkwell/qt/LinkwellQt.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <exception>

#include "linkwell/platform/Guid.h"

namespace linkwell {

namespace {

// Without a wake-up descriptor (none could be made) the adapter falls back to polling at
// the pace of the tutorial's timer, so that results are still handed on.
constexpr int FallbackPollMs = 100;
// A reconnect timer that fired a little before the component's attempt was due tries again after this.
constexpr int ReconnectRecheckMs = 10;

QString Q(const std::string& Text) {
    return QString::fromStdString(Text);
}

int64_t DaysToMs(TDateTime Days) {
    return static_cast<int64_t>(std::llround(static_cast<double>(Days) * 86400000.0));
}

TLinkwellQtPeer PeerOf(const TClient& Client) {
    return {Q(GUIDToString(Client.ID)), Q(Client.LoginName), Q(Client.UserName), Q(Client.IPAddress)};
}

// The fields of a payload; a memory payload's bytes are copied. Read before the message (and a
// file stream with it) is freed.
TLinkwellQtBinary BinaryOf(const TMessageBinary& Binary) {
    TLinkwellQtBinary Result;
    Result.ID = Binary.ID;
    Result.DataType = Binary.DataType;
    Result.FileName = Q(Binary.FileName);
    Result.Arguments = Q(Binary.Arguments);
    Result.TotalSize = Binary.TotalSize;
    if (const auto* File = dynamic_cast<const TMessageBinaryFile*>(&Binary)) {
        Result.LocalFileName = Q(File->LocalFileName);
    } else if (const auto* Memory = dynamic_cast<const TMemoryStream*>(Binary.Data.get())) {
        Result.Data = QByteArray(reinterpret_cast<const char*>(Memory->Memory()), static_cast<qsizetype>(Memory->Size()));
    }
    return Result;
}

} // namespace

TLinkwellQtClient::TLinkwellQtClient(QObject* Parent)
    : TLinkwellQtClient(std::make_unique<TLinkwellClient>(), Parent) {}

TLinkwellQtClient::TLinkwellQtClient(std::unique_ptr<TLinkwellClient> Client, QObject* Parent)
    : QObject(Parent), FOwned(std::move(Client)), FClient(FOwned.get()) {
    Attach();
}

TLinkwellQtClient::TLinkwellQtClient(TLinkwellClient& Client, QObject* Parent) : QObject(Parent), FClient(&Client) {
    Attach();
}

TLinkwellQtClient::~TLinkwellQtClient() {
    // The notifier goes before the component that owns its descriptor.
    delete FNotifier;
    FNotifier = nullptr;
    FClient->SetOnReceiveMessage(nullptr);
    FClient->SetOnClientConnected(nullptr);
    FClient->SetOnClientDisconnected(nullptr);
}

void TLinkwellQtClient::Attach() {
    FClient->SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        Emit(std::move(Message));
    });
    // Raised with the client list's lock held: noted here, emitted once the update is done.
    FClient->SetOnClientConnected([this](TObject*, TClient* Client) { FMembership.emplace_back(true, PeerOf(*Client)); });
    FClient->SetOnClientDisconnected(
        [this](TObject*, TClient* Client) { FMembership.emplace_back(false, PeerOf(*Client)); });

    FReconnectTimer = new QTimer(this);
    FReconnectTimer->setSingleShot(true);
    FReconnectTimer->setTimerType(Qt::PreciseTimer);
    connect(FReconnectTimer, &QTimer::timeout, this, &TLinkwellQtClient::Poll);

    // A descriptor on POSIX systems, a socket on Windows: a QSocketNotifier takes either.
    const TWakeHandle Handle = FClient->WakeHandle();
    if (Handle == -1) {
        auto* Fallback = new QTimer(this);
        connect(Fallback, &QTimer::timeout, this, &TLinkwellQtClient::Poll);
        Fallback->start(FallbackPollMs);
        return;
    }
    // Readable while results wait (each poll drains it and raises it again when some are left).
    FNotifier = new QSocketNotifier(static_cast<qintptr>(Handle), QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TLinkwellQtClient::Poll);
}

void TLinkwellQtClient::Connect() {
    FClient->Connect();
}

void TLinkwellQtClient::Disconnect() {
    FClient->Disconnect();
}

void TLinkwellQtClient::SendChat(const QString& Text) {
    auto Chat = std::make_unique<TMessageChat>();
    Chat->Text = Text.toStdString();
    FClient->ActionMessageQueue->Add(std::move(Chat));
}

void TLinkwellQtClient::SendCommand(const QString& Command, const QString& Arguments) {
    auto Line = std::make_unique<TMessageCommand>();
    Line->Command = Command.toStdString();
    Line->Arguments = Arguments.toStdString();
    FClient->ActionMessageQueue->Add(std::move(Line));
}

void TLinkwellQtClient::AnswerOffer(const TLinkwellQtOffer& Offer, bool Accept, const QString& SaveToFileName) {
    auto Answer = std::make_unique<TMessageTransferRequest>();
    Answer->ID = Offer.ID;
    Answer->DataType = Offer.DataType;
    Answer->FileName = Offer.FileName.toStdString();
    Answer->Arguments = Offer.Arguments.toStdString();
    Answer->TotalSize = Offer.TotalSize;
    Answer->Resume = Offer.Resume;
    Answer->StartPosition = Offer.StartPosition;
    Answer->OfferedOn = Offer.OfferedOn;
    Answer->Accept = Accept;
    Answer->SaveToFile = Accept && !SaveToFileName.isEmpty();
    Answer->SaveToFileName = SaveToFileName.toStdString();
    FClient->ActionMessageQueue->Add(std::move(Answer));
}

void TLinkwellQtClient::Poll() {
    bool More = false;
    QString Failure;
    // Qt cannot carry an exception through its event loop: an error of the poll (a malformed
    // client-list document from the server, or one raised by a slot) becomes a signal, and the
    // results after it stay queued for the next batch.
    try {
        More = FClient->CheckIncomingMessages(FBatchSize);
    } catch (const std::exception& Error) {
        Failure = QString::fromUtf8(Error.what());
        More = FClient->IncomingMessageQueue->Count() > 0;
    }
    EmitMembership();
    if (!Failure.isNull()) {
        emit pollFailed(Failure);
    }
    WatchReconnect();
    if (More) {
        ContinueLater();
    }
}

// The descriptor stays readable while results wait, so the notifier would fire again at once;
// it rests until the queued continuation has run, which then takes the next batch.
void TLinkwellQtClient::ContinueLater() {
    if (FContinuationQueued) {
        return;
    }
    FContinuationQueued = true;
    if (FNotifier) {
        FNotifier->setEnabled(false);
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            FContinuationQueued = false;
            if (FNotifier) {
                FNotifier->setEnabled(true);
            }
            Poll();
        },
        Qt::QueuedConnection);
}

void TLinkwellQtClient::WatchReconnect() {
    if (FClient->ReconnectPending() && !FReconnectTimer->isActive()) {
        FReconnectTimer->start(ReconnectRecheckMs);
    }
}

void TLinkwellQtClient::EmitMembership() {
    // Taken out first: a receiver may poll, which may note more.
    std::vector<std::pair<bool, TLinkwellQtPeer>> Noted;
    Noted.swap(FMembership);
    for (const auto& [Joined, Peer] : Noted) {
        if (Joined) {
            emit clientJoined(Peer);
        } else {
            emit clientLeft(Peer);
        }
    }
}

void TLinkwellQtClient::Emit(std::unique_ptr<TTCPServerMessage> Message) {
    // Joins and leaves of a document handled before this result come first.
    EmitMembership();
    TTCPServerMessage* M = Message.get();
    if (auto* Connected = dynamic_cast<TMessageConnected*>(M)) {
        if (Connected->Connected) {
            emit connected();
        } else {
            emit disconnected();
        }
    } else if (dynamic_cast<TMessageTerminated*>(M)) {
        emit terminated();
    } else if (auto* LogIn = dynamic_cast<TMessageLogIn*>(M)) {
        emit loginResult(LogIn->Successfull);
    } else if (auto* Log = dynamic_cast<TMessageLog*>(M)) {
        emit logLine(Q(Log->Text), Log->Debug);
    } else if (auto* Progress = dynamic_cast<TMessageProgress*>(M)) {
        emit progress({Progress->ID, Progress->Progress, DaysToMs(Progress->ElapsedTime),
                       DaysToMs(Progress->EstimatedTime), DaysToMs(Progress->RemainingTime), Progress->TransferRate});
    } else if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(M)) {
        emit transferOffered({Offer->ID, Offer->DataType, Q(Offer->FileName), Q(Offer->Arguments), Offer->TotalSize,
                              Offer->Resume, Offer->StartPosition, Offer->OfferedOn});
    } else if (auto* Cancel = dynamic_cast<TMessageTransferCancel*>(M)) {
        emit transferCancelled(Cancel->ID);
    } else if (auto* Binary = dynamic_cast<TMessageBinary*>(M)) {
        const bool IsFile = dynamic_cast<TMessageBinaryFile*>(Binary) != nullptr;
        const TLinkwellQtBinary Value = BinaryOf(*Binary);
        Message.reset(); // closes a file payload before anyone opens it
        if (IsFile) {
            emit fileReceived(Value);
        } else {
            emit binaryReceived(Value);
        }
    } else if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(M)) {
        TLinkwellQtTransferFailure Value{Failed->ID, Failed->Upload, Q(Failed->Reason), {}};
        if (Failed->Binary) {
            Value.Binary = BinaryOf(*Failed->Binary);
        }
        Message.reset();
        emit transferFailed(Value);
    } else if (auto* Chat = dynamic_cast<TMessageChat*>(M)) {
        emit chatReceived(Q(Chat->Text));
    } else if (auto* CommandFailed = dynamic_cast<TMessageCommandFailed*>(M)) {
        emit commandFailed({CommandFailed->ID, Q(CommandFailed->Command), Q(CommandFailed->Arguments),
                            CommandFailed->TimedOut, Q(CommandFailed->Reason)});
    } else if (auto* Command = dynamic_cast<TMessageCommand*>(M)) {
        emit commandReceived(Command->ID, Q(Command->Command), Q(Command->Arguments));
    } else if (auto* Reconnecting = dynamic_cast<TMessageReconnecting*>(M)) {
        // The attempt starts at the first poll after its delay.
        FReconnectTimer->start(static_cast<int>(Reconnecting->DelayMs));
        emit reconnecting(Reconnecting->Attempt, Reconnecting->DelayMs, Q(Reconnecting->Reason));
    } else if (auto* Reconnected = dynamic_cast<TMessageReconnected*>(M)) {
        emit reconnected(Reconnected->Attempts);
    } else if (auto* GaveUp = dynamic_cast<TMessageReconnectGaveUp*>(M)) {
        emit reconnectGaveUp(GaveUp->Attempts, Q(GaveUp->Reason));
    } else {
        emit otherResult(std::shared_ptr<TTCPServerMessage>(std::move(Message)));
    }
}

} // namespace linkwell
