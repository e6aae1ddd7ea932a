// Resuming cut transfers: the store between connections, and one connection's part of the
// exchange (see Resume.h for the lines).

#include "Resume.h"

#include <algorithm>
#include <memory>


#include "Downloads.h"
#include "TCPClientThreadHelpers.h"
#include "Uploads.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Errors.h"
#include "platform/SystemCrypto.h"

namespace linkwell {

namespace {

constexpr const char* ResumeCommand = "resume";
// A resumed upload's data is checked against the server's digest this much per loop pass, so
// that a large one never holds up the keep-alive or the other transfers.
constexpr std::size_t CheckPieceBytes = 1048576;
// A server that answers the hello neither way within this is taken for one that does not resume
// transfers (one that ignores commands it does not know), so that uploads never wait for it.
constexpr int64_t HelloAnswerMs = 10000;
// Keys of offers the application has not answered yet; the oldest are forgotten beyond this.
constexpr std::size_t OfferKeysKept = 1024;
// An upload is checked against what the server says it holds at every resume, reading its data
// up to there. A resume counts as progress when the server is found to hold at least a check
// piece more than the most it was ever found to hold (or all of it). A resume that finds it a
// check piece further than the most found since it last started again from 0 is neither: a
// sending begun again makes its way back to where the earlier one was. Every other resume that
// costs a read or that starts the upload again from 0 (a false digest, a claim beyond the data,
// or nothing held of what it was found to hold) counts against it; after this many since the
// last progress the upload fails instead of being checked again, so that a server that claims
// bytes again and again (holding none of them, or no more, or taking back what it held and then
// claiming it again) costs a bounded number of reads.
constexpr int MaxFruitlessResumes = 3;

std::string HexOf(const unsigned char* Bytes, std::size_t Count) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Text;
    Text.reserve(2 * Count);
    for (std::size_t I = 0; I < Count; ++I) {
        Text += Digits[Bytes[I] >> 4];
        Text += Digits[Bytes[I] & 0x0F];
    }
    return Text;
}

// A key of 128 random bits: an upload's name at the server for as long as it may resume.
std::string NewKey() {
    unsigned char Bytes[16];
    platform_detail::FillSecureRandom(Bytes, sizeof Bytes);
    return HexOf(Bytes, sizeof Bytes);
}

// A key as the server may send it: 1 to 64 letters, digits, '-' or '_'.
bool ValidKey(const std::string& Key) {
    return !Key.empty() && Key.size() <= 64 && std::all_of(Key.begin(), Key.end(), [](char C) {
        return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '-' || C == '_';
    });
}

} // namespace

void TResumeStore::Keep(TUpload Upload) {
    std::lock_guard Guard(FLock);
    FUploads.push_back(std::move(Upload));
}

void TResumeStore::Keep(TDownload Download) {
    std::lock_guard Guard(FLock);
    FDownloads.push_back(std::move(Download));
}

std::vector<TResumeStore::TUpload> TResumeStore::TakeUploads() {
    std::lock_guard Guard(FLock);
    return std::exchange(FUploads, {});
}

std::vector<TResumeStore::TDownload> TResumeStore::TakeDownloads() {
    std::lock_guard Guard(FLock);
    return std::exchange(FDownloads, {});
}

std::unique_ptr<TMessageBinary> TResumeStore::Drop(int32_t ID, bool& Upload, std::string& Key) {
    std::lock_guard Guard(FLock);
    const auto Take = [&](auto& Kept) -> std::unique_ptr<TMessageBinary> {
        auto It = std::find_if(Kept.begin(), Kept.end(),
                               [ID](const auto& Entry) { return Entry.Binary && Entry.Binary->ID == ID; });
        if (It == Kept.end())
            return nullptr;
        std::unique_ptr<TMessageBinary> Binary = std::move(It->Binary);
        Key = It->Key;
        Kept.erase(It);
        return Binary;
    };
    if (std::unique_ptr<TMessageBinary> Binary = Take(FUploads)) {
        Upload = true;
        return Binary;
    }
    Upload = false;
    return Take(FDownloads);
}

struct TTCPClientThread::TImpl::TResume::TUploadState {
    // Waiting: for the server's answer to the hello; Asked: for its answer about this upload;
    // Checking: the data's first Held bytes against the server's digest; Sending: as any upload;
    // Confirming: every byte sent, the server's confirmation awaited.
    enum class TPhase { Waiting, Asked, Checking, Sending, Confirming };
    std::string Key;
    TPhase Phase = TPhase::Waiting;
    int64_t Held = 0;
    std::string Digest;
    int64_t Checked = 0;
    int64_t Reached = 0; ///< of a kept upload: what it had handed to the network before the break
    int64_t Verified = 0; ///< the most the server was found to hold, over every resume
    int64_t Sending = 0;  ///< the most it was found to hold since it last started from 0
    int Fruitless = 0;    ///< resumes since the last progress that did not count (MaxFruitlessResumes)
    bool Kept = false;
    std::unique_ptr<platform_detail::TSha256Stream> Context; ///< while Checking
};

TTCPClientThread::TImpl::TResume::TResume(TImpl& Connection, TResumeStore& Store)
    : FConnection(Connection), FStore(Store) {}

TTCPClientThread::TImpl::TResume::~TResume() = default;

void TTCPClientThread::TImpl::TResume::Start() {
    FHelloID = FConnection.GenerateUniqueCommandID();
    FHelloAt = engine_detail::TSteadyClock::now();
    FConnection.WriteLine(protocol::FormatCommand(FHelloID, ResumeCommand, "hello"));
}

TMessageBinary* TTCPClientThread::TImpl::TResume::FindUpload(int32_t ID, bool* Synchronous) {
    for (TSendList* List : {FConnection.SendList.get(), FConnection.SendListSynchronous.get()}) {
        std::lock_guard Guard(*List);
        const int32_t Index = List->Find(ID);
        if (Index >= 0)
            if (auto* Upload = dynamic_cast<TMessageBinary*>(List->Items(Index))) {
                if (Synchronous)
                    *Synchronous = List == FConnection.SendListSynchronous.get();
                return Upload;
            }
    }
    return nullptr;
}

std::unique_ptr<TMessageBinary> TTCPClientThread::TImpl::TResume::TakeUpload(int32_t ID) {
    for (TSendList* List : {FConnection.SendList.get(), FConnection.SendListSynchronous.get()}) {
        std::lock_guard Guard(*List);
        const int32_t Index = List->Find(ID);
        if (Index >= 0 && dynamic_cast<TMessageBinary*>(List->Items(Index)) != nullptr)
            return std::unique_ptr<TMessageBinary>(static_cast<TMessageBinary*>(List->Delete(Index).release()));
    }
    return nullptr;
}

bool TTCPClientThread::TImpl::TResume::TakeUpNewUpload(TMessageBinary& Upload) {
    if (FServer == TServer::Not)
        return false;
    auto State = std::make_unique<TUploadState>();
    State->Key = NewKey();
    TUploadState& Taken = *State;
    FUploads[Upload.ID] = std::move(State);
    if (FServer == TServer::Resumes)
        Ask(Upload.ID, Taken);
    return true;
}

void TTCPClientThread::TImpl::TResume::Ask(int32_t ID, TUploadState& State) {
    TMessageBinary* Upload = FindUpload(ID);
    if (!Upload || !Upload->Data) {
        FUploads.erase(ID);
        return;
    }
    State.Phase = TUploadState::TPhase::Asked;
    FConnection.WriteLine(
        protocol::FormatCommand(ID, ResumeCommand, "upload " + State.Key + " " + std::to_string(Upload->Data->Size())));
}

void TTCPClientThread::TImpl::TResume::Announce(int32_t ID) {
    if (TMessageBinary* Upload = FindUpload(ID))
        FConnection.AnnounceUpload(*Upload);
}

bool TTCPClientThread::TImpl::TResume::HandleCommand(const std::vector<std::string>& Items) {
    if (Items.size() < 3)
        return false;
    const int32_t ID = protocol::ReadInt32(Items[0], 0);
    if (FServer == TServer::Unknown && ID == FHelloID) {
        // Anything but the hello's answer (an old server's error line) means no resume here.
        ServerAnswered(protocol::SameText(Items[2], ResumeCommand) && Items.size() >= 4 &&
                       protocol::SameText(Items[3], "hello"));
        return true;
    }
    if (FServer != TServer::Resumes || !protocol::SameText(Items[2], ResumeCommand) || Items.size() < 4)
        return false;
    const std::string& What = Items[3];
    if (protocol::SameText(What, "upload")) {
        AnswerUpload(ID, Items);
    } else if (protocol::SameText(What, "done")) {
        auto It = FUploads.find(ID);
        if (It != FUploads.end() && It->second->Phase == TUploadState::TPhase::Confirming && Items.size() >= 5 &&
            Items[4] == It->second->Key) {
            FUploads.erase(It);
            FConnection.FUploads->ConfirmUpload(ID);
        }
    } else if (protocol::SameText(What, "key")) {
        if (Items.size() >= 5 && ValidKey(Items[4])) {
            if (FOfferKeys.size() >= OfferKeysKept)
                FOfferKeys.erase(FOfferKeys.begin());
            FOfferKeys[ID] = Items[4];
        }
    } else if (protocol::SameText(What, "download")) {
        if (Items.size() >= 5) {
            FCancelledKeys.erase(Items[4]);
            auto It = FAskedAgain.find(Items[4]);
            if (It != FAskedAgain.end()) {
                std::unique_ptr<TMessageBinary> Binary = std::move(It->second.Binary);
                FAskedAgain.erase(It);
                FConnection.FailTransfer(std::move(Binary), false, "the server no longer holds it", false);
            }
        }
    }
    // Other resume lines are not this client's to act on; they are not handed on either.
    return true;
}

void TTCPClientThread::TImpl::TResume::ServerAnswered(bool Resumes) {
    FServer = Resumes ? TServer::Resumes : TServer::Not;
    FConnection.Log(Resumes ? "The server resumes transfers." : "The server does not resume transfers.", true,
                    TLinkwellLogLevel::Info);
    if (Resumes) {
        for (const auto& [ID, Dropped] : FDropped) {
            FConnection.WriteLine(protocol::FormatCommand(
                ID, ResumeCommand, "upload " + Dropped.first + " " + std::to_string(Dropped.second)));
            FConnection.WriteLine(protocol::FormatCommand(ID, ResumeCommand, "from " + Dropped.first + " 0"));
        }
        FDropped.clear();
        TakeUpKept();
        for (auto& [ID, State] : FUploads)
            if (State->Phase == TUploadState::TPhase::Waiting)
                Ask(ID, *State);
        return;
    }
    FDropped.clear();
    FailKept("the server does not resume transfers");
    // Uploads that waited for the answer go out as they would have without the setting.
    std::vector<int32_t> Waiting;
    for (auto& [ID, State] : FUploads)
        Waiting.push_back(ID);
    FUploads.clear();
    for (int32_t ID : Waiting)
        Announce(ID);
}

void TTCPClientThread::TImpl::TResume::TakeUpKept() {
    for (TResumeStore::TUpload& Kept : FStore.TakeUploads()) {
        const int32_t ID = Kept.Binary->ID;
        if (FindUpload(ID) != nullptr) {
            // A new upload took its ID meanwhile (IDs are random): this one cannot be told apart.
            FConnection.FailTransfer(std::move(Kept.Binary), true, "its ID is in use by another upload", false);
            continue;
        }
        auto State = std::make_unique<TUploadState>();
        State->Key = Kept.Key;
        State->Reached = Kept.Reached;
        State->Verified = Kept.Verified;
        State->Sending = Kept.Sending;
        State->Fruitless = Kept.Fruitless;
        State->Kept = true;
        Kept.Binary->DoTransfer = false;
        // Its wait for this connection was no idleness of its own: the idle check counts from now.
        Kept.Binary->TouchedAt = engine_detail::TSteadyClock::now();
        TSendList& List = Kept.Synchronous ? *FConnection.SendListSynchronous : *FConnection.SendList;
        {
            std::lock_guard Guard(List);
            List.List.push_back(std::move(Kept.Binary));
        }
        TUploadState& Taken = *State;
        FUploads[ID] = std::move(State);
        Ask(ID, Taken);
    }
    for (TResumeStore::TDownload& Kept : FStore.TakeDownloads()) {
        const int32_t CommandID = FConnection.GenerateUniqueCommandID();
        const int64_t Offset = Kept.Binary->Data->Size();
        FConnection.WriteLine(
            protocol::FormatCommand(CommandID, ResumeCommand, "download " + Kept.Key + " " + std::to_string(Offset)));
        const std::string Key = Kept.Key;
        FAskedAgain[Key] = std::move(Kept);
    }
}

void TTCPClientThread::TImpl::TResume::FailKept(const std::string& Reason) {
    for (TResumeStore::TUpload& Kept : FStore.TakeUploads())
        FConnection.FailTransfer(std::move(Kept.Binary), true, Reason, false);
    for (TResumeStore::TDownload& Kept : FStore.TakeDownloads())
        FConnection.FailTransfer(std::move(Kept.Binary), false, Reason, false);
}

void TTCPClientThread::TImpl::TResume::AnswerUpload(int32_t ID, const std::vector<std::string>& Items) {
    auto It = FUploads.find(ID);
    if (It == FUploads.end() || It->second->Phase != TUploadState::TPhase::Asked)
        return;
    TUploadState& State = *It->second;
    TMessageBinary* Upload = FindUpload(ID);
    if (!Upload || !Upload->Data) {
        FUploads.erase(It);
        return;
    }
    // <t> 700 resume upload <key> <held> <digest>; anything else counts as nothing held.
    const bool Whole = Items.size() >= 7 && Items[4] == State.Key;
    State.Held = Whole ? protocol::ReadInt64(Items[5], 0) : 0;
    State.Digest = Whole ? Items[6] : std::string();
    if (State.Held <= 0) {
        // It starts again from 0; that counts when the server had been found to hold part of it.
        State.Held = 0;
        if (State.Sending > 0)
            ++State.Fruitless;
        State.Sending = 0;
        Decide(ID, State, false);
        return;
    }
    if (State.Fruitless >= MaxFruitlessResumes) {
        // The server is told to drop what it holds, and that the upload ends.
        FConnection.WriteLine(protocol::FormatCommand(ID, ResumeCommand, "from " + State.Key + " 0"));
        std::unique_ptr<TMessageBinary> Failed = TakeUpload(ID);
        FUploads.erase(ID);
        if (Failed)
            FConnection.FailTransfer(std::move(Failed), true,
                                     std::to_string(MaxFruitlessResumes) +
                                         " resumes without progress found the server holding no more of it",
                                     true);
        return;
    }
    if (State.Held > Upload->Data->Size()) {
        ++State.Fruitless;
        State.Sending = 0;
        Decide(ID, State, false);
        return;
    }
    State.Context = std::make_unique<platform_detail::TSha256Stream>();
    State.Checked = 0;
    State.Phase = TUploadState::TPhase::Checking;
}

bool TTCPClientThread::TImpl::TResume::Busy() const {
    return std::any_of(FUploads.begin(), FUploads.end(),
                       [](const auto& Entry) { return Entry.second->Phase == TUploadState::TPhase::Checking; });
}

void TTCPClientThread::TImpl::TResume::Step() {
    if (FServer == TServer::Unknown && FHelloID != 0 &&
        engine_detail::ElapsedMs(FHelloAt, engine_detail::TSteadyClock::now()) > HelloAnswerMs) {
        FConnection.Log("The server did not answer the resume hello.", true, TLinkwellLogLevel::Warning);
        ServerAnswered(false);
        return;
    }
    for (auto& [ID, Owned] : FUploads) {
        TUploadState& State = *Owned;
        if (State.Phase != TUploadState::TPhase::Checking)
            continue;
        TMessageBinary* Upload = FindUpload(ID);
        if (!Upload || !Upload->Data) {
            FUploads.erase(ID);
            return;
        }
        const auto Want = static_cast<std::size_t>(std::min<int64_t>(CheckPieceBytes, State.Held - State.Checked));
        bool Same = true;
        try {
            FPiece.resize(Want);
            Upload->Data->Seek(State.Checked);
            const std::size_t Got = Want > 0 ? Upload->Data->Read(FPiece.data(), Want) : 0;
            Same = Got == Want && State.Context->Update(FPiece.data(), Got);
            State.Checked += static_cast<int64_t>(Got);
            Upload->TouchedAt = engine_detail::TSteadyClock::now(); // a long check is no idleness

        } catch (const std::exception&) {
            Same = false; // data that cannot be read starts again, and fails as it would have
        }
        if (Same && State.Checked < State.Held)
            return; // one piece per pass
        if (Same) {
            const auto Value = State.Context->Finish();
            Same = Value && HexOf(Value->data(), Value->size()) == State.Digest;
        }
        // Progress: a check piece beyond From, or the rest of the data.
        const auto Beyond = [&](int64_t From) {
            const int64_t Further = std::min<int64_t>(CheckPieceBytes, Upload->Data->Size() - From);
            return Same && State.Held >= From + std::max<int64_t>(Further, 1);
        };
        if (Beyond(State.Verified)) {
            State.Verified = State.Sending = State.Held;
            State.Fruitless = 0;
        } else if (Beyond(State.Sending)) {
            State.Sending = State.Held; // a sending begun again, on its way back
        } else {
            ++State.Fruitless;
            if (!Same)
                State.Sending = 0; // it starts again from 0
        }
        Decide(ID, State, Same);
        return;
    }
}

// The server holds State.Held bytes of upload ID; Same: the data's first Held bytes are those
// bytes. Either it carries on from there, or it starts again from its start position.
void TTCPClientThread::TImpl::TResume::Decide(int32_t ID, TUploadState& State, bool Same) {
    State.Context.reset();
    TMessageBinary* Upload = FindUpload(ID);
    if (!Upload) {
        FUploads.erase(ID);
        return;
    }
    auto Resumed = std::make_unique<TMessageTransferResumed>();
    Resumed->ID = ID;
    Resumed->PreviousID = ID;
    Resumed->Upload = true;
    Resumed->Reached = State.Reached;
    if (Same && State.Held > 0) {
        FConnection.WriteLine(
            protocol::FormatCommand(ID, ResumeCommand, "from " + State.Key + " " + std::to_string(State.Held)));
        Upload->Data->Seek(State.Held);
        Upload->RequestSent = true;
        Upload->TouchedAt = engine_detail::TSteadyClock::now();
        Resumed->Offset = State.Held;
        FConnection.Log("Upload resumed: " + std::to_string(ID) + " from byte " + std::to_string(State.Held) +
                            " (it had reached " + std::to_string(State.Reached) + ")",
                        true, TLinkwellLogLevel::Info);
        if (State.Held == Upload->Data->Size()) {
            // The server has it all; its confirmation (repeated for this line) completes it.
            State.Phase = TUploadState::TPhase::Confirming;
            Upload->DoTransfer = false;
        } else {
            State.Phase = TUploadState::TPhase::Sending;
            Upload->DoTransfer = true;
        }
        FConnection.Post(std::move(Resumed));
        return;
    }
    // Nothing held, or not these bytes: the server is told to drop what it holds, and the upload
    // goes out from its start as a new one would.
    const bool Told = State.Held > 0 || State.Reached > 0;
    if (State.Held > 0 || State.Kept)
        FConnection.WriteLine(protocol::FormatCommand(ID, ResumeCommand, "from " + State.Key + " 0"));
    Upload->Data->Seek(Upload->StartPosition);
    Upload->DownloadStartTime = 0;
    Upload->DownloadProgress = 0;
    Upload->RequestSent = false;
    Upload->DoTransfer = false;
    Upload->TouchedAt = engine_detail::TSteadyClock::now();
    State.Phase = TUploadState::TPhase::Sending;
    if (Told) {
        Resumed->Offset = 0;
        Resumed->Restarted = true;
        Resumed->Reason = State.Held > 0 ? "its data changed since the break" : "the server holds none of it";
        FConnection.Log("Upload restarted: " + std::to_string(ID) + ": " + Resumed->Reason, true,
                        TLinkwellLogLevel::Warning);
        FConnection.Post(std::move(Resumed));
    }
    FConnection.AnnounceUpload(*Upload);
}

bool TTCPClientThread::TImpl::TResume::AwaitConfirmation(TMessageBinary& Upload) {
    if (FServer != TServer::Resumes)
        return false;
    auto It = FUploads.find(Upload.ID);
    if (It == FUploads.end() || It->second->Phase != TUploadState::TPhase::Sending)
        return false;
    It->second->Phase = TUploadState::TPhase::Confirming;
    Upload.DoTransfer = false;
    return true;
}

bool TTCPClientThread::TImpl::TResume::TakeOffer(int32_t ID, int64_t TotalSize, int64_t StartPosition) {
    if (FServer != TServer::Resumes)
        return false;
    auto Key = FOfferKeys.find(ID);
    if (Key == FOfferKeys.end())
        return false;
    if (auto Cancelled = FCancelledKeys.find(Key->second); Cancelled != FCancelledKeys.end()) {
        FCancelledKeys.erase(Cancelled);
        FOfferKeys.erase(Key);
        FConnection.WriteLine(protocol::FormatCancel(ID));
        return true;
    }
    auto Asked = FAskedAgain.find(Key->second);
    if (Asked == FAskedAgain.end())
        return false; // a new offer: the application answers it
    std::unique_ptr<TMessageBinary> Binary = std::move(Asked->second.Binary);
    const std::string KeyText = Key->second;
    FAskedAgain.erase(Asked);
    FOfferKeys.erase(Key);
    const int64_t Held = Binary->Data->Size();
    bool Listed = false;
    {
        std::lock_guard Guard(*FConnection.DownloadList);
        Listed = FConnection.DownloadList->Find(ID) >= 0;
    }
    if (Listed) {
        FConnection.FailTransfer(std::move(Binary), false,
                                 "the server offered it again under the ID of another download", false);
        return true;
    }
    if (StartPosition != Held || TotalSize != Binary->TotalSize) {
        FConnection.FailTransfer(std::move(Binary), false,
                                 "the server offered it again from byte " + std::to_string(StartPosition) + " of " +
                                     std::to_string(TotalSize) + ", not from " + std::to_string(Held),
                                 false);
        FConnection.WriteLine(protocol::FormatCancel(ID));
        return true;
    }
    auto Resumed = std::make_unique<TMessageTransferResumed>();
    Resumed->ID = ID;
    Resumed->PreviousID = Binary->ID;
    Resumed->Upload = false;
    Resumed->Offset = Held;
    Resumed->Reached = Held;
    Binary->ID = ID;
    Binary->Data->Seek(Held);
    Binary->TouchedAt = engine_detail::TSteadyClock::now();
    {
        std::lock_guard Guard(*FConnection.DownloadList);
        FConnection.DownloadList->Add(std::move(Binary));
    }
    FDownloadKeys[ID] = KeyText;
    if (Resumed->PreviousID != ID) {
        if (FResumedIDs.size() >= OfferKeysKept)
            FResumedIDs.erase(FResumedIDs.begin());
        FResumedIDs[Resumed->PreviousID] = ID;
    }
    FConnection.WriteLine(protocol::FormatAcceptance(ID));
    FConnection.Log("Download resumed: " + std::to_string(ID) + " (was " + std::to_string(Resumed->PreviousID) +
                        ") from byte " + std::to_string(Held),
                    true, TLinkwellLogLevel::Info);
    FConnection.Post(std::move(Resumed));
    return true;
}

void TTCPClientThread::TImpl::TResume::Accepted(int32_t ID) {
    auto Key = FOfferKeys.find(ID);
    if (Key == FOfferKeys.end())
        return;
    FDownloadKeys[ID] = Key->second;
    FOfferKeys.erase(Key);
}

void TTCPClientThread::TImpl::TResume::Forget(int32_t ID) {
    FUploads.erase(ID);
    FDownloadKeys.erase(ID);
    std::erase_if(FResumedIDs, [ID](const auto& Entry) { return Entry.second == ID; });
}

bool TTCPClientThread::TImpl::TResume::Cancel(int32_t ID, int32_t& Listed, bool& Upload) {
    Listed = ID;
    std::string Key;
    if (std::unique_ptr<TMessageBinary> Kept = FStore.Drop(ID, Upload, Key)) {
        // The part the server holds counts in its caps until the grace period ends: it is asked
        // to drop it once it has said that it resumes transfers.
        if (Upload && Kept->Data && FDropped.size() < OfferKeysKept)
            FDropped[ID] = {Key, Kept->Data->Size()};
        FConnection.Log(std::string(Upload ? "Kept upload" : "Kept download") + " cancelled: " + std::to_string(ID),
                        true, TLinkwellLogLevel::Info);
        return true;
    }
    for (auto It = FAskedAgain.begin(); It != FAskedAgain.end(); ++It) {
        if (It->second.Binary && It->second.Binary->ID == ID) {
            // Its offer may be on its way: it is refused when it comes instead of reaching the
            // application as a new one.
            if (FCancelledKeys.size() >= OfferKeysKept)
                FCancelledKeys.erase(FCancelledKeys.begin());
            FCancelledKeys[It->first] = ID;
            FAskedAgain.erase(It);
            Upload = false;
            return true;
        }
    }
    if (auto It = FResumedIDs.find(ID); It != FResumedIDs.end()) {
        Listed = It->second;
        FResumedIDs.erase(It);
    }
    // A kept upload asked about or being checked: what the server holds of it goes now.
    if (auto It = FUploads.find(ID);
        It != FUploads.end() && It->second->Kept &&
        (It->second->Phase == TUploadState::TPhase::Asked || It->second->Phase == TUploadState::TPhase::Checking))
        FConnection.WriteLine(protocol::FormatCommand(ID, ResumeCommand, "from " + It->second->Key + " 0"));
    return false;
}

bool TTCPClientThread::TImpl::TResume::KeepsTransfers() const {
    return FServer == TServer::Resumes && !FConnection.StopRequested();
}

void TTCPClientThread::TImpl::TResume::KeepListed() {
    for (TSendList* List : {FConnection.SendList.get(), FConnection.SendListSynchronous.get()}) {
        for (int32_t I = List->Count() - 1; I >= 0; --I) {
            auto* Upload = dynamic_cast<TMessageBinary*>(List->Items(I));
            auto It = Upload ? FUploads.find(Upload->ID) : FUploads.end();
            if (It == FUploads.end())
                continue;
            TResumeStore::TUpload Kept;
            const TUploadState& State = *It->second;
            Kept.Key = State.Key;
            Kept.Synchronous = List == FConnection.SendListSynchronous.get();
            Kept.Reached = State.Reached;
            Kept.Verified = State.Verified;
            Kept.Sending = State.Sending;
            Kept.Fruitless = State.Fruitless;
            if (State.Phase == TUploadState::TPhase::Confirming)
                Kept.Reached = Upload->Data ? Upload->Data->Size() : 0;
            else if (State.Phase == TUploadState::TPhase::Sending && Upload->DownloadStartTime != 0)
                Kept.Reached = Upload->Data ? Upload->Data->Position() : 0;
            std::unique_ptr<TTCPServerMessageID> Entry = List->Delete(I);
            Kept.Binary.reset(static_cast<TMessageBinary*>(Entry.release()));
            Kept.Binary->DoTransfer = false;
            FUploads.erase(It);
            FStore.Keep(std::move(Kept));
        }
    }
    for (int32_t I = FConnection.DownloadList->Count() - 1; I >= 0; --I) {
        auto It = FDownloadKeys.find(FConnection.DownloadList->Items(I)->ID);
        if (It == FDownloadKeys.end())
            continue;
        FStore.Keep(TResumeStore::TDownload{FConnection.DownloadList->Delete(I), It->second});
        FDownloadKeys.erase(It);
    }
    // Downloads asked for again that the server did not offer before this break: asked again next time.
    for (auto& [Key, Kept] : FAskedAgain)
        FStore.Keep(std::move(Kept));
    FAskedAgain.clear();
}

} // namespace linkwell
