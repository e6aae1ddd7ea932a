// linkwell-cli's reconnect and deadline options as a process against a scripted server: a lost
// connection is tried again (JSON "reconnecting" and "reconnected") instead of ending the program
// with status 4, the end of input still ends it, and each time limit ends what it bounds.

#include <string>
#include <vector>

#include "E2EHarness.h"
#include "linkwell/engine/Protocol.h"
#include "support/ScriptedPeer.h"

namespace linkwell::test::e2e {
namespace {

using E2E = TE2ETest;

// The scripted server's side of a login that is accepted, up to the user name.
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

TEST_F(E2E, CliReconnectsAfterALostConnectionAndStillEndsWithItsInput) {
    TScriptedPeer Peer;
    TCliProcess Cli(Peer.Port(), {.Extra = {"--reconnect", "--reconnect-min", "0.02", "--reconnect-max", "0.2"}},
                    Dir.File("cli.log"));
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    ASSERT_TRUE(Cli.WaitEvent("connected", [](const json& E) { return E["connected"] == true; }));

    Peer.Close();
    const auto Reconnecting = Cli.WaitEvent("reconnecting");
    ASSERT_TRUE(Reconnecting);
    EXPECT_EQ((*Reconnecting)["attempt"], 1);
    EXPECT_TRUE((*Reconnecting)["delay_ms"].is_number_unsigned());
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    ASSERT_TRUE(Cli.WaitEvent("reconnected"));
    // A chat line on the new connection.
    Cli.Line("back again");
    EXPECT_TRUE(Peer.ExpectLine("0 111 back again"));
    EXPECT_EQ(Cli.Finish(), 0);
    // The break was no end: the only termination is the one at the end of input.
    std::vector<std::string> Kinds;
    for (const json& Event : Cli.Events())
        if (Event.value("event", "") == "terminated" || Event.value("event", "") == "reconnected")
            Kinds.push_back(Event["event"]);
    EXPECT_EQ(Kinds, (std::vector<std::string>{"reconnected", "terminated"}));
}

TEST_F(E2E, CliGivesUpWhenTheReconnectedLoginIsRejected) {
    TScriptedPeer Peer;
    TCliProcess Cli(Peer.Port(), {.Extra = {"--reconnect", "--reconnect-min", "0.02"}}, Dir.File("cli.log"));
    ASSERT_TRUE(Peer.Accept());
    LogIn(Peer);
    ASSERT_TRUE(Cli.WaitEvent("connected", [](const json& E) { return E["connected"] == true; }));
    Peer.Close();
    ASSERT_TRUE(Peer.Accept());
    Peer.SendLine("scripted server");
    Peer.SendLine("511 Login name?");
    EXPECT_TRUE(Peer.ExpectLine("zelvar"));
    Peer.SendLine("challenge");
    EXPECT_TRUE(Peer.ReadLine());
    Peer.SendLine("530 Login incorrect");
    ASSERT_TRUE(Cli.WaitEvent("gave_up"));
    EXPECT_EQ(Cli.Process().Wait(), 3);
}

// Each time limit against a server that stops talking. Standard input stays open: the limit
// alone ends what it bounds.
TEST_F(E2E, CliTimeLimitsEndWhatTheyBound) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Options;
        bool LogIn;
        std::string Expected;    // a piece of an event's text or message
        std::optional<int> Exit; // the program ends by itself with this status
    };
    const std::vector<TCase> Cases = {
        {"connect", {"--connect-timeout", "0.3"}, false, "The login exchange with 127.0.0.1:", 2},
        {"idle", {"--idle-timeout", "0.3", "--log"}, true, "Nothing came from the server for more than 300 ms", 4},
        {"command", {"--command-timeout", "0.3"}, true, "command_timeout", std::nullopt},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer;
        TCliProcess Cli(Peer.Port(), {.Extra = Case.Options}, Dir.File(std::string("cli-") + Case.Name + ".log"));
        ASSERT_TRUE(Peer.Accept());
        if (Case.LogIn) {
            LogIn(Peer);
            ASSERT_TRUE(Cli.WaitEvent("connected", [](const json& E) { return E["connected"] == true; }));
        }
        if (std::string(Case.Name) == "command") {
            Cli.Line("/cmd status now");
            const auto Sent = Peer.ReadLine();
            ASSERT_TRUE(Sent);
            const std::vector<std::string> Items = protocol::SplitItems(protocol::Strip(*Sent));
            ASSERT_GE(Items.size(), 3u);
            EXPECT_EQ(Items[1], "700");
            const auto TimedOut = Cli.WaitEvent("command_timeout");
            ASSERT_TRUE(TimedOut);
            EXPECT_EQ((*TimedOut)["id"], protocol::ReadInt32(Items[0], 0));
            EXPECT_EQ((*TimedOut)["command"], "status");
            // Not waited for at the end of input.
            EXPECT_EQ(Cli.Finish(), 0);
            continue;
        }
        EXPECT_EQ(Cli.Process().Wait(), Case.Exit);
        Cli.Finish();
        EXPECT_TRUE(Cli.Seen([&](const json& E) { return E.dump().find(Case.Expected) != std::string::npos; }));
    }
}

} // namespace
} // namespace linkwell::test::e2e
