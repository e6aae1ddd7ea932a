#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// The TLS settings of a connection, and what a verification hook is shown when a server's
/// certificate fails to verify. Plain values, held by the connection (TTCPClient::TLS) and taken
/// by the transports that open it.

namespace linkwell {

/// One certificate of the chain a TLS server presented, as a verification hook sees it.
struct TTLSCertificateInfo {
    std::string Subject; ///< distinguished name, one line ("CN=localhost,O=Example")
    std::string Issuer;                              ///< the issuer's distinguished name, one line
    std::chrono::system_clock::time_point NotBefore; ///< valid from
    std::chrono::system_clock::time_point NotAfter;  ///< valid until
    /// SHA-256 of the certificate's public key (its DER SubjectPublicKeyInfo), base64: the value
    /// to pin ("sha256/" followed by it).
    std::string PublicKeySHA256;
};

/// One failure of a server certificate's verification: what the verification hook is shown, once
/// for each failure the certificate has.
struct TTLSVerifyFailure {
    std::string ServerName;  ///< the name or address the certificate was checked against
    long Error = 0;          ///< this failure (X509_V_ERR_...)
    std::string ErrorText;   ///< its text ("self-signed certificate", "hostname mismatch")
    int ErrorDepth = 0;      ///< the chain position it concerns; 0 is the server's own certificate
    /// The certificates the server sent, each once: its own first, then each one named as the
    /// issuer of the one before it, then any others by their DER bytes (the same on every platform).
    std::vector<TTLSCertificateInfo> Chain;
};

/// Answers one failure of a verification: true accepts this failure, false refuses the server.
using TTLSVerifyHook = std::function<bool(const TTLSVerifyFailure& Failure)>;

/// The TLS settings of a connection.
struct TTLSSettings {
    bool Enabled = false; ///< run TLS over the TCP connection
    /// A PEM file of trusted CA certificates, the only trusted roots when set; empty: the
    /// system's trusted certificates.
    std::string CAFile;
    /// Public keys the server's own certificate must carry, one of them: each is the SHA-256 of
    /// the key's DER SubjectPublicKeyInfo in base64, with or without a "sha256/" prefix. A pin
    /// names the key, not the certificate, so it survives a renewal that keeps the key. Checked
    /// in addition to the chain; a mismatch always fails the handshake, whatever the hook says.
    /// Empty: no pinning. A pin that is not base64 of 32 bytes fails every connect.
    std::vector<std::string> PinnedKeys;
    /// With PinnedKeys set, a matching key is enough: the chain, its validity dates and the host
    /// name are not required to verify. Only for a server whose key the application knows
    /// (a self-signed certificate). Without any pin it refuses every server.
    bool PinOnly = false;
    /// A PEM client certificate (chain) and its unencrypted PEM key, sent to a server that asks
    /// for one; both or neither.
    /// @{
    std::string ClientCertFile;
    std::string ClientKeyFile;
    /// @}
    /// The name the server's certificate must carry (and sent as SNI when it is not an address),
    /// when it differs from the address dialled; empty: the dialled host.
    std::string ServerName;
    /// Called on the connecting thread (the connection thread of the component) when the chain,
    /// its validity dates or the name fail to verify, before the handshake ends: once for each
    /// failure, in the order the verification found them (every failure is found, not only the
    /// first). The server is accepted only when every call returns true; the first false refuses
    /// it (later failures are then not shown). Accepting one failure never accepts another: a
    /// hook that accepts "self-signed certificate" still sees, and must accept, the name mismatch
    /// of the same certificate. Not called for a pin mismatch, nor in PinOnly mode. Empty: refuse
    /// (the default). An exception it raises refuses the server. It must not block for long: the
    /// handshake waits.
    TTLSVerifyHook OnVerifyFailed;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
