// Transfers that resume after a break, against the reference server in-process: a relay between
// each client and the server cuts one connection at a byte from a table (inside a block's bytes,
// inside a block header, right after an upload's last block, in either direction) while a large
// upload is relayed from one client to another, both with Reconnect and ResumeTransfers on.
// Every transfer must complete exactly once with the source's SHA-256; the server must have kept
// exactly the upload bytes that reached it, a download must carry on from its last whole block,
// and a source changed between the break and the resume must start again from 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "CuttingRelay.h"
#include "linkwell/component/Linkwell.h"
#include "server/Server.h"
#include "support/FreePort.h"
#include "support/RedisUnderTest.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "resume pw";
constexpr int WaitMs = 120000;

constexpr int64_t PayloadBytes = int64_t{64} << 20;
constexpr int64_t BlockBytes = 32768;

std::string Sha256OfFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(Context.get(), EVP_sha256(), nullptr);
    std::vector<char> Piece(1 << 20);
    while (In) {
        In.read(Piece.data(), static_cast<std::streamsize>(Piece.size()));
        EVP_DigestUpdate(Context.get(), Piece.data(), static_cast<std::size_t>(In.gcount()));
    }
    unsigned char Value[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_DigestFinal_ex(Context.get(), Value, &Length);
    std::string Hex;
    for (unsigned int I = 0; I < Length; ++I) {
        char Two[3];
        std::snprintf(Two, sizeof Two, "%02x", Value[I]);
        Hex += Two;
    }
    return Hex;
}

// A file of Size pseudo-random bytes (a fixed sequence, so no run of them looks like a line).
void WriteSource(const std::string& Path, int64_t Size) {
    std::ofstream Out(Path, std::ios::binary);
    uint64_t State = 0x9E3779B97F4A7C15ULL;
    std::vector<char> Piece(1 << 20);
    for (int64_t Written = 0; Written < Size;) {
        for (char& C : Piece) {
            State ^= State << 13;
            State ^= State >> 7;
            State ^= State << 17;
            C = static_cast<char>(State);
        }
        const auto Count = static_cast<std::streamsize>(std::min<int64_t>(Size - Written, Piece.size()));
        Out.write(Piece.data(), Count);
        Written += Count;
    }
}

class TServerThread {
public:
    explicit TServerThread(bool Resumes = true, const std::string& Redis = {}) {
        server::TServerOptions Options;
        Options.RedisAddress = Redis;
        if (!Resumes)
            Options.ResumeGrace = std::chrono::milliseconds(0); // answers as a server without resume
        Options.ListenAddress = "127.0.0.1";
        Options.Port = 0;
        Options.ClientListInterval = std::chrono::milliseconds(20);
        Options.OnLog = [this](const std::string& Line) {
            std::lock_guard Guard(FLogLock);
            FLog.push_back(Line);
        };
        FServer =
            std::make_unique<server::TLinkwellServer>(std::move(Options), server::TAccounts::SinglePassword(Password));
        FServer->Open();
        FThread = std::thread([this] { FServer->Run(); });
    }
    ~TServerThread() {
        FServer->Stop();
        FThread.join();
    }
    uint16_t Port() const { return FServer->Port(); }
    bool Logged(const std::string& Text) const {
        std::lock_guard Guard(FLogLock);
        return std::any_of(FLog.begin(), FLog.end(),
                           [&](const std::string& Line) { return Line.find(Text) != std::string::npos; });
    }

private:
    mutable std::mutex FLogLock;
    std::vector<std::string> FLog;
    std::unique_ptr<server::TLinkwellServer> FServer;
    std::thread FThread;
};

// A component with Reconnect and ResumeTransfers on that writes down what its application sees
// and saves every offer it gets into a file of Directory.
class TPeer {
public:
    TPeer(uint16_t Port, const std::string& Login, const std::string& Directory)
        : FDirectory(Directory + "/" + Login + "-") {
        Client.SetHost("127.0.0.1");
        Client.SetPort(Port);
        Client.SetLoginName(Login);
        Client.SetUserName("User " + Login);
        Client.SetPassWord(Password);
        Client.SetReconnect(true);
        Client.SetReconnectMinDelay(20);
        Client.SetReconnectMaxDelay(200);
        Client.SetResumeTransfers(true);
        Client.SetOnReceiveMessage(
            [this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { Record(std::move(Message)); });
        Client.Connect();
    }
    void Poll() { Client.CheckIncomingMessages(); }

    TLinkwellClient Client;
    bool Up = false;
    int Offers = 0;
    std::vector<std::string> Received; // files of completed downloads
    std::vector<std::string> Cut;      // files of downloads the server cancelled (their upload broke off)
    std::vector<TMessageTransferResumed> Resumed;
    std::vector<std::string> Failures;
    std::vector<std::string> Chats;

private:
    void Record(std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Connected = dynamic_cast<TMessageConnected*>(Message.get())) {
            Up = Connected->Connected;
        } else if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
            ++Offers;
            (void)Message.release();
            std::unique_ptr<TMessageTransferRequest> Answer(Offer);
            Answer->Accept = true;
            Answer->SaveToFile = true;
            Answer->SaveToFileName = FDirectory + "received-" + std::to_string(Offers);
            Client.ActionMessageQueue->Add(std::move(Answer));
        } else if (auto* File = dynamic_cast<TMessageBinaryFile*>(Message.get())) {
            (File->DownloadProgress == 100 ? Received : Cut).push_back(File->LocalFileName);
        } else if (auto* Resume = dynamic_cast<TMessageTransferResumed*>(Message.get())) {
            Resumed.push_back(*Resume);
        } else if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(Message.get())) {
            Failures.push_back(std::to_string(Failed->ID) + ": " + Failed->Reason);
        } else if (auto* Chat = dynamic_cast<TMessageChat*>(Message.get())) {
            Chats.push_back(Chat->Text);
        }
    }
    std::string FDirectory; // the start of the names of its files
};

bool PollUntil(std::vector<TPeer*> Peers, const std::function<bool()>& Done) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (std::chrono::steady_clock::now() < Deadline) {
        for (TPeer* Peer : Peers)
            Peer->Poll();
        if (Done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

struct TCase {
    const char* Name;
    bool CutDownloader;                    // the recipient's connection is cut, else the uploader's
    std::vector<TCuttingRelay::TCut> Cuts; // one after the other, each on the connection after the last
    TRequireAgreement Agreement;
    bool ChangeSource; // the source is changed while the uploader is cut off
    bool ResumedUpload;
};

TEST(ResumeAfterBreak, EveryTransferCompletesOnceWithItsDigestWhereverTheConnectionIsCut) {
    using TWay = TCuttingRelay::TWay;
    const int64_t Blocks = PayloadBytes / BlockBytes;
    const std::vector<TCase> Cases = {
        {"upload cut inside a block's bytes",
         false,
         {{TWay::Up, "", 1, PayloadBytes * 3 / 10 + 777}},
         raTrue,
         false,
         true},
        {"upload without agreement cut inside a block header",
         false,
         {{TWay::Up, " 802\r\n", static_cast<int>(Blocks / 2), 2}},
         raFalse,
         false,
         true},
        {"upload cut right after its last block", false, {{TWay::Down, "resume done", 1, 0}}, raTrue, false, true},
        {"upload cut twice",
         false,
         {{TWay::Up, "", 1, PayloadBytes * 3 / 10 + 777}, {TWay::Up, "", 1, PayloadBytes / 4 + 5}},
         raTrue,
         false,
         true},
        {"download cut inside a block's bytes",
         true,
         {{TWay::Down, "", 1, PayloadBytes / 2 + 333}},
         raTrue,
         false,
         false},
        {"download cut inside a block header",
         true,
         {{TWay::Down, " 802\r\n", static_cast<int>(Blocks / 3), 2}},
         raTrue,
         false,
         false},
        {"download cut twice",
         true,
         {{TWay::Down, "", 1, PayloadBytes / 2 + 333}, {TWay::Down, "", 1, PayloadBytes / 5 + 11}},
         raTrue,
         false,
         false},
        {"source changed between the break and the resume",
         false,
         {{TWay::Up, "", 1, PayloadBytes / 4}},
         raTrue,
         true,
         true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Directory;
        const std::string Source = Directory.File("source.bin");
        WriteSource(Source, PayloadBytes);
        TServerThread Server;
        TCuttingRelay UploaderRelay(Server.Port());
        TCuttingRelay RecipientRelay(Server.Port());
        TPeer Uploader(UploaderRelay.Port(), "ann", Directory.Path());
        TPeer Recipient(RecipientRelay.Port(), "bob", Directory.Path());
        ASSERT_TRUE(PollUntil({&Uploader, &Recipient}, [&] {
            return Uploader.Up && Recipient.Up && Uploader.Client.ClientList->Clients().size() == 1;
        }));
        TCuttingRelay& Cutting = Case.CutDownloader ? RecipientRelay : UploaderRelay;
        Cutting.Hold(Case.ChangeSource);
        Cutting.Arm(Case.Cuts[0]);

        auto Upload = std::make_unique<TMessageBinaryFile>(Source, false);
        Upload->FileName = "source.bin";
        Upload->RequireAgreement = Case.Agreement;
        Uploader.Client.ActionMessageQueue->Add(std::move(Upload));

        // Each cut, then the next one armed for the connection that follows it; what each cut
        // connection had carried, per transfer ID, in the way that was cut.
        std::vector<std::map<int32_t, int64_t>> Carried;
        for (std::size_t Cut = 0; Cut < Case.Cuts.size(); ++Cut) {
            ASSERT_TRUE(PollUntil({&Uploader, &Recipient}, [&] { return Cutting.HasCut(); })) << "cut " << Cut;
            Carried.push_back(Cutting.CutPayload(Case.ResumedUpload ? TWay::Up : TWay::Down));
            if (Cut + 1 < Case.Cuts.size())
                Cutting.Arm(Case.Cuts[Cut + 1]);
        }
        if (Case.ChangeSource) {
            ASSERT_TRUE(PollUntil({&Uploader, &Recipient}, [&] { return !Uploader.Up; }));
            // Bytes the server already holds change: what it holds no longer matches the source.
            std::fstream Change(Source, std::ios::binary | std::ios::in | std::ios::out);
            Change.seekp(4096);
            Change.write("changed while cut off", 21);
            Change.close();
            Cutting.Hold(false);
        }
        const std::string Expected = Sha256OfFile(Source);

        ASSERT_TRUE(
            PollUntil({&Uploader, &Recipient},
                      [&] { return Recipient.Received.size() >= 1 && Uploader.Client.Stats().UploadsCompleted >= 1; }))
            << "uploads " << Uploader.Client.Stats().UploadsCompleted << ", received " << Recipient.Received.size()
            << ", failures " << ::testing::PrintToString(Uploader.Failures)
            << ::testing::PrintToString(Recipient.Failures);
        // A chat line after it: once it has arrived, so has anything the server sent before it
        // (a second offer of the same upload, say).
        auto Barrier = std::make_unique<TMessageChat>();
        Barrier->Text = "after the transfer";
        Uploader.Client.ActionMessageQueue->Add(std::move(Barrier));
        ASSERT_TRUE(PollUntil({&Uploader, &Recipient}, [&] { return !Recipient.Chats.empty(); }));

        EXPECT_EQ(Uploader.Client.Stats().UploadsCompleted, 1U);
        EXPECT_EQ(Uploader.Client.Stats().UploadsFailed, 0U);
        // The recipient is offered the upload when it starts; an upload cut before its end is
        // cancelled there at the break, and offered afresh once its sender has resumed it whole.
        const std::size_t CutAtRecipient = Case.ResumedUpload && Case.Cuts[0].Way == TWay::Up ? 1 : 0;
        EXPECT_EQ(Recipient.Cut.size(), CutAtRecipient);
        EXPECT_EQ(Recipient.Offers, 1 + static_cast<int>(CutAtRecipient));
        ASSERT_EQ(Recipient.Received.size(), 1U);
        EXPECT_EQ(Recipient.Client.Stats().DownloadsFailed, 0U);
        EXPECT_TRUE(Uploader.Failures.empty() && Recipient.Failures.empty())
            << ::testing::PrintToString(Uploader.Failures) << ::testing::PrintToString(Recipient.Failures);
        EXPECT_EQ(Sha256OfFile(Recipient.Received[0]), Expected);

        TPeer& Resuming = Case.ResumedUpload ? Uploader : Recipient;
        ASSERT_EQ(Resuming.Resumed.size(), Case.Cuts.size());
        int64_t Before = 0; // where the transfer stood when the cut connection began
        for (std::size_t Cut = 0; Cut < Case.Cuts.size(); ++Cut) {
            SCOPED_TRACE("cut " + std::to_string(Cut));
            const TMessageTransferResumed& Resumed = Resuming.Resumed[Cut];
            EXPECT_EQ(Resumed.Upload, Case.ResumedUpload);
            if (Case.ChangeSource) {
                EXPECT_TRUE(Resumed.Restarted);
                EXPECT_EQ(Resumed.Offset, 0);
                EXPECT_FALSE(Resumed.Reason.empty());
                continue;
            }
            EXPECT_FALSE(Resumed.Restarted) << Resumed.Reason;
            if (Case.ResumedUpload) {
                // The server kept exactly the bytes that reached it; what was sent again is what
                // the client had handed to the network beyond them, and nothing when they were
                // all there.
                const int64_t Reached = Before + Carried[Cut][Resumed.ID];
                EXPECT_EQ(Resumed.Offset, Reached);
                const int64_t Resent = Resumed.Reached - Resumed.Offset;
                EXPECT_GE(Resent, 0);
                EXPECT_LE(Resent, Resumed.Reached - Reached);
                if (Case.Cuts[Cut].Way == TWay::Down) {
                    EXPECT_EQ(Resumed.Offset, PayloadBytes);
                }
                std::printf("[ measured ] %s, cut %zu: handed to the network %lld, reached the server %lld, sent "
                            "again %lld\n",
                            Case.Name, Cut + 1, static_cast<long long>(Resumed.Reached),
                            static_cast<long long>(Reached), static_cast<long long>(Resent));
            } else {
                // The recipient keeps whole blocks: it carries on from the last one that arrived
                // whole.
                const int64_t Reached = Before + Carried[Cut][Resumed.PreviousID];
                EXPECT_LE(Resumed.Offset, Reached);
                EXPECT_LT(Reached - Resumed.Offset, BlockBytes);
                EXPECT_GT(Resumed.Offset, Before);
                std::printf("[ measured ] %s, cut %zu: reached the recipient %lld, kept %lld, sent again %lld\n",
                            Case.Name, Cut + 1, static_cast<long long>(Reached), static_cast<long long>(Resumed.Offset),
                            static_cast<long long>(Reached - Resumed.Offset));
            }
            Before = Resumed.Offset;
        }
    }
}

// A kept transfer ends exactly once also when it never resumes: the series gives up (every
// attempt fails), or the application disconnects while an attempt waits.
TEST(ResumeAfterBreak, AKeptTransferFailsOnceWhenTheSeriesEndsBeforeItResumes) {
    for (const bool GiveUp : {true, false}) {
        SCOPED_TRACE(GiveUp ? "the series gives up" : "the application disconnects");
        TTempDir Directory;
        const std::string Source = Directory.File("source.bin");
        const int64_t Size = 4 * 1048576;
        WriteSource(Source, Size);
        TServerThread Server;
        TCuttingRelay Relay(Server.Port());
        TPeer Uploader(Relay.Port(), "ann", Directory.Path());
        Uploader.Client.SetReconnectMaxAttempts(2);
        ASSERT_TRUE(PollUntil({&Uploader}, [&] { return Uploader.Up; }));
        Relay.Arm({TCuttingRelay::TWay::Up, "", 1, Size / 2});
        auto Upload = std::make_unique<TMessageBinaryFile>(Source, false);
        Upload->FileName = "source.bin";
        Uploader.Client.ActionMessageQueue->Add(std::move(Upload));
        ASSERT_TRUE(PollUntil({&Uploader}, [&] { return Relay.HasCut() && !Uploader.Up; }));
        // Attempts reach the relay, which finds nothing behind it and closes them.
        Relay.SetTarget(FreeLoopbackPort());
        if (!GiveUp)
            Uploader.Client.Disconnect();
        ASSERT_TRUE(PollUntil({&Uploader}, [&] { return Uploader.Failures.size() == 1; }));
        if (GiveUp) {
            ASSERT_TRUE(PollUntil({&Uploader},
                                  [&] { return !Uploader.Client.ReconnectPending() && !Uploader.Client.Active(); }));
        }
        Uploader.Poll();
        ASSERT_EQ(Uploader.Failures.size(), 1U);
        EXPECT_NE(Uploader.Failures[0].find(GiveUp ? "the reconnect series gave up" : "closed before the transfer"),
                  std::string::npos)
            << Uploader.Failures[0];
        EXPECT_EQ(Uploader.Client.Stats().UploadsFailed, 1U);
        EXPECT_EQ(Uploader.Client.Stats().UploadsCompleted, 0U);
        EXPECT_TRUE(Uploader.Resumed.empty());
    }
}

// A server that does not resume transfers: the client with the setting on behaves as without it.
// An upload completes when its last byte is handed to the network, and one that a break cuts
// ends with TMessageTransferFailed and is not taken up again.
TEST(ResumeAfterBreak, AgainstAServerThatDoesNotResumeTransfersEndAsWithoutIt) {
    TTempDir Directory;
    const std::string Source = Directory.File("source.bin");
    const int64_t Size = 4 * 1048576;
    WriteSource(Source, Size);
    TServerThread Server(false);
    TCuttingRelay Relay(Server.Port());
    TPeer Uploader(Relay.Port(), "ann", Directory.Path());
    TPeer Recipient(Server.Port(), "bob", Directory.Path());
    ASSERT_TRUE(PollUntil({&Uploader, &Recipient}, [&] {
        return Uploader.Up && Recipient.Up && Uploader.Client.ClientList->Clients().size() == 1;
    }));
    Relay.Arm({TCuttingRelay::TWay::Up, "", 1, Size / 2});
    auto Cut = std::make_unique<TMessageBinaryFile>(Source, false);
    Cut->FileName = "cut.bin";
    Uploader.Client.ActionMessageQueue->Add(std::move(Cut));
    ASSERT_TRUE(PollUntil({&Uploader, &Recipient}, [&] { return Uploader.Failures.size() == 1 && Uploader.Up; }));
    auto Whole = std::make_unique<TMessageBinaryFile>(Source, false);
    Whole->FileName = "whole.bin";
    Uploader.Client.ActionMessageQueue->Add(std::move(Whole));
    ASSERT_TRUE(PollUntil({&Uploader, &Recipient}, [&] { return Recipient.Received.size() == 1; }));
    EXPECT_EQ(Sha256OfFile(Recipient.Received[0]), Sha256OfFile(Source));
    // Offered the cut upload at its start, the recipient was told when it broke off (it holds a
    // cut download when it had accepted before that).
    EXPECT_EQ(Recipient.Offers, 2);
    EXPECT_LE(Recipient.Cut.size(), 1U);
    EXPECT_EQ(Uploader.Client.Stats().UploadsCompleted, 1U);
    EXPECT_EQ(Uploader.Client.Stats().UploadsFailed, 1U);
    EXPECT_TRUE(Uploader.Resumed.empty());
}

// Across nodes: the node where the uploader's connection broke shares what it kept through Redis,
// and the node the balancer sends the uploader to next takes it up, so the upload resumes there
// from exactly what had reached the first node, and still arrives once and whole (relayed from
// the second node to a recipient at the first).
TEST(ResumeAfterBreak, AnUploaderThatComesBackThroughAnotherNodeResumesThere) {
    TRedisUnderTest Redis;
    TTempDir Directory;
    const std::string Source = Directory.File("source.bin");
    const int64_t Size = 8 * 1048576;
    WriteSource(Source, Size);
    TServerThread First(true, Redis.Address());
    TServerThread Second(true, Redis.Address());
    TCuttingRelay Balancer(First.Port());
    TPeer Uploader(Balancer.Port(), "ann", Directory.Path());
    TPeer Recipient(First.Port(), "bob", Directory.Path());
    TPeer Witness(Second.Port(), "cyd", Directory.Path());
    // Each node sees the other (the lists span both), so the upload reaches bob from either.
    ASSERT_TRUE(PollUntil({&Uploader, &Recipient, &Witness}, [&] {
        return Uploader.Up && Recipient.Up && Witness.Up && Recipient.Client.ClientList->Clients().size() == 2 &&
               Witness.Client.ClientList->Clients().size() == 2;
    }));
    Balancer.Hold(true);
    Balancer.Arm({TCuttingRelay::TWay::Up, "", 1, Size / 2 + 12345});
    auto Upload = std::make_unique<TMessageBinaryFile>(Source, false);
    Upload->FileName = "source.bin";
    Uploader.Client.ActionMessageQueue->Add(std::move(Upload));
    ASSERT_TRUE(PollUntil({&Uploader, &Recipient, &Witness}, [&] { return Balancer.HasCut() && !Uploader.Up; }));
    const std::map<int32_t, int64_t> Carried = Balancer.CutPayload(TCuttingRelay::TWay::Up);
    // Back through the other node once the first one has shared its part.
    ASSERT_TRUE(
        PollUntil({&Uploader, &Recipient, &Witness}, [&] { return First.Logged("shared with the other nodes"); }));
    Balancer.SetTarget(Second.Port());
    Balancer.Hold(false);
    ASSERT_TRUE(PollUntil({&Uploader, &Recipient, &Witness}, [&] {
        return Recipient.Received.size() == 1 && Uploader.Client.Stats().UploadsCompleted == 1;
    })) << ::testing::PrintToString(Uploader.Failures);
    EXPECT_TRUE(Second.Logged("taken up from another node"));
    EXPECT_EQ(Sha256OfFile(Recipient.Received[0]), Sha256OfFile(Source));
    // Offered by the first node when the upload started, cancelled there at the break, and
    // offered again whole from the second node.
    EXPECT_EQ(Recipient.Offers, 2);
    EXPECT_EQ(Recipient.Cut.size(), 1U);
    EXPECT_EQ(Uploader.Client.Stats().UploadsFailed, 0U);
    ASSERT_TRUE(PollUntil({&Uploader, &Recipient, &Witness}, [&] { return Witness.Received.size() == 1; }));
    EXPECT_EQ(Sha256OfFile(Witness.Received[0]), Sha256OfFile(Source));
    EXPECT_EQ(Witness.Offers, 1);
    ASSERT_EQ(Uploader.Resumed.size(), 1U);
    EXPECT_FALSE(Uploader.Resumed[0].Restarted) << Uploader.Resumed[0].Reason;
    ASSERT_EQ(Carried.count(Uploader.Resumed[0].ID), 1U);
    EXPECT_EQ(Uploader.Resumed[0].Offset, Carried.at(Uploader.Resumed[0].ID));
}

} // namespace
} // namespace linkwell::test
