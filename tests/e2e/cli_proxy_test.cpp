// linkwell-cli through a real HTTP proxy (tinyproxy) to a TLS server: the connected event names
// the address used, and the proxy's password shows nowhere in what the program prints.

#include <string>
#include <vector>

#include "E2EHarness.h"
#include "support/ProxyUnderTest.h"

namespace linkwell::test::e2e {
namespace {

using E2E = TE2ETest;

// Everything the program wrote: standard output and its standard error file.
std::string Everything(TCliProcess& Cli, const std::string& LogFile) {
    std::string Text;
    for (const std::string& Line : Cli.Lines())
        Text += Line + "\n";
    return Text + ReadWholeFile(LogFile);
}

TEST_F(E2E, CliThroughAnHttpProxyNeverShowsItsPassword) {
    StartServer(true);
    TProxyUnderTest Tinyproxy(TProxyUnderTest::TKind::Tinyproxy,
                              "Allow 127.0.0.1\nConnectPort " + std::to_string(Port()) + "\nBasicAuth alice pr0xy-pass\n");
    const std::string Url = "http://alice:%s@127.0.0.1:" + std::to_string(Tinyproxy.Port());
    const auto WithPassword = [&](const std::string& Password) {
        std::string Text = Url;
        Text.replace(Text.find("%s"), 2, Password);
        return Text;
    };
    {
        const std::string Log = Dir.File("through.log");
        TCliProcess Cli(Port(), {.TLS = true, .Extra = {"--log", "--proxy", WithPassword("pr0xy-pass")}}, Log);
        const auto Connected = Cli.WaitEvent("connected", [](const json& E) { return E["connected"] == true; });
        ASSERT_TRUE(Connected) << Everything(Cli, Log);
        EXPECT_EQ("127.0.0.1", (*Connected)["address"]);
        // The log line names the address and the proxy, without its password.
        EXPECT_TRUE(Cli.Seen([&](const json& E) {
            return E["event"] == "log" &&
                   E["text"] == "Connected to 127.0.0.1:" + std::to_string(Port()) + " at 127.0.0.1 (the proxy http://alice@127.0.0.1:" +
                                    std::to_string(Tinyproxy.Port()) + ")";
        })) << Everything(Cli, Log);
        EXPECT_EQ(Cli.Finish(), 0);
        EXPECT_EQ(std::string::npos, Everything(Cli, Log).find("pr0xy-pass")) << Everything(Cli, Log);
    }
    {
        const std::string Log = Dir.File("refused.log");
        TCliProcess Cli(Port(), {.TLS = true, .Extra = {"--log", "--proxy", WithPassword("wr0ng-pass")}}, Log);
        EXPECT_EQ(Cli.Process().Wait(), 2);
        Cli.Finish();
        const std::string Text = Everything(Cli, Log);
        EXPECT_NE(std::string::npos, Text.find("401 Unauthorized")) << Text;
        EXPECT_EQ(std::string::npos, Text.find("wr0ng-pass")) << Text;
    }
    // Usage errors: a URL that cannot be used (the message does not repeat it), and -4 with -6.
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{CliProgram(), "--proxy", "ftp://alice:us4ge-pass@127.0.0.1:1"},
          std::vector<std::string>{CliProgram(), "--proxy", "http://alice:us4ge-pass@127.0.0.1:99999"},
          std::vector<std::string>{CliProgram(), "-4", "-6"}}) {
        const std::string Log = Dir.File("usage.log");
        TProcess Cli(Args, {}, Log);
        EXPECT_EQ(Cli.Wait(), 1) << Args[1];
        EXPECT_EQ(std::string::npos, ReadWholeFile(Log).find("us4ge-pass")) << ReadWholeFile(Log);
    }
}

} // namespace
} // namespace linkwell::test::e2e
