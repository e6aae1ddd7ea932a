#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>

#include "linkwell/net/TLSSettings.h"
#include "net/PinnedKeys.h"

// The verification of a TLS server's certificate on Windows, with the same rules and the same
// findings as the OpenSSL path: the chain is built from the certificates the server sent up to a
// trusted root (the system's ROOT store plus the CA file), then the CA flags and the server
// purpose, the name, the signatures and the validity dates are checked, and every failure is
// noted with the same code, text and chain position the OpenSSL verification gives it. Schannel
// runs with manual validation, so this check alone decides. Pins, pin-only mode and the
// verification hook are then applied as on the OpenSSL path: each failure is decided on its own.

namespace linkwell::detail {

// The verification failures both paths report, by their OpenSSL numbers (the numbers an
// application sees in TTLSVerifyFailure::Error on every platform).
namespace verify {
constexpr long Ok = 0;
constexpr long UnableToGetIssuerCert = 2;
constexpr long CertSignatureFailure = 7;
constexpr long CertNotYetValid = 9;
constexpr long CertHasExpired = 10;
constexpr long DepthZeroSelfSigned = 18;
constexpr long SelfSignedInChain = 19;
constexpr long UnableToGetIssuerLocally = 20;
constexpr long UnableToVerifyLeafSignature = 21;
constexpr long ChainTooLong = 22;
constexpr long PathLengthExceeded = 25;
constexpr long InvalidPurpose = 26;
constexpr long UnhandledCriticalExtension = 34;
constexpr long UnsupportedConstraintType = 51;
constexpr long KeyUsageNoCertSign = 32;
constexpr long ApplicationVerification = 50;
constexpr long HostnameMismatch = 62;
constexpr long IPAddressMismatch = 64;
constexpr long InvalidCA = 79;
constexpr long Unspecified = 1;
} // namespace verify

// The text of a failure code, as the OpenSSL path words it.
std::string VerifyErrorText(long Error);

// SHA-256 of the certificate's DER SubjectPublicKeyInfo; raises ESocketError when CNG fails.
TKeyDigest PublicKeyDigest(PCCERT_CONTEXT Certificate);
// What the verification hook is shown of one certificate.
TTLSCertificateInfo CertificateInfo(PCCERT_CONTEXT Certificate);
// A distinguished name in one line, as the OpenSSL path prints it (RFC 2253: the last part
// first, "," between parts, special characters and bytes past ASCII escaped).
std::string NameText(const CERT_NAME_BLOB& Name);

// Owns a certificate store handle.
struct TStoreCloser {
    void operator()(HCERTSTORE Store) const { CertCloseStore(Store, 0); }
};
using TStore = std::unique_ptr<void, TStoreCloser>;
// Owns a reference to a certificate context.
struct TCertFree {
    void operator()(PCCERT_CONTEXT Cert) const { CertFreeCertificateContext(Cert); }
};
using TCert = std::unique_ptr<const CERT_CONTEXT, TCertFree>;

// The DER certificates of a PEM file, in file order; raises ESocketError naming What and Path when
// the file cannot be read or holds none.
std::vector<std::vector<unsigned char>> ReadPEMCertificates(const std::string& Path, const std::string& What);

// One connection's trust settings and the verification of the server it reached. Built before
// the handshake (settings that cannot work fail the connect at once), used once after it.
class TSchannelTrust {
public:
    // Raises ESocketError for a malformed pin, pin-only mode without a pin, or a CA file that
    // cannot be read.
    TSchannelTrust(const TTLSSettings& TLS, std::string VerifyName);

    // Verifies the server's certificate (Leaf, with the certificates the server sent in its
    // store). Empty when the server is accepted, else the reason it is refused.
    std::string Verify(PCCERT_CONTEXT Leaf);

    struct TFailure {
        long Error;
        int Depth;
    };
    // A chain is at most the verification depth long and each step reports a failure once; the
    // bound only keeps a hostile chain from growing the list. A verification that finds more is
    // refused, whatever the hook would say.
    static constexpr std::size_t MaxFailures = 256;

private:
    void Note(long Error, int Depth);
    std::vector<PCCERT_CONTEXT> BuildChain(PCCERT_CONTEXT Leaf, HCERTSTORE Sent, bool& Trusted);
    PCCERT_CONTEXT FindIssuer(HCERTSTORE Store, PCCERT_CONTEXT Subject, const std::vector<PCCERT_CONTEXT>& Chain);
    bool InTrusted(PCCERT_CONTEXT Certificate);
    void CheckName(PCCERT_CONTEXT Leaf);
    std::string Decide(PCCERT_CONTEXT Leaf, HCERTSTORE Sent);

    TPinnedKeys FPins;
    TTLSVerifyHook FHook;
    std::string FVerifyName;
    TStore FCAStore;     // the CA file's certificates; null without one
    TStore FSystemRoots; // the system's trusted roots; null when they cannot be opened
    std::vector<TFailure> FFailures;
    bool FOverflowed = false;
    std::vector<TCert> FHeld; // issuers found in the stores, held for the length of Verify
};

// The client certificate of TLS (its PEM certificate and unencrypted PEM key) as a certificate
// context carrying its private key, for Schannel to send; null when none is set. Raises
// ESocketError naming the file at fault. Keeps the key alive as long as the returned holder.
class TClientCredential {
public:
    explicit TClientCredential(const TTLSSettings& TLS);
    TClientCredential(const TClientCredential&) = delete;
    TClientCredential& operator=(const TClientCredential&) = delete;
    PCCERT_CONTEXT Certificate() const { return FCert.get(); }

private:
    // The CryptoAPI key container holding an RSA key, deleted with it (also when the
    // constructor fails half way).
    struct TContainer {
        ULONG_PTR Provider = 0;
        std::wstring Name;
        ~TContainer();
    };
    // The CNG key of another kind of key.
    struct TNCryptKey {
        uintptr_t Handle = 0;
        ~TNCryptKey();
    };
    TContainer FContainer;
    TNCryptKey FNCryptKey;
    TCert FCert; // after the keys: released before them
};

} // namespace linkwell::detail
