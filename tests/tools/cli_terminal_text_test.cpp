// The text of linkwell-cli's terminal mode: units, lines cut to the window's width, and what Tab
// completes.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/TerminalText.h"

namespace linkwell::cli {
namespace {

// Checks the terminal text functions by passing in values and comparing the returned strings, with
// no terminal or file system involved. Width is counted in display columns while strings are
// stored as UTF-8 bytes, so several cases use multi-byte characters to keep the two measures
// apart. The tests share no state and can run in any order. Completion gets its directory listing
// through a callback, which lets a fixed map stand in for the disk.
TEST(TerminalText, HumanUnits) {
    struct TCase {
        int64_t Bytes;
        const char* Text;
    };
    // Units are chosen after rounding: 1048575 bytes is 1023.999 KiB, which would print as 1024.0
    // KiB, so 1.0 MiB is expected. The 5 is widened before the shift because 5 << 40 does not fit
    // a 32-bit int.
    for (const TCase& Case : {TCase{0, "0 B"}, TCase{1023, "1023 B"}, TCase{1024, "1.0 KiB"},
                              TCase{1048575, "1.0 MiB"}, TCase{13002342, "12.4 MiB"},
                              TCase{int64_t{5} << 40, "5.0 TiB"}}) {
        EXPECT_EQ(HumanBytes(Case.Bytes), Case.Text) << Case.Bytes;
    }
    struct TSpan {
        double Seconds;
        const char* Text;
    };
    // Rounding can also change the form: 9.96 would become 10.0 and so loses its decimal, and 59.6
    // rounds to 60 and moves up to minutes. A negative duration counts as zero.
    for (const TSpan& Case : {TSpan{0, "0.0 s"}, TSpan{3.14, "3.1 s"}, TSpan{9.96, "10 s"}, TSpan{42.4, "42 s"},
                              TSpan{59.6, "1 min 00 s"}, TSpan{125, "2 min 05 s"}, TSpan{7500, "2 h 05 min"},
                              TSpan{-1, "0.0 s"}}) {
        EXPECT_EQ(HumanDuration(Case.Seconds), Case.Text) << Case.Seconds;
    }
}

TEST(TerminalText, CutNeverSplitsACharacterNorPassesTheWidth) {
    const std::string Text = "caf\xC3\xA9 \xE2\x82\xAC 12"; // "café € 12": 9 columns
    EXPECT_EQ(CutToWidth(Text, 9), Text);
    // Four columns of text plus one for the default ellipsis make 5.
    EXPECT_EQ(CutToWidth(Text, 5), "caf\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(CutToWidth(Text, 6, "..."), "caf...");
    // The three-column marker cannot fit in 2, so the text is cut without one.
    EXPECT_EQ(CutToWidth(Text, 2, "..."), "ca");
    for (std::size_t Width = 0; Width <= 10; ++Width) {
        std::string Cut = CutToWidth(Text, Width);
        EXPECT_LE(DisplayWidth(Cut), Width);
        // Text itself has no ellipsis, so one at the end can only be the marker; it is removed to
        // leave just the kept text.
        if (Cut.size() >= 3 && Cut.compare(Cut.size() - 3, 3, "\xE2\x80\xA6") == 0) {
            Cut.resize(Cut.size() - 3);
        }
        // What is kept is the text's start, ending where a character ends.
        ASSERT_EQ(Text.compare(0, Cut.size(), Cut), 0) << Width;
        // UTF-8 continuation bytes have the form 10xxxxxx; finding one right after the cut would
        // mean a character was split.
        ASSERT_TRUE(Cut.size() == Text.size() || (static_cast<unsigned char>(Text[Cut.size()]) & 0xC0) != 0x80)
            << Width;
    }
}

TEST(TerminalText, ProgressLineFitsEveryWidth) {
    TTransferView View;
    View.Name = "quarterly report \xE2\x80\x94 final version.pdf";
    View.Total = 52428800;
    View.Done = 13107200;
    View.Percent = 25;
    View.Rate = 4194304;
    View.Remaining = 9.4;
    const std::string Wide = ProgressLine(View, 120);
    EXPECT_EQ(Wide.rfind("sending quarterly report", 0), 0U) << Wide;
    EXPECT_NE(Wide.find(" 25%  12.5 MiB of 50.0 MiB  4.0 MiB/s  9.4 s left"), std::string::npos) << Wide;
    // A quarter of the bar is full.
    const auto Open = Wide.find('[');
    const auto Close = Wide.find(']');
    ASSERT_NE(Open, std::string::npos);
    const std::string Bar = Wide.substr(Open + 1, Close - Open - 1);
    EXPECT_EQ(std::count(Bar.begin(), Bar.end(), '#'), static_cast<long>(Bar.size() / 4)) << Bar;

    for (std::size_t Width = 1; Width <= 140; ++Width) {
        for (const char* Name : {"a", "big.bin", "quarterly report \xE2\x80\x94 final version.pdf"}) {
            View.Name = Name;
            const std::string Line = ProgressLine(View, Width);
            ASSERT_LE(DisplayWidth(Line), Width) << Line;
            ASSERT_FALSE(Line.empty());
        }
    }
    // Done: neither the remaining time nor more than 100%.
    View.Percent = 140;
    View.Done = View.Total;
    const std::string Done = ProgressLine(View, 120);
    EXPECT_NE(Done.find("100%"), std::string::npos) << Done;
    EXPECT_EQ(Done.find("left"), std::string::npos) << Done;
    // A transfer that carried on after a break says where from; one that did not says nothing.
    EXPECT_EQ(Done.find("resumed"), std::string::npos) << Done;
    View.ResumedAt = 3 * 1048576;
    const std::string Resumed = ProgressLine(View, 120);
    EXPECT_NE(Resumed.find("resumed at 3.0 MiB"), std::string::npos) << Resumed;
}

// A paused transfer says so instead of the time left; a limited one shows its limit; both still
// fit every width.
TEST(TerminalText, ProgressLineShowsPauseAndLimit) {
    TTransferView View;
    View.Name = "big.bin";
    View.Total = 1048576;
    View.Done = 524288;
    View.Percent = 50;
    View.Rate = 65536;
    View.Remaining = 8;
    struct TCase {
        bool Paused;
        int64_t Limit;
        const char* Tail;
    };
    for (const TCase& Case : std::vector<TCase>{{false, 0, "64.0 KiB/s  8.0 s left"},
                                                {true, 0, "64.0 KiB/s  paused"},
                                                {false, 512000, "64.0 KiB/s  8.0 s left  limit 500.0 KiB/s"},
                                                {true, 512000, "64.0 KiB/s  paused"}}) {
        View.Paused = Case.Paused;
        View.Limit = Case.Limit;
        const std::string Line = ProgressLine(View, 200);
        EXPECT_EQ(Line.substr(Line.size() - std::string(Case.Tail).size()), Case.Tail) << Line;
        for (std::size_t Width = 1; Width <= 120; ++Width)
            ASSERT_LE(DisplayWidth(ProgressLine(View, Width)), Width);
    }
}

TEST(TerminalText, SummaryLine) {
    // The rate is derived from the arguments: 13002342 bytes over 3.1 s is about 4.0 MiB/s.
    EXPECT_EQ(SummaryLine(true, "report.pdf", 13002342, 3.1, "ab12"),
              "sent report.pdf, 12.4 MiB in 3.1 s, 4.0 MiB/s, SHA-256 ab12");
    // Zero seconds gives no rate to divide out, and the empty digest drops its part of the line.
    EXPECT_EQ(SummaryLine(false, "a.bin", 2048, 0, "", "/in/a.bin"), "received a.bin, 2.0 KiB in 0.0 s, saved to /in/a.bin");
}

TEST(TerminalText, TabCompletesCommandsAndTheFileOfSend) {
    const std::map<std::string, std::vector<std::string>> Tree = {
        {"", {"report.pdf", "reports/", "notes.txt", ".hidden", "my file.txt"}},
        {"reports/", {"q1.pdf", "q2.pdf"}},
    };
    const TDirectoryLister List = [&](const std::string& Directory) {
        auto It = Tree.find(Directory);
        return It == Tree.end() ? std::vector<std::string>{} : It->second;
    };
    struct TCase {
        const char* Before;
        std::size_t Start;
        std::vector<std::string> Candidates;
    };
    const std::vector<TCase> Cases = {
        {"/", 0, {"/cancel ", "/cmd ", "/continue ", "/limit ", "/pause ", "/quit", "/send "}},
        {"/c", 0, {"/cancel ", "/cmd ", "/continue "}},
        {"/p", 0, {"/pause "}},
        {"/se", 0, {"/send "}},
        {"/x", 0, {}},
        {"hello /se", 0, {}},    // a chat line
        {"/cmd time re", 0, {}}, // arguments of a command are not files
        {"/send rep", 6, {"report.pdf", "reports/"}},
        {"/send ", 6, {"my file.txt", "notes.txt", "report.pdf", "reports/"}}, // no hidden names
        {"/send .h", 6, {".hidden"}},
        {"/send my f", 6, {"my file.txt"}}, // the path is the rest of the line
        {"/send reports/q", 6, {"reports/q1.pdf", "reports/q2.pdf"}},
        {"/send --sync --type 2 rep", 22, {"report.pdf", "reports/"}},
        {"/send -- --sync", 9, {}}, // after "--" even "--sync" is a path
        {"/send --ty", 0, {}},      // an option being typed
        {"/send --type 2", 0, {}},  // the type's number being typed
        {"/send missing/x", 6, {}},
    };
    for (const TCase& Case : Cases) {
        const TCompletion Got = Complete(Case.Before, List);
        EXPECT_EQ(Got.Candidates, Case.Candidates) << Case.Before;
        if (!Case.Candidates.empty()) {
            EXPECT_EQ(Got.Start, Case.Start) << Case.Before;
        }
    }
}

TEST(TerminalText, CommonPrefixKeepsWholeCharacters) {
    EXPECT_EQ(CommonPrefix({}), "");
    EXPECT_EQ(CommonPrefix({"report.pdf", "reports/"}), "report");
    // "é" (C3 A9) and "è" (C3 A8) share their lead byte, which alone is no character.
    EXPECT_EQ(CommonPrefix({"caf\xC3\xA9", "caf\xC3\xA8"}), "caf");
    // The literals are split because a hex escape takes every hex digit that follows, so "\xAC1"
    // would be read as one escape.
    EXPECT_EQ(CommonPrefix({"\xE2\x82\xAC" "1", "\xE2\x82\xAC" "2"}), "\xE2\x82\xAC");
}

} // namespace
} // namespace linkwell::cli
