#include <algorithm>
#include <mutex>

#include <openssl/rand.h>

#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"
#include "server/NodeMessages.h"
#include "server/ServerImpl.h"

// Resuming what a break cut, for clients that ask for it with "resume hello". Such a client
// names each of its uploads with a key of its own ("resume upload"); when its connection breaks,
// the part of the upload received so far stays here, counted in the held bytes as before, for
// the grace period, and a later connection of the same login name that names the same key is
// told how much is held and the SHA-256 of those bytes, and carries on from there ("resume
// from"). An upload that arrived whole is confirmed ("resume done"), and remembered for the grace
// period, so that a client whose connection broke before the confirmation reached it completes
// instead of sending it again. The offers of relayed uploads to such a client carry a key
// ("resume key"); a payload it was receiving when it broke stays for the grace period, and is
// offered again from the byte it asks for ("resume download").

namespace linkwell::server {

namespace {

namespace protocol = linkwell::protocol;

constexpr const char* ResumeName = "resume";
// Uploads of one connection that may resume, and uploads remembered as arrived whole, per login
// name and in all: beyond these the oldest are forgotten (such an upload then starts again from
// 0). A login name that completes upload after upload forgets its own oldest records, never
// another's; a record matters only until its confirmation has reached the client, so the newest
// are the ones kept.
constexpr std::size_t MaxResumablePerConnection = 64;
constexpr std::size_t MaxDonePerLogin = 64;
constexpr std::size_t MaxDoneRemembered = 4096;
// Cut uploads kept for one login name, over all its connections: each costs memory beyond the
// bytes counted in the held bytes, and a login that cuts connection after connection would
// otherwise keep them without bound. Beyond this the one kept longest ago is forgotten.
constexpr std::size_t MaxKeptPerLogin = 64;
// What a cut upload's record costs in memory beyond its payload and names (about 1.2 KiB each
// when measured), counted in the held bytes of its login while it is kept: however many login
// names cut uploads, the held-bytes caps bound the records as they bound the payloads.
constexpr int64_t KeptRecordBytes = 2048;

std::string HexOf(const unsigned char* Bytes, std::size_t Count) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Text;
    for (std::size_t I = 0; I < Count; ++I) {
        Text += Digits[Bytes[I] >> 4];
        Text += Digits[Bytes[I] & 0x0F];
    }
    return Text;
}

TDigestContext NewDigest() {
    TDigestContext Context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!Context || EVP_DigestInit_ex(Context.get(), EVP_sha256(), nullptr) != 1) {
        return nullptr;
    }
    return Context;
}

// The digest of what Context has taken so far, leaving it to take more.
std::string DigestSoFar(const TDigestContext& Context) {
    if (!Context) {
        return "-";
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char Value[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    if (!Copy || EVP_MD_CTX_copy_ex(Copy.get(), Context.get()) != 1 ||
        EVP_DigestFinal_ex(Copy.get(), Value, &Length) != 1) {
        return "-";
    }
    return HexOf(Value, Length);
}

// A key as a client makes it: 1 to 64 letters, digits, '-' or '_'.
bool ValidKey(const std::string& Key) {
    return !Key.empty() && Key.size() <= 64 && std::all_of(Key.begin(), Key.end(), [](char C) {
        return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '-' || C == '_';
    });
}

std::string NewKey() {
    unsigned char Bytes[16];
    if (RAND_bytes(Bytes, sizeof Bytes) != 1) {
        return {};
    }
    return HexOf(Bytes, sizeof Bytes);
}

// How many entries of Kept (by login name and key) are Login's, and the one that ends first.
template <class TKept>
std::pair<std::size_t, typename TKept::iterator> OldestOf(TKept& Kept, const std::string& Login) {
    std::size_t Count = 0;
    auto Oldest = Kept.end();
    for (auto It = Kept.lower_bound({Login, std::string()}); It != Kept.end() && It->first.first == Login; ++It) {
        ++Count;
        if (Oldest == Kept.end() || It->second.Until < Oldest->second.Until) {
            Oldest = It;
        }
    }
    return {Count, Oldest};
}

} // namespace

std::string NewResumeKey() {
    return NewKey();
}

void TLinkwellServer::TImpl::ResumeCommand(TServerConnection& Connection, const std::vector<std::string>& Items) {
    int32_t ID = protocol::ReadInt32(Items[0], 0);
    if (Options.ResumeGrace.count() <= 0 || Items.size() < 4) {
        QueueLine(Connection, protocol::FormatCommand(ID, "error", "unknown command: resume"));
        return;
    }
    const std::string& What = Items[3];
    if (protocol::SameText(What, "hello")) {
        Connection.Resumes = true;
        QueueLine(Connection,
                  protocol::FormatCommand(
                      ID, ResumeName,
                      "hello " + std::to_string(
                                     std::chrono::duration_cast<std::chrono::seconds>(Options.ResumeGrace).count())));
        return;
    }
    if (!Connection.Resumes) {
        QueueLine(Connection, protocol::FormatCommand(ID, "error", "resume: say hello first"));
        return;
    }
    if (protocol::SameText(What, "upload")) {
        ResumeUpload(Connection, ID, Items);
    } else if (protocol::SameText(What, "from")) {
        ResumeFrom(Connection, ID, Items);
    } else if (protocol::SameText(What, "download")) {
        ResumeDownload(Connection, ID, Items);
    } else {
        QueueLine(Connection, protocol::FormatCommand(ID, "error", "resume: unknown request"));
    }
}

// <id> 700 resume upload <key> <size>: how much of that upload is held, and the digest of it.
// What this node does not keep may be kept by another node (cluster mode): the answer then waits
// until that node's part has been taken up here, or has been found missing.
void TLinkwellServer::TImpl::ResumeUpload(TServerConnection& Connection, int32_t ID,
                                          const std::vector<std::string>& Items) {
    const std::string Key = Items.size() >= 5 ? Items[4] : std::string();
    const int64_t Total = Items.size() >= 6 ? protocol::ReadInt64(Items[5], -1) : -1;
    bool Open = false;
    {
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        Open = Uploads.Find(ID) >= 0;
    }
    if (!ValidKey(Key) || Total < 0 || Open) {
        QueueLine(Connection,
                  protocol::FormatCommand(ID, ResumeName, "upload " + (ValidKey(Key) ? Key : "-") + " 0 -"));
        return;
    }
    const TResumeName Name{Connection.Client->LoginName, Key};
    if (DoneUploads.count(Name) != 0 || KeptUploads.count(Name) != 0) {
        AnswerResumeUpload(Connection, ID, Key, Total);
        return;
    }
    const uint64_t Serial = Connection.Serial;
    KeepResumable(Connection, ID, TServerConnection::TResumable{Key, nullptr, true, false});
    Network->FindKeptPart(Name.first, Key,
                          [this, Serial, ID, Key, Total, Name](std::unique_ptr<TPayloadStore> Store,
                                                               const TKeptPart& Part, TDigestContext Digest) {
                              auto It = Connections.find(Serial);
                              TServerConnection* Asker =
                                  It != Connections.end() && It->second->LoggedIn() ? It->second.get() : nullptr;
                              bool Dropped = false;
                              if (Asker) {
                                  auto Asked = Asker->Resumable.find(ID);
                                  Dropped = Asked != Asker->Resumable.end() && Asked->second.Key == Key &&
                                            Asked->second.Looking && Asked->second.Dropped;
                              }
                              if (Store && !Dropped && Part.Total == Total && KeptUploads.count(Name) == 0) {
                                  auto Upload = std::make_unique<TMessageBinaryMemory>();
                                  Upload->Data = std::move(Store);
                                  Upload->DataType = Part.DataType;
                                  Upload->FileName = Part.FileName;
                                  Upload->Arguments = Part.Arguments;
                                  Upload->TotalSize = Part.Total;
                                  Upload->DoTransfer = true;
                                  KeepCut(Name, TKeptUpload{std::move(Upload),
                                                            std::move(Digest),
                                                            Part.Digest,
                                                            TClock::now() + Options.ResumeGrace,
                                                            {}});
                              }
                              if (Asker) {
                                  AnswerResumeUpload(*Asker, ID, Key, Total);
                              }
                          });
}

void TLinkwellServer::TImpl::AnswerResumeUpload(TServerConnection& Connection, int32_t ID, const std::string& Key,
                                                int64_t Total) {
    int64_t HeldBytes = 0;
    std::string Digest = "-";
    const TResumeName Name{Connection.Client->LoginName, Key};
    if (auto Done = DoneUploads.find(Name); Done != DoneUploads.end() && Done->second.Total == Total) {
        HeldBytes = Total;
        Digest = Done->second.DigestHex;
    } else if (auto Kept = KeptUploads.find(Name);
               Kept != KeptUploads.end() && Kept->second.Upload->TotalSize == Total) {
        HeldBytes = Kept->second.Upload->Data->Size();
        Digest = Kept->second.DigestHex;
    }
    KeepResumable(Connection, ID, TServerConnection::TResumable{Key, NewDigest()});
    QueueLine(Connection, protocol::FormatCommand(ID, ResumeName,
                                                  "upload " + Key + " " + std::to_string(HeldBytes) + " " + Digest));
}

void TLinkwellServer::TImpl::KeepResumable(TServerConnection& Connection, int32_t ID,
                                           TServerConnection::TResumable Resumable) {
    if (Connection.Resumable.count(ID) == 0 && Connection.Resumable.size() >= MaxResumablePerConnection) {
        Connection.Resumable.erase(Connection.Resumable.begin());
    }
    Connection.Resumable[ID] = std::move(Resumable);
}

bool TLinkwellServer::TImpl::ReadKeptPart(const std::string& Login, const std::string& Key, int64_t Offset,
                                          std::size_t Count, std::string& Out) {
    auto Kept = KeptUploads.find(TResumeName{Login, Key});
    if (Kept == KeptUploads.end()) {
        return false;
    }
    const auto* Store = dynamic_cast<const TPayloadStore*>(Kept->second.Upload->Data.get());
    return Store != nullptr && Offset >= 0 && Offset + static_cast<int64_t>(Count) <= Store->Size() &&
           Store->AppendTo(Out, Offset, Count);
}

// <id> 700 resume from <key> <offset>: 0 drops what is held under the key (the client's data
// changed, or it holds none, or it cancelled the upload), here and in what was shared with the
// other nodes; the held count takes up the kept upload as upload <id>.
void TLinkwellServer::TImpl::ResumeFrom(TServerConnection& Connection, int32_t ID,
                                        const std::vector<std::string>& Items) {
    auto Resumable = Connection.Resumable.find(ID);
    const std::string Key = Items.size() >= 5 ? Items[4] : std::string();
    const int64_t Offset = Items.size() >= 6 ? protocol::ReadInt64(Items[5], -1) : -1;
    if (Resumable == Connection.Resumable.end() || Resumable->second.Key != Key || Offset < 0) {
        return;
    }
    const TResumeName Name{Connection.Client->LoginName, Key};
    if (Offset == 0) {
        Resumable->second.Dropped = Resumable->second.Looking;
        if (auto Kept = KeptUploads.find(Name); Kept != KeptUploads.end()) {
            ForgetKept(Kept);
        }
        DoneUploads.erase(Name);
        return;
    }
    if (auto Done = DoneUploads.find(Name); Done != DoneUploads.end() && Done->second.Total == Offset) {
        Connection.Resumable.erase(Resumable);
        QueueLine(Connection, protocol::FormatCommand(ID, ResumeName, "done " + Key + " " + std::to_string(Offset)));
        return;
    }
    auto Kept = KeptUploads.find(Name);
    TDownloadList& Uploads = *Connection.Client->DownloadList;
    std::lock_guard Guard(Uploads);
    if (Kept == KeptUploads.end() || Kept->second.Upload->Data->Size() != Offset || Uploads.Find(ID) >= 0 ||
        static_cast<std::size_t>(Uploads.Count()) >= Options.MaxUploadsPerClient) {
        Connection.Resumable.erase(Resumable);
        QueueLine(Connection, protocol::FormatCancel(ID));
        Log(Who(Connection) + ": upload " + std::to_string(ID) + " cannot resume from byte " + std::to_string(Offset) +
            "; cancelled");
        return;
    }
    std::unique_ptr<TMessageBinary> Upload = std::move(Kept->second.Upload);
    Resumable->second.Digest = std::move(Kept->second.Digest);
    Resumable->second.KeptHeld = Offset;
    Resumable->second.KeptUntil = Kept->second.Until;
    Resumable->second.SharedHeld = Kept->second.SharedHeld;
    KeptUploads.erase(Kept);
    Upload->ID = ID;
    Upload->LastTouchTime = Now();
    Upload->TouchedAt = TClock::now();
    Log(Who(Connection) + ": upload " + std::to_string(ID) + " \"" + ForLog(Upload->FileName) + "\" resumed at byte " +
        std::to_string(Offset) + " of " + std::to_string(Upload->TotalSize));
    Uploads.Add(std::move(Upload));
}

// <id> 700 resume download <key> <offset>: the kept payload offered again from offset, or gone.
void TLinkwellServer::TImpl::ResumeDownload(TServerConnection& Connection, int32_t ID,
                                            const std::vector<std::string>& Items) {
    const std::string Key = Items.size() >= 5 ? Items[4] : std::string();
    const int64_t Offset = Items.size() >= 6 ? protocol::ReadInt64(Items[5], -1) : -1;
    auto Kept = KeptDownloads.find(TResumeName{Connection.Client->LoginName, Key});
    if (Kept != KeptDownloads.end() && TClock::now() > Kept->second.Until) {
        KeptDownloads.erase(Kept); // its grace period is over: its payload goes now
        Kept = KeptDownloads.end();
    }
    if (Kept == KeptDownloads.end() || Offset < 0 || Offset > Kept->second.Payload->Size()) {
        QueueLine(Connection,
                  protocol::FormatCommand(ID, ResumeName, "download " + (ValidKey(Key) ? Key : "-") + " gone"));
        return;
    }
    TOutgoingTransfer Transfer;
    Transfer.ID = NewOutgoingID(Connection);
    Transfer.DataType = Kept->second.DataType;
    Transfer.Names = Kept->second.Names;
    Transfer.Payload = Kept->second.Payload;
    Transfer.Position = static_cast<std::size_t>(Offset);
    Transfer.OfferedAt = TClock::now();
    Transfer.ResumeKey = Key;
    Transfer.KeptUntil = Kept->second.Until;
    Transfer.KeptReached = Kept->second.Reached;
    KeptDownloads.erase(Kept);
    QueueLine(Connection, protocol::FormatCommand(Transfer.ID, ResumeName, "key " + Key));
    QueueLine(Connection, protocol::FormatOfferWithStart(Transfer.ID, Transfer.DataType, Transfer.Payload->Total(),
                                                         Offset, Transfer.Names->FileName, Transfer.Names->Arguments));
    Log(Who(Connection) + ": transfer " + std::to_string(Transfer.ID) + " offered again from byte " +
        std::to_string(Offset));
    if (!Connection.Dead) {
        Connection.Outgoing.emplace(Transfer.ID, std::move(Transfer));
    }
}

void TLinkwellServer::TImpl::ResumableBytes(TServerConnection& Connection, int32_t ID, const char* Bytes,
                                            std::size_t Count) {
    auto It = Connection.Resumable.find(ID);
    if (It != Connection.Resumable.end() && It->second.Digest &&
        EVP_DigestUpdate(It->second.Digest.get(), Bytes, Count) != 1) {
        It->second.Digest.reset(); // no digest: it cannot resume, so it starts again after a break
    }
}

void TLinkwellServer::TImpl::ResumableComplete(TServerConnection& Connection, const TMessageBinary& Upload) {
    auto It = Connection.Resumable.find(Upload.ID);
    if (It == Connection.Resumable.end()) {
        return;
    }
    const std::string Key = It->second.Key;
    const TResumeName Name{Connection.Client->LoginName, Key};
    if (DoneUploads.count(Name) == 0) {
        if (auto [Count, Oldest] = OldestOf(DoneUploads, Name.first); Count >= MaxDonePerLogin) {
            DoneUploads.erase(Oldest);
        } else if (DoneUploads.size() >= MaxDoneRemembered) {
            DoneUploads.erase(
                std::min_element(DoneUploads.begin(), DoneUploads.end(),
                                 [](const auto& A, const auto& B) { return A.second.Until < B.second.Until; }));
        }
    }
    if (It->second.SharedHeld > 0) {
        // Arrived whole: the part the other nodes were given is of no more use to any of them.
        Network->ForgetKeptPart(Name.first, Key, It->second.SharedHeld);
    }
    DoneUploads[Name] =
        TDoneUpload{Upload.TotalSize, DigestSoFar(It->second.Digest), TClock::now() + Options.ResumeGrace};
    Connection.Resumable.erase(It);
    QueueLine(Connection,
              protocol::FormatCommand(Upload.ID, ResumeName, "done " + Key + " " + std::to_string(Upload.TotalSize)));
}

// Makes room for one more cut upload of Login: the one kept longest ago goes at the bound.
void TLinkwellServer::TImpl::ForgetOldestKept(const std::string& Login) {
    if (auto [Count, Oldest] = OldestOf(KeptUploads, Login); Count >= MaxKeptPerLogin) {
        Log("login " + ForLog(Login) + ": cut upload under key " + Oldest->first.second +
            " forgotten: " + std::to_string(Count) + " are kept");
        ForgetKept(Oldest);
    }
}

// Keeps a cut upload under Name when its record fits in the held bytes of its login (the one
// kept longest ago goes first at the bound of the login); false when it does not fit, and it
// goes (it starts again from 0 after the break, as without resume).
bool TLinkwellServer::TImpl::KeepCut(const TResumeName& Name, TKeptUpload Kept) {
    ForgetOldestKept(Name.first);
    if (const std::string Problem = Held.Problem(Name.first, KeptRecordBytes); !Problem.empty()) {
        Log("login " + ForLog(Name.first) + ": cut upload under key " + Name.second + " not kept: " + Problem);
        return false;
    }
    Kept.Record = TPayloadReservation(Held, Name.first, KeptRecordBytes);
    KeptUploads[Name] = std::move(Kept);
    return true;
}

// A cut upload goes, here and from what the other nodes may take up.
void TLinkwellServer::TImpl::ForgetKept(std::map<TResumeName, TKeptUpload>::iterator Kept) {
    Network->ForgetKeptPart(Kept->first.first, Kept->first.second, Kept->second.Upload->Data->Size());
    KeptUploads.erase(Kept);
}

void TLinkwellServer::TImpl::KeepCutTransfers(TServerConnection& Connection) {
    if (!Connection.Resumes || !Connection.Client || Options.ResumeGrace.count() <= 0) {
        return;
    }
    const std::string& Login = Connection.Client->LoginName;
    const auto Until = TClock::now() + Options.ResumeGrace;
    {
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        for (int32_t Index = Uploads.Count() - 1; Index >= 0; --Index) {
            auto It = Connection.Resumable.find(Uploads.Items(Index)->ID);
            if (It == Connection.Resumable.end() || !It->second.Digest) {
                continue;
            }
            std::unique_ptr<TMessageBinary> Upload = Uploads.Delete(Index);
            Log(Who(Connection) + ": upload " + std::to_string(Upload->ID) + " cut at byte " +
                std::to_string(Upload->Data->Size()) + " of " + std::to_string(Upload->TotalSize) + "; kept for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Options.ResumeGrace).count()) + " s");
            std::string Digest = DigestSoFar(It->second.Digest);
            const TKeptPart Part{Upload->TotalSize, Upload->Data->Size(), Digest,
                                 Upload->DataType,  Upload->FileName,     Upload->Arguments};
            const TServerConnection::TResumable& Was = It->second;
            // Cut again with nothing more than when it was taken up: the end of the earlier
            // grace period stays, so that breaking again and again keeps no bytes held for ever.
            const bool Further = Was.KeptUntil == TClock::time_point{} || Part.Held > Was.KeptHeld;
            // The other nodes are given it again only once a chunk's worth more has come (or all
            // of it), since each share writes every byte held; else what they were given stays.
            const bool Share = Part.Held > 0 && Part.Digest != "-" &&
                               (Was.SharedHeld == 0 || Part.Held == Part.Total ||
                                Part.Held >= Was.SharedHeld + static_cast<int64_t>(NodeChunkBytes));
            KeptUploads.erase(TResumeName{Login, Was.Key});
            if (KeepCut(TResumeName{Login, Was.Key}, TKeptUpload{std::move(Upload),
                                                                 std::move(It->second.Digest),
                                                                 std::move(Digest),
                                                                 Further ? Until : Was.KeptUntil,
                                                                 {},
                                                                 Share ? Part.Held : Was.SharedHeld}) &&
                Share) {
                Network->ShareKeptPart(Login, Was.Key, Part);
            }
        }
    }
    Connection.Resumable.clear();
    for (auto& [ID, Transfer] : Connection.Outgoing) {
        if (!Transfer.Accepted || Transfer.IsClientList || Transfer.ResumeKey.empty() ||
            Transfer.Position >= static_cast<std::size_t>(Transfer.Payload->Total())) {
            continue;
        }
        const bool Further = Transfer.KeptUntil == TClock::time_point{} || Transfer.Position > Transfer.KeptReached;
        KeptDownloads[TResumeName{Login, Transfer.ResumeKey}] =
            TKeptDownload{Transfer.Payload, Transfer.Names, Transfer.DataType, Further ? Until : Transfer.KeptUntil,
                          std::max(Transfer.Position, Transfer.KeptReached)};
    }
}

void TLinkwellServer::TImpl::ExpireKept(TClock::time_point Now) {
    const auto Expire = [&](auto& Kept) {
        for (auto It = Kept.begin(); It != Kept.end();) {
            It = Now > It->second.Until ? Kept.erase(It) : std::next(It);
        }
    };
    Expire(KeptUploads);
    Expire(DoneUploads);
    Expire(KeptDownloads);
}

} // namespace linkwell::server
