// The wire codec: stripping, cutting lines into items and fields, reading numbers, and the
// exact text of every line the client writes.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Errors.h"

namespace linkwell::protocol {
namespace {

using Items = std::vector<std::string>;

TEST(ProtocolStrip, RemovesControlsAndSpacesAtBothEndsOnly) {
    struct Case {
        std::string In;
        std::string Out;
    };
    const Case Cases[] = {
        {"", ""},
        {"   \t\r\n", ""},
        {"  200 OK \t", "200 OK"},
        {"\r200\rOK\r", "200\rOK"}, // a CR inside stays
        {std::string("\x01 x\x1f", 4), "x"},
        {std::string("\0a\0", 3), "a"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}, // U+00A0 is above U+0020
    };
    for (const auto& C : Cases)
        EXPECT_EQ(Strip(C.In), C.Out) << "input: " << C.In;
}

TEST(ProtocolSameText, IgnoresAsciiCaseOnly) {
    EXPECT_TRUE(SameText("ping", "PING"));
    EXPECT_TRUE(SameText("PiNg", "pInG"));
    EXPECT_FALSE(SameText("PING ", "PING"));
    EXPECT_FALSE(SameText("\xC3\xA9", "\xC3\x89")); // é / É: not ASCII letters
    EXPECT_TRUE(IsPing("  pInG\t"));
    EXPECT_FALSE(IsPing("PING 1"));
    EXPECT_FALSE(IsPing("PONG"));
}

TEST(ProtocolSplitItems, Table) {
    struct Case {
        std::string Line;
        Items Expected;
    };
    const Case Cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"7 800", {"7", "800"}},
        {"7  \t 800\x01x", {"7", "800", "x"}}, // runs of separators make no empty items
        // a quoted item with spaces is one item and later items keep their numbers
        {"7 800 2 5000 0 \"my file.bin\" resume here", {"7", "800", "2", "5000", "0", "my file.bin", "resume", "here"}},
        {"a \"say \"\"hi\"\" now\" b", {"a", "say \"hi\" now", "b"}}, // doubled quotes
        {"a \"\" b", {"a", "", "b"}},                                 // a quoted empty item
        {"a \"unterminated item to end", {"a", "unterminated item to end"}},
        {"a \"ends in doubled\"\"", {"a", "ends in doubled\""}},
        {"a\"b c", {"a\"b", "c"}},            // a quote inside an unquoted item is ordinary
        {"\"x\"y z", {"x", "y", "z"}},        // an item ends at its closing quote
        {std::string("a\0b", 3), {"a", "b"}}, // NUL separates
        {"\xC3\xA9t\xC3\xA9 \"\xE2\x82\xAC 1\"", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 1"}},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(SplitItems(C.Line), C.Expected) << "line: " << C.Line;
}

TEST(ProtocolQuotedFields, Table) {
    struct Case {
        std::string Line;
        std::string FileName;
        std::string Arguments;
    };
    const Case Cases[] = {
        {"7 800 2 5000 0 \"my file.bin\" resume here", "my file.bin", "resume here"},
        {"-5 802 1 100 \"a b\" x y", "a b", "x y"},
        {"7 800 2 5000 \"f\"", "f", ""},  // nothing after the closing quote
        {"7 800 2 5000 \"f\" ", "f", ""}, // (a stripped line never ends in a space)
        {"7 800 2 5000 \"\" 0", "", "0"},
        // the character after the closing quote is skipped even when it takes several bytes
        {"1 800 2 3 \"n\"\xC3\xA9"
         "args",
         "n", "args"},
        {"1 800 2 3 \"n\"\xE2\x82\xAC\xE2\x82\xAC", "n", "\xE2\x82\xAC"},
        // no second quote: no file name, Arguments from the line's second character
        {"1 800 2 3 \"open", "", " 800 2 3 \"open"},
        {"\xC3\xA9xyz", "", "xyz"},
        {"", "", ""},
    };
    for (const auto& C : Cases) {
        const auto Fields = CutFileNameAndArguments(C.Line);
        EXPECT_EQ(Fields.FileName, C.FileName) << "line: " << C.Line;
        EXPECT_EQ(Fields.Arguments, C.Arguments) << "line: " << C.Line;
    }
}

TEST(ProtocolChatText, Table) {
    struct Case {
        std::string Line;
        std::string Text;
    };
    const Case Cases[] = {
        {"0 111 hello world", "hello world"},
        {"0 111", ""},
        {"0 111 ", ""},
        {"0 111 say \"111\" twice 111", "say \"111\" twice 111"},
        {"2111 111 hello", "hello"}, // an ID holding 111 does not shift the text
        {"0 111\t\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"0 111  two spaces", " two spaces"}, // exactly one separator is dropped
    };
    for (const auto& C : Cases)
        EXPECT_EQ(CutChatText(C.Line), C.Text) << "line: " << C.Line;
}

TEST(ProtocolCommandArguments, Table) {
    struct Case {
        std::string Line;
        std::string Command;
        std::string Arguments;
    };
    const Case Cases[] = {
        {"12 700 list all users", "list", "all users"},
        {"12 700 list", "list", ""},
        {"12 700 list ", "list", ""},
        {"12 700 1 x y", "1", "x y"}, // the command also occurs inside the ID
        {"5 700 70 a", "70", "a"},    // ... and inside the code
        {"5 700 get \"q\" \"r s\"", "get", "\"q\" \"r s\""},
        {"5 700 \"two words\" rest", "two words", "rest"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(CutCommandArguments(C.Line, C.Command), C.Arguments) << "line: " << C.Line;
}

TEST(ProtocolNumbers, Int32Table) {
    struct Case {
        std::string Field;
        int32_t Expected;
    };
    const Case Cases[] = {
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", -99}, // one past the range
        {"3000000000", -99},
        {"-2147483649", -99},
        {"99999999999999999999999", -99},
        {"", -99},
        {"-", -99},
        {"+", -99},
        {"7x", -99},
        {"x7", -99},
        {" 7", -99},
        {"7 ", -99},
        {"1e3", -99},
        {"0x10", -99},
        {"$10", -99},
        {"--1", -99},
        {"1,000", -99},
        {"\xD9\xA3", -99}, // an Arabic-Indic digit is not an ASCII digit
    };
    for (const auto& C : Cases)
        EXPECT_EQ(ReadInt32(C.Field, -99), C.Expected) << "field: '" << C.Field << "'";
}

TEST(ProtocolNumbers, Int64AndTotalSizes) {
    EXPECT_EQ(ReadInt64("9223372036854775807", -1), INT64_MAX);
    EXPECT_EQ(ReadInt64("-9223372036854775808", -1), INT64_MIN);
    EXPECT_EQ(ReadInt64("9223372036854775808", -1), -1);
    EXPECT_EQ(ReadInt64("3000000000", -1), 3000000000LL);
    EXPECT_EQ(ReadInt64("12a", -1), -1);

    // A total size of 2147483648 or more reads as 0 (32-bit field, default 0).
    const Items Offer = SplitItems("7 800 2 3000000000 0 \"f\" a");
    EXPECT_EQ(ItemInt32(Offer, 3, 0), 0);
    EXPECT_EQ(ItemInt32(SplitItems("7 800 2 2147483647"), 3, 0), INT32_MAX);
    EXPECT_EQ(ItemInt32(Offer, 0, 0), 7);
    EXPECT_EQ(ItemInt32(Offer, 5, -1), -1);  // a file name is not a number
    EXPECT_EQ(ItemInt32(Offer, 99, -1), -1); // a missing item gives the default
}

TEST(ProtocolNumbers, SizeLine) {
    EXPECT_EQ(ParseSizeLine("0"), 0);
    EXPECT_EQ(ParseSizeLine("32768"), 32768);
    EXPECT_EQ(ParseSizeLine("5000000000"), 5000000000LL);
    EXPECT_EQ(ParseSizeLine("-5"), -5); // negative values are the caller's to refuse
    for (const std::string Bad : {"", "abc", "12 34", "9223372036854775808", "1.5", "-"}) {
        try {
            ParseSizeLine(Bad);
            ADD_FAILURE() << "no error for '" << Bad << "'";
        } catch (const EConvertError& E) {
            EXPECT_NE(std::string(E.what()).find("'" + Bad + "'"), std::string::npos) << E.what();
        }
    }
}

// The offer and first-block header examples, read the way the inbound handling reads them.
TEST(ProtocolExamples, OfferWithAndWithoutStartPosition) {
    {
        const std::string Line = "7 800 2 5000 0 \"my file.bin\" resume here";
        const Items I = SplitItems(Line);
        const auto F = CutFileNameAndArguments(Line);
        EXPECT_EQ(ItemInt32(I, 0, 0), 7);
        EXPECT_EQ(I[1], "800");
        EXPECT_EQ(ItemInt32(I, 2, 0), 2);
        EXPECT_EQ(ItemInt32(I, 3, 0), 5000);
        EXPECT_EQ(ItemInt32(I, 4, 0), 0);
        EXPECT_EQ(F.FileName, "my file.bin");
        EXPECT_EQ(F.Arguments, "resume here");
    }
    {
        // Without the start position item 4 is the file name, which reads as start 0...
        const std::string Line = "-3 800 2 5000 \"my file.bin\" 0";
        const Items I = SplitItems(Line);
        EXPECT_EQ(I.size(), 6u);
        EXPECT_EQ(ItemInt32(I, 4, 0), 0);
        EXPECT_EQ(CutFileNameAndArguments(Line).FileName, "my file.bin");
        EXPECT_EQ(CutFileNameAndArguments(Line).Arguments, "0");
        // ... unless the name is a whole number.
        EXPECT_EQ(ItemInt32(SplitItems("-3 800 2 5000 \"42\" 0"), 4, 0), 42);
    }
    {
        const std::string Line = "-5 802 1 100 \"a b\" x y";
        const Items I = SplitItems(Line);
        EXPECT_EQ(ItemInt32(I, 0, -1), -5);
        EXPECT_EQ(ItemInt32(I, 2, -1), 1);
        EXPECT_EQ(ItemInt32(I, 3, 0), 100);
        EXPECT_EQ(CutFileNameAndArguments(Line).FileName, "a b");
        EXPECT_EQ(CutFileNameAndArguments(Line).Arguments, "x y");
    }
}

TEST(ProtocolFormat, EveryClientLine) {
    struct Case {
        std::string Got;
        std::string Expected;
    };
    const Case Cases[] = {
        {FormatChat("hello world"), "0 111 hello world"},
        {FormatChat("say \"111\""), "0 111 say \"111\""},
        {FormatChat(""), "0 111 "},
        {FormatCommand(-42, "list", "all users"), "-42 700 list all users"},
        {FormatCommand(7, "ping", ""), "7 700 ping "}, // empty Arguments keep the separator
        {FormatOffer(-1234, 2, 5000, "my file.bin", "resume here"), "-1234 800 2 5000 \"my file.bin\" resume here"},
        {FormatOffer(-1, -7, 0, "", "0"), "-1 800 -7 0 \"\" 0"},
        {FormatOffer(-1, 1, 5000000000LL, "big", "0"), "-1 800 1 5000000000 \"big\" 0"},
        {FormatAcceptance(17), "17 200 801"},
        {FormatAcceptance(-2147483646), "-2147483646 200 801"},
        {FormatCancel(-9), "-9 809"},
        {FormatFirstBlockHeader(-5, 1, 100, "a b", "x y"), "-5 802 1 100 \"a b\" x y"},
        {FormatShortBlockHeader(-5), "-5 802"},
        {FormatSizeLine(0), "0"},
        {FormatSizeLine(32768), "32768"},
        {FormatSizeLine(INT64_MAX), "9223372036854775807"},
        {FormatOfferWithStart(7, 2, 5000, 0, "my file.bin", "resume here"),
         "7 800 2 5000 0 \"my file.bin\" resume here"},
        {std::string(Pong), "PONG"},
        // line breaks inside fields cannot end the line early
        {FormatChat("a\r\n-5 809"), "0 111 a  -5 809"},
        {FormatCommand(1, "c\n", "x\ry"), "1 700 c  x y"},
        {FormatOffer(-1, 0, 1, "n\n1 809", "a\nb"), "-1 800 0 1 \"n 1 809\" a b"},
        {FormatFirstBlockHeader(-1, 0, 1, "n\r", "\n"), "-1 802 0 1 \"n \"  "},
        {OneLine("plain text"), "plain text"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(C.Got, C.Expected);
}

// What the client writes reads back the same through the client's own cutting rules.
TEST(ProtocolFormat, ServerOfferRoundTrip) {
    const std::string Line = FormatOfferWithStart(-77, 3, 1234, 10, "na me", "a \"b\" c");
    const Items I = SplitItems(Line);
    EXPECT_EQ(ItemInt32(I, 0, 0), -77);
    EXPECT_EQ(ItemInt32(I, 2, 0), 3);
    EXPECT_EQ(ItemInt32(I, 3, 0), 1234);
    EXPECT_EQ(ItemInt32(I, 4, 0), 10);
    EXPECT_EQ(CutFileNameAndArguments(Line).FileName, "na me");
    EXPECT_EQ(CutFileNameAndArguments(Line).Arguments, "a \"b\" c");
    const std::string Command = FormatCommand(12, "list", "all users");
    EXPECT_EQ(CutCommandArguments(Command, SplitItems(Command)[2]), "all users");
    EXPECT_EQ(CutChatText(FormatChat("hi there")), "hi there");
}

} // namespace
} // namespace linkwell::protocol
