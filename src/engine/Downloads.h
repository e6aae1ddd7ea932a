#pragma once

// The downloads of one connection: the blocks the server sends, read off the connection whole
// and stored in each download's data (in place in memory, or gathered for a file and written in
// batches), and the IDs of downloads this side ended, whose late blocks are dropped. Connection
// thread only; its owner is the connection's private part.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TCPClientThreadImpl.h"

namespace linkwell {

class TTCPClientThread::TImpl::TDownloads {
public:
    explicit TDownloads(TImpl& Connection);

    /// A data block: header line (already read, with its items), then the size line and the raw
    /// bytes, read here.
    void ReceiveBlock(const std::string& Line, const std::vector<std::string>& Items);
    /// The server cancelled download ID: what is held for it is written and it ends.
    void CancelDownload(int32_t ID);
    /// Writes the held blocks to whichever download they belong to, ending that download as
    /// failed when the write fails (telling the peer when TellPeer); DownloadList must be locked.
    void FlushHeldBlocks(bool TellPeer);
    /// Forgets the held blocks when their download ID was cancelled here.
    void DropHeldBlocks(int32_t ID);
    /// Remembers a download this side ended (cancelled or failed), so that its blocks still on
    /// their way are dropped instead of opening a new download under its ID.
    void ForgetDownload(int32_t ID);
    /// Whether blocks are held for a file download, and since when.
    bool Holding() const { return FBlockBuffer->Size() > 0; }
    std::chrono::steady_clock::time_point HeldSince() const { return FHeldSince; }

private:
    /// Writes the held blocks (see FBlockBuffer) to Download's Data and returns the reason it
    /// could not (empty when it could); the held bytes are gone either way. DownloadList must be
    /// locked.
    std::string WriteHeldBlocks(TMessageBinary& Download);
    /// Empties FBlockBuffer down to Keep bytes, giving its storage back when it grew beyond what
    /// holding needs.
    void TrimHeldBlocks(int64_t Keep);
    /// The reading of one block's bytes (ReceiveBlock): into a download appended to in memory, or
    /// through FBlockBuffer. Each returns the reason the bytes could not be stored (empty when
    /// they were); a failure of the read itself raises and ends the connection.
    std::string ReceiveIntoMemory(TMessageBinary& Download, TMemoryStream& Memory, int64_t Size);
    std::string ReceiveHeld(TMessageBinary& Download, int64_t Size);
    /// Reads and drops Count raw bytes of a block; a failure of the read raises.
    void DiscardBlockBytes(int32_t ID, int64_t Count);
    /// Runs Read (a read of a block's bytes) and turns its failure into the end of the connection.
    template <class TRead> void ReadBlockBytes(int32_t ID, TRead&& Read);
    /// Room ahead in a download appended to in memory, for at least the next of Left bytes.
    void GrowDownloadMemory(const TMessageBinary& Download, TMemoryStream& Memory, int64_t Left);
    /// The bytes Download holds, counting those held for it.
    int64_t ReceivedBytes(const TMessageBinary& Download) const;
    bool DownloadWasEnded(int32_t ID) const;

    TImpl& FConnection;
    /// IDs of downloads this side cancelled or failed, newest last, at most EndedDownloadsKept.
    std::vector<int32_t> FEndedDownloads;
    /// Whole blocks of the download FHeldID when it is not simply appended to in memory (a file,
    /// or a position inside the data). They gather here, so that a block reaches the download
    /// whole or not at all and a stream of blocks costs one write per HeldWriteBytes rather than
    /// one per block, and reach its Data in one write (WriteHeldBlocks) when they fill that
    /// amount, when the download is complete, before it leaves the list in any way but the
    /// application's own cancel, before another download's block, and when the connection goes
    /// quiet. It never holds more than HeldWriteBytes: a larger block is written batch by batch
    /// as it arrives and cut off Data again when it does not arrive whole (ReceiveHeld). Reused;
    /// given back when a cancel or a failure empties it. Connection thread.
    std::unique_ptr<TMemoryStream> FBlockBuffer;
    int32_t FHeldID = 0;       ///< the download whose blocks FBlockBuffer holds, when it holds any
    int64_t FHeldBaseSize = 0; ///< that download's Data size when its first held block came
    std::chrono::steady_clock::time_point FHeldSince{}; ///< when the first held block came
};

} // namespace linkwell
