// linkwell-cli's limits and pauses against the real server: an upload paused and continued under
// --limit-rate, a download paused and continued (the server holds it), each told as paused and
// continued events and ending with the right SHA-256; --limit-rate read strictly.

#include "E2EHarness.h"

namespace linkwell::test::e2e {
namespace {

using E2E = TE2ETest;

int IDOf(const json& Event) {
    return Event["id"].get<int>();
}

TEST_F(E2E, PausedAndContinuedUploadAndDownload) {
    StartServer();
    // Both limited, so that each transfer lasts a few seconds: the pauses land in the middle.
    TCliProcess& Alice = StartCli({.User = "alice", .Login = "alice", .Extra = {"--limit-rate", "64K"}});
    TCliProcess& Bob = StartCli({.User = "bob", .Login = "bob", .Extra = {"--accept-memory", "--limit-rate", "64K"}});
    ASSERT_TRUE(Alice.WaitEvent("join", [](const json& E) { return E.value("user", "") == "bob"; }));
    const std::string Payload = RandomBytes(256 * 1024, 11);

    Alice.Line("/send " + Dir.WriteFile("paced.bin", Payload));
    auto Upload = Alice.WaitEvent("upload");
    ASSERT_TRUE(Upload);
    const std::string UploadID = std::to_string(IDOf(*Upload));
    Alice.Line("/pause " + UploadID);
    auto Paused = Alice.WaitEvent("paused");
    ASSERT_TRUE(Paused);
    EXPECT_EQ(IDOf(*Paused), IDOf(*Upload));
    EXPECT_EQ((*Paused)["direction"], "upload");
    Alice.Line("/cmd echo while paused");
    ASSERT_TRUE(Alice.WaitEvent("command", [](const json& E) { return E.value("arguments", "") == "while paused"; }));
    Alice.Line("/continue " + UploadID);
    auto Continued = Alice.WaitEvent("continued");
    ASSERT_TRUE(Continued);
    EXPECT_EQ((*Continued)["direction"], "upload");

    auto Offer = Bob.WaitEvent("offer", nullptr, WaitMs * 3);
    ASSERT_TRUE(Offer);
    const std::string DownloadID = std::to_string(IDOf(*Offer));
    Bob.Line("/pause " + DownloadID);
    auto Held = Bob.WaitEvent("paused");
    ASSERT_TRUE(Held);
    EXPECT_EQ(IDOf(*Held), IDOf(*Offer));
    EXPECT_EQ((*Held)["direction"], "download");
    Bob.Line("/limit " + DownloadID + " 128K");
    Bob.Line("/continue " + DownloadID);
    auto Resumed = Bob.WaitEvent("continued");
    ASSERT_TRUE(Resumed);
    EXPECT_EQ((*Resumed)["direction"], "download");
    auto Binary = Bob.WaitEvent("binary", nullptr, WaitMs * 3);
    ASSERT_TRUE(Binary);
    EXPECT_EQ((*Binary)["sha256"], Sha256(Payload));
    EXPECT_FALSE(Bob.Seen([](const json& E) { return E.value("event", "") == "error"; }));
    EXPECT_EQ(Alice.Finish(), 0);
    EXPECT_EQ(Bob.Finish(), 0);
}

// A rate the program cannot read exactly is refused before anything else happens.
TEST_F(E2E, LimitRateIsReadStrictly) {
    StartServer();
    for (const char* Rate : {"fast", "1.5M", "0", "-5", "5MB", "5 M", ""}) {
        TCliProcess& Cli = StartCli({.Extra = {"--limit-rate", Rate}});
        EXPECT_EQ(Cli.Finish(), 1) << "\"" << Rate << "\"";
    }
    TCliProcess& Cli = StartCli({.Extra = {"--limit-rate", "500K"}});
    EXPECT_TRUE(Cli.WaitEvent("connected"));
    EXPECT_EQ(Cli.Finish(), 0);
}

} // namespace
} // namespace linkwell::test::e2e
