// The TLS verification hook decides every failure of a server's certificate on its own: accepting
// one never accepts another. Certificates that fail in two ways at once (self-signed, expired or
// from an unknown CA, and issued for another name) against a client that expects
// "expected.example".

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "net/TLSTrust.h"

#include "linkwell/net/TCPClient.h"
#include "support/ScriptedPeer.h"
#include "support/TestCerts.h"

namespace linkwell {
namespace {

using test::TestCerts;
using test::TTestCerts;

bool Contains(const std::vector<long>& List, long Value) {
    return std::find(List.begin(), List.end(), Value) != List.end();
}

TEST(TLSHookFailuresTest, EachFailureMustBeAcceptedOnItsOwn) {
    const TTestCerts& Certs = TestCerts();
    constexpr long SelfSigned = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
    constexpr long Expired = X509_V_ERR_CERT_HAS_EXPIRED;
    constexpr long NoIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    constexpr long LeafSignature = X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
    constexpr long Name = X509_V_ERR_HOSTNAME_MISMATCH;
    const std::vector<long> SelfSignedFails{SelfSigned, Name};
    const std::vector<long> ExpiredFails{Expired, Name};
    const std::vector<long> UnknownCAFails{NoIssuer, LeafSignature, Name};
    const std::string SelfSignedPin = test::PublicKeyPin(Certs.SelfSignedOtherNameCert);
    struct TCase {
        const char* Name;
        std::string Cert, Key;
        std::vector<long> Fails;    // everything wrong with the certificate
        std::vector<long> Accepted; // what the hook accepts
        std::vector<std::string> Pins;
        const char* Said; // part of the refusal; null: the connection is made
    };
    const TCase Cases[] = {
        {"self-signed, wrong name: only self-signed accepted", Certs.SelfSignedOtherNameCert,
         Certs.SelfSignedOtherNameKey, SelfSignedFails, {SelfSigned}, {},
         "hostname mismatch (expected \"expected.example\"; refused by the verification hook)"},
        {"self-signed, wrong name: only the name accepted", Certs.SelfSignedOtherNameCert, Certs.SelfSignedOtherNameKey,
         SelfSignedFails, {Name}, {}, "self-signed certificate (refused by the verification hook)"},
        {"self-signed, wrong name: both accepted", Certs.SelfSignedOtherNameCert, Certs.SelfSignedOtherNameKey,
         SelfSignedFails, SelfSignedFails, {}, nullptr},
        {"expired, wrong name: only expired accepted", Certs.ExpiredOtherNameCert, Certs.ExpiredOtherNameKey,
         ExpiredFails, {Expired}, {}, "hostname mismatch"},
        {"expired, wrong name: only the name accepted", Certs.ExpiredOtherNameCert, Certs.ExpiredOtherNameKey,
         ExpiredFails, {Name}, {}, "certificate has expired"},
        {"expired, wrong name: both accepted", Certs.ExpiredOtherNameCert, Certs.ExpiredOtherNameKey, ExpiredFails,
         ExpiredFails, {}, nullptr},
        {"unknown CA, wrong name: the issuer accepted", Certs.UnknownCAOtherNameCert, Certs.UnknownCAOtherNameKey,
         UnknownCAFails, {NoIssuer, LeafSignature}, {}, "hostname mismatch"},
        {"unknown CA, wrong name: all accepted", Certs.UnknownCAOtherNameCert, Certs.UnknownCAOtherNameKey,
         UnknownCAFails, UnknownCAFails, {}, nullptr},
        {"right pin, self-signed, wrong name: only self-signed accepted", Certs.SelfSignedOtherNameCert,
         Certs.SelfSignedOtherNameKey, SelfSignedFails, {SelfSigned}, {SelfSignedPin}, "hostname mismatch"},
        {"right pin, self-signed, wrong name: both accepted", Certs.SelfSignedOtherNameCert,
         Certs.SelfSignedOtherNameKey, SelfSignedFails, SelfSignedFails, {SelfSignedPin}, nullptr},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        test::TPeerOptions Options;
        Options.TLS = test::TPeerTLS::On;
        Options.CertFile = Case.Cert;
        Options.KeyFile = Case.Key;
        test::TScriptedPeer Peer(Options);
        TTCPClient Client;
        Client.Host = "127.0.0.1";
        Client.Port = Peer.Port();
        Client.TLS.Enabled = true;
        Client.TLS.CAFile = Certs.CAFile;
        Client.TLS.ServerName = "expected.example";
        Client.TLS.PinnedKeys = Case.Pins;
        std::vector<std::pair<long, int>> Shown;
        Client.TLS.OnVerifyFailed = [&](const TTLSVerifyFailure& Failure) {
            Shown.emplace_back(Failure.Error, Failure.ErrorDepth);
            EXPECT_EQ(Failure.ServerName, "expected.example");
            EXPECT_FALSE(Failure.ErrorText.empty());
            EXPECT_EQ(Failure.Chain.size(), 1u);
            return Contains(Case.Accepted, Failure.Error);
        };
        std::string Error;
        try {
            Client.Connect();
        } catch (const std::exception& Raised) {
            Error = Raised.what();
        }

        // Only real failures of this certificate reach the hook, each once.
        std::vector<long> ShownErrors;
        for (const auto& [Code, Depth] : Shown) {
            EXPECT_TRUE(Contains(Case.Fails, Code)) << "shown an unexpected failure " << Code << " at depth " << Depth;
            EXPECT_FALSE(Contains(ShownErrors, Code)) << "shown twice: " << Code;
            EXPECT_EQ(Depth, 0) << Code;
            ShownErrors.push_back(Code);
        }
        if (!Case.Said) {
            EXPECT_EQ(Error, "");
            EXPECT_TRUE(Peer.Accept()) << Peer.LastError();
            // Connected only after every failure was shown and accepted.
            std::sort(ShownErrors.begin(), ShownErrors.end());
            std::vector<long> Expected = Case.Fails;
            std::sort(Expected.begin(), Expected.end());
            EXPECT_EQ(ShownErrors, Expected);
        } else {
            EXPECT_NE(Error.find("rejected"), std::string::npos) << Error;
            EXPECT_NE(Error.find(Case.Said), std::string::npos) << Error;
            // The hook refused the last failure it was shown; nothing after it was asked.
            ASSERT_FALSE(ShownErrors.empty());
            EXPECT_FALSE(Contains(Case.Accepted, ShownErrors.back()));
            EXPECT_FALSE(Client.Connected());
        }
    }
}

// A verification that finds more failures than the check can list (a long hostile chain) is
// refused whatever the hook says: a failure the hook was never shown is never accepted. The check
// is given the failures directly, the last of them the only one the hook would refuse.
TEST(TLSHookFailuresTest, FailuresBeyondWhatCanBeShownAreNeverAccepted) {
    const TTestCerts& Certs = TestCerts();
    FILE* File = std::fopen(Certs.SelfSignedCert.c_str(), "r");
    ASSERT_NE(File, nullptr);
    X509* Leaf = PEM_read_X509(File, nullptr, nullptr, nullptr);
    std::fclose(File);
    ASSERT_NE(Leaf, nullptr);
    X509_STORE* Store = X509_STORE_new();
    X509_STORE_CTX* Context = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(Context, Store, Leaf, nullptr), 1);

    constexpr long Refused = X509_V_ERR_HOSTNAME_MISMATCH;
    struct TCase {
        const char* Name;
        int Accepted; // failures the hook accepts, before the refused one
        bool Made;    // whether the check lets the connection be made when the refused one is left out
    };
    for (const TCase Case : {TCase{"a few failures", 3, true}, TCase{"a thousand failures", 1000, false}}) {
        SCOPED_TRACE(Case.Name);
        for (const bool WithRefused : {false, true}) {
            SCOPED_TRACE(WithRefused ? "the refused failure last" : "only accepted failures");
            TTLSSettings TLS;
            std::vector<long> Shown;
            TLS.OnVerifyFailed = [&](const TTLSVerifyFailure& Failure) {
                Shown.push_back(Failure.Error);
                return Failure.Error != Refused;
            };
            detail::TTrustCheck Check(TLS, "expected.example");
            Check.Begin();
            for (int I = 0; I < Case.Accepted; ++I)
                Check.RecordFailure(X509_V_ERR_CERT_HAS_EXPIRED, I);
            if (WithRefused)
                Check.RecordFailure(Refused, 0);
            const bool Made = Check.Decide(Context, true);
            EXPECT_EQ(Made, Case.Made && !WithRefused) << Check.Reason();
            EXPECT_EQ(Made, Check.Reason().empty()) << Check.Reason();
            if (Case.Made)
                EXPECT_EQ(Shown.size(), static_cast<std::size_t>(Case.Accepted + (WithRefused ? 1 : 0)));
            else
                EXPECT_NE(Check.Reason().find("more failures than can be shown"), std::string::npos)
                    << Check.Reason();
        }
    }
    X509_STORE_CTX_free(Context);
    X509_STORE_free(Store);
    X509_free(Leaf);
}

} // namespace
} // namespace linkwell
