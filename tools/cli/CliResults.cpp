// What the connection posts to a session (results, offers, received data, progress) and the
// terminal's lines for them.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "cli/CliSession.h"

namespace linkwell::cli {

namespace {

// The file of an upload still as it was when it was queued (same file, size and modification
// time), so that its digest now is the digest of what was sent.
bool Unchanged(const std::string& Path, const TFileIdentity& Then) {
    // An identity that cannot be read counts as changed: the short circuit returns false for a
    // missing or non-regular file before Now is compared.
    TFileIdentity Now;
    return IdentifyRegularFile(Path, Now) && Now == Then;
}

} // namespace

// The handler the constructor gives the client. Messages with their own handling return from their
// branch; the others update the session's state and fall through to the shared MessageEvent output
// near the end.
void TCliSession::OnMessage(std::unique_ptr<TTCPServerMessage> Message) {
    // Comes before every branch, because several return early or give the message away, and End()
    // below judges by what was observed.
    FEndWatch.Observe(*Message);
    if (auto* Log = dynamic_cast<TMessageLog*>(Message.get())) {
        static constexpr std::string_view ConnectError = "Error connecting to server: ";
        // substr clamps to the length of the text, so a shorter log line simply compares unequal.
        // "Error connecting to server: refused" stores "refused", which Run puts in its "cannot
        // connect" error.
        if (std::string_view(Log->Text).substr(0, ConnectError.size()) == ConnectError) {
            FConnectError = Log->Text.substr(ConnectError.size());
        }
        if (FOptions.Log) {
            Emit(*MessageEvent(*Log));
        }
        return;
    }
    if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
        Emit(*MessageEvent(*Offer));
        // Ownership passes from the base pointer to one of the derived type for the same object.
        // Message is null from here on, so the branch must return, and the event has to be emitted
        // first.
        Message.release();
        AnswerOffer(std::unique_ptr<TMessageTransferRequest>(Offer));
        return;
    }
    if (auto* Binary = dynamic_cast<TMessageBinary*>(Message.get())) {
        Message.release();
        Received(std::unique_ptr<TMessageBinary>(Binary));
        return;
    }
    if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(Message.get())) {
        TransferFailed(*Failed);
        return;
    }
    if (auto* Paused = dynamic_cast<TMessageTransferPaused*>(Message.get())) {
        auto& Transfers = Paused->Upload ? FUploads : FDownloads;
        if (auto It = Transfers.find(Paused->ID); It != Transfers.end()) {
            It->second.Paused = Paused->Paused;
            It->second.LastSeen = TClock::now(); // a continued transfer's wait starts again
            // View is empty until ShowProgress has drawn the transfer once; from then on the
            // stored copy lets a pause be redrawn without new progress.
            if (FTerminal && It->second.View) {
                It->second.View->Paused = Paused->Paused;
                FTerminal->ShowTransfer(Paused->ID, *It->second.View);
            }
        }
        Emit(*MessageEvent(*Paused));
        return;
    }
    if (auto* Progress = dynamic_cast<TMessageProgress*>(Message.get())) {
        // Shown for this program's own transfers only: the documents the server pushes
        // unannounced (the client list above all) would only add noise.
        if (auto It = FUploads.find(Progress->ID); It != FUploads.end()) {
            // Must precede UploadDone, whose summary prints the Seconds set here; the erase comes
            // last because UploadDone still reads the entry.
            ShowProgress(*Progress, It->second, true);
            It->second.LastSeen = TClock::now();
            if (Progress->Progress >= 100) {
                UploadDone(Progress->ID, It->second);
                FUploads.erase(It);
            }
        } else if (auto Down = FDownloads.find(Progress->ID); Down != FDownloads.end()) {
            // Reaching 100 does not end a download: its entry stays until Received gets the data
            // and needs the path.
            ShowProgress(*Progress, Down->second, false);
            Down->second.LastSeen = TClock::now();
        }
        return;
    }
    if (auto* Resumed = dynamic_cast<TMessageTransferResumed*>(Message.get())) {
        // A download comes back under the server's new ID; the progress line shows the resume.
        auto& Transfers = Resumed->Upload ? FUploads : FDownloads;
        // Moves the record to the new key, keeping its path, source and limit. Erasing before
        // inserting matters when both IDs are equal: the other order would delete the record just
        // stored.
        if (auto It = Transfers.find(Resumed->PreviousID); It != Transfers.end()) {
            TTransfer Transfer = std::move(It->second);
            Transfers.erase(It);
            Transfer.ResumedAt = Resumed->Offset;
            Transfer.LastSeen = TClock::now();
            Transfers[Resumed->ID] = std::move(Transfer);
        }
    }
    if (auto* Command = dynamic_cast<TMessageCommand*>(Message.get())) {
        // Once FCommands is empty, ReadyToLeave no longer waits out the reply timeout. Erasing an
        // unknown ID does nothing.
        FCommands.erase(Command->ID);
    } else if (auto* Unanswered = dynamic_cast<TMessageCommandFailed*>(Message.get())) {
        FCommands.erase(Unanswered->ID); // no answer will come: not waited for at the end
    } else if (auto* Connected = dynamic_cast<TMessageConnected*>(Message.get())) {
        FConnected = Connected->Connected;
        // Stays true after a disconnect, so Run can tell a connection that ended from one that
        // never came about.
        FEverConnected = FEverConnected || Connected->Connected;
        ShowState(FConnected ? "connected" : "disconnected", FConnected ? TTone::Good : TTone::Bad);
    } else if (auto* Again = dynamic_cast<TMessageReconnecting*>(Message.get())) {
        ShowState("reconnecting in " + HumanDuration(Again->DelayMs / 1000.0) + " (#" + std::to_string(Again->Attempt) +
                      ")",
                  TTone::Warning);
    } else if (dynamic_cast<TMessageReconnectGaveUp*>(Message.get()) != nullptr) {
        ShowState("gave up reconnecting", TTone::Bad);
    } else if (dynamic_cast<TMessageTerminated*>(Message.get()) != nullptr) {
        ShowState("disconnected", TTone::Bad);
    }
    // Message types for which MessageEvent gives nothing print nothing here.
    if (auto Event = MessageEvent(*Message)) {
        Emit(*Event);
    }
    // Leave sets FLeaving before it disconnects, so a termination this program caused is not
    // reported as an error and does not replace the exit status Leave was given.
    if (dynamic_cast<TMessageTerminated*>(Message.get()) != nullptr && !FLeaving) {
        // The component has already ended its thread.
        FEnded = true;
        const TConnectionEnd End = FEndWatch.End();
        Error(TConnectionEndWatch::Text(End));
        // Run returns FExitCode once it sees FEnded. A drop during login shares the status of a
        // failed connection attempt.
        switch (End) {
        case TConnectionEnd::LoginRejected:
            FExitCode = ExitLoginRejected;
            break;
        case TConnectionEnd::DroppedDuringLogin:
            FExitCode = ExitNoConnection;
            break;
        case TConnectionEnd::ClientDropped:
        case TConnectionEnd::ServerClosed:
            FExitCode = ExitServerClosed;
            break;
        }
    }
}

// Settles a failed transfer in whichever map holds it. The message stays owned by OnMessage; it is
// taken by non-const reference so that its file can be closed here.
void TCliSession::TransferFailed(TMessageTransferFailed& Failed) {
    EndProgressLine(Failed.ID);
    std::string Path;
    if (Failed.Upload) {
        FUploads.erase(Failed.ID);
    } else if (auto It = FDownloads.find(Failed.ID); It != FDownloads.end()) {
        // Copied before the erase destroys the record. Erasing also keeps RemovePartialFiles from
        // handling the same file again at exit.
        Path = It->second.Path;
        FDownloads.erase(It);
    } else if (auto Cancelled = FCancelledDownloads.find(Failed.ID); Cancelled != FCancelledDownloads.end()) {
        // Downloads given up by a cancel action or by DropStale wait in this map with their paths.
        Path = Cancelled->second;
        FCancelledDownloads.erase(Cancelled);
    }
    Error(TransferFailedText(Failed), Failed.ID);
    Failed.Binary.reset(); // closes the file
    // Empty for uploads, in-memory downloads and unknown IDs, so an upload's source file is not
    // deleted. The close above comes first because Windows normally refuses to delete an open
    // file.
    if (!Path.empty()) {
        RemovePartial(Path);
    }
}

void TCliSession::AnswerOffer(std::unique_ptr<TMessageTransferRequest> Offer) {
    // Offers need either a save directory or leave to receive into memory. Once input has ended, a
    // newly accepted download would only hold up ReadyToLeave.
    if ((!FOptions.AcceptMemory && FOptions.SaveDir.empty()) || FQuit || FInputDone) {
        return; // left unanswered
    }
    const int32_t ID = Offer->ID;
    if (Offer->DataType == ClientListDataType) {
        Refuse(ID, "data type " + std::to_string(ClientListDataType) + " is reserved for the server's client list");
        return;
    }
    TTransfer Download;
    Download.Name = Offer->FileName;
    Download.LastSeen = TClock::now();
    Download.Size = Offer->TotalSize;
    if (!FOptions.SaveDir.empty()) {
        TSaveTarget Target = SaveTarget(FOptions.SaveDir, Offer->FileName);
        // CreateNewFile runs only when a target path was found; it too reports failure as text,
        // with empty meaning success, so one check below covers both.
        if (Target.Error.empty()) {
            Target.Error = CreateNewFile(Target.Path);
        }
        // Returning before the FDownloads entry exists keeps a rule: a path recorded there belongs
        // to a file this program created, so the cleanup may delete it.
        if (!Target.Error.empty()) {
            Refuse(ID, Target.Error);
            return;
        }
        // The file was just created, empty, by this program; Resume opens it for writing
        // instead of read-only.
        Offer->SaveToFile = true;
        Offer->SaveToFileName = Target.Path;
        Offer->Resume = true;
        Download.Path = Target.Path;
    }
    Offer->Accept = true;
    // Recorded before the acceptance is queued, so the messages that follow find the entry. An
    // empty Path marks a download held in memory.
    FDownloads[ID] = std::move(Download);
    FClient.ActionMessageQueue->Add(std::move(Offer));
}

// Declines by queueing a cancel for the offer's ID; nothing is recorded, so nothing is waited for
// or cleaned up later.
void TCliSession::Refuse(int32_t ID, const std::string& Why) {
    Error("offer " + std::to_string(ID) + " refused: " + Why, ID);
    auto Cancel = std::make_unique<TMessageTransferCancel>();
    Cancel->ID = ID;
    FClient.ActionMessageQueue->Add(std::move(Cancel));
}

// Takes ownership of the binary and sorts it by ID: an own upload coming back, a running download,
// or one already given up.
void TCliSession::Received(std::unique_ptr<TMessageBinary> Binary) {
    const int32_t ID = Binary->ID;
    TBinaryFacts Facts;
    EndProgressLine(ID);
    // erase returns the number of entries removed, so lookup and removal are one step.
    if (FUploads.erase(ID) != 0) {
        // One of ours, handed back because the server cancelled it.
        Facts.OwnUpload = true;
        Emit(*MessageEvent(*Binary, Facts));
        return;
    }
    std::string Path;
    double Seconds = 0;
    if (auto It = FDownloads.find(ID); It != FDownloads.end()) {
        Path = It->second.Path;
        Seconds = It->second.Seconds;
        FDownloads.erase(It);
    } else if (auto Cancelled = FCancelledDownloads.find(ID); Cancelled != FCancelledDownloads.end()) {
        // Completed before our cancel reached the connection thread.
        Path = Cancelled->second;
        FCancelledDownloads.erase(Cancelled);
    }
    // Both the data and the full announced size are required: 600 bytes of an announced 1000 is
    // incomplete, gets no saved path in its event, and loses its file below.
    const bool Complete = Binary->Data && Binary->Data->Size() == Binary->TotalSize;
    if (auto* File = dynamic_cast<TMessageBinaryFile*>(Binary.get()); File != nullptr && Complete) {
        Facts.SavedTo = File->LocalFileName;
    }
    // An incomplete download goes through Emit even at a terminal, since a summary with a digest
    // would present it as finished.
    if (FTerminal && Complete && Binary->Data) {
        // A completed download leaves one summary line at a terminal.
        FTerminal->Print(SummaryLine(false, PrintableText(Binary->FileName), Binary->TotalSize, Seconds,
                                     Sha256Hex(*Binary->Data), PrintableText(Facts.SavedTo.value_or(""))));
    } else {
        Emit(*MessageEvent(*Binary, Facts));
    }
    Binary.reset(); // closes the file
    // Completeness decides, not the map the path came from: a cancelled download that still
    // arrived whole keeps its file.
    if (!Complete && !Path.empty()) {
        RemovePartial(Path);
    }
}

void TCliSession::EndProgressLine(int32_t ID) {
    if (FTerminal) {
        FTerminal->Finish(ID);
    }
}

void TCliSession::ShowState(const std::string& State, TTone Tone) {
    if (FTerminal) {
        FTerminal->SetStatus(
            FOptions.UserName + "@" + FOptions.Host + ":" + std::to_string(FOptions.Port) + " " + State, Tone);
    }
}

void TCliSession::ShowProgress(const TMessageProgress& Progress, TTransfer& Transfer, bool Upload) {
    // Set before the terminal check, as the entry's last known duration; Received and UploadDone
    // read it for their summaries.
    Transfer.Seconds = static_cast<double>(SpanToMilliseconds(Progress.ElapsedTime)) / 1000.0;
    if (!FTerminal) {
        Emit(*MessageEvent(Progress));
        return;
    }
    TTransferView View;
    View.Upload = Upload;
    View.Name = PrintableText(Transfer.Name);
    View.Total = Transfer.Size;
    View.Percent = Progress.Progress;
    // Multiplying first keeps the integer result: size 1000 at 37 percent gives 370, whereas 37 /
    // 100 alone would be 0. The clamp keeps Done between 0 and the total.
    View.Done = Transfer.Size * std::clamp(Progress.Progress, 0, 100) / 100;
    View.Rate = Progress.TransferRate;
    View.Remaining = static_cast<double>(SpanToMilliseconds(Progress.RemainingTime)) / 1000.0;
    View.ResumedAt = Transfer.ResumedAt;
    View.Paused = Transfer.Paused;
    // A limit set for this transfer wins; at 0 the general one is shown, which may itself be 0 for
    // none.
    View.Limit = Transfer.Limit > 0 ? Transfer.Limit : FOptions.LimitRate;
    // Kept for the pause branch of OnMessage; the local copy is moved away on the next line.
    Transfer.View = View;
    FTerminal->ShowTransfer(Progress.ID, std::move(View));
}

// Prints the closing summary of an upload. The digest comes from reading the source file again,
// hence the identity check first. Without a terminal, the progress events have already told the
// end.
void TCliSession::UploadDone(int32_t ID, const TTransfer& Upload) {
    if (!FTerminal) {
        return;
    }
    EndProgressLine(ID);
    std::string Digest;
    if (Unchanged(Upload.Source, Upload.Identity)) {
        try {
            // The file can still vanish or become unreadable after the check; the exception then
            // leads to the same line without a digest.
            TFileStream File(Upload.Source, TFileOpenMode::OpenReadOnly);
            Digest = Sha256Hex(File);
        } catch (const std::exception&) {
            Digest.clear();
        }
    }
    std::string Line = SummaryLine(true, PrintableText(Upload.Name), Upload.Size, Upload.Seconds, Digest);
    if (Digest.empty()) {
        Line += " (the file changed since it was queued: no digest)";
    }
    FTerminal->Print(Line);
}

void TCliSession::RemovePartial(const std::string& Path) {
    // Reports only when RemoveFile returns true, so a file that was not removed leaves no message.
    if (RemoveFile(Path)) {
        Error("removed the incomplete file \"" + Path + "\"");
    }
}

// Finish calls this on every way out of Run. Received and TransferFailed erase the entries they
// settle, so the paths left here belong to downloads that never completed.
void TCliSession::RemovePartialFiles() {
    for (auto& [ID, Download] : FDownloads) {
        if (!Download.Path.empty()) {
            RemovePartial(Download.Path);
        }
    }
    // A cancelled download may end without any further message, so its file may still be waiting
    // for removal here.
    for (auto& [ID, Path] : FCancelledDownloads) {
        if (!Path.empty()) {
            RemovePartial(Path);
        }
    }
    FDownloads.clear();
    FCancelledDownloads.clear();
}
} // namespace linkwell::cli
