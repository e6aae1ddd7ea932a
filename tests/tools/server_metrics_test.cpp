// The server's metrics and health endpoint: the text exposition format, the endpoint under hostile
// scrapers (the poll loop goes on serving clients), readiness with and without Redis, and a real
// Prometheus that scrapes the server while clients chat and transfer, read back through its
// query API.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "HttpProbe.h"
#include "NoFreeDescriptor.h"
#include "PosixCalls.h"
#include "ServerTestPeer.h"
#include "server/Metrics.h"
#include "server/MetricsHttp.h"
#include "support/FreePort.h"
#include "support/RedisUnderTest.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

using server::TServerOptions;

constexpr const char* Password = "s3cret pw";

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User), "200 OK") << Login;
    return Peer;
}

TServerOptions WithMetrics(const std::string& Node = "test-node") {
    TServerOptions Options;
    Options.MetricsListen = "127.0.0.1:0";
    Options.NodeName = Node;
    return Options;
}

// Alice says Text; true when Bob hears it.
bool ChatArrives(TRawPeer& Alice, TRawPeer& Bob, const std::string& Text) {
    Alice.SendLine(protocol::FormatChat(Text));
    auto Line = Bob.NextLine();
    return Line && Line->find(Text) != std::string::npos;
}

TEST(MetricsExposition, LabelValuesAndHelpAreEscaped) {
    struct TCase {
        std::string Value;
        std::string Escaped;
    };
    const std::vector<TCase> Cases = {
        {"plain", "plain"},
        {"back\\slash", "back\\\\slash"},
        {"a \"quoted\" name", "a \\\"quoted\\\" name"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"ünïcode stays", "ünïcode stays"},
        {"latin-1 \xE9t\xE9", "latin-1 \xEF\xBF\xBDt\xEF\xBF\xBD"},
    };
    for (const TCase& Case : Cases) {
        EXPECT_EQ(server::EscapeLabelValue(Case.Value), Case.Escaped) << Case.Value;
    }
    EXPECT_EQ(server::EscapeHelp("a \"b\" \\ c\nd"), "a \"b\" \\\\ c\\nd");
}

TEST(MetricsExposition, FamiliesInTheTextFormat) {
    std::vector<server::TMetricFamily> Families = {
        {"x_total", "Things\ncounted.", true, {{{{"node", "n\"1"}, {"reason", "r"}}, 3}, {{{"node", "n2"}}, 0}}},
        {"y", "A gauge.", false, {{{}, 2.5}, {{{"node", "big"}}, 1e18}}},
    };
    EXPECT_EQ(server::FormatExposition(Families),
              "# HELP x_total Things\\ncounted.\n"
              "# TYPE x_total counter\n"
              "x_total{node=\"n\\\"1\",reason=\"r\"} 3\n"
              "x_total{node=\"n2\"} 0\n"
              "# HELP y A gauge.\n"
              "# TYPE y gauge\n"
              "y 2.5\n"
              "y{node=\"big\"} 1e+18\n");
}

// Every family the server renders carries its node label on every sample, and the output parses
// line by line as the text format (no sample without a TYPE before it).
TEST(MetricsExposition, EveryServerSampleHasTheNodeLabel) {
    server::TServerMetrics Metrics;
    server::Bump(Metrics.ChatLinesIn, 7);
    std::string Text = server::FormatExposition(server::MetricFamilies(Metrics, "node \"x\"\n"));
    const std::regex Sample(R"(^([a-z_]+)\{node="node \\"x\\"\\n"(,[a-z]+="[a-z_]+")?\} [0-9]+$)");
    std::istringstream Lines(Text);
    std::string Line;
    std::set<std::string> Typed;
    std::size_t Samples = 0;
    while (std::getline(Lines, Line)) {
        if (Line.rfind("# TYPE ", 0) == 0) {
            Typed.insert(Line.substr(7, Line.find(' ', 7) - 7));
            continue;
        }
        if (Line.rfind("# HELP ", 0) == 0) {
            continue;
        }
        std::smatch Match;
        ASSERT_TRUE(std::regex_match(Line, Match, Sample)) << Line;
        EXPECT_EQ(Typed.count(Match[1]), 1U) << Line;
        ++Samples;
    }
    EXPECT_GT(Samples, 20U);
    EXPECT_NE(Text.find("linkwell_chat_lines_in_total{node=\"node \\\"x\\\"\\n\"} 7\n"), std::string::npos);
}

TEST(MetricsEndpoint, ServesPathsAndRefusesOthers) {
    TServerUnderTest Server(WithMetrics());
    uint16_t Port = Server.Server().MetricsPort();
    ASSERT_NE(Port, 0);
    struct TCase {
        std::string Target;
        int Status;
        std::string BodyHas;
    };
    const std::vector<TCase> Cases = {
        {"/metrics", 200, "linkwell_connections_open{node=\"test-node\"} 0"},
        {"/metrics?x=1", 200, "# TYPE linkwell_logins_refused_total counter"},
        {"/healthz", 200, "ok"},
        {"/readyz", 200, "ready"},
        {"/nothing", 404, "not found"},
    };
    for (const TCase& Case : Cases) {
        auto Reply = HttpGet(Port, Case.Target);
        ASSERT_TRUE(Reply) << Case.Target;
        EXPECT_EQ(Reply->Status, Case.Status) << Case.Target;
        EXPECT_NE(Reply->Body.find(Case.BodyHas), std::string::npos) << Case.Target << ": " << Reply->Body;
    }
    // Requests sent whole in one go: a method other than GET or HEAD, and a whole head (its end
    // included) longer than the bound.
    const std::pair<std::string, std::string> Raws[] = {
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(server::TMetricsEndpoint::MaxRequestBytes + 2000, 'p') +
             "\r\n\r\n",
         "HTTP/1.1 431"},
    };
    for (const auto& [Request, Expected] : Raws) {
        int Fd = ConnectLoopback(Port);
        ASSERT_GE(Fd, 0);
        EXPECT_EQ(posix::SendNoSignal(Fd, Request.data(), Request.size()), static_cast<ssize_t>(Request.size()));
        std::string Raw;
        EXPECT_TRUE(ReadToClose(Fd, Raw, 10000));
        ::close(Fd);
        EXPECT_EQ(Raw.rfind(Expected, 0), 0U) << Raw.substr(0, 80);
    }
}

TEST(MetricsEndpoint, ReadyOnlyWhileLinkedToRedis) {
    auto Ready = [](TServerUnderTest& Server) { return HttpGet(Server.Server().MetricsPort(), "/readyz"); };
    {
        // Redis configured but nothing listens there: alive, not ready.
        TServerOptions Options = WithMetrics();
        Options.RedisAddress = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
        TServerUnderTest Server(std::move(Options));
        auto Reply = Ready(Server);
        ASSERT_TRUE(Reply);
        EXPECT_EQ(Reply->Status, 503);
        EXPECT_EQ(HttpGet(Server.Server().MetricsPort(), "/healthz").value_or(THttpReply{}).Status, 200);
    }
    TRedisUnderTest Redis;
    TServerOptions Options = WithMetrics();
    Options.RedisAddress = Redis.Address();
    TServerUnderTest Server(std::move(Options));
    auto Deadline = TSteady::now() + std::chrono::seconds(30);
    int Status = 0;
    while (Status != 200 && TSteady::now() < Deadline) {
        Status = Ready(Server).value_or(THttpReply{}).Status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Status, 200);
    auto Metrics = HttpGet(Server.Server().MetricsPort(), "/metrics");
    ASSERT_TRUE(Metrics);
    EXPECT_NE(Metrics->Body.find("linkwell_redis_linked{node=\"test-node\"} 1"), std::string::npos);

    // A second node on the same Redis: the first one counts two nodes.
    TServerOptions Second = WithMetrics("second-node");
    Second.RedisAddress = Redis.Address();
    TServerUnderTest Other(std::move(Second));
    auto Other2 = Join(Other, "carol", "Carol");
    const std::string Two = "linkwell_nodes_seen{node=\"test-node\"} 2";
    bool Seen = false;
    Deadline = TSteady::now() + std::chrono::seconds(60);
    while (!Seen && TSteady::now() < Deadline) {
        Seen = HttpGet(Server.Server().MetricsPort(), "/metrics").value_or(THttpReply{}).Body.find(Two) !=
               std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(Seen) << HttpGet(Server.Server().MetricsPort(), "/metrics").value_or(THttpReply{}).Body;
}

// Scrapers that trickle a request, send a huge one, or take every slot never stop the loop from
// serving chat (nor a real scrape), and each is closed in the end.
TEST(MetricsEndpoint, HostileScrapersDoNotStopTheLoop) {
    TServerUnderTest Server(WithMetrics());
    uint16_t Port = Server.Server().MetricsPort();
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    ASSERT_TRUE(Server.WaitLoggedIn(2));

    // One byte at a time: chat goes on between the bytes, and the server gives up on it.
    int Slow = ConnectLoopback(Port);
    ASSERT_GE(Slow, 0);
    const std::string Trickle = "GET /metrics HTTP/1.1\r\n";
    for (std::size_t I = 0; I < 6; ++I) {
        ASSERT_EQ(posix::SendNoSignal(Slow, Trickle.data() + I, 1), 1);
        EXPECT_TRUE(ChatArrives(*Alice, *Bob, "between bytes " + std::to_string(I)));
        EXPECT_EQ(HttpGet(Port, "/healthz").value_or(THttpReply{}).Status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::string SlowGot;
    EXPECT_TRUE(ReadToClose(Slow, SlowGot, 60000)) << "the trickling scraper was never closed";
    ::close(Slow);

    // A request line far over the bound: refused and closed, while chat goes on.
    int Huge = ConnectLoopback(Port);
    ASSERT_GE(Huge, 0);
    std::string Line = "GET /" + std::string(256 * 1024, 'a');
    std::thread Sender([&] { posix::SendNoSignal(Huge, Line.data(), Line.size()); });
    EXPECT_TRUE(ChatArrives(*Alice, *Bob, "during the huge request"));
    std::string HugeGot;
    EXPECT_TRUE(ReadToClose(Huge, HugeGot, 60000));
    ::shutdown(Huge, SHUT_RDWR);
    Sender.join();
    ::close(Huge);
    EXPECT_EQ(HugeGot.rfind("HTTP/1.1 431", 0), 0U) << HugeGot.substr(0, 80);

    // Every slot taken by connections that say nothing: a scrape is still answered (the oldest
    // silent one gives way), again and again, and chat goes on; freed slots serve again.
    std::vector<int> Idle;
    for (std::size_t I = 0; I < server::TMetricsEndpoint::MaxConnections; ++I) {
        Idle.push_back(ConnectLoopback(Port));
        ASSERT_GE(Idle.back(), 0);
    }
    for (int Scrape = 0; Scrape < 3; ++Scrape) {
        EXPECT_EQ(HttpGet(Port, "/healthz").value_or(THttpReply{}).Status, 200) << "scrape " << Scrape;
    }
    EXPECT_TRUE(ChatArrives(*Alice, *Bob, "all slots taken"));
    for (int Fd : Idle) {
        ::close(Fd);
    }
    int Status = 0;
    auto Deadline = TSteady::now() + std::chrono::seconds(30);
    while (Status != 200 && TSteady::now() < Deadline) {
        Status = HttpGet(Port, "/healthz").value_or(THttpReply{}).Status;
    }
    EXPECT_EQ(Status, 200);
    EXPECT_TRUE(ChatArrives(*Alice, *Bob, "after the scrapers"));
}

// What the server renders for a node whose name holds every byte a label value must not carry as
// it is (quote, backslash, line feed, carriage return, tab, invalid UTF-8) is accepted whole by
// Prometheus's own checker of the text format.
TEST(MetricsExposition, HostileNodeNameStillParsesForPrometheus) {
    server::TServerMetrics Metrics;
    server::Bump(Metrics.ChatLinesIn, 3);
    TTempDir Dir;
    std::string File = Dir.WriteFile(
        "metrics.txt", server::FormatExposition(server::MetricFamilies(Metrics, "we\"ird\\\n\xff\r\tname")));
    std::string Command = "promtool check metrics < '" + File + "' 2>&1";
    FILE* Pipe = ::popen(Command.c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    std::string Output;
    char Buffer[4096];
    std::size_t Got = 0;
    while ((Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
        Output.append(Buffer, Got);
    }
    int Raw = ::pclose(Pipe);
    EXPECT_TRUE(WIFEXITED(Raw) && WEXITSTATUS(Raw) == 0) << Output;
}

// With no descriptor left to accept with, the endpoint stops polling its listener for a pause (a
// connection left in its backlog would wake the loop at once, turn after turn, at full speed),
// then takes the connection once the pause is over.
TEST(MetricsEndpoint, AcceptsPauseWhileNoDescriptorIsLeft) {
    server::TMetricsEndpoint Endpoint("127.0.0.1", 0, [](const std::string&) { return server::THttpResponse{}; });
    Endpoint.Open();
    int Scraper = ConnectLoopback(Endpoint.Port());
    ASSERT_GE(Scraper, 0);
    auto Polled = [&] {
        std::vector<pollfd> Fds;
        Endpoint.AddPollFds(Fds);
        return Fds;
    };
    std::vector<pollfd> Fds;
    {
        TNoFreeDescriptor Full;
        ASSERT_TRUE(Full.Lowered());
        Fds = Polled();
        ASSERT_EQ(Fds.size(), 1U);
        Fds[0].revents = POLLIN;
        Endpoint.Handle(Fds.data(), Fds.size());
        Fds = Polled();
    }
    ASSERT_EQ(Fds.size(), 1U);
    EXPECT_EQ(Fds[0].events, 0) << "the listener is still polled though nothing can be accepted";
    EXPECT_LE(Endpoint.Due(), server::TMetricsEndpoint::TClock::now() + server::TAcceptGate::Pause);
    Endpoint.Tick(Endpoint.Due());
    Fds = Polled();
    ASSERT_EQ(Fds.size(), 1U);
    EXPECT_EQ(Fds[0].events, POLLIN);
    Fds[0].revents = POLLIN;
    Endpoint.Handle(Fds.data(), Fds.size());
    EXPECT_EQ(Polled().size(), 2U) << "the waiting scraper was not taken after the pause";
    ::close(Scraper);
}

// The server's own listener in the same plight logs the failure once per interval, not on every
// pause (ten times a second for as long as it lasts).
TEST(MetricsEndpoint, AcceptFailuresAreLoggedOncePerInterval) {
    if (VirtualCallsNeedDescriptors) {
        GTEST_SKIP() << "the sanitizer's checks of the loop's virtual calls need descriptors of their own";
    }
    TServerUnderTest Server;
    auto Failures = [&] {
        auto Log = Server.Log();
        return std::count_if(Log.begin(), Log.end(),
                             [](const std::string& Line) { return Line.find("cannot accept") != std::string::npos; });
    };
    int Client = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
    ASSERT_GE(Client, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Server.Port());
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        TNoFreeDescriptor Full;
        ASSERT_TRUE(Full.Lowered());
        ASSERT_EQ(::connect(Client, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
        auto Deadline = TSteady::now() + std::chrono::seconds(30);
        while (Failures() == 0 && TSteady::now() < Deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(Failures(), 1);
        // Twenty pauses' worth: a line for each would show by now.
        Deadline = TSteady::now() + std::chrono::seconds(2);
        while (Failures() == 1 && TSteady::now() < Deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(Failures(), 1);
    }
    ::close(Client);
}

// -- a real Prometheus ---------------------------------------------------------------------------

class TPrometheus {
public:
    explicit TPrometheus(uint16_t Target) : FPort(FreeLoopbackPort()) {
        std::string Config = FDir.WriteFile("prometheus.yml", "global:\n"
                                                              "  scrape_interval: 1s\n"
                                                              "  evaluation_interval: 1s\n"
                                                              "scrape_configs:\n"
                                                              "  - job_name: linkwell\n"
                                                              "    scrape_interval: 1s\n"
                                                              "    scrape_timeout: 1s\n"
                                                              "    static_configs:\n"
                                                              "      - targets: ['127.0.0.1:" +
                                                                  std::to_string(Target) + "']\n");
        FProcess = std::make_unique<TChildProcess>(
            std::vector<std::string>{"prometheus", "--config.file=" + Config,
                                     "--storage.tsdb.path=" + FDir.File("data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(FPort)},
            FDir.File("prometheus.log"));
    }
    std::string LogText() const {
        std::ifstream In(FDir.File("prometheus.log"));
        return std::string(std::istreambuf_iterator<char>(In), {});
    }
    // The value of an instant query with one result, or nullopt (no answer, no result yet).
    std::optional<double> Query(const std::string& Expression) {
        auto Reply = HttpGet(FPort, "/api/v1/query?query=" + UrlEncode(Expression), 5000);
        if (!Reply || Reply->Status != 200) {
            return std::nullopt;
        }
        auto Json = nlohmann::json::parse(Reply->Body, nullptr, false);
        if (Json.is_discarded() || Json.value("status", "") != "success") {
            return std::nullopt;
        }
        const auto& Result = Json["data"]["result"];
        if (!Result.is_array() || Result.size() != 1) {
            return std::nullopt;
        }
        return std::stod(Result[0]["value"][1].get<std::string>());
    }
    // Waits (bounded) until the query gives Expected; returns the last value seen.
    std::optional<double> WaitFor(const std::string& Expression, double Expected, int TimeoutMs = 90000) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        std::optional<double> Last;
        while (TSteady::now() < Deadline && FProcess->Alive()) {
            Last = Query(Expression);
            if (Last && *Last == Expected) {
                return Last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return Last;
    }

private:
    TTempDir FDir;
    uint16_t FPort;
    std::unique_ptr<TChildProcess> FProcess;
};

TEST(MetricsPrometheus, ScrapedValuesMatchWhatClientsDid) {
    TServerUnderTest Server(WithMetrics("prom-node"));
    TPrometheus Prometheus(Server.Server().MetricsPort());

    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    {
        TRawPeer Guesser(Server.Port());
        EXPECT_EQ(Guesser.Login("alice", TRawPeer::Digest("wrong")), "530 Login rejected");
    }
    for (int I = 0; I < 3; ++I) {
        EXPECT_TRUE(ChatArrives(*Alice, *Bob, "line " + std::to_string(I)));
    }
    Alice->SendLine(protocol::FormatCommand(9, "who", ""));
    ASSERT_TRUE(Alice->NextLine());
    std::string Payload(200000, 'p');
    std::mt19937 Generator(5);
    for (char& Byte : Payload) {
        Byte = static_cast<char>(Generator() & 0xFF);
    }
    Alice->SendBlocks(-1, 7, Payload, "data.bin");
    auto Offer = Bob->NextLine();
    ASSERT_TRUE(Offer);
    Bob->SendLine(Offer->substr(0, Offer->find(' ')) + " 200 801");
    auto Received = Bob->NextDownload(7, 30000);
    ASSERT_TRUE(Received);
    EXPECT_TRUE(Received->Bytes == Payload);

    struct TCase {
        std::string Query;
        double Expected;
    };
    const std::string N = "{node=\"prom-node\"}";
    const std::vector<TCase> Cases = {
        {"linkwell_logins_accepted_total" + N, 2},
        {"linkwell_logins_refused_total{node=\"prom-node\",reason=\"wrong_answer\"}", 1},
        {"linkwell_logins_refused_total{node=\"prom-node\",reason=\"unknown_login\"}", 0},
        {"linkwell_chat_lines_in_total" + N, 3},
        {"linkwell_chat_lines_relayed_total" + N, 3},
        {"linkwell_commands_total" + N, 1},
        {"linkwell_uploads_completed_total" + N, 1},
        {"linkwell_transfers_offered_total" + N, 1},
        {"linkwell_transfers_completed_total" + N, 1},
        {"linkwell_clients_logged_in" + N, 2},
        {"linkwell_connections_accepted_total" + N, 3},
        {"linkwell_connections_open" + N, 2},
        {"linkwell_held_payload_memory_bytes" + N, 0},
        {"linkwell_redis_linked" + N, 0},
        {"linkwell_nodes_seen" + N, 1},
        {"linkwell_bytes_in_total" + N + " > bool 200000", 1},
        {"linkwell_bytes_out_total" + N + " > bool 200000", 1},
        {"linkwell_client_lists_sent_total" + N + " >= bool 2", 1},
        {"linkwell_client_list_bytes_total" + N + " > bool 0", 1},
    };
    for (const TCase& Case : Cases) {
        const std::string& Query = Case.Query;
        auto Value = Prometheus.WaitFor(Query, Case.Expected);
        EXPECT_EQ(Value, std::optional<double>(Case.Expected))
            << Query << "\nprometheus log:\n" << Prometheus.LogText().substr(0, 4000);
    }
}

} // namespace
} // namespace linkwell::test
