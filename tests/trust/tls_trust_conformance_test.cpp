// One table of trust cases run against whichever TLS transport this build has: OpenSSL on Linux,
// Schannel on Windows (under Wine here). The servers and their certificates come from the native
// trust peer (trust_peer_main.cpp), which runs this program and names its manifest in
// LINKWELL_TRUST_CASES; so both transports meet the very same servers and must come to the very
// same verdicts: the same refusals with the same words, and the verification hook shown the same
// failures (code, text, depth) in the same order with the same chain (subject, issuer, dates,
// public-key digest as the OpenSSL library prints them).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Stream.h"
#include "trust/TrustManifest.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace linkwell {
namespace {

using test::TTrustManifest;

// The failure codes an application sees in TTLSVerifyFailure::Error, on every platform.
constexpr long NoIssuer = 2;          // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
constexpr long SelfSigned = 18;       // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
constexpr long NoLocalIssuer = 20;    // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
constexpr long LeafSignature = 21;    // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
constexpr long NotYetValid = 9;       // X509_V_ERR_CERT_NOT_YET_VALID
constexpr long Expired = 10;          // X509_V_ERR_CERT_HAS_EXPIRED
constexpr long InvalidPurpose = 26;   // X509_V_ERR_INVALID_PURPOSE
constexpr long PathLength = 25;       // X509_V_ERR_PATH_LENGTH_EXCEEDED
constexpr long NoCertSign = 32;       // X509_V_ERR_KEYUSAGE_NO_CERTSIGN
constexpr long InvalidCA = 79;        // X509_V_ERR_INVALID_CA
constexpr long BadSignature = 7;      // X509_V_ERR_CERT_SIGNATURE_FAILURE
constexpr long UnknownCritical = 34;  // X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION
constexpr long HostnameMismatch = 62; // X509_V_ERR_HOSTNAME_MISMATCH
constexpr long AddressMismatch = 64;  // X509_V_ERR_IP_ADDRESS_MISMATCH
constexpr long AnyFailure = -1;       // in Accepts: every failure

const char* TextOf(long Error) {
    switch (Error) {
    case NoIssuer:
        return "unable to get issuer certificate";
    case SelfSigned:
        return "self-signed certificate";
    case NoLocalIssuer:
        return "unable to get local issuer certificate";
    case LeafSignature:
        return "unable to verify the first certificate";
    case NotYetValid:
        return "certificate is not yet valid";
    case Expired:
        return "certificate has expired";
    case InvalidPurpose:
        return "unsuitable certificate purpose";
    case PathLength:
        return "path length constraint exceeded";
    case NoCertSign:
        return "key usage does not include certificate signing";
    case InvalidCA:
        return "invalid CA certificate";
    case HostnameMismatch:
        return "hostname mismatch";
    case AddressMismatch:
        return "IP address mismatch";
    case BadSignature:
        return "certificate signature failure";
    case UnknownCritical:
        return "unhandled critical extension";
    default:
        return "?";
    }
}

const TTrustManifest& Manifest() {
    static const TTrustManifest Read = [] {
        const char* Path = std::getenv("LINKWELL_TRUST_CASES");
        if (!Path || !*Path)
            throw std::runtime_error("LINKWELL_TRUST_CASES is not set: run this test under linkwell-trust-peer");
        return test::ReadTrustManifest(Path);
    }();
    return Read;
}

// A path of the manifest (written on Linux) as this program opens it.
std::string Local(const std::string& Path) {
#ifdef _WIN32
    if (!Path.empty() && Path[0] == '/')
        return "Z:" + Path; // Wine's drive for the Unix root
#endif
    return Path;
}

bool UnderWine() {
#ifdef _WIN32
    const HMODULE Ntdll = GetModuleHandleW(L"ntdll.dll");
    return Ntdll && GetProcAddress(Ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

struct TCase {
    const char* Name;
    const char* Server;
    const char* CA = "ca";            // a file of the manifest, "" none, or "missing"
    const char* ServerName = nullptr; // null: the address dialled (127.0.0.1)
    const char* PinOf = nullptr;      // the key of this server's certificate is pinned
    const char* Pin = nullptr;        // or this text is
    bool PinOnly = false;
    bool Hook = false; // set a verification hook that accepts Accepts
    std::vector<long> Accepts = {};
    const char* Client = nullptr;    // "client", "rsa-client": a client certificate and its key
    const char* ClientKey = nullptr; // another key file than the certificate's
    // What the hook is shown, in order: (code, depth).
    std::vector<std::pair<long, int>> Shown = {};
    // Part of the error of the connect or of the first read; null: the server greets the client
    // with the common name of the client certificate it received (ClientSeen) and the name the
    // client sent as SNI. "": refused, whatever the words (they are the system's own).
    const char* Refusal = nullptr;
    const char* ClientSeen = "none";
    // Why Wine's Schannel cannot run this case, when it cannot; the case is then skipped there.
    const char* NotUnderWine = nullptr;
};

void PrintTo(const TCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

std::pair<long, int> At0(long Error) {
    return {Error, 0};
}

const TCase Cases[] = {
    {.Name = "trusted chain", .Server = "trusted"},
    {.Name = "trusted chain checked by name", .Server = "trusted", .ServerName = "localhost"},
    {.Name = "trusted chain through an intermediate the server sends", .Server = "intermediate"},
    {.Name = "a signature with an integer shorter than the curve", .Server = "short-signature"},
    {.Name = "a certificate naming the CA but signed by another key",
     .Server = "forged",
     .Hook = true,
     .Shown = {At0(BadSignature)},
     .Refusal = "rejected: certificate signature failure (refused by the verification hook)"},
    {.Name = "without the CA file the test CA is unknown",
     .Server = "trusted",
     .CA = "",
     .Refusal = "rejected: unable to get local issuer certificate"},
    {.Name = "a CA file that cannot be read fails the connect",
     .Server = "trusted",
     .CA = "missing",
     .Refusal = "Cannot load the TLS CA file"},
    {.Name = "a self-signed certificate in the CA file is trusted", .Server = "self-signed", .CA = "self-signed-cert"},
    {.Name = "the server's own certificate in the CA file is no root",
     .Server = "trusted",
     .CA = "server-cert",
     .Hook = true,
     .Shown = {At0(NoLocalIssuer)},
     .Refusal = "rejected: unable to get local issuer certificate (refused by the verification hook)"},
    {.Name = "an intermediate in the CA file is no root",
     .Server = "intermediate",
     .CA = "intermediate-only",
     .Hook = true,
     .Shown = {{NoIssuer, 1}},
     .Refusal = "rejected: unable to get issuer certificate (refused by the verification hook)"},
    {.Name = "a CA file without a certificate fails the connect",
     .Server = "trusted",
     .CA = "client-key",
     .Refusal = "Cannot load the TLS CA file"},
    {.Name = "a CA file with a certificate that is not base64 fails the connect",
     .Server = "trusted",
     .CA = "garbled-ca",
     .Refusal = "Cannot load the TLS CA file"},
    {.Name = "wrong host name",
     .Server = "wrong-host",
     .ServerName = "localhost",
     .Refusal = "rejected: hostname mismatch (expected \"localhost\")"},
    {.Name = "wrong address",
     .Server = "trusted",
     .ServerName = "127.0.0.2",
     .Refusal = "rejected: IP address mismatch (expected \"127.0.0.2\")"},
    {.Name = "expired", .Server = "expired", .Refusal = "rejected: certificate has expired"},
    {.Name = "not yet valid", .Server = "not-yet-valid", .Refusal = "rejected: certificate is not yet valid"},
    {.Name = "a root of the CA file that expired",
     .Server = "under-expired-ca",
     .CA = "expired-ca",
     .Hook = true,
     .Shown = {{Expired, 1}},
     .Refusal = "rejected: certificate has expired (refused by the verification hook)"},
    {.Name = "an IPv6 address is checked", .Server = "trusted", .ServerName = "::1"},
    {.Name = "a wrong IPv6 address",
     .Server = "trusted",
     .ServerName = "::2",
     .Refusal = "rejected: IP address mismatch (expected \"::2\")"},
    {.Name = "unknown CA",
     .Server = "unknown-ca-other-name",
     .ServerName = "other.example",
     .Refusal = "rejected: unable to get local issuer certificate"},
    {.Name = "self-signed", .Server = "self-signed", .Refusal = "rejected: self-signed certificate"},
    {.Name = "an issuer that is no CA", .Server = "non-ca-issuer", .Refusal = "rejected: invalid CA certificate"},
    {.Name = "an intermediate whose root is not trusted",
     .Server = "intermediate",
     .CA = "other-ca",
     .Hook = true,
     .Shown = {{NoLocalIssuer, 1}},
     .Refusal = "unable to get local issuer certificate (refused by the verification hook)"},
    {.Name = "a CA below one whose path length allows none",
     .Server = "path-too-long",
     .Hook = true,
     .Shown = {{PathLength, 2}},
     .Refusal = "path length constraint exceeded (refused by the verification hook)"},
    {.Name = "self-signed with its pin in pin-only mode",
     .Server = "self-signed",
     .PinOf = "self-signed",
     .PinOnly = true},
    {.Name = "pin-only mode checks neither chain nor name",
     .Server = "self-signed-other-name",
     .CA = "",
     .PinOf = "self-signed-other-name",
     .PinOnly = true},
    {.Name = "pin mismatch refuses a trusted chain, the hook is not asked",
     .Server = "trusted",
     .PinOf = "self-signed",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Refusal = "matches none of the pinned keys"},
    {.Name = "pin mismatch in pin-only mode",
     .Server = "self-signed",
     .PinOf = "trusted",
     .PinOnly = true,
     .Refusal = "matches none of the pinned keys"},
    {.Name = "right pin and trusted chain", .Server = "trusted", .PinOf = "trusted"},
    {.Name = "a pin that is not base64 of 32 bytes fails the connect",
     .Server = "trusted",
     .Pin = "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=",
     .Refusal = "is not a SHA-256 digest in base64"},
    {.Name = "a pin of the wrong length fails the connect",
     .Server = "trusted",
     .Pin = "sha256/AAAA",
     .Refusal = "is not a SHA-256 digest in base64"},
    {.Name = "pin-only mode without a pin refuses every server",
     .Server = "trusted",
     .PinOnly = true,
     .Refusal = "pin-only mode needs at least one pinned key"},
    {.Name = "a wildcard stands for the first label", .Server = "wildcard", .ServerName = "a.wild.example"},
    {.Name = "a wildcard is matched ignoring case", .Server = "wildcard", .ServerName = "A.Wild.Example"},
    {.Name = "a wildcard stands for one label only",
     .Server = "wildcard",
     .ServerName = "b.a.wild.example",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "a wildcard does not stand for no label",
     .Server = "wildcard",
     .ServerName = "wild.example",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "an address is matched by the address entries only", .Server = "wildcard"},
    // A name is matched byte for byte: no trailing dot is dropped on either side, a wildcard
    // stands for letters, digits and hyphens only (an internationalised label included), and a
    // certificate's names decide even when none of them is a host name.
    {.Name = "a wildcard stands for an internationalised label",
     .Server = "wildcard",
     .ServerName = "xn--bcher-kva.wild.example"},
    {.Name = "a wildcard does not stand for a label with an underscore",
     .Server = "wildcard",
     .ServerName = "a_b.wild.example",
     .Refusal = "rejected: hostname mismatch (expected \"a_b.wild.example\")"},
    {.Name = "a host name with a trailing dot is not the certificate's name without one",
     .Server = "wildcard",
     .ServerName = "a.wild.example.",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "a server name that begins with a dot fails the connect",
     .Server = "wildcard",
     .ServerName = ".wild.example",
     .Refusal = "Cannot set up TLS for the host \".wild.example\": it is no host name"},
    {.Name = "a name with a NUL does not match the name before the NUL",
     .Server = "edge-names",
     .ServerName = "exact.example",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "a certificate's name with a trailing dot does not match the name without one",
     .Server = "edge-names",
     .ServerName = "trailing.example",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "a wildcard over a label that is no host name's is no wildcard",
     .Server = "edge-names",
     .ServerName = "x.wi_ld.example",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "DNS names that match nothing leave the common name unused",
     .Server = "edge-names",
     .ServerName = "localhost",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "a server name past ASCII fails the connect",
     .Server = "non-ascii-name",
     .ServerName = "caf\xC3\xA9.example",
     .Refusal = "it is no host name (it holds characters past ASCII: give an internationalised name in its xn-- "
                "form)"},
    {.Name = "a DNS name past ASCII leaves the common name unused",
     .Server = "non-ascii-name",
     .ServerName = "localhost",
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "the hook sees each failure and accepts them all",
     .Server = "expired-other-name",
     .ServerName = "expected.example",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Shown = {At0(HostnameMismatch), At0(Expired)}},
    {.Name = "the hook accepts the date but not the name",
     .Server = "expired-other-name",
     .ServerName = "expected.example",
     .Hook = true,
     .Accepts = {Expired},
     .Shown = {At0(HostnameMismatch)},
     .Refusal = "rejected: hostname mismatch (expected \"expected.example\"; refused by the verification hook)"},
    {.Name = "the hook accepts the name but not the date",
     .Server = "expired-other-name",
     .ServerName = "expected.example",
     .Hook = true,
     .Accepts = {HostnameMismatch},
     .Shown = {At0(HostnameMismatch), At0(Expired)},
     .Refusal = "rejected: certificate has expired (refused by the verification hook)"},
    {.Name = "the hook accepts self-signed but not the name",
     .Server = "self-signed-other-name",
     .ServerName = "expected.example",
     .Hook = true,
     .Accepts = {SelfSigned},
     .Shown = {At0(SelfSigned), At0(HostnameMismatch)},
     .Refusal = "rejected: hostname mismatch (expected \"expected.example\"; refused by the verification hook)"},
    {.Name = "the hook accepts an unknown issuer",
     .Server = "unknown-ca-other-name",
     .ServerName = "other.example",
     .Hook = true,
     .Accepts = {NoLocalIssuer, LeafSignature},
     .Shown = {At0(NoLocalIssuer), At0(LeafSignature)}},
    {.Name = "the hook with a right pin still decides the name",
     .Server = "self-signed-other-name",
     .ServerName = "expected.example",
     .PinOf = "self-signed-other-name",
     .Hook = true,
     .Accepts = {SelfSigned},
     .Shown = {At0(SelfSigned), At0(HostnameMismatch)},
     .Refusal = "rejected: hostname mismatch"},
    {.Name = "the hook is shown the whole chain sent",
     .Server = "intermediate",
     .ServerName = "expected.example",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Shown = {At0(HostnameMismatch)}},
    {.Name = "the hook is shown a chain sent out of order in issuing order, strays after it, each once",
     .Server = "stray-in-chain",
     .ServerName = "expected.example",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Shown = {At0(HostnameMismatch)}},
    {.Name = "the hook is shown a name that needs escapes as the OpenSSL library prints it",
     .Server = "odd-name",
     .ServerName = "expected.example",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Shown = {At0(HostnameMismatch)}},
    {.Name = "the hook is shown an issuer that is no CA",
     .Server = "non-ca-issuer",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Shown = {{InvalidCA, 1}, {InvalidPurpose, 1}, {NoCertSign, 1}}},
    {.Name = "a critical extension the verification does not know",
     .Server = "unknown-critical",
     .Refusal = "rejected: unhandled critical extension"},
    {.Name = "the hook is shown a critical extension the verification does not know",
     .Server = "unknown-critical",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Shown = {At0(UnknownCritical)}},
    {.Name = "a client certificate as the server's, for no address",
     .Server = "client-purpose",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Shown = {At0(InvalidPurpose), At0(AddressMismatch)}},
    {.Name = "a certificate whose Netscape type names only clients",
     .Server = "client-type",
     .Hook = true,
     .Shown = {At0(InvalidPurpose)},
     .Refusal = "rejected: unsuitable certificate purpose (refused by the verification hook)"},
    // Each refuses in its own words: the Schannel path does not apply name constraints and
    // refuses every chain that has them.
    {.Name = "a name outside the name constraints of a CA", .Server = "outside-constraints", .ServerName = "localhost",
     .Refusal = "rejected: "},
    {.Name = "client certificate required and given",
     .Server = "client-auth",
     .Client = "client",
     .ClientSeen = "Test client",
     .NotUnderWine = "Wine's NCrypt cannot import an EC private key (NCryptImportKey of PKCS #8 fails with "
                     "NTE_INVALID_PARAMETER), so an EC client key cannot reach its Schannel"},
    {.Name = "RSA client certificate required and given",
     .Server = "client-auth",
     .Client = "rsa-client",
     .ClientSeen = "Test RSA client"},
    {.Name = "a client key of another certificate fails the connect",
     .Server = "client-auth",
     .Client = "client",
     .ClientKey = "rsa-client-key",
     .Refusal = "does not match the certificate"},
    {.Name = "client certificate required and not given", .Server = "client-auth", .Refusal = ""},
    {.Name = "client certificate of a CA the server does not trust",
     .Server = "client-auth-other-ca",
     .Client = "rsa-client",
     .Refusal = ""},
    {.Name = "a server of TLS 1.1 and older is refused", .Server = "tls11-only", .Refusal = "TLS handshake with"},
    {.Name = "a server that sends megabytes of certificates is refused",
     .Server = "certificate-flood",
     .Hook = true,
     .Accepts = {AnyFailure},
     .Refusal = "TLS handshake with"},
};

class TLSTrustConformanceTest : public testing::TestWithParam<TCase> {};

TEST_P(TLSTrustConformanceTest, VerdictAndWhatTheHookSees) {
    const TCase& Case = GetParam();
    if (Case.NotUnderWine && UnderWine())
        GTEST_SKIP() << "not under Wine: " << Case.NotUnderWine;
    const TTrustManifest& Trust = Manifest();
    const test::TManifestServer& Server = Trust.Server(Case.Server);

    TTCPClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = Server.Port;
    Client.TLS.Enabled = true;
    const std::string CA = Case.CA;
    if (CA == "missing")
        Client.TLS.CAFile = Local(Trust.File("ca") + ".missing");
    else if (!CA.empty())
        Client.TLS.CAFile = Local(Trust.File(CA));
    if (Case.ServerName)
        Client.TLS.ServerName = Case.ServerName;
    if (Case.PinOf)
        Client.TLS.PinnedKeys = {"sha256/" + Trust.Server(Case.PinOf).Chain.at(0).PublicKeySHA256};
    if (Case.Pin)
        Client.TLS.PinnedKeys = {Case.Pin};
    Client.TLS.PinOnly = Case.PinOnly;
    if (Case.Client) {
        Client.TLS.ClientCertFile = Local(Trust.File(std::string(Case.Client) + "-cert"));
        Client.TLS.ClientKeyFile =
            Local(Trust.File(Case.ClientKey ? Case.ClientKey : std::string(Case.Client) + "-key"));
    }
    const std::string Expected = Case.ServerName ? Case.ServerName : "127.0.0.1";
    std::vector<std::pair<long, int>> Shown;
    if (Case.Hook) {
        Client.TLS.OnVerifyFailed = [&](const TTLSVerifyFailure& Failure) {
            Shown.emplace_back(Failure.Error, Failure.ErrorDepth);
            EXPECT_EQ(Failure.ServerName, Expected);
            EXPECT_EQ(Failure.ErrorText, TextOf(Failure.Error));
            // The certificates the server sent, each as the OpenSSL library prints it: its own,
            // then each issuer in turn, then the rest, each once (as the manifest lists them).
            EXPECT_EQ(Failure.Chain.size(), Server.Chain.size());
            for (std::size_t I = 0; I < std::min(Failure.Chain.size(), Server.Chain.size()); ++I) {
                SCOPED_TRACE("certificate " + std::to_string(I));
                const TTLSCertificateInfo& Seen = Failure.Chain[I];
                const test::TManifestCert& Sent = Server.Chain[I];
                EXPECT_EQ(Seen.Subject, Sent.Subject);
                EXPECT_EQ(Seen.Issuer, Sent.Issuer);
                EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(Seen.NotBefore.time_since_epoch()).count(),
                          Sent.NotBefore);
                EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(Seen.NotAfter.time_since_epoch()).count(),
                          Sent.NotAfter);
                EXPECT_EQ(Seen.PublicKeySHA256, Sent.PublicKeySHA256);
            }
            return std::find(Case.Accepts.begin(), Case.Accepts.end(), Failure.Error) != Case.Accepts.end() ||
                   std::find(Case.Accepts.begin(), Case.Accepts.end(), AnyFailure) != Case.Accepts.end();
        };
    }

    std::string Error;
    std::string Greeting;
    try {
        Client.Connect();
        Greeting = Client.ReadLnWait(30000);
    } catch (const std::exception& Raised) {
        Error = Raised.what();
    }
    Client.Disconnect();

    EXPECT_EQ(Shown, Case.Shown);
    if (!Case.Refusal) {
        EXPECT_EQ(Error, "");
        // SNI carries the name checked, never an address.
        const std::string Name = Case.ServerName ? Case.ServerName : "";
        const bool Address =
            Name.find_first_not_of("0123456789.") == std::string::npos || Name.find(':') != std::string::npos;
        EXPECT_EQ(Greeting, std::string("hello client=") + Case.ClientSeen + " sni=" + (Address ? "none" : Name));
    } else {
        EXPECT_NE(Error, "") << "connected and greeted with \"" << Greeting << "\"";
        EXPECT_NE(Error.find(Case.Refusal), std::string::npos) << Error;
        EXPECT_EQ(Greeting, "");
    }
}

// A server name with a NUL is refused before the handshake: checked only as far as the NUL, it
// would let a certificate for "localhost" pass for "localhost\0.evil.example".
TEST(TLSTrustNameTest, ServerNameWithNULFailsTheConnect) {
    TTCPClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = Manifest().Server("trusted").Port;
    Client.TLS.Enabled = true;
    Client.TLS.CAFile = Local(Manifest().File("ca"));
    Client.TLS.ServerName = std::string("localhost\0.evil.example", 23);
    std::string Error;
    try {
        Client.Connect();
        Client.ReadLnWait(30000);
    } catch (const std::exception& Raised) {
        Error = Raised.what();
    }
    Client.Disconnect();
    EXPECT_NE(Error.find("Cannot set up TLS for the host \"localhost\\0.evil.example\": it is no host name (it "
                         "holds a NUL)"),
              std::string::npos)
        << Error;
}

// The session carries bytes both ways, many records' worth in one write: the trusted server sends
// back each line it receives in one go. Read back once as a line and once as a raw block, whose reads straight
// into the destination come back short and wait for more: records that already arrived must
// count as readable, wherever the transport holds them.
TEST(TLSTransportBytesTest, WhatIsWrittenComesBack) {
    const test::TManifestServer& Server = Manifest().Server("trusted");
    TTCPClient Client;
    Client.Host = "127.0.0.1";
    Client.Port = Server.Port;
    Client.TLS.Enabled = true;
    Client.TLS.CAFile = Local(Manifest().File("ca"));
    Client.MaxLineLength = std::size_t(1) << 20;
    Client.Connect();
    // A transport that loses track of what it holds waits for nothing: a stall ends the test.
    Client.SetReadStallLimit(30000);
    ASSERT_EQ(Client.ReadLnWait(30000), "hello client=none sni=none");
    std::string Sent(300000, '\0');
    for (std::size_t I = 0; I < Sent.size(); ++I)
        Sent[I] = static_cast<char>('a' + (I * 7 + I / 251) % 26);
    Sent.back() = '\n';
    Client.WriteBytes({}, Sent.data(), Sent.size());
    const std::string Back = Client.ReadLnWait(30000);
    EXPECT_EQ(Back.size() + 1, Sent.size());
    EXPECT_TRUE(Back == Sent.substr(0, Sent.size() - 1)) << "the bytes came back changed";

    for (const int Round : {1, 2}) {
        SCOPED_TRACE("raw block, round " + std::to_string(Round));
        Client.WriteBytes({}, Sent.data(), Sent.size()); // a line: the server sends it back in one go
        TMemoryStream Block;
        Client.ReadStream(Block, static_cast<int64_t>(Sent.size()));
        ASSERT_EQ(Block.Size(), static_cast<int64_t>(Sent.size()));
        EXPECT_TRUE(std::equal(Sent.begin(), Sent.end(), reinterpret_cast<const char*>(Block.Memory())))
            << "the bytes came back changed";
    }
    Client.WriteLn("again");
    EXPECT_EQ(Client.ReadLnWait(30000), "again");
    Client.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Cases, TLSTrustConformanceTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TCase>& Info) {
                             std::string Name;
                             for (const char* At = Info.param.Name; *At; ++At)
                                 Name += std::isalnum(static_cast<unsigned char>(*At)) ? *At : '_';
                             return Name;
                         });

} // namespace
} // namespace linkwell
