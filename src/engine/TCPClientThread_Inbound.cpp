// Inbound dispatch: one line per call (waiting at most 1 ms, or until the next deadline in the
// quiet idle mode, or not at all when there is work),
// the application's hook, keep-alive, chat, offers, commands, acceptances, cancels; a data
// block's header hands it to the downloads (Downloads.cpp).

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <new>

#include "Downloads.h"
#include "Pacing.h"
#include "Resume.h"
#include "TCPClientThreadHelpers.h"
#include "TCPClientThreadImpl.h"
#include "Uploads.h"
#include "linkwell/engine/Protocol.h"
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
// Held blocks are written at the latest this long after the first of them came, even while lines
// keep arriving, so that a download's data never lags far behind what arrived.
constexpr int64_t HeldMaxAgeMs = 50;

// Reading an item the line does not have is an index error, as for any list.
[[noreturn]] void RaiseMissingItem(std::size_t Index) {
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

void RequireItems(const std::vector<std::string>& Items, std::size_t Count) {
    if (Items.size() < Count)
        RaiseMissingItem(Items.size());
}

} // namespace

bool TTCPClientThread::TImpl::ProcessIncoming() {
    if (StopRequested() || !IdTCPClient->Connected())
        return false;
    bool Result = false;
    try {
        // Do not wait for a line while there is other work: an action queued, an upload cleared
        // for sending, or a terminate request. Otherwise wait at most 1 ms (a queued action or a
        // terminate request ends the wait early through Wake()).
        const bool Busy = (ActionMessageQueue && ActionMessageQueue->Count() > 0) || FUploads->AnyUploadCleared() ||
                          (FResume && FResume->Busy());
        std::string Line;
        try {
            Line = IdTCPClient->ReadLnWait(Busy ? 0 : FQuietIdle ? QuietWaitMs() : LineWaitMs);
        } catch (const EConnectionClosedError&) {
            // The peer closed between two lines: not an error. The loop's connected test ends the
            // connection at its next check.
            return false;
        }
        // Blocks held for a download are written when the connection goes quiet (a line wait that
        // found nothing) or once they are old, so that its data does not lag behind a pause.
        if (FDownloads->Holding() &&
            ((Line.empty() && !Busy) || ElapsedMs(FDownloads->HeldSince(), TSteadyClock::now()) >= HeldMaxAgeMs)) {
            std::lock_guard Guard(*DownloadList);
            FDownloads->FlushHeldBlocks(true);
        }
        if (!Line.empty()) {
            Result = true;
            // Stripped in place: the line is the thread's own, so no copy is made of it.
            std::string Stripped = std::move(Line);
            {
                const std::string_view Kept = protocol::Strip(Stripped);
                const std::size_t Begin = static_cast<std::size_t>(Kept.data() - Stripped.data());
                Stripped.resize(Begin + Kept.size());
                Stripped.erase(0, Begin);
            }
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
        if (FResume && !StopRequested())
            FResume->Step();
        if (!StopRequested())
            FUploads->PumpUploads();
    } catch (const engine_detail::EBlockReadError&) {
        throw;
    } catch (const std::exception& E) {
        Log(std::string("Exception: ") + E.what(), true, TLinkwellLogLevel::Error);
    }
    return Result;
}

// The quiet loop's line wait: until the next thing the loop does on its own falls due (the
// purge, the oldest awaited command's deadline, the server's idle deadline), so that an idle
// connection sleeps instead of turning every millisecond; the socket becoming readable, a queued
// action and a terminate request end it earlier (the action queue's waker and Terminate wake the
// wait). While blocks are held for a download the usual 1 ms wait stays, since a wait that finds
// nothing is what writes them.
int TTCPClientThread::TImpl::QuietWaitMs() const {
    if (FDownloads->Holding())
        return LineWaitMs;
    // The loop purges once more whole milliseconds than the interval have passed.
    const int64_t Purge = std::max<int64_t>(FParameters->TransferDataPurgeInterval(), 0) + 1;
    auto Due = FTimeOutCleanUpDateTime + std::chrono::milliseconds(Purge);
    if (FAwaited)
        if (const auto Expiry = FAwaited->NextExpiry())
            Due = std::min(Due, *Expiry);
    if (FIdleTimeout > 0)
        Due = std::min(Due, std::max(IdTCPClient->LastReceived(), FQueueWaitEnded) +
                                std::chrono::milliseconds(static_cast<int64_t>(FIdleTimeout) + 1));
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Due - TSteadyClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(Left, 0, std::numeric_limits<int>::max()));
}

// Acts on a line by its code. False when the code is not one the client knows.
bool TTCPClientThread::TImpl::DispatchLine(const std::string& Line, const std::vector<std::string>& Items) {
    const std::string& Code = Items[1];
    if (protocol::SameText(Code, protocol::CodeChat)) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = protocol::CutChatText(Line);
        Post(std::move(Chat));
    } else if (protocol::SameText(Code, protocol::CodeOffer)) {
        RequireItems(Items, 5);
        if (FResume && FResume->TakeOffer(protocol::ItemInt32(Items, 0, 0), protocol::ItemInt32(Items, 3, 0),
                                          protocol::ItemInt32(Items, 4, 0)))
            return true;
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
        FDownloads->ReceiveBlock(Line, Items);
    } else if (protocol::SameText(Code, protocol::CodeCommand)) {
        RequireItems(Items, 3);
        if (FResume && FResume->HandleCommand(Items))
            return true;
        auto Command = std::make_unique<TMessageCommand>();
        Command->ID = protocol::ItemInt32(Items, 0, 0);
        Command->Command = Items[2];
        Command->Arguments = protocol::CutCommandArguments(Line, Items[2]);
        if (FAwaited)
            FAwaited->Answered(Command->ID);
        Post(std::move(Command));
    } else if (protocol::SameText(Code, protocol::CodeOK)) {
        RequireItems(Items, 3);
        if (!protocol::SameText(Items[2], protocol::CodeAccept))
            return false;
        const int32_t ID = protocol::ItemInt32(Items, 0, 0);
        if (!FUploads->StartAcceptedUpload(ID, *SendList))
            FUploads->StartAcceptedUpload(ID, *SendListSynchronous);
    } else if (protocol::SameText(Code, protocol::CodePace)) {
        FPacing->PaceAnswered(Items);
    } else if (protocol::SameText(Code, protocol::CodeCancel)) {
        const int32_t ID = protocol::ItemInt32(Items, 0, 0);
        if (!FUploads->CancelOutgoingTransfer(ID, *SendList) &&
            !FUploads->CancelOutgoingTransfer(ID, *SendListSynchronous))
            FDownloads->CancelDownload(ID);
    } else {
        return false;
    }
    return true;
}

} // namespace linkwell
