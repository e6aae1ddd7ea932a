// Inbound dispatch: one line per call (waiting at most 1 ms, or not at all when there is work),
// the application's hook, keep-alive, chat, offers, commands, acceptances, cancels, and the
// download of data blocks.

#include <algorithm>
#include <mutex>
#include <new>

#include "TCPClientThreadHelpers.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/engine/TCPClientThread.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Errors.h"

namespace linkwell {

using engine_detail::ElapsedMs;
using engine_detail::RoundClamped;
using engine_detail::SpanDays;
using engine_detail::TransferRate;
using engine_detail::TSteadyClock;

namespace {

// The longest the line read waits for a line on an idle connection.
constexpr int LineWaitMs = 1;
// Progress reports of one transfer come at most this often, beside the first and the last.
constexpr int64_t ProgressReportIntervalMs = 250;
// Held blocks of a download that is not appended to in memory reach its data in one write once
// they hold this much: a file then takes one write per MiB instead of one per block.
constexpr int64_t HeldWriteBytes = 1048576;
// Held blocks are written at the latest this long after the first of them came, even while lines
// keep arriving, so that a download's data never lags far behind what arrived.
constexpr int64_t HeldMaxAgeMs = 50;
// A block buffer that grew beyond this is given back after a write instead of being kept.
constexpr int64_t BlockBufferKeepBytes = 2 * HeldWriteBytes;
// A download into memory reserves room ahead of what has arrived, doubling, up to its announced
// total; this is the first step. What a peer announces never commits memory by itself.
constexpr int64_t FirstReserveBytes = 65536;
// A total from 4 MiB up to this is reserved whole at the first block instead: storage that large
// is a mapping of its own, so room reserved ahead is address space only and becomes resident as
// the bytes arrive (just ahead of them), while growing by doubling would copy what arrived and
// fault in fresh pages again at every step. Larger totals still grow by doubling, so that one
// announcement cannot claim more address space than this.
constexpr int64_t WholeReserveMaxBytes = int64_t{1} << 30;

// Reading an item the line does not have is an index error, as for any list.
[[noreturn]] void RaiseMissingItem(std::size_t Index) {
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

void RequireItems(const std::vector<std::string>& Items, std::size_t Count) {
    if (Items.size() < Count)
        RaiseMissingItem(Items.size());
}

} // namespace

bool TTCPClientThread::ProcessIncoming() {
    if (StopRequested() || !IdTCPClient->Connected())
        return false;
    bool Result = false;
    try {
        // Do not wait for a line while there is other work: an action queued, an upload cleared
        // for sending, or a terminate request. Otherwise wait at most 1 ms (a queued action or a
        // terminate request ends the wait early through Wake()).
        const bool Busy = (ActionMessageQueue && ActionMessageQueue->Count() > 0) || AnyUploadCleared();
        std::string Line;
        try {
            Line = IdTCPClient->ReadLnWait(Busy ? 0 : LineWaitMs);
        } catch (const EConnectionClosedError&) {
            // The peer closed between two lines: not an error. The loop's connected test ends the
            // connection at its next check.
            return false;
        }
        // Blocks held for a download are written when the connection goes quiet (a line wait that
        // found nothing) or once they are old, so that its data does not lag behind a pause.
        if (FBlockBuffer->Size() > 0 &&
            ((Line.empty() && !Busy) || ElapsedMs(FHeldSince, TSteadyClock::now()) >= HeldMaxAgeMs)) {
            std::lock_guard Guard(*DownloadList);
            FlushHeldBlocks(true);
        }
        if (!Line.empty()) {
            Result = true;
            const std::string Stripped(protocol::Strip(Line));
            bool Handled = false;
            if (FOnCommandReceive) {
                TBlockingScope Blocking(*this);
                FOnCommandReceive(Parent, IdTCPClient.get(), Stripped, ByteEncoding, Handled);
            }
            if (!Handled) {
                if (protocol::IsPing(Stripped)) {
                    WriteLine(protocol::Pong);
                    return Result;
                }
                const std::vector<std::string> Items = protocol::SplitItems(Stripped);
                if (Items.size() < 2) {
                    IdTCPClient->Disconnect();
                    return Result;
                }
                if (DispatchLine(Stripped, Items))
                    return Result;
            }
        }
        if (!StopRequested())
            PumpUploads();
    } catch (const std::exception& E) {
        Log(std::string("Exception: ") + E.what(), true, TLinkwellLogLevel::Error);
    }
    return Result;
}

// Acts on a line by its code. False when the code is not one the client knows.
bool TTCPClientThread::DispatchLine(const std::string& Line, const std::vector<std::string>& Items) {
    const std::string& Code = Items[1];
    if (protocol::SameText(Code, protocol::CodeChat)) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = protocol::CutChatText(Line);
        Post(std::move(Chat));
    } else if (protocol::SameText(Code, protocol::CodeOffer)) {
        RequireItems(Items, 5);
        auto Request = std::make_unique<TMessageTransferRequest>();
        Request->DataType = protocol::ItemInt32(Items, 2, 0);
        Request->ID = protocol::ItemInt32(Items, 0, 0);
        Request->TotalSize = protocol::ItemInt32(Items, 3, 0);
        Request->StartPosition = protocol::ItemInt32(Items, 4, 0);
        auto Fields = protocol::CutFileNameAndArguments(Line);
        Request->FileName = std::move(Fields.FileName);
        Request->Arguments = std::move(Fields.Arguments);
        Request->OfferedOn = FConnectionNumber;
        Post(std::move(Request));
    } else if (protocol::SameText(Code, protocol::CodeBlock)) {
        ReceiveBlock(Line, Items);
    } else if (protocol::SameText(Code, protocol::CodeCommand)) {
        RequireItems(Items, 3);
        auto Command = std::make_unique<TMessageCommand>();
        Command->ID = protocol::ItemInt32(Items, 0, 0);
        Command->Command = Items[2];
        Command->Arguments = protocol::CutCommandArguments(Line, Items[2]);
        if (!FAwaitedCommands.empty())
            AnswerArrived(Command->ID);
        Post(std::move(Command));
    } else if (protocol::SameText(Code, protocol::CodeOK)) {
        RequireItems(Items, 3);
        if (!protocol::SameText(Items[2], protocol::CodeAccept))
            return false;
        const int32_t ID = protocol::ItemInt32(Items, 0, 0);
        if (!StartAcceptedUpload(ID, *SendList))
            StartAcceptedUpload(ID, *SendListSynchronous);
    } else if (protocol::SameText(Code, protocol::CodeCancel)) {
        const int32_t ID = protocol::ItemInt32(Items, 0, 0);
        if (!CancelOutgoingTransfer(ID, *SendList) && !CancelOutgoingTransfer(ID, *SendListSynchronous))
            CancelDownload(ID);
    } else {
        return false;
    }
    return true;
}

bool TTCPClientThread::StartAcceptedUpload(int32_t ID, TSendList& List) {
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

bool TTCPClientThread::CancelOutgoingTransfer(int32_t ID, TSendList& List) {
    std::lock_guard Guard(List);
    const int32_t Index = List.Find(ID);
    if (Index < 0)
        return false;
    std::string FileName;
    if (const auto* Upload = dynamic_cast<const TMessageBinary*>(List.Items(Index)))
        FileName = Upload->FileName;
    // The application receives the cancelled upload and owns it from now on.
    FCounters->UploadsCancelled.fetch_add(1, std::memory_order_relaxed);
    Post(List.Delete(Index));
    Log("Binary transfer canceled: " + std::to_string(ID) + " " + FileName, true, TLinkwellLogLevel::Info);
    return true;
}

void TTCPClientThread::CancelDownload(int32_t ID) {
    std::lock_guard Guard(*DownloadList);
    // What arrived whole reaches the data first (a failure to write it ends the download as
    // failed instead; the server, which cancelled, needs no cancel back).
    if (FBlockBuffer->Size() > 0 && FHeldID == ID)
        FlushHeldBlocks(false);
    const int32_t Index = DownloadList->Find(ID);
    if (Index < 0)
        return;
    // The application receives the unfinished download, with the bytes that came so far.
    FCounters->DownloadsCancelled.fetch_add(1, std::memory_order_relaxed);
    Post(DownloadList->Delete(Index));
    Log("Binary transfer canceled: " + std::to_string(ID), true, TLinkwellLogLevel::Info);
}

// A data block: header line (already read), size line, raw bytes.
void TTCPClientThread::ReceiveBlock(const std::string& Line, const std::vector<std::string>& Items) {
    const int32_t ID = protocol::ItemInt32(Items, 0, -1);

    // The raw bytes that follow cannot be skipped without a valid count: reading on would take
    // payload bytes for lines. A size line that is too long, not a whole number or negative is
    // reported and the connection dropped.
    int64_t Size = 0;
    std::string SizeError;
    try {
        std::string SizeText;
        {
            TBlockingScope Blocking(*this);
            SizeText = std::string(protocol::Strip(IdTCPClient->ReadLn()));
        }
        Size = protocol::ParseSizeLine(SizeText);
        if (Size < 0)
            SizeError = "'" + SizeText + "' is not a valid block size";
    } catch (const EConvertError& E) {
        SizeError = E.what();
    } catch (const ELineTooLongError& E) {
        SizeError = E.what();
    }
    if (!SizeError.empty()) {
        Log("Exception: " + SizeError, true, TLinkwellLogLevel::Error);
        IdTCPClient->Disconnect();
        return;
    }

    std::lock_guard Guard(*DownloadList);
    // Blocks held for another download are written before this one's: one download at a time is
    // held. (Written before the look-up: a failure ends that download and moves the indexes.)
    if (FBlockBuffer->Size() > 0 && FHeldID != ID)
        FlushHeldBlocks(true);
    int32_t Index = DownloadList->Find(ID);
    if (Index < 0) {
        // A new transfer needs at least the data type; and the blocks still on their way of a
        // download this side already ended must not open it again: their bytes are dropped.
        if (Items.size() < 3 || DownloadWasEnded(ID)) {
            TBlockingScope Blocking(*this);
            IdTCPClient->Discard(Size);
            return;
        }
        auto Created = std::make_unique<TMessageBinaryMemory>();
        Created->ID = ID;
        Created->Unannounced = true;
        Created->DataType = protocol::ItemInt32(Items, 2, -1);
        // A three-item header has no total size: it reads as the default 0.
        Created->TotalSize = protocol::ItemInt32(Items, 3, 0);
        auto Fields = protocol::CutFileNameAndArguments(Line);
        Created->FileName = std::move(Fields.FileName);
        Created->Arguments = std::move(Fields.Arguments);
        Index = DownloadList->Add(std::move(Created));
    }
    TMessageBinary& Download = *DownloadList->Items(Index);

    if (Download.DownloadStartTime == 0) {
        Download.DownloadStartTime = Now();
        Download.StartedAt = TSteadyClock::now();
        Download.DownloadProgressMax = Download.TotalSize - Download.StartPosition;
        Download.DownloadLastReport = Now();
        Download.LastReportAt = Download.StartedAt;
        PostProgress(0, ID, 0, 0, 0);
        Log("Download started: " + std::to_string(ID) + " " + Download.FileName, true, TLinkwellLogLevel::Info);
    }

    // A block reaches Data whole or not at all. Appended to memory it lands in place and is cut
    // off again when it does not arrive whole; otherwise (a file, or a position inside the data)
    // it is held in FBlockBuffer with the whole blocks before it, which reach Data in one write
    // (see WriteHeldBlocks). A failure to read the block is the connection's; a failure to store
    // blocks that did arrive whole (a full disk, a file that cannot be written) ends this download.
    std::string StoreError;
    try {
        TBlockingScope Blocking(*this);
        auto* Memory = dynamic_cast<TMemoryStream*>(Download.Data.get());
        if (Memory && Memory->Position() == Memory->Size() && FBlockBuffer->Size() == 0) {
            const int64_t Before = Memory->Size();
            // Room ahead of what has arrived: the whole announced total when it is large storage
            // of at most WholeReserveMaxBytes, otherwise doubling up to the total, so that a
            // download into memory is not copied again and again as it grows, while a total the
            // peer only announces commits nothing.
            const int64_t Capacity = static_cast<int64_t>(Memory->Bytes().capacity());
            if (Size > 0 && Before + std::min(Size, FirstReserveBytes) > Capacity && Download.TotalSize > Capacity) {
                const bool Whole = Download.TotalSize >= static_cast<int64_t>(detail::LargeStorageBytes) &&
                                   Download.TotalSize <= WholeReserveMaxBytes;
                try {
                    Memory->Reserve(Whole ? Download.TotalSize
                                          : std::min<int64_t>(Download.TotalSize,
                                                              std::max({2 * Capacity, Before + std::min(Size, FirstReserveBytes),
                                                                        FirstReserveBytes})));
                } catch (const std::bad_alloc&) {
                    // Grown as the bytes arrive instead.
                }
            }
            try {
                IdTCPClient->ReadStream(*Memory, Size);
            } catch (...) {
                Memory->SetSize(Before);
                throw;
            }
        } else {
            if (FBlockBuffer->Size() == 0) {
                FHeldID = ID;
                FHeldSince = TSteadyClock::now();
                try {
                    FHeldBaseSize = Download.Data->Size();
                } catch (const std::exception& E) {
                    StoreError = E.what();
                }
            }
            if (StoreError.empty()) {
                const int64_t Before = FBlockBuffer->Size();
                try {
                    IdTCPClient->ReadStream(*FBlockBuffer, Size);
                } catch (...) {
                    FBlockBuffer->SetSize(Before);
                    throw;
                }
                // Written once enough is held, and at once when the download is complete.
                if (FBlockBuffer->Size() >= HeldWriteBytes || ReceivedBytes(Download) == Download.TotalSize)
                    StoreError = WriteHeldBlocks(Download);
            } else {
                IdTCPClient->Discard(Size);
            }
        }
    } catch (const std::exception& E) {
        Log(std::string("Exception while receiving binary stream: ") + E.what(), true, TLinkwellLogLevel::Error);
    }

    if (!StoreError.empty()) {
        // The server is told, later blocks are dropped, and the application receives the download
        // with what it holds so far (for a file, the stream is still open), as after a cancel.
        if (FHeldID == ID)
            FBlockBuffer->SetSize(0);
        ForgetDownload(ID);
        FailTransfer(DownloadList->Delete(Index), false, "the block could not be stored: " + StoreError, true);
        return;
    }

    Download.LastTouchTime = Now();
    Download.TouchedAt = TSteadyClock::now();

    const auto ReportAt = TSteadyClock::now();
    if (ElapsedMs(Download.LastReportAt, ReportAt) > ProgressReportIntervalMs) {
        const int64_t Received = ReceivedBytes(Download);
        const TDateTime Elapsed = SpanDays(ReportAt - Download.StartedAt);
        // Without a size to measure against (nothing announced, nothing received) the report
        // says 0 % at rate 0 rather than dividing by zero.
        TDateTime Estimated = 0;
        uint32_t Rate = 0;
        if (Download.DownloadProgressMax > 0 && Received > 0) {
            Download.DownloadProgress =
                RoundClamped<int64_t>(static_cast<double>(Received) / Download.DownloadProgressMax * 100);
            Estimated = Elapsed * static_cast<double>(Download.DownloadProgressMax) / static_cast<double>(Received);
            Rate = TransferRate(Received - Download.StartPosition, Elapsed);
        } else {
            Download.DownloadProgress = 0;
        }
        PostProgress(RoundClamped<int32_t>(static_cast<double>(Download.DownloadProgress)), ID, Elapsed, Estimated,
                     Rate);
        Download.LastReportAt = ReportAt;
        Download.DownloadLastReport = Now();
    }

    // Held blocks that complete the download were written above, so this is Data's own size then.
    if (ReceivedBytes(Download) == Download.TotalSize) {
        std::unique_ptr<TMessageBinary> Complete = DownloadList->Delete(Index);
        Complete->DownloadProgress = 100;
        const TDateTime Elapsed = SpanDays(TSteadyClock::now() - Complete->StartedAt);
        const uint32_t Rate = TransferRate(Complete->Data->Size() - Complete->StartPosition, Elapsed);
        Complete->Data->Seek(0);
        PostProgress(100, ID, Elapsed, 0, Rate);
        Log("Download completed: " + std::to_string(Complete->ID) + " " + Complete->FileName, true,
            TLinkwellLogLevel::Info);
        // The application receives the download and owns it from now on.
        FCounters->DownloadsCompleted.fetch_add(1, std::memory_order_relaxed);
        Post(std::move(Complete));
    }
}

int64_t TTCPClientThread::ReceivedBytes(const TMessageBinary& Download) const {
    if (FBlockBuffer->Size() == 0 || FHeldID != Download.ID)
        return Download.Data->Size();
    // The held blocks go at Data's position; only this thread writes Data while it is listed.
    return std::max(FHeldBaseSize, Download.Data->Position() + FBlockBuffer->Size());
}

std::string TTCPClientThread::WriteHeldBlocks(TMessageBinary& Download) {
    std::string Error;
    // No blocking scope: this also runs after a stop was requested (a download handed back at the
    // end of the connection takes what arrived whole with it), and a file write is not the peer's.
    if (FBlockBuffer->Size() > 0) {
        try {
            Download.Data->Write(FBlockBuffer->Memory(), static_cast<std::size_t>(FBlockBuffer->Size()));
        } catch (const std::exception& E) {
            Error = E.what();
        }
    }
    // A buffer that grew past what holding needs (one unusually large block) is given back.
    if (FBlockBuffer->Size() > BlockBufferKeepBytes)
        FBlockBuffer = std::make_unique<TMemoryStream>();
    else
        FBlockBuffer->SetSize(0);
    return Error;
}

void TTCPClientThread::FlushHeldBlocks(bool TellPeer) {
    if (FBlockBuffer->Size() == 0)
        return;
    const int32_t ID = FHeldID;
    const int32_t Index = DownloadList->Find(ID);
    if (Index < 0) {
        FBlockBuffer->SetSize(0);
        return;
    }
    const std::string Error = WriteHeldBlocks(*DownloadList->Items(Index));
    if (Error.empty())
        return;
    ForgetDownload(ID);
    FailTransfer(DownloadList->Delete(Index), false, "the block could not be stored: " + Error, TellPeer);
}

void TTCPClientThread::DropHeldBlocks(int32_t ID) {
    if (FBlockBuffer->Size() > 0 && FHeldID == ID)
        FBlockBuffer->SetSize(0);
}

} // namespace linkwell
