// Outbound actions: one popped action object per call, owned by the call from then on (freed on
// every path by its std::unique_ptr, also when a write raises).

#include <mutex>

#include "Downloads.h"
#include "Resume.h"
#include "TCPClientThreadImpl.h"
#include "Uploads.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Stream.h"

namespace linkwell {

// Every line the thread writes goes through here. Line breaks inside a line's fields would let
// text from the application (a chat text, a file name) forge further protocol lines, so they are
// sent as spaces.
void TTCPClientThread::TImpl::WriteLine(std::string_view Text) {
    TBlockingScope Blocking(*this);
    // Most lines hold no line break: those go out as they are, without OneLine's copy.
    if (Text.find_first_of("\r\n") == std::string_view::npos)
        IdTCPClient->WriteLn(Text);
    else
        IdTCPClient->WriteLn(protocol::OneLine(Text));
}

void TTCPClientThread::TImpl::SendChat(std::unique_ptr<TMessageChat> MessageChat) {
    if (!MessageChat->Text.empty())
        WriteLine(protocol::FormatChat(MessageChat->Text));
}

void TTCPClientThread::TImpl::SendCommand(std::unique_ptr<TMessageCommand> MessageCommand) {
    if (MessageCommand->Command.empty())
        return;
    if (MessageCommand->ID == 0)
        MessageCommand->ID = GenerateUniqueCommandID();
    WriteLine(protocol::FormatCommand(MessageCommand->ID, MessageCommand->Command, MessageCommand->Arguments));
    AwaitAnswer(*MessageCommand);
    // Sent: the command list keeps the latest MaxAwaitedCommands commands, so that a long
    // connection's list (and the search of it for a new ID) does not grow with every command.
    std::lock_guard Guard(*CommandList);
    CommandList->Add(std::move(MessageCommand));
    if (static_cast<std::size_t>(CommandList->Count()) > MaxAwaitedCommands)
        CommandList->Delete(0);
}

void TTCPClientThread::TImpl::SendBinary(std::unique_ptr<TMessageBinary> MessageBinary) {
    // A binary without data, or with empty data, has nothing to send: it ends as failed at once
    // (nothing went to the server).
    if (!MessageBinary->Data || MessageBinary->Data->Size() <= 0) {
        FailTransfer(std::move(MessageBinary), true, "it has no data to send", false);
        return;
    }
    if (MessageBinary->TransferType != ttAsynchronous && MessageBinary->TransferType != ttSynchronous) {
        const std::string Reason =
            "its transfer type " + std::to_string(static_cast<int>(MessageBinary->TransferType)) + " is unknown";
        FailTransfer(std::move(MessageBinary), true, Reason, false);
        return;
    }
    if (MessageBinary->Arguments.empty())
        MessageBinary->Arguments = "0";
    if (MessageBinary->ID == 0) {
        LockTransferLists();
        try {
            MessageBinary->ID = GenerateUniqueTransferID();
        } catch (...) {
            UnLockTransferLists();
            throw;
        }
        UnLockTransferLists();
    }

    // With agreement the offer goes out and the upload waits for the peer's acceptance; without,
    // the upload is cleared for sending at once. With resume on, the resume exchange comes first
    // (TResume) and announces the upload once the server has said what it holds of it.
    int64_t Offered = -1;
    const auto Announce = [&] {
        if (FResume)
            return;
        if (MessageBinary->RequireAgreement == raTrue) {
            Offered = MessageBinary->Data->Size();
            WriteLine(protocol::FormatOffer(MessageBinary->ID, MessageBinary->DataType, Offered,
                                            MessageBinary->FileName, MessageBinary->Arguments));
            MessageBinary->RequestSent = true;
        } else if (MessageBinary->RequireAgreement == raFalse) {
            MessageBinary->RequestSent = true;
            MessageBinary->DoTransfer = true;
        }
    };
    const auto TakeUp = [&](TSendList& List) {
        if (!FResume || List.Count() == 0)
            return;
        if (auto* Entry = dynamic_cast<TMessageBinary*>(List.Items(List.Count() - 1)))
            if (!FResume->TakeUpNewUpload(*Entry))
                AnnounceUpload(*Entry);
    };

    // The list keeps an entry of its own. A memory upload's bytes are moved into it rather than
    // copied: the action object is freed right here, so nothing else can see them any more.
    // The entry's size is the one the offer announced, not whatever its own stream (a file opened
    // a second time) holds a moment later: the pump then sees data that shrank in between.
    const auto Queue = [&](TSendList& List) {
        if (auto* Memory = dynamic_cast<TMessageBinaryMemory*>(MessageBinary.get()))
            List.AddTakingData(*Memory);
        else
            List.Add(*MessageBinary);
        if (Offered >= 0 && List.Count() > 0)
            if (auto* Entry = dynamic_cast<TMessageBinary*>(List.Items(List.Count() - 1)))
                Entry->TotalSize = Offered;
    };
    if (MessageBinary->TransferType == ttAsynchronous) {
        Announce();
        std::lock_guard Guard(*SendList);
        Queue(*SendList);
        TakeUp(*SendList);
    } else if (MessageBinary->TransferType == ttSynchronous) {
        std::lock_guard Guard(*SendListSynchronous);
        Announce();
        Queue(*SendListSynchronous);
        TakeUp(*SendListSynchronous);
    }
    // The action object itself is freed here; only the list's entry lives on.
}

void TTCPClientThread::TImpl::AnnounceUpload(TMessageBinary& Entry) {
    if (!Entry.Data)
        return;
    if (Entry.RequireAgreement == raTrue) {
        Entry.TotalSize = Entry.Data->Size();
        WriteLine(protocol::FormatOffer(Entry.ID, Entry.DataType, Entry.TotalSize, Entry.FileName, Entry.Arguments));
        Entry.RequestSent = true;
    } else if (Entry.RequireAgreement == raFalse) {
        Entry.RequestSent = true;
        Entry.DoTransfer = true;
    }
}

void TTCPClientThread::TImpl::AcceptTransferRequest(std::unique_ptr<TMessageTransferRequest> MessageTransferRequest) {
    // Declined: nothing is sent, the offer stays unanswered.
    if (!MessageTransferRequest->Accept)
        return;
    // An answer to an offer of an earlier connection: its ID names another transfer here, if any.
    if (MessageTransferRequest->OfferedOn != 0 && MessageTransferRequest->OfferedOn != FConnectionNumber) {
        Log("Answer to an offer of an earlier connection dropped: " + std::to_string(MessageTransferRequest->ID) + " " +
                MessageTransferRequest->FileName,
            true, TLinkwellLogLevel::Warning);
        return;
    }

    std::unique_ptr<TMessageBinary> Download;
    if (MessageTransferRequest->SaveToFile)
        Download = std::make_unique<TMessageBinaryFile>(MessageTransferRequest->SaveToFileName,
                                                        MessageTransferRequest->Resume);
    else
        Download = std::make_unique<TMessageBinaryMemory>();
    Download->DataType = MessageTransferRequest->DataType;
    Download->ID = MessageTransferRequest->ID;
    Download->Arguments = MessageTransferRequest->Arguments;
    Download->TotalSize = MessageTransferRequest->TotalSize; // widened, sign kept
    Download->StartPosition = MessageTransferRequest->StartPosition;
    Download->FileName = MessageTransferRequest->FileName;
    Download->User = MessageTransferRequest->User;
    const int32_t ID = Download->ID;
    // An existing file opened without Resume is read-only: none of the peer's bytes could be
    // written to it, and a file that happens to have the offered size would pass for complete
    // with its old content. The offer is declined with a cancel line and the download fails.
    if (const auto* File = dynamic_cast<const TFileStream*>(Download->Data.get()); File && File->ReadOnly()) {
        std::string Reason =
            "the file \"" + File->FileName() +
            "\" exists and Resume is false, so it is open for reading only and cannot take the download";
        FDownloads->ForgetDownload(ID);
        FailTransfer(std::move(Download), false, Reason, true);
        return;
    }
    {
        std::lock_guard Guard(*DownloadList);
        DownloadList->Add(std::move(Download));
    }
    if (FResume)
        FResume->Accepted(ID);
    // The download is listed before the acceptance goes out, so the first block finds it.
    WriteLine(protocol::FormatAcceptance(ID));
}

void TTCPClientThread::TImpl::CancelTransfer(std::unique_ptr<TMessageTransferCancel> MessageTransferCancel) {
    int32_t ID = MessageTransferCancel->ID;
    // The cancel line goes out first and always, also for an ID that no list holds.
    WriteLine(protocol::FormatCancel(ID));
    if (FResume) {
        // A transfer kept across a break ends whatever its state: kept for the resume exchange,
        // asked for again, or resumed under a new ID (cancelled by either).
        bool Upload = false;
        int32_t Listed = ID;
        if (FResume->Cancel(ID, Listed, Upload)) {
            (Upload ? FCounters->UploadsCancelled : FCounters->DownloadsCancelled)
                .fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (Listed != ID) {
            ID = Listed;
            WriteLine(protocol::FormatCancel(ID));
        }
        FResume->Forget(ID);
    }
    // One list at a time, never two locks together.
    {
        std::lock_guard Guard(*DownloadList);
        const int32_t Index = DownloadList->Find(ID);
        if (Index >= 0) {
            FDownloads->DropHeldBlocks(ID);
            DownloadList->Delete(Index);
            FCounters->DownloadsCancelled.fetch_add(1, std::memory_order_relaxed);
        }
    }
    bool WasUpload = false;
    for (TSendList* List : {SendList.get(), SendListSynchronous.get()}) {
        std::lock_guard Guard(*List);
        const int32_t Index = List->Find(ID);
        if (Index >= 0) {
            List->Delete(Index);
            WasUpload = true;
            FCounters->UploadsCancelled.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Blocks of this transfer may already be on their way (a download, or an offer whose first
    // block comes unannounced): they are dropped instead of opening a new download under its ID.
    if (!WasUpload)
        FDownloads->ForgetDownload(ID);
}

} // namespace linkwell
