// --config FILE: TOML keys are the long options, the command line wins, and a key or value the
// server does not take is refused with its line, before the server starts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "HttpProbe.h"
#include "ServerProcess.h"
#include "ServerTestPeer.h"

namespace linkwell::test {
namespace {

// Runs the server with Args (to its end; Prefix goes before it in the shell's command line) and
// returns its exit status and its output.
std::pair<int, std::string> RunToEnd(const std::string& Args, const std::string& Prefix = "") {
    std::string Command = Prefix + "'" + ServerProgram() + "' " + Args + " 2>&1 </dev/null";
    FILE* Pipe = ::popen(Command.c_str(), "r");
    std::string Output;
    char Buffer[4096];
    std::size_t Got = 0;
    while (Pipe != nullptr && (Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
        Output.append(Buffer, Got);
    }
    int Raw = Pipe != nullptr ? ::pclose(Pipe) : -1;
    return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Output};
}

TEST(ServerConfigFile, KeysAreOptionsAndTheCommandLineWins) {
    TTempDir Dir;
    std::string Accounts = Dir.WriteFile("accounts", "alice:config pw\n");
    ::chmod(Accounts.c_str(), 0600);
    std::string Config = Dir.WriteFile("server.toml", "# a commented example\n"
                                                      "accounts = \"" + Accounts + "\"\n"
                                                      "log-format = \"json\"\n"
                                                      "metrics-listen = \"127.0.0.1:0\"\n"
                                                      "node-name = \"from-config\"\n"
                                                      "login-delay = 2.5\n"
                                                      "max-connections-per-address = 100\n"
                                                      "quiet = false\n");
    // The command line's --log-format text wins over the file's json.
    TServerProcess Server(Dir, {"--config", Config, "--log-format", "text"});
    TRawPeer Alice(Server.Port());
    EXPECT_EQ(Alice.Login("alice", TRawPeer::Digest("config pw"), "Alice"), "200 OK");
    std::string Log = Server.Log();
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(Log, Match, std::regex(R"(\nmetrics (\d+)\n)"))) << Log;
    auto Metrics = HttpGet(static_cast<uint16_t>(std::stoi(Match[1])), "/metrics");
    ASSERT_TRUE(Metrics);
    EXPECT_NE(Metrics->Body.find("linkwell_logins_accepted_total{node=\"from-config\"} 1"), std::string::npos);
    EXPECT_EQ(Log.find("{\"time\""), std::string::npos) << "the file's log format won: " << Log;
}

// The commented example that the package ships takes only keys the server knows.
TEST(ServerConfigFile, ShippedExampleIsAccepted) {
    std::string Example = std::string(LINKWELL_SOURCE_DIR) + "/cmake/debian/linkwell-server.toml";
    ASSERT_FALSE(ReadAll(Example).empty()) << Example;
    auto [Status, Output] = RunToEnd("--config '" + Example + "' --help");
    EXPECT_EQ(Status, 0) << Output;
    EXPECT_NE(Output.find("--metrics-listen"), std::string::npos) << Output;
}

TEST(ServerConfigFile, RefusesWhatItDoesNotTakeWithTheLine) {
    struct TCase {
        const char* Name;
        std::string Toml;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        {"unknown key", "port = 0\n\nprot = 5\n", "line 3: unknown key \"prot\""},
        {"a table", "port = 0\n[tls]\ncert = \"x\"\n", "line 2: unknown key \"tls\""},
        {"a flag that is not a boolean", "quiet = \"yes\"\n", "line 1: \"quiet\" takes true or false"},
        {"an array", "listen = [\"127.0.0.1\"]\n", "line 1: \"listen\" takes a string or a number"},
        {"not TOML", "port = = 1\n", "line 1:"},
        {"a value the option refuses", "port = 0\nlog-format = \"xml\"\n", "log-format"},
    };
    TTempDir Dir;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string Config = Dir.WriteFile("bad.toml", Case.Toml);
        auto [Status, Output] = RunToEnd("--config '" + Config + "'");
        EXPECT_EQ(Status, 2) << Output;
        EXPECT_NE(Output.find(Case.Says), std::string::npos) << Output;
        EXPECT_EQ(Output.find("listening"), std::string::npos);
    }
}

// A negative count or bound, or a number of seconds that is not a number, is refused before the
// server starts, on the command line and in the file alike: taken as it came, a negative count
// would wrap to a huge one and quietly turn the throttle off, and NaN seconds would be no
// duration at all.
TEST(ServerConfigFile, LimitsOutOfTheirRangeAreRefused) {
    const std::pair<const char*, const char*> Cases[] = {
        {"login-free-failures", "-1"},
        {"login-refuse-after", "-1"},
        {"login-name-refuse-after", "-1"},
        {"max-connections-per-address", "-1"},
        {"max-logins-in-progress-per-address", "-1"},
        {"max-tls-handshakes", "-1"},
        {"ping-interval", "nan"},
        {"login-timeout", "nan"},
        {"tls-handshake-timeout", "nan"},
        {"transfer-timeout", "nan"},
        {"max-pause", "nan"},
        {"resume-grace", "nan"},
        {"login-delay", "nan"},
        {"login-max-delay", "nan"},
        {"login-refusal-period", "nan"},
    };
    TTempDir Dir;
    for (const auto& [Name, Value] : Cases) {
        SCOPED_TRACE(Name);
        std::string Config = Dir.WriteFile("out-of-range.toml", std::string(Name) + " = " + Value + "\n");
        for (const std::string& Args : {"--" + std::string(Name) + " " + Value, "--config '" + Config + "'"}) {
            // With a password it would start (and run until the time limit) if the value passed.
            auto [Status, Output] = RunToEnd("--listen 127.0.0.1 --port 0 " + Args, "LINKWELL_PASSWORD=pw timeout 30 ");
            EXPECT_EQ(Status, 2) << Args << ": " << Output;
            EXPECT_NE(Output.find(Name), std::string::npos) << Output;
            EXPECT_EQ(Output.find("listening"), std::string::npos) << Output;
        }
    }
}

} // namespace
} // namespace linkwell::test
