#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "linkwell/net/TLSSettings.h"
#include "net/PinnedKeys.h"

// What the application adds to the verification of a TLS server: pinned public keys, the
// pin-only mode, the hook that may accept a certificate that failed, a client certificate and an
// expected server name. The check runs inside the handshake (a certificate-verification callback
// on the client context), so a refusal ends the handshake before a byte of the session is sent.
// With a check attached, the verification goes on past each failure so that all of them are
// known, and each is decided on its own: accepting one never accepts another.

namespace linkwell::detail {

// SHA-256 of a certificate's DER SubjectPublicKeyInfo.
TKeyDigest PublicKeyDigest(X509* Certificate);

// One session's trust settings, attached to its SSL object for the length of the handshake.
// Owned by the connecting code (it outlives the handshake); the callback only reads it and sets
// Reason.
class TTrustCheck {
public:
    // Raises ESocketError for settings that cannot work: a malformed pin, PinOnly without a pin.
    TTrustCheck(const TTLSSettings& TLS, std::string VerifyName);

    // Whether the handshake has to run the check at all (any pin or a hook); without it the
    // stock verification runs unchanged.
    bool Needed() const { return !FPins.Empty() || static_cast<bool>(FHook); }
    // Attaches the check to Session; the callback finds it there.
    void Attach(SSL* Session);
    // Why the check refused the server, when it did; empty when the stock verification decided.
    const std::string& Reason() const { return FReason; }

    // The callback's part, after X509_verify_cert has run with RecordFailure as its callback:
    // Completed is whether it ran to the end (false: it could not run, whatever the certificate).
    bool Decide(X509_STORE_CTX* Store, bool Completed);
    // Starts a verification: forgets the failures and the reason of an earlier one.
    void Begin();
    // Notes one failure the verification found (each failure once); it then goes on, so that
    // every failure of the chain, the dates and the name is found, not only the first. Past
    // MaxFailures a failure is not listed and the verification will be refused.
    void RecordFailure(long Error, int Depth);

private:
    TPinnedKeys FPins;
    TTLSVerifyHook FHook;
    std::string FVerifyName;
    std::string FReason;
    struct TFailure {
        long Error;
        int Depth;
    };
    // A chain is at most the verification depth long, and each step reports a failure once; the
    // bound only keeps a hostile chain from growing the list. A verification that finds more is
    // refused (FOverflowed), whatever the hook would say.
    static constexpr std::size_t MaxFailures = 256;
    std::vector<TFailure> FFailures; // of the verification running, in the order found
    bool FOverflowed = false;        // a failure was found beyond MaxFailures
};

// Installs the verification callback on a client context. A session without a TTrustCheck
// attached is verified exactly as without the callback.
void InstallTrustCallback(SSL_CTX* Context);

// Loads the client certificate and key of TLS into Session, if set. Raises ESocketError naming
// the file at fault; never asks for a passphrase.
void UseClientCertificate(SSL* Session, const TTLSSettings& TLS);

// A hint for an alert the server sent about the client certificate (none sent, or refused);
// empty for any other error. Looks at the error queue without draining it.
std::string ClientCertificateAlertHint();

} // namespace linkwell::detail
