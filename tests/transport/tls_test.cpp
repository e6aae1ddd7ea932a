// TLS connections of TTCPClient against the scripted peer with per-run test certificates:
// verified connects, every refusal with a message that says why, and the framing over TLS.

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Stream.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"
#include "support/TestCerts.h"

namespace linkwell {
namespace {

using test::TestCerts;
using test::TPeerOptions;
using test::TPeerTLS;
using test::TScriptedPeer;

TPeerOptions TLSPeer(std::string Cert = {}, std::string Key = {}) {
    TPeerOptions Options;
    Options.TLS = TPeerTLS::On;
    Options.CertFile = std::move(Cert);
    Options.KeyFile = std::move(Key);
    return Options;
}

void Aim(TTCPClient& Client, const TScriptedPeer& Peer, const std::string& Host, std::string CAFile) {
    Client.Host = Host;
    Client.Port = Peer.Port();
    Client.TLS.Enabled = true;
    Client.TLS.CAFile = std::move(CAFile);
}

TEST(TLSClientTest, VerifiedConnectCarriesLinesAndBlocks) {
    for (const char* Host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(Host);
        TScriptedPeer Peer(TLSPeer());
        TTCPClient Client;
        Aim(Client, Peer, Host, TestCerts().CAFile);
        int Disconnections = 0;
        Client.OnDisconnected = [&] { ++Disconnections; };
        Client.Connect();
        ASSERT_TRUE(Peer.Accept()) << Peer.LastError();

        // A half line inside TLS: nothing yet, then the whole line.
        Peer.SendRaw("greet");
        ASSERT_TRUE(Peer.Flush());
        EXPECT_EQ("", Client.ReadLnWait(1));
        Peer.SendRaw("ing\r\n");
        EXPECT_EQ("greeting", Client.ReadLnWait(5000));

        Client.WriteLn("login");
        EXPECT_TRUE(Peer.ExpectLine("login"));

        // A block larger than a TLS record, then a line right after it.
        std::string Block(100000, '\0');
        for (std::size_t I = 0; I < Block.size(); ++I)
            Block[I] = static_cast<char>(I * 7 + I / 256);
        Peer.SendLine(std::to_string(Block.size()));
        Peer.SendRaw(Block);
        Peer.SendLine("after");
        EXPECT_EQ(std::to_string(Block.size()), Client.ReadLn());
        TMemoryStream Target;
        Client.ReadStream(Target, static_cast<int64_t>(Block.size()));
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(Target.Memory()), Block.size()) == Block);
        EXPECT_EQ("after", Client.ReadLn());

        TMemoryStream Source;
        Source.Write(Block.data(), Block.size());
        Source.SetPosition(0);
        Client.WriteStream(Source, static_cast<int64_t>(Block.size()));
        EXPECT_TRUE(Peer.ReadRaw(Block.size()).value_or("") == Block);
        // Lines and bytes the caller holds, as one write.
        Client.WriteBytes("100000\r\n", Block.data(), Block.size());
        EXPECT_TRUE(Peer.ExpectLine("100000"));
        EXPECT_TRUE(Peer.ReadRaw(Block.size()).value_or("") == Block);

        Client.Disconnect();
        EXPECT_EQ(1, Disconnections);
        EXPECT_TRUE(Peer.WaitClientClosed());
    }
}

// A block written with more to follow may keep its part-filled last record back: those bytes go
// out in front of the next write, or before the client waits for the peer; never lost, never
// out of order.
TEST(TLSClientTest, BytesKeptBackGoOutBeforeTheNextWriteOrAWait) {
    TScriptedPeer Peer(TLSPeer());
    TTCPClient Client;
    Aim(Client, Peer, "127.0.0.1", TestCerts().CAFile);
    Client.Connect();
    ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
    std::string Block(40000, '\0');
    for (std::size_t I = 0; I < Block.size(); ++I)
        Block[I] = static_cast<char>(I * 13 + I / 509);

    for (int I = 0; I < 3; ++I)
        Client.WriteBytes("block " + std::to_string(I) + "\r\n", Block.data(), Block.size(), true);
    Client.WriteLn("after");
    for (int I = 0; I < 3; ++I) {
        EXPECT_TRUE(Peer.ExpectLine("block " + std::to_string(I)));
        EXPECT_TRUE(Peer.ReadRaw(Block.size()).value_or("") == Block) << "block " << I;
    }
    EXPECT_TRUE(Peer.ExpectLine("after"));

    // The peer answers only once it holds the whole block, so the client's wait must send it.
    Client.WriteBytes("last\r\n", Block.data(), Block.size(), true);
    auto Whole = std::async(std::launch::async, [&] {
        const bool Got = Peer.ExpectLine("last") && Peer.ReadRaw(Block.size()).value_or("") == Block;
        if (Got)
            Peer.SendLine("got it");
        return Got;
    });
    EXPECT_EQ("got it", Client.ReadLnWait(30000));
    EXPECT_TRUE(Whole.get());
    Client.Disconnect();
}

TEST(TLSClientTest, ConnectedStaysTrueWhileLinesRemainAfterThePeerClosed) {
    TScriptedPeer Peer(TLSPeer());
    TTCPClient Client;
    Aim(Client, Peer, "127.0.0.1", TestCerts().CAFile);
    int Disconnections = 0;
    Client.OnDisconnected = [&] { ++Disconnections; };
    Client.Connect();
    ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
    Peer.SendLine("one");
    Peer.SendLine("two");
    Peer.Close();
    EXPECT_TRUE(Client.Connected());
    EXPECT_EQ("one", Client.ReadLn());
    EXPECT_TRUE(Client.Connected());
    EXPECT_EQ("two", Client.ReadLn());
    EXPECT_FALSE(Client.Connected());
    Client.Disconnect();
    EXPECT_EQ(0, Disconnections);
}

struct TRefusal {
    const char* Name;
    TPeerTLS Mode;
    std::string test::TTestCerts::*Cert; // null: the default server certificate
    std::string test::TTestCerts::*Key;
    const char* Host;
    bool TrustTestCA;
    const char* Reason; // must appear in the error message, beside the host and port
};

void PrintTo(const TRefusal& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class TLSRefusalTest : public ::testing::TestWithParam<TRefusal> {};

TEST_P(TLSRefusalTest, ConnectFailsAndSaysWhy) {
    const TRefusal& Case = GetParam();
    TPeerOptions Options;
    Options.TLS = Case.Mode;
    if (Case.Cert) {
        Options.CertFile = TestCerts().*Case.Cert;
        Options.KeyFile = TestCerts().*Case.Key;
    }
    TScriptedPeer Peer(Options);
    TTCPClient Client;
    Aim(Client, Peer, Case.Host, Case.TrustTestCA ? TestCerts().CAFile : "");
    bool Notified = false;
    Client.OnConnected = [&] { Notified = true; };
    try {
        Client.Connect();
        ADD_FAILURE() << "the connect succeeded";
    } catch (const ESocketError& Error) {
        const std::string Message = Error.what();
        EXPECT_NE(Message.find(Case.Reason), std::string::npos) << Message;
        EXPECT_NE(Message.find(std::to_string(Peer.Port())), std::string::npos) << Message;
    }
    EXPECT_FALSE(Notified);
    EXPECT_FALSE(Client.Connected());
    // The server side never gets a usable session either.
    EXPECT_FALSE(Peer.Accept(5000));
}

using Certs = test::TTestCerts;
INSTANTIATE_TEST_SUITE_P(
    Cases, TLSRefusalTest,
    ::testing::Values(TRefusal{"Untrusted", TPeerTLS::On, &Certs::SelfSignedCert, &Certs::SelfSignedKey, "127.0.0.1",
                               true, "rejected: self-signed certificate"},
                      TRefusal{"UnknownCA", TPeerTLS::On, nullptr, nullptr, "127.0.0.1", false,
                               "rejected: unable to get local issuer certificate"},
                      TRefusal{"WrongHostName", TPeerTLS::On, &Certs::WrongHostCert, &Certs::WrongHostKey, "localhost",
                               true, "rejected: hostname mismatch"},
                      TRefusal{"WrongAddress", TPeerTLS::On, &Certs::WrongHostCert, &Certs::WrongHostKey, "127.0.0.1",
                               true, "rejected: IP address mismatch"},
                      TRefusal{"Expired", TPeerTLS::On, &Certs::ExpiredCert, &Certs::ExpiredKey, "127.0.0.1", true,
                               "rejected: certificate has expired"},
                      TRefusal{"LegacyProtocolOnly", TPeerTLS::LegacyOnly, nullptr, nullptr, "127.0.0.1", true,
                               "protocol"}), // "tlsv1 alert protocol version" or "unsupported protocol"
    [](const ::testing::TestParamInfo<TRefusal>& Info) { return std::string(Info.param.Name); });

TEST(TLSClientTest, MissingCAFileFailsTheConnect) {
    TScriptedPeer Peer(TLSPeer());
    TTCPClient Client;
    const std::string Missing = TestCerts().Dir + "/no-such-ca.pem";
    Aim(Client, Peer, "127.0.0.1", Missing);
    try {
        Client.Connect();
        ADD_FAILURE() << "the connect succeeded";
    } catch (const ESocketError& Error) {
        EXPECT_NE(std::string(Error.what()).find("Cannot load the TLS CA file \"" + Missing + "\""), std::string::npos)
            << Error.what();
    }
}

// Connections share what they build from a CA file; a CA file rewritten in place must still be
// read again, so that a certificate no longer trusted is refused and a newly trusted one taken.
TEST(TLSClientTest, ARewrittenCAFileIsReadAgain) {
    const test::TTempDir Dir;
    const std::string CAFile = Dir.WriteFile("ca.pem", test::TTempDir::ReadFile(TestCerts().CAFile));
    const auto Connects = [&](const std::string& Cert, const std::string& Key) {
        TScriptedPeer Peer(TLSPeer(Cert, Key));
        TTCPClient Client;
        Aim(Client, Peer, "127.0.0.1", CAFile);
        try {
            Client.Connect();
        } catch (const ESocketError& Error) {
            EXPECT_NE(std::string(Error.what()).find("rejected"), std::string::npos) << Error.what();
            return false;
        }
        Client.Disconnect();
        return true;
    };
    const test::TTestCerts& Files = TestCerts();
    EXPECT_TRUE(Connects(Files.ServerCert, Files.ServerKey));
    EXPECT_TRUE(Connects(Files.ServerCert, Files.ServerKey)); // the shared context
    EXPECT_FALSE(Connects(Files.SelfSignedCert, Files.SelfSignedKey));

    // Same path, other content: now only the self-signed certificate is trusted.
    Dir.WriteFile("ca.pem", test::TTempDir::ReadFile(Files.SelfSignedCert));
    EXPECT_FALSE(Connects(Files.ServerCert, Files.ServerKey));
    EXPECT_TRUE(Connects(Files.SelfSignedCert, Files.SelfSignedKey));
}

// A CA file, when set, holds the only trusted roots: a server whose chain ends at a root of the
// system's store is refused. The test CA stands in for the system's store through
// SSL_CERT_FILE, which OpenSSL reads for its default store (the one a connect without a CA file
// uses, as the first connect shows). Once the variable is gone, the system's store is the real
// one again: the shared context of the default store follows what the environment names.
TEST(TLSClientTest, ACAFileIsTheOnlyTrustedRootsWhenSet) {
    const test::TTestCerts& Files = TestCerts();
    ASSERT_EQ(::setenv("SSL_CERT_FILE", Files.CAFile.c_str(), 1), 0);
    struct TUnset {
        ~TUnset() { ::unsetenv("SSL_CERT_FILE"); }
    } Unset;
    const auto Connects = [&](const std::string& CAFile) {
        TScriptedPeer Peer(TLSPeer());
        TTCPClient Client;
        Aim(Client, Peer, "127.0.0.1", CAFile);
        try {
            Client.Connect();
        } catch (const ESocketError& Error) {
            EXPECT_NE(std::string(Error.what()).find("rejected"), std::string::npos) << Error.what();
            return false;
        }
        Client.Disconnect();
        return true;
    };
    EXPECT_TRUE(Connects("")) << "the test CA did not stand in for the system's store";
    EXPECT_FALSE(Connects(Files.SelfSignedCert)) << "a root outside the CA file was trusted";
    EXPECT_TRUE(Connects(Files.CAFile));
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_FALSE(Connects("")) << "the test CA stayed trusted after SSL_CERT_FILE was gone";
}

TEST(TLSClientTest, AbortEndsAHandshakeWithAServerThatNeverAnswers) {
    TScriptedPeer Peer; // plain TCP: takes the connection, never speaks TLS
    TTCPClient Client;
    Aim(Client, Peer, "127.0.0.1", TestCerts().CAFile);
    auto Call = std::async(std::launch::async, [&] {
        try {
            Client.Connect();
            return std::string("connected");
        } catch (const EAbortedError&) {
            return std::string("aborted");
        } catch (const std::exception& Error) {
            return std::string("failed: ") + Error.what();
        }
    });
    ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
    // The client's hello arrives while the handshake waits for an answer that never comes.
    EXPECT_TRUE(Peer.ReadRaw(5).has_value()) << Peer.LastError();
    Client.Abort();
    if (Call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        Peer.Reset();
        ADD_FAILURE() << "Abort did not end the handshake";
    }
    EXPECT_EQ("aborted", Call.get());
    EXPECT_TRUE(Peer.WaitClientClosed());
}

} // namespace
} // namespace linkwell
