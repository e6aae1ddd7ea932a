#include "net/TLSTrust.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "linkwell/platform/Errors.h"
#include "net/SocketUtil.h"

namespace linkwell::detail {
namespace {

// The index under which a session carries its TTrustCheck.
int TrustIndex() {
    static const int Index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return Index;
}

std::string NameText(const X509_NAME* Name) {
    BIO* Memory = BIO_new(BIO_s_mem());
    if (!Memory)
        return {};
    X509_NAME_print_ex(Memory, Name, 0, XN_FLAG_RFC2253);
    char* Data = nullptr;
    const long Length = BIO_get_mem_data(Memory, &Data);
    std::string Text(Data, Length > 0 ? static_cast<std::size_t>(Length) : 0);
    BIO_free(Memory);
    return Text;
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* Time) {
    std::tm Parts{};
    if (!Time || ASN1_TIME_to_tm(Time, &Parts) != 1)
        return {};
    return std::chrono::system_clock::from_time_t(timegm(&Parts));
}

TTLSCertificateInfo InfoOf(X509* Certificate) {
    TTLSCertificateInfo Info;
    Info.Subject = NameText(X509_get_subject_name(Certificate));
    Info.Issuer = NameText(X509_get_issuer_name(Certificate));
    Info.NotBefore = TimeOf(X509_get0_notBefore(Certificate));
    Info.NotAfter = TimeOf(X509_get0_notAfter(Certificate));
    const TKeyDigest Digest = PublicKeyDigest(Certificate);
    Info.PublicKeySHA256 = Base64(Digest.data(), Digest.size());
    return Info;
}

TTrustCheck* CheckOf(X509_STORE_CTX* Store) {
    auto* Session = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    return Session ? static_cast<TTrustCheck*>(SSL_get_ex_data(Session, TrustIndex())) : nullptr;
}

// The verification's callback for each step while a check runs: a failure is noted and the
// verification goes on, so the check sees every failure (the stock verification stops at the
// first). The check alone decides afterwards.
int RecordFailure(int Ok, X509_STORE_CTX* Store) {
    if (Ok)
        return 1;
    TTrustCheck* Check = CheckOf(Store);
    if (!Check)
        return 0;
    Check->RecordFailure(X509_STORE_CTX_get_error(Store), X509_STORE_CTX_get_error_depth(Store));
    return 1;
}

// The certificate-verification callback of every client context: the stock verification, or,
// for a session with a check, the verification that finds every failure and then the check.
int VerifyServer(X509_STORE_CTX* Store, void*) {
    TTrustCheck* Check = CheckOf(Store);
    if (!Check)
        return X509_verify_cert(Store) == 1 ? 1 : 0;
    Check->Begin();
    X509_STORE_CTX_set_verify_cb(Store, RecordFailure);
    const bool Completed = X509_verify_cert(Store) == 1;
    return Check->Decide(Store, Completed) ? 1 : 0;
}

// A client key with a passphrase cannot be opened here: no prompt on a connection thread.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

// The certificates the server sent as the verification hook is shown them, in the same order on
// every platform (the Schannel path cannot see the order they came in): the server's own first,
// then each one named as the issuer of the one before it, then the rest by their DER bytes; each
// once, since a repeat tells nothing.
std::vector<X509*> ShownOrder(STACK_OF(X509)* Sent) {
    std::vector<X509*> Out;
    std::vector<std::pair<std::vector<unsigned char>, X509*>> Rest;
    for (int I = 0; I < sk_X509_num(Sent); ++I) {
        X509* Cert = sk_X509_value(Sent, I);
        const auto Same = [&](X509* Other) { return X509_cmp(Other, Cert) == 0; };
        if (std::any_of(Out.begin(), Out.end(), Same) ||
            std::any_of(Rest.begin(), Rest.end(), [&](const auto& Held) { return Same(Held.second); }))
            continue;
        if (Out.empty()) {
            Out.push_back(Cert);
            continue;
        }
        unsigned char* Der = nullptr;
        const int Length = i2d_X509(Cert, &Der);
        Rest.emplace_back(std::vector<unsigned char>(Der, Der + (Length > 0 ? Length : 0)), Cert);
        OPENSSL_free(Der);
    }
    std::sort(Rest.begin(), Rest.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
    while (!Out.empty() && X509_NAME_cmp(X509_get_subject_name(Out.back()), X509_get_issuer_name(Out.back())) != 0) {
        const auto Issuer = std::find_if(Rest.begin(), Rest.end(), [&](const auto& Held) {
            return X509_NAME_cmp(X509_get_subject_name(Held.second), X509_get_issuer_name(Out.back())) == 0;
        });
        if (Issuer == Rest.end())
            break;
        Out.push_back(Issuer->second);
        Rest.erase(Issuer);
    }
    for (const auto& Held : Rest)
        Out.push_back(Held.second);
    return Out;
}

} // namespace

TKeyDigest PublicKeyDigest(X509* Certificate) {
    TKeyDigest Digest{};
    unsigned char* Der = nullptr;
    const int Length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(Certificate), &Der);
    if (Length > 0)
        EVP_Digest(Der, static_cast<std::size_t>(Length), Digest.data(), nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(Der);
    return Digest;
}

TTrustCheck::TTrustCheck(const TTLSSettings& TLS, std::string VerifyName)
    : FPins(TLS), FHook(TLS.OnVerifyFailed), FVerifyName(std::move(VerifyName)) {}

void TTrustCheck::Attach(SSL* Session) {
    if (SSL_set_ex_data(Session, TrustIndex(), this) != 1)
        throw ESocketError("Cannot set up TLS: " + OpenSSLErrorText());
}

void TTrustCheck::Begin() {
    FFailures.clear();
    FOverflowed = false;
    FReason.clear();
}

void TTrustCheck::RecordFailure(long Error, int Depth) {
    // A failure past MaxFailures is not listed, but it is remembered that one was left out: what
    // the hook was never shown must never pass as accepted.
    if (Error == X509_V_OK)
        return;
    for (const TFailure& Known : FFailures)
        if (Known.Error == Error && Known.Depth == Depth)
            return;
    if (FFailures.size() >= MaxFailures) {
        FOverflowed = true;
        return;
    }
    FFailures.push_back({Error, Depth});
}

bool TTrustCheck::Decide(X509_STORE_CTX* Store, bool Completed) {
    X509* Leaf = X509_STORE_CTX_get0_cert(Store);
    const auto Fail = [&](long Error, int Depth) {
        X509_STORE_CTX_set_error_depth(Store, Depth);
        X509_STORE_CTX_set_error(Store, Error);
        return false;
    };
    std::string Failures; // every failure, for a message
    for (const TFailure& Failure : FFailures)
        Failures += (Failures.empty() ? "" : ", ") + std::string(X509_verify_cert_error_string(Failure.Error));
    if (!Completed && Failures.empty())
        Failures = X509_verify_cert_error_string(X509_STORE_CTX_get_error(Store));

    if (!FPins.Empty()) {
        FReason = FPins.Mismatch(Leaf ? PublicKeyDigest(Leaf) : TKeyDigest{});
        if (!FReason.empty()) {
            if (!Completed || !FFailures.empty())
                FReason += "; the certificate also failed verification: " + Failures;
            return Fail(X509_V_ERR_APPLICATION_VERIFICATION, 0);
        }
        if (FPins.PinOnly()) {
            // The pinned key is the server's identity here: the chain's verdict does not count.
            X509_STORE_CTX_set_error(Store, X509_V_OK);
            return true;
        }
    }
    if (!Completed) {
        // The verification could not run to its end (not a verdict on the certificate): nothing
        // the application could judge, so no hook may turn it into a success.
        const long Error = X509_STORE_CTX_get_error(Store);
        const std::string Queue = OpenSSLErrorText();
        FReason = "the certificate could not be verified: " +
                  (Queue.empty() ? std::string(X509_verify_cert_error_string(Error)) : Queue);
        return Fail(Error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : Error, X509_STORE_CTX_get_error_depth(Store));
    }
    if (FFailures.empty()) {
        X509_STORE_CTX_set_error(Store, X509_V_OK);
        return true;
    }
    if (FOverflowed) {
        // Failures were left unlisted: the hook could not be shown them all, so none decides.
        FReason = "the certificate has more failures than can be shown (over " + std::to_string(MaxFailures) +
                  "), the first: " + std::string(X509_verify_cert_error_string(FFailures.front().Error));
        return Fail(FFailures.front().Error, FFailures.front().Depth);
    }
    if (!FHook) // as without any check: the first failure says why
        return Fail(FFailures.front().Error, FFailures.front().Depth);

    // Each failure on its own, in the order found: the hook must accept every one.
    TTLSVerifyFailure Failure;
    Failure.ServerName = FVerifyName;
    // The certificates the server sent (not the chain built by the verification, which may be cut
    // short at a fault), in the order ShownOrder gives.
    if (STACK_OF(X509)* Sent = X509_STORE_CTX_get0_untrusted(Store)) {
        for (X509* Cert : ShownOrder(Sent))
            Failure.Chain.push_back(InfoOf(Cert));
    } else if (Leaf) {
        Failure.Chain.push_back(InfoOf(Leaf));
    }
    for (const TFailure& Found : FFailures) {
        Failure.Error = Found.Error;
        Failure.ErrorText = X509_verify_cert_error_string(Found.Error);
        Failure.ErrorDepth = Found.Depth;
        const std::string Expected =
            Found.Error == X509_V_ERR_HOSTNAME_MISMATCH || Found.Error == X509_V_ERR_IP_ADDRESS_MISMATCH
                ? "expected \"" + FVerifyName + "\"; "
                : "";
        bool Accepted = false;
        try {
            Accepted = FHook(Failure);
        } catch (const std::exception& Raised) {
            FReason = Failure.ErrorText + " (" + Expected + "the verification hook raised: " + Raised.what() + ")";
        } catch (...) {
            FReason = Failure.ErrorText + " (" + Expected + "the verification hook raised an exception)";
        }
        if (!Accepted) {
            if (FReason.empty())
                FReason = Failure.ErrorText + " (" + Expected + "refused by the verification hook)";
            return Fail(Found.Error, Found.Depth);
        }
    }
    X509_STORE_CTX_set_error(Store, X509_V_OK);
    return true;
}

void InstallTrustCallback(SSL_CTX* Context) {
    SSL_CTX_set_cert_verify_callback(Context, VerifyServer, nullptr);
}

void UseClientCertificate(SSL* Session, const TTLSSettings& TLS) {
    if (TLS.ClientCertFile.empty() && TLS.ClientKeyFile.empty())
        return;
    if (TLS.ClientCertFile.empty() || TLS.ClientKeyFile.empty())
        throw ESocketError("A TLS client certificate needs both its certificate file and its key file.");
    SSL_set_default_passwd_cb(Session, NoPassphrase);
    if (SSL_use_certificate_chain_file(Session, TLS.ClientCertFile.c_str()) != 1)
        throw ESocketError("Cannot load the TLS client certificate \"" + TLS.ClientCertFile +
                           "\": " + OpenSSLErrorText());
    if (SSL_use_PrivateKey_file(Session, TLS.ClientKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const unsigned long Code = ERR_peek_last_error();
        if (ERR_GET_LIB(Code) == ERR_LIB_X509 && ERR_GET_REASON(Code) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            throw ESocketError("The TLS client key \"" + TLS.ClientKeyFile + "\" does not match the certificate \"" +
                               TLS.ClientCertFile + "\".");
        }
        throw ESocketError("Cannot load the TLS client key \"" + TLS.ClientKeyFile +
                           "\" (an unencrypted PEM key): " + OpenSSLErrorText());
    }
    if (SSL_check_private_key(Session) != 1)
        throw ESocketError("The TLS client key \"" + TLS.ClientKeyFile + "\" does not match the certificate \"" +
                           TLS.ClientCertFile + "\": " + OpenSSLErrorText());
}

std::string ClientCertificateAlertHint() {
    const unsigned long Code = ERR_peek_last_error();
    if (Code == 0 || ERR_GET_LIB(Code) != ERR_LIB_SSL)
        return {};
    switch (ERR_GET_REASON(Code)) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return "the server requires a client certificate";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return "the server refused the client certificate";
    default:
        return {};
    }
}

} // namespace linkwell::detail
