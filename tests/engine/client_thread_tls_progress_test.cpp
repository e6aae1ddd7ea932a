// The connection thread inside TLS (login, lines and blocks both ways, a refused certificate),
// and the figures of progress reports, checked field by field.

#include <cmath>

#include "ClientThreadFixture.h"
#include "support/TestCerts.h"

namespace linkwell::test {
namespace {

class TLSClientThreadTest : public ClientThreadTest {
protected:
    void UseTLS(const std::string& CertFile = {}, const std::string& KeyFile = {}) {
        TPeerOptions Options;
        Options.TLS = TPeerTLS::On;
        Options.CertFile = CertFile;
        Options.KeyFile = KeyFile;
        Peer.emplace(Options);
        Parameters.Host = Peer->Host();
        Parameters.Port = Peer->Port();
        Parameters.SSLTLSUse = true;
        Parameters.TLS.CAFile = TestCerts().CAFile;
    }
};

TEST_F(TLSClientThreadTest, LoginLinesAndBlocksInsideTLS) {
    UseTLS();
    Parameters.LoginHashingMode = hmOpenSSL;
    StartAndLogIn();
    // Many lines in one piece: all are handled although the socket has nothing more to say.
    std::string Burst;
    for (int I = 0; I < 20; ++I)
        Burst += "0 111 line " + std::to_string(I) + "\r\n";
    Peer->SendRaw(Burst);
    std::vector<std::string> Want;
    for (int I = 0; I < 20; ++I)
        Want.push_back("chat: line " + std::to_string(I));
    EXPECT_EQ(Collect(Want.back()), Want);

    const std::string Bytes = Pattern(40000);
    Peer->SendLine("-5 802 1 40000 \"in\" 0");
    Peer->SendLine("40000");
    Peer->SendRaw(Bytes);
    EXPECT_EQ(Collect("binary: -5 1 40000 [in] [0] size 40000 at 0").size(), 5u);
    EXPECT_TRUE(StreamBytes(*KeptAs<TMessageBinary>(0)->Data) == Bytes);

    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = -6;
    Upload->FileName = "out";
    Upload->RequireAgreement = raFalse;
    Queue(std::move(Upload));
    ASSERT_TRUE(Peer->ExpectLine("-6 802 0 40000 \"out\" 0"));
    ASSERT_TRUE(Peer->ExpectLine("32768"));
    auto First = Peer->ReadRaw(32768);
    ASSERT_TRUE(First && *First == Bytes.substr(0, 32768));
    ASSERT_TRUE(Peer->ExpectLine("-6 802"));
    ASSERT_TRUE(Peer->ExpectLine("7232"));
    auto Second = Peer->ReadRaw(7232);
    ASSERT_TRUE(Second && *Second == Bytes.substr(32768));
    EXPECT_EQ(Collect("log: Successfully sent binary: -6 out").size(), 4u);
    EndByOwner();
}

// The record carries TLS twice: SSLTLSUse and the group's own Enabled. Either one asks for TLS,
// so a record filled through the group alone never falls back to a plain connection.
TEST_F(TLSClientThreadTest, TheTLSGroupsEnabledAloneRunsTLS) {
    UseTLS();
    Parameters.SSLTLSUse = false;
    Parameters.TLS.Enabled = true;
    StartAndLogIn();
    Peer->SendLine("0 111 inside");
    EXPECT_EQ(Collect("chat: inside"), std::vector<std::string>{"chat: inside"});
    EndByOwner();
}

TEST_F(TLSClientThreadTest, UntrustedCertificateTakesTheConnectErrorRoad) {
    UseTLS(TestCerts().SelfSignedCert, TestCerts().SelfSignedKey);
    Start();
    ASSERT_TRUE(WaitFinished());
    const auto Seen = Drain();
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0], "info: Connecting to server: " + Address());
    EXPECT_EQ(Seen[1].rfind("info: Error connecting to server: ", 0), 0u) << Seen[1];
    EXPECT_NE(Seen[1].find("certificate"), std::string::npos) << Seen[1];
}

// ---------------------------------------------------------------------------------------------
// Progress figures

class ProgressTest : public ClientThreadTest {
protected:
    // The next progress report; other messages are described into Other.
    std::unique_ptr<TMessageProgress> NextProgress(std::vector<std::string>* Other = nullptr) {
        for (;;) {
            auto Message = Pop();
            if (!Message)
                return nullptr;
            if (auto* Progress = dynamic_cast<TMessageProgress*>(Message.get())) {
                Message.release();
                return std::unique_ptr<TMessageProgress>(Progress);
            }
            if (Other)
                Other->push_back(Describe(Message.get()));
        }
    }

    static void ExpectStartReport(const TMessageProgress& P, int32_t ID) {
        EXPECT_EQ(P.ID, ID);
        EXPECT_EQ(P.Progress, 0);
        EXPECT_EQ(P.ElapsedTime, 0);
        EXPECT_EQ(P.EstimatedTime, 0);
        EXPECT_EQ(P.RemainingTime, 0);
        EXPECT_EQ(P.TransferRate, 0u);
    }

    static void ExpectEndReport(const TMessageProgress& P, int32_t ID, int64_t Bytes) {
        EXPECT_EQ(P.ID, ID);
        EXPECT_EQ(P.Progress, 100);
        EXPECT_EQ(P.EstimatedTime, 0);
        EXPECT_EQ(P.RemainingTime, 0);
        EXPECT_GE(P.ElapsedTime, 0);
        // The rate is the bytes over the elapsed seconds (the bytes themselves when no time passed).
        const double Expected = P.ElapsedTime == 0 ? Bytes : Bytes / (P.ElapsedTime * 86400.0);
        EXPECT_NEAR(P.TransferRate, std::min(Expected, 4294967295.0), 1.0);
    }
};

// A download whose second half arrives late: one interim report with figures that fit each other.
TEST_F(ProgressTest, DownloadInterimReport) {
    StartAndLogIn();
    Peer->SendLine("-5 802 1 10 \"p\" 0");
    Peer->SendLine("5");
    auto Start = NextProgress();
    ASSERT_TRUE(Start);
    ExpectStartReport(*Start, -5);
    // The first report is posted before the raw bytes are read: whatever comes later than 250 ms
    // after it gives an interim report.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Peer->SendRaw("12345");
    auto Interim = NextProgress();
    ASSERT_TRUE(Interim);
    EXPECT_EQ(Interim->ID, -5);
    EXPECT_EQ(Interim->Progress, 50);
    EXPECT_GT(Interim->ElapsedTime, 0);
    EXPECT_NEAR(Interim->EstimatedTime, 2 * Interim->ElapsedTime, 1e-12);
    EXPECT_NEAR(Interim->RemainingTime, Interim->EstimatedTime - Interim->ElapsedTime, 1e-12);
    EXPECT_NEAR(Interim->TransferRate, 5 / (Interim->ElapsedTime * 86400.0), 1.0);
    Peer->SendLine("-5 802");
    Peer->SendLine("5");
    Peer->SendRaw("67890");
    auto End = NextProgress();
    ASSERT_TRUE(End);
    ExpectEndReport(*End, -5, 10);
    EXPECT_EQ(Collect("binary: -5 1 10 [p] [0] size 10 at 0").back(), "binary: -5 1 10 [p] [0] size 10 at 0");
    EndByOwner();
}

// Nothing to measure against (a total size of 0): the interim report says 0 % at rate 0 instead
// of dividing by zero.
TEST_F(ProgressTest, DownloadInterimReportWithoutATotal) {
    StartAndLogIn();
    Peer->SendLine("-5 802 1 0 \"p\" 0");
    Peer->SendLine("5");
    auto Start = NextProgress();
    ASSERT_TRUE(Start);
    ExpectStartReport(*Start, -5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Peer->SendRaw("12345");
    auto Interim = NextProgress();
    ASSERT_TRUE(Interim);
    EXPECT_EQ(Interim->Progress, 0);
    EXPECT_GT(Interim->ElapsedTime, 0);
    EXPECT_EQ(Interim->EstimatedTime, 0);
    EXPECT_EQ(Interim->RemainingTime, 0);
    EXPECT_EQ(Interim->TransferRate, 0u);
    Peer->SendLine("0 111 next"); // the download stays open (5 of 0 bytes); the connection goes on
    EXPECT_EQ(Collect("chat: next").back(), "chat: next");
    // It ends as failed with the connection.
    Thread->Terminate();
    const std::string Reason = "the connection ended before the transfer was complete";
    std::vector<std::string> Want = {"log: Download failed: -5 p: " + Reason, "failed: download -5: " + Reason};
    for (const auto& Text : OwnerEnd())
        Want.push_back(Text);
    EXPECT_EQ(Collect(Want.back()), Want);
    Finish();
}

// An upload held up by a peer that stops reading: the reports rise, interim figures fit each
// other, and the last says 100 % with nothing remaining.
TEST_F(ProgressTest, UploadReports) {
    StartAndLogIn();
    // More than the socket buffers hold while the peer does not read (the client's holds a few
    // packets), so a write takes more than 250 ms.
    const std::string Bytes = Pattern(1024 * 1024);
    Peer->StopReading();
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = -7;
    Upload->RequireAgreement = raFalse;
    Queue(std::move(Upload));
    auto Start = NextProgress();
    ASSERT_TRUE(Start);
    ExpectStartReport(*Start, -7);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client blocks in a write
    Peer->ResumeReading();

    // Take what the peer receives while the reports come, or the client would stall again.
    std::vector<std::unique_ptr<TMessageProgress>> Reports;
    std::vector<std::string> Other;
    std::size_t Received = 0;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * WaitMs);
    while ((Reports.empty() || Reports.back()->EstimatedTime != 0) && std::chrono::steady_clock::now() < Deadline) {
        Received += Peer->TakeReceived().size();
        auto Message = Pop(1);
        if (auto* Progress = dynamic_cast<TMessageProgress*>(Message.get())) {
            Message.release();
            Reports.emplace_back(Progress);
        } else if (Message) {
            Other.push_back(Describe(Message.get()));
        }
    }
    ASSERT_FALSE(Reports.empty());
    ASSERT_EQ(Reports.back()->EstimatedTime, 0) << "no final report";
    ExpectEndReport(*Reports.back(), -7, static_cast<int64_t>(Bytes.size()));
    EXPECT_GE(Reports.size(), 2u); // at least one interim report: a write took more than 250 ms
    int32_t Last = 0;
    for (std::size_t I = 0; I + 1 < Reports.size(); ++I) {
        const TMessageProgress& P = *Reports[I];
        EXPECT_EQ(P.ID, -7);
        EXPECT_GE(P.Progress, Last);
        Last = P.Progress;
        EXPECT_GT(P.Progress, 0);
        EXPECT_LE(P.Progress, 100);
        EXPECT_GT(P.ElapsedTime, 0);
        EXPECT_GT(P.EstimatedTime, P.ElapsedTime * 0.999);
        EXPECT_NEAR(P.RemainingTime, P.EstimatedTime - P.ElapsedTime, 1e-12);
        // The rate of an interim report is the whole transfer's bytes over the time so far.
        EXPECT_NEAR(P.TransferRate, Bytes.size() / (P.ElapsedTime * 86400.0), 1.0);
    }
    EXPECT_EQ(Other, (std::vector<std::string>{"log: Upload started: -7 "}));
    while (Received < Bytes.size() && std::chrono::steady_clock::now() < Deadline)
        Received += Peer->TakeReceived().size();
    EXPECT_GT(Received, Bytes.size()); // the payload and the block lines
    EXPECT_EQ(Collect("log: Successfully sent binary: -7 ").back(), "log: Successfully sent binary: -7 ");
    EndByOwner();
}

} // namespace
} // namespace linkwell::test
