// Pinned keys as pure code, the same on both TLS paths: which spellings of a pin are read, which
// are refused, and what a server whose key is not pinned is told.

#include <string>

#include <gtest/gtest.h>

#include "linkwell/platform/Errors.h"
#include "net/PinnedKeys.h"

namespace linkwell::detail {
namespace {

TKeyDigest Counting() {
    TKeyDigest Digest{};
    for (std::size_t I = 0; I < Digest.size(); ++I)
        Digest[I] = static_cast<unsigned char>(I * 7 + 1);
    return Digest;
}

TEST(PinnedKeysTest, OnlyTheCanonicalBase64OfThirtyTwoBytesIsAPin) {
    const std::string Canonical = Base64(Counting().data(), Counting().size());
    ASSERT_EQ(44u, Canonical.size());
    std::string StrayBits = Canonical; // the last character carries two bits that must be zero
    StrayBits[42] = static_cast<char>(StrayBits[42] + 1);
    const struct {
        std::string Text;
        bool Read;
    } Cases[] = {
        {Canonical, true},
        {"sha256/" + Canonical, true},
        {"SHA256/" + Canonical, false},
        {StrayBits, false},
        {Canonical.substr(0, 43), false},
        {Canonical + "=", false},
        {Canonical.substr(0, 43) + "A", false}, // no padding
        {"*" + Canonical.substr(1), false},
        {std::string(44, '='), false},
        {"", false},
    };
    for (const auto& Case : Cases) {
        TKeyDigest Digest{};
        EXPECT_EQ(Case.Read, ParsePin(Case.Text, Digest)) << Case.Text;
        EXPECT_EQ(Case.Read ? Counting() : TKeyDigest{}, Digest) << Case.Text;
    }
}

TEST(PinnedKeysTest, AMismatchNamesTheKeySeenAndEveryPin) {
    const TKeyDigest Pinned = Counting();
    TKeyDigest Other = Pinned;
    Other[31] ^= 1;
    TTLSSettings TLS;
    TLS.PinnedKeys = {"sha256/" + Base64(Pinned.data(), Pinned.size()), Base64(Other.data(), Other.size())};
    const TPinnedKeys Keys(TLS);
    EXPECT_EQ("", Keys.Mismatch(Pinned));
    EXPECT_EQ("", Keys.Mismatch(Other));
    const std::string Reason = Keys.Mismatch(TKeyDigest{});
    EXPECT_EQ("its public key sha256/" + Base64(TKeyDigest{}.data(), 32) + " matches none of the pinned keys (sha256/" +
                  Base64(Pinned.data(), 32) + ", sha256/" + Base64(Other.data(), 32) + ")",
              Reason);

    EXPECT_EQ("", TPinnedKeys(TTLSSettings{}).Mismatch(TKeyDigest{})); // nothing pinned: nothing refused
}

TEST(PinnedKeysTest, SettingsThatCannotWorkAreRefused) {
    TTLSSettings Malformed;
    Malformed.PinnedKeys = {"sha256/not-a-digest"};
    EXPECT_THROW(TPinnedKeys{Malformed}, ESocketError);
    TTLSSettings PinOnlyWithoutPins;
    PinOnlyWithoutPins.PinOnly = true;
    EXPECT_THROW(TPinnedKeys{PinOnlyWithoutPins}, ESocketError);
}

} // namespace
} // namespace linkwell::detail
