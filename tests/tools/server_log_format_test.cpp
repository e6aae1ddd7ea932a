// --log-format json: one well-formed JSON object a line, whatever a peer put into the text, and
// no password in any field.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <sys/stat.h>

#include "ServerProcess.h"
#include "ServerTestPeer.h"
#include "server/LogFormat.h"

namespace linkwell::test {
namespace {

TEST(ServerLogFormat, JsonLinesEscapeWhatJsonNeeds) {
    struct TCase {
        std::string Message;
        std::string Encoded;
    };
    // The last two cases are ordinary literals because a raw string would keep \xEF as four
    // characters. The stray byte 0xFF becomes U+FFFD (EF BF BD), while the valid C3 A9 passes
    // through unescaped.
    const std::vector<TCase> Cases = {
        {"plain", R"({"time":"T","message":"plain"})"},
        {"say \"hi\" \\ there", R"({"time":"T","message":"say \"hi\" \\ there"})"},
        {"tab\tnew\nline\x01", R"({"time":"T","message":"tab\tnew\nline\u0001"})"},
        {"bad \xFF byte", "{\"time\":\"T\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
        {"caf\xC3\xA9", "{\"time\":\"T\",\"message\":\"caf\xC3\xA9\"}"},
    };
    for (const TCase& Case : Cases) {
        std::string Line = server::JsonLogLine("T", Case.Message);
        EXPECT_EQ(Line, Case.Encoded);
        // With exceptions turned off, malformed text gives a discarded value, so the failure
        // message can show the line.
        auto Parsed = nlohmann::json::parse(Line, nullptr, false);
        ASSERT_FALSE(Parsed.is_discarded()) << Line;
    }
}

TEST(ServerLogFormat, ProcessLogsOneObjectPerLine) {
    TTempDir Dir;
    std::string Accounts = Dir.WriteFile("accounts", "alice:json pw\n");
    ::chmod(Accounts.c_str(), 0600);
    TServerProcess Server(Dir, {"--accounts", Accounts, "--log-format", "json"});
    {
        TRawPeer Peer(Server.Port());
        EXPECT_EQ(Peer.Login("alice\"\\", TRawPeer::Digest("json pw")), "530 Login rejected");
    }
    TRawPeer Alice(Server.Port());
    EXPECT_EQ(Alice.Login("alice", TRawPeer::Digest("json pw"), "Alice \"quoted\""), "200 OK");
    // The log is polled because the client's "200 OK" does not prove the log line can be read yet.
    // On timeout the checks below fail instead of hanging.
    auto Deadline = std::chrono::steady_clock::now() + 30s;
    while (Server.Log().find("logged in") == std::string::npos && std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::istringstream Lines(Server.Log());
    std::string Line;
    std::size_t Objects = 0;
    bool SawRefusal = false;
    while (std::getline(Lines, Line)) {
        if (Line.rfind("listening ", 0) == 0) {
            continue; // standard output's line for whoever started the server
        }
        auto Parsed = nlohmann::json::parse(Line, nullptr, false);
        // A discarded parse result is not an object either, so this also catches malformed JSON.
        ASSERT_TRUE(Parsed.is_object()) << Line;
        // A missing key reads as null here and fails the check.
        EXPECT_TRUE(Parsed["time"].is_string());
        ASSERT_TRUE(Parsed["message"].is_string());
        SawRefusal = SawRefusal || Parsed["message"].get<std::string>().find("login \"alice\"\\\" refused") != std::string::npos;
        // Searching the raw line covers every field at once.
        EXPECT_EQ(Line.find("json pw"), std::string::npos) << "a password in the log: " << Line;
        ++Objects;
    }
    EXPECT_TRUE(SawRefusal);
    EXPECT_GE(Objects, 4U);
    // This searches the raw log, where the name's quotes still carry their JSON backslashes.
    EXPECT_NE(Server.Log().find("Alice \\\"quoted\\\" logged in"), std::string::npos) << Server.Log();
}

} // namespace
} // namespace linkwell::test
