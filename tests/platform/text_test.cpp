/*
 * Pins down the text conversions byte by byte: UTF-8 to and from UTF-16 and code page 1252, the
 * repair of invalid UTF-8, and the loading and saving of lines. Invalid input raises no error in
 * these cases; it turns into U+FFFD, or into '?' where the target is the code page. Saving writes
 * the code page without a mark, and loading takes bytes without a mark for that code page, so
 * saved lines load back as long as the code page holds their characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "linkwell/platform/Text.h"

using namespace linkwell;

namespace {
const std::string Replacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
}

TEST(Utf, RoundTripsEveryPlaneThroughUtf16) {
    const std::string Text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // A, e-acute, euro sign, U+1F600
    const std::u16string Units = Utf8ToUtf16(Text);
    // U+1F600 needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    EXPECT_EQ(Units, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8(Units), Text);
    // The length counts code points: the text has 1 + 2 + 3 + 4 = 10 bytes and 5 UTF-16 units, but
    // 4 characters.
    EXPECT_EQ(Utf8Length(Text), 4u);
    EXPECT_EQ(SanitizeUtf8(Text), Text);
    EXPECT_EQ(SanitizeUtf8(Replacement), Replacement);

    // Unpaired surrogates become U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x', 0xDC00}), Replacement + "x" + Replacement);
}

struct TInvalidUtf8Case {
    std::string Bytes;
    std::string Sanitized;
};

class InvalidUtf8Test : public ::testing::TestWithParam<TInvalidUtf8Case> {};

// Each maximal invalid subsequence becomes exactly one U+FFFD.
TEST_P(InvalidUtf8Test, SanitizeReplacesMaximalSubparts) {
    const auto& Case = GetParam();
    EXPECT_EQ(SanitizeUtf8(Case.Bytes), Case.Sanitized);
    // The way through UTF-16 must cut invalid input at the same places as SanitizeUtf8 does.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(Case.Bytes)), Case.Sanitized);
}

// E2 82 is a proper beginning of a triple, so both bytes share one mark. ED A0 80 gives three,
// because only 80 to 9F may follow ED: ED ends alone, then A0 and 80 are stray bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidUtf8Test,
    ::testing::Values(TInvalidUtf8Case{"a\xC3", "a" + Replacement},                              // truncated pair
                      TInvalidUtf8Case{"\xE2\x82z", Replacement + "z"},                          // truncated triple
                      TInvalidUtf8Case{"\xC0\xAF", Replacement + Replacement},                   // overlong
                      TInvalidUtf8Case{"\xED\xA0\x80", Replacement + Replacement + Replacement}, // surrogate
                      TInvalidUtf8Case{"\xF4\x90\x80\x80",
                                       Replacement + Replacement + Replacement + Replacement}, // above U+10FFFF
                      TInvalidUtf8Case{"\xF0\x9F\x98", Replacement},                           // truncated quad
                      TInvalidUtf8Case{"\x80x\xFF", Replacement + "x" + Replacement}));        // stray bytes

TEST(Cp1252, EveryByteRoundTripsAndSpecialsMapToUnicode) {
    std::string All;
    for (int B = 0; B < 256; ++B)
        All += static_cast<char>(B);
    // All begins with a zero byte, so both conversions have to go by the string's length and not
    // stop at a terminator.
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(All)), All);

    EXPECT_EQ(Cp1252ToUtf8("\x80\x9F\xE9"), "\xE2\x82\xAC\xC5\xB8\xC3\xA9"); // euro, Y-diaeresis, e-acute
    EXPECT_EQ(Cp1252ToUtf8("\x81\x8D"), "\xC2\x81\xC2\x8D");                 // undefined bytes: C1 controls
    // Characters without a byte, invalid UTF-8 and C1 controls that the code page redefines: '?'.
    EXPECT_EQ(Utf8ToCp1252("\xC4\x80|\xF0\x9F\x98\x80|\xC2\x80|\xC3"), "?|?|?|?");
}

TEST(Strings, SaveWritesCp1252LinesEachEndedByCrLf) {
    TMemoryStream Stream;
    SaveStringsToStream({"a", "\xC3\xA9\xE2\x82\xAC", ""}, Stream);
    // The empty third line still gets its own CR LF; without it the load below would return two
    // lines.
    EXPECT_EQ(std::string(Stream.Bytes().begin(), Stream.Bytes().end()), "a\r\n\xE9\x80\r\n\r\n");

    TMemoryStream Empty;
    SaveStringsToStream({}, Empty);
    EXPECT_EQ(Empty.Size(), 0);

    // What was saved loads back, whatever the stream's position.
    EXPECT_EQ(LoadStringsFromStream(Stream), (TStrings{"a", "\xC3\xA9\xE2\x82\xAC", ""}));
}

// Name becomes the end of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct TLoadCase {
    const char* Name;
    std::string Bytes;
    TStrings Lines;
};

class LoadStringsTest : public ::testing::TestWithParam<TLoadCase> {};

TEST_P(LoadStringsTest, DetectsMarkAndCutsLines) {
    EXPECT_EQ(LoadStringsFromBytes(GetParam().Bytes), GetParam().Lines);
}

// Bytes with zeros in them are given with a length, since a plain literal would end at the first
// zero. Some literals are split after the mark because a hex escape takes in every hex digit that
// follows, such as the "A" or the "caf".
INSTANTIATE_TEST_SUITE_P(
    Table, LoadStringsTest,
    ::testing::Values(TLoadCase{"Empty", "", {}}, TLoadCase{"OneLineNoBreak", "a", {"a"}},
                      TLoadCase{"FinalBreakAddsNoLine", "a\r\n", {"a"}}, TLoadCase{"OnlyABreak", "\r\n", {""}},
                      TLoadCase{"MixedBreaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                      TLoadCase{"LfThenCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                      TLoadCase{"EmptyLinesKept", "a\n\n\nb\n", {"a", "", "", "b"}},
                      TLoadCase{"NoMarkIsCp1252", "caf\xE9\r\n\x80", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
                      TLoadCase{"Utf8Mark",
                                "\xEF\xBB\xBF"
                                "caf\xC3\xA9\nx",
                                {"caf\xC3\xA9", "x"}},
                      TLoadCase{"Utf8MarkOnly", "\xEF\xBB\xBF", {}},
                      TLoadCase{"Utf8MarkInvalidBytes", "\xEF\xBB\xBF\xE9", {Replacement}},
                      TLoadCase{"Utf16LeMark",
                                std::string("\xFF\xFE"
                                            "A\0\r\0\n\0\xAC\x20",
                                            10),
                                {"A", "\xE2\x82\xAC"}},
                      TLoadCase{
                          "Utf16BeMark", std::string("\xFE\xFF\0A\0\r\xD8\x3D\xDE\x00", 10), {"A", "\xF0\x9F\x98\x80"}},
                      TLoadCase{"Utf16OddTrailingByte",
                                std::string("\xFF\xFE"
                                            "A\0B",
                                            5),
                                {"A" + Replacement}}),
    [](const auto& Info) { return std::string(Info.param.Name); });
