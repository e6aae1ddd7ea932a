#pragma once

// The uploads of one connection: which are cleared to send, the pump that sends one block of
// each per pass (several in one write while a single upload from memory is all that is due),
// the server's acceptance and cancel of an upload, and its failure. Connection thread only; its
// owner is the connection's private part.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "TCPClientThreadImpl.h"

namespace linkwell {

class TTCPClientThread::TImpl::TUploads {
public:
    explicit TUploads(TImpl& Connection);

    /// True when some upload would send a block in the next pump pass.
    bool AnyUploadCleared();
    /// Sends the next block of each upload cleared to send.
    void PumpUploads();
    /// The server accepted (StartAcceptedUpload) or cancelled (CancelOutgoingTransfer) upload ID
    /// of List; false when List does not hold it.
    bool StartAcceptedUpload(int32_t ID, TSendList& List);
    bool CancelOutgoingTransfer(int32_t ID, TSendList& List);
    /// The server confirmed that it holds every byte of upload ID (resume on): it completes now.
    void ConfirmUpload(int32_t ID);

private:
    /// How many uploads would send a block in the next pump pass, counted up to Limit.
    int32_t ClearedUploads(int32_t Limit);
    /// MayBatch: nothing else is due (no other upload, no action, no line waiting), so the blocks
    /// that follow this one may go out in the same write.
    bool SendNextBlock(TMessageBinary* MessageBinary, TSendList& UploadList, bool MayBatch);
    /// Reports MessageBinary, whose last byte has gone out (and, with resume on, reached the
    /// server), as sent, and removes it from UploadList (whose lock the caller holds).
    void CompleteUpload(TMessageBinary* MessageBinary, TSendList& UploadList);
    bool FailUpload(TMessageBinary* MessageBinary, TSendList& UploadList, const std::string& Reason);
    /// Synchronous uploads behind the first wait their turn: renewed while the first one sends
    /// (or is held by its pause or its limit).
    void TouchWaitingSynchronous();
    /// Whether the upload's pause or limits hold it back from the next pass.
    bool Held(const TMessageBinary& Upload, std::chrono::steady_clock::time_point Now);
    /// The block size (DataTransferPacketSize, or its default for a value below 1).
    int64_t PacketSize() const;

    TImpl& FConnection;
    /// The next block of an upload, taken from its data before the block's header goes out.
    /// Reused from block to block; connection thread.
    std::vector<char> FUploadBuffer;
    /// The blocks of an upload from memory that go out in one write: their header and size lines
    /// one after the other in FBatchHeads, each with its bytes in FBatchPieces. Connection thread.
    std::string FBatchHeads;
    std::vector<TWritePiece> FBatchPieces;
};

} // namespace linkwell
