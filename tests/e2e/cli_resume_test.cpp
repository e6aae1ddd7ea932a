// linkwell-cli's --resume as a process against a scripted server that speaks the resume lines:
// an upload whose every byte went out but whose confirmation never came is not reported as sent;
// after the reconnect it resumes at the byte the server holds (JSON "resumed" with the offset)
// and completes once the server confirms it; a server whose bytes do not match the file makes it
// start again from 0.

#include <string>
#include <vector>

#include "E2EHarness.h"
#include "linkwell/engine/Protocol.h"
#include "support/ScriptedPeer.h"

namespace linkwell::test::e2e {
namespace {

using E2E = TE2ETest;

void LogIn(TScriptedPeer& Peer) {
    Peer.SendLine("scripted server");
    Peer.SendLine("511 Login name?");
    EXPECT_TRUE(Peer.ExpectLine("zelvar"));
    Peer.SendLine("challenge");
    EXPECT_TRUE(Peer.ReadLine());
    Peer.SendLine("200 OK");
    Peer.SendLine("100 User name?");
    EXPECT_TRUE(Peer.ExpectLine("zelvar"));
    Peer.SendLine("200 OK");
}

std::vector<std::string> Items(const std::optional<std::string>& Line) {
    return Line ? protocol::SplitItems(protocol::Strip(*Line)) : std::vector<std::string>{};
}

// Reads the client's next line and checks that it is "<id> 700 resume What ..."; its items.
std::vector<std::string> ExpectResume(TScriptedPeer& Peer, const std::string& What) {
    std::vector<std::string> Got = Items(Peer.ReadLine());
    EXPECT_TRUE(Got.size() >= 4 && Got[1] == "700" && Got[2] == "resume" && Got[3] == What)
        << ::testing::PrintToString(Got);
    return Got;
}

// The hello and its answer, right after the login.
void Hello(TScriptedPeer& Peer) {
    const std::vector<std::string> Hello = ExpectResume(Peer, "hello");
    if (!Hello.empty())
        Peer.SendLine(Hello[0] + " 700 resume hello 120");
}

// Reads blocks of upload ID until Count payload bytes have come; their bytes.
std::string ReadBlocks(TScriptedPeer& Peer, const std::string& ID, std::size_t Count) {
    std::string Payload;
    while (Payload.size() < Count) {
        const std::vector<std::string> Head = Items(Peer.ReadLine());
        if (Head.size() < 2 || Head[0] != ID || Head[1] != "802") {
            ADD_FAILURE() << "not a block header of " << ID << ": " << ::testing::PrintToString(Head);
            break;
        }
        const auto Size = Items(Peer.ReadLine());
        const auto Bytes = Size.empty() ? std::nullopt : Peer.ReadRaw(std::stoul(Size[0]));
        if (!Bytes)
            break;
        Payload += *Bytes;
    }
    return Payload;
}

TEST_F(E2E, CliResumesAnUploadAfterABreakAndCountsItSentOnlyWhenTheServerConfirms) {
    std::string Content;
    for (int I = 0; I < 100000; ++I)
        Content += static_cast<char>('a' + (I * 7919) % 26);
    const std::string Path = Dir.WriteFile("payload.bin", Content);
    TScriptedPeer Peer;
    TCliProcess Cli(Peer.Port(),
                    {.Extra = {"--reconnect", "--reconnect-min", "0.02", "--reconnect-max", "0.2", "--resume"}},
                    Dir.File("cli.log"));
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    Hello(Peer);
    Cli.Line("/send " + Path);

    // First connection: the whole payload goes out, the connection breaks before the server's
    // confirmation.
    const std::vector<std::string> Asked = ExpectResume(Peer, "upload");
    ASSERT_EQ(Asked.size(), 6U);
    const std::string ID = Asked[0];
    const std::string Key = Asked[4];
    EXPECT_EQ(Asked[5], "100000");
    Peer.SendLine(ID + " 700 resume upload " + Key + " 0 -");
    const std::vector<std::string> Offer = Items(Peer.ReadLine());
    ASSERT_TRUE(Offer.size() >= 4 && Offer[0] == ID && Offer[1] == "800") << ::testing::PrintToString(Offer);
    Peer.SendLine(ID + " 200 801");
    EXPECT_EQ(ReadBlocks(Peer, ID, Content.size()), Content);
    Peer.Close();

    // Second connection: the server holds it all; the client checks the digest, says so, and the
    // confirmation completes it without a byte sent again.
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    Hello(Peer);
    const std::vector<std::string> Again = ExpectResume(Peer, "upload");
    ASSERT_EQ(Again.size(), 6U);
    EXPECT_EQ(Again[0], ID);
    EXPECT_EQ(Again[4], Key);
    Peer.SendLine(ID + " 700 resume upload " + Key + " 100000 " + Sha256(Content));
    const std::vector<std::string> From = ExpectResume(Peer, "from");
    EXPECT_EQ(From, (std::vector<std::string>{ID, "700", "resume", "from", Key, "100000"}));
    const auto Resumed = Cli.WaitEvent("resumed");
    ASSERT_TRUE(Resumed);
    EXPECT_EQ((*Resumed)["id"].dump(), ID);
    EXPECT_EQ((*Resumed)["direction"], "upload");
    EXPECT_EQ((*Resumed)["offset"], 100000);
    EXPECT_EQ((*Resumed)["restarted"], false);
    // Not sent before the server said so.
    EXPECT_FALSE(Cli.Seen([&](const json& E) { return E.value("event", "") == "progress" && E["progress"] == 100; }));
    Peer.SendLine(ID + " 700 resume done " + Key + " 100000");
    ASSERT_TRUE(Cli.WaitEvent("progress", [&](const json& E) { return E["id"].dump() == ID && E["progress"] == 100; }));

    // A second upload of the same file, cut after its first block: the server's digest does not
    // match (the bytes it holds are not the file's), so it starts again from 0 with the same key.
    Cli.Line("/send " + Path);
    const std::vector<std::string> Second = ExpectResume(Peer, "upload");
    ASSERT_EQ(Second.size(), 6U);
    Peer.SendLine(Second[0] + " 700 resume upload " + Second[4] + " 0 -");
    ASSERT_TRUE(Items(Peer.ReadLine()).size() >= 4);
    Peer.SendLine(Second[0] + " 200 801");
    EXPECT_EQ(ReadBlocks(Peer, Second[0], 32768), Content.substr(0, 32768));
    Peer.Close();
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    Hello(Peer);
    const std::vector<std::string> Asked2 = ExpectResume(Peer, "upload");
    ASSERT_EQ(Asked2.size(), 6U);
    Peer.SendLine(Second[0] + " 700 resume upload " + Second[4] + " 32768 " + Sha256(std::string(32768, 'x')));
    EXPECT_EQ(ExpectResume(Peer, "from"),
              (std::vector<std::string>{Second[0], "700", "resume", "from", Second[4], "0"}));
    const std::vector<std::string> Offered = Items(Peer.ReadLine());
    ASSERT_TRUE(Offered.size() >= 4 && Offered[1] == "800") << ::testing::PrintToString(Offered);
    Peer.SendLine(Second[0] + " 200 801");
    EXPECT_EQ(ReadBlocks(Peer, Second[0], Content.size()), Content);
    const auto Restarted = Cli.WaitEvent("resumed", [&](const json& E) { return E["restarted"] == true; });
    ASSERT_TRUE(Restarted);
    EXPECT_EQ((*Restarted)["offset"], 0);
    EXPECT_GE((*Restarted)["reached"].get<int64_t>(), 32768);
    Peer.SendLine(Second[0] + " 700 resume done " + Second[4] + " 100000");
    ASSERT_TRUE(
        Cli.WaitEvent("progress", [&](const json& E) { return E["id"].dump() == Second[0] && E["progress"] == 100; }));
    Cli.Line("/quit");
    EXPECT_EQ(Cli.Finish(), 0);
}

// A server that ignores the resume hello (one that drops commands it does not know): the client
// takes it for one without resume and the upload goes out as without --resume.
TEST_F(E2E, CliWithResumeUploadsAsBeforeThroughAServerThatIgnoresTheHello) {
    const std::string Path = Dir.WriteFile("small.bin", std::string(1000, 'z'));
    TScriptedPeer Peer;
    TCliProcess Cli(Peer.Port(), {.Extra = {"--reconnect", "--resume"}}, Dir.File("cli.log"));
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    ExpectResume(Peer, "hello"); // left unanswered
    Cli.Line("/send " + Path);
    const std::vector<std::string> Offer = Items(Peer.ReadLine(60000));
    ASSERT_TRUE(Offer.size() >= 4 && Offer[1] == "800") << ::testing::PrintToString(Offer);
    Peer.SendLine(Offer[0] + " 200 801");
    EXPECT_EQ(ReadBlocks(Peer, Offer[0], 1000), std::string(1000, 'z'));
    // Without resume an upload is sent once its last byte is handed to the network.
    ASSERT_TRUE(
        Cli.WaitEvent("progress", [&](const json& E) { return E["id"].dump() == Offer[0] && E["progress"] == 100; }));
    Cli.Line("/quit");
    EXPECT_EQ(Cli.Finish(), 0);
}

// The end of input while the connection is lost does not abandon an upload that will resume:
// the program waits for the reconnect, resumes it and ends once the server has confirmed it.
TEST_F(E2E, CliWithResumeWaitsThroughAReconnectForAnUploadAfterTheEndOfInput) {
    const std::string Content(100000, 'q');
    const std::string Path = Dir.WriteFile("late.bin", Content);
    TScriptedPeer Peer;
    TCliProcess Cli(Peer.Port(),
                    {.Extra = {"--reconnect", "--reconnect-min", "0.02", "--reconnect-max", "0.2", "--resume"}},
                    Dir.File("cli.log"));
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    Hello(Peer);
    Cli.Line("/send " + Path);
    const std::vector<std::string> Asked = ExpectResume(Peer, "upload");
    ASSERT_EQ(Asked.size(), 6U);
    Peer.SendLine(Asked[0] + " 700 resume upload " + Asked[4] + " 0 -");
    ASSERT_TRUE(Items(Peer.ReadLine()).size() >= 4);
    Peer.SendLine(Asked[0] + " 200 801");
    EXPECT_EQ(ReadBlocks(Peer, Asked[0], 32768), Content.substr(0, 32768));
    Peer.Close();
    Cli.Process().CloseStdin();

    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    Hello(Peer);
    const std::vector<std::string> Again = ExpectResume(Peer, "upload");
    ASSERT_EQ(Again.size(), 6U);
    Peer.SendLine(Asked[0] + " 700 resume upload " + Asked[4] + " 32768 " + Sha256(Content.substr(0, 32768)));
    EXPECT_EQ(ExpectResume(Peer, "from"),
              (std::vector<std::string>{Asked[0], "700", "resume", "from", Asked[4], "32768"}));
    EXPECT_EQ(ReadBlocks(Peer, Asked[0], Content.size() - 32768), Content.substr(32768));
    Peer.SendLine(Asked[0] + " 700 resume done " + Asked[4] + " 100000");
    EXPECT_EQ(Cli.Finish(), 0);
    EXPECT_TRUE(Cli.Seen([&](const json& E) {
        return E.value("event", "") == "progress" && E["id"].dump() == Asked[0] && E["progress"] == 100;
    }));
}

} // namespace
} // namespace linkwell::test::e2e
