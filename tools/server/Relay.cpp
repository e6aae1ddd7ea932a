#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Errors.h"
#include "server/ServerImpl.h"

// The transfer relay: an upload received from a client (offered or unannounced) is written to a
// store in its client record, offered to every other logged-in client of this node when it
// starts, and sent to each recipient that accepts in blocks as its bytes arrive (a recipient that
// lags reads them from the store later). With RelayWhole it is offered only once complete. Other
// nodes get it once complete. Each payload is a store (Payload.h) counted against the caps on held
// bytes from the upload's start until the last recipient is done; large ones live in a spool
// file rather than memory.

namespace linkwell::server {

namespace {

namespace protocol = linkwell::protocol;

// Transfer blocks are added to a connection's output only while less than this is queued, so a
// slow reader holds at most about one block beyond it.
constexpr std::size_t LowWaterOutput = 64 * 1024;
// Client-list blocks are smaller and added only while less than this is queued: every client
// gets such documents, so what waits for each client that does not read must stay small.
constexpr std::size_t ClientListLowWater = 16 * 1024;

// The file name and arguments of an offer or first block as the server passes them on.
protocol::TQuotedFields RelayableFields(std::string_view Stripped) {
    protocol::TQuotedFields Fields = protocol::CutFileNameAndArguments(Stripped);
    return {RelayableText(Fields.FileName), RelayableText(Fields.Arguments)};
}

// The bytes of what Transfer sends that have arrived so far, and in all (once its upload is whole).
std::size_t ArrivedFor(const TOutgoingTransfer& Transfer) {
    return Transfer.Payload ? static_cast<std::size_t>(Transfer.Payload->Size()) - Transfer.SkipLength : 0;
}
std::size_t TotalFor(const TOutgoingTransfer& Transfer) {
    return Transfer.Payload ? static_cast<std::size_t>(Transfer.Payload->Total()) - Transfer.SkipLength : 0;
}

// Whether Transfer has sent every byte of its payload that has arrived, and waits for more.
bool WaitsForUpload(const TOutgoingTransfer& Transfer) {
    return !Transfer.IsClientList && Transfer.Position >= ArrivedFor(Transfer) &&
           Transfer.Position < TotalFor(Transfer);
}

// Appends Count bytes of what Transfer sends, from its Position, to Out: its payload without the
// range it leaves out. False when the payload's file cannot be read.
bool AppendTransferBytes(const TOutgoingTransfer& Transfer, std::string& Out, std::size_t Count) {
    std::size_t Position = Transfer.Position;
    if (Position < Transfer.SkipAt) {
        std::size_t Before = std::min(Count, Transfer.SkipAt - Position);
        if (!Transfer.Payload->AppendTo(Out, static_cast<int64_t>(Position), Before)) {
            return false;
        }
        Position += Before;
        Count -= Before;
    }
    return Count == 0 || Transfer.Payload->AppendTo(Out, static_cast<int64_t>(Position + Transfer.SkipLength), Count);
}

// The bytes an upload is counted at while held: its payload and its file name and arguments,
// which stay with it until its last recipient is done (shared by all of them).
int64_t HeldFor(int64_t Total, const protocol::TQuotedFields& Relayed) {
    return Total + static_cast<int64_t>(Relayed.FileName.size() + Relayed.Arguments.size());
}

} // namespace

// Why an upload of DataType and Total bytes named by Relayed cannot be opened for Connection,
// or empty.
std::string TLinkwellServer::TImpl::UploadProblem(TServerConnection& Connection, int32_t DataType, int64_t Total,
                                                  const protocol::TQuotedFields& Relayed,
                                                  TTransferRefusal& Reason) const {
    if (DataType == ClientListDataType) {
        // Clients take a document of this type as the list of who is connected; only the
        // server makes it.
        Reason = TTransferRefusal::ReservedType;
        return "data type " + std::to_string(DataType) + " is reserved for the server's client list";
    }
    if (Total < 0) {
        Reason = TTransferRefusal::BadSize;
        return "no valid size";
    }
    if (Total > Options.MaxTransferBytes) {
        Reason = TTransferRefusal::TooLarge;
        return std::to_string(Total) + " bytes exceed the limit of " + std::to_string(Options.MaxTransferBytes);
    }
    if (static_cast<std::size_t>(Connection.Client->DownloadList->Count()) >= Options.MaxUploadsPerClient) {
        Reason = TTransferRefusal::TooManyUploads;
        return "too many uploads open at once";
    }
    if (std::string Cap = Held.Problem(Connection.Client->LoginName, HeldFor(Total, Relayed)); !Cap.empty()) {
        Reason = TTransferRefusal::HeldCap;
        return Cap;
    }
    // The offer to the others, with the longest ID the server makes, must fit in one line.
    std::string Offer =
        protocol::FormatOfferWithStart(INT32_MAX, DataType, Total, 0, Relayed.FileName, Relayed.Arguments);
    if (!FitsOneLine(Offer)) {
        Reason = TTransferRefusal::NamesTooLong;
        return "file name and arguments too long: the offer to the others would be " +
               std::to_string(Offer.size() + 1) + " bytes";
    }
    return {};
}

// Opens an upload from Connection in its client record's download list, its total counted in the
// ledger of held bytes until its payload is dropped; returns why it could not, or empty.
std::string TLinkwellServer::TImpl::OpenUpload(TServerConnection& Connection, int32_t ID, int32_t DataType,
                                               int64_t Total, protocol::TQuotedFields Relayed) {
    std::unique_ptr<TPayloadStore> Store;
    try {
        Store = std::make_unique<TPayloadStore>(
            TPayloadReservation(Held, Connection.Client->LoginName, HeldFor(Total, Relayed)),
            Total > Options.SpoolThreshold, Options.SpoolDirectory);
    } catch (const EFCreateError& Error) {
        return Error.what();
    }
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data = std::move(Store);
    Upload->ID = ID;
    Upload->DataType = DataType;
    Upload->FileName = std::move(Relayed.FileName);
    Upload->Arguments = std::move(Relayed.Arguments);
    Upload->TotalSize = Total;
    Upload->DoTransfer = true;
    Upload->LastTouchTime = Now();
    Upload->TouchedAt = TClock::now();
    Connection.UploadMovedAt[ID] = Upload->TouchedAt;
    TMessageBinary& Added = *Upload;
    Connection.Client->DownloadList->Add(std::move(Upload));
    if (!Options.RelayWhole) {
        StartLiveUpload(Connection, Added);
    }
    return {};
}

// Opens the upload an offer or a first block header (Stripped) asks for, or refuses it: the
// refusal is answered with a cancel and logged under What ("offer", "upload"). True when opened.
bool TLinkwellServer::TImpl::AdmitUpload(TServerConnection& Connection, int32_t ID, int32_t DataType, int64_t Total,
                                         std::string_view Stripped, std::string_view What) {
    protocol::TQuotedFields Relayed = RelayableFields(Stripped);
    TTransferRefusal Reason = TTransferRefusal::Spool;
    std::string Problem = UploadProblem(Connection, DataType, Total, Relayed, Reason);
    if (Problem.empty()) {
        Problem = OpenUpload(Connection, ID, DataType, Total, std::move(Relayed));
    }
    if (!Problem.empty()) {
        Bump(Metrics.TransfersRefused[static_cast<std::size_t>(Reason)]);
        QueueLine(Connection, protocol::FormatCancel(ID));
        Log(Who(Connection) + ": " + std::string(What) + " " + std::to_string(ID) + " cancelled: " + Problem);
        return false;
    }
    return true;
}

void TLinkwellServer::TImpl::Offer(TServerConnection& Connection, std::string_view Stripped,
                                   const std::vector<std::string>& Items) {
    int32_t ID = protocol::ReadInt32(Items[0], 0);
    if (Items.size() < 4) {
        return;
    }
    int64_t Total = protocol::ReadInt64(Items[3], -1);
    TDownloadList& Uploads = *Connection.Client->DownloadList;
    std::lock_guard Guard(Uploads);
    if (Uploads.Find(ID) >= 0) {
        Log(Who(Connection) + ": offer " + std::to_string(ID) + " ignored: that ID is already uploading");
        return;
    }
    if (!AdmitUpload(Connection, ID, protocol::ReadInt32(Items[2], 0), Total, Stripped, "offer")) {
        return;
    }
    QueueLine(Connection, protocol::FormatAcceptance(ID));
    Log(Who(Connection) + ": offer " + std::to_string(ID) + " of " + std::to_string(Total) + " bytes accepted");
}

void TLinkwellServer::TImpl::BlockHeader(TServerConnection& Connection, std::string_view Stripped,
                                         const std::vector<std::string>& Items) {
    int32_t ID = protocol::ReadInt32(Items[0], -1);
    Connection.BlockID = ID;
    Connection.BlockKept = false;
    Connection.Mode = TInputMode::SizeLine;
    TDownloadList& Uploads = *Connection.Client->DownloadList;
    std::lock_guard Guard(Uploads);
    if (Uploads.Find(ID) >= 0) {
        Connection.BlockKept = true;
        return;
    }
    if (Items.size() < 4) {
        return; // a block of a transfer that is not open (for example one cancelled): dropped
    }
    int64_t Total = protocol::ReadInt64(Items[3], -1);
    if (!AdmitUpload(Connection, ID, protocol::ReadInt32(Items[2], -1), Total, Stripped, "upload")) {
        return;
    }
    Connection.BlockKept = true;
    Log(Who(Connection) + ": unannounced upload " + std::to_string(ID) + " of " + std::to_string(Total) +
        " bytes started");
}

void TLinkwellServer::TImpl::HandleSizeLine(TServerConnection& Connection, std::string_view Line) {
    std::string_view Stripped = protocol::Strip(Line);
    int64_t Size = protocol::ReadInt64(Stripped, -1);
    if (Size < 0 || Size > Options.MaxTransferBytes) {
        // The count of raw bytes that follow is unknown, so the stream cannot be followed.
        Drop(Connection, "invalid block size line \"" + ForLog(Stripped, 40) + "\"");
        return;
    }
    if (Connection.BlockKept) {
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        int32_t Index = Uploads.Find(Connection.BlockID);
        if (Index < 0) {
            Connection.BlockKept = false;
        } else if (Uploads.Items(Index)->Data->Size() + Size > Uploads.Items(Index)->TotalSize) {
            Uploads.Delete(Index);
            Connection.Resumable.erase(Connection.BlockID);
            Connection.BlockKept = false;
            QueueLine(Connection, protocol::FormatCancel(Connection.BlockID));
            Log(Who(Connection) + ": upload " + std::to_string(Connection.BlockID) +
                " cancelled: a block runs past its announced size");
        }
    }
    Connection.BlockRemaining = Size;
    Connection.Mode = TInputMode::BlockBytes;
    if (Size == 0) {
        Connection.Mode = TInputMode::Line;
        FinishBlock(Connection);
    }
}

void TLinkwellServer::TImpl::StoreBlockBytes(TServerConnection& Connection, const char* Bytes, std::size_t Count) {
    TDownloadList& Uploads = *Connection.Client->DownloadList;
    std::lock_guard Guard(Uploads);
    int32_t Index = Uploads.Find(Connection.BlockID);
    if (Index < 0) {
        Connection.BlockKept = false;
        return;
    }
    if (Count > 0) {
        Connection.UploadMovedAt[Connection.BlockID] = TClock::now();
    }
    try {
        Uploads.Items(Index)->Data->Write(Bytes, Count);
        ResumableBytes(Connection, Connection.BlockID, Bytes, Count);
    } catch (const EWriteError& Error) {
        // The spool file refused the bytes (a full disk): the upload ends here, the rest of its
        // block is skipped.
        Uploads.Delete(Index);
        Connection.Resumable.erase(Connection.BlockID);
        Connection.BlockKept = false;
        QueueLine(Connection, protocol::FormatCancel(Connection.BlockID));
        Log(Who(Connection) + ": upload " + std::to_string(Connection.BlockID) + " cancelled: " + Error.what());
    }
}

void TLinkwellServer::TImpl::FinishBlock(TServerConnection& Connection) {
    if (!Connection.BlockKept) {
        return;
    }
    std::unique_ptr<TMessageBinary> Done;
    {
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        int32_t Index = Uploads.Find(Connection.BlockID);
        if (Index < 0) {
            return;
        }
        TMessageBinary* Upload = Uploads.Items(Index);
        Upload->LastTouchTime = Now();
        Upload->TouchedAt = TClock::now();
        if (Upload->Data->Size() != Upload->TotalSize) {
            return;
        }
        Done = Uploads.Delete(Index);
    }
    ResumableComplete(Connection, *Done);
    Relay(Connection, *Done);
}

// Offers a completed upload to every other logged-in client.
void TLinkwellServer::TImpl::Relay(TServerConnection& Sender, TMessageBinary& Upload) {
    const auto* Store = dynamic_cast<TPayloadStore*>(Upload.Data.get());
    if (Store == nullptr) {
        return;
    }
    auto Live = std::find_if(LiveUploads.begin(), LiveUploads.end(),
                             [&](const TLiveUpload& Entry) { return Entry.Upload.Payload->SameBytes(*Store); });
    if (Live != LiveUploads.end()) {
        // Offered when it started: its recipients have what has arrived, and read the rest as before.
        std::size_t Late = OfferToLateClients(*Live, Sender);
        std::size_t Count = Live->Offered;
        TSharedUpload Shared = std::move(Live->Upload);
        LiveUploads.erase(Live);
        Bump(Metrics.UploadsCompleted);
        Log(Who(Sender) + ": upload " + std::to_string(Upload.ID) + " \"" + ForLog(Upload.FileName) + "\" (" +
            std::to_string(Shared.Payload->Size()) + " bytes) complete; offered to " + std::to_string(Count) +
            " client(s) as it arrived, " + std::to_string(Late) + " more now");
        Network->Upload(Shared);
        return;
    }
    // Offered now (RelayWhole, or taken up again after a break, whose first recipients were
    // cancelled). The recipients share the store; its bytes, file and reservation go with the
    // last of them.
    TSharedUpload Shared;
    Shared.Payload = TPayload(static_cast<TPayloadStore*>(Upload.Data.release()));
    Shared.DataType = Upload.DataType;
    Shared.FileName = Upload.FileName;
    Shared.Arguments = Upload.Arguments;
    Shared.Login = Sender.Client->LoginName;
    Shared.ResumeKey = NewResumeKey();
    std::size_t Count = OfferToClients(Shared, &Sender);
    Bump(Metrics.UploadsCompleted);
    Log(Who(Sender) + ": upload " + std::to_string(Upload.ID) + " \"" + ForLog(Upload.FileName) + "\" (" +
        std::to_string(Shared.Payload->Size()) + " bytes) complete; offered to " + std::to_string(Count) +
        " client(s)");
    Network->Upload(Shared);
}

std::size_t TLinkwellServer::TImpl::OfferToClients(const TSharedUpload& Upload, const TServerConnection* Except) {
    std::size_t Count = 0;
    auto Names = std::make_shared<const TTransferNames>(TTransferNames{Upload.FileName, Upload.Arguments});
    for (auto& [Serial, Other] : Connections) {
        if (Other.get() != Except && Other->LoggedIn() && OfferTo(*Other, Upload, Names)) {
            ++Count;
        }
    }
    return Count;
}

// Offers Upload to Other at its full size, whether or not all of it has arrived; false when
// Other is not offered it.
bool TLinkwellServer::TImpl::OfferTo(TServerConnection& Other, const TSharedUpload& Upload,
                                     const std::shared_ptr<const TTransferNames>& Names) {
    auto Unanswered = static_cast<std::size_t>(std::count_if(Other.Outgoing.begin(), Other.Outgoing.end(),
                                                             [](const auto& Entry) { return !Entry.second.Accepted; }));
    if (Unanswered >= MaxUnansweredOffers) {
        // A client that answers none holds a bounded number; it misses this one.
        Log(Who(Other) + ": upload \"" + ForLog(Upload.FileName) + "\" not offered: " + std::to_string(Unanswered) +
            " offers unanswered");
        return false;
    }
    TOutgoingTransfer Transfer;
    Transfer.ID = NewOutgoingID(Other);
    Transfer.DataType = Upload.DataType;
    Transfer.Names = Names;
    Transfer.Payload = Upload.Payload;
    Transfer.OfferedAt = TClock::now();
    if (Other.Resumes) {
        // Only a client that resumes is told the key, right before the offer it names.
        Transfer.ResumeKey = Upload.ResumeKey.empty() ? NewResumeKey() : Upload.ResumeKey;
        QueueLine(Other, protocol::FormatCommand(Transfer.ID, "resume", "key " + Transfer.ResumeKey));
    }
    QueueLine(Other, protocol::FormatOfferWithStart(Transfer.ID, Transfer.DataType, Upload.Payload->Total(), 0,
                                                    Names->FileName, Names->Arguments));
    if (Other.Dead) {
        return false;
    }
    Other.Outgoing.emplace(Transfer.ID, std::move(Transfer));
    Bump(Metrics.TransfersOffered);
    return true;
}

void TLinkwellServer::TImpl::StartLiveUpload(TServerConnection& Sender, TMessageBinary& Upload) {
    auto* Store = static_cast<TPayloadStore*>(Upload.Data.get());
    Store->Expect(Upload.TotalSize);
    TLiveUpload Live;
    Live.Upload.Payload = Store->Reader();
    Live.Upload.DataType = Upload.DataType;
    Live.Upload.FileName = Upload.FileName;
    Live.Upload.Arguments = Upload.Arguments;
    Live.Upload.Login = Sender.Client->LoginName;
    Live.Upload.ResumeKey = NewResumeKey();
    Live.Names = std::make_shared<const TTransferNames>(TTransferNames{Upload.FileName, Upload.Arguments});
    Live.ID = Upload.ID;
    Live.StartedAt = TClock::now();
    for (auto& [Serial, Other] : Connections) {
        if (Other.get() != &Sender && Other->LoggedIn() && OfferTo(*Other, Live.Upload, Live.Names)) {
            ++Live.Offered;
        }
    }
    Log(Who(Sender) + ": upload " + std::to_string(Upload.ID) + " offered to " + std::to_string(Live.Offered) +
        " client(s) as it arrives");
    LiveUploads.push_back(std::move(Live));
}

std::size_t TLinkwellServer::TImpl::OfferToLateClients(const TLiveUpload& Live, const TServerConnection& Sender) {
    // Only to those that logged in after it started (the others were offered it then, whatever
    // they answered), and not to one that already has a transfer of it (a recipient that came
    // back and resumed its download) or keeps one to resume.
    const TPayload& Payload = Live.Upload.Payload;
    std::set<std::string> Keeping; // login names that keep a download of it
    for (const auto& [Name, Kept] : KeptDownloads) {
        if (Kept.Payload == Payload) {
            Keeping.insert(Name.first);
        }
    }
    std::size_t Count = 0;
    for (auto& [Serial, Other] : Connections) {
        if (Other.get() == &Sender || !Other->LoggedIn() || Other->PhaseSince < Live.StartedAt ||
            Keeping.count(Other->Client->LoginName) != 0 ||
            std::any_of(Other->Outgoing.begin(), Other->Outgoing.end(),
                        [&](const auto& Entry) { return Entry.second.Payload == Payload; })) {
            continue;
        }
        if (OfferTo(*Other, Live.Upload, Live.Names)) {
            ++Count;
        }
    }
    return Count;
}

void TLinkwellServer::TImpl::SettleLiveUploads() {
    for (auto Live = LiveUploads.begin(); Live != LiveUploads.end();) {
        const TPayload& Payload = Live->Upload.Payload;
        if (!Payload->Broken()) {
            ++Live;
            continue;
        }
        // Each recipient is told its download ends here, and nothing keeps the payload for a
        // recipient's resume either: an upload its sender resumes is offered afresh once complete.
        std::size_t Cancelled = 0;
        for (auto& [Serial, Other] : Connections) {
            for (auto It = Other->Outgoing.begin(); It != Other->Outgoing.end();) {
                if (It->second.Payload != Payload) {
                    ++It;
                    continue;
                }
                int32_t ID = It->first;
                It = EndOutgoing(*Other, It);
                QueueLine(*Other, protocol::FormatCancel(ID));
                ++Cancelled;
            }
        }
        for (auto Kept = KeptDownloads.begin(); Kept != KeptDownloads.end();) {
            Kept = Kept->second.Payload == Payload ? KeptDownloads.erase(Kept) : std::next(Kept);
        }
        Log("upload " + std::to_string(Live->ID) + " of " + ForLog(Live->Upload.Login) + " broke off at byte " +
            std::to_string(Payload->Size()) + " of " + std::to_string(Payload->Total()) + "; cancelled at " +
            std::to_string(Cancelled) + " recipient(s)");
        Live = LiveUploads.erase(Live);
    }
}

std::unique_ptr<TPayloadStore> TLinkwellServer::TImpl::NewRemotePayload(const std::string& Login, int64_t Size,
                                                                        int64_t NameBytes, std::string& Problem) {
    if (LoggedInCount == 0) {
        return nullptr; // nobody here to offer it to
    }
    if (Size > Options.MaxTransferBytes) {
        Problem = std::to_string(Size) + " bytes exceed the limit of " + std::to_string(Options.MaxTransferBytes);
        return nullptr;
    }
    Problem = Held.Problem(Login, Size + NameBytes);
    if (!Problem.empty()) {
        return nullptr;
    }
    try {
        return std::make_unique<TPayloadStore>(TPayloadReservation(Held, Login, Size + NameBytes),
                                               Size > Options.SpoolThreshold,
                                               Options.SpoolDirectory);
    } catch (const EFCreateError& Error) {
        Problem = Error.what();
        return nullptr;
    }
}

void TLinkwellServer::TImpl::RemoteUpload(const TSharedUpload& Upload) {
    std::size_t Count = OfferToClients(Upload, nullptr);
    Log("upload \"" + ForLog(Upload.FileName) + "\" (" + std::to_string(Upload.Payload->Size()) + " bytes) of " +
        ForLog(Upload.Login) + " at another node offered to " + std::to_string(Count) + " client(s)");
}

int32_t TLinkwellServer::TImpl::NewOutgoingID(TServerConnection& Connection) {
    int32_t ID = 0;
    do {
        ID = Connection.NextOutgoingID;
        Connection.NextOutgoingID = ID == INT32_MAX ? 1 : ID + 1;
    } while (Connection.Outgoing.count(ID) != 0);
    return ID;
}

void TLinkwellServer::TImpl::Acceptance(TServerConnection& Connection, const std::vector<std::string>& Items) {
    int32_t ID = protocol::ReadInt32(Items[0], 0);
    auto It = Connection.Outgoing.find(ID);
    if (It == Connection.Outgoing.end() && ID > 0) {
        // An offer this server no longer sends (withdrawn, or its upload broke off while the
        // answer was on its way): the cancel ends the download the client opened when it accepted.
        QueueLine(Connection, protocol::FormatCancel(ID));
        return;
    }
    if (It != Connection.Outgoing.end() && !It->second.Accepted) {
        It->second.Accepted = true;
        It->second.MovedAt = TClock::now();
        Log(Who(Connection) + ": accepted transfer " + std::to_string(ID));
    }
}

void TLinkwellServer::TImpl::Cancel(TServerConnection& Connection, const std::vector<std::string>& Items) {
    int32_t ID = protocol::ReadInt32(Items[0], 0);
    {
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        int32_t Index = Uploads.Find(ID);
        if (Index >= 0) {
            Uploads.Delete(Index);
            Connection.Resumable.erase(ID);
            Log(Who(Connection) + ": cancelled upload " + std::to_string(ID));
            return;
        }
    }
    auto It = Connection.Outgoing.find(ID);
    if (It != Connection.Outgoing.end()) {
        Bump(Metrics.TransfersCancelled[static_cast<std::size_t>(TTransferCancel::ByClient)]);
        EndOutgoing(Connection, It);
        Log(Who(Connection) + ": cancelled transfer " + std::to_string(ID));
    }
}

std::map<int32_t, TOutgoingTransfer>::iterator
TLinkwellServer::TImpl::EndOutgoing(TServerConnection& Connection, std::map<int32_t, TOutgoingTransfer>::iterator It) {
    if (It->first == Connection.ClientListID) {
        Connection.ClientListID = 0;
        // A newer view may have waited for this document to finish.
        ListsPending = ListsPending || Connection.ClientListDirty;
    }
    return Connection.Outgoing.erase(It);
}

// Whether some accepted transfer may send a block now: a held or paced one that must wait does
// not ask for the socket's writable signal (which would come at once, again and again).
bool TLinkwellServer::TImpl::HasBlocksToSend(TServerConnection& Connection) {
    const auto Now = TClock::now();
    RefreshConnectionPace(Connection, Now);
    return std::any_of(Connection.Outgoing.begin(), Connection.Outgoing.end(), [&](auto& Entry) {
        return Entry.second.Accepted && PacedBlock(Connection, Entry.second, Now) > 0;
    });
}

std::size_t TLinkwellServer::TImpl::PacedBlock(TServerConnection& Connection, TOutgoingTransfer& Transfer,
                                               TClock::time_point Now) {
    std::size_t Total = TotalFor(Transfer);
    std::size_t Arrived = ArrivedFor(Transfer);
    std::size_t Left = Total > Transfer.Position ? Total - Transfer.Position : 0;
    std::size_t Ready = Arrived > Transfer.Position ? Arrived - Transfer.Position : 0;
    std::size_t Count = std::min(Transfer.IsClientList ? ClientListLowWater : BlockSize, Left);
    if (Transfer.IsClientList) {
        return std::max<std::size_t>(Count, 1); // presence is never held back
    }
    if (Transfer.Held) {
        return 0;
    }
    if (Ready < Count) {
        // Its upload is still arriving: a block goes once it is full (or the payload's last), so
        // that blocks keep their size; meanwhile, waiting is not a stall, and a recipient that has
        // its first block gets what has arrived (or an empty block) every keep-alive interval, so
        // that it does not take its download for stalled either.
        Transfer.MovedAt = Now;
        if (!Transfer.HeaderSent) {
            return 0;
        }
        auto Due = Transfer.BlockAt + KeepAliveInterval();
        if (Now < Due) {
            NextPaceDue = std::min(NextPaceDue, Due);
            return 0;
        }
        if (Ready == 0) {
            return 1; // an empty block (Pump sends what has arrived: nothing)
        }
        Count = Ready; // what has arrived goes now, within the pace
    }
    int64_t Slowest = 0;
    int64_t Available = TTokenBucket::Unlimited;
    for (TTokenBucket* Pace : {&Transfer.Pace, &Connection.Pace}) {
        if (Pace->Limited()) {
            Slowest = Slowest == 0 ? Pace->Rate() : std::min(Slowest, Pace->Rate());
            Available = std::min(Available, Pace->Available(Now));
        }
    }
    if (Slowest == 0) {
        return std::max<std::size_t>(Count, 1);
    }
    auto Need = TTokenBucket::Quantum(Slowest, static_cast<int64_t>(Count));
    if (Available >= Need && Available > 0) {
        return std::min(Count, static_cast<std::size_t>(Available));
    }
    if (Left == 0) {
        return 1; // an empty payload's one empty block
    }
    // Waiting for the pace is not a stall: the recipient takes what it is given.
    Transfer.MovedAt = Now;
    int64_t Wait = std::max(Transfer.Pace.MsUntil(Need, Now), Connection.Pace.MsUntil(Need, Now));
    NextPaceDue = std::min(NextPaceDue, Now + std::chrono::milliseconds(std::max<int64_t>(Wait, 1)));
    return 0;
}

TClock::duration TLinkwellServer::TImpl::KeepAliveInterval() const {
    return std::clamp<TClock::duration>(Options.TransferTimeout / 4, std::chrono::milliseconds(100),
                                        std::chrono::seconds(30));
}

int64_t TLinkwellServer::TImpl::MinPaceRate() const {
    auto TimeoutMs = std::max<int64_t>(1, Options.TransferTimeout.count());
    return std::max<int64_t>(1, (static_cast<int64_t>(BlockSize) * 1000 + TimeoutMs - 1) / TimeoutMs);
}

// The connection's pace is what the recipient asked for, but never less than the floor for each
// transfer it shares the pace with: a recipient cannot keep many payloads by sharing one low pace
// among them.
void TLinkwellServer::TImpl::RefreshConnectionPace(TServerConnection& Connection, TClock::time_point Now) {
    if (Connection.PaceAsked <= 0) {
        if (Connection.Pace.Limited()) {
            Connection.Pace.SetRate(0, Now);
        }
        return;
    }
    auto Sharing = static_cast<int64_t>(
        std::count_if(Connection.Outgoing.begin(), Connection.Outgoing.end(), [](const auto& Entry) {
            return Entry.second.Accepted && !Entry.second.Held && !Entry.second.IsClientList;
        }));
    int64_t Rate = std::max(Connection.PaceAsked, MinPaceRate() * std::max<int64_t>(Sharing, 1));
    if (Rate != Connection.Pace.Rate()) {
        Connection.Pace.SetRate(Rate, Now);
    }
}

void TLinkwellServer::TImpl::PaceRequest(TServerConnection& Connection, const std::vector<std::string>& Items) {
    if (Items.size() < 3) {
        return;
    }
    int32_t ID = protocol::ReadInt32(Items[0], -1);
    int64_t Rate = protocol::ReadInt64(Items[2], INT64_MIN);
    if (ID < 0 || Rate < protocol::PaceFree || (ID == 0 && Rate == protocol::PaceHold)) {
        return; // not a request this server can read (a hold is for one transfer)
    }
    // No pace below one block per transfer timeout, the least a transfer must move not to be
    // taken for stalled: a recipient cannot keep a payload (counted against its sender's held
    // bytes) for longer by pacing it than by reading slowly.
    if (Rate > 0) {
        Rate = std::max(Rate, MinPaceRate());
    }
    auto Now = TClock::now();
    // Each request is answered, but logged only when it changes something: a client that repeats
    // one does not fill the log at the rate it writes.
    bool Changed = false;
    if (ID == 0) {
        Changed = Connection.PaceAsked != (Rate > 0 ? Rate : 0);
        Connection.PaceAsked = Rate > 0 ? Rate : 0;
        RefreshConnectionPace(Connection, Now);
    } else {
        auto It = Connection.Outgoing.find(ID);
        if (It == Connection.Outgoing.end() || It->second.IsClientList) {
            return;
        }
        TOutgoingTransfer& Transfer = It->second;
        bool Hold = Rate == protocol::PaceHold;
        // A hold that follows a continue with no byte moved in between counts from the earlier
        // hold: toggling cannot keep a transfer past MaxPause.
        if (Hold && !Transfer.Held && (!Transfer.EverHeld || Transfer.Position != Transfer.HeldAt)) {
            Transfer.HeldSince = Now;
            Transfer.HeldAt = Transfer.Position;
            Transfer.EverHeld = true;
        }
        if (!Hold && Transfer.Held) {
            Transfer.MovedAt = Now; // the stall timer starts again from the continue
        }
        Changed = Hold != Transfer.Held || Transfer.Pace.Rate() != (Rate > 0 ? Rate : 0);
        Transfer.Held = Hold;
        Transfer.Pace.SetRate(Rate > 0 ? Rate : 0, Now);
    }
    QueueLine(Connection, protocol::FormatPace(ID, Rate));
    if (!Changed) {
        return;
    }
    Log(Who(Connection) + ": " + (ID == 0 ? std::string("all transfers") : "transfer " + std::to_string(ID)) +
        (Rate == protocol::PaceHold   ? " held"
         : Rate == protocol::PaceFree ? " sent without a limit"
                                      : " paced at " + std::to_string(Rate) + " bytes/s"));
}

// Writes what is queued and keeps adding transfer blocks while the socket takes them, up to
// a few rounds per turn so that every connection gets its share.
void TLinkwellServer::TImpl::PumpAndFlush(TServerConnection& Connection) {
    for (int Round = 0; Round < 4 && !Connection.Dead; ++Round) {
        Pump(Connection);
        if (Connection.Queued() == 0 && !(Connection.Phase == TPhase::Closing && !Connection.WriteShut)) {
            break;
        }
        Flush(Connection);
        if (Connection.Queued() > 0) {
            break;
        }
    }
}

// Adds blocks of the connection's accepted transfers to its output, one block per transfer
// in turn, while little output is queued.
void TLinkwellServer::TImpl::Pump(TServerConnection& Connection) {
    if (!Connection.LoggedIn()) {
        return;
    }
    RefreshConnectionPace(Connection, TClock::now());
    while (!Connection.Dead && Connection.Queued() < LowWaterOutput) {
        bool ListsToo = Connection.Queued() < ClientListLowWater;
        auto Now = TClock::now();
        auto Pick = [&](auto From, auto To) {
            return std::find_if(From, To, [&](auto& Entry) {
                return Entry.second.Accepted && (ListsToo || !Entry.second.IsClientList) &&
                       PacedBlock(Connection, Entry.second, Now) > 0;
            });
        };
        auto It = Pick(Connection.Outgoing.upper_bound(Connection.PumpCursor), Connection.Outgoing.end());
        if (It == Connection.Outgoing.end()) {
            It = Pick(Connection.Outgoing.begin(), Connection.Outgoing.end());
        }
        if (It == Connection.Outgoing.end()) {
            return;
        }
        TOutgoingTransfer& Transfer = It->second;
        if (Transfer.IsClientList && !Transfer.HeaderSent) {
            BindClientList(Connection, Transfer);
        }
        std::size_t Total = TotalFor(Transfer);
        std::size_t Count =
            std::min(Transfer.IsClientList ? ClientListLowWater : BlockSize, ArrivedFor(Transfer) - Transfer.Position);
        if (!Transfer.IsClientList) {
            Count = std::min(Count, PacedBlock(Connection, Transfer, Now));
            Transfer.Pace.Take(static_cast<int64_t>(Count));
            Connection.Pace.Take(static_cast<int64_t>(Count));
        }
        std::string Block =
            Transfer.HeaderSent
                ? protocol::FormatShortBlockHeader(Transfer.ID)
                : protocol::FormatFirstBlockHeader(Transfer.ID, Transfer.DataType, static_cast<int64_t>(Total),
                                                   Transfer.Names->FileName, Transfer.Names->Arguments);
        Block += "\r\n";
        Block += protocol::FormatSizeLine(static_cast<int64_t>(Count));
        Block += "\r\n";
        if (!AppendTransferBytes(Transfer, Block, Count)) {
            int32_t ID = Transfer.ID;
            Bump(Metrics.TransfersCancelled[static_cast<std::size_t>(TTransferCancel::SpoolUnreadable)]);
            EndOutgoing(Connection, It);
            QueueLine(Connection, protocol::FormatCancel(ID));
            Log(Who(Connection) + ": transfer " + std::to_string(ID) + " cancelled: its spool file cannot be read");
            continue;
        }
        Transfer.HeaderSent = true;
        Transfer.Position += Count;
        Transfer.MovedAt = TClock::now();
        Transfer.BlockAt = Transfer.MovedAt;
        Connection.PumpCursor = Transfer.ID;
        bool Finished = Transfer.Position == Total;
        if (Transfer.IsClientList) {
            Bump(Metrics.ClientListBytes, Count);
        }
        if (Finished) {
            Bump(Transfer.IsClientList ? Metrics.ClientListsSent : Metrics.TransfersCompleted);
        }
        if (Finished && !Transfer.IsClientList) {
            Log(Who(Connection) + ": transfer " + std::to_string(Transfer.ID) + " (" + std::to_string(Total) +
                " bytes) sent");
        }
        if (Finished) {
            EndOutgoing(Connection, It);
        }
        Queue(Connection, Block);
    }
}

// Withdraws offers left unanswered, cancels accepted transfers that moved no byte and uploads
// that received no block, each for the transfer timeout. Every interval is measured on the
// monotonic clock: a step of the wall clock or a change of the local UTC offset expires nothing.
void TLinkwellServer::TImpl::ExpireTransfers(TServerConnection& Connection, TClock::time_point Now) {
    RefreshConnectionPace(Connection, Now);
    for (auto It = Connection.Outgoing.begin(); It != Connection.Outgoing.end();) {
        TOutgoingTransfer& Transfer = It->second;
        // One that waits for its pace is not stalled (its wait may be longer than the timeout
        // between two blocks at a low rate): looking renews its MovedAt.
        if (Transfer.Accepted && !Transfer.Held && !Transfer.IsClientList &&
            (Transfer.Pace.Limited() || Connection.Pace.Limited())) {
            PacedBlock(Connection, Transfer, Now);
        }
        // Nor is one that has sent all its upload has received so far.
        if (Transfer.Accepted && !Transfer.Held && WaitsForUpload(Transfer)) {
            Transfer.MovedAt = Now;
        }
        // A client-list document not started yet holds nothing of its own (it takes the newest
        // list when it starts); a started one that stalls is cancelled like any transfer, and the
        // client, which drops an incomplete list, gets the newest one when it reads again.
        bool Started = !Transfer.IsClientList || Transfer.HeaderSent;
        // A paused transfer is not stalled, but is not kept paused for ever either: its payload
        // stays counted against its sender's held bytes.
        bool Stalled = Transfer.Accepted && Started &&
                       (Transfer.Held ? Now - Transfer.HeldSince > Options.MaxPause
                                      : Now - Transfer.MovedAt > Options.TransferTimeout);
        bool Unanswered = !Transfer.Accepted && Now - Transfer.OfferedAt > Options.TransferTimeout;
        if (!Stalled && !Unanswered) {
            ++It;
            continue;
        }
        int32_t ID = It->first;
        if (!Transfer.IsClientList) {
            Bump(Metrics.TransfersCancelled[static_cast<std::size_t>(TTransferCancel::TimedOut)]);
        }
        It = EndOutgoing(Connection, It);
        QueueLine(Connection, protocol::FormatCancel(ID));
        Log(Who(Connection) + (Stalled ? ": transfer " + std::to_string(ID) + " cancelled: no byte moved in time"
                                       : ": offer " + std::to_string(ID) + " withdrawn: no answer in time"));
    }
    TDownloadList& Uploads = *Connection.Client->DownloadList;
    std::lock_guard Guard(Uploads);
    for (int32_t Index = Uploads.Count() - 1; Index >= 0; --Index) {
        // The upload receiving bytes right now is never stale.
        TMessageBinary* Upload = Uploads.Items(Index);
        bool Current =
            Connection.Mode == TInputMode::BlockBytes && Connection.BlockKept && Connection.BlockID == Upload->ID;
        if (Current || Now - Upload->TouchedAt <= Options.TransferTimeout) {
            continue;
        }
        int32_t ID = Upload->ID;
        Uploads.Delete(Index);
        Connection.Resumable.erase(ID);
        QueueLine(Connection, protocol::FormatCancel(ID));
        Log(Who(Connection) + ": upload " + std::to_string(ID) + " cancelled: no block in time");
    }
    // Empty blocks keep an upload from being taken for stalled (a paused client sends them), but
    // not for ever: an upload whose payload has not grown for MaxPause is cancelled, as a held
    // transfer to a recipient is, so that a client cannot keep held bytes without sending any.
    for (int32_t Index = Uploads.Count() - 1; Index >= 0; --Index) {
        TMessageBinary* Upload = Uploads.Items(Index);
        auto [Moved, New] = Connection.UploadMovedAt.try_emplace(Upload->ID, Now);
        bool Current =
            Connection.Mode == TInputMode::BlockBytes && Connection.BlockKept && Connection.BlockID == Upload->ID;
        if (New || Current || Now - Moved->second <= Options.MaxPause) {
            continue;
        }
        int32_t ID = Upload->ID;
        Uploads.Delete(Index);
        QueueLine(Connection, protocol::FormatCancel(ID));
        Log(Who(Connection) + ": upload " + std::to_string(ID) + " cancelled: no payload byte for longer than the "
                                                                 "longest pause");
    }
    for (auto It = Connection.UploadMovedAt.begin(); It != Connection.UploadMovedAt.end();) {
        It = Uploads.Find(It->first) < 0 ? Connection.UploadMovedAt.erase(It) : std::next(It);
    }
}

void TLinkwellServer::TImpl::BreakUploads(TServerConnection& Connection) {
    if (!Connection.Client) {
        return;
    }
    TDownloadList& Uploads = *Connection.Client->DownloadList;
    std::lock_guard Guard(Uploads);
    for (int32_t Index = 0; Index < Uploads.Count(); ++Index) {
        if (const auto* Store = dynamic_cast<const TPayloadStore*>(Uploads.Items(Index)->Data.get())) {
            Store->Break();
        }
    }
}

} // namespace linkwell::server
