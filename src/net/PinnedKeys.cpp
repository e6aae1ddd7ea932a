/*
 * Reads the pinned key digests of a TLS setting and explains why a server's key is refused. The
 * constructor runs each text through ParsePin and keeps the digest for comparing and its
 * re-encoded text for messages; Mismatch then searches the digests. Base64 serves both the
 * messages and ParsePin's check of the spelling.
 */
#include "net/PinnedKeys.h"

#include <algorithm>

#include "linkwell/platform/Errors.h"

namespace linkwell::detail {

namespace {

constexpr std::string_view PinPrefix = "sha256/";
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char C) {
    if (C >= 'A' && C <= 'Z')
        return C - 'A';
    if (C >= 'a' && C <= 'z')
        return C - 'a' + 26;
    if (C >= '0' && C <= '9')
        return C - '0' + 52;
    if (C == '+')
        return 62;
    if (C == '/')
        return 63;
    return -1;
}

} // namespace

std::string Base64(const unsigned char* Bytes, std::size_t Count) {
    std::string Text;
    Text.reserve(4 * ((Count + 2) / 3));
    for (std::size_t At = 0; At < Count; At += 3) {
        const std::size_t Left = Count - At;
        // Missing bytes count as zero and their characters become '='. The single byte 0x4D gives
        // the indexes 19 and 16, hence "TQ==".
        const unsigned Group = (unsigned{Bytes[At]} << 16) | (Left > 1 ? unsigned{Bytes[At + 1]} << 8 : 0u) |
                               (Left > 2 ? unsigned{Bytes[At + 2]} : 0u);
        Text += Alphabet[(Group >> 18) & 63];
        Text += Alphabet[(Group >> 12) & 63];
        Text += Left > 1 ? Alphabet[(Group >> 6) & 63] : '=';
        Text += Left > 2 ? Alphabet[Group & 63] : '=';
    }
    return Text;
}

bool ParsePin(std::string_view Text, TKeyDigest& Digest) {
    if (Text.starts_with(PinPrefix))
        Text.remove_prefix(PinPrefix.size());
    // 32 bytes are 44 characters ending in exactly one '='.
    if (Text.size() != 44 || Text[43] != '=' || Text[42] == '=')
        return false;
    TKeyDigest Decoded{};
    // Bits is never cleared: older bits shift out at the top, and only the lowest Held ones are
    // still waiting. The 43 characters carry 258 bits, which is 32 bytes and 2 bits left over.
    unsigned Bits = 0;
    int Held = 0;
    std::size_t Out = 0;
    for (std::size_t I = 0; I < 43; ++I) {
        const int Value = Base64Value(Text[I]);
        if (Value < 0)
            return false;
        Bits = (Bits << 6) | static_cast<unsigned>(Value);
        Held += 6;
        if (Held >= 8) {
            Held -= 8;
            if (Out < Decoded.size())
                Decoded[Out++] = static_cast<unsigned char>((Bits >> Held) & 0xff);
        }
    }
    // Only the canonical spelling: stray bits in the last character would let two texts name one
    // key, and a typo there would go unnoticed.
    if (Out != Decoded.size() || Base64(Decoded.data(), Decoded.size()) != Text)
        return false;
    // Digest is written only on success, so a refused text leaves the caller's value as it was.
    Digest = Decoded;
    return true;
}

// One malformed pin throws, so no object exists with only part of its pins.
TPinnedKeys::TPinnedKeys(const TTLSSettings& TLS) : FPinOnly(TLS.PinOnly) {
    for (const std::string& Text : TLS.PinnedKeys) {
        TKeyDigest Digest{};
        if (!ParsePin(Text, Digest))
            throw ESocketError("The TLS pin \"" + Text +
                               "\" is not a SHA-256 digest in base64 (44 characters, \"sha256/\" optional).");
        FPins.push_back(Digest);
        FPinTexts += (FPinTexts.empty() ? "sha256/" : ", sha256/") + Base64(Digest.data(), Digest.size());
    }
    // Mismatch has no objection when there are no pins, so pin-only mode without one would leave
    // nothing to identify the server by.
    if (FPinOnly && FPins.empty())
        throw ESocketError("TLS pin-only mode needs at least one pinned key; none is set.");
}

std::string TPinnedKeys::Mismatch(const TKeyDigest& Seen) const {
    // An empty text means "no objection", for a pinned key as well as for an empty list.
    if (FPins.empty() || std::find(FPins.begin(), FPins.end(), Seen) != FPins.end())
        return {};
    return "its public key sha256/" + Base64(Seen.data(), Seen.size()) + " matches none of the pinned keys (" +
           FPinTexts + ")";
}

} // namespace linkwell::detail
