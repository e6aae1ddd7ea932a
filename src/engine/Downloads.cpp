// The downloads' blocks: the size line and bytes of each block, stored whole in the download's
// data or dropped, and the batches held for downloads into a file.

#include "Downloads.h"
#include "Resume.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "TCPClientThreadHelpers.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Errors.h"
#include "platform/LargeStorage.h"

namespace linkwell {

using engine_detail::ElapsedMs;
using engine_detail::RoundClamped;
using engine_detail::SpanDays;
using engine_detail::TransferRate;
using engine_detail::TSteadyClock;

namespace {

// Progress reports of one transfer come at most this often, beside the first and the last.
constexpr int64_t ProgressReportIntervalMs = 250;
// Held blocks of a download that is not appended to in memory reach its data in one write once
// they hold this much: a file then takes one write per MiB instead of one per block.
constexpr int64_t HeldWriteBytes = 1048576;
// How many ended downloads are remembered to drop their late blocks. The server numbers its
// transfers afresh, so an ID comes back, if ever, long after its last block.
constexpr std::size_t EndedDownloadsKept = 256;
// A download into memory reserves room ahead of what has arrived, doubling, up to its announced
// total; a block is read into room of at most this much at a time. What a peer announces never
// commits memory by itself.
constexpr int64_t ReadPieceBytes = 65536;
// A total from 4 MiB up to this is reserved whole at the first block instead: storage that large
// is a mapping of its own, so room reserved ahead is address space only and becomes resident as
// the bytes arrive (just ahead of them), while growing by doubling would copy what arrived and
// fault in fresh pages again at every step. Larger totals still grow by doubling, so that one
// announcement cannot claim more address space than this.
constexpr int64_t WholeReserveMaxBytes = int64_t{1} << 30;
// What announced totals may reserve ahead of the bytes that arrived, all listed downloads into
// memory together: a download whose whole total would pass it grows by doubling instead, so that
// a peer's announcements alone never claim more address space than this.
constexpr int64_t ReservedAheadMaxBytes = int64_t{1} << 30;

// Room reserved ahead of the bytes in a download's memory.
int64_t ReservedAhead(const TMessageBinary& Download) {
    const auto* Memory = dynamic_cast<const TMemoryStream*>(Download.Data.get());
    return Memory ? static_cast<int64_t>(Memory->Bytes().capacity()) - Memory->Size() : 0;
}

// Cuts Data back to the size and position it had before a block that did not arrive whole.
void CutBack(TStream& Data, int64_t Size, int64_t Position) {
    if (auto* File = dynamic_cast<TFileStream*>(&Data)) {
        if (File->Size() > Size)
            File->SetSize(Size);
    } else if (auto* Memory = dynamic_cast<TMemoryStream*>(&Data)) {
        if (Memory->Size() > Size)
            Memory->SetSize(Size);
    }
    Data.Seek(Position);
}

} // namespace

TTCPClientThread::TImpl::TDownloads::TDownloads(TImpl& Connection)
    : FConnection(Connection), FBlockBuffer(std::make_unique<TMemoryStream>()) {}

void TTCPClientThread::TImpl::TDownloads::CancelDownload(int32_t ID) {
    std::lock_guard Guard(*FConnection.DownloadList);
    // What arrived whole reaches the data first (a failure to write it ends the download as
    // failed instead; the server, which cancelled, needs no cancel back).
    if (FBlockBuffer->Size() > 0 && FHeldID == ID)
        FlushHeldBlocks(false);
    const int32_t Index = FConnection.DownloadList->Find(ID);
    if (Index < 0)
        return;
    if (FConnection.FResume)
        FConnection.FResume->Forget(ID);
    // The application receives the unfinished download, with the bytes that came so far.
    FConnection.FCounters->DownloadsCancelled.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<TMessageBinary> Cancelled = FConnection.DownloadList->Delete(Index);
    engine_detail::GiveBackRoomAhead(Cancelled->Data.get());
    FConnection.Post(std::move(Cancelled));
    FConnection.Log("Binary transfer canceled: " + std::to_string(ID), true, TLinkwellLogLevel::Info);
}

// A data block: header line (already read), size line, raw bytes.
void TTCPClientThread::TImpl::TDownloads::ReceiveBlock(const std::string& Line, const std::vector<std::string>& Items) {
    const int32_t ID = protocol::ItemInt32(Items, 0, -1);

    // The raw bytes that follow cannot be skipped without a valid count: reading on would take
    // payload bytes for lines. A size line that is too long, not a whole number or negative is
    // reported and the connection dropped.
    int64_t Size = 0;
    std::string SizeError;
    try {
        std::string SizeText;
        {
            TBlockingScope Blocking(FConnection);
            SizeText = std::string(protocol::Strip(FConnection.IdTCPClient->ReadLn()));
        }
        Size = protocol::ParseSizeLine(SizeText);
        if (Size < 0)
            SizeError = "'" + SizeText + "' is not a valid block size";
    } catch (const EConvertError& E) {
        SizeError = E.what();
    } catch (const ELineTooLongError& E) {
        SizeError = E.what();
    } catch (const std::exception& E) {
        // The header was read: whatever comes next belongs to the block, never to the lines.
        throw engine_detail::EBlockReadError("Exception while receiving binary stream: " + std::string(E.what()));
    }
    if (!SizeError.empty()) {
        FConnection.Log("Exception: " + SizeError, true, TLinkwellLogLevel::Error);
        FConnection.IdTCPClient->Disconnect();
        return;
    }

    // Until the block's bytes are taken off the connection, a failure of any step (memory for a
    // new download's record, a progress report) must not leave them to the line reader: it ends
    // the connection instead.
    bool Consumed = false;
    const auto Receive = [&] {
        std::lock_guard Guard(*FConnection.DownloadList);
        // Blocks held for another download are written before this one's: one download at a time is
        // held. (Written before the look-up: a failure ends that download and moves the indexes.)
        if (FBlockBuffer->Size() > 0 && FHeldID != ID)
            FlushHeldBlocks(true);
        int32_t Index = FConnection.DownloadList->Find(ID);
        if (Index < 0) {
            // A new transfer needs at least the data type; and the blocks still on their way of a
            // download this side already ended must not open it again: their bytes are dropped.
            if (Items.size() < 3 || DownloadWasEnded(ID)) {
                DiscardBlockBytes(ID, Size);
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
            Index = FConnection.DownloadList->Add(std::move(Created));
        }
        TMessageBinary& Download = *FConnection.DownloadList->Items(Index);

        if (Download.DownloadStartTime == 0) {
            Download.DownloadStartTime = Now();
            Download.StartedAt = TSteadyClock::now();
            Download.DownloadProgressMax = Download.TotalSize - Download.StartPosition;
            Download.DownloadLastReport = Now();
            Download.LastReportAt = Download.StartedAt;
            FConnection.PostProgress(0, ID, 0, 0, 0);
            FConnection.Log("Download started: " + std::to_string(ID) + " " + Download.FileName, true,
                            TLinkwellLogLevel::Info);
        }

        // A block reaches Data whole or not at all. Appended to memory it lands in place and is cut
        // off again when it does not arrive whole; otherwise (a file, or a position inside the data)
        // it goes through FBlockBuffer (see ReceiveHeld). A failure to read the block is the
        // connection's and raises; a failure to store its bytes (memory that cannot be had, a full
        // disk, a file that cannot be written) ends this download once the rest of the block is read
        // and dropped, so that none of its bytes is ever taken for a line.
        std::string StoreError;
        auto* Memory = dynamic_cast<TMemoryStream*>(Download.Data.get());
        Consumed = true; // from here on the block's bytes are read or the read has raised
        if (Memory && Memory->Position() == Memory->Size() && FBlockBuffer->Size() == 0)
            StoreError = ReceiveIntoMemory(Download, *Memory, Size);
        else
            StoreError = ReceiveHeld(Download, Size);

        if (!StoreError.empty()) {
            // The server is told, later blocks are dropped, and the application receives the download
            // with what it holds so far (for a file, the stream is still open), as after a cancel.
            if (FHeldID == ID)
                TrimHeldBlocks(0);
            ForgetDownload(ID);
            FConnection.FailTransfer(FConnection.DownloadList->Delete(Index), false,
                                     "the block could not be stored: " + StoreError, true);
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
            FConnection.PostProgress(RoundClamped<int32_t>(static_cast<double>(Download.DownloadProgress)), ID, Elapsed,
                                     Estimated, Rate);
            Download.LastReportAt = ReportAt;
            Download.DownloadLastReport = Now();
        }

        // Held blocks that complete the download were written above, so this is Data's own size then.
        if (ReceivedBytes(Download) == Download.TotalSize) {
            std::unique_ptr<TMessageBinary> Complete = FConnection.DownloadList->Delete(Index);
            Complete->DownloadProgress = 100;
            const TDateTime Elapsed = SpanDays(TSteadyClock::now() - Complete->StartedAt);
            const uint32_t Rate = TransferRate(Complete->Data->Size() - Complete->StartPosition, Elapsed);
            Complete->Data->Seek(0);
            FConnection.PostProgress(100, ID, Elapsed, 0, Rate);
            FConnection.Log("Download completed: " + std::to_string(Complete->ID) + " " + Complete->FileName, true,
                            TLinkwellLogLevel::Info);
            // The application receives the download and owns it from now on; its key is done with.
            if (FConnection.FResume)
                FConnection.FResume->Forget(ID);
            FConnection.FCounters->DownloadsCompleted.fetch_add(1, std::memory_order_relaxed);
            FConnection.Post(std::move(Complete));
        }
    };
    try {
        Receive();
    } catch (const engine_detail::EBlockReadError&) {
        throw;
    } catch (const std::exception& E) {
        if (Consumed)
            throw;
        throw engine_detail::EBlockReadError("Exception before the bytes of block " + std::to_string(ID) +
                                             " were read: " + E.what());
    }
}

int64_t TTCPClientThread::TImpl::TDownloads::ReceivedBytes(const TMessageBinary& Download) const {
    if (FBlockBuffer->Size() == 0 || FHeldID != Download.ID)
        return Download.Data->Size();
    // The held blocks go at Data's position; only this thread writes Data while it is listed.
    return std::max(FHeldBaseSize, Download.Data->Position() + FBlockBuffer->Size());
}

std::string TTCPClientThread::TImpl::TDownloads::WriteHeldBlocks(TMessageBinary& Download) {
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
    // The buffer never holds more than a batch (see ReceiveHeld), so its storage is kept for the
    // next one.
    FBlockBuffer->SetSize(0);
    return Error;
}

void TTCPClientThread::TImpl::TDownloads::TrimHeldBlocks(int64_t Keep) {
    if (Keep <= 0)
        FBlockBuffer = std::make_unique<TMemoryStream>(); // nothing held: the storage goes back
    else if (FBlockBuffer->Size() > Keep)
        FBlockBuffer->SetSize(Keep);
}

void TTCPClientThread::TImpl::TDownloads::FlushHeldBlocks(bool TellPeer) {
    if (FBlockBuffer->Size() == 0)
        return;
    const int32_t ID = FHeldID;
    const int32_t Index = FConnection.DownloadList->Find(ID);
    if (Index < 0) {
        TrimHeldBlocks(0);
        return;
    }
    const std::string Error = WriteHeldBlocks(*FConnection.DownloadList->Items(Index));
    if (Error.empty())
        return;
    ForgetDownload(ID);
    FConnection.FailTransfer(FConnection.DownloadList->Delete(Index), false, "the block could not be stored: " + Error,
                             TellPeer);
}

void TTCPClientThread::TImpl::TDownloads::DropHeldBlocks(int32_t ID) {
    if (FBlockBuffer->Size() > 0 && FHeldID == ID)
        TrimHeldBlocks(0);
}

template <class TRead> void TTCPClientThread::TImpl::TDownloads::ReadBlockBytes(int32_t ID, TRead&& Read) {
    try {
        TBlockingScope Blocking(FConnection);
        Read();
    } catch (const std::exception& E) {
        throw engine_detail::EBlockReadError("Exception while receiving binary stream of transfer " +
                                             std::to_string(ID) + ": " + E.what());
    }
}

void TTCPClientThread::TImpl::TDownloads::DiscardBlockBytes(int32_t ID, int64_t Count) {
    if (Count > 0)
        ReadBlockBytes(ID, [&] { FConnection.IdTCPClient->Discard(Count); });
}

// Room ahead of what has arrived: the whole announced total when it is large storage of at most
// WholeReserveMaxBytes and what announced totals reserve across the listed downloads stays within
// ReservedAheadMaxBytes; otherwise doubling, up to the total when the total covers the next bytes,
// so that a download into memory is not copied again and again as it grows while a total the peer
// only announces commits little. When doubling is refused, the least room the next bytes need.
// Raises when even that cannot be had.
void TTCPClientThread::TImpl::TDownloads::GrowDownloadMemory(const TMessageBinary& Download, TMemoryStream& Memory,
                                                             int64_t Left) {
    const int64_t Held = Memory.Size();
    const auto Capacity = static_cast<int64_t>(Memory.Bytes().capacity());
    const int64_t Needed = Held + std::min(Left, ReadPieceBytes);
    const int64_t Total = Download.TotalSize;
    if (Total >= Needed && Total >= static_cast<int64_t>(detail::LargeStorageBytes) && Total <= WholeReserveMaxBytes) {
        int64_t Others = 0;
        for (int32_t I = 0; I < FConnection.DownloadList->Count(); ++I)
            if (const TMessageBinary* Listed = FConnection.DownloadList->Items(I); Listed != &Download)
                Others += ReservedAhead(*Listed);
        if (Others + (Total - Held) <= ReservedAheadMaxBytes) {
            try {
                Memory.Reserve(Total);
                return;
            } catch (const std::bad_alloc&) {
                // Grown step by step instead.
            }
        }
    }
    // No first step larger than the bytes: a room of its own for every one-byte download a peer
    // opens would add up without bound however little arrived.
    int64_t Target = std::max(2 * Capacity, Needed);
    if (Total >= Needed)
        Target = std::min(Target, Total);
    try {
        Memory.Reserve(Target);
    } catch (const std::bad_alloc&) {
        if (Target <= Needed)
            throw;
        Memory.Reserve(Needed);
    }
}

std::string TTCPClientThread::TImpl::TDownloads::ReceiveIntoMemory(TMessageBinary& Download, TMemoryStream& Memory,
                                                                   int64_t Size) {
    const int64_t Before = Memory.Size();
    int64_t Left = Size;
    std::string Error;
    try {
        while (Left > 0) {
            if (static_cast<int64_t>(Memory.Bytes().capacity()) <= Memory.Size()) {
                try {
                    GrowDownloadMemory(Download, Memory, Left);
                } catch (const std::exception& E) {
                    Error = E.what();
                    break;
                }
            }
            // Only into room that is there: the read itself never allocates, so what fails in it
            // is the read.
            const int64_t Piece =
                std::min<int64_t>(Left, static_cast<int64_t>(Memory.Bytes().capacity()) - Memory.Size());
            ReadBlockBytes(Download.ID, [&] { FConnection.IdTCPClient->ReadStream(Memory, Piece); });
            Left -= Piece;
        }
    } catch (...) {
        Memory.SetSize(Before);
        throw;
    }
    if (!Error.empty()) {
        Memory.SetSize(Before);
        DiscardBlockBytes(Download.ID, Left);
    }
    return Error;
}

// A block goes through FBlockBuffer, which holds at most a batch (HeldWriteBytes): a block that
// fits beside the blocks held before it waits there whole; a larger one is written as it arrives,
// batch by batch, after the blocks held before it, and cut off Data again when it does not
// arrive whole (bytes it wrote over data that was there already stay). So a download that is not
// appended to in memory holds a batch of memory whatever its block sizes.
std::string TTCPClientThread::TImpl::TDownloads::ReceiveHeld(TMessageBinary& Download, int64_t Size) {
    const int32_t ID = Download.ID;
    TStream& Data = *Download.Data;
    std::string Error;
    // (Compared without adding: a size near the top of its range must not seem to fit.)
    if (FBlockBuffer->Size() > 0 && Size > HeldWriteBytes - FBlockBuffer->Size())
        Error = WriteHeldBlocks(Download);
    const int64_t HeldBefore = FBlockBuffer->Size();
    int64_t DataSize = 0;
    int64_t DataPosition = 0;
    bool Written = false; // a batch of this block reached Data before the block was whole
    int64_t Left = Size;
    const auto CutThisBlock = [&] {
        TrimHeldBlocks(HeldBefore);
        if (!Written)
            return;
        try {
            CutBack(Data, DataSize, DataPosition);
        } catch (const std::exception& E) {
            FConnection.Log("Download " + std::to_string(ID) + ": a cut block stays in its data: " + E.what(), true,
                            TLinkwellLogLevel::Warning);
        }
    };
    try {
        while (Error.empty() && Left > 0) {
            if (FBlockBuffer->Size() >= HeldWriteBytes) {
                Written = true;
                Error = WriteHeldBlocks(Download);
                if (!Error.empty())
                    break;
            }
            const int64_t Held = FBlockBuffer->Size();
            try {
                if (Held == 0) {
                    FHeldID = ID;
                    FHeldSince = TSteadyClock::now();
                    FHeldBaseSize = Data.Size();
                    if (!Written) {
                        DataSize = FHeldBaseSize;
                        DataPosition = Data.Position();
                    }
                }
                const int64_t Room = Held + std::min(Left, HeldWriteBytes - Held);
                const auto Capacity = static_cast<int64_t>(FBlockBuffer->Bytes().capacity());
                if (Room > Capacity)
                    FBlockBuffer->Reserve(std::min(HeldWriteBytes, std::max(2 * Capacity, Room)));
            } catch (const std::exception& E) {
                Error = E.what();
                break;
            }
            // Only into room that is there (what fails in the read is the read), and never past
            // a batch.
            const int64_t Piece = std::min<int64_t>(
                {Left, static_cast<int64_t>(FBlockBuffer->Bytes().capacity()) - Held, HeldWriteBytes - Held});
            ReadBlockBytes(ID, [&] { FConnection.IdTCPClient->ReadStream(*FBlockBuffer, Piece); });
            Left -= Piece;
        }
    } catch (...) {
        CutThisBlock();
        throw;
    }
    if (!Error.empty()) {
        // This block is dropped; whole blocks held before it still reach Data.
        CutThisBlock();
        if (FBlockBuffer->Size() > 0)
            WriteHeldBlocks(Download);
        DiscardBlockBytes(ID, Left);
        return Error;
    }
    // Written once a batch is held, and at once when the download is complete.
    if (FBlockBuffer->Size() >= HeldWriteBytes || ReceivedBytes(Download) == Download.TotalSize)
        Error = WriteHeldBlocks(Download);
    return Error;
}

void TTCPClientThread::TImpl::TDownloads::ForgetDownload(int32_t ID) {
    if (DownloadWasEnded(ID))
        return;
    if (FEndedDownloads.size() >= EndedDownloadsKept)
        FEndedDownloads.erase(FEndedDownloads.begin());
    FEndedDownloads.push_back(ID);
}

bool TTCPClientThread::TImpl::TDownloads::DownloadWasEnded(int32_t ID) const {
    return std::find(FEndedDownloads.begin(), FEndedDownloads.end(), ID) != FEndedDownloads.end();
}

} // namespace linkwell
