// Faults around transfers: a peer that stops reading during an upload, the file behind an upload
// that vanishes or shrinks mid-transfer, a download whose target file stops taking bytes, and
// downloads into files whose blocks are written in batches.
//
// The test plays the server: it sends the login at once, then reads (or does not read) what the
// client sends.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FaultHarness.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

class TransferFaults : public ::testing::Test {
protected:
    void SetUp() override {
        FListener = fuzz::ListenLoopback(FPort);
        ASSERT_GE(FListener, 0);
    }
    void TearDown() override {
        if (FListener >= 0)
            ::close(FListener);
    }

    // Connects F, accepts, and sends the login; the peer reads nothing yet.
    std::unique_ptr<TPeerSocket> Start(TFaultClient& F) {
        F.Client.Connect();
        auto Peer = std::make_unique<TPeerSocket>(fuzz::AcceptWithin(FListener, 10000));
        EXPECT_GE(Peer->Fd(), 0);
        EXPECT_TRUE(Peer->WriteAll(LoginScript(), 10000));
        return Peer;
    }

    // Polls F (and reads Peer when Reading) until a log line starting with Prefix came.
    static bool WaitLog(TFaultClient& F, TPeerSocket* Reading, const std::string& Prefix, int TimeoutMs = 20000) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (TSteady::now() < Deadline) {
            if (Reading)
                Reading->Pump(1);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            F.Client.CheckIncomingMessages();
            for (const std::string& Line : F.Run.Logs)
                if (Line.rfind(Prefix, 0) == 0)
                    return true;
        }
        return false;
    }

    // Reads Peer until its client output holds Line as a whole line (framing intact up to there).
    static bool WaitClientLine(TFaultClient& F, TPeerSocket& Peer, const std::string& Line, int TimeoutMs = 30000) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (TSteady::now() < Deadline) {
            Peer.Pump(5);
            F.Client.CheckIncomingMessages();
            TClientOutput Out = ParseClientOutput(Peer.AllReceived());
            if (std::find(Out.Lines.begin(), Out.Lines.end(), Line) != Out.Lines.end())
                return true;
        }
        return false;
    }

    static void Chat(TFaultClient& F, const std::string& Text) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = Text;
        F.Client.ActionMessageQueue->Add(std::move(Chat));
    }

    static std::unique_ptr<TMessageBinaryFile> FileUpload(const std::string& Path, int32_t ID) {
        auto Upload = std::make_unique<TMessageBinaryFile>(Path, false);
        Upload->ID = ID;
        Upload->DataType = 2;
        Upload->FileName = "big.bin";
        Upload->RequireAgreement = raFalse;
        return Upload;
    }

    int FListener = -1;
    uint16_t FPort = 0;
    TTempDir FDir;
};

// The peer stops reading while a large upload is under way, so the client's writes block; the
// owner's Disconnect still returns, and the application is told the end.
TEST_F(TransferFaults, DisconnectReturnsWhileThePeerStopsReadingDuringAnUpload) {
    TFaultClient F(FPort, 65536);
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    const std::string Bytes = Pattern(48 << 20, 1);
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = -9;
    Upload->FileName = "stuck.bin";
    Upload->RequireAgreement = raFalse;
    F.Client.ActionMessageQueue->Add(std::move(Upload));
    auto Peer = Start(F);
    ASSERT_TRUE(WaitLog(F, nullptr, "Upload started: -9"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the socket buffers fill

    auto Done = std::async(std::launch::async, [&F] { F.Client.Disconnect(); });
    if (Done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "Disconnect did not return while the peer stopped reading";
        std::abort(); // the thread is stuck; nothing can be cleaned up
    }
    F.Client.CheckIncomingMessages();
    ASSERT_GE(F.Run.Results.size(), 2u);
    EXPECT_EQ(F.Run.Results[F.Run.Results.size() - 2], "connected false");
    EXPECT_EQ(F.Run.Results.back(), "terminated");
    // What reached the peer is a well-framed prefix of the upload.
    Peer->Pump(100);
    TClientOutput Out = ParseClientOutput(Peer->AllReceived());
    EXPECT_EQ(Out.Payloads[-9], Bytes.substr(0, Out.Payloads[-9].size()));
}

// The file behind an upload is removed mid-transfer: the open file still delivers the bytes it
// had, so the upload completes with the original content.
TEST_F(TransferFaults, UploadFileRemovedMidTransferStillSendsItsBytes) {
    const std::string Bytes = Pattern(32 << 20, 2);
    const std::string Path = FDir.WriteFile("vanishing.bin", Bytes);
    TFaultClient F(FPort, 65536);
    F.Client.ActionMessageQueue->Add(FileUpload(Path, -3));
    Chat(F, "after the upload");
    auto Peer = Start(F);
    ASSERT_TRUE(WaitLog(F, nullptr, "Upload started: -3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(std::filesystem::remove(Path));

    ASSERT_TRUE(WaitLog(F, Peer.get(), "Successfully sent binary: -3"));
    ASSERT_TRUE(WaitClientLine(F, *Peer, "0 111 after the upload"));
    TClientOutput Out = ParseClientOutput(Peer->AllReceived());
    EXPECT_TRUE(Out.Payloads[-3] == Bytes) << "received " << Out.Payloads[-3].size() << " of " << Bytes.size();
    Peer->ShutdownWrite();
    EXPECT_TRUE(F.WaitEnd(Peer.get(), 10000));
}

// The file behind an upload shrinks to nothing mid-transfer: the upload cannot go on. The client
// reports it, the peer never receives bytes that were not in the file, and the connection's
// framing stays intact, so a later chat line still reaches the peer as a line.
TEST_F(TransferFaults, UploadFileTruncatedMidTransferFailsCleanly) {
    const std::string Bytes = Pattern(32 << 20, 3);
    const std::string Path = FDir.WriteFile("shrinking.bin", Bytes);
    TFaultClient F(FPort, 65536);
    F.Client.ActionMessageQueue->Add(FileUpload(Path, -4));
    auto Peer = Start(F);
    ASSERT_TRUE(WaitLog(F, nullptr, "Upload started: -4"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::filesystem::resize_file(Path, 0);
    Chat(F, "after the truncation");

    ASSERT_TRUE(WaitClientLine(F, *Peer, "0 111 after the truncation"));
    TClientOutput Out = ParseClientOutput(Peer->AllReceived());
    EXPECT_LT(Out.Payloads[-4].size(), Bytes.size());
    EXPECT_TRUE(Out.Payloads[-4] == Bytes.substr(0, Out.Payloads[-4].size()));
    // The peer is told that the upload ended, and the application reads why.
    EXPECT_NE(std::find(Out.Lines.begin(), Out.Lines.end(), "-4 809"), Out.Lines.end());
    const bool Reported = std::any_of(F.Run.Logs.begin(), F.Run.Logs.end(), [](const std::string& Line) {
        return Line.find("-4") != std::string::npos && Line.find("big.bin") != std::string::npos &&
               Line.find("failed") != std::string::npos;
    });
    EXPECT_TRUE(Reported);
    // And it ends as failed, once, never as sent.
    Peer->ShutdownWrite();
    EXPECT_TRUE(F.WaitEnd(Peer.get(), 10000));
    EXPECT_EQ(std::count(F.Run.Results.begin(), F.Run.Results.end(), "failed upload #-4"), 1);
    EXPECT_EQ(std::count(F.Run.Results.begin(), F.Run.Results.end(), "progress #-4 100"), 0);
    EXPECT_NE(F.Run.Failures[-4].find("shrank"), std::string::npos) << F.Run.Failures[-4];
    EXPECT_EQ(F.Run.Results.back(), "terminated");
}

// Lowers the file size limit of the process for one test (a full disk, as far as the writer can
// tell), and restores it afterwards.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t Bytes) {
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = ::signal(SIGXFSZ, SIG_IGN); // writes past the limit fail with EFBIG instead
        rlimit New = FOld;
        New.rlim_cur = Bytes;
        ::setrlimit(RLIMIT_FSIZE, &New);
    }
    ~TFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        ::signal(SIGXFSZ, FOldHandler);
    }

private:
    rlimit FOld{};
    sighandler_t FOldHandler = nullptr;
};

// A download into a file whose disk fills up mid-transfer: the first block that cannot be stored
// ends the download as failed (the server is sent a cancel, the application receives the
// download with its open file), the bytes that reached the file stay there intact, and the
// connection goes on (a later chat line arrives; the later blocks are dropped).
TEST_F(TransferFaults, DownloadTargetThatStopsTakingBytes) {
    const std::string Target = FDir.File("download.bin");
    const std::string Payload = Pattern(400000, 4);
    TFaultClient F(FPort);
    F.AcceptOffers(Target);
    auto Peer = Start(F);
    ASSERT_TRUE(Peer->WriteAll("21 800 2 400000 0 \"disk.bin\" 0\r\n", 10000));
    ASSERT_TRUE(WaitClientLine(F, *Peer, "21 200 801"));

    {
        TFileSizeLimit Limit(100000);
        std::string Blocks;
        for (std::size_t At = 0; At < Payload.size(); At += 32768)
            Blocks += Block("21 802", std::string_view(Payload).substr(At, 32768));
        ASSERT_TRUE(Peer->WriteAll(Blocks + "0 111 still here\r\n", 10000));
        auto Deadline = TSteady::now() + std::chrono::seconds(20);
        while (std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat still here") == F.Run.Results.end() &&
               TSteady::now() < Deadline) {
            Peer->Pump(5);
            F.Client.CheckIncomingMessages();
        }
    }
    EXPECT_NE(std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat still here"), F.Run.Results.end());
    EXPECT_EQ(std::count(F.Run.Results.begin(), F.Run.Results.end(), "failed download #21"), 1);
    EXPECT_NE(F.Run.Failures[21].find("could not be stored"), std::string::npos) << F.Run.Failures[21];
    EXPECT_EQ(std::count_if(F.Run.Logs.begin(), F.Run.Logs.end(),
                            [](const std::string& Line) { return Line.rfind("Download failed: 21 disk.bin: ", 0) == 0; }),
              1);
    ASSERT_TRUE(WaitClientLine(F, *Peer, "21 809"));
    // Nothing that reached the file is damaged: it holds the first blocks of the payload.
    const std::string Saved = TTempDir::ReadFile(Target);
    EXPECT_GE(Saved.size(), 3u * 32768u);
    EXPECT_LE(Saved.size(), 100000u);
    EXPECT_TRUE(Saved == Payload.substr(0, Saved.size()));

    // A cancel from the server finds nothing more to hand over.
    ASSERT_TRUE(Peer->WriteAll("21 809\r\n", 10000));
    Peer->ShutdownWrite();
    EXPECT_TRUE(F.WaitEnd(Peer.get(), 10000));
    EXPECT_EQ(std::count_if(F.Run.Results.begin(), F.Run.Results.end(),
                            [](const std::string& R) { return R.rfind("binary #21 ", 0) == 0; }),
              0);
}

// Accepting an offer into a directory that no longer exists: the error names the file, and the
// results that came before it reached the application.
TEST_F(TransferFaults, DownloadIntoAMissingDirectoryIsReported) {
    const std::string Target = FDir.File("gone/download.bin");
    TFaultClient F(FPort);
    F.AcceptOffers(Target);
    auto Peer = Start(F);
    ASSERT_TRUE(Peer->WriteAll(Block("5 802 2 4 \"first.bin\" 0", "abcd") + "22 800 2 10 0 \"x.bin\" 0\r\n", 10000));
    auto Deadline = TSteady::now() + std::chrono::seconds(20);
    bool Logged = false;
    while (!Logged && TSteady::now() < Deadline) {
        Peer->Pump(5);
        F.Client.CheckIncomingMessages();
        Logged = std::any_of(F.Run.Logs.begin(), F.Run.Logs.end(), [&](const std::string& Line) {
            return Line.find("\"" + Target + "\"") != std::string::npos;
        });
    }
    EXPECT_TRUE(Logged) << "no log line names the target file";
    EXPECT_FALSE(std::filesystem::exists(Target));
    Peer->ShutdownWrite();
    EXPECT_TRUE(F.WaitEnd(Peer.get(), 10000));
    EXPECT_NE(std::find(F.Run.Results.begin(), F.Run.Results.end(),
                        "binary #5 first.bin 4 " + std::to_string(std::hash<std::string>{}(std::string("abcd")))),
              F.Run.Results.end());
    EXPECT_EQ(F.Run.Results.back(), "terminated");
}

// Blocks of a download into a file are written to it in batches, never lost: however the
// download ends or pauses, the file holds exactly the whole blocks that arrived, in order. A
// connection that goes quiet mid-download brings the file up to date; a cut (with half a block
// in flight) and a cancel from the server hand the download back holding every whole block.
TEST_F(TransferFaults, DownloadIntoAFileHoldsEveryWholeBlockHoweverItEnds) {
    enum class TEnd { QuietThenComplete, CutInsideABlock, CancelledByServer };
    const std::string Payload = Pattern(8 * 32768, 6);
    const auto Blocks = [&](std::size_t From, std::size_t Count) {
        std::string Bytes;
        for (std::size_t I = From; I < From + Count; ++I)
            Bytes += Block("21 802", std::string_view(Payload).substr(I * 32768, 32768));
        return Bytes;
    };
    for (TEnd End : {TEnd::QuietThenComplete, TEnd::CutInsideABlock, TEnd::CancelledByServer}) {
        SCOPED_TRACE(static_cast<int>(End));
        const std::string Target = FDir.File("held" + std::to_string(static_cast<int>(End)) + ".bin");
        TFaultClient F(FPort);
        F.AcceptOffers(Target);
        auto Peer = Start(F);
        ASSERT_TRUE(Peer->WriteAll("21 800 2 " + std::to_string(Payload.size()) + " 0 \"held.bin\" 0\r\n", 10000));
        ASSERT_TRUE(WaitClientLine(F, *Peer, "21 200 801"));
        const std::string Whole = Payload.substr(0, 5 * 32768);
        switch (End) {
        case TEnd::QuietThenComplete: {
            ASSERT_TRUE(Peer->WriteAll(Blocks(0, 5), 10000));
            auto Deadline = TSteady::now() + std::chrono::seconds(30);
            while (TTempDir::ReadFile(Target) != Whole && TSteady::now() < Deadline) {
                Peer->Pump(5);
                F.Client.CheckIncomingMessages();
            }
            ASSERT_EQ(TTempDir::ReadFile(Target).size(), Whole.size()) << "a pause left blocks unwritten";
            ASSERT_TRUE(Peer->WriteAll(Blocks(5, 3) + "0 111 done\r\n", 10000));
            break;
        }
        case TEnd::CutInsideABlock:
            ASSERT_TRUE(Peer->WriteAll(Blocks(0, 5) + Blocks(5, 1).substr(0, 20000), 10000));
            Peer->ShutdownWrite();
            break;
        case TEnd::CancelledByServer:
            ASSERT_TRUE(Peer->WriteAll(Blocks(0, 5) + "21 809\r\n0 111 done\r\n", 10000));
            break;
        }
        if (End == TEnd::CutInsideABlock) {
            ASSERT_TRUE(F.WaitEnd(Peer.get(), 20000));
            EXPECT_EQ(std::count(F.Run.Results.begin(), F.Run.Results.end(), "failed download #21"), 1);
        } else {
            auto Deadline = TSteady::now() + std::chrono::seconds(30);
            while (std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat done") == F.Run.Results.end() &&
                   TSteady::now() < Deadline) {
                Peer->Pump(5);
                F.Client.CheckIncomingMessages();
            }
            ASSERT_TRUE(F.Run.Payloads.count(21)) << "the download was not handed back";
            EXPECT_TRUE(F.Run.Payloads[21] == (End == TEnd::QuietThenComplete ? Payload : Whole));
            EXPECT_EQ(std::count(F.Run.Results.begin(), F.Run.Results.end(), "progress #21 100"),
                      End == TEnd::QuietThenComplete ? 1 : 0);
        }
        const std::string Saved = TTempDir::ReadFile(Target);
        EXPECT_EQ(Saved.size(), End == TEnd::QuietThenComplete ? Payload.size() : Whole.size());
        EXPECT_TRUE(Saved == (End == TEnd::QuietThenComplete ? Payload : Whole));
    }
}

// Two downloads into files whose blocks alternate, each larger than a batch of held blocks:
// every block lands in its own file at its place, and both complete.
TEST_F(TransferFaults, InterleavedDownloadsIntoFilesEachGetTheirOwnBytes) {
    const std::size_t BlockBytes = 65536;
    const std::map<int32_t, std::string> Payloads = {{31, Pattern(40 * BlockBytes + 123, 7)},
                                                     {32, Pattern(37 * BlockBytes, 8)}};
    TFaultClient F(FPort);
    F.OnOffer = [&](const TMessageTransferRequest& Offer) {
        auto Answer = std::make_unique<TMessageTransferRequest>();
        Answer->ID = Offer.ID;
        Answer->TotalSize = Offer.TotalSize;
        Answer->FileName = Offer.FileName;
        Answer->Accept = true;
        Answer->SaveToFile = true;
        Answer->SaveToFileName = FDir.File("mix" + std::to_string(Offer.ID) + ".bin");
        F.Client.ActionMessageQueue->Add(std::move(Answer));
    };
    auto Peer = Start(F);
    for (const auto& [ID, Bytes] : Payloads) {
        const std::string Offer = std::to_string(ID) + " 800 2 " + std::to_string(Bytes.size()) + " 0 \"mix.bin\" 0";
        ASSERT_TRUE(Peer->WriteAll(Offer + "\r\n", 10000));
        ASSERT_TRUE(WaitClientLine(F, *Peer, std::to_string(ID) + " 200 801"));
    }
    std::string Stream;
    for (std::size_t At = 0; At < 41 * BlockBytes; At += BlockBytes)
        for (const auto& [ID, Bytes] : Payloads)
            if (At < Bytes.size())
                Stream += Block(std::to_string(ID) + " 802", std::string_view(Bytes).substr(At, BlockBytes));
    ASSERT_TRUE(Peer->WriteAll(Stream, 30000));
    auto Deadline = TSteady::now() + std::chrono::seconds(30);
    while (F.Run.Payloads.size() < Payloads.size() && TSteady::now() < Deadline) {
        Peer->Pump(5);
        F.Client.CheckIncomingMessages();
    }
    for (const auto& [ID, Bytes] : Payloads) {
        SCOPED_TRACE(ID);
        ASSERT_TRUE(F.Run.Payloads.count(ID)) << "not completed";
        EXPECT_TRUE(F.Run.Payloads.at(ID) == Bytes);
        EXPECT_TRUE(TTempDir::ReadFile(FDir.File("mix" + std::to_string(ID) + ".bin")) == Bytes);
    }
}

} // namespace
} // namespace linkwell::test
