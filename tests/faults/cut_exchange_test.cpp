// The scripted exchange cut by the peer at every byte offset of the server's side, and delivered
// one byte per write.
//
// The client queues a chat line, a command (ID -77), an upload that needs agreement (ID -5) and
// one the server will cancel (ID -6), then connects. The server's side: the login, a relayed chat
// line, the answer to the command, a keep-alive probe, the acceptance of upload -5, an unannounced
// download (9), a download that the server cancels half-way (8), the cancel of upload -6, a
// client-list document and a last chat line.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultHarness.h"

namespace linkwell::test {
namespace {

constexpr int32_t UploadSize = 1000;

std::string ServerSide() {
    const std::string ClientList = "\xEF\xBB\xBF{0F8FAD5B-D9CB-469F-A165-70867728950E},LOGINNAME=bob,"
                                   "USERNAME=Bob,IPADDRESS=127.0.0.1\r\n";
    return LoginScript() +                                            //
           "0 111 bob: hello\r\n" +                                   //
           "-77 700 echo hi there\r\n" +                              //
           "PING\r\n" +                                               //
           "-5 200 801\r\n" +                                         //
           Block("9 802 2 300 \"data one.bin\" 0", Pattern(300, 9)) + //
           Block("8 802 2 500 \"part.bin\" 0", Pattern(200, 8)) +     //
           "8 809\r\n" +                                              //
           "-6 809\r\n" +                                             //
           Block("1 802 1000 " + std::to_string(ClientList.size()) + " \"clients.txt\" 0", ClientList) +
           "0 111 bob: bye\r\n";
}

void QueueActions(TFaultClient& F) {
    auto Chat = std::make_unique<TMessageChat>();
    Chat->Text = "hi from the client";
    F.Client.ActionMessageQueue->Add(std::move(Chat));
    auto Command = std::make_unique<TMessageCommand>();
    Command->ID = -77;
    Command->Command = "echo";
    Command->Arguments = "hi there";
    F.Client.ActionMessageQueue->Add(std::move(Command));
    for (int32_t ID : {-5, -6}) {
        auto Upload = std::make_unique<TMessageBinaryMemory>();
        const std::string Bytes = Pattern(ID == -5 ? UploadSize : 100, static_cast<unsigned>(-ID));
        Upload->Data->Write(Bytes.data(), Bytes.size());
        Upload->ID = ID;
        Upload->DataType = 2;
        Upload->FileName = "upload" + std::to_string(-ID) + ".bin";
        Upload->RequireAgreement = raTrue;
        F.Client.ActionMessageQueue->Add(std::move(Upload));
    }
}

// What the application receives from the whole exchange, upload -5 left aside (its reports
// interleave with the inbound lines by timing).
std::vector<std::string> ExpectedResults() {
    return {
        "connected true",
        "chat bob: hello",
        "command -77 echo hi there",
        "progress #9 0",
        "progress #9 100",
        "binary #9 data one.bin 300 " + std::to_string(std::hash<std::string>{}(Pattern(300, 9))),
        "progress #8 0",
        "binary #8 part.bin 200 " + std::to_string(std::hash<std::string>{}(Pattern(200, 8))),
        "binary #-6 upload6.bin 100 " + std::to_string(std::hash<std::string>{}(Pattern(100, 6))),
        "progress #1 0",
        "progress #1 100",
        "join bob",
        "chat bob: bye",
        "connected false",
        "terminated",
    };
}

// Upload -5's results, and the failures of uploads that a cut left unfinished (they end as failed
// when the connection ends, at a moment that depends on the cut), are left aside; so is the
// failure of a download the cut left unfinished (checked on its own).
std::vector<std::string> WithoutUpload(const TRun& Run) {
    std::vector<std::string> Out;
    for (const std::string& R : Run.Results)
        if (R.find("#-5 ") == std::string::npos && R.rfind("failed upload #", 0) != 0 &&
            R.rfind("failed download #", 0) != 0)
            Out.push_back(R);
    return Out;
}

class CutExchange : public ::testing::Test {
protected:
    void SetUp() override {
        FListener = fuzz::ListenLoopback(FPort);
        ASSERT_NE(FListener, fuzz::NoSocket);
    }
    void TearDown() override {
        if (FListener != fuzz::NoSocket)
            fuzz::CloseSocket(FListener);
    }

    // One connection: the server's side goes out as Bytes, cut into writes of WriteSize bytes;
    // then, when WaitForUpload, the peer reads until upload -5 has fully arrived; then it closes
    // its sending side and reads until the client has ended.
    TRun RunOnce(std::string_view Bytes, std::size_t WriteSize, bool WaitForUpload) {
        TFaultClient F(FPort);
        QueueActions(F);
        F.Client.Connect();
        TPeerSocket Peer(fuzz::AcceptWithin(FListener, 10000));
        EXPECT_TRUE(Peer.Valid()) << "the client did not connect";
        if (!Peer.Valid())
            return F.Run;
        for (std::size_t At = 0; At < Bytes.size(); At += WriteSize) {
            if (!Peer.WriteAll(Bytes.substr(At, WriteSize), 10000))
                break; // the client has gone; what it got is what it got
            F.Client.CheckIncomingMessages();
            if (WriteSize == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(50)); // let the client meet each piece
        }
        if (WaitForUpload) {
            auto Deadline = TSteady::now() + std::chrono::seconds(20);
            while (ParseClientOutput(Peer.AllReceived()).Payloads[-5].size() < UploadSize &&
                   TSteady::now() < Deadline) {
                Peer.Pump(5);
                F.Client.CheckIncomingMessages();
            }
        }
        Peer.ShutdownWrite();
        EXPECT_TRUE(F.WaitEnd(&Peer, 10000)) << "the connection thread did not end after a cut at " << Bytes.size();
        F.Client.Disconnect();
        F.Client.CheckIncomingMessages();
        F.Run.Logs.push_back("client wrote: " + std::to_string(Peer.AllReceived().size()) + " bytes");
        FLastClientBytes = Peer.AllReceived();
        return F.Run;
    }

    fuzz::TSocket FListener = fuzz::NoSocket;
    uint16_t FPort = 0;
    std::string FLastClientBytes;
};

TEST_F(CutExchange, EveryByteOffsetEndsTheConnectionCleanly) {
    const std::string Script = ServerSide();
    const std::size_t VerdictEnd = LoginScript().find("200 OK\r\n") + 8;
    std::size_t Cuts = 0;
    for (std::size_t Cut = 0; Cut <= Script.size(); ++Cut) {
        SCOPED_TRACE("cut after " + std::to_string(Cut) + " of " + std::to_string(Script.size()) + " bytes");
        TRun Run = RunOnce(std::string_view(Script).substr(0, Cut), Script.size() + 1, false);
        ++Cuts;
        ASSERT_TRUE(Run.Ended);
        const bool Accepted = std::find(Run.Results.begin(), Run.Results.end(), "connected true") != Run.Results.end();
        if (Cut < VerdictEnd) {
            // Cut before the verdict: the connect attempt fails; nothing says connected.
            EXPECT_FALSE(Accepted);
            EXPECT_TRUE(Run.ConnectFailed);
            continue;
        }
        // Once the application was told "connected", it must also be told the end.
        ASSERT_TRUE(Accepted);
        ASSERT_GE(Run.Results.size(), 2u);
        EXPECT_EQ(Run.Results.back(), "terminated");
        EXPECT_EQ(Run.Results[Run.Results.size() - 2], "connected false");
        EXPECT_EQ(std::count(Run.Results.begin(), Run.Results.end(), "connected false"), 1);
        EXPECT_EQ(std::count(Run.Results.begin(), Run.Results.end(), "terminated"), 1);
        // Nothing that the protocol delivered before the cut is lost: the results are the first
        // ones of the whole exchange, in the same order.
        std::vector<std::string> Got = WithoutUpload(Run);
        Got.resize(Got.size() - 2);
        const std::vector<std::string> Full = ExpectedResults();
        ASSERT_LE(Got.size(), Full.size() - 2);
        EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Full.begin()));
        // Each upload ends at most once: sent (100 %) or failed for -5; handed back by the
        // server's cancel or failed for -6. None is ever both.
        const auto Count = [&](const std::string& R) { return std::count(Run.Results.begin(), Run.Results.end(), R); };
        EXPECT_LE(Count("progress #-5 100") + Count("failed upload #-5"), 1);
        EXPECT_LE(std::count_if(Run.Results.begin(), Run.Results.end(),
                                [](const std::string& R) { return R.rfind("binary #-6 ", 0) == 0; }) +
                      Count("failed upload #-6"),
                  1);
        // Each download that started ends once: handed on, or failed when the cut left it
        // unfinished; the client-list document (1), which the application never receives, is
        // never reported as failed.
        for (const std::string ID : {"9", "8"}) {
            const bool Started = Count("progress #" + ID + " 0") == 1;
            const auto Handed = std::count_if(Run.Results.begin(), Run.Results.end(), [&](const std::string& R) {
                return R.rfind("binary #" + ID + " ", 0) == 0;
            });
            EXPECT_EQ(Handed + Count("failed download #" + ID), Started ? 1 : 0) << "download " << ID;
        }
        EXPECT_EQ(Count("failed download #1"), 0);
        // A download handed on is whole: 9 complete, 8 with exactly the 200 bytes that came.
        for (const auto& [ID, Payload] : Run.Payloads) {
            if (ID == 9) {
                EXPECT_EQ(Payload, Pattern(300, 9));
            } else if (ID == 8) {
                EXPECT_EQ(Payload, Pattern(200, 8));
            }
        }
        if (HasFailure())
            break; // one cut's transcript is enough to see the fault
    }
    RecordProperty("offsets_cut", static_cast<int>(Cuts));
    std::printf("[ faults   ] cut the server's side at %zu byte offsets\n", Cuts);
}

TEST_F(CutExchange, OneByteWritesGiveTheSameResultsAsOneWrite) {
    const std::string Script = ServerSide();
    TRun Whole = RunOnce(Script, Script.size(), true);
    const TClientOutput WholeOut = ParseClientOutput(FLastClientBytes);
    TRun Bytewise = RunOnce(Script, 1, true);
    const TClientOutput BytewiseOut = ParseClientOutput(FLastClientBytes);

    // The whole exchange happened.
    const std::vector<std::string> Expected = ExpectedResults();
    // Upload -5 runs beside the inbound lines; its reports are compared on their own.
    EXPECT_EQ(WithoutUpload(Whole), Expected);
    EXPECT_EQ(WithoutUpload(Bytewise), WithoutUpload(Whole));
    EXPECT_EQ(ResultsOf(Bytewise, "#-5 "), ResultsOf(Whole, "#-5 "));
    EXPECT_EQ(ResultsOf(Whole, "#-5 "), (std::vector<std::string>{"progress #-5 0", "progress #-5 100"}));

    // The server received the same from both: the upload whole, the same lines.
    EXPECT_EQ(WholeOut.Payloads.at(-5), Pattern(UploadSize, 5));
    EXPECT_EQ(BytewiseOut.Payloads.at(-5), Pattern(UploadSize, 5));
    // Lines of actions and answers to probes interleave by timing; the same lines went out.
    std::vector<std::string> WholeLines = WholeOut.Lines;
    std::vector<std::string> BytewiseLines = BytewiseOut.Lines;
    std::sort(WholeLines.begin(), WholeLines.end());
    std::sort(BytewiseLines.begin(), BytewiseLines.end());
    EXPECT_EQ(BytewiseLines, WholeLines);
    for (const std::string Line : {"0 111 hi from the client", "-77 700 echo hi there", "PONG"})
        EXPECT_NE(std::find(WholeOut.Lines.begin(), WholeOut.Lines.end(), Line), WholeOut.Lines.end()) << Line;
}

} // namespace
} // namespace linkwell::test
