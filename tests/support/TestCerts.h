#pragma once

#include <string>

// TLS certificates for tests, made once per test process with the OpenSSL API into a private
// temporary folder that is removed when the process ends. Nothing here is ever committed.
//
// Every certificate uses a P-256 key but ChainCerts().RSAClientCert (RSA, 2048 bits). Key files
// are written for their owner only (mode 600). The CA is trusted only by tests that pass CAFile to
// the client; the system store knows none of them.

namespace linkwell::test {

struct TTestCerts {
    std::string Dir;    // the temporary folder holding every file below
    std::string CAFile; // the test CA (PEM); give it to TTLSSettings::CAFile

    // Signed by the CA, valid now, names 127.0.0.1, ::1 and localhost.
    std::string ServerCert, ServerKey;
    // Signed by the CA, valid now, names only wrong-host.invalid.
    std::string WrongHostCert, WrongHostKey;
    // Self-signed (not signed by the CA), valid now, names 127.0.0.1, ::1 and localhost.
    std::string SelfSignedCert, SelfSignedKey;
    // Signed by the CA, names 127.0.0.1, ::1 and localhost, but expired yesterday.
    std::string ExpiredCert, ExpiredKey;
    // A second certificate for ServerKey (a renewal: another serial and validity, the same key).
    std::string RenewedServerCert;

    // Certificates that fail in two ways at once, each naming only other.example: self-signed;
    // signed by the CA but expired yesterday; signed by a CA the client does not know (OtherCA).
    std::string SelfSignedOtherNameCert, SelfSignedOtherNameKey;
    std::string ExpiredOtherNameCert, ExpiredOtherNameKey;
    std::string UnknownCAOtherNameCert, UnknownCAOtherNameKey;

    // Client certificates (for clientAuth): one signed by the CA, one by another CA.
    std::string ClientCert, ClientKey;
    std::string OtherCAFile;
    std::string OtherClientCert, OtherClientKey;
};

// "sha256/" and the base64 SHA-256 of the DER public key (SubjectPublicKeyInfo) in the PEM
// certificate at CertFile: the pin of that certificate's key. Raises std::runtime_error.
std::string PublicKeyPin(const std::string& CertFile);

// Makes the certificates on first use (thread-safe) and returns them. Raises std::runtime_error
// when OpenSSL fails.
const TTestCerts& TestCerts();

// Certificates for the trust checks of longer chains and of other key types, made on first use
// beside TestCerts() (in the same folder).
struct TChainCerts {
    // An intermediate CA signed by the CA, and a server certificate it signed (names 127.0.0.1,
    // ::1 and localhost); ChainFile holds the server's certificate and then the intermediate.
    std::string IntermediateCert;
    std::string ChainFile, ChainKey;
    // The same server certificate (key ChainKey), then a CA that has nothing to do with it
    // (TestCerts().OtherCAFile), then the intermediate twice; and the same certificates as a
    // verification hook is shown them: the server's, the intermediate, the other CA.
    std::string StrayChainFile, StrayChainShownFile;
    // A certificate for localhost signed by TestCerts().ServerCert, which is no CA; the file holds
    // it and then the server certificate that signed it.
    std::string NonCAIssuedFile, NonCAIssuedKey;
    // A server certificate three steps below the CA, through an intermediate whose path length
    // allows no CA below it, and a CA below it anyway; the file holds the chain up to the CA.
    std::string TooDeepFile, TooDeepKey;
    // Signed by the CA for 127.0.0.1, ::1 and localhost, valid only from tomorrow.
    std::string NotYetValidCert, NotYetValidKey;
    // A CA that expired yesterday, and a server certificate (valid now, for 127.0.0.1, ::1 and
    // localhost) it signed.
    std::string ExpiredCAFile;
    std::string UnderExpiredCACert, UnderExpiredCAKey;
    // Signed by the CA for 127.0.0.1, ::1 and localhost, with a common name that needs every kind
    // of escape when printed: a leading '#', ",\"+<>;", a character past ASCII and a trailing space.
    std::string OddNameCert, OddNameKey;
    // Signed by the CA for the names *.wild.example and 127.0.0.1.
    std::string WildcardCert, WildcardKey;
    // Signed by the CA, common name localhost, with DNS names that only a byte-exact comparison
    // refuses: "exact.example" with a NUL and ".evil.example" behind it, "trailing.example." (a
    // trailing dot) and "*.wi_ld.example" (a wildcard over a label that is no host name's).
    std::string EdgeNamesCert, EdgeNamesKey;
    // Signed by the CA, common name localhost, with the one DNS name "café.example" in UTF-8.
    std::string NonASCIINameCert, NonASCIINameKey;
    // Signed by the CA for 127.0.0.1, ::1 and localhost: one with a critical extension of an
    // identifier no verifier knows, one whose Netscape certificate type names clients only.
    std::string UnknownCriticalCert, UnknownCriticalKey;
    std::string ClientTypeCert, ClientTypeKey;
    // Signed by the CA for 127.0.0.1, ::1 and localhost, with an ECDSA signature one of whose two
    // integers is shorter than 32 bytes.
    std::string ShortSignatureCert, ShortSignatureKey;
    // For 127.0.0.1, ::1 and localhost, naming the CA as its issuer (with the CA's key
    // identifier) but signed by its own key.
    std::string ForgedCert, ForgedKey;
    // A certificate for localhost signed by an intermediate CA (signed by the CA) whose name
    // constraints permit only allowed.example; the file holds it and then the intermediate.
    std::string OutsideConstraintsFile, OutsideConstraintsKey;
    // A client certificate with an RSA key (2048 bits), signed by the CA.
    std::string RSAClientCert, RSAClientKey;
};
const TChainCerts& ChainCerts();

} // namespace linkwell::test
