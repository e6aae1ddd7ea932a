#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Guid.h"

using namespace linkwell;

TEST(Guid, FormatsUpperCaseAndParsesEitherCase) {
    TGUID Guid;
    Guid.D1 = 0x0123ABCD;
    Guid.D2 = 0x00EF;
    Guid.D3 = 0xA0B1;
    Guid.D4 = {0xC2, 0xD3, 0x04, 0x15, 0x26, 0x37, 0x48, 0xF9};
    const std::string Text = "{0123ABCD-00EF-A0B1-C2D3-0415263748F9}";
    EXPECT_EQ(GUIDToString(Guid), Text);
    EXPECT_EQ(StringToGUID(Text), Guid);
    EXPECT_EQ(StringToGUID("{0123abcd-00ef-a0b1-c2d3-0415263748f9}"), Guid);
    EXPECT_TRUE(TGUID{}.IsEmpty());
    EXPECT_EQ(GUIDToString(TGUID{}), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, NewGuidsAreRandomVersion4AndRoundTrip) {
    std::unordered_set<TGUID> Seen;
    for (int I = 0; I < 1000; ++I) {
        const TGUID Guid = NewGUID();
        EXPECT_EQ(Guid.D3 >> 12, 4);
        EXPECT_EQ(Guid.D4[0] >> 6, 2);
        EXPECT_EQ(StringToGUID(GUIDToString(Guid)), Guid);
        EXPECT_EQ(std::hash<TGUID>{}(Guid), std::hash<TGUID>{}(StringToGUID(GUIDToString(Guid))));
        Seen.insert(Guid);
    }
    EXPECT_EQ(Seen.size(), 1000u);
}

class BadGuidTextTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BadGuidTextTest, IsRefusedWithTheTextInTheMessage) {
    const std::string& Text = GetParam();
    TGUID Untouched = NewGUID();
    const TGUID Before = Untouched;
    EXPECT_FALSE(TryStringToGUID(Text, Untouched));
    EXPECT_EQ(Untouched, Before);
    try {
        StringToGUID(Text);
        FAIL() << "accepted " << Text;
    } catch (const EConvertError& Error) {
        EXPECT_EQ(std::string(Error.what()), "'" + Text + "' is not a valid GUID value");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadGuidTextTest,
    ::testing::Values("", "{}", "0123ABCD-00EF-A0B1-C2D3-0415263748F9", "{0123ABCD-00EF-A0B1-C2D3-0415263748F}",
                      "{0123ABCD-00EF-A0B1-C2D3-0415263748F9A}", "{0123ABCD-00EF-A0B1-C2D30415263748F9-}",
                      "{0123ABCD-00EF-A0B1-C2D3-0415263748G9}", "{+123ABCD-00EF-A0B1-C2D3-0415263748F9}",
                      "(0123ABCD-00EF-A0B1-C2D3-0415263748F9)", " {0123ABCD-00EF-A0B1-C2D3-0415263748F9}"));
