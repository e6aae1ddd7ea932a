// The upload pump: one block per cleared asynchronous upload per pass, and one block of the first
// synchronous upload; several blocks in one write while one upload from memory is all that is due.

#include <mutex>

#include "Downloads.h"
#include "Pacing.h"
#include "Resume.h"
#include "TCPClientThreadHelpers.h"
#include "Uploads.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"

namespace linkwell {

using engine_detail::ElapsedMs;
using engine_detail::RoundClamped;
using engine_detail::SpanDays;
using engine_detail::TransferRate;
using engine_detail::TSteadyClock;

namespace {
constexpr int64_t ProgressReportIntervalMs = 250;
// The block buffer is kept between blocks unless it grew beyond this.
constexpr std::size_t UploadBufferKeepBytes = 4 * 1048576;
// While an upload from memory is the only work due, the blocks that follow its next one go out in
// the same write, up to this many bytes of data and this many blocks: the same bytes on the wire
// in fewer system calls and larger segments. Uploads side by side still take turns block by block.
constexpr int64_t BatchBytes = 262144;
constexpr std::size_t BatchBlocks = 16;

// The index of Item in List (by identity), or -1.
int32_t IndexOf(const TSendList& List, const TTCPServerMessageID* Item) {
    for (int32_t I = 0; I < List.Count(); ++I)
        if (List.Items(I) == Item)
            return I;
    return -1;
}
} // namespace

TTCPClientThread::TImpl::TUploads::TUploads(TImpl& Connection) : FConnection(Connection) {}

// True when some upload would send a block in the next pump pass, so that the line read need not
// wait.
bool TTCPClientThread::TImpl::TUploads::AnyUploadCleared() {
    return ClearedUploads(1) > 0;
}

int32_t TTCPClientThread::TImpl::TUploads::ClearedUploads(int32_t Limit) {
    int32_t Count = 0;
    const auto Now = TSteadyClock::now();
    {
        std::lock_guard Guard(*FConnection.SendList);
        for (int32_t I = 0; I < FConnection.SendList->Count() && Count < Limit; ++I) {
            const auto* Upload = dynamic_cast<const TMessageBinary*>(FConnection.SendList->Items(I));
            if (Upload && Upload->DoTransfer && !Held(*Upload, Now))
                ++Count;
        }
    }
    if (Count >= Limit)
        return Count;
    std::lock_guard Guard(*FConnection.SendListSynchronous);
    if (FConnection.SendListSynchronous->Count() == 0)
        return Count;
    const auto* First = dynamic_cast<const TMessageBinary*>(FConnection.SendListSynchronous->Items(0));
    return First && First->DoTransfer && !Held(*First, Now) ? Count + 1 : Count;
}

int64_t TTCPClientThread::TImpl::TUploads::PacketSize() const {
    // Read at every write, so a change applies to the next one. A setting below 1 would never
    // move the upload forward; the default is used instead.
    const int64_t Size = FConnection.FParameters->DataTransferPacketSize();
    return Size < 1 ? TTCPClientParams::DefaultDataTransferPacketSize : Size;
}

// A paused upload, or one whose limit lets no block out yet, is not work to do: the line wait
// goes on as on an idle connection instead of spinning.
bool TTCPClientThread::TImpl::TUploads::Held(const TMessageBinary& Upload, TSteadyClock::time_point Now) {
    if (!Upload.Data)
        return false;
    const int64_t Remaining = Upload.Data->Size() - Upload.Data->Position();
    return FConnection.FPacing->UploadAllowance(Upload, PeerKnowsUpload(Upload), PacketSize(), Remaining, Now) ==
           TPacing::Hold;
}

void TTCPClientThread::TImpl::TUploads::PumpUploads() {
    // Several blocks of one upload go out in one write only while the thread has nothing else to
    // do between them: no other upload due, no action queued, no whole line read and waiting.
    // Whatever comes meanwhile is handled after that write, as if it had come a moment later.
    const bool Alone = ClearedUploads(2) == 1 &&
                       !(FConnection.ActionMessageQueue && FConnection.ActionMessageQueue->Count() > 0) &&
                       !FConnection.IdTCPClient->HasBufferedLine();
    {
        std::lock_guard Guard(*FConnection.SendList);
        // The count is read again before each entry: a finished upload leaves the list and the
        // entry that moves into its index waits for the next pass. Uploads that share a limit
        // start after the one that sent last (the first in the list would otherwise take every
        // block the bucket allows until it is done); otherwise the pass starts at the first.
        const int32_t After = FConnection.FPacing->SharedTurnAfter();
        const int32_t Start = After != 0 ? FConnection.SendList->Find(After) + 1 : 0;
        for (int32_t I = Start; I < FConnection.SendList->Count(); ++I)
            if (auto* Upload = dynamic_cast<TMessageBinary*>(FConnection.SendList->Items(I)))
                SendNextBlock(Upload, *FConnection.SendList, Alone);
        for (int32_t I = 0; I < std::min(Start, FConnection.SendList->Count()); ++I)
            if (auto* Upload = dynamic_cast<TMessageBinary*>(FConnection.SendList->Items(I)))
                SendNextBlock(Upload, *FConnection.SendList, Alone);
    }
    std::lock_guard Guard(*FConnection.SendListSynchronous);
    if (FConnection.SendListSynchronous->Count() > 0)
        if (auto* Upload = dynamic_cast<TMessageBinary*>(FConnection.SendListSynchronous->Items(0)))
            if (SendNextBlock(Upload, *FConnection.SendListSynchronous, Alone))
                TouchWaitingSynchronous();
}

// A synchronous upload may only start when those before it are done, so while the first one
// sends, the ones behind it are waiting their turn, not inactive: their touch is renewed with
// every block of the first, and the purge leaves them alone until they are first themselves.
void TTCPClientThread::TImpl::TUploads::TouchWaitingSynchronous() {
    std::lock_guard Guard(*FConnection.SendListSynchronous);
    const auto Current = TSteadyClock::now();
    for (int32_t I = 0; I < FConnection.SendListSynchronous->Count(); ++I)
        if (auto* Waiting = dynamic_cast<TMessageBinary*>(FConnection.SendListSynchronous->Items(I)))
            Waiting->TouchedAt = Current;
}

// Sends the next block of MessageBinary, which UploadList holds (the caller holds its lock).
// When the upload is finished (or refused) it is removed from UploadList and freed before this
// returns.
bool TTCPClientThread::TImpl::TUploads::SendNextBlock(TMessageBinary* MessageBinary, TSendList& UploadList,
                                                      bool MayBatch) {
    if (!MessageBinary->DoTransfer)
        return false;

    // Data that shrank since its size was announced (by the first header, or by the offer the
    // server accepted) can no longer deliver what was announced.
    if (PeerKnowsUpload(*MessageBinary) && MessageBinary->Data &&
        MessageBinary->Data->Size() < MessageBinary->TotalSize)
        return FailUpload(MessageBinary, UploadList,
                          "the data shrank from " + std::to_string(MessageBinary->TotalSize) + " to " +
                              std::to_string(MessageBinary->Data->Size()) + " bytes");

    // An upload positioned beyond the end of its data (a start position larger than the data)
    // has nothing sound to send: it fails instead of announcing a negative block.
    if (!MessageBinary->Data || MessageBinary->Data->Position() > MessageBinary->Data->Size()) {
        const int64_t Position = MessageBinary->Data ? MessageBinary->Data->Position() : 0;
        const int64_t DataSize = MessageBinary->Data ? MessageBinary->Data->Size() : 0;
        FailUpload(MessageBinary, UploadList,
                   "the start position " + std::to_string(Position) + " lies beyond the data size " +
                       std::to_string(DataSize));
        return false;
    }

    // A paused or limited upload sends only what its limits allow now; held, it keeps its place
    // and is touched (so the purge leaves it alone), and the server hears from it now and then.
    const auto PacedAt = TSteadyClock::now();
    const int64_t Allowance =
        FConnection.FPacing->UploadAllowance(*MessageBinary, PeerKnowsUpload(*MessageBinary), PacketSize(),
                                             MessageBinary->Data->Size() - MessageBinary->Data->Position(), PacedAt);
    if (Allowance == TPacing::Hold) {
        MessageBinary->TouchedAt = PacedAt;
        return true;
    }
    if (Allowance != TTokenBucket::Unlimited)
        MayBatch = false;

    const bool FirstBlock = MessageBinary->DownloadStartTime == 0;
    if (FirstBlock) {
        // The first header announces the data's size now; that is what the peer waits for.
        MessageBinary->TotalSize = MessageBinary->Data->Size();
        MessageBinary->DownloadStartTime = Now();
        MessageBinary->StartedAt = TSteadyClock::now();
        MessageBinary->DownloadProgressMax = MessageBinary->TotalSize - MessageBinary->StartPosition;
        MessageBinary->DownloadLastReport = Now();
        MessageBinary->LastReportAt = MessageBinary->StartedAt;
        FConnection.PostProgress(0, MessageBinary->ID, 0, 0, 0);
        FConnection.Log("Upload started: " + std::to_string(MessageBinary->ID) + " " + MessageBinary->FileName, true,
                        TLinkwellLogLevel::Info);
    }

    TStream& Data = *MessageBinary->Data;
    // Read at every write (a block, or blocks sent together), so a change applies to the next one.
    const int64_t PacketSize = std::min(this->PacketSize(), Allowance);
    const int64_t Remaining = Data.Size() - Data.Position();
    const int64_t BlockSize = Remaining > PacketSize ? PacketSize : Remaining;

    // The whole block goes out as one write: header line, size line and the bytes. The bytes are
    // taken from the data before anything is written: a header and size line without the bytes
    // they announce would make the peer read the following lines as payload. Bytes already in
    // memory are written from where they are; others are read into a buffer reused from block to
    // block.
    std::string Head = FirstBlock
                           ? protocol::FormatFirstBlockHeader(MessageBinary->ID, MessageBinary->DataType, Data.Size(),
                                                              MessageBinary->FileName, MessageBinary->Arguments)
                           : protocol::FormatShortBlockHeader(MessageBinary->ID);
    Head = protocol::OneLine(Head) + "\r\n" + protocol::FormatSizeLine(BlockSize) + "\r\n";
    const void* Bytes = nullptr;
    int64_t Taken = BlockSize; // the bytes of data this write carries
    FBatchPieces.clear();
    if (auto* Memory = dynamic_cast<TMemoryStream*>(&Data)) {
        const uint8_t* From = Memory->Memory() + Memory->Position();
        Bytes = From;
        if (MayBatch && Remaining > BlockSize && BlockSize < BatchBytes) {
            // The heads are gathered first and pointed at once the string no longer grows.
            FBatchHeads = Head;
            FBatchPieces.push_back({nullptr, Head.size(), From, static_cast<std::size_t>(BlockSize)});
            while (FBatchPieces.size() < BatchBlocks && Taken < BatchBytes && Remaining > Taken) {
                const int64_t Next = std::min(PacketSize, Remaining - Taken);
                const std::size_t HeadStart = FBatchHeads.size();
                FBatchHeads += protocol::OneLine(protocol::FormatShortBlockHeader(MessageBinary->ID));
                FBatchHeads += "\r\n" + protocol::FormatSizeLine(Next) + "\r\n";
                FBatchPieces.push_back(
                    {nullptr, FBatchHeads.size() - HeadStart, From + Taken, static_cast<std::size_t>(Next)});
                Taken += Next;
            }
            std::size_t Offset = 0;
            for (TWritePiece& Piece : FBatchPieces) {
                Piece.Head = FBatchHeads.data() + Offset;
                Offset += Piece.HeadCount;
            }
        }
        Memory->Seek(Memory->Position() + Taken);
    } else {
        try {
            FUploadBuffer.resize(static_cast<std::size_t>(BlockSize));
            if (BlockSize > 0)
                Data.ReadBuffer(FUploadBuffer.data(), FUploadBuffer.size());
        } catch (const std::exception& E) {
            return FailUpload(MessageBinary, UploadList, E.what());
        }
        Bytes = FUploadBuffer.data();
    }
    // A write that fails (the peer reset, the owner's abort during a blocked write) may have
    // sent part of the block: the byte stream can no longer be followed, so the upload fails
    // without a cancel line and the connection is closed for good.
    std::string WriteError;
    {
        TBlockingScope Blocking(FConnection);
        try {
            // Every block but the last is followed at once by the next one: a TLS channel may
            // send its end in front of that one, in a full record. The last block goes out whole
            // before the upload is reported as sent.
            if (FBatchPieces.size() > 1)
                FConnection.IdTCPClient->WritePieces(FBatchPieces, Remaining > Taken);
            else
                FConnection.IdTCPClient->WriteBytes(Head, Bytes, static_cast<std::size_t>(BlockSize),
                                                    Remaining > BlockSize);
        } catch (const std::exception& E) {
            WriteError = E.what();
        }
    }
    if (FUploadBuffer.capacity() > UploadBufferKeepBytes)
        std::vector<char>().swap(FUploadBuffer); // an unusually large packet size: give it back
    if (!WriteError.empty()) {
        FConnection.Log("Exception: " + WriteError, true, TLinkwellLogLevel::Error);
        if (FConnection.FEndReason.empty() && !FConnection.StopRequested())
            FConnection.FEndReason = WriteError;
        FConnection.AbortTransport();
        // With resume on, the end of the connection keeps the upload for the next one instead.
        if (FConnection.FResume && FConnection.FResume->KeepsTransfers())
            return false;
        const int32_t Index = IndexOf(UploadList, MessageBinary);
        if (Index >= 0) {
            std::unique_ptr<TTCPServerMessageID> Entry = UploadList.Delete(Index);
            FConnection.FailTransfer(std::unique_ptr<TMessageBinary>(static_cast<TMessageBinary*>(Entry.release())),
                                     true, "the block could not be written: " + WriteError, false);
        }
        return false;
    }
    MessageBinary->LastTouchTime = Now();
    MessageBinary->TouchedAt = TSteadyClock::now();
    FConnection.FPacing->UploadSent(MessageBinary->ID, Taken, MessageBinary->TouchedAt);

    const auto ReportAt = TSteadyClock::now();
    if (ElapsedMs(MessageBinary->LastReportAt, ReportAt) > ProgressReportIntervalMs) {
        const int64_t Position = Data.Position();
        const int64_t Sent = Position - MessageBinary->StartPosition;
        const TDateTime Elapsed = SpanDays(ReportAt - MessageBinary->StartedAt);
        // Without bytes to measure against, the report says 0 % at rate 0 instead of dividing by 0.
        TDateTime Estimated = 0;
        uint32_t Rate = 0;
        if (MessageBinary->DownloadProgressMax > 0 && Sent > 0) {
            MessageBinary->DownloadProgress =
                RoundClamped<int64_t>(static_cast<double>(Position) / MessageBinary->DownloadProgressMax * 100);
            Estimated = Elapsed * static_cast<double>(MessageBinary->DownloadProgressMax) / static_cast<double>(Sent);
            Rate = TransferRate(Data.Size() - MessageBinary->StartPosition, Elapsed);
        } else {
            MessageBinary->DownloadProgress = 0;
        }
        FConnection.PostProgress(RoundClamped<int32_t>(static_cast<double>(MessageBinary->DownloadProgress)),
                                 MessageBinary->ID, Elapsed, Estimated, Rate);
        MessageBinary->DownloadLastReport = Now();
        MessageBinary->LastReportAt = ReportAt;
    }

    // With resume on, the last byte handed to the network is not yet the last byte the server
    // holds: the upload waits for the server's confirmation (or, after a break, resumes).
    if (Data.Position() == Data.Size() &&
        !(FConnection.FResume && FConnection.FResume->AwaitConfirmation(*MessageBinary)))
        CompleteUpload(MessageBinary, UploadList);
    return true;
}

void TTCPClientThread::TImpl::TUploads::CompleteUpload(TMessageBinary* MessageBinary, TSendList& UploadList) {
    MessageBinary->DownloadProgress = 100;
    const TDateTime Elapsed = SpanDays(TSteadyClock::now() - MessageBinary->StartedAt);
    const int64_t Size = MessageBinary->Data ? MessageBinary->Data->Size() : 0;
    const uint32_t Rate = TransferRate(Size - MessageBinary->StartPosition, Elapsed);
    FConnection.PostProgress(100, MessageBinary->ID, Elapsed, 0, Rate);
    FConnection.Log("Successfully sent binary: " + std::to_string(MessageBinary->ID) + " " + MessageBinary->FileName,
                    true, TLinkwellLogLevel::Info);
    // Removed by identity: another upload may carry the same (application-given) ID.
    const int32_t Index = IndexOf(UploadList, MessageBinary);
    FConnection.FCounters->UploadsCompleted.fetch_add(1, std::memory_order_relaxed);
    if (Index >= 0)
        UploadList.Delete(Index); // freed here
}

void TTCPClientThread::TImpl::TUploads::ConfirmUpload(int32_t ID) {
    for (TSendList* List : {FConnection.SendList.get(), FConnection.SendListSynchronous.get()}) {
        std::lock_guard Guard(*List);
        const int32_t Index = List->Find(ID);
        if (Index < 0)
            continue;
        if (auto* Upload = dynamic_cast<TMessageBinary*>(List->Items(Index))) {
            CompleteUpload(Upload, *List);
            return;
        }
    }
}

// An upload that cannot deliver its next block (data that shrank or can no longer be read, a
// start position beyond the data): it is removed from its list and ends as failed; the peer is
// told with a cancel line when it knows of the upload, so that it drops what it has of it
// instead of waiting for the rest.
bool TTCPClientThread::TImpl::TUploads::FailUpload(TMessageBinary* MessageBinary, TSendList& UploadList,
                                                   const std::string& Reason) {
    const int32_t Index = IndexOf(UploadList, MessageBinary);
    if (Index < 0)
        return false;
    std::unique_ptr<TTCPServerMessageID> Entry = UploadList.Delete(Index);
    std::unique_ptr<TMessageBinary> Upload(static_cast<TMessageBinary*>(Entry.release()));
    const bool TellPeer = PeerKnowsUpload(*Upload);
    FConnection.FailTransfer(std::move(Upload), true, Reason, TellPeer);
    return true;
}

bool TTCPClientThread::TImpl::TUploads::StartAcceptedUpload(int32_t ID, TSendList& List) {
    std::lock_guard Guard(List);
    const int32_t Index = List.Find(ID);
    if (Index < 0)
        return false;
    if (auto* Upload = dynamic_cast<TMessageBinary*>(List.Items(Index))) {
        if (Upload->Data)
            Upload->Data->Seek(Upload->StartPosition);
        Upload->DoTransfer = true;
    }
    return true;
}

bool TTCPClientThread::TImpl::TUploads::CancelOutgoingTransfer(int32_t ID, TSendList& List) {
    std::lock_guard Guard(List);
    const int32_t Index = List.Find(ID);
    if (Index < 0)
        return false;
    std::string FileName;
    if (const auto* Upload = dynamic_cast<const TMessageBinary*>(List.Items(Index)))
        FileName = Upload->FileName;
    if (FConnection.FResume)
        FConnection.FResume->Forget(ID);
    // The application receives the cancelled upload and owns it from now on.
    FConnection.FCounters->UploadsCancelled.fetch_add(1, std::memory_order_relaxed);
    FConnection.Post(List.Delete(Index));
    FConnection.Log("Binary transfer canceled: " + std::to_string(ID) + " " + FileName, true, TLinkwellLogLevel::Info);
    return true;
}

} // namespace linkwell
