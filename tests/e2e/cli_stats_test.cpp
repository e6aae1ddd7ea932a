// linkwell-cli --json --stats as a process against the server: stats events come while the
// program runs and count what it exchanged; --stats without --json is a usage error.

#include <string>
#include <vector>

#include "E2EHarness.h"

namespace linkwell::test::e2e {
namespace {

using E2E = TE2ETest;

TEST_F(E2E, StatsEventsCountTheExchange) {
    {
        TProcess Usage({CliProgram(), "--stats", "1"}, {}, Dir.File("usage.log"));
        EXPECT_EQ(Usage.Wait(), 1);
    }
    StartServer();
    TCliProcess& Cli = StartCli({.User = "counted", .Extra = {"--stats", "0.05"}});
    ASSERT_TRUE(Cli.WaitEvent("connected", [](const json& E) { return E["connected"] == true; }));
    Cli.Line("one line of chat");
    // The login's three lines (login name, answer, user name) and the chat line went out; the
    // server's greeting, prompts and answers came in.
    EXPECT_TRUE(Cli.WaitEvent("stats", [](const json& E) {
        return E["lines_out"].get<uint64_t>() >= 4 && E["lines_in"].get<uint64_t>() >= 6 &&
               E["bytes_in"].get<uint64_t>() > 0 && E["bytes_out"].get<uint64_t>() > 0 &&
               E["ms_since_last_byte"].is_number() && E["queue_dropped"] == 0 && E["reconnects"] == 0;
    }));
    EXPECT_EQ(Cli.Finish(), 0);
}

} // namespace
} // namespace linkwell::test::e2e
