// TLS trust the application controls, against the reference server in-process on loopback with
// per-run certificates: pinned keys (with and without the pin-only mode), the verification hook,
// client certificates the server requires, and an expected server name apart from the address.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "ServerTestPeer.h"
#include "linkwell/component/Linkwell.h"
#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Errors.h"
#include "support/TestCerts.h"

namespace linkwell::test {
namespace {

using server::TServerOptions;

constexpr int WaitMs = 30000;

std::unique_ptr<TServerUnderTest> TLSServer(const std::string& Cert, const std::string& Key,
                                            const std::string& ClientCA = {}) {
    TServerOptions Options;
    Options.TLSCertFile = Cert;
    Options.TLSKeyFile = Key;
    Options.TLSClientCAFile = ClientCA;
    return std::make_unique<TServerUnderTest>(Options);
}

// Connects Client to the server and reads the server's first line: "" when the session works,
// else the error that ended it (from the handshake or, when the server refuses the client after
// the handshake, from that first read).
std::string Session(TTCPClient& Client, uint16_t Port) {
    Client.Host = "127.0.0.1";
    Client.Port = Port;
    Client.TLS.Enabled = true;
    try {
        Client.Connect();
        const std::string Greeting = Client.ReadLnWait(WaitMs);
        return Greeting.empty() ? "no greeting from the server" : "";
    } catch (const std::exception& Error) {
        const std::string Text = Error.what();
        return Text.empty() ? "an error without a text" : Text;
    }
}

bool Contains(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------

TEST(TLSTrust, PinnedKeys) {
    const TTestCerts& Certs = TestCerts();
    const std::string ServerPin = PublicKeyPin(Certs.ServerCert);
    const std::string SelfPin = PublicKeyPin(Certs.SelfSignedCert);
    const std::string OtherPin = PublicKeyPin(Certs.WrongHostCert);
    const std::string Bare = ServerPin.substr(std::string("sha256/").size());
    struct TCase {
        const char* Name;
        std::string Cert, Key;
        std::vector<std::string> Pins;
        bool PinOnly;
        bool Accepted;
        std::vector<std::string> Said; // parts of the refusal
    };
    const TCase Cases[] = {
        {"right pin, chain verifies", Certs.ServerCert, Certs.ServerKey, {ServerPin}, false, true, {}},
        {"bare base64 pin", Certs.ServerCert, Certs.ServerKey, {Bare}, false, true, {}},
        {"one of several pins", Certs.ServerCert, Certs.ServerKey, {OtherPin, ServerPin}, false, true, {}},
        {"renewed certificate, same key", Certs.RenewedServerCert, Certs.ServerKey, {ServerPin}, false, true, {}},
        {"wrong pin", Certs.ServerCert, Certs.ServerKey, {OtherPin}, false, false,
         {"rejected", "matches none of the pinned keys", OtherPin, ServerPin}},
        {"right pin, untrusted chain", Certs.SelfSignedCert, Certs.SelfSignedKey, {SelfPin}, false, false,
         {"rejected", "self-signed"}},
        {"pin-only, right pin, untrusted chain", Certs.SelfSignedCert, Certs.SelfSignedKey, {SelfPin}, true, true, {}},
        {"pin-only, expired certificate", Certs.ExpiredCert, Certs.ExpiredKey, {PublicKeyPin(Certs.ExpiredCert)}, true,
         true, {}},
        {"pin-only, wrong pin", Certs.SelfSignedCert, Certs.SelfSignedKey, {ServerPin}, true, false,
         {"matches none of the pinned keys", ServerPin, SelfPin, "also failed verification"}},
        {"pin-only without a pin", Certs.SelfSignedCert, Certs.SelfSignedKey, {}, true, false,
         {"needs at least one pinned key"}},
        {"malformed pin", Certs.ServerCert, Certs.ServerKey, {ServerPin.substr(0, 30)}, false, false,
         {"is not a SHA-256 digest", ServerPin.substr(0, 30)}},
        {"pin with stray bits", Certs.ServerCert, Certs.ServerKey, {Bare.substr(0, 42) + "B="}, false, false,
         {"is not a SHA-256 digest"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Server = TLSServer(Case.Cert, Case.Key);
        TTCPClient Client;
        Client.TLS.CAFile = Certs.CAFile;
        Client.TLS.PinnedKeys = Case.Pins;
        Client.TLS.PinOnly = Case.PinOnly;
        const std::string Error = Session(Client, Server->Port());
        if (Case.Accepted) {
            EXPECT_EQ(Error, "");
        } else {
            EXPECT_NE(Error, "");
            for (const std::string& Part : Case.Said)
                EXPECT_TRUE(Contains(Error, Part)) << "\"" << Part << "\" missing from: " << Error;
        }
    }
}

TEST(TLSTrust, VerificationHookSeesTheChainAndDecides) {
    const TTestCerts& Certs = TestCerts();
    struct TCase {
        const char* Name;
        std::string Cert, Key;
        std::vector<std::string> Pins;
        std::optional<bool> Answer; // empty: the hook raises
        bool Accepted;
        int Calls;
        std::string Said; // part of the refusal
    };
    const TCase Cases[] = {
        {"untrusted chain, hook accepts", Certs.SelfSignedCert, Certs.SelfSignedKey, {}, true, true, 1, ""},
        {"untrusted chain, hook refuses", Certs.SelfSignedCert, Certs.SelfSignedKey, {}, false, false, 1,
         "refused by the verification hook"},
        {"untrusted chain, hook raises", Certs.SelfSignedCert, Certs.SelfSignedKey, {}, std::nullopt, false, 1,
         "the verification hook raised: not today"},
        {"wrong name, hook accepts", Certs.WrongHostCert, Certs.WrongHostKey, {}, true, true, 1, ""},
        {"chain verifies: no call", Certs.ServerCert, Certs.ServerKey, {}, false, true, 0, ""},
        {"pin mismatch: no call, no override", Certs.SelfSignedCert, Certs.SelfSignedKey,
         {PublicKeyPin(Certs.ServerCert)}, true, false, 0, "matches none of the pinned keys"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Server = TLSServer(Case.Cert, Case.Key);
        TTCPClient Client;
        Client.TLS.CAFile = Certs.CAFile;
        Client.TLS.PinnedKeys = Case.Pins;
        std::vector<TTLSVerifyFailure> Seen;
        Client.TLS.OnVerifyFailed = [&](const TTLSVerifyFailure& Failure) {
            Seen.push_back(Failure);
            if (!Case.Answer)
                throw std::runtime_error("not today");
            return *Case.Answer;
        };
        const std::string Error = Session(Client, Server->Port());
        if (Case.Accepted)
            EXPECT_EQ(Error, "");
        else
            EXPECT_TRUE(Contains(Error, Case.Said)) << Error;
        ASSERT_EQ(static_cast<int>(Seen.size()), Case.Calls);
        if (Seen.empty())
            continue;

        // What the hook was shown: the server's certificate as sent, and why it failed.
        const TTLSVerifyFailure& Failure = Seen.front();
        EXPECT_EQ(Failure.ServerName, "127.0.0.1");
        EXPECT_EQ(Failure.ErrorDepth, 0);
        ASSERT_EQ(Failure.Chain.size(), 1u);
        const TTLSCertificateInfo& Leaf = Failure.Chain.front();
        EXPECT_EQ("sha256/" + Leaf.PublicKeySHA256, PublicKeyPin(Case.Cert));
        const auto Now = std::chrono::system_clock::now();
        EXPECT_LT(Leaf.NotBefore, Now);
        EXPECT_GT(Leaf.NotAfter, Now);
        if (Case.Cert == Certs.SelfSignedCert) {
            EXPECT_TRUE(Contains(Failure.ErrorText, "self-signed")) << Failure.ErrorText;
            EXPECT_TRUE(Contains(Leaf.Subject, "CN=localhost")) << Leaf.Subject;
            EXPECT_EQ(Leaf.Issuer, Leaf.Subject);
        } else {
            EXPECT_TRUE(Contains(Failure.ErrorText, "mismatch")) << Failure.ErrorText;
            EXPECT_TRUE(Contains(Leaf.Subject, "CN=wrong-host.invalid")) << Leaf.Subject;
            EXPECT_TRUE(Contains(Leaf.Issuer, "CN=Linkwell Test CA")) << Leaf.Issuer;
        }
    }
}

TEST(TLSTrust, ServerRequiresClientCertificates) {
    const TTestCerts& Certs = TestCerts();
    struct TCase {
        const char* Name;
        std::string Cert, Key;
        std::string ClientSaid; // part of the client's error; empty: accepted
        std::string ServerLogged;
    };
    const TCase Cases[] = {
        {"certificate from the trusted CA", Certs.ClientCert, Certs.ClientKey, "", ""},
        {"no certificate", "", "", "the server requires a client certificate", "the client sent no certificate"},
        {"certificate from another CA", Certs.OtherClientCert, Certs.OtherClientKey,
         "the server refused the client certificate", "client certificate rejected"},
        {"certificate without its key", Certs.ClientCert, "", "needs both its certificate file and its key file", ""},
        {"key of another certificate", Certs.ClientCert, Certs.OtherClientKey, "does not match the certificate", ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Server = TLSServer(Certs.ServerCert, Certs.ServerKey, Certs.CAFile);
        TTCPClient Client;
        Client.TLS.CAFile = Certs.CAFile;
        Client.TLS.ClientCertFile = Case.Cert;
        Client.TLS.ClientKeyFile = Case.Key;
        const std::string Error = Session(Client, Server->Port());
        if (Case.ClientSaid.empty()) {
            EXPECT_EQ(Error, "");
            continue;
        }
        EXPECT_TRUE(Contains(Error, Case.ClientSaid)) << Error;
        if (Case.ServerLogged.empty())
            continue;
        // The server's log line comes as it drops the connection, which may be just after the
        // client has seen the alert.
        bool Logged = false;
        for (auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
             !Logged && std::chrono::steady_clock::now() < Deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            const auto Log = Server->Log();
            Logged = std::any_of(Log.begin(), Log.end(), [&](const std::string& Line) {
                return Contains(Line, "TLS handshake failed") && Contains(Line, Case.ServerLogged);
            });
        }
        EXPECT_TRUE(Logged) << "no server log line with: " << Case.ServerLogged;
    }
}

TEST(TLSTrust, ServerNameApartFromTheAddress) {
    const TTestCerts& Certs = TestCerts();
    // The certificate names only wrong-host.invalid; the client dials 127.0.0.1.
    auto Server = TLSServer(Certs.WrongHostCert, Certs.WrongHostKey);
    struct TCase {
        std::string ServerName;
        std::string Said; // part of the refusal; empty: accepted
    };
    const TCase Cases[] = {
        {"", "expected \"127.0.0.1\""},
        {"wrong-host.invalid", ""},
        {"other-host.invalid", "expected \"other-host.invalid\""},
        {"127.0.0.1", "expected \"127.0.0.1\""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("server name \"" + Case.ServerName + "\"");
        TTCPClient Client;
        Client.TLS.CAFile = Certs.CAFile;
        Client.TLS.ServerName = Case.ServerName;
        const std::string Error = Session(Client, Server->Port());
        if (Case.Said.empty())
            EXPECT_EQ(Error, "");
        else
            EXPECT_TRUE(Contains(Error, "rejected") && Contains(Error, Case.Said)) << Error;
    }
}

// The component's settings reach the connection thread, and the hook runs there.
TEST(TLSTrust, ComponentSettingsAndHookOnTheConnectionThread) {
    const TTestCerts& Certs = TestCerts();
    auto Server = TLSServer(Certs.SelfSignedCert, Certs.SelfSignedKey);
    struct TCase {
        const char* Name;
        bool Accept;
        std::vector<std::string> Pins;
        std::string Logged; // part of the log line that ends the attempt
    };
    const TCase Cases[] = {
        {"hook accepts", true, {}, "Connected to server"},
        {"hook refuses", false, {}, "refused by the verification hook"},
        {"pin mismatch", true, {PublicKeyPin(Certs.ServerCert)}, "matches none of the pinned keys"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLinkwellClient Client;
        Client.SetPort(Server->Port());
        Client.SetPassWord("s3cret pw");
        Client.SetLoggingOn(true);
        Client.SetSSLTLSUse(true);
        Client.SetSSLCAFile(Certs.CAFile);
        Client.SetSSLPinnedKeys(Case.Pins);
        std::mutex Lock;
        std::vector<std::thread::id> HookThreads;
        Client.SetOnTLSVerifyFailed([&](TObject* Sender, const TTLSVerifyFailure& Failure, bool& Accept) {
            std::lock_guard Guard(Lock);
            HookThreads.push_back(std::this_thread::get_id());
            EXPECT_EQ(Sender, &Client);
            EXPECT_FALSE(Failure.Chain.empty());
            Accept = Case.Accept;
        });
        std::vector<std::string> Lines;
        bool LoggedIn = false;
        Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            if (auto* Line = dynamic_cast<TMessageLog*>(Message.get()))
                Lines.push_back(Line->Text);
            if (auto* Connected = dynamic_cast<TMessageConnected*>(Message.get()))
                LoggedIn = LoggedIn || Connected->Connected;
        });
        Client.Connect();
        const auto Seen = [&] {
            return std::any_of(Lines.begin(), Lines.end(),
                               [&](const std::string& Line) { return Contains(Line, Case.Logged); });
        };
        for (auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
             !(Seen() && (LoggedIn || !Case.Accept || !Case.Pins.empty())) &&
             std::chrono::steady_clock::now() < Deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(2)))
            Client.CheckIncomingMessages();
        EXPECT_TRUE(Seen()) << "no log line with: " << Case.Logged;
        Client.Disconnect();
        std::lock_guard Guard(Lock);
        if (Case.Pins.empty()) {
            EXPECT_EQ(LoggedIn, Case.Accept);
            ASSERT_EQ(HookThreads.size(), 1u);
            EXPECT_NE(HookThreads.front(), std::this_thread::get_id());
        } else {
            EXPECT_FALSE(LoggedIn);
            EXPECT_TRUE(HookThreads.empty());
        }
    }
}

} // namespace
} // namespace linkwell::test
