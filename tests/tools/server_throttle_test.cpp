// Slowing password guessers and bounding what one address holds: the bookkeeping on a clock the
// test moves, and the server refusing a guesser on loopback while another address logs in.

#include <gtest/gtest.h>

#include <algorithm>

#include "ServerTestPeer.h"
#include "server/Throttle.h"
#include "support/TestCerts.h"

namespace linkwell::test {
namespace {

using namespace std::chrono_literals;
using server::TLoginThrottle;
using server::TServerOptions;
using server::TThrottleOptions;

constexpr const char* Password = "s3cret pw";

TThrottleOptions SmallThrottle() {
    TThrottleOptions Options;
    Options.FreeFailures = 2;
    Options.FirstDelay = 1000ms;
    Options.MaxDelay = 4000ms;
    Options.AddressRefuseAfter = 6;
    Options.NameRefuseAfter = 4;
    Options.RefusalPeriod = 60s;
    Options.ForgetAfter = 120s;
    Options.LogInterval = 10s;
    return Options;
}

TEST(LoginThrottle, DelaysGrowThenAddressAndNameAreRefused) {
    TLoginThrottle Throttle(SmallThrottle());
    auto T0 = TLoginThrottle::TClock::time_point{} + 1000h;
    struct TStep {
        std::chrono::milliseconds Delay;
        bool NameRefusedHere;
        bool AddressRefused;
    };
    const std::vector<TStep> Steps = {
        {0ms, false, false},    {0ms, false, false},    {1000ms, false, false},
        {2000ms, true, false}, {4000ms, true, false}, {4000ms, true, true},
    };
    for (std::size_t I = 0; I < Steps.size(); ++I) {
        SCOPED_TRACE("failure " + std::to_string(I + 1));
        auto Now = T0 + std::chrono::seconds(I);
        EXPECT_EQ(Throttle.Failed("10.0.0.1", "alice", Now), Steps[I].Delay);
        EXPECT_EQ(Throttle.NameRefused("alice", "10.0.0.1", Now), Steps[I].NameRefusedHere);
        EXPECT_FALSE(Throttle.NameRefused("alice", "10.0.0.2", Now)) << "an address that never failed is refused";
        EXPECT_FALSE(Throttle.NameRefused("bob", "10.0.0.1", Now));
        EXPECT_EQ(Throttle.AddressRefused("10.0.0.1", Now), Steps[I].AddressRefused);
        EXPECT_FALSE(Throttle.AddressRefused("10.0.0.2", Now));
    }
    // The refusal lasts its period, then the address starts afresh.
    EXPECT_TRUE(Throttle.AddressRefused("10.0.0.1", T0 + 64s));
    EXPECT_FALSE(Throttle.AddressRefused("10.0.0.1", T0 + 66s));
    EXPECT_FALSE(Throttle.NameRefused("alice", "10.0.0.1", T0 + 66s));
    EXPECT_EQ(Throttle.Failed("10.0.0.1", "carol", T0 + 67s), 0ms);
}

TEST(LoginThrottle, FailuresAreForgottenAndDelaysUseTheWorseOfAddressAndName) {
    TLoginThrottle Throttle(SmallThrottle());
    auto T0 = TLoginThrottle::TClock::time_point{} + 1000h;
    // Two addresses guess the same name: the name's count makes the third failure slow, though
    // each address has failed less.
    EXPECT_EQ(Throttle.Failed("10.0.0.1", "alice", T0), 0ms);
    EXPECT_EQ(Throttle.Failed("10.0.0.2", "alice", T0), 0ms);
    EXPECT_EQ(Throttle.Failed("10.0.0.3", "alice", T0), 1000ms);
    // Quiet past ForgetAfter: nothing is held against either any more.
    auto Later = T0 + 121s;
    EXPECT_EQ(Throttle.Failed("10.0.0.3", "alice", Later), 0ms);
    Throttle.Expire(Later + 121s);
    EXPECT_EQ(Throttle.Failed("10.0.0.1", "alice", Later + 122s), 0ms);
}

// Many addresses each failing once: records stay bounded, and an address under refusal is kept.
TEST(LoginThrottle, RecordsStayBoundedUnderAFloodOfAddresses) {
    TThrottleOptions Options = SmallThrottle();
    Options.AddressRefuseAfter = 2;
    TLoginThrottle Throttle(Options);
    auto T0 = TLoginThrottle::TClock::time_point{} + 1000h;
    Throttle.Failed("guesser", "", T0);
    Throttle.Failed("guesser", "", T0);
    ASSERT_TRUE(Throttle.AddressRefused("guesser", T0));
    for (std::size_t I = 0; I < TLoginThrottle::MaxRecords + 100; ++I) {
        Throttle.Failed("a" + std::to_string(I), "", T0 + std::chrono::milliseconds(I));
    }
    EXPECT_TRUE(Throttle.AddressRefused("guesser", T0 + 1s)) << "a refused address was trimmed";
    // The newest addresses are still counted: their next failure is no longer their first.
    std::string Newest = "a" + std::to_string(TLoginThrottle::MaxRecords + 99);
    EXPECT_FALSE(Throttle.AddressRefused(Newest, T0 + 70s));
    Throttle.Failed(Newest, "", T0 + 70s);
    EXPECT_TRUE(Throttle.AddressRefused(Newest, T0 + 70s));
    // The oldest went.
    Throttle.Failed("a0", "", T0 + 70s);
    EXPECT_FALSE(Throttle.AddressRefused("a0", T0 + 70s));
}

// Addresses each refused at their first failure (a flood from a large IPv6 range): refusals are
// not kept without bound either; the newest stay.
TEST(LoginThrottle, RefusalsStayBoundedUnderAFloodOfAddresses) {
    TThrottleOptions Options = SmallThrottle();
    Options.AddressRefuseAfter = 1;
    TLoginThrottle Throttle(Options);
    auto T0 = TLoginThrottle::TClock::time_point{} + 1000h;
    const std::size_t Flood = TLoginThrottle::MaxRecords + 1000;
    for (std::size_t I = 0; I < Flood; ++I) {
        Throttle.Failed("2001:db8::" + std::to_string(I), "", T0 + std::chrono::microseconds(I));
    }
    EXPECT_LE(Throttle.AddressRecords(), TLoginThrottle::MaxRecords);
    EXPECT_TRUE(Throttle.AddressRefused("2001:db8::" + std::to_string(Flood - 1), T0 + 1s));
}

// However long the first delay, the hold grows to the longest one and stays there, failure after
// failure (it never wraps around to no hold at all).
TEST(LoginThrottle, DelaysNeverWrapWhateverTheFirstDelay) {
    struct TCase {
        std::chrono::milliseconds First, Longest;
    };
    const TCase Cases[] = {{10s, 60s}, {3600s, 3600s}, {1ms, 3600s}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.First.count()) + " ms first");
        TThrottleOptions Options = SmallThrottle();
        Options.FirstDelay = Case.First;
        Options.MaxDelay = Case.Longest;
        Options.AddressRefuseAfter = 0;
        Options.NameRefuseAfter = 0;
        TLoginThrottle Throttle(Options);
        auto T0 = TLoginThrottle::TClock::time_point{} + 1000h;
        TLoginThrottle::TClock::duration Before{0};
        for (std::size_t I = 1; I <= 100; ++I) {
            auto Delay = Throttle.Failed("10.0.0.1", "alice", T0 + std::chrono::seconds(I));
            ASSERT_GE(Delay, Before) << "failure " << I;
            ASSERT_LE(Delay, Case.Longest) << "failure " << I;
            Before = Delay;
        }
        EXPECT_EQ(Before, Case.Longest);
    }
}

TEST(LoginThrottle, LogsOncePerKeyAndInterval) {
    TLoginThrottle Throttle(SmallThrottle());
    auto T0 = TLoginThrottle::TClock::time_point{} + 1000h;
    std::size_t Suppressed = 99;
    EXPECT_TRUE(Throttle.MayLog("a", T0, Suppressed));
    EXPECT_EQ(Suppressed, 0U);
    EXPECT_FALSE(Throttle.MayLog("a", T0 + 1s, Suppressed));
    EXPECT_FALSE(Throttle.MayLog("a", T0 + 2s, Suppressed));
    EXPECT_TRUE(Throttle.MayLog("b", T0 + 2s, Suppressed));
    EXPECT_TRUE(Throttle.MayLog("a", T0 + 11s, Suppressed));
    EXPECT_EQ(Suppressed, 2U);
}

// A flood from more addresses than the table keeps: the table stays bounded, and the addresses
// beyond it share one line per interval, which says how many it stands for.
TEST(LoginThrottle, LogKeysStayBoundedUnderAFloodOfAddresses) {
    TLoginThrottle Throttle(SmallThrottle());
    auto T0 = TLoginThrottle::TClock::time_point{} + 1000h;
    const std::size_t Flood = TLoginThrottle::MaxRecords + 50;
    std::size_t Logged = 0;
    std::size_t Suppressed = 0;
    for (std::size_t I = 0; I < Flood; ++I) {
        Logged += Throttle.MayLog("connect 2001:db8::" + std::to_string(I), T0, Suppressed) ? 1 : 0;
    }
    EXPECT_EQ(Logged, TLoginThrottle::MaxRecords + 1);
    EXPECT_LE(Throttle.LogRecords(), TLoginThrottle::MaxRecords);
    EXPECT_TRUE(Throttle.MayLog("connect 2001:db8::ffff:1", T0 + 11s, Suppressed));
    EXPECT_EQ(Suppressed, 49U);
    // Once the interval is over the table empties and every address has its own line again.
    Throttle.Expire(T0 + 22s);
    EXPECT_EQ(Throttle.LogRecords(), 0U);
    EXPECT_TRUE(Throttle.MayLog("connect 2001:db8::1", T0 + 22s, Suppressed));
    EXPECT_FALSE(Throttle.MayLog("connect 2001:db8::1", T0 + 23s, Suppressed));
}

std::size_t LinesWith(const std::vector<std::string>& Log, const std::string& Text) {
    return static_cast<std::size_t>(
        std::count_if(Log.begin(), Log.end(), [&](const std::string& Line) { return Line.find(Text) != std::string::npos; }));
}

// A guesser on 127.0.0.1 is slowed, then refused, while the right password from 127.0.0.2 logs
// in at once throughout.
TEST(ServerThrottle, GuesserIsSlowedThenRefusedWhileAnotherAddressLogsIn) {
    TServerOptions Options;
    Options.Throttle.FreeFailures = 1;
    // Long enough that the other address's whole login fits inside the held verdict many times.
    Options.Throttle.FirstDelay = 5000ms;
    Options.Throttle.MaxDelay = 5000ms;
    Options.Throttle.AddressRefuseAfter = 3;
    Options.Throttle.NameRefuseAfter = 3;
    TServerUnderTest Server(Options);
    const auto& Metrics = Server.Server().Metrics();
    auto Delayed = [&] { return server::Read(Metrics.LoginVerdictsDelayed); };

    {
        TRawPeer First(Server.Port(), false, 0, "127.0.0.1");
        EXPECT_EQ(First.Login("alice", TRawPeer::Digest("guess 1")), "530 Login rejected");
        EXPECT_EQ(Delayed(), 0U) << "the first failure is free";
    }
    std::vector<std::unique_ptr<TRawPeer>> Others;
    for (int Guess = 2; Guess <= 3; ++Guess) {
        SCOPED_TRACE("guess " + std::to_string(Guess));
        TRawPeer Guesser(Server.Port(), false, 0, "127.0.0.1");
        ASSERT_TRUE(Guesser.NextLine() && Guesser.NextLine());
        Guesser.SendLine("alice");
        auto Challenge = Guesser.NextLine();
        ASSERT_TRUE(Challenge);
        Guesser.SendLine(TRawPeer::Digest("guess")(protocol::Strip(*Challenge)));
        // The server holds this verdict; meanwhile the owner logs in from elsewhere.
        auto Deadline = TSteady::now() + 30s;
        while (Delayed() != static_cast<uint64_t>(Guess - 1) && TSteady::now() < Deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(Delayed(), static_cast<uint64_t>(Guess - 1));
        Others.push_back(std::make_unique<TRawPeer>(Server.Port(), false, 0, "127.0.0.2"));
        EXPECT_EQ(Others.back()->Login("alice", TRawPeer::Digest(Password), "Owner " + std::to_string(Guess)),
                  "200 OK");
        EXPECT_FALSE(Guesser.NextLine(0)) << "the verdict was not held";
        EXPECT_EQ(Guesser.NextLine(30000), "530 Login rejected");
    }

    // Three failures: connections from the guesser's address are closed before any greeting.
    for (int Try = 0; Try < 3; ++Try) {
        TRawPeer Refused(Server.Port(), false, 0, "127.0.0.1");
        EXPECT_FALSE(Refused.NextLine(30000)) << "a refused address was greeted";
        EXPECT_TRUE(Refused.Closed());
    }
    EXPECT_EQ(server::Read(Metrics.ConnectionsRefused[static_cast<std::size_t>(server::TConnectionRefusal::FailedLogins)]),
              3U);
    // The owner still logs in at once from the other address.
    TRawPeer Owner(Server.Port(), false, 0, "127.0.0.2");
    EXPECT_EQ(Owner.Login("alice", TRawPeer::Digest(Password), "Owner again"), "200 OK");

    auto Log = Server.Log();
    EXPECT_EQ(LinesWith(Log, "refusing connections from 127.0.0.1"), 1U) << "a refusal logged per attempt";
    EXPECT_EQ(LinesWith(Log, "\"alice\" refused"), 1U) << "a failed login logged per attempt";
    EXPECT_EQ(LinesWith(Log, "127.0.0.1 connected"), 1U) << "a connection logged per attempt";
    EXPECT_EQ(LinesWith(Log, "127.0.0.1 disconnected"), 1U) << "a disconnection logged per attempt";
    EXPECT_EQ(LinesWith(Log, "logged in as"), 3U) << "every login is logged";
    for (const std::string& Line : Log) {
        EXPECT_EQ(Line.find(Password), std::string::npos) << Line;
    }
}

// Bounds per address, checked before any handshake: one address at its bound is refused while
// another is served, and a slot freed is a slot given again.
TEST(ServerThrottle, ConnectionBoundsPerAddress) {
    struct TCase {
        const char* Name;
        std::size_t MaxOpen;
        std::size_t MaxInLogin;
        server::TConnectionRefusal Reason;
    };
    const TCase Cases[] = {
        {"connections per address", 3, 0, server::TConnectionRefusal::PerAddress},
        {"logins in progress per address", 0, 3, server::TConnectionRefusal::LoginsInProgress},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TServerOptions Options;
        Options.Throttle.MaxConnectionsPerAddress = Case.MaxOpen;
        Options.Throttle.MaxLoginsInProgressPerAddress = Case.MaxInLogin;
        TServerUnderTest Server(Options);
        std::vector<std::unique_ptr<TRawPeer>> Held;
        for (int I = 0; I < 3; ++I) {
            Held.push_back(std::make_unique<TRawPeer>(Server.Port(), false, 0, "127.0.0.1"));
            EXPECT_TRUE(Held.back()->NextLine()) << "connection " << I << " was not greeted";
        }
        TRawPeer Over(Server.Port(), false, 0, "127.0.0.1");
        EXPECT_FALSE(Over.NextLine(30000));
        EXPECT_TRUE(Over.Closed());
        TRawPeer Elsewhere(Server.Port(), false, 0, "127.0.0.2");
        EXPECT_EQ(Elsewhere.Login("bob", TRawPeer::Digest(Password), "Bob"), "200 OK");
        EXPECT_EQ(server::Read(Server.Server().Metrics().ConnectionsRefused[static_cast<std::size_t>(Case.Reason)]), 1U);

        // Logging one in frees a login slot (but not a connection slot); closing one frees both.
        ASSERT_TRUE(Held[0]->NextLine());
        Held[0]->SendLine("alice");
        auto Challenge = Held[0]->NextLine();
        ASSERT_TRUE(Challenge);
        Held[0]->SendLine(TRawPeer::Digest(Password)(protocol::Strip(*Challenge)));
        ASSERT_EQ(Held[0]->NextLine(), "200 OK");
        ASSERT_TRUE(Held[0]->NextLine());
        Held[0]->SendLine("Alice");
        ASSERT_EQ(Held[0]->NextLine(), "200 OK");
        if (Case.MaxOpen != 0) {
            Held[1].reset();
        }
        // The server sees the close on its next turn: retry (bounded) until a connection is greeted.
        bool Greeted = false;
        for (int Try = 0; Try < 200 && !Greeted; ++Try) {
            TRawPeer Again(Server.Port(), false, 0, "127.0.0.1");
            Greeted = Again.NextLine(5000).has_value();
            if (Greeted) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(Greeted) << "a freed slot was not given again";
        EXPECT_EQ(LinesWith(Server.Log(), "refusing connections from 127.0.0.1"), 1U);
    }
}

// The bound on TLS handshakes in progress holds over all addresses: handshakes left hanging from
// several addresses fill it, a connection from yet another address is closed before any
// handshake, and a handshake that ends, failed or done, gives its slot back. Plain TCP has no
// handshake and no such bound.
TEST(ServerThrottle, TlsHandshakesInProgressBoundedOverAllAddresses) {
    const TTestCerts& Certs = TestCerts();
    TServerOptions Options;
    Options.TLSCertFile = Certs.ServerCert;
    Options.TLSKeyFile = Certs.ServerKey;
    Options.Throttle.MaxHandshakesInProgress = 3;
    TServerUnderTest Server(Options);
    auto WaitInProgress = [&](std::size_t Count) {
        for (int I = 0; I < 1000 && Server.Server().HandshakesInProgress() != Count; ++I) {
            std::this_thread::sleep_for(10ms);
        }
        return Server.Server().HandshakesInProgress() == Count;
    };
    auto Refused = [&] {
        return server::Read(
            Server.Server().Metrics().ConnectionsRefused[static_cast<std::size_t>(server::TConnectionRefusal::Handshakes)]);
    };
    // Connections that never send their ClientHello, each from an address of its own.
    std::vector<std::unique_ptr<TRawPeer>> Hanging;
    for (const char* Source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        Hanging.push_back(std::make_unique<TRawPeer>(Server.Port(), false, 0, Source));
    }
    ASSERT_TRUE(WaitInProgress(3));
    TRawPeer Over(Server.Port(), false, 0, "127.0.0.5");
    EXPECT_TRUE(Over.WaitClosed(30000)) << "a connection past the bound was kept";
    EXPECT_THROW(TRawPeer(Server.Port(), true, 0, "127.0.0.6"), std::runtime_error);
    EXPECT_EQ(Refused(), 2U);

    // A handshake that fails frees its slot: a client gets in, and its finished handshake frees
    // its own.
    Hanging[0]->Send("not a ClientHello\r\n");
    ASSERT_TRUE(WaitInProgress(2));
    TRawPeer Client(Server.Port(), true, 0, "127.0.0.7");
    EXPECT_EQ(Client.Login("alice", TRawPeer::Digest(Password), "Alice"), "200 OK");
    EXPECT_TRUE(WaitInProgress(2));
    EXPECT_EQ(Refused(), 2U);
    EXPECT_EQ(LinesWith(Server.Log(), "TLS handshakes in progress"), 1U) << "a refusal logged per attempt";

    TServerOptions Plain;
    Plain.Throttle.MaxHandshakesInProgress = 1;
    TServerUnderTest PlainServer(Plain);
    std::vector<std::unique_ptr<TRawPeer>> Waiting;
    for (const char* Source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        Waiting.push_back(std::make_unique<TRawPeer>(PlainServer.Port(), false, 0, Source));
        EXPECT_TRUE(Waiting.back()->NextLine()) << Source << " was not greeted";
    }
}

// A handshake left hanging is dropped after the handshake's own time limit, long before the
// login's, so that hanging handshakes cannot hold the places of the bound.
TEST(ServerThrottle, AHangingTlsHandshakeGivesItsPlaceBack) {
    const TTestCerts& Certs = TestCerts();
    TServerOptions Options;
    Options.TLSCertFile = Certs.ServerCert;
    Options.TLSKeyFile = Certs.ServerKey;
    Options.Throttle.MaxHandshakesInProgress = 1;
    Options.HandshakeTimeout = 200ms;
    Options.LoginTimeout = 3600s;
    TServerUnderTest Server(Options);
    TRawPeer Hanging(Server.Port(), false, 0, "127.0.0.2");
    EXPECT_TRUE(Hanging.WaitClosed(30000)) << "a hanging handshake kept its place";
    bool Dropped = false;
    for (int I = 0; I < 1000 && !Dropped; ++I) {
        Dropped = LinesWith(Server.Log(), "TLS handshake not finished in time") == 1;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(Dropped);
    TRawPeer Client(Server.Port(), true, 0, "127.0.0.3");
    EXPECT_EQ(Client.Login("alice", TRawPeer::Digest(Password), "Alice"), "200 OK");
}

} // namespace
} // namespace linkwell::test
